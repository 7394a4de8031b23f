#include "quant/refine.h"

#include "quant/parallel.h"
#include "quant/selection.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

namespace huetrim {
namespace {

using testing::Bytes;
using testing::IndexAt;
using testing::Make24;
using testing::Recorder;
using testing::Rgb;
using testing::TableColour;

// A photo-like picture: smooth gradients with a little deterministic noise
// and a bright patch, many hundred distinct colours over many grid cells.
DibImage Photo(int width, int height, unsigned seed = 1) {
  return Make24(width, height, [=](int x, int y) {
    const unsigned n = (static_cast<unsigned>(x) * 73856093U) ^ (static_cast<unsigned>(y) * 19349663U) ^ seed;
    const int noise = static_cast<int>(n % 7) - 3;
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    if (x > width * 2 / 3 && y < height / 3) {
      return Rgb{clamp(230 + noise), clamp(200 + noise), clamp(40 + x % 5)};
    }
    return Rgb{clamp(x * 255 / width + noise), clamp(y * 200 / height + noise), clamp(120 + (x - y) / 3 + noise)};
  });
}

bool Quantize(const DibImage& image, int outBits, int precision, int colours, bool dither, const QualityOptions& q,
              DibImage& out, const PresetList* presets = nullptr, Recorder* rec = nullptr) {
  return QtsQuantize(image.info(), image.bits(), outBits, precision, static_cast<std::uint16_t>(colours), 4096, dither,
                     presets, rec != nullptr ? rec->callback() : ProgressCallback{}, out, q);
}

int DistinctIndices(const DibImage& image) {
  DibLock lock(image);
  std::set<int> seen;
  for (int y = 0; y < lock.header().biHeight; ++y) {
    for (int x = 0; x < lock.header().biWidth; ++x) {
      seen.insert(IndexAt(image, x, y));
    }
  }
  return static_cast<int>(seen.size());
}

// The summed squared difference of an indexed picture's pixels from the
// 24-bit picture it was made from.
double PixelError(const DibImage& source, const DibImage& indexed) {
  DibLock lock(source);
  double total = 0.0;
  for (int y = 0; y < lock.header().biHeight; ++y) {
    const std::uint8_t* row = lock.row(y);
    for (int x = 0; x < lock.header().biWidth; ++x) {
      const Rgb c = TableColour(indexed, IndexAt(indexed, x, y));
      const double db = row[3 * x] - c.b, dg = row[3 * x + 1] - c.g, dr = row[3 * x + 2] - c.r;
      total += dr * dr + dg * dg + db * db;
    }
  }
  return total;
}

class Refine : public ::testing::Test {
 protected:
  void TearDown() override { QtsFree(); }
};

// The stage on its own: the refined palette's weighted squared error over
// the counted colours is never above the selection's.
TEST_F(Refine, NeverRaisesTheErrorOfTheCountedColours) {
  struct Case {
    int precision, colours;
    bool dither;
    int presets;
  };
  const Case cases[] = {{8, 256, false, 0}, {7, 256, false, 0}, {7, 16, false, 0}, {6, 64, false, 3},
                        {8, 16, true, 0},   {5, 8, false, 0},   {7, 2, false, 2},  {4, 256, false, 0}};
  const DibImage image = Photo(96, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.precision) + " bits, " + ::testing::PrintToString(c.colours) + " colours");
    QuantiserSession& s = TheQuantiserSession();
    testing::ResetSession(s, c.precision, c.colours, 4096, c.dither);
    for (int i = 0; i < c.presets; ++i) {
      testing::AddPreset(s, Rgb{static_cast<std::uint8_t>(40 * i), 255, static_cast<std::uint8_t>(255 - 60 * i)});
    }
    ASSERT_EQ(testing::Count(s, image), CountOutcome::done);
    const CountedColours counted = TakeCountedColours(s);
    ASSERT_TRUE(counted.complete);
    NormaliseWeights(s, 96.0 * 64.0);
    SelectPalette(s);
    // The palette as the default engine scales it.
    std::array<RgbQuad, 256> unrefined = s.palette;
    const int unrefinedLength = s.paletteLength;
    for (int i = 0; i < unrefinedLength; ++i) {
      RgbQuad& q = unrefined[static_cast<std::size_t>(i)];
      const int top = s.levels - 1;
      q = RgbQuad{static_cast<std::uint8_t>(q.rgbBlue * 255 / top), static_cast<std::uint8_t>(q.rgbGreen * 255 / top),
                  static_cast<std::uint8_t>(q.rgbRed * 255 / top), 0};
    }
    const double before = PaletteError(counted, unrefined.data(), unrefinedLength);
    const RefinedPalette refined = RefinePalette(s, counted);
    ASSERT_TRUE(refined.valid);
    EXPECT_LE(PaletteError(counted, refined.colours.data(), s.paletteLength), before);
    EXPECT_GE(s.paletteLength, unrefinedLength);
    // Presets keep their places and values.
    for (int i = 0; i < std::min(c.presets, c.colours); ++i) {
      const RgbQuad& a = refined.colours[static_cast<std::size_t>(i)];
      const RgbQuad& b = unrefined[static_cast<std::size_t>(i)];
      EXPECT_EQ((Rgb{a.rgbRed, a.rgbGreen, a.rgbBlue}), (Rgb{b.rgbRed, b.rgbGreen, b.rgbBlue})) << "preset " << i;
    }
    if (c.dither) {
      // One entry per grid cell, which the ordered dither needs.
      std::set<int> cells;
      for (int i = 0; i < s.paletteLength; ++i) {
        const RgbQuad& q = refined.colours[static_cast<std::size_t>(i)];
        EXPECT_TRUE(cells.insert(GridCell(q.rgbRed, q.rgbGreen, q.rgbBlue)).second) << "entry " << i;
      }
    }
  }
}

