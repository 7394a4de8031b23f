// Speed of each stage of the colour-reduction engine on a photograph-like
// synthetic image (smooth gradients with grain), and of the whole reduction,
// on HUETRIM_BENCH_THREADS threads (default one).
#include "image/bmp_reader.h"
#include "quant/histogram.h"
#include "quant/mapping.h"
#include "quant/parallel.h"
#include "quant/selection.h"
#include "quant/session.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace huetrim {
namespace {

// The image: the 24-bit bitmap named by HUETRIM_BENCH_PHOTO (bench/
// reduce_compare.sh leaves one behind with --keep), else a synthetic one.
int kWidth = 2560;
int kHeight = 1600;

// The first call builds the image and keeps it for the whole run. It may also replace kWidth and
// kHeight with the size of the bitmap it read, so code that uses either must call Photo() first,
// as every benchmark here does directly or through Counted().
const DibImage& Photo() {
  static const DibImage image = []() -> DibImage {
    if (const char* path = std::getenv("HUETRIM_BENCH_PHOTO")) {
      DibReadResult read = ReadBmpFile(path);
      if (read && DibLock(read.image).header().biBitCount == 24) {
        DibLock lock(read.image);
        kWidth = lock.header().biWidth;
        kHeight = lock.header().biHeight;
        return std::move(read.image);
      }
      // Reached both when the file cannot be read and when it has another bit depth; the run then
      // goes on with the default size.
      std::fprintf(stderr, "HUETRIM_BENCH_PHOTO: %s is not a 24-bit bitmap; using the synthetic image\n", path);
    }
    DibImage im = DibImage::create(kWidth, kHeight, 24);
    DibLock lock(im);
    // The fixed seed gives the same grain on each run, so timings of different builds compare like
    // with like.
    std::uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* p = lock.row(y);
      for (int x = 0; x < kWidth; ++x, p += 3) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits, 0 to 15, become a grain of -8 to 7, the same for all three channels
        // of a pixel.
        const int grain = static_cast<int>(seed >> 28) - 8;
        auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
        p[0] = clamp(40 + y * 180 / kHeight + grain);
        p[1] = clamp(((x * 255 / kWidth) + (y * 60 / kHeight)) / 2 + 50 + grain);
        // The clamp matters here: at the top left corner 255 plus a grain of 7 would be 262, which
        // would wrap to 6 in a byte.
        p[2] = clamp(255 - x * 200 / kWidth - y * 40 / kHeight + grain);
      }
    }
    return im;
  }();
  return image;
}

// The engine's threads: HUETRIM_BENCH_THREADS (0 automatic), else one.
const bool kThreadsSet = [] {
  // Runs while statics are initialised, before main, so the setting holds for every benchmark.
  // Text that is not a number gives 0 from atoi, the automatic setting.
  if (const char* threads = std::getenv("HUETRIM_BENCH_THREADS")) {
    SetEngineThreads(std::atoi(threads));
  }
  return true;
}();

// A session with the photo counted at the given precision.
std::unique_ptr<QuantiserSession> Counted(int precision, bool dither) {
  // The session stops after counting; the callers run the later stages themselves, in the order
  // NormaliseWeights, SelectPalette, table building.
  auto s = std::make_unique<QuantiserSession>();
  s->setPrecision(precision);
  s->colourCount = 256;
  s->memoryKb = 4096;
  s->dither = dither;
  s->resetSelection();
  DibLock lock(Photo());
  CountPass(*s, lock.pixels(), kWidth, kHeight);
  return s;
}

void BM_Count(benchmark::State& state) {
  const int precision = static_cast<int>(state.range(0));
  DibLock lock(Photo());
  for (auto _ : state) {
    // A new session for each iteration keeps one pass's counts out of the next; setting it up is
    // part of the measured time.
    QuantiserSession s;
    s.setPrecision(precision);
    s.memoryKb = 32768;
    benchmark::DoNotOptimize(CountPass(s, lock.pixels(), kWidth, kHeight));
  }
  // iterations() is 64 bits wide and comes first, so the product of pixels is not computed in int.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_Count)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Select(benchmark::State& state) {
  for (auto _ : state) {
    // Selection needs a freshly counted session each time, so counting and weighting are redone
    // with the clock stopped.
    state.PauseTiming();
    auto s = Counted(7, state.range(0) != 0);
    NormaliseWeights(*s, static_cast<double>(kWidth) * kHeight);
    state.ResumeTiming();
    SelectPalette(*s);
    benchmark::DoNotOptimize(s->paletteLength);
  }
}
BENCHMARK(BM_Select)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BuildTables(benchmark::State& state) {
  const bool dither = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Counted(7, dither);
    NormaliseWeights(*s, static_cast<double>(kWidth) * kHeight);
    SelectPalette(*s);
    state.ResumeTiming();
    // The tables must match the dither flag the session was counted with, so both come from the
    // same argument.
    if (dither) {
      BuildDitherTables(*s);
    } else {
      BuildNearestTables(*s);
    }
  }
}
BENCHMARK(BM_BuildTables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Unlike the two benchmarks above, all preparation is done once before the loop, and the passes
// reuse one session and one output buffer.
void BM_PixelPass(benchmark::State& state) {
  const bool dither = state.range(0) != 0;
  auto s = Counted(7, dither);
  NormaliseWeights(*s, static_cast<double>(kWidth) * kHeight);
  SelectPalette(*s);
  if (dither) {
    BuildDitherTables(*s);
  } else {
    BuildNearestTables(*s);
  }
  ScalePalette(*s);
  DibLock lock(Photo());
  // One byte per pixel in padded rows: 2560 × 1600 needs 4,096,000 bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(RowStride(kWidth, 8)) * kHeight);
  std::array<RgbQuad, 256> table{};
  for (auto _ : state) {
    PixelPass(*s, lock.pixels(), kWidth, kHeight, out.data(), table.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PixelPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Quantize(benchmark::State& state) {
  const bool dither = state.range(0) != 0;
  const DibImage& photo = Photo();
  for (auto _ : state) {
    DibImage out;
    // 7, 256 and 4096 are the numbers the stage benchmarks use too, so this total can be set
    // against their times.
    QtsQuantize(photo.info(), photo.bits(), 8, 7, 256, 4096, dither, nullptr, nullptr, out);
    benchmark::DoNotOptimize(out.info());
  }
}
BENCHMARK(BM_Quantize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace huetrim

BENCHMARK_MAIN();
