// huetrim-cli reduce: colour reduction of pictures with the engine.
//
//   reduce IN OUT [--bits 4|8] [--precision 4-8] [--colors 1-256] [--memsize KB]
//          [--dither[=ordered|diffusion]] [--refine] [--preset RRGGBB]... [--system-colours]
//          [--type 1-10] [--quality 1-100] [--plugins DIR] [--member N] [--threads N]
//   reduce --shared-palette --out-dir DIR [same options] IN...
//
// A ".bmp" input is read by the bitmap reader, anything else through the
// import and archive plug-ins (--plugins, --member), as the other commands
// read them.
//
// The first form is the one-shot reduction of one image; the second counts
// every input into one session, builds one palette and maps each input to it,
// writing DIR/<input's file name>. The result is written as one of the save
// types (--type 1-10, --quality 1-100; without --type the type follows OUT's
// extension, and the shared form writes bitmaps); the first --preset also
// chooses the transparent colour of types 7, 8 and 10. --threads N (1 … 64) sets
// how many threads the engine works on, by default one per core available to
// the process, at most 16, and for the one-shot reduction of a picture of
// fewer than 8 M pixels one per half a million pixels (more threads than
// that cost more in waking, fresh memory and merging than they save); the
// result is the same for every count. Exit status: 0 done, 1 an
// input refused or an output not written, 2 bad arguments, 3 the reduction
// failed (the memory budget too small even at 4 bits, or no memory).
#include "files/load_chain.h"
#include "files/output_file.h"
#include "image/bmp_reader.h"
#include "quant/engine_input.h"
#include "quant/histogram.h"
#include "quant/parallel.h"
#include "quant/session.h"
#include "quant/system_colours.h"
#include "tools/cli/cli.h"
#include "tools/cli/save_output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace huetrim::cli {

namespace {

constexpr int kExitReduction = 3;
constexpr std::size_t kMaxUserPresets = 64;

// The automatic thread count of a one-shot reduction: one thread per this
// many pixels, at most the automatic count of the engine.
constexpr std::int64_t kPixelsPerThread = std::int64_t{1} << 19;

// Pictures read and counted at once are counted in bands of about this many
// pixels.
constexpr std::size_t kBandPixels = std::size_t{1} << 16;

int AutomaticThreadsFor(std::int64_t pixels) {
  const std::int64_t wanted = (pixels + kPixelsPerThread - 1) / kPixelsPerThread;
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, AutomaticThreads()));
}

struct ReduceSettings {
  int outputBits = 8;
  int precision = 7;
  int colours = 256;
  int memoryKb = 4096;
  bool dither = false;
  QualityOptions quality;
  PresetList presets;
};

// "RRGGBB" (optionally with a leading '#') as a preset colour.
bool ParseColour(std::string text, PaletteEntry& out) {
  if (!text.empty() && text[0] == '#') {
    text.erase(0, 1);
  }
  if (text.size() != 6) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) {
      return false;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  out = PaletteEntry{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value), 0};
  return true;
}

// Shows the running phase and its percentage on a terminal.
class TerminalProgress {
 public:
  TerminalProgress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

  ProgressCallback callback() {
    if (!enabled_) {
      return {};
    }
    return [this](std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t, std::int32_t,
                  std::int32_t) -> std::int32_t {
      show(phase, position, maximum);
      return 0;
    };
  }

  // Ends the progress line of a step.
  void done() {
    if (enabled_ && shown_) {
      std::fputs("\r\033[K", stderr);
      shown_ = false;
    }
  }

 private:
  void show(std::int32_t phase, std::int32_t position, std::int32_t maximum) {
    static const char* const kNames[] = {"", "counting", "selecting", "allocating", "converting", ""};
    if (phase <= qpStart || phase >= qpFinish) {
      done();
      return;
    }
    if (position == 0) {
      maximum_ = maximum;
    }
    const long percent = maximum_ > 0 ? std::min<long>(100, static_cast<long>(position) * 100 / maximum_) : 0;
    std::fprintf(stderr, "\r\033[K%s %3ld%%", kNames[phase], percent);
    std::fflush(stderr);
    shown_ = true;
  }

  bool enabled_;
  bool shown_ = false;
  std::int32_t maximum_ = 0;
};

