// Writes a 24-bit test picture of the given size: colour gradients, rings
// and stripes, the same for the same size every time.
//   huetrim-make-picture WIDTH HEIGHT OUT.bmp
#include "files/bmp_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: huetrim-make-picture WIDTH HEIGHT OUT.bmp\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  huetrim::DibImage image = huetrim::DibImage::create(width, height, 24);
  if (image.empty()) {
    std::fprintf(stderr, "huetrim-make-picture: cannot make a %s x %s picture\n", argv[1], argv[2]);
    return 2;
  }
  {
    const huetrim::DibLock lock(image);
    lock.header().biXPelsPerMeter = 3780;
    lock.header().biYPelsPerMeter = 3780;
    const double cx = width * 0.62;
    const double cy = height * 0.45;
    const double unit = std::min(width, height) / 2.0;
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = lock.row(height - 1 - y);  // y counts from the top
      for (int x = 0; x < width; ++x) {
        // A diagonal gradient from deep blue to orange with a vertical green ramp.
        double r = 255.0 * x / std::max(1, width - 1);
        double g = 200.0 * y / std::max(1, height - 1);
        double b = 255.0 - r * 0.7;
        // Rings around a centre, shaded.
        const double d = std::hypot(x - cx, y - cy) / unit;
        if (d < 0.8 && static_cast<int>(d * 10) % 2 == 0) {
          r = 250 - 120 * d;
          g = 240 - 200 * d;
          b = 60 + 100 * d;
        }
        // A striped band across the lower third, and a dark square.
        if (y > height * 2 / 3 && y < height * 5 / 6 && (x / std::max(1, width / 32)) % 2 == 0) {
          r = 30;
          g = 160;
          b = 90;
        }
        if (x > width / 10 && x < width / 3 && y > height / 8 && y < height / 2) {
          r *= 0.3;
          g *= 0.3;
          b = 120;
        }
        row[3 * x] = static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
        row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g, 0.0, 255.0));
        row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
      }
    }
  }
  const huetrim::WriteResult written = huetrim::WriteBmpFile(argv[3], image, false);
  if (!written) {
    std::fprintf(stderr, "huetrim-make-picture: %s: %s\n", argv[3], written.reason.c_str());
    return 1;
  }
  return 0;
}
