#include "quant/selection.h"

#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace huetrim {
namespace {

using testing::CellOf;
using testing::Count;
using testing::PaletteAt;
using testing::ResetSession;
using testing::Rgb;
using testing::Row24;

std::unique_ptr<QuantiserSession> Counted(int precision, int colours, const DibImage& image, bool dither = false) {
  auto s = std::make_unique<QuantiserSession>();
  ResetSession(*s, precision, colours, 4096, dither);
  EXPECT_EQ(Count(*s, image), CountOutcome::done);
  return s;
}

std::vector<Rgb> Repeat(Rgb c, int n) {
  return std::vector<Rgb>(static_cast<std::size_t>(n), c);
}

std::vector<Rgb> Join(std::initializer_list<std::vector<Rgb>> parts) {
  std::vector<Rgb> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(AngleTable, MatchesTheAngleInThirtySecondsOfARightAngle) {
  const std::array<int, 16> row1 = {32, 15, 9, 6, 4, 4, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1};
  const std::array<int, 16> row15 = {32, 30, 29, 27, 26, 25, 24, 23, 22, 20, 20, 19, 18, 17, 16, 15};
  for (std::size_t x = 0; x < 16; ++x) {
    EXPECT_EQ(AngleTable[1][x], row1[x]) << x;
    EXPECT_EQ(AngleTable[15][x], row15[x]) << x;
    EXPECT_EQ(AngleTable[0][x], x == 0 ? 32 : 0) << x;
  }
  const long double k = 64.0L / 3.14159265358979323846264338327950288L;
  for (int y = 1; y < 16; ++y) {
    EXPECT_EQ(AngleTable[static_cast<std::size_t>(y)][0], 32);
    for (int x = 1; x < 16; ++x) {
      const long double a = k * std::atan(static_cast<long double>(y) / x);
      const int below = x == y ? 15 : static_cast<int>(std::floor(a));
      EXPECT_EQ(AngleTable[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], below) << y << "," << x;
    }
  }
}

TEST(SuppressionWeights, ExamplesPerColourCount) {
  struct Case {
    int n;
    int radius;
    int base;
    std::vector<int> weights;
  };
  const Case cases[] = {
      {256, 3, 191, {191, 212, 233}},
      {16, 11, 11, {11, 33, 55, 77, 99, 121, 144, 166, 188, 210, 232}},
      {64, 7, 47, {47, 76, 106, 136, 165, 195, 225}},
      {1, 19, 255, std::vector<int>(19, 255)},
      {2, 17, 0, {0, 15, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 195, 210, 225, 240}},
      {100, 7, 74, {74, 99, 125, 151, 177, 203, 229}},  // floor(log2 100) = 6
  };
  for (const Case& c : cases) {
    const SuppressionWeights sw = MakeSuppressionWeights(c.n);
    EXPECT_EQ(sw.radius, c.radius) << c.n;
    EXPECT_EQ(sw.base, c.base) << c.n;
    EXPECT_EQ(std::vector<int>(sw.weight.begin(), sw.weight.begin() + sw.radius), c.weights) << c.n;
  }
}

TEST(ScalePalette, LevelsBecomeFullRangeBelowEightBits) {
  struct Case {
    int precision;
    int level;
    int value;
  };
  for (const Case c : {Case{7, 127, 255}, Case{7, 100, 200}, Case{4, 12, 204}, Case{8, 201, 201}, Case{5, 31, 255}}) {
    QuantiserSession s;
    s.setPrecision(c.precision);
    s.paletteLength = 1;
    s.palette[0] = RgbQuad{static_cast<std::uint8_t>(c.level), 0, static_cast<std::uint8_t>(c.level), 0};
    ScalePalette(s);
    EXPECT_EQ(s.palette[0].rgbBlue, c.value) << c.precision;
    EXPECT_EQ(s.palette[0].rgbRed, c.value) << c.precision;
    EXPECT_EQ(s.palette[0].rgbGreen, 0);
  }
}

TEST(SelectPalette, OneColourIsTheMostFrequentOfTheHeaviestCell) {
  // Cell (0,0,0) holds 5 pixels in two colours, cell (15,15,15) four of one.
  auto s = Counted(8, 1, Row24(Join({Repeat({1, 1, 1}, 2), Repeat({3, 2, 1}, 3), Repeat({255, 255, 255}, 4)})));
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 1);
  EXPECT_EQ(PaletteAt(*s, 0), (Rgb{3, 2, 1}));
  EXPECT_EQ(s->cellRange[0].first, 0);
  EXPECT_EQ(s->cellRange[0].last, 0);
}

TEST(SelectPalette, FewerColoursThanAskedEndsShort) {
  auto s = Counted(7, 256, Row24({{0, 0, 0}, {250, 250, 250}, {0, 0, 0}}));
  testing::Recorder rec;
  s->progress = rec.callback();
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 2);
  EXPECT_EQ(PaletteAt(*s, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(PaletteAt(*s, 1), (Rgb{125, 125, 125}));  // levels at 7 bits
  EXPECT_TRUE(rec.calls.empty());                     // step 4: n = 1, 2 report nothing
  EXPECT_FALSE(s->stopped);
}

TEST(SelectPalette, EqualWeightsGoToLowerBlueThenGreenThenRed) {
  struct Case {
    Rgb a, b, winner;
  };
  const Case cases[] = {
      {{0, 0, 255}, {255, 0, 0}, {255, 0, 0}},  // blue coordinate 15 against 0
      {{0, 255, 0}, {255, 0, 0}, {255, 0, 0}},  // same blue, green 15 against 0
      {{32, 0, 0}, {16, 0, 0}, {16, 0, 0}},     // same blue and green, red 2 against 1
  };
  for (const Case& c : cases) {
    auto s = Counted(8, 1, Row24({c.a, c.b}));
    SelectPalette(*s);
    ASSERT_EQ(s->paletteLength, 1);
    EXPECT_EQ(PaletteAt(*s, 0), c.winner);
  }
}

TEST(SelectPalette, DitherTakesOneColourPerCell) {
  // Ten cells along the red axis, three colours each.
  std::vector<Rgb> row;
  for (int cell = 0; cell < 10; ++cell) {
    for (int k = 0; k < 3; ++k) {
      row.push_back({static_cast<std::uint8_t>(cell * 16 + k * 4), static_cast<std::uint8_t>(k), 0});
    }
  }
  auto plain = Counted(8, 256, Row24(row));
  SelectPalette(*plain);
  EXPECT_GT(plain->paletteLength, 10);  // without dithering a cell can give several

  auto s = Counted(8, 256, Row24(row), true);
  testing::AddPreset(*s, {255, 255, 255});
  SelectPalette(*s);
  EXPECT_EQ(s->paletteLength, 11);
  for (int cell = 0; cell < 10; ++cell) {
    const std::size_t c = static_cast<std::size_t>(cell << 8);
    ASSERT_GE(s->cellEntries[c], 0) << cell;
    EXPECT_EQ(PaletteAt(*s, s->cellEntries[c]).r / 16, cell);
  }
  EXPECT_EQ(s->cellEntries[CellOf({255, 255, 255})], 0);  // the preset is entry 0
  EXPECT_EQ(s->cellEntries[CellOf({0, 0, 255})], -1);
}

TEST(SelectPalette, PresetsBeyondTheCountAreIgnored) {
  auto s = Counted(8, 16, Row24(Repeat({9, 9, 9}, 50)));
  for (int i = 0; i < 20; ++i) {
    testing::AddPreset(*s, {static_cast<std::uint8_t>(i * 12), 100, 200});
  }
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(PaletteAt(*s, i), (Rgb{static_cast<std::uint8_t>(i * 12), 100, 200}));
  }
}

TEST(SelectPalette, PresetTakesOverItsCellAndComesBackAtThePrecision) {
  // The image colour (10,10,10) and the preset (5,5,5) share cell 0; the cell's
  // distinct count drops to 0, so the image colour gets no entry of its own.
  auto s = Counted(7, 256, Row24({{10, 10, 10}, {10, 10, 10}, {201, 201, 40}}));
  testing::AddPreset(*s, {5, 5, 5});
  SelectPalette(*s);
  EXPECT_EQ(s->cellDistinct[0], 0);
  EXPECT_EQ(s->cellTotal[0], 0);
  EXPECT_EQ(s->cellEntries[0], 1);
  ASSERT_EQ(s->paletteLength, 2);
  EXPECT_EQ(PaletteAt(*s, 0), (Rgb{2, 2, 2}));  // 5 >> 1
  EXPECT_EQ(PaletteAt(*s, 1), (Rgb{100, 100, 20}));
  ScalePalette(*s);
  EXPECT_EQ(PaletteAt(*s, 1), (Rgb{200, 200, 40}));
}

TEST(SelectPalette, PresetDampsItsNeighboursInTheCell) {
  // At 8 bits, a preset at (0,0,0): the colour at distance^2 3 (d = 1) keeps
  // 3/4 of its count; the one at distance^2 75 (d = 5) keeps all of it.
  auto s = Counted(8, 256, Row24(Join({Repeat({1, 1, 1}, 8), Repeat({5, 5, 5}, 8)})));
  testing::AddPreset(*s, {0, 0, 0});
  s->colourCount = 1;
  SelectPalette(*s);
  EXPECT_EQ(s->grid[0][static_cast<std::size_t>(CounterIndex(1, 1, 1, 8))], 6);
  EXPECT_EQ(s->grid[0][static_cast<std::size_t>(CounterIndex(5, 5, 5, 8))], 8);
}

TEST(SelectPalette, EntriesOfOneCellAreNeighboursInTheOrder) {
  // Presets put two entries in cell (15,0,0) around an entry of cell 0.
  auto s = Counted(8, 3, Row24(Repeat({1, 1, 1}, 3)));
  testing::AddPreset(*s, {250, 0, 0});
  testing::AddPreset(*s, {0, 0, 255});
  testing::AddPreset(*s, {240, 10, 10});
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 3);
  // Keys: (15,0,0) -> 3840, (0,0,15) -> 15, (15,0,0) -> 3840.
  EXPECT_EQ(s->paletteOrder[0], 1);
  EXPECT_EQ(s->paletteOrder[1], 0);
  EXPECT_EQ(s->paletteOrder[2], 2);
  const CellSpan red = s->cellRange[CellOf({250, 0, 0})];
  EXPECT_EQ(red.first, 1);
  EXPECT_EQ(red.last, 2);
  EXPECT_EQ(s->cellRange[CellOf({0, 0, 255})].first, 0);
  EXPECT_EQ(s->cellRange[CellOf({0, 0, 255})].last, 0);
  EXPECT_EQ(s->cellRange[0].first, 0xFF);
}

