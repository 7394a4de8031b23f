// Times the GIF, JPEG and PNG writers on a bitmap file, for the side-by-side
// comparisons in save_writers_compare and png_compare.
//
//   save_writers_bench gif IN.bmp OUT.gif [repeats]
//   save_writers_bench jpeg IN.bmp|IN.ppm OUT.jpg QUALITY [repeats]
//   save_writers_bench png IN.bmp OUT.png OUT.gif [repeats]
//
// Prints the best time of the repeats in milliseconds, for encoding and
// writing only (reading IN is not timed). The png form writes the PNG and the
// GIF in turn, repeat by repeat, and prints both best wall times and both
// best processor times (all threads): PNG, GIF, PNG processor, GIF processor.
#include "files/gif_writer.h"
#include "files/jpeg_writer.h"
#include "files/png_writer.h"
#include "image/bmp_reader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A binary PPM (P6, maxval 255) as a 24-bit image, so that a whole run of this
// program reads the same input as cjpeg does.
huetrim::DibImage ReadPpm(const char* path) {
  using namespace huetrim;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return {};
  }
  int width = 0;
  int height = 0;
  int maxval = 0;
  DibImage image;
  if (std::fscanf(f, "P6 %d %d %d", &width, &height, &maxval) == 3 && maxval == 255 && std::fgetc(f) != EOF) {
    image = DibImage::create(width, height, 24);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3);
    DibLock lock(image);
    for (int y = 0; lock && y < height; ++y) {
      if (std::fread(rgb.data(), 1, rgb.size(), f) != rgb.size()) {
        break;
      }
      std::uint8_t* out = lock.row(height - 1 - y);
      for (int x = 0; x < width; ++x) {
        out[3 * x] = rgb[3 * x + 2];
        out[3 * x + 1] = rgb[3 * x + 1];
        out[3 * x + 2] = rgb[3 * x];
      }
    }
  }
  std::fclose(f);
  return image;
}

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int TimePngAgainstGif(int argc, char** argv) {
  using namespace huetrim;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s png IN.bmp OUT.png OUT.gif [repeats]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  const DibReadResult read = ReadBmpFile(argv[2]);
  if (!read) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[2], BmpErrorText(read.error));
    return 1;
  }
  double png = 1e30;
  double gif = 1e30;
  double pngCpu = 1e30;
  double gifCpu = 1e30;
  const auto cpuMs = [](std::clock_t from) {
    return 1000.0 * static_cast<double>(std::clock() - from) / CLOCKS_PER_SEC;
  };
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    const WriteResult wrotePng = WritePngFile(argv[3], -1, read.image.info(), read.image.bits());
    png = std::min(png, Milliseconds(start));
    pngCpu = std::min(pngCpu, cpuMs(cpu));
    start = std::chrono::steady_clock::now();
    cpu = std::clock();
    const WriteResult wroteGif = WriteGifFile(argv[4], false, -1, read.image.info(), read.image.bits());
    gif = std::min(gif, Milliseconds(start));
    gifCpu = std::min(gifCpu, cpuMs(cpu));
    if (!wrotePng || !wroteGif) {
      std::fprintf(stderr, "cannot write: %s%s\n", wrotePng.reason.c_str(), wroteGif.reason.c_str());
      return 1;
    }
  }
  std::printf("%.2f %.2f %.2f %.2f\n", png, gif, pngCpu, gifCpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace huetrim;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s gif IN.bmp OUT.gif [repeats] | jpeg IN.bmp OUT.jpg QUALITY [repeats]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  if (kind == "png") {
    return TimePngAgainstGif(argc, argv);
  }
  const bool jpeg = kind == "jpeg";
  const int quality = jpeg && argc > 4 ? std::atoi(argv[4]) : kDefaultJpegQuality;
  const int repeatArg = jpeg ? 5 : 4;
  const int repeats = argc > repeatArg ? std::atoi(argv[repeatArg]) : 5;

  const std::string in = argv[2];
  DibReadResult read;
  if (in.size() > 4 && in.compare(in.size() - 4, 4, ".ppm") == 0) {
    read.image = ReadPpm(argv[2]);
    if (read.image.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
  } else {
    read = ReadBmpFile(argv[2]);
    if (!read) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[2], BmpErrorText(read.error));
      return 1;
    }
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
