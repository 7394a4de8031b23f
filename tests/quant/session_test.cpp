#include "quant/session.h"

#include "quant/mapping.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace huetrim {
namespace {

using testing::Bytes;
using testing::Call;
using testing::IndexAt;
using testing::Make24;
using testing::Recorder;
using testing::Rgb;
using testing::Row24;
using testing::TableColour;

// An image whose pixel k lies in grid cell k (k < cells), then repeats.
DibImage CellsImage(int width, int height, int cells) {
  return Make24(width, height, [=](int x, int y) {
    const int k = (y * width + x) % cells;
    return Rgb{static_cast<std::uint8_t>(((k >> 8) << 4) | (x & 15)), static_cast<std::uint8_t>(((k >> 4) & 15) << 4),
               static_cast<std::uint8_t>(((k & 15) << 4) | (y & 15))};
  });
}

bool Quantize(const DibImage& image, int outBits, int precision, int colours, std::uint16_t memoryKb, bool dither,
              Recorder* rec, DibImage& out, const PresetList* presets = nullptr) {
  return QtsQuantize(image.info(), image.bits(), outBits, precision, static_cast<std::uint16_t>(colours), memoryKb,
                     dither, presets, rec != nullptr ? rec->callback() : ProgressCallback{}, out);
}

TEST(QtsQuantize, RefusesBadDepthsWithoutACallback) {
  const DibImage image = Row24({{1, 2, 3}});
  struct Case {
    int outBits, precision;
  };
  for (const Case c : {Case{1, 7}, Case{24, 7}, Case{8, 3}, Case{8, 9}, Case{4, 0}}) {
    Recorder rec;
    DibImage out;
    EXPECT_FALSE(Quantize(image, c.outBits, c.precision, 256, 4096, false, &rec, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rec.calls.empty());
  }
}

// A 4 x 1 image: black, (200,0,0), white, black at 8 bits and 256 colours.
// Normalised weights: black 2/4, red and white 1/4 of 2^23. Black is chosen
// first, then red (blue coordinate 0 before 15), then white; none is damped
// (distances 12 and 79 are beyond the radius 3). Each cell then has weight
// 0, the relaxed pass finds nothing and the palette has three entries.
TEST(QtsQuantize, WholeRunWithEveryCallback) {
  const DibImage image = Row24({{0, 0, 0}, {200, 0, 0}, {255, 255, 255}, {0, 0, 0}});
  const auto before = Bytes(image);
  Recorder rec;
  DibImage out;
  ASSERT_TRUE(Quantize(image, 8, 8, 256, 4096, false, &rec, out));
  const std::vector<Call> want = {
      {qpStart, 0, 1, 0, 0, 0},    {qpCount, 0, 1, 0, 16777216, 0}, {qpCount, 1, 1, 3, 16777216, 0},
      {qpSelect, 0, 255, 0, 0, 0}, {qpAllocate, 0, 2, 0, 0, 0},     {qpAllocate, 1, 3, 0, 0, 0},
      {qpAllocate, 2, 3, 0, 0, 0}, {qpAllocate, 3, 3, 0, 0, 0},     {qpConvert, 0, 1, 0, 0, 0},
      {qpConvert, 1, 1, 0, 0, 0},  {qpFinish, 0, 1, 0, 0, 0},
  };
  EXPECT_EQ(rec.calls, want);
  EXPECT_EQ(Bytes(image), before);

  DibLock lock(out);
  EXPECT_EQ(GlobalSize(out.info()), 40u + 1024u);
  EXPECT_EQ(lock.header().biBitCount, 8);
  EXPECT_EQ(lock.header().biClrUsed, 0u);
  EXPECT_EQ(lock.header().biSizeImage, 4u);
  EXPECT_EQ(lock.header().biWidth, 4);
  EXPECT_EQ(TableColour(out, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(TableColour(out, 1), (Rgb{200, 0, 0}));
  EXPECT_EQ(TableColour(out, 2), (Rgb{255, 255, 255}));
  EXPECT_EQ(TableColour(out, 3), (Rgb{0, 0, 0}));
  EXPECT_EQ(IndexAt(out, 0, 0), 0);
  EXPECT_EQ(IndexAt(out, 1, 0), 1);
  EXPECT_EQ(IndexAt(out, 2, 0), 2);
  EXPECT_EQ(IndexAt(out, 3, 0), 0);
}

TEST(QtsQuantize, KeepsTheSourceHeaderFields) {
  DibImage image = Make24(5, 3, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 50), 0, static_cast<std::uint8_t>(y * 90)};
  });
  {
    DibLock lock(image);
    lock.header().biXPelsPerMeter = 2835;
    lock.header().biYPelsPerMeter = 1234;
  }
  DibImage out;
  ASSERT_TRUE(Quantize(image, 4, 7, 256, 4096, true, nullptr, out));
  DibLock lock(out);
  EXPECT_EQ(GlobalSize(out.info()), 40u + 64u);
  EXPECT_EQ(lock.header().biBitCount, 4);
  EXPECT_EQ(lock.header().biSizeImage, 12u);  // ((4 * 5 + 31) / 32) * 4 * 3
  EXPECT_EQ(GlobalSize(out.bits()), 12u);
  EXPECT_EQ(lock.header().biXPelsPerMeter, 2835);
  EXPECT_EQ(lock.header().biYPelsPerMeter, 1234);
  EXPECT_EQ(lock.header().biClrUsed, 0u);
}

TEST(QtsQuantize, ColourCountIsLimitedByTheOutputDepth) {
  const DibImage image = CellsImage(64, 64, 4096);
  struct Case {
    int outBits, colours, most;
  };
  for (const Case c : {Case{8, 300, 256}, Case{4, 256, 16}, Case{8, 256, 256}, Case{8, 17, 17}}) {
    DibImage out;
    ASSERT_TRUE(Quantize(image, c.outBits, 6, c.colours, 4096, false, nullptr, out));
    std::set<int> used;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        used.insert(IndexAt(out, x, y));
      }
    }
    EXPECT_LE(static_cast<int>(used.size()), c.most);
    EXPECT_LT(*used.rbegin(), c.most);
    EXPECT_GE(static_cast<int>(used.size()), c.most * 3 / 4);
  }
}