// Presets stay the first entries with the values the default engine gives
// them, whatever the other options.
TEST_F(Refine, NeverMovesAPreset) {
  PresetList presets;
  const Rgb colours[] = {{201, 0, 0}, {0, 0, 255}, {32, 48, 96}, {255, 255, 255}};
  for (const Rgb& c : colours) {
    presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{c.r, c.g, c.b, 0};
  }
  const DibImage image = Photo(80, 50);
  for (bool dither : {false, true}) {
    for (int method : {kDitherOrdered, kDitherDiffusion}) {
      SCOPED_TRACE(::testing::PrintToString(dither) + " " + ::testing::PrintToString(method));
      DibImage plain, refined;
      ASSERT_TRUE(Quantize(image, 8, 7, 32, dither, {false, method}, plain, &presets));
      ASSERT_TRUE(Quantize(image, 8, 7, 32, dither, {true, method}, refined, &presets));
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(TableColour(refined, i), TableColour(plain, i)) << "preset " << i;
      }
    }
  }
}

// A dark picture of a few thousand close colours in a handful of grid
// cells, on which the selection repeats entries and leaves most of a
// 256-colour palette unused.
TEST_F(Refine, UsesEveryEntryWhenThereAreEnoughColours) {
  const DibImage image = Make24(200, 160, [](int x, int y) {
    const unsigned n = (static_cast<unsigned>(x) * 73856093U) ^ (static_cast<unsigned>(y) * 19349663U);
    return Rgb{static_cast<std::uint8_t>(x * 40 / 256 + n % 3), static_cast<std::uint8_t>(y * 30 / 256 + (n >> 4) % 3),
               static_cast<std::uint8_t>(10 + (n >> 8) % 4)};
  });
  for (int colours : {16, 256}) {
    SCOPED_TRACE(colours);
    DibImage plain, refined;
    ASSERT_TRUE(Quantize(image, 8, 7, colours, false, {}, plain));
    ASSERT_TRUE(Quantize(image, 8, 7, colours, false, {true, 0}, refined));
    EXPECT_EQ(DistinctIndices(refined), colours);
    if (colours == 256) {
      EXPECT_LT(DistinctIndices(plain), 256);  // the case the refinement is for
    }
  }
  // Fewer colours than entries: one entry each, no more.
  const DibImage few = testing::Row24({{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}});
  DibImage out;
  ASSERT_TRUE(Quantize(few, 8, 8, 256, false, {true, 0}, out));
  EXPECT_EQ(DistinctIndices(out), 5);
  for (int x = 0; x < 5; ++x) {
    DibLock lock(few);
    const std::uint8_t* p = lock.row(0) + 3 * x;
    EXPECT_EQ(TableColour(out, IndexAt(out, x, 0)), (Rgb{p[2], p[1], p[0]})) << x;
  }
}

