#include "quant/mapping.h"

#include "quant/selection.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace huetrim {
namespace {

using testing::IndexAt;
using testing::Make24;
using testing::Rgb;
using testing::Row24;
using testing::TableColour;

PresetList Presets(std::initializer_list<Rgb> colours) {
  PresetList list;
  for (const Rgb& c : colours) {
    list.palPalEntry[list.palNumEntries++] = PaletteEntry{c.r, c.g, c.b, 0};
  }
  return list;
}

DibImage Reduce(const DibImage& image, int colours, bool dither, const PresetList* presets = nullptr, int precision = 8,
                int outputBits = 8) {
  DibImage out;
  EXPECT_TRUE(QtsQuantize(image.info(), image.bits(), outputBits, precision, static_cast<std::uint16_t>(colours), 4096,
                          dither, presets, nullptr, out));
  return out;
}

TEST(BayerMatrix, ThresholdsByColumnAndRow) {
  auto threshold = [](int column, int row) {
    return BayerMatrix[static_cast<std::size_t>(column % 8)][static_cast<std::size_t>(row % 8)];
  };
  EXPECT_EQ(threshold(1, 1), 17);
  EXPECT_EQ(threshold(8, 8), 1);
  EXPECT_EQ(threshold(7, 7), 22);
  EXPECT_EQ(threshold(2, 1), 45);  // row x mod 8 = 2, column y mod 8 = 1
  std::vector<int> all;
  for (const auto& row : BayerMatrix) {
    all.insert(all.end(), row.begin(), row.end());
  }
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(all[static_cast<std::size_t>(i)], i + 1);
  }
}

TEST(MixRatio, RoundsAndClamps) {
  struct Case {
    Level3 x, base, other;
    int t;
  };
  const Case cases[] = {
      {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, 0},      // D = 0
      {{0, 0, 0}, {0, 0, 0}, {64, 0, 0}, 0},     // at base
      {{64, 0, 0}, {0, 0, 0}, {64, 0, 0}, 64},   // at other
      {{1, 0, 0}, {0, 0, 0}, {3, 0, 0}, 21},     // (64 * 3 + 9 / 2) / 9 = 21.8
      {{200, 0, 0}, {0, 0, 0}, {64, 0, 0}, 64},  // beyond other: limited to 64
      {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, 0},    // before base: negative becomes 0
      {{10, 10, 0}, {0, 0, 0}, {20, 0, 0}, 32},  // off the line: projection
      {{136, 136, 136}, {255, 255, 255}, {0, 0, 0}, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MixRatio(c.x, c.base, c.other), c.t) << c.x.red << " " << c.base.red << " " << c.other.red;
  }
  EXPECT_EQ(MixError({10, 10, 0}, {0, 0, 0}, {20, 0, 0}, 32), 0 + 640 * 640);
}

TEST(NearestMapping, TiesGoToTheFirstCandidateInVisitingOrder) {
  // Entry 0 (17,0,0) and entry 1 (15,0,0) are both at distance 1 from
  // (16,0,0). The cube around cell (1,0,0) visits cell (0,0,0) before it,
  // so entry 1 wins although its index is higher.
  const PresetList presets = Presets({{17, 0, 0}, {15, 0, 0}});
  const DibImage out = Reduce(Row24({{16, 0, 0}, {17, 0, 0}, {15, 0, 0}}), 2, false, &presets);
  EXPECT_EQ(IndexAt(out, 0, 0), 1);
  EXPECT_EQ(IndexAt(out, 1, 0), 0);
  EXPECT_EQ(IndexAt(out, 2, 0), 1);
}

TEST(NearestMapping, ShellSearchStopsAtTheFirstShellWithEntries) {
  // The colour's cell (8,8,8) has no entry. P1 in cell (10,10,10) lies on
  // shell 2, P2 in cell (11,8,8) on shell 3 and nearer in colour; the search
  // stops at shell 2.
  const PresetList presets = Presets({{184, 136, 136}, {168, 168, 168}});
  const DibImage out = Reduce(Row24({{136, 136, 136}}), 2, false, &presets);
  EXPECT_EQ(IndexAt(out, 0, 0), 1);
}

TEST(PixelPass, FourBitRowsPackHighNibbleFirst) {
  struct Case {
    int width;
    std::vector<std::uint8_t> row;
  };
  // Two colours: black (index 0) and white (1); columns alternate white, black.
  for (const Case& c : {Case{1, {0x10, 0, 0, 0}}, Case{3, {0x10, 0x10, 0, 0}}, Case{4, {0x10, 0x10, 0, 0}},
                        Case{9, {0x10, 0x10, 0x10, 0x10, 0x10, 0, 0, 0}}}) {
    const PresetList presets = Presets({{0, 0, 0}, {255, 255, 255}});
    const DibImage image = Make24(c.width, 2, [](int x, int) {
      return x % 2 == 0 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    });
    const DibImage out = Reduce(image, 2, false, &presets, 7, 4);
    DibLock lock(out);
    ASSERT_EQ(lock.stride(), c.row.size());
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(std::vector<std::uint8_t>(lock.row(y), lock.row(y) + lock.stride()), c.row) << c.width;
    }
  }
}

