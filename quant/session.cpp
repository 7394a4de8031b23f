#include "quant/session.h"

#include "quant/diffusion.h"
#include "quant/engine_input.h"
#include "quant/histogram.h"
#include "quant/mapping.h"
#include "quant/parallel.h"
#include "quant/refine.h"
#include "quant/selection.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace huetrim {

QuantiserSession& TheQuantiserSession() {
  static QuantiserSession session;
  return session;
}

void QuantiserSession::setPrecision(int bits) noexcept {
  precisionBits = bits;
  levels = 1 << bits;
  cellWidth = levels / 16;
  countersPerTable = cellWidth * cellWidth * cellWidth;
  possibleColours = std::int32_t{1} << (3 * bits);
}

void QuantiserSession::releaseTables() noexcept {
  for (CountTable& t : grid) {
    t.reset();
  }
  for (CountTable& t : lateGrid) {
    t.reset();
  }
  latePairReady.fill(false);
}

void QuantiserSession::resetSelection() noexcept {
  cellEntries.fill(0);
  cellRange.fill(CellSpan{0xFF, 0xFF});
  palette.fill(RgbQuad{});
  paletteLevels.fill(RgbQuad{});
  paletteLength = 0;
}

std::int32_t QuantiserSession::memoryPercent() const noexcept {
  if (memoryKb == 0) {
    return 0;
  }
  return static_cast<std::int32_t>((static_cast<std::int64_t>(tableCount) * countersPerTable) /
                                   (static_cast<std::int64_t>(memoryKb) * 10));
}

bool QuantiserSession::report(std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t used,
                              std::int32_t possible, std::int32_t percent) {
  if (progress && progress(phase, position, maximum, used, possible, percent) != 0) {
    stopped = true;
  }
  return !stopped;
}

namespace {

bool ValidDepths(int outputBits, int precisionBits) {
  return (outputBits == 4 || outputBits == 8) && precisionBits >= 4 && precisionBits <= 8;
}

void ClearCounts(QuantiserSession& s) {
  s.releaseTables();
  s.cellTotal.fill(0);
  s.cellDistinct.fill(0);
  s.tableCount = 0;
  s.distinctColours = 0;
}

void StoreSettings(QuantiserSession& s, int outputBits, int precisionBits, std::uint16_t colourCount,
                   std::uint16_t memoryKb, bool dither, const PresetList* presets, const ProgressCallback& progress,
                   const QualityOptions& quality) {
  s.outputBits = outputBits;
  s.colourCount = std::min<int>(colourCount, 1 << outputBits);
  s.memoryKb = memoryKb;
  // Error diffusion maps every pixel to its nearest palette colour, so its
  // palette is chosen as for undithered output.
  s.diffusion = dither && quality.ditherMethod == kDitherDiffusion;
  s.dither = dither && !s.diffusion;
  s.refine = quality.refine;
  s.presetCount = 0;
  s.presets.fill(PaletteEntry{});
  if (presets != nullptr) {
    s.presetCount = std::min<int>(presets->palNumEntries, static_cast<int>(kMaxPresets));
    std::copy_n(presets->palPalEntry.begin(), s.presetCount, s.presets.begin());
  }
  s.progress = progress;
  s.stopped = false;
  s.setPrecision(precisionBits);
}

// The image the stages read: the caller's bytes when it has 24 bits, else a
// temporary 24-bit copy that this object owns.
struct Source {
  DibImage copy;
  DibBytes bytes;

  bool prepare(const DibBytes& image) {
    if (HeaderOf(image).biBitCount == 24) {
      bytes = image;
      return true;
    }
    copy = ConvertTo24(image);
    // The copy's blocks do not move while it lives.
    bytes = BytesOf(copy.info(), copy.bits());
    return !copy.empty();
  }