// Tens of thousands of counted colours, as photos have: most iterations then
// run on the colours merged in bins. The result keeps every guarantee:
// no more error than the selection's, every entry used, and the same bytes
// on any number of threads.
TEST_F(Refine, ManyColoursKeepEveryGuarantee) {
  // Colours of a quarter of the range, so that 8-bit counting fits the budget.
  const DibImage image = Make24(256, 160, [](int x, int y) {
    const unsigned n = (static_cast<unsigned>(x) * 73856093U) ^ (static_cast<unsigned>(y) * 19349663U);
    return Rgb{static_cast<std::uint8_t>((x / 4 + n % 13) % 64),
               static_cast<std::uint8_t>((y / 3 + (n >> 5) % 11) % 64),
               static_cast<std::uint8_t>((x + y) / 8 % 48 + (n >> 10) % 16)};
  });
  for (const bool dither : {false, true}) {
    for (const int colours : {16, 256}) {
      SCOPED_TRACE(::testing::PrintToString(colours) + (dither ? " colours, ordered dither" : " colours"));
      QuantiserSession& s = TheQuantiserSession();
      testing::ResetSession(s, 8, colours, 4096, dither);
      ASSERT_EQ(testing::Count(s, image), CountOutcome::done);
      const CountedColours counted = TakeCountedColours(s);
      ASSERT_GE(counted.size(), 30000U);
      NormaliseWeights(s, 256.0 * 160.0);
      SelectPalette(s);
      const std::array<RgbQuad, 256> unrefined = s.palette;  // at 8 bits the levels are byte values
      const double before = PaletteError(counted, unrefined.data(), s.paletteLength);
      const RefinedPalette refined = RefinePalette(s, counted);
      ASSERT_TRUE(refined.valid);
      EXPECT_LE(PaletteError(counted, refined.colours.data(), s.paletteLength), before);
      QtsFree();

      DibImage first, second, plain;
      SetEngineThreads(1);
      ASSERT_TRUE(Quantize(image, 8, 8, colours, dither, {true, 0}, first));
      SetEngineThreads(5);
      ASSERT_TRUE(Quantize(image, 8, 8, colours, dither, {true, 0}, second));
      SetEngineThreads(1);
      EXPECT_EQ(Bytes(first), Bytes(second));
      if (!dither) {
        EXPECT_EQ(DistinctIndices(first), colours);
        // The pixels themselves, which do not all get their nearest entry
        // in RGB, still have no more error than the default engine's.
        ASSERT_TRUE(Quantize(image, 8, 8, colours, false, {}, plain));
        EXPECT_LE(PixelError(image, first), PixelError(image, plain));
      }
    }
  }
}