// Told the picture's size (on any thread) as soon as the input shows it,
// once the thread count is fitted to it: for work that can start before the
// picture is read.
using SizeKnown = std::function<void(std::int32_t width, std::int32_t height)>;

// Counts the rows of a 24-bit picture that an import plug-in tells final
// while it decodes the rest, in bands on the engine's threads as the banded
// bitmap read does; the reduction then takes these counts instead of counting
// again. With automatic threads the count is fitted to the picture's size as
// soon as the plug-in knows it. Whatever the plug-in voids, or a picture
// handed over that is not the one told about, is not offered.
class CountWhileDecoding final : public RowReceiver {
 public:
  CountWhileDecoding(int precision, std::uint16_t memoryKb, int outputBits, bool automaticThreads,
                     const SizeKnown& sizeKnown)
      : precision_(precision),
        memoryKb_(memoryKb),
        outputBits_(outputBits),
        automaticThreads_(automaticThreads),
        sizeKnown_(sizeKnown) {}
  CountWhileDecoding(const CountWhileDecoding&) = delete;
  CountWhileDecoding& operator=(const CountWhileDecoding&) = delete;
  ~CountWhileDecoding() override { end(true); }

  void rows(const HuetrimRowEvent& event) noexcept override {
    switch (event.kind) {
      case HUETRIM_ROWS_START:
        end(true);
        start(event);
        break;
      case HUETRIM_ROWS_FINAL:
        if (counting_.joinable() && event.rowsFromTop > final_.load(std::memory_order_relaxed)) {
          final_.store(std::min(event.rowsFromTop, height_), std::memory_order_release);
          final_.notify_all();
        }
        break;
      default:
        end(true);
        break;
    }
  }

  void returned() noexcept override { end(final_.load() < height_); }

  // Offers the counts for image when it is the picture they were made of,
  // every row counted.
  void offer(const DibImage& image) {
    if (voided_ || count_.workers() == 0 || image.empty()) {
      return;
    }
    const DibBytes bytes = BytesOf(image.info(), image.bits());
    const BitmapInfoHeader h = HeaderOf(bytes);
    if (bytes.pixels != pixels_ || h.biWidth != width_ || h.biHeight != height_ || h.biBitCount != 24 ||
        h.biCompression != kBiRgb) {
      return;
    }
    AdvanceCount::Offer(std::move(count_));
  }

 private:
  static constexpr std::int32_t kEnded = std::numeric_limits<std::int32_t>::max();
  // The decode gives rows slower than a few workers count them; each more
  // worker would add its own counter tables (fresh pages) and its share of
  // the merge after the decode.
  static constexpr int kWorkersWhileDecoding = 4;

  // Takes note of the picture and leaves the rest to a thread of its own,
  // so that the plug-in goes on decoding at once.
  void start(const HuetrimRowEvent& event) noexcept {
    if (event.width <= 0 || event.height <= 0 || event.pixels == nullptr) {
      return;
    }
    width_ = event.width;
    height_ = event.height;
    pixels_ = event.pixels;
    voided_ = false;
    final_.store(0);
    next_.store(0);
    try {
      counting_ = std::jthread([this] { count(); });
    } catch (const std::system_error&) {
      // Then the reduction counts after the load.
    }
  }

  // Fits the threads to the picture and starts them, clears the fresh pages
  // of the first counter tables (while the first rows are still coming,
  // before any worker needs them), then counts the bands in the order the
  // rows come (from the top), each once its last row is final: every chunk
  // of the run takes the next band.
  void count() {
    if (automaticThreads_) {
      SetEngineThreads(AutomaticThreadsFor(std::int64_t{width_} * height_));
    }
    if (sizeKnown_) {
      sizeKnown_(width_, height_);
    }
    if (EngineThreads() <= 1) {
      return;
    }
    StartEngineThreads();
    count_ = AdvanceCount::Start(pixels_, width_, height_, precision_, memoryKb_, kWorkersWhileDecoding);
    if (count_.workers() == 0) {
      return;
    }
    count_.prepareTables();
    const std::int32_t rowsPerBand = std::max<std::int32_t>(1, static_cast<std::int32_t>(kBandPixels) / width_);
    const std::int32_t bands = (height_ + rowsPerBand - 1) / rowsPerBand;
    // One chunk more than bands: the second one taken clears the result's
    // pages while the other workers count.
    RunChunks(count_.workers(), bands + 1,
              [&](int, int worker) {
                std::int32_t band = next_.fetch_add(1);
                if (band == 1) {
                  PrepareEngineBlock(RowStride(width_, outputBits_) * static_cast<std::size_t>(height_));
                  return true;
                }
                band -= band > 1 ? 1 : 0;
                const std::int32_t top0 = band * rowsPerBand;
                const std::int32_t top1 = std::min(height_, top0 + rowsPerBand);
                for (std::int32_t known = final_.load(std::memory_order_acquire); known < top1;
                     known = final_.load(std::memory_order_acquire)) {
                  if (known == kEnded) {
                    return false;
                  }
                  final_.wait(known, std::memory_order_acquire);
                }
                return count_.countRows(worker, height_ - top1, height_ - top0);
              },
              {});
  }

