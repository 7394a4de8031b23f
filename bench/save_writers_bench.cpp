// Times the GIF and JPEG writers on a bitmap file, for the side-by-side
// comparison in save_writers_compare.
//
//   save_writers_bench gif IN.bmp OUT.gif [repeats]
//   save_writers_bench jpeg IN.bmp OUT.jpg QUALITY [repeats]
//
// Prints the best time of the repeats in milliseconds, for encoding and
// writing only (reading IN is not timed).
#include "files/gif_writer.h"
#include "files/jpeg_writer.h"
#include "image/bmp_reader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace huetrim;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s gif IN.bmp OUT.gif [repeats] | jpeg IN.bmp OUT.jpg QUALITY [repeats]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool jpeg = kind == "jpeg";
  const int quality = jpeg && argc > 4 ? std::atoi(argv[4]) : kDefaultJpegQuality;
  const int repeatArg = jpeg ? 5 : 4;
  const int repeats = argc > repeatArg ? std::atoi(argv[repeatArg]) : 5;

  DibReadResult read = ReadBmpFile(argv[2]);
  if (!read) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[2], BmpErrorText(read.error));
    return 1;
  }
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    WriteResult result = jpeg ? SaveJpeg(argv[3], false, quality, read.image.info(), read.image.bits())
                              : WriteGifFile(argv[3], false, -1, read.image.info(), read.image.bits());
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "cannot write %s: %s\n", argv[3], result.reason.c_str());
      return 1;
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (!jpeg && std::getenv("SAVE_BENCH_DETAIL") != nullptr) {
    double encodeBest = 1e30;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < repeats; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EncodeGif(bytes, false, -1, read.image.info(), read.image.bits());
      const auto end = std::chrono::steady_clock::now();
      encodeBest = std::min(encodeBest, std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::fprintf(stderr, "encode only %.2f ms\n", encodeBest);
  }
  std::printf("%.2f\n", best);
  return 0;
}
