/*
 * Checks the level adjustment from single values up to whole images. Settings become lookup tables
 * in a ColourAdjuster, whose red, green and blue serve as the reference for the image tests.
 * There, ComputeAdjustment builds a new block without touching the source, and ApplyAdjustment
 * then puts it into the image: pixels for full colour, the colour table for indexed images. Gamma
 * text and the points of the graph curve are tested separately.
 */
#include "ops/colour_adjust.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace huetrim {
namespace {

// Entry 0 holds the settings shared by the three channels. The channels' own entries keep their
// initial values and still take part in the result.
AdjustSettings WithAll(const LevelSettings& all) {
  AdjustSettings s;
  s[0] = all;
  return s;
}

TEST(ColourAdjust, ValueTablesThroughBothChannels) {
  struct Case {
    const char* name;
    LevelSettings all;
    std::map<int, int> values;
  };
  // The five numbers are output start, output end, input start, input end and gamma in hundredths.
  // A value passes through two mappings, the shared one and the channel's own, and the initial
  // mapping lowers it by one each time: 128 becomes 126, 3 becomes 1, while 0 and 255 stay.
  const std::vector<Case> cases = {
      {"initial", {}, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {128, 126}, {254, 252}, {255, 255}}},
      {"gamma 2.00",
       {0, 255, 0, 255, 200},
       {{0, 0}, {1, 14}, {64, 126}, {128, 179}, {200, 224}, {254, 253}, {255, 255}}},
      {"inverted output", {255, 0, 0, 255, 100}, {{0, 255}, {1, 255}, {64, 191}, {128, 127}, {254, 1}, {255, 0}}},
      {"input 100/100", {0, 255, 100, 100, 100}, {{0, 0}, {99, 0}, {100, 0}, {101, 255}, {255, 255}}},
  };
  for (const Case& c : cases) {
    const ColourAdjuster adjuster(WithAll(c.all));
    for (const auto& [in, out] : c.values) {
      const auto v = static_cast<std::uint8_t>(in);
      EXPECT_EQ(adjuster.red(v), out) << c.name << " " << in;
      EXPECT_EQ(adjuster.green(v), out) << c.name << " " << in;
      EXPECT_EQ(adjuster.blue(v), out) << c.name << " " << in;
    }
  }
  // One pass of the initial mapping lowers 1 … 254 by one.
  const GammaTable table = BuildGammaTable(100);
  for (int v = 1; v < 255; ++v) {
    ASSERT_EQ(MapLevel(LevelSettings{}, table, v), v - 1) << v;
  }
}

TEST(ColourAdjust, RedTabActsOnRedOnlyInPixelsAndTables) {
  AdjustSettings settings;
  settings[1] = {255, 0, 0, 255, 100};  // red inverted
  const ColourAdjuster reference(settings);
  ASSERT_EQ(reference.red(0), 255);
  ASSERT_EQ(reference.green(0), 0);

  // Full colour: a black start (the cache's first entry), a run, a change.
  DibImage full = DibImage::create(3, 2, 24);
  // Pixels are stored blue, green, red. Three of them take 9 bytes, padded to 12 per row; the 0xEE
  // bytes mark the padding so that a change to it is noticed.
  const std::uint8_t pixels[2][12] = {{0, 0, 0, 10, 128, 200, 10, 128, 200, 0xEE, 0xEE, 0xEE},
                                      {200, 64, 3, 200, 64, 3, 0, 0, 0, 0xEE, 0xEE, 0xEE}};
  {
    DibLock lock(full);
    std::memcpy(lock.pixels(), pixels, sizeof pixels);
  }
  std::vector<std::int32_t> steps;
  AdjustResult result = ComputeAdjustment(full.info(), full.bits(), settings,
                                          [&](std::int32_t pos, std::int32_t) { steps.push_back(pos); });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result.palette);
  // Progress is reported once per row, counted from 1.
  EXPECT_EQ(steps, (std::vector<std::int32_t>{1, 2}));
  {
    BlockLock lock(result.block.get());
    for (int y = 0; y < 2; ++y) {
      const std::uint8_t* in = pixels[y];
      const std::uint8_t* out = lock.bytes() + 12 * y;
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(out[3 * x], reference.blue(in[3 * x]));
        EXPECT_EQ(out[3 * x + 1], reference.green(in[3 * x + 1]));
        EXPECT_EQ(out[3 * x + 2], reference.red(in[3 * x + 2]));
      }
      EXPECT_EQ(std::memcmp(out + 9, in + 9, 3), 0) << "row padding is kept";
    }
  }
  // The source is untouched until the result is applied.
  EXPECT_EQ(std::memcmp(DibLock(full).pixels(), pixels, sizeof pixels), 0);
  const HGLOBAL info = full.info();
  // Only the pixel block is replaced, so the header handle stays the same. For the indexed image
  // below it is the other way round, and the pixel handle stays.
  ASSERT_TRUE(ApplyAdjustment(full, std::move(result)));
  EXPECT_EQ(full.info(), info);
  EXPECT_EQ(DibLock(full).row(0)[2], 255);

  // Palette: every entry of the table, the fourth byte left alone.
  DibImage indexed = DibImage::create(4, 4, 4);
  {
    DibLock lock(indexed);
    for (int i = 0; i < 16; ++i) {
      lock.table()[i] = {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(i * 7),
                         static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i)};
    }
    std::memset(lock.pixels(), 0x5A, lock.pixelBytes());
  }
  steps.clear();
  AdjustResult table = ComputeAdjustment(indexed.info(), indexed.bits(), settings,
                                         [&](std::int32_t pos, std::int32_t) { steps.push_back(pos); });
  ASSERT_TRUE(table);
  EXPECT_TRUE(table.palette);
  // One step for each of the 16 entries of a 4-bit table.
  EXPECT_EQ(steps.size(), 16u);
  const HGLOBAL bits = indexed.bits();
  ASSERT_TRUE(ApplyAdjustment(indexed, std::move(table)));
  EXPECT_EQ(indexed.bits(), bits);
  DibLock lock(indexed);
  for (int i = 0; i < 16; ++i) {
    const RgbQuad q = lock.table()[i];
    EXPECT_EQ(q.rgbBlue, reference.blue(static_cast<std::uint8_t>(i * 16)));
    EXPECT_EQ(q.rgbGreen, reference.green(static_cast<std::uint8_t>(i * 7)));
    EXPECT_EQ(q.rgbRed, reference.red(static_cast<std::uint8_t>(i * 3)));
    EXPECT_EQ(q.rgbReserved, i);
  }
}