  // Ends the counting; void when the rows told may change or go.
  void end(bool voided) noexcept {
    if (!counting_.joinable()) {
      return;
    }
    if (voided) {
      voided_ = true;
      final_.store(kEnded, std::memory_order_release);
      final_.notify_all();
    }
    counting_.join();
    if (voided) {
      count_ = {};
    }
  }

  const int precision_;
  const std::uint16_t memoryKb_;
  const int outputBits_;
  const bool automaticThreads_;
  const SizeKnown& sizeKnown_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  const std::uint8_t* pixels_ = nullptr;
  bool voided_ = false;
  std::atomic<std::int32_t> final_{0};
  std::atomic<std::int32_t> next_{0};
  AdvanceCount count_;
  std::jthread counting_;
};

// The image of one input as the engine reads it: a bitmap read by the
// bitmap reader straight into its pixel block (read with pread, so a file
// that shrinks meanwhile is a read error, never a fault), RLE expanded;
// other files through the import and archive plug-ins.
class ReduceInput {
 public:
  // Reads path; on failure prints the refusal line and returns false.
  bool load(const std::string& path, const Options& options, RowReceiver* rows = nullptr) {
    auto read = LoadInput("reduce", path, options, true, rows);
    if (!read) {
      return false;
    }
    image_ = std::move(read->image);
    return true;
  }

  // The same for a plain 24-bit bitmap when the engine runs on several
  // threads: its pixels are read in bands of rows on the engine's threads,
  // each band counted for the reduction as soon as it is in, while it is
  // fresh in the cache; the reduction then takes these counts instead of
  // counting again. Anything else, and any failure here, goes the common
  // way, which reports what went wrong; there a plug-in that hands rows over
  // as it decodes has them counted the same way (CountWhileDecoding). With
  // automatic threads, the count is fitted to the picture's size
  // (AutomaticThreadsFor) once that is known.
  bool loadCounting(const std::string& path, const Options& options, int precision, std::uint16_t memoryKb,
                    int outputBits, bool automaticThreads, const SizeKnown& sizeKnown) {
    automaticThreads_ = automaticThreads;
    sizeKnown_ = &sizeKnown;
    if (EngineThreads() > 1 && IsBitmapName(path)) {
      switch (readCounting(path, precision, memoryKb)) {
        case Banded::read:
          return true;
        case Banded::readError:
          return false;
        case Banded::notTaken:
          break;
      }
    }
    if (EngineThreads() > 1 && !IsBitmapName(path)) {
      CountWhileDecoding counting(precision, memoryKb, outputBits, automaticThreads, sizeKnown);
      if (!load(path, options, &counting)) {
        return false;
      }
      counting.offer(image_);
    } else if (!load(path, options)) {
      return false;
    }
    if (automaticThreads_) {
      const BitmapInfoHeader h = HeaderOf(bytes());
      SetEngineThreads(AutomaticThreadsFor(std::int64_t{h.biWidth} * std::abs(h.biHeight)));
    }
    return true;
  }

  [[nodiscard]] DibBytes bytes() const { return BytesOf(image_.info(), image_.bits()); }

  // The image in blocks, for the session operations (which take handles).
  DibImage takeImage() { return std::move(image_); }

  // Releases the image on a thread of its own, which the caller joins (by
  // the returned thread's end): giving a large block back to the system
  // takes about as long as writing the result, and need not come first.
  // At once here when no thread can be had.
  std::jthread releaseAside() {
    try {
      return std::jthread([image = std::move(image_)]() mutable { image.reset(); });
    } catch (const std::system_error&) {
      image_.reset();
      return {};
    }
  }