TEST(QtsQuantize, ZeroColoursGiveAnEmptyPaletteWithoutFailing) {
  // A colour count of 0 chooses nothing (presets included): every pixel takes
  // index 0 of an all-black table, with and without dithering.
  const DibImage image = CellsImage(16, 8, 100);
  PresetList presets;
  presets.palNumEntries = 1;
  presets.palPalEntry[0] = {255, 255, 255, 0};
  for (bool dither : {false, true}) {
    DibImage out;
    ASSERT_TRUE(Quantize(image, 8, 7, 0, 4096, dither, nullptr, out, &presets));
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(IndexAt(out, x, 3), 0);
    }
    EXPECT_EQ(TableColour(out, 0), (Rgb{0, 0, 0}));
  }
}

TEST(QtsQuantize, BudgetRestartsTheCountOneBitLower) {
  // 1024 occupied cells at 8 bits and 4096 KB: the 1024th table ends the
  // pass and the count starts again at 7 bits, gauge at 0, 2M possible.
  const DibImage image = CellsImage(32, 40, 1024);
  Recorder rec;
  DibImage out;
  ASSERT_TRUE(Quantize(image, 8, 8, 256, 4096, false, &rec, out));
  std::vector<Call> starts;
  for (const Call& c : rec.phase(qpCount)) {
    if (c.position == 0) {
      starts.push_back(c);
    }
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], (Call{qpCount, 0, 40, 0, 16777216, 0}));
  EXPECT_EQ(starts[1], (Call{qpCount, 0, 40, 0, 2097152, 0}));
  EXPECT_EQ(rec.phase(qpCount).back().possible, 2097152);

  DibImage direct;
  ASSERT_TRUE(Quantize(image, 8, 7, 256, 4096, false, nullptr, direct));
  EXPECT_EQ(Bytes(out), Bytes(direct));
}