TEST(PixelPass, ShortPaletteLeavesBlackEntries) {
  const DibImage out = Reduce(Row24({{10, 200, 30}, {250, 250, 250}}), 256, false);
  EXPECT_EQ(TableColour(out, 0), (Rgb{10, 200, 30}));
  EXPECT_EQ(TableColour(out, 1), (Rgb{250, 250, 250}));
  DibLock lock(out);
  for (int i = 2; i < 256; ++i) {
    const RgbQuad q = lock.table()[i];
    EXPECT_EQ(q.rgbRed | q.rgbGreen | q.rgbBlue | q.rgbReserved, 0) << i;
  }
}

TEST(PixelPass, StopLeavesTheColourTableUnwritten) {
  auto s = std::make_unique<QuantiserSession>();
  testing::ResetSession(*s, 8, 256);
  const DibImage image = Make24(3, 60, [](int x, int) { return Rgb{static_cast<std::uint8_t>(x * 80), 0, 0}; });
  ASSERT_EQ(testing::Count(*s, image), CountOutcome::done);
  SelectPalette(*s);
  BuildNearestTables(*s);
  testing::Recorder rec;
  rec.stopAt = 0;
  s->progress = rec.callback();
  std::vector<std::uint8_t> pixels(4 * 60, 0);
  std::array<RgbQuad, 256> table;
  table.fill(RgbQuad{7, 7, 7, 7});
  DibLock lock(image);
  PixelPass(*s, lock.pixels(), 3, 60, pixels.data(), table.data());
  EXPECT_TRUE(s->stopped);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], (testing::Call{qpConvert, 2, 60, 0, 0, 0}));  // step 60 / 50 + 1
  EXPECT_EQ(table[0].rgbRed, 7);
}

// 8 columns by 24 rows: rows 1-8 grey (128,128,128), rows 9-16 black, rows
// 17-24 white. With N = 2 and dithering the palette is black, white (grey's
// weight ties black's, and black is visited first; white is the only
// eligible cell after that). Grey's cell has no own colour: its pair from the
// shells is white (base, found on shell 7) and black (other, shell 8), and
// its ratio towards black is (64 * 97155 + 97537) div 195075 = 32. White is
// the brighter, so grey draws white where 64 - 32 = 32 reaches the threshold.
TEST(DitherMapping, GreyBetweenBlackAndWhiteFollowsTheThresholds) {
  const DibImage image = Make24(8, 24, [](int, int y) {
    return y < 8 ? Rgb{128, 128, 128} : (y < 16 ? Rgb{0, 0, 0} : Rgb{255, 255, 255});
  });
  const DibImage out = Reduce(image, 2, true);
  EXPECT_EQ(TableColour(out, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(TableColour(out, 1), (Rgb{255, 255, 255}));
  int white = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 8; ++x) {
      int want = y < 8 ? 0 : (y < 16 ? 0 : 1);
      if (y < 8) {
        want = BayerMatrix[static_cast<std::size_t>((x + 1) % 8)][static_cast<std::size_t>((y + 1) % 8)] <= 32 ? 1 : 0;
        white += want;
      }
      EXPECT_EQ(IndexAt(out, x, y), want) << x << "," << y;
    }
  }
  EXPECT_EQ(white, 32);
}

TEST(DitherMapping, OwnColourIsDrawnOnEveryPixel) {
  // Black is the darker and white the brighter of each pair; a colour equal
  // to its cell's own colour is drawn as that colour everywhere.
  const DibImage image = Make24(16, 16, [](int x, int) { return x < 8 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; });
  const DibImage out = Reduce(image, 256, true);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(TableColour(out, IndexAt(out, x, y)), (x < 8 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}));
    }
  }
}

TEST(DitherMapping, PaletteInOneCellMapsEverythingToIt) {
  // One colour, and N = 1 on a many-cell image: the shells find no partner
  // up to the grid's edge and every pixel takes the one colour that exists.
  const DibImage one = Make24(9, 9, [](int, int) { return Rgb{77, 66, 55}; });
  const DibImage a = Reduce(one, 256, true);
  const DibImage many = Make24(16, 16, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), static_cast<std::uint8_t>(x * y)};
  });
  const DibImage b = Reduce(many, 1, true, nullptr, 6);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(IndexAt(a, x, y), 0);
    }
  }
  EXPECT_EQ(TableColour(a, 0), (Rgb{77, 66, 55}));
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(IndexAt(b, x, y), 0);
    }
  }
}

TEST(DitherMapping, SecondColourOfACellIsNeverDrawn) {
  // Two presets in cell (15,15,15) and one in cell 0: only the first of the
  // two, the cell's own colour, is drawn.
  const PresetList presets = Presets({{250, 250, 250}, {0, 0, 0}, {255, 255, 255}});
  const DibImage image = Make24(16, 16, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 17), static_cast<std::uint8_t>(y * 17), static_cast<std::uint8_t>(x * 17)};
  });
  const DibImage out = Reduce(image, 3, true, &presets);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_NE(IndexAt(out, x, y), 2) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace huetrim