 private:
  enum class Banded {
    read,       // the picture is in
    readError,  // reading failed (reported)
    notTaken,   // not a picture for this way, or it could not be opened
  };

  Banded readCounting(const std::string& path, int precision, std::uint16_t memoryKb) {
    BmpPartReader reader(path);
    const BitmapInfoHeader& h = reader.header();
    if (reader.error() != BmpError::None || h.biBitCount != 24 || h.biCompression != kBiRgb) {
      return Banded::notTaken;
    }
    const std::size_t stride = RowStride(h.biWidth, 24);
    const auto height = static_cast<std::size_t>(h.biHeight);
    if (reader.pixelBytes() != stride * height) {
      return Banded::notTaken;
    }
    if (automaticThreads_) {
      SetEngineThreads(AutomaticThreadsFor(std::int64_t{h.biWidth} * h.biHeight));
      if (EngineThreads() > 1) {
        StartEngineThreads();
      }
    }
    if (*sizeKnown_) {
      (*sizeKnown_)(h.biWidth, h.biHeight);
    }
    std::atomic<int> readErrno{0};
    AdvanceCount count = AdvanceCount::Start(reader.pixels(), h.biWidth, h.biHeight, precision, memoryKb);
    const std::size_t rowsPerBand = std::max<std::size_t>(1, kBandPixels / static_cast<std::size_t>(h.biWidth));
    const auto bands = static_cast<int>((height + rowsPerBand - 1) / rowsPerBand);
    const int workers = count.workers() > 0 ? count.workers() : EngineThreads();
    const ChunkOutcome read =
        RunChunks(workers, bands,
                  [&](int band, int worker) {
                    const std::size_t y0 = static_cast<std::size_t>(band) * rowsPerBand;
                    const std::size_t y1 = std::min(height, y0 + rowsPerBand);
                    if (!reader.read(y0 * stride, (y1 - y0) * stride)) {
                      int none = 0;
                      readErrno.compare_exchange_strong(none, errno != 0 ? errno : EIO);
                      return false;
                    }
                    if (worker < count.workers()) {
                      count.countRows(worker, static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1));
                    }
                    return true;
                  },
                  {});
    if (read != ChunkOutcome::done) {
      // A read error (or a file that shrank meanwhile): what reading the
      // file whole says.
      DibReadResult failed;
      failed.error = BmpError::ReadError;
      failed.systemError = readErrno.load();
      failed.headerSize = reader.headerSize();
      RefusedRead(path, failed);
      return Banded::readError;
    }
    image_ = reader.take().image;
    AdvanceCount::Offer(std::move(count));
    return Banded::read;
  }

  DibImage image_;
  bool automaticThreads_ = false;
  const SizeKnown* sizeKnown_ = nullptr;
};

// Ends the process once a one-shot reduction is saved (or failed to save;
// either way no temporary file is left by then). The kernel then takes back
// the pictures, the engine's tables and its helper threads at once, where
// giving each block back while the helpers live makes every core they ran
// on drop its address translations, together about a millisecond at 4 MP.
// A sanitizer build returns as usual, so that its leak check still runs.
int EndAfterSave(int status) {
#if !defined(__SANITIZE_ADDRESS__)
  // A file made ready for a save that did not take it is not left behind.
  OutputFile::RemoveUnfinished();
  std::fflush(nullptr);
  std::_Exit(status);
#endif
  return status;
}

