#include "quant/diffusion.h"

#include "quant/parallel.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace huetrim {
namespace {

using testing::IndexAt;
using testing::Make24;
using testing::Rgb;
using testing::TableColour;

bool Diffuse(const DibImage& image, int outBits, int precision, int colours, bool refine, DibImage& out,
             const PresetList* presets = nullptr) {
  return QtsQuantize(image.info(), image.bits(), outBits, precision, static_cast<std::uint16_t>(colours), 4096, true,
                     presets, ProgressCallback{}, out, {refine, kDitherDiffusion});
}

class Diffusion : public ::testing::Test {
 protected:
  void TearDown() override {
    SetEngineThreads(1);
    QtsFree();
  }
};

TEST_F(Diffusion, OfAPaletteColourIsThatColourEverywhere) {
  struct Case {
    int width, height, outBits, precision;
    Rgb colour;
    bool refine;
  };
  const Case cases[] = {{7, 5, 8, 8, {12, 200, 99}, false},  {7, 5, 4, 8, {12, 200, 99}, true},
                        {1, 3, 4, 8, {254, 254, 254}, true}, {5, 4, 8, 7, {200, 100, 50}, true},
                        {33, 9, 8, 7, {0, 0, 0}, false},     {16, 300, 8, 4, {255, 0, 255}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.width) + "x" + ::testing::PrintToString(c.height));
    const DibImage image = Make24(c.width, c.height, [&](int, int) { return c.colour; });
    // The colour is a preset, so it is exactly in the palette at any precision.
    PresetList presets;
    presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{c.colour.r, c.colour.g, c.colour.b, 0};
    presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{90, 90, 90, 0};
    DibImage out;
    ASSERT_TRUE(Diffuse(image, c.outBits, c.precision, 16, c.refine, out, &presets));
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        ASSERT_EQ(IndexAt(out, x, y), 0) << x << "," << y;
      }
    }
    EXPECT_EQ(TableColour(out, 0), c.colour);
  }
}

// A colour the palette holds twice is drawn as its first entry, also in a
// picture of palette colours only, which is drawn without diffusing.
TEST_F(Diffusion, AColourHeldTwiceIsDrawnAsItsFirstEntry) {
  PresetList presets;
  for (const PaletteEntry& e : {PaletteEntry{90, 90, 90, 0}, PaletteEntry{12, 200, 99, 0}, PaletteEntry{90, 90, 90, 0},
                                PaletteEntry{12, 200, 99, 0}}) {
    presets.palPalEntry[presets.palNumEntries++] = e;
  }
  const DibImage image = Make24(9, 70, [](int x, int y) {
    return (x + y) % 3 == 0 ? Rgb{12, 200, 99} : Rgb{90, 90, 90};
  });
  DibImage out;
  ASSERT_TRUE(Diffuse(image, 8, 8, 16, false, out, &presets));
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 9; ++x) {
      ASSERT_EQ(IndexAt(out, x, y), (x + y) % 3 == 0 ? 1 : 0) << x << "," << y;
    }
  }
}

// A picture of colours that the palette holds comes out exactly, also in
// the bands that start from noise: here 41 neighbouring greys, presets, so
// that the smallest error left over would show.
TEST_F(Diffusion, ColoursOfThePaletteAreDrawnExactly) {
  PresetList presets;
  for (int v = 60; v <= 100; ++v) {
    const auto g = static_cast<std::uint8_t>(v);
    presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{g, g, g, 0};
  }
  const DibImage image = Make24(37, 300, [](int x, int y) {
    const auto g = static_cast<std::uint8_t>(60 + (x / 3 + y / 7 + x * y / 50) % 41);
    return Rgb{g, g, g};
  });
  for (bool refine : {false, true}) {
    DibImage out;
    ASSERT_TRUE(Diffuse(image, 8, 8, 64, refine, out, &presets));
    DibLock lock(image);
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 37; ++x) {
        const std::uint8_t* p = lock.row(y) + 3 * x;
        ASSERT_EQ(TableColour(out, IndexAt(out, x, y)), (Rgb{p[2], p[1], p[0]})) << x << "," << y;
      }
    }
  }
}