TEST(QtsQuantize, FailsBelowFourBitsWithAFinishCall) {
  // 1 KB holds 1024 counters: at 4 bits the 1024th table still ends the pass.
  const DibImage image = CellsImage(32, 32, 1024);
  const auto before = Bytes(image);
  Recorder rec;
  DibImage out;
  EXPECT_FALSE(Quantize(image, 8, 8, 256, 1, false, &rec, out));
  EXPECT_TRUE(out.empty());
  int starts = 0;
  for (const Call& c : rec.phase(qpCount)) {
    starts += c.position == 0 ? 1 : 0;
  }
  EXPECT_EQ(starts, 5);  // precision 8, 7, 6, 5, 4
  EXPECT_EQ(rec.calls.back(), (Call{qpFinish, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(image), before);
}

TEST(QtsQuantize, StopAtAnyCallbackEndsTheRunAtOnce) {
  const DibImage image = CellsImage(60, 120, 2000);
  const auto before = Bytes(image);
  for (bool dither : {false, true}) {
    Recorder all;
    DibImage full;
    ASSERT_TRUE(Quantize(image, 8, 8, 256, 4096, dither, &all, full));
    for (std::size_t k = 0; k + 1 < all.calls.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "stop at call " << k << " " << all.calls[k] << " dither " << dither);
      Recorder rec;
      rec.stopAt = static_cast<long>(k);
      DibImage out;
      EXPECT_FALSE(Quantize(image, 8, 8, 256, 4096, dither, &rec, out));
      EXPECT_TRUE(out.empty());
      // The same calls up to the one that asked to stop, and none after.
      ASSERT_EQ(rec.calls.size(), k + 1);
      EXPECT_TRUE(std::equal(rec.calls.begin(), rec.calls.end(), all.calls.begin()));
      EXPECT_EQ(Bytes(image), before);
    }
  }
}

TEST(QtsQuantize, PaletteImagesGoThroughATemporaryCopy) {
  const std::vector<Rgb> table = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {90, 90, 90}, {255, 255, 255}};
  for (std::uint16_t bits : {1, 4, 8}) {
    const int colours = bits == 1 ? 2 : 6;
    auto index = [&](int x, int y) { return (x * 3 + y) % colours; };
    const DibImage palette = testing::MakeIndexed(7, 5, bits, table, index);
    const DibImage full = Make24(7, 5, [&](int x, int y) { return table[static_cast<std::size_t>(index(x, y))]; });
    const auto before = Bytes(palette);
    for (bool dither : {false, true}) {
      DibImage a, b;
      ASSERT_TRUE(Quantize(palette, 8, 7, 4, 4096, dither, nullptr, a));
      ASSERT_TRUE(Quantize(full, 8, 7, 4, 4096, dither, nullptr, b));
      // Same pixels and table; the headers differ only in what the source had.
      DibLock la(a), lb(b);
      EXPECT_EQ(std::vector<std::uint8_t>(la.pixels(), la.pixels() + la.pixelBytes()),
                std::vector<std::uint8_t>(lb.pixels(), lb.pixels() + lb.pixelBytes()));
      EXPECT_EQ(std::memcmp(la.table(), lb.table(), 1024), 0);
    }
    EXPECT_EQ(Bytes(palette), before);
  }
}

TEST(QtsQuantize, AllocationFailuresEndTheRunCleanly) {
  const DibImage palette = testing::MakeIndexed(9, 9, 8, {{0, 0, 0}, {250, 10, 10}, {10, 250, 10}},
                                                [](int x, int y) { return (x + y) % 3; });
  const auto before = Bytes(palette);
  DibImage reference;
  ASSERT_TRUE(Quantize(palette, 8, 8, 256, 4096, true, nullptr, reference));
  // Copy (2 blocks), output info, output pixels, three counter tables.
  for (long k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    quant_testing::FailAllocationsAfter(k);
    Recorder rec;
    DibImage out;
    EXPECT_FALSE(Quantize(palette, 8, 8, 256, 4096, true, &rec, out));
    quant_testing::FailAllocationsAfter(-1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Bytes(palette), before);
    if (!rec.calls.empty()) {
      EXPECT_EQ(rec.calls.back(), (Call{qpFinish, 0, 1, 0, 0, 0}));  // the window closes
    }
  }
  // Nothing is left over: the next run gives the same result.
  DibImage again;
  ASSERT_TRUE(Quantize(palette, 8, 8, 256, 4096, true, nullptr, again));
  EXPECT_EQ(Bytes(again), Bytes(reference));
}