int RunShared(const ReduceSettings& settings, const std::string& outDir, const std::vector<std::string>& inputs,
              const Options& options, const std::vector<std::string>& presetTexts) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(outDir, ec)) {
    return UsageError("reduce", "--out-dir " + outDir + " is not a folder");
  }
  // Every output gets its own name (with the type's extension), and no output
  // replaces an input.
  std::set<std::string> names;
  std::vector<SaveRequest> outputs;
  for (const std::string& in : inputs) {
    // A picture read through a plug-in is written as a bitmap unless --type
    // says otherwise: its name gets ".bmp" first.
    fs::path file = fs::path(in).filename();
    if (!IsBitmapName(in)) {
      file.replace_extension(".bmp");
    }
    auto request =
        ParseSaveRequest("reduce", options, (fs::path(outDir) / file).string(), false, presetTexts, kBmpPlain);
    if (!request) {
      return kExitUsage;
    }
    const std::string name = fs::path(request->fileName).filename().string();
    if (!names.insert(name).second) {
      return UsageError("reduce", "two inputs are named " + name + "; their results would overwrite each other");
    }
    const fs::path out = request->fileName;
    for (const std::string& other : inputs) {
      if (fs::exists(out, ec) && fs::equivalent(out, other, ec)) {
        return UsageError("reduce", out.string() + " is an input; choose another --out-dir");
      }
    }
    outputs.push_back(std::move(*request));
  }

  std::vector<DibImage> images;
  for (const std::string& in : inputs) {
    ReduceInput input;
    if (!input.load(in, options)) {
      return kExitRefused;
    }
    if (!EngineCanRead(input.bytes())) {
      return Refused(in, "the image cannot be reduced");
    }
    images.push_back(input.takeImage());
    if (images.back().empty()) {
      return Refused(in, "cannot be read (out of memory)");
    }
  }

  TerminalProgress progress;
  QtsInit(settings.outputBits, settings.precision, static_cast<std::uint16_t>(settings.colours),
          static_cast<std::uint16_t>(settings.memoryKb), settings.dither, &settings.presets, progress.callback(),
          settings.quality);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const bool counted = QtsCount(images[i].info(), images[i].bits());
    progress.done();
    if (!counted) {
      QtsFree();
      PrintError(inputs[i] + ": the colours do not fit the memory budget of " + std::to_string(settings.memoryKb) +
                 " KB at precision " + std::to_string(settings.precision) + " (or memory ran out)");
      return kExitReduction;
    }
  }
  const bool reduced = QtsReduce();
  progress.done();
  if (!reduced) {
    QtsFree();
    PrintError("the palette could not be built");
    return kExitReduction;
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    DibImage result;
    const bool mapped = QtsMap(images[i].info(), images[i].bits(), result);
    progress.done();
    if (!mapped) {
      QtsFree();
      PrintError(inputs[i] + ": the image could not be mapped (out of memory)");
      return kExitReduction;
    }
    images[i].reset();
    if (SaveOutput(outputs[i], result) != kExitOk) {
      QtsFree();
      return kExitRefused;
    }
  }
  QtsFree();
  return kExitOk;
}

}  // namespace

