/*
 * Times ResampleDib on one generated image, built on first use and shared by all runs, for each
 * pairing of methods 0 and 1 with a reduction to 50 percent and an enlargement to 150 percent.
 */
#include "ops/resample.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace huetrim;

// Smooth gradients with a little texture, 5120 × 2880 × 24 bits.
const DibImage& Photo() {
  static const DibImage image = [] {
    DibImage d = DibImage::create(5120, 2880, 24);
    DibLock lock(d);
    std::uint32_t noise = 12345;
    for (int y = 0; y < 2880; ++y) {
      std::uint8_t* row = lock.row(y);
      for (int x = 0; x < 5120; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const auto n = static_cast<int>(noise >> 29);
        // The texture adds 0 to 7 and the mask wraps the sum: at x = 5119, 255 + 7 becomes 6, a
        // sharp edge within the gradient.
        row[3 * x] = static_cast<std::uint8_t>((x / 20 + n) & 255);
        row[3 * x + 1] = static_cast<std::uint8_t>((y / 12 + n) & 255);
        row[3 * x + 2] = static_cast<std::uint8_t>(((x + y) / 31 + n) & 255);
      }
    }
    return d;
  }();
  return image;
}

void BM_Resample(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  const auto percent = static_cast<std::int32_t>(state.range(1));
  const DibImage& src = Photo();
  for (auto _ : state) {
    // Multiplying before dividing keeps the percentage exact: 50 gives 2560 × 1440, 150 gives 7680
    // × 4320.
    DibImage out = ResampleDib(src, 5120 * percent / 100, 2880 * percent / 100, method);
    benchmark::DoNotOptimize(out.bits());
  }
}

}  // namespace

BENCHMARK(BM_Resample)->Args({1, 50})->Args({1, 150})->Args({0, 50})->Args({0, 150})->Unit(benchmark::kMillisecond);