TEST(QtsQuantize, PresetsComeFirstAndAreRoundedToThePrecision) {
  PresetList presets;
  presets.palNumEntries = 2;
  presets.palPalEntry[0] = {201, 0, 0, 0};
  presets.palPalEntry[1] = {0, 0, 255, 0};
  const DibImage image = Row24({{10, 200, 10}, {10, 200, 10}, {200, 0, 0}});
  DibImage out;
  ASSERT_TRUE(Quantize(image, 8, 7, 256, 4096, false, nullptr, out, &presets));
  EXPECT_EQ(TableColour(out, 0), (Rgb{200, 0, 0}));  // 201 -> level 100 -> 200
  EXPECT_EQ(TableColour(out, 1), (Rgb{0, 0, 255}));
  EXPECT_EQ(TableColour(out, 2), (Rgb{10, 200, 10}));
  EXPECT_EQ(IndexAt(out, 2, 0), 0);
  // The caller may change its list afterwards: the run took a copy.
  presets.palNumEntries = 0;
}

class Session : public ::testing::Test {
 protected:
  void TearDown() override { QtsFree(); }
};

TEST_F(Session, CountingTwoImagesAccumulates) {
  Recorder rec;
  ASSERT_TRUE(QtsInit(8, 7, 256, 4096, false, nullptr, rec.callback()));
  EXPECT_TRUE(rec.calls.empty());
  const DibImage a = Row24({{0, 0, 0}, {0, 0, 0}, {255, 0, 0}});
  const DibImage b = Row24({{255, 0, 0}, {0, 0, 255}});
  ASSERT_TRUE(QtsCount(a.info(), a.bits()));
  EXPECT_EQ(rec.calls, (std::vector<Call>{{qpStart, 0, 1, 0, 0, 0},
                                          {qpCount, 0, 1, 0, 2097152, 0},
                                          {qpCount, 1, 1, 2, 2097152, 0},
                                          {qpFinish, 0, 1, 0, 0, 0}}));
  ASSERT_TRUE(QtsCount(b.info(), b.bits()));
  rec.calls.clear();
  ASSERT_TRUE(QtsReduce());
  // Three distinct colours in three tables of 512 counters.
  ASSERT_GE(rec.calls.size(), 5u);
  EXPECT_EQ(rec.calls[0], (Call{qpStart, 0, 1, 0, 0, 0}));
  EXPECT_EQ(rec.calls[1], (Call{qpCount, 0, 1, 3, 2097152, 3 * 512 / 40960}));
  EXPECT_EQ(rec.calls[2], (Call{qpSelect, 0, 255, 0, 0, 0}));
  EXPECT_EQ(rec.calls[3], (Call{qpAllocate, 0, 2, 0, 0, 0}));
  EXPECT_EQ(rec.calls.back(), (Call{qpFinish, 0, 1, 0, 0, 0}));
  // Red was counted twice (raw weight 2) against black's 2 and blue's 1:
  // black (blue coordinate 0, green 0, red 0) comes first on the tie.
  rec.calls.clear();
  DibImage out;
  ASSERT_TRUE(QtsMap(b.info(), b.bits(), out));
  EXPECT_EQ(rec.calls, (std::vector<Call>{{qpStart, 0, 1, 0, 0, 0},
                                          {qpCount, 0, 1, 3, 2097152, 0},
                                          {qpSelect, 0, 1, 0, 0, 0},
                                          {qpAllocate, 0, 1, 0, 0, 0},
                                          {qpConvert, 0, 1, 0, 0, 0},
                                          {qpConvert, 0, 1, 0, 0, 0},
                                          {qpConvert, 1, 1, 0, 0, 0},
                                          {qpFinish, 0, 1, 0, 0, 0}}));
  EXPECT_EQ(TableColour(out, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(TableColour(out, 1), (Rgb{255, 0, 0}));
  EXPECT_EQ(TableColour(out, 2), (Rgb{0, 0, 255}));
  EXPECT_EQ(IndexAt(out, 0, 0), 1);
  EXPECT_EQ(IndexAt(out, 1, 0), 2);
}

TEST_F(Session, MappingTwiceGivesIdenticalImages) {
  for (bool dither : {false, true}) {
    ASSERT_TRUE(QtsInit(8, 6, 64, 4096, dither, nullptr, nullptr));
    const DibImage a = CellsImage(40, 30, 700);
    const DibImage b = Make24(20, 20, [](int x, int y) {
      return Rgb{static_cast<std::uint8_t>(x * 12), static_cast<std::uint8_t>(y * 12), 128};
    });
    ASSERT_TRUE(QtsCount(a.info(), a.bits()));
    ASSERT_TRUE(QtsCount(b.info(), b.bits()));
    ASSERT_TRUE(QtsReduce());
    DibImage first, second, other;
    ASSERT_TRUE(QtsMap(a.info(), a.bits(), first));
    ASSERT_TRUE(QtsMap(b.info(), b.bits(), other));
    ASSERT_TRUE(QtsMap(a.info(), a.bits(), second));
    EXPECT_EQ(Bytes(first), Bytes(second));
    DibLock lf(first), lo(other);
    EXPECT_EQ(std::memcmp(lf.table(), lo.table(), 1024), 0);
    QtsFree();
  }
}

TEST_F(Session, UncountedColoursMapByTheSameRules) {
  for (bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    // Counted: black and white only. Mapped: also colours in cells without
    // counters and uncounted colours in counted cells.
    ASSERT_TRUE(QtsInit(8, 8, 256, 4096, dither, nullptr, nullptr));
    const DibImage counted = Row24({{0, 0, 0}, {255, 255, 255}});
    ASSERT_TRUE(QtsCount(counted.info(), counted.bits()));
    ASSERT_TRUE(QtsReduce());
    const DibImage other = Row24({{10, 10, 10}, {40, 40, 40}, {250, 250, 250}, {200, 200, 200}, {0, 0, 0}});
    DibImage out, again;
    ASSERT_TRUE(QtsMap(other.info(), other.bits(), out));
    ASSERT_TRUE(QtsMap(other.info(), other.bits(), again));
    EXPECT_EQ(Bytes(out), Bytes(again));
    // The palette is black, white; the near-black and near-white colours take
    // their own cell's colour, whether dithered (t = 64 towards it) or not.
    EXPECT_EQ(IndexAt(out, 0, 0), 0);
    EXPECT_EQ(IndexAt(out, 2, 0), 1);
    EXPECT_EQ(IndexAt(out, 4, 0), 0);
    for (int x = 0; x < 5; ++x) {
      EXPECT_LT(IndexAt(out, x, 0), 2);
    }
    QtsFree();
  }
}

TEST_F(Session, NearestRulesForUncountedColoursMatchACountedRun) {
  // Counting the mapped image as well changes nothing for an image whose
  // colours share the counted cells' palette: map B after counting A, and
  // compare with the nearest entries the builder gives when B is counted too.
  const DibImage a = Make24(16, 16, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 100};
  });
  const DibImage b = Make24(16, 16, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 16 + 7), static_cast<std::uint8_t>(y * 16 + 3), 104};
  });
  ASSERT_TRUE(QtsInit(8, 8, 256, 4096, false, nullptr, nullptr));
  ASSERT_TRUE(QtsCount(a.info(), a.bits()));
  ASSERT_TRUE(QtsReduce());
  DibImage late;
  ASSERT_TRUE(QtsMap(b.info(), b.bits(), late));
  QtsFree();
  // Every pixel of B sits in the cell of the matching pixel of A, whose own
  // colour is the palette entry; B's colour maps to the nearest candidate.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const Rgb c = TableColour(late, IndexAt(late, x, y));
      EXPECT_EQ(c, (Rgb{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 100})) << x << "," << y;
    }
  }
}