TEST(ColourAdjust, RefusesImagesItCannotRead) {
  DibImage full = DibImage::create(4, 4, 24);
  // The header promises 4 rows of 12 bytes, 48 in all, but the block holds only 8.
  DibImage truncated(GlobalBlock::duplicate(full.info()), GlobalBlock::allocate(8));
  EXPECT_FALSE(ComputeAdjustment(truncated.info(), truncated.bits(), {}));
  // Leaves room for just two table entries of four bytes after the header.
  DibImage shortTable(GlobalBlock::allocate(kInfoHeaderSize + 8, true), GlobalBlock::allocate(16, true));
  {
    DibLock lock(shortTable);
    lock.header().biSize = 40;
    lock.header().biBitCount = 8;  // announces 256 entries
  }
  EXPECT_FALSE(ComputeAdjustment(shortTable.info(), shortTable.bits(), {}));
  EXPECT_FALSE(ApplyAdjustment(full, AdjustResult{}));
}

TEST(ColourAdjust, GammaTextIsReadInDecimalAndLimited) {
  // The result is gamma in hundredths, kept within 10 to 800. Surplus digits are cut off, not
  // rounded: 1.159 gives 115. "1.15" must also give 115, although 1.15 * 100 in binary floating
  // point falls just below that.
  const std::vector<std::pair<const char*, int>> valid = {
      {"9", 800}, {"0.05", 10}, {"1.159", 115}, {"1.15", 115},
      {"2", 200}, {".5", 50},   {"8.", 800},    {"123456789012345678", 800}};
  for (const auto& [text, value] : valid) {
    EXPECT_EQ(ParseGammaText(text), value) << text;
  }
  for (const char* text : {"", ".", "1.2.3", "1,5", "-1", "1e2"}) {
    EXPECT_EQ(ParseGammaText(text), std::nullopt) << text;
  }
  EXPECT_EQ(FormatGamma(100), "1.00");
  EXPECT_EQ(FormatGamma(10), "0.10");
  EXPECT_EQ(FormatGamma(115), "1.15");
  EXPECT_EQ(FormatGamma(800), "8.00");
}

TEST(ColourAdjust, GraphCurveOfTheInitialAndAnInvertedChannel) {
  // The curve has 19 points: one at the left edge, 17 for the steps i = 0 to 16 stored at index i
  // + 1, and one at the right edge. y grows downwards, so output 0 lies at 128.
  auto curve = GraphCurve(LevelSettings{}, 129, 129);
  EXPECT_EQ(curve[0].x, 0);
  EXPECT_EQ(curve[0].y, 128);
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(curve[static_cast<std::size_t>(i + 1)].x, 8 * i);
    EXPECT_EQ(curve[static_cast<std::size_t>(i + 1)].y, 128 - 8 * i);
  }
  EXPECT_EQ(curve[18].x, 129);
  EXPECT_EQ(curve[18].y, 0);
  // Input 64 to 192 spans x = 32 to 96. With gamma 2.00, step 4 gives the square root of 4/16,
  // which is 0.5, half of the height.
  curve = GraphCurve(LevelSettings{255, 0, 64, 192, 200}, 129, 129);
  EXPECT_EQ(curve[0].y, 0);
  EXPECT_EQ(curve[1].x, 32);
  EXPECT_EQ(curve[5].y, 64);  // i = 4: round(0.5 × -128) = -64
  EXPECT_EQ(curve[17].x, 32 + 64);
  EXPECT_EQ(curve[18].y, 128);
}

}  // namespace
}  // namespace huetrim