TEST(SelectPalette, PrecisionFourEmptiesACellWithOnePick) {
  auto s = Counted(4, 256, Row24({{0, 0, 0}, {1, 2, 3}, {100, 0, 0}}));
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 2);
  EXPECT_EQ(s->cellTotal[0], 0);
  EXPECT_EQ(s->grid[0][0], 0);
  EXPECT_EQ(PaletteAt(*s, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(PaletteAt(*s, 1), (Rgb{6, 0, 0}));
}

TEST(SelectPalette, PickReturnsTheShareThatRemains) {
  // One cell at 8 bits: 100 pixels of (0,0,0), 40 of (1,0,0) (d = 1, keeps
  // 30) and 20 of (9,9,9) (d = 16, keeps 20). Share = 50 * 256 / 160 = 80.
  // Weight 160 becomes ceil(80 * ((160 * 50) / 100) / 256) = 25.
  auto s = Counted(8, 1, Row24(Join({Repeat({0, 0, 0}, 100), Repeat({1, 0, 0}, 40), Repeat({9, 9, 9}, 20)})));
  SelectPalette(*s);
  EXPECT_EQ(s->cellTotal[0], 25);
  EXPECT_EQ(s->cellEntries[0], 1);
  EXPECT_EQ(s->cellDistinct[0], 2);
  EXPECT_EQ(s->grid[0][static_cast<std::size_t>(CounterIndex(1, 0, 0, 8))], 30);
}

TEST(SelectPalette, RelaxedPassDampsTheCellsAgain) {
  // X (8,8,8) is chosen first. Y (8,7,8) lies at appearance distance 0 and Z
  // (7,7,7) at distance 2 from it, so the next pass damps both and leaves
  // nothing eligible; the relaxed pass damps them again:
  //   once:  Y 135000 * 191 / 256 = 100722, Z 100000 * 233 / 256 = 91015;
  //   twice: Y 100722 * 191 / 256 =  75148, Z  91015 * 233 / 256 = 82837,
  // so Z is chosen, not Y.
  const Rgb x{128, 128, 128}, y{128, 112, 128}, z{112, 112, 112};
  auto s = Counted(8, 256, Row24({x, y, z}));
  ASSERT_EQ(AppearanceDistance(AppearanceOf(static_cast<int>(CellOf(y))), AppearanceOf(static_cast<int>(CellOf(x)))),
            0);
  ASSERT_EQ(AppearanceDistance(AppearanceOf(static_cast<int>(CellOf(z))), AppearanceOf(static_cast<int>(CellOf(x)))),
            2);
  s->cellTotal[CellOf(x)] = 200000;
  s->cellTotal[CellOf(y)] = 135000;
  s->cellTotal[CellOf(z)] = 100000;
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 3);
  EXPECT_EQ(PaletteAt(*s, 0), x);
  EXPECT_EQ(PaletteAt(*s, 1), z);
  EXPECT_EQ(PaletteAt(*s, 2), y);
}