// Serpentine Floyd-Steinberg of light with the limited error, in bands of
// 64 rows (numbered from the bottom row up), each after the first started
// 16 rows early from a fixed noise, written plainly over a brute-force
// nearest search.
std::vector<int> ReferenceDiffusion(const DibImage& image, const std::vector<RgbQuad>& palette) {
  DibLock lock(image);
  const int width = lock.header().biWidth, height = lock.header().biHeight;
  std::vector<int> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int first = 0; first < height; first += 64) {
    std::vector<int> cur(static_cast<std::size_t>(width + 2) * 3), next(cur.size());
    if (first > 0) {
      // The noise of row first - 16 (counted from 1): a linear congruential
      // generator, three channels per pixel in turn, within 8 times the
      // pixel's largest difference in light from its nearest entry.
      std::uint32_t seed = static_cast<std::uint32_t>(first - 15) * 2654435761U;
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = lock.row(first - 16) + 3 * x;
        const RgbQuad& q = palette[static_cast<std::size_t>(
            NearestPaletteEntry(palette.data(), static_cast<int>(palette.size()), p[2], p[1], p[0]))];
        const int off = std::max({std::abs(LightOfByte(p[2]) - LightOfByte(q.rgbRed)),
                                  std::abs(LightOfByte(p[1]) - LightOfByte(q.rgbGreen)),
                                  std::abs(LightOfByte(p[0]) - LightOfByte(q.rgbBlue))});
        const int reach = std::min(kDiffusionErrorLimit, 8 * off);
        for (int c = 0; c < 3; ++c) {
          seed = seed * 1664525U + 1013904223U;
          cur[static_cast<std::size_t>((x + 1) * 3 + c)] =
              16 * (static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(2 * reach + 1)) - reach);
        }
      }
    }
    for (int y = std::max(0, first - 16); y < std::min(height, first + 64); ++y) {
      const bool forwards = y % 2 == 0;
      for (int n = 0; n < width; ++n) {
        const int x = forwards ? n : width - 1 - n;
        const int dir = forwards ? 1 : -1;
        const std::uint8_t* p = lock.row(y) + 3 * x;
        int t[3];
        for (int c = 0; c < 3; ++c) {
          t[c] = std::clamp(LightOfByte(p[2 - c]) + ((cur[static_cast<std::size_t>((x + 1) * 3 + c)] + 8) >> 4), 0,
                            kLightTop);
        }
        const int i = NearestPaletteEntry(palette.data(), static_cast<int>(palette.size()), ByteOfLight(t[0]),
                                          ByteOfLight(t[1]), ByteOfLight(t[2]));
        if (y >= first) {
          out[static_cast<std::size_t>(y * width + x)] = i;
        }
        const RgbQuad& q = palette[static_cast<std::size_t>(i)];
        const int e[3] = {t[0] - LightOfByte(q.rgbRed), t[1] - LightOfByte(q.rgbGreen), t[2] - LightOfByte(q.rgbBlue)};
        for (int c = 0; c < 3; ++c) {
          const int err = std::clamp(e[c], -kDiffusionErrorLimit, kDiffusionErrorLimit);
          cur[static_cast<std::size_t>((x + 1 + dir) * 3 + c)] += 7 * err;
          next[static_cast<std::size_t>((x + 1 - dir) * 3 + c)] += 3 * err;
          next[static_cast<std::size_t>((x + 1) * 3 + c)] += 5 * err;
          next[static_cast<std::size_t>((x + 1 + dir) * 3 + c)] += err;
        }
      }
      cur.swap(next);
      std::fill(next.begin(), next.end(), 0);
    }
  }
  return out;
}