  [[nodiscard]] BitmapInfoHeader header() const { return HeaderOf(bytes); }
};

// The output's info block: the 24-bit source's header and room for a full
// table of 2^outputBits entries.
GlobalBlock OutputInfo(const BitmapInfoHeader& source, int outputBits) {
  GlobalBlock info = EngineBlock(kInfoHeaderSize + 4 * (std::size_t{1} << outputBits), true);
  if (info) {
    BlockLock lock(info.get());
    std::memcpy(lock.data(), &source, kInfoHeaderSize);
  }
  return info;
}

// Completes the output header and creates its pixel block (with present
// false, its pages may be left for GlobalBlock::makePresent, as pagesLeft
// then tells).
GlobalBlock OutputPixels(GlobalBlock& info, int outputBits, bool present = true, bool* pagesLeft = nullptr) {
  BlockLock lock(info.get());
  auto* h = static_cast<BitmapInfoHeader*>(lock.data());
  h->biBitCount = static_cast<std::uint16_t>(outputBits);
  h->biSizeImage = static_cast<std::uint32_t>(RowStride(h->biWidth, static_cast<std::uint32_t>(outputBits)) *
                                              static_cast<std::uint64_t>(h->biHeight));
  h->biClrUsed = 0;
  return EngineBlock(h->biSizeImage, false, present, pagesLeft);
}

// Makes the pages a new pixel block was given without (OutputPixels'
// pagesLeft) present on a thread of its own while the colours are counted
// and the palette is chosen, instead of on the thread that then waits for
// it; joined by wait() before the block is written, and at the latest when
// destroyed. With one engine thread, or when no thread can be had, the pages
// are made present at once.
class PagesMadePresent {
 public:
  void start(HGLOBAL block) noexcept {
    if (EngineThreads() > 1) {
      try {
        thread_ = std::jthread([block] { GlobalBlock::makePresent(block); });
        return;
      } catch (const std::system_error&) {
      }
    }
    GlobalBlock::makePresent(block);
  }
  void wait() noexcept {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

// False when the pass's working memory could not be had.
bool MapPixels(QuantiserSession& s, const Source& src, GlobalBlock& outInfo, GlobalBlock& outBits) {
  const BitmapInfoHeader header = src.header();
  BlockLock infoLock(outInfo.get());
  BlockLock bitsLock(outBits.get());
  auto* colourTable = reinterpret_cast<RgbQuad*>(infoLock.bytes() + kInfoHeaderSize);
  if (s.diffusion) {
    return DiffusePixels(s, src.bytes.pixels, header.biWidth, header.biHeight, bitsLock.bytes(), colourTable);
  }
  PixelPass(s, src.bytes.pixels, header.biWidth, header.biHeight, bitsLock.bytes(), colourTable);
  return true;
}

// Chooses the palette from the counted colours and prepares the pixel pass:
// the selection (on weights normalised to the image's pixel count when
// pixelCount is positive), the refinement when it is on, the mapping tables
// and the palette in 0 ... 255. Phases qpSelect and qpAllocate; returns
// false when stopped. The one-shot run and the session's reduction share it.
bool ChoosePalette(QuantiserSession& s, double pixelCount) {
  // The selection consumes the counts, so the refinement takes its copy first.
  CountedColours counted;
  if (s.refine) {
    counted = TakeCountedColours(s);
  }
  if (s.report(qpSelect, 0, s.colourCount - 1)) {
    if (pixelCount > 0) {
      NormaliseWeights(s, pixelCount);
    }
    SelectPalette(s);
  }
  RefinedPalette refined;
  if (!s.stopped && s.refine) {
    refined = RefinePalette(s, counted);
  }
  counted = {};
  if (!s.stopped && s.report(qpAllocate, 0, s.tableCount - 1)) {
    if (refined.tablesBuilt) {
      // The refinement has written every counted colour's nearest entry.
    } else if (s.diffusion) {
      // Error diffusion finds each pixel's colour in the palette itself.
      s.paletteLevels = s.palette;
    } else if (s.dither) {
      BuildDitherTables(s);
    } else {
      BuildNearestTables(s);
    }
  }
  if (s.stopped) {
    return false;
  }
  if (refined.valid) {
    std::copy_n(refined.colours.begin(), s.paletteLength, s.palette.begin());
  } else {
    ScalePalette(s);
  }
  return true;
}

}  // namespace

bool QtsQuantize(HGLOBAL info, HGLOBAL bits, int outputBits, int precisionBits, std::uint16_t colourCount,
                 std::uint16_t memoryKb, bool dither, const PresetList* presets, const ProgressCallback& progress,
                 DibImage& result, const QualityOptions& quality) {
  result.reset();
  // The locks keep the lock counts that callers of the block interface see.
  DibLock lock(info, bits);
  return QuantizeImageBytes(BytesOf(info, bits), outputBits, precisionBits, colourCount, memoryKb, dither, presets,
                            progress, result, quality);
}

bool QuantizeImageBytes(const DibBytes& image, int outputBits, int precisionBits, std::uint16_t colourCount,
                        std::uint16_t memoryKb, bool dither, const PresetList* presets,
                        const ProgressCallback& progress, DibImage& result, const QualityOptions& quality) {
  result.reset();
  QuantiserSession& s = TheQuantiserSession();
  if (!ValidDepths(outputBits, precisionBits) || s.stage != QuantiserSession::Stage::closed || !EngineCanRead(image)) {
    return false;
  }
  StoreSettings(s, outputBits, precisionBits, colourCount, memoryKb, dither, presets, progress, quality);

  Source src;
  if (!src.prepare(image)) {
    s.progress = nullptr;
    return false;
  }
  const BitmapInfoHeader header = src.header();
  const std::int32_t width = header.biWidth;
  const std::int32_t height = header.biHeight;
  GlobalBlock outInfo = OutputInfo(header, outputBits);
  if (!outInfo) {
    s.progress = nullptr;
    return false;
  }

  s.report(qpStart, 0, 1);
  bool failed = false;
  GlobalBlock outBits;
  PagesMadePresent outPages;  // after outBits: joined before the block is freed
  if (!s.stopped) {
    bool pagesLeft = false;
    outBits = OutputPixels(outInfo, outputBits, false, &pagesLeft);
    failed = !outBits;
    if (pagesLeft) {
      outPages.start(outBits.get());
    }
  }

  // Counting, one bit coarser each time the budget is exceeded.
  if (!s.stopped && !failed) {
    for (int precision = precisionBits;; --precision) {
      if (precision < 4) {
        failed = true;
        break;
      }
      ClearCounts(s);
      s.setPrecision(precision);
      if (!s.report(qpCount, 0, height, 0, s.possibleColours, 0)) {
        break;
      }
      // A pass over budget is thrown away here, so its partial counts need
      // not be those of counting in order.
      const CountOutcome outcome = CountPass(s, src.bytes.pixels, width, height, PartialCounts::discarded);
      if (outcome == CountOutcome::done || outcome == CountOutcome::stopped) {
        break;
      }
      if (outcome == CountOutcome::noMemory) {
        failed = true;
        break;
      }
    }
  }

  if (!s.stopped && !failed) {
    s.resetSelection();
    ChoosePalette(s, static_cast<double>(width) * static_cast<double>(height));
  }
  outPages.wait();
  if (!s.stopped && !failed && s.report(qpConvert, 0, height)) {
    failed = !MapPixels(s, src, outInfo, outBits);
  }
  const bool stopped = s.stopped;
  if (!stopped && !failed) {
    s.report(qpFinish, 0, 1);
  }

  ClearCounts(s);
  src.copy.reset();
  if (failed && !stopped && s.progress) {
    s.progress(qpFinish, 0, 1, 0, 0, 0);
  }
  s.progress = nullptr;
  if (stopped || failed) {
    return false;
  }
  result = DibImage(std::move(outInfo), std::move(outBits));
  return true;
}

bool QtsInit(int outputBits, int precisionBits, std::uint16_t colourCount, std::uint16_t memoryKb, bool dither,
             const PresetList* presets, const ProgressCallback& progress, const QualityOptions& quality) {
  if (!ValidDepths(outputBits, precisionBits)) {
    return false;
  }
  QuantiserSession& s = TheQuantiserSession();
  QtsFree();
  StoreSettings(s, outputBits, precisionBits, colourCount, memoryKb, dither, presets, progress, quality);
  ClearCounts(s);
  s.resetSelection();
  s.stage = QuantiserSession::Stage::counting;
  return true;
}

bool QtsCount(HGLOBAL info, HGLOBAL bits) {
  QuantiserSession& s = TheQuantiserSession();
  if (s.stage != QuantiserSession::Stage::counting || !EngineCanRead(info, bits)) {
    return false;
  }
  bool ok = false;
  s.report(qpStart, 0, 1);
  if (!s.stopped) {
    DibLock lock(info, bits);
    Source src;
    if (src.prepare(BytesOf(info, bits))) {
      const BitmapInfoHeader header = src.header();
      if (s.report(qpCount, 0, header.biHeight, 0, s.possibleColours, 0)) {
        ok = CountPass(s, src.bytes.pixels, header.biWidth, header.biHeight) == CountOutcome::done && !s.stopped;
      }
    }
  }
  if (s.progress) {
    s.progress(qpFinish, 0, 1, 0, 0, 0);
  }
  return ok;
}

bool QtsReduce() {
  QuantiserSession& s = TheQuantiserSession();
  if (s.stage != QuantiserSession::Stage::counting) {
    return false;
  }
  // The session's weights are the raw counts, not normalised.
  if (s.report(qpStart, 0, 1) && s.report(qpCount, 0, 1, s.distinctColours, s.possibleColours, s.memoryPercent())) {
    ChoosePalette(s, 0.0);
  }
  const bool ok = !s.stopped;
  if (s.progress) {
    s.progress(qpFinish, 0, 1, 0, 0, 0);
  }
  // The counters now hold mapping entries: a session reduces once, and one
  // whose reduction was stopped can only be freed.
  s.stage = ok ? QuantiserSession::Stage::reduced : QuantiserSession::Stage::spent;
  return ok;
}

bool QtsMap(HGLOBAL info, HGLOBAL bits, DibImage& result) {
  result.reset();
  QuantiserSession& s = TheQuantiserSession();
  if (s.stage != QuantiserSession::Stage::reduced || !EngineCanRead(info, bits)) {
    return false;
  }
  bool failed = false;
  GlobalBlock outInfo, outBits;
  if (s.report(qpStart, 0, 1) && s.report(qpCount, 0, 1, s.distinctColours, s.possibleColours, s.memoryPercent()) &&
      s.report(qpSelect, 0, 1) && s.report(qpAllocate, 0, 1) && s.report(qpConvert, 0, 1)) {
    DibLock lock(info, bits);
    Source src;
    failed = !src.prepare(BytesOf(info, bits));
    std::int32_t height = 0;
    if (!failed) {
      const BitmapInfoHeader header = src.header();
      height = header.biHeight;
      outInfo = OutputInfo(header, s.outputBits);
      if (outInfo) {
        outBits = OutputPixels(outInfo, s.outputBits);
      }
      failed = !outInfo || !outBits;
    }
    if (!failed && s.report(qpConvert, 0, height)) {
      failed = !MapPixels(s, src, outInfo, outBits);
    }
  }
  if (s.stopped) {
    return false;
  }
  if (s.progress) {
    s.progress(qpFinish, 0, 1, 0, 0, 0);
  }
  if (failed) {
    return false;
  }
  result = DibImage(std::move(outInfo), std::move(outBits));
  return true;
}

void QtsFree() {
  QuantiserSession& s = TheQuantiserSession();
  ClearCounts(s);
  s.progress = nullptr;
  s.stage = QuantiserSession::Stage::closed;
}

}  // namespace huetrim
