/*
 * Decides how an image is saved: which writer runs, which depths it accepts, which index is
 * transparent and what the file is called. SaveImageFile checks the type, then the image, then the
 * depth, and only after that calls a writer, so a refused save leaves an existing file untouched.
 * The save lists translate between a position in the dialog and the type number, with 0 for no
 * match in either direction. Progress takes a separate path: a writer calls FileProgress, which
 * hands its text to the one sink that SetProgressSink last installed.
 */
#include "files/save_image.h"

#include "files/bmp_writer.h"
#include "files/gif_writer.h"
#include "files/jpeg_writer.h"
#include "files/png_writer.h"

#include <utility>

namespace huetrim {
namespace {

// The lists are explicit so that a stored type number keeps its meaning
// whichever list is shown, and new types can join either list.
constexpr int kShortList[] = {kBmpPlain, kBmpRle, kJpegNormal, kJpegProgressive, kPng, kPngTransparent};
constexpr int kFullList[] = {kBmpPlain, kBmpRle,           kJpegNormal, kJpegProgressive, kGif87a, kGif87aInterlaced,
                             kGif89a,   kGif89aInterlaced, kPng,        kPngTransparent};

}  // namespace

std::span<const int> SaveTypeList(bool withGif) {
  if (withGif) {
    return kFullList;
  }
  return kShortList;
}

// The same type can sit at different positions: kPng (9) is entry 9 of the full list but entry 5
// of the short one, and kGif87a gives 0 in the short one.
int SaveListEntry(int type, bool withGif) {
  const std::span<const int> list = SaveTypeList(withGif);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == type) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

int SaveListType(int entry, bool withGif) {
  const std::span<const int> list = SaveTypeList(withGif);
  // The lower bound is tested first, so a negative entry never reaches the cast to an unsigned
  // size.
  return entry >= 1 && static_cast<std::size_t>(entry) <= list.size() ? list[static_cast<std::size_t>(entry) - 1] : 0;
}

const char* SaveExtension(int type) {
  switch (type) {
    case kBmpPlain:
    case kBmpRle:
      return ".bmp";
    case kJpegNormal:
    case kJpegProgressive:
      return ".jpg";
    case kGif87a:
    case kGif87aInterlaced:
    case kGif89a:
    case kGif89aInterlaced:
      return ".gif";
    case kPng:
    case kPngTransparent:
      return ".png";
    default:
      return "";
  }
}

std::optional<std::string> SaveFileName(const std::string& fileName, int type) {
  if (!IsSaveFileType(type)) {
    return std::nullopt;
  }
  // Only a dot in the name itself starts an extension, not one in a folder.
  const std::size_t slash = fileName.find_last_of('/');
  // For "/a.b/photo" the name starts at 5 and the last dot is at 2, so ".png" is appended;
  // "/a.b/photo.old.bmp" loses only ".bmp" and becomes "/a.b/photo.old.png".
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = fileName.find_last_of('.');
  std::string result = (dot != std::string::npos && dot >= nameStart) ? fileName.substr(0, dot) : fileName;
  result += SaveExtension(type);
  return result;
}

SaveActivity SaveActivityOf(int type) {
  if (type == kJpegNormal || type == kJpegProgressive) {
    return SaveActivity::JpegEncoding;
  }
  // Relies on the four GIF types having consecutive numbers, 5 to 8.
  if (type >= kGif87a && type <= kGif89aInterlaced) {
    return SaveActivity::GifEncoding;
  }
  if (type == kPng || type == kPngTransparent) {
    return SaveActivity::PngEncoding;
  }
  return SaveActivity::None;
}

std::int16_t TransparentIndex(HGLOBAL info, HGLOBAL bits, std::span<const PresetColour> presets) {
  DibLock lock(info, bits);
  // An empty pixel block must be caught here, because the fallback below reads its first byte.
  if (!lock || lock.pixelBytes() == 0) {
    return -1;
  }
  if (!presets.empty()) {
    const PresetColour& want = presets.front();
    const RgbQuad* table = lock.table();
    const std::uint32_t n = lock.entries();
    // The lowest matching index wins when the table holds a colour twice; the reserved byte is not
    // compared.
    for (std::uint32_t i = 0; i < n && i < 256; ++i) {
      if (table[i].rgbRed == want.red && table[i].rgbGreen == want.green && table[i].rgbBlue == want.blue) {
        return static_cast<std::int16_t>(i);
      }
    }
  }
  // The leftmost pixel is in the high bits: a first byte of 0xB4 gives 1 at 1 bit, 11 at 4 bits
  // and 180 at 8 bits.
  const std::uint8_t first = lock.pixels()[0];
  switch (lock.header().biBitCount) {
    case 1:
      return static_cast<std::int16_t>(first >> 7);
    case 4:
      return static_cast<std::int16_t>(first >> 4);
    default:
      return static_cast<std::int16_t>(first);
  }
}

namespace {

SaveResult FromWrite(const WriteResult& written) {
  if (written) {
    return {};
  }
  return {SaveStatus::Failed, written.reason};
}

}  // namespace

SaveResult SaveImageFile(const std::string& fileName, int type, const DibImage& image, const SaveOptions& options) {
  if (!IsSaveFileType(type)) {
    return {SaveStatus::BadType, {}};
  }
  HGLOBAL info = image.info();
  HGLOBAL bits = image.bits();
  std::uint16_t bitCount = 0;
  {
    // The lock ends before a writer gets the handles; only the bit count is carried out of it.
    DibLock lock(info, bits);
    if (!lock) {
      return {SaveStatus::Failed, "not a complete image"};
    }
    bitCount = lock.header().biBitCount;
  }
  switch (type) {
    case kBmpPlain:
    case kBmpRle: {
      // 1- and 24-bit images are written plain also for the RLE type.
      return FromWrite(WriteBmpFile(fileName, image, type == kBmpRle));
    }
    case kJpegNormal:
    case kJpegProgressive:
      if (bitCount != 24) {
        return {SaveStatus::WrongDepth, {}};
      }
      return FromWrite(SaveJpeg(fileName, type == kJpegProgressive, options.jpegQuality, info, bits, options.progress));
    case kPng:
      return FromWrite(WritePngFile(fileName, -1, info, bits, options.progress));
    case kPngTransparent:
      if (bitCount == 24) {
        return {SaveStatus::WrongDepth, {}};
      }
      return FromWrite(
          WritePngFile(fileName, TransparentIndex(info, bits, options.presets), info, bits, options.progress));
    // Only the four GIF types get here. A new type without a case of its own would be written as
    // GIF.
    default: {
      if (bitCount == 24) {
        return {SaveStatus::WrongDepth, {}};
      }
      const bool interlace = type == kGif87aInterlaced || type == kGif89aInterlaced;
      // GIF87a has no transparency, so its types pass -1, as plain PNG does.
      const std::int16_t transparent =
          (type == kGif89a || type == kGif89aInterlaced) ? TransparentIndex(info, bits, options.presets) : -1;
      return FromWrite(WriteGifFile(fileName, interlace, transparent, info, bits, options.progress));
    }
  }
}

namespace {

// Being a local static, the sink is constructed on first use, whichever caller comes first.
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

std::string ProgressText(std::int32_t done, std::int32_t total) {
  if (total <= 0) {
    return {};
  }
  // In 64 bits: done × 100 overflows 32 bits from 21 474 837 on.
  const long long percent = static_cast<long long>(done) * 100 / total;
  return std::to_string(percent) + "%";
}

void SetProgressSink(std::function<void(const std::string&)> sink) {
  Sink() = std::move(sink);
}

extern "C" std::int32_t FileProgress(std::int32_t done, std::int32_t total, std::int32_t /*reserved*/) {
  // Called from C (libjpeg, import plug-ins): nothing may escape from here.
  try {
    // Without a sink the call does nothing. If the sink throws, that text is lost but 0 is still
    // returned, so the save goes on.
    if (total > 0 && Sink()) {
      Sink()(ProgressText(done, total));
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace huetrim