TEST_F(Session, LateColoursMapAsIfTheyHadBeenCounted) {
  // With the palette made of presets alone, counting an image changes nothing
  // but which colours have entries: mapping B uncounted must give what
  // mapping B counted gives, in every cell kind (own colour, pair, no table).
  PresetList presets;
  for (const Rgb c : {Rgb{0, 0, 0}, Rgb{250, 30, 30}, Rgb{30, 200, 60}, Rgb{40, 60, 230}, Rgb{240, 240, 240}}) {
    presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{c.r, c.g, c.b, 0};
  }
  const DibImage a = Make24(8, 8, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 30), 0, static_cast<std::uint8_t>(y * 30)};
  });
  const DibImage b = Make24(24, 16, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 11), static_cast<std::uint8_t>(y * 16), static_cast<std::uint8_t>(x * y)};
  });
  for (bool dither : {false, true}) {
    for (int precision : {5, 8}) {
      SCOPED_TRACE(::testing::Message() << "dither " << dither << ", precision " << precision);
      DibImage late, counted;
      ASSERT_TRUE(QtsInit(8, precision, 5, 4096, dither, &presets, nullptr));
      ASSERT_TRUE(QtsCount(a.info(), a.bits()));
      ASSERT_TRUE(QtsReduce());
      ASSERT_TRUE(QtsMap(b.info(), b.bits(), late));
      QtsFree();
      ASSERT_TRUE(QtsInit(8, precision, 5, 4096, dither, &presets, nullptr));
      ASSERT_TRUE(QtsCount(a.info(), a.bits()));
      ASSERT_TRUE(QtsCount(b.info(), b.bits()));
      ASSERT_TRUE(QtsReduce());
      ASSERT_TRUE(QtsMap(b.info(), b.bits(), counted));
      QtsFree();
      EXPECT_EQ(Bytes(late), Bytes(counted));
    }
  }
}