TEST(SelectPalette, RawWeightsBeyondThirtyTwoBitProducts) {
  // Session weights are raw counts; 133 000 000 * 30 passes 2^31. With N = 2
  // (weights 15 * d), Y at distance 2 from the first choice X keeps
  // 133000000 * 30 / 256 and the far cell Z is chosen second.
  const Rgb x{128, 128, 128}, y{112, 112, 112}, z{0, 0, 240};
  auto s = Counted(8, 2, Row24({x, y, z}));
  s->cellTotal[CellOf(x)] = 134000000;
  s->cellTotal[CellOf(y)] = 133000000;
  s->cellTotal[CellOf(z)] = 5;
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 2);
  EXPECT_EQ(PaletteAt(*s, 0), x);
  EXPECT_EQ(PaletteAt(*s, 1), z);
  EXPECT_EQ(s->cellTotal[CellOf(y)], 15585937);
}

TEST(SelectPalette, DitherModeKeepsTheEntryAtPosition255) {
  // 256 colours in 256 cells: the last position in the order is 255, the same
  // byte as the "no entries" mark; the cell still gets its own colour.
  std::vector<Rgb> row;
  for (int i = 0; i < 256; ++i) {
    row.push_back({static_cast<std::uint8_t>((i % 16) * 16), static_cast<std::uint8_t>((i / 16) * 16), 0});
  }
  auto s = Counted(8, 256, Row24(row), true);
  SelectPalette(*s);
  ASSERT_EQ(s->paletteLength, 256);
  const std::size_t last =
      static_cast<std::size_t>(GridCell(PaletteAt(*s, s->paletteOrder[255]).r, PaletteAt(*s, s->paletteOrder[255]).g,
                                        PaletteAt(*s, s->paletteOrder[255]).b));
  EXPECT_EQ(s->cellRange[last].first, 255);
  EXPECT_EQ(s->cellEntries[last], s->paletteOrder[255]);
  for (const Rgb& c : row) {
    EXPECT_GE(s->cellEntries[CellOf(c)], 0);
  }
}

TEST(SelectPalette, StopRequestEndsTheSelection) {
  std::vector<Rgb> row;
  for (int i = 0; i < 64; ++i) {
    row.push_back({static_cast<std::uint8_t>((i % 16) * 16), static_cast<std::uint8_t>((i / 16) * 16), 0});
  }
  auto s = Counted(8, 256, Row24(row));
  testing::Recorder rec;
  rec.stopAt = 1;
  s->progress = rec.callback();
  SelectPalette(*s);
  EXPECT_TRUE(s->stopped);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], (testing::Call{qpSelect, 4, 255, 0, 0, 0}));  // step (256 + 63) / 64 = 4
  EXPECT_EQ(rec.calls[1], (testing::Call{qpSelect, 8, 255, 0, 0, 0}));
  EXPECT_EQ(s->paletteLength, 8);
  EXPECT_EQ(s->cellRange[0].first, 0xFF);  // the ordering was skipped
}

}  // namespace
}  // namespace huetrim