// The engine's diffusion of the picture with the presets as its whole
// palette, on 1, 2 and 5 threads, against the reference.
void CheckAgainstReference(const DibImage& image, const PresetList& presets) {
  int width = 0, height = 0;
  {
    DibLock lock(image);
    width = lock.header().biWidth;
    height = lock.header().biHeight;
  }
  std::vector<int> expected;
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    SetEngineThreads(threads);
    DibImage out;
    ASSERT_TRUE(Diffuse(image, 8, 8, 64, false, out, &presets));
    if (expected.empty()) {
      // The palette as the engine scaled the presets.
      std::vector<RgbQuad> palette;
      for (int i = 0; i < 64; ++i) {
        const Rgb c = TableColour(out, i);
        palette.push_back(RgbQuad{c.b, c.g, c.r, 0});
      }
      expected = ReferenceDiffusion(image, palette);
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(IndexAt(out, x, y), expected[static_cast<std::size_t>(y * width + x)]) << x << "," << y;
      }
    }
  }
}

// The pass's boxes must find the entries the brute-force search finds, for
// one, several and very many candidates per box, on any number of threads.
TEST_F(Diffusion, FindsTheExactNearestEntry) {
  // 64 presets fill the palette: the first `crowded` of them within `spread`
  // values from `from` on each channel, the others anywhere. Spread palettes
  // leave a few candidates per box; a crowded corner makes boxes near it
  // keep many; 64 entries inside one 8 x 8 x 8 box are all candidates there,
  // more than its block holds.
  struct Shape {
    int crowded, spread, from;
  };
  for (const Shape& shape : {Shape{0, 256, 0}, Shape{32, 24, 0}, Shape{64, 24, 0}, Shape{64, 8, 64}}) {
    SCOPED_TRACE(::testing::PrintToString(shape.crowded) + " within " + ::testing::PrintToString(shape.spread));
    PresetList presets;
    unsigned n = 12345;
    for (int i = 0; i < 64; ++i) {
      n = n * 1103515245U + 12345U;
      const int spread = i < shape.crowded ? shape.spread : 256, from = i < shape.crowded ? shape.from : 0;
      presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{
          static_cast<std::uint8_t>(from + (n >> 8) % spread), static_cast<std::uint8_t>(from + (n >> 16) % spread),
          static_cast<std::uint8_t>(from + (n >> 24) % spread), 0};
    }
    // Five bands, the last one short: three pairs, the last pair half empty.
    const int width = 61, height = 300;
    const DibImage image = Make24(width, height, [](int x, int y) {
      return Rgb{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>((x * y) & 255),
                 static_cast<std::uint8_t>(y < 128 ? y * 2 : 300 - y)};
    });
    // Palette colours in the first 200 rows but one pixel in row 60: the
    // first band meets that pixel in its last rows, the second in its lead
    // rows, the third holds palette colours only, the rest hold others.
    const DibImage mixed = Make24(width, height, [&](int x, int y) {
      const PaletteEntry& e = presets.palPalEntry[static_cast<std::size_t>((x + y / 3) % 64)];
      return y >= 200 || (x == 5 && y == 60) ? Rgb{static_cast<std::uint8_t>(x * 4), 50, static_cast<std::uint8_t>(y)}
                                             : Rgb{e.peRed, e.peGreen, e.peBlue};
    });
    for (const DibImage* picture : {&image, &mixed}) {
      SCOPED_TRACE(picture == &image ? "gradient" : "palette colours");
      CheckAgainstReference(*picture, presets);
    }
  }
}

TEST_F(Diffusion, LightRoundTripsEveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(ByteOfLight(LightOfByte(v)), v);
  }
  // Every other light gives its byte value rounded on the sRGB curve.
  std::vector<bool> own(kLightTop + 1);
  for (int v = 0; v < 256; ++v) {
    own[static_cast<std::size_t>(LightOfByte(v))] = true;
  }
  for (int light = 0; light <= kLightTop; ++light) {
    const double l = static_cast<double>(light) / kLightTop;
    const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    if (!own[static_cast<std::size_t>(light)]) {
      ASSERT_EQ(ByteOfLight(light), std::clamp(std::lround(c * 255.0), 0L, 255L)) << light;
    }
  }
  EXPECT_EQ(LightOfByte(0), 0);
  EXPECT_EQ(LightOfByte(255), kLightTop);
  EXPECT_LT(LightOfByte(128), kLightTop / 4);  // mid grey is a fifth of white's light
}

}  // namespace
}  // namespace huetrim