// Published CIEDE2000 test pairs (CIELAB in, difference out), among them
// the hue turns and mean hues on either side of 0 and 180 degrees, and
// the CIELAB of a few sRGB colours.
TEST(Ciede2000, MatchesPublishedValues) {
  struct Pair {
    LabColour p, q;
    double difference;
  };
  const Pair pairs[] = {
      {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
      {{50.0, 2.8361, -74.0200}, {50.0, 0.0, -82.7485}, 3.4412},
      {{50.0, -1.3802, -84.2814}, {50.0, 0.0, -82.7485}, 1.0000},
      {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
      {{50.0, -1.0, 2.0}, {50.0, 0.0, 0.0}, 2.3669},
      {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0009}, 7.1792},
      {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0011}, 7.2195},
      {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
      {{50.0, 2.5, 0.0}, {56.0, -27.0, -3.0}, 31.9030},
      {{50.0, 2.5, 0.0}, {58.0, 24.0, 15.0}, 19.4535},
      {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
      {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
  };
  for (const Pair& c : pairs) {
    SCOPED_TRACE(c.difference);
    EXPECT_NEAR(Ciede2000(c.p, c.q), c.difference, 5e-5);
    EXPECT_NEAR(Ciede2000(c.q, c.p), c.difference, 5e-5);
  }
  EXPECT_EQ(Ciede2000({40.0, 10.0, -5.0}, {40.0, 10.0, -5.0}), 0.0);
  struct Colour {
    float r, g, b;
    LabColour lab;
  };
  const Colour colours[] = {{0, 0, 0, {0.0, 0.0, 0.0}},
                            {255, 255, 255, {100.0, 0.0, 0.0}},
                            {255, 0, 0, {53.2408, 80.0925, 67.2032}},
                            {128, 128, 128, {53.5850, 0.0, 0.0}},
                            {127.5F, 127.5F, 127.5F, {53.3890, 0.0, 0.0}}};
  for (const Colour& c : colours) {
    const LabColour lab = LabOf(c.r, c.g, c.b);
    EXPECT_NEAR(lab.l, c.lab.l, 1e-3) << c.r;
    EXPECT_NEAR(lab.a, c.lab.a, 1e-3) << c.r;
    EXPECT_NEAR(lab.b, c.lab.b, 1e-3) << c.r;
  }
}

TEST_F(Refine, SessionsShareOneRefinedPalette) {
  const DibImage reds = Make24(40, 30, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(150 + x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x / 2)};
  });
  const DibImage blues = Make24(30, 40, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(150 + x)};
  });
  for (int method : {kDitherOrdered, kDitherDiffusion}) {
    for (bool dither : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(method) + " " + ::testing::PrintToString(dither));
      ASSERT_TRUE(QtsInit(4, 7, 16, 4096, dither, nullptr, nullptr, QualityOptions{true, method}));
      ASSERT_TRUE(QtsCount(reds.info(), reds.bits()));
      ASSERT_TRUE(QtsCount(blues.info(), blues.bits()));
      ASSERT_TRUE(QtsReduce());
      DibImage a, b, again;
      ASSERT_TRUE(QtsMap(reds.info(), reds.bits(), a));
      ASSERT_TRUE(QtsMap(blues.info(), blues.bits(), b));
      ASSERT_TRUE(QtsMap(reds.info(), reds.bits(), again));
      EXPECT_EQ(Bytes(a), Bytes(again));
      DibLock la(a), lb(b);
      EXPECT_EQ(std::memcmp(la.table(), lb.table(), 16 * 4), 0);
      // Both images' colours have entries of their own.
      bool red = false, blue = false;
      for (int i = 0; i < 16; ++i) {
        const Rgb c = TableColour(a, i);
        red = red || (c.r > 140 && c.b < 40);
        blue = blue || (c.b > 140 && c.r < 40);
      }
      EXPECT_TRUE(red && blue);
      QtsFree();
    }
  }
}

TEST_F(Refine, ResultsAreTheSameRunToRun) {
  // Enough colours for the refinement to use threads.
  const DibImage image = Photo(400, 240, 7);
  for (const QualityOptions q : {QualityOptions{true, 0}, QualityOptions{false, 1}, QualityOptions{true, 1}}) {
    for (bool dither : {false, true}) {
      // Also on several threads: the refinement's sums do not depend on them.
      DibImage first, second;
      SetEngineThreads(1);
      ASSERT_TRUE(Quantize(image, 8, 7, 256, dither, q, first));
      SetEngineThreads(5);
      ASSERT_TRUE(Quantize(image, 8, 7, 256, dither, q, second));
      SetEngineThreads(1);
      EXPECT_EQ(Bytes(first), Bytes(second));
    }
  }
}

// Both options inside the usual phases; a stop at any callback ends the run
// as stopped, with nothing returned.
TEST_F(Refine, StopAtAnyCallbackEndsTheRun) {
  const DibImage image = Photo(64, 40);
  Recorder all;
  DibImage out;
  ASSERT_TRUE(Quantize(image, 8, 7, 64, true, {true, kDitherDiffusion}, out, nullptr, &all));
  for (const testing::Call& c : all.calls) {
    EXPECT_GE(c.phase, qpStart);
    EXPECT_LE(c.phase, qpFinish);
  }
  for (long k = 0; k + 1 < static_cast<long>(all.calls.size()); ++k) {
    SCOPED_TRACE(k);
    Recorder rec;
    rec.stopAt = k;
    DibImage stopped;
    EXPECT_FALSE(Quantize(image, 8, 7, 64, true, {true, kDitherDiffusion}, stopped, nullptr, &rec));
    EXPECT_TRUE(stopped.empty());
    EXPECT_EQ(rec.calls.size(), static_cast<std::size_t>(k + 1));
  }
}

}  // namespace
}  // namespace huetrim
