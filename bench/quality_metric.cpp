// Picture quality of a colour-reduced picture against its original, for the
// quality benchmark (bench/quality_compare.sh):
//   quality_metric ORIGINAL.ppm REDUCED.ppm
// prints one line "psnr DB de00 MEAN blurred MEAN colours N":
//   psnr     over the red, green and blue samples, 10 log10(255^2 / MSE);
//   de00     the mean CIEDE2000 difference per pixel (sRGB, D65 white);
//   blurred  the same after both pictures are blurred with a Gaussian of
//            sigma 1.5 pixels in linear light, roughly what the eye sees of a
//            dithered picture at viewing distance;
//   colours  the number of distinct colours of the reduced picture.
// Both files are binary PPM (P6, maxval 255) of one size; ImageMagick's
// `convert X ppm:Y` makes them from anything.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// The next number of a PPM header, skipping white space and # comments.
bool HeaderNumber(std::FILE* f, int& value) {
  int c = std::fgetc(f);
  while (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
    if (c == '#') {
      while (c != '\n' && c != EOF) {
        c = std::fgetc(f);
      }
    }
    c = std::fgetc(f);
  }
  value = 0;
  int digits = 0;
  while (c >= '0' && c <= '9' && digits < 9) {
    value = value * 10 + (c - '0');
    ++digits;
    c = std::fgetc(f);
  }
  // The single white-space byte after the last number ends the header.
  return digits > 0 && c != EOF;
}

bool ReadPpm(const char* path, Picture& p) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  int maxval = 0;
  const bool header = std::fgetc(f) == 'P' && std::fgetc(f) == '6' && HeaderNumber(f, p.width) &&
                      HeaderNumber(f, p.height) && HeaderNumber(f, maxval) && maxval == 255 && p.width > 0 &&
                      p.height > 0;
  bool ok = false;
  if (header) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3);
    ok = std::fread(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size();
  }
  std::fclose(f);
  return ok;
}

struct Lab {
  double l, a, b;
};

double Linear(double c) {
  c /= 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

Lab LabOfLinear(double r, double g, double b) {
  // sRGB primaries, D65 white.
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
  const double fx = f(x), fy = f(y), fz = f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// CIEDE2000 with kL = kC = kH = 1.
double DeltaE00(const Lab& p, const Lab& q) {
  constexpr double kPi = 3.14159265358979323846;
  const double c1 = std::hypot(p.a, p.b), c2 = std::hypot(q.a, q.b);
  const double cm = (c1 + c2) / 2.0;
  const double cm7 = std::pow(cm, 7.0);
  const double g = 0.5 * (1.0 - std::sqrt(cm7 / (cm7 + 6103515625.0)));  // 25^7
  const double a1 = (1.0 + g) * p.a, a2 = (1.0 + g) * q.a;
  const double c1p = std::hypot(a1, p.b), c2p = std::hypot(a2, q.b);
  auto hue = [&](double b, double a) {
    if (a == 0.0 && b == 0.0) {
      return 0.0;
    }
    double h = std::atan2(b, a) * 180.0 / kPi;
    return h < 0.0 ? h + 360.0 : h;
  };
  const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
  const double dl = q.l - p.l;
  const double dc = c2p - c1p;
  double dh = 0.0;
  if (c1p * c2p != 0.0) {
    dh = h2 - h1;
    if (dh > 180.0) {
      dh -= 360.0;
    } else if (dh < -180.0) {
      dh += 360.0;
    }
  }
  const double dH = 2.0 * std::sqrt(c1p * c2p) * std::sin(dh * kPi / 360.0);
  const double lm = (p.l + q.l) / 2.0;
  const double cmp = (c1p + c2p) / 2.0;
  double hm = h1 + h2;
  if (c1p * c2p != 0.0) {
    if (std::abs(h1 - h2) <= 180.0) {
      hm = (h1 + h2) / 2.0;
    } else {
      hm = (h1 + h2 < 360.0) ? (h1 + h2 + 360.0) / 2.0 : (h1 + h2 - 360.0) / 2.0;
    }
  }
  const double rad = kPi / 180.0;
  const double t = 1.0 - 0.17 * std::cos((hm - 30.0) * rad) + 0.24 * std::cos(2.0 * hm * rad) +
                   0.32 * std::cos((3.0 * hm + 6.0) * rad) - 0.20 * std::cos((4.0 * hm - 63.0) * rad);
  const double dtheta = 30.0 * std::exp(-((hm - 275.0) / 25.0) * ((hm - 275.0) / 25.0));
  const double cmp7 = std::pow(cmp, 7.0);
  const double rc = 2.0 * std::sqrt(cmp7 / (cmp7 + 6103515625.0));
  const double lm50 = (lm - 50.0) * (lm - 50.0);
  const double sl = 1.0 + 0.015 * lm50 / std::sqrt(20.0 + lm50);
  const double sc = 1.0 + 0.045 * cmp;
  const double sh = 1.0 + 0.015 * cmp * t;
  const double rt = -std::sin(2.0 * dtheta * rad) * rc;
  const double x = dl / sl, y = dc / sc, z = dH / sh;
  return std::sqrt(x * x + y * y + z * z + rt * y * z);
}

// Linear-light planes of a picture (3 floats per pixel).
std::vector<float> LinearPlanes(const Picture& p) {
  std::array<float, 256> table{};
  for (int i = 0; i < 256; ++i) {
    table[static_cast<std::size_t>(i)] = static_cast<float>(Linear(i));
  }
  std::vector<float> out(p.rgb.size());
  for (std::size_t i = 0; i < p.rgb.size(); ++i) {
    out[i] = table[p.rgb[i]];
  }
  return out;
}

// Separable Gaussian blur (sigma 1.5, radius 5), edges clamped.
void Blur(std::vector<float>& v, int width, int height) {
  constexpr int kRadius = 5;
  std::array<float, 2 * kRadius + 1> k{};
  float sum = 0.0F;
  for (int i = -kRadius; i <= kRadius; ++i) {
    k[static_cast<std::size_t>(i + kRadius)] = static_cast<float>(std::exp(-(i * i) / (2.0 * 1.5 * 1.5)));
    sum += k[static_cast<std::size_t>(i + kRadius)];
  }
  for (float& x : k) {
    x /= sum;
  }
  std::vector<float> tmp(v.size());
  const auto at = [&](int x, int y) { return (static_cast<std::size_t>(y) * width + x) * 3; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float s = 0.0F;
        for (int i = -kRadius; i <= kRadius; ++i) {
          s += k[static_cast<std::size_t>(i + kRadius)] * v[at(std::clamp(x + i, 0, width - 1), y) + c];
        }
        tmp[at(x, y) + c] = s;
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float s = 0.0F;
        for (int i = -kRadius; i <= kRadius; ++i) {
          s += k[static_cast<std::size_t>(i + kRadius)] * tmp[at(x, std::clamp(y + i, 0, height - 1)) + c];
        }
        v[at(x, y) + c] = s;
      }
    }
  }
}