int RunReduce(const Arguments& args) {
  // --preset may be given many times; take those out before the common parse.
  Arguments rest;
  std::vector<std::string> presetTexts;
  // --dither=ordered|diffusion chooses the method; plain --dither is ordered.
  std::optional<int> ditherMethod;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (args[i] == "--preset") {
      if (i + 1 >= args.size()) {
        return UsageError("reduce", "--preset needs a colour RRGGBB");
      }
      presetTexts.push_back(args[++i]);
    } else if (args[i].rfind("--preset=", 0) == 0) {
      presetTexts.push_back(args[i].substr(9));
    } else if (args[i].rfind("--dither=", 0) == 0) {
      const std::string method = args[i].substr(9);
      if (method == "ordered") {
        ditherMethod = kDitherOrdered;
      } else if (method == "diffusion") {
        ditherMethod = kDitherDiffusion;
      } else {
        return UsageError("reduce", "--dither= takes ordered or diffusion, not " + method);
      }
    } else {
      rest.push_back(args[i]);
    }
  }
  std::set<std::string> valueOptions = kInputOptions;
  valueOptions.insert(
      {"--bits", "--precision", "--colors", "--memsize", "--out-dir", "--type", "--quality", "--threads"});
  const auto options = ParseOptions("reduce", rest, {"--dither", "--refine", "--system-colours", "--shared-palette"},
                                    valueOptions, 1, static_cast<std::size_t>(-1));
  if (!options) {
    return kExitUsage;
  }
  ReduceSettings settings;
  const auto bits = options->integer("reduce", "--bits", 8, 4, 8);
  if (!bits) {
    return kExitUsage;
  }
  if (*bits != 4 && *bits != 8) {
    return UsageError("reduce", "--bits must be 4 or 8");
  }
  const auto precision = options->integer("reduce", "--precision", 7, 4, 8);
  const auto colours = options->integer("reduce", "--colors", 256, 1, 256);
  const auto memory = options->integer("reduce", "--memsize", 4096, 1, 65535);
  const auto threads = options->integer("reduce", "--threads", AutomaticThreads(), 1, kMaxEngineThreads);
  if (!precision || !colours || !memory || !threads) {
    return kExitUsage;
  }
  SetEngineThreads(static_cast<int>(*threads));
  // With automatic threads, a one-shot reduction starts them once the
  // picture's size is known (ReduceInput::loadCounting).
  const bool automaticThreads = !options->value("--threads").has_value();
  if (!automaticThreads || options->has("--shared-palette")) {
    StartEngineThreads();
  }
  settings.outputBits = static_cast<int>(*bits);
  settings.precision = static_cast<int>(*precision);
  settings.colours = static_cast<int>(*colours);
  settings.memoryKb = static_cast<int>(*memory);
  settings.dither = options->has("--dither") || ditherMethod.has_value();
  settings.quality.ditherMethod = ditherMethod.value_or(kDitherOrdered);
  settings.quality.refine = options->has("--refine");

  if (presetTexts.size() > kMaxUserPresets) {
    return UsageError("reduce", "at most " + std::to_string(kMaxUserPresets) + " --preset colours");
  }
  for (const std::string& text : presetTexts) {
    PaletteEntry entry{};
    if (!ParseColour(text, entry)) {
      return UsageError("reduce", "--preset needs a colour RRGGBB in hexadecimal, not " + text);
    }
    settings.presets.palPalEntry[settings.presets.palNumEntries++] = entry;
  }
  if (options->has("--system-colours")) {
    for (const SystemColour& c : SystemColourTable) {
      settings.presets.palPalEntry[settings.presets.palNumEntries++] = PaletteEntry{c.red, c.green, c.blue, 0};
    }
  }

  if (options->has("--shared-palette")) {
    const auto outDir = options->value("--out-dir");
    if (!outDir) {
      return UsageError("reduce", "--shared-palette needs --out-dir DIR");
    }
    return RunShared(settings, *outDir, options->positional, *options, presetTexts);
  }
  if (options->value("--out-dir")) {
    return UsageError("reduce", "--out-dir goes with --shared-palette");
  }
  if (options->positional.size() != 2) {
    return UsageError("reduce", options->positional.size() < 2 ? "missing arguments" : "too many arguments");
  }
  const std::string& in = options->positional[0];
  const std::string& out = options->positional[1];
  const auto request = ParseSaveRequest("reduce", *options, out, false, presetTexts);
  if (!request) {
    return kExitUsage;
  }
  // What the save needs is got ready while the picture is read.
  std::jthread preparing;
  const SizeKnown sizeKnown = [&](std::int32_t width, std::int32_t height) {
    preparing = PrepareSaveAside(*request, width, height, settings.outputBits);
  };
  ReduceInput input;
  if (!input.loadCounting(in, *options, settings.precision, static_cast<std::uint16_t>(settings.memoryKb),
                          settings.outputBits, automaticThreads, sizeKnown)) {
    return kExitRefused;
  }
  if (!EngineCanRead(input.bytes())) {
    return Refused(in, "the image cannot be reduced");
  }
  if (!preparing.joinable()) {
    const BitmapInfoHeader picture = HeaderOf(input.bytes());
    preparing = PrepareSaveAside(*request, picture.biWidth, std::abs(picture.biHeight), settings.outputBits);
  }
  TerminalProgress progress;
  DibImage result;
  const bool ok =
      QuantizeImageBytes(input.bytes(), settings.outputBits, settings.precision,
                         static_cast<std::uint16_t>(settings.colours), static_cast<std::uint16_t>(settings.memoryKb),
                         settings.dither, &settings.presets, progress.callback(), result, settings.quality);
  progress.done();
  if (!ok) {
    PrintError(in + ": the reduction failed: the memory budget of " + std::to_string(settings.memoryKb) +
               " KB is too small even at 4 bits of precision (or memory ran out)");
    return kExitReduction;
  }
  const std::jthread releasing = input.releaseAside();
  if (preparing.joinable()) {
    preparing.join();
  }
  return EndAfterSave(SaveOutput(*request, result));
}

}  // namespace huetrim::cli