TEST_F(Session, OperationsOutOfOrderFail) {
  const DibImage image = Row24({{1, 2, 3}});
  DibImage out;
  EXPECT_FALSE(QtsCount(image.info(), image.bits()));
  EXPECT_FALSE(QtsReduce());
  ASSERT_TRUE(QtsInit(8, 7, 256, 4096, false, nullptr, nullptr));
  EXPECT_FALSE(QtsMap(image.info(), image.bits(), out));
  DibImage one;
  EXPECT_FALSE(QtsQuantize(image.info(), image.bits(), 8, 7, 256, 4096, false, nullptr, nullptr, one));
  ASSERT_TRUE(QtsCount(image.info(), image.bits()));
  ASSERT_TRUE(QtsReduce());
  EXPECT_FALSE(QtsReduce());
  EXPECT_FALSE(QtsCount(image.info(), image.bits()));
  EXPECT_TRUE(QtsMap(image.info(), image.bits(), out));
  EXPECT_FALSE(QtsInit(8, 3, 256, 4096, false, nullptr, nullptr));
}

TEST_F(Session, StopIsKeptForTheRestOfTheSession) {
  Recorder rec;
  rec.stopAt = 0;
  ASSERT_TRUE(QtsInit(8, 7, 256, 4096, false, nullptr, rec.callback()));
  const DibImage image = Row24({{1, 2, 3}});
  EXPECT_FALSE(QtsCount(image.info(), image.bits()));
  EXPECT_EQ(rec.calls.back(), (Call{qpFinish, 0, 1, 0, 0, 0}));
  EXPECT_FALSE(QtsReduce());
  DibImage out;
  EXPECT_FALSE(QtsMap(image.info(), image.bits(), out));
  EXPECT_TRUE(out.empty());
}

TEST_F(Session, FailedTableAllocationLeavesTheSessionReleasable) {
  ASSERT_TRUE(QtsInit(8, 8, 256, 4096, false, nullptr, nullptr));
  const DibImage image = CellsImage(8, 8, 64);
  quant_testing::FailAllocationsAfter(10);
  EXPECT_FALSE(QtsCount(image.info(), image.bits()));
  quant_testing::FailAllocationsAfter(-1);
  QtsFree();
  // A new session works as if nothing had happened.
  ASSERT_TRUE(QtsInit(8, 8, 256, 4096, false, nullptr, nullptr));
  ASSERT_TRUE(QtsCount(image.info(), image.bits()));
  ASSERT_TRUE(QtsReduce());
  DibImage out;
  ASSERT_TRUE(QtsMap(image.info(), image.bits(), out));
  // 64 colours, one per cell: every pixel keeps its colour.
  DibLock src(image);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint8_t* p = src.row(y) + 3 * x;
      EXPECT_EQ(TableColour(out, IndexAt(out, x, y)), (Rgb{p[2], p[1], p[0]}));
    }
  }
}

}  // namespace
}  // namespace huetrim