// Mean CIEDE2000 of two linear-light planes, over several threads.
double MeanDeltaE(const std::vector<float>& p, const std::vector<float>& q) {
  const std::size_t pixels = p.size() / 3;
  const unsigned threads = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
  std::vector<double> sums(threads, 0.0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      double s = 0.0;
      for (std::size_t i = pixels * t / threads; i < pixels * (t + 1) / threads; ++i) {
        const Lab a = LabOfLinear(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        const Lab b = LabOfLinear(q[3 * i], q[3 * i + 1], q[3 * i + 2]);
        s += DeltaE00(a, b);
      }
      sums[t] = s;
    });
  }
  for (std::thread& th : pool) {
    th.join();
  }
  double total = 0.0;
  for (double s : sums) {
    total += s;
  }
  return total / static_cast<double>(pixels);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quality_metric ORIGINAL.ppm REDUCED.ppm\n");
    return 2;
  }
  Picture a, b;
  if (!ReadPpm(argv[1], a) || !ReadPpm(argv[2], b)) {
    std::fprintf(stderr, "quality_metric: cannot read %s or %s as a binary PPM of 8-bit samples\n", argv[1], argv[2]);
    return 1;
  }
  if (a.width != b.width || a.height != b.height) {
    std::fprintf(stderr, "quality_metric: the pictures differ in size\n");
    return 1;
  }
  double se = 0.0;
  std::unordered_set<std::uint32_t> colours;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - static_cast<double>(b.rgb[i]);
    se += d * d;
  }
  for (std::size_t i = 0; i + 2 < b.rgb.size(); i += 3) {
    colours.insert((static_cast<std::uint32_t>(b.rgb[i]) << 16) | (static_cast<std::uint32_t>(b.rgb[i + 1]) << 8) |
                   b.rgb[i + 2]);
  }
  const double mse = se / static_cast<double>(a.rgb.size());
  const double psnr = mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  std::vector<float> la = LinearPlanes(a), lb = LinearPlanes(b);
  const double de = MeanDeltaE(la, lb);
  Blur(la, a.width, a.height);
  Blur(lb, b.width, b.height);
  const double blurred = MeanDeltaE(la, lb);
  std::printf("psnr %.2f de00 %.3f blurred %.3f colours %zu\n", psnr, de, blurred, colours.size());
  return 0;
}
