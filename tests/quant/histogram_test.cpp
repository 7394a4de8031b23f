/*
 * Checks the counting pass that fills a session's colour histogram, then the two helpers that vet
 * and widen bitmaps. The histogram has two levels: the high four bits of red, green and blue pick
 * one of 4096 grid cells, and the remaining bits kept by the precision pick a counter in that
 * cell's table. A cell gets its table when its first pixel arrives, so the number of tables drives
 * both the memory budget and the reported percentage. Each counting test resets a session, runs
 * small synthetic images through it and reads the totals back. The helper tests work on bitmap
 * blocks alone, with no session.
 */
#include "quant/histogram.h"
#include "quant/engine_input.h"

#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace huetrim {
namespace {

using testing::Count;
using testing::Make24;
using testing::ResetSession;
using testing::Rgb;

// ResetSession clears the progress callback and the stop flag, so a test must attach its recorder
// after this call.
std::unique_ptr<QuantiserSession> Fresh(int precision, std::uint16_t memoryKb = 4096) {
  auto s = std::make_unique<QuantiserSession>();
  ResetSession(*s, precision, 256, memoryKb);
  return s;
}

// An image with one pixel in each of the first `cells` grid cells.
DibImage OnePixelPerCell(int cells) {
  // The cell number is split into three 4-bit digits, red highest, and each is moved to the top of
  // its channel. Cell 1023 is 0x3FF and gives (0x30, 0xF0, 0xF0). The low bits stay zero, so each
  // cell receives exactly one colour at any precision from 4 to 8.
  return Make24(cells, 1, [](int x, int) {
    return Rgb{static_cast<std::uint8_t>((x >> 8) << 4), static_cast<std::uint8_t>(((x >> 4) & 15) << 4),
               static_cast<std::uint8_t>((x & 15) << 4)};
  });
}

TEST(CountPass, SingleColourSaturatesAtTheCounterLimit) {
  for (int precision = 4; precision <= 8; ++precision) {
    auto s = Fresh(precision);
    // 300 x 200 = 60 000 pixels of one colour: the counter stops at 32767.
    const Rgb colour{0x9A, 0x31, 0xE7};
    ASSERT_EQ(Count(*s, Make24(300, 200, [&](int, int) { return colour; })), CountOutcome::done);
    const std::size_t cell = testing::CellOf(colour);
    EXPECT_EQ(s->tableCount, 1);
    EXPECT_EQ(s->distinctColours, 1);
    // The cell total has the same ceiling as the single counter, while the distinct counts rise
    // only on the first pixel of a colour.
    EXPECT_EQ(s->cellDistinct[cell], 1);
    EXPECT_EQ(s->cellTotal[cell], 32767);
    EXPECT_EQ(s->grid[cell][static_cast<std::size_t>(CounterIndex(colour.r, colour.g, colour.b, precision))], 32767);
  }
}

TEST(CountPass, SmallCountsAreExactAndUnseenColoursStayMinusOne) {
  auto s = Fresh(7);
  // Pixels 0x10 and 0x11 share a level at 7 bits; 0x12 is the next level.
  const std::vector<Rgb> row = {{0x10, 0, 0}, {0x11, 0, 0}, {0x12, 0, 0}, {0x10, 0, 0}, {0x12, 0, 0}, {0, 0, 0}};
  ASSERT_EQ(Count(*s, testing::Row24(row)), CountOutcome::done);
  // At 7 bits the lowest bit of a channel is dropped: 0x10 and 0x11 become level 8, 0x12 level 9
  // and 0x14 level 10. All three levels fall in cell (1,0,0), so one table holds them.
  const std::int16_t* t = s->grid[testing::CellOf({0x10, 0, 0})].get();
  EXPECT_EQ(t[CounterIndex(0x10, 0, 0, 7)], 3);
  EXPECT_EQ(t[CounterIndex(0x12, 0, 0, 7)], 2);
  // An untouched counter holds -1, not 0, so code that reads a table must not add up counters
  // blindly.
  EXPECT_EQ(t[CounterIndex(0x14, 0, 0, 7)], -1);
  // Two levels seen, with 3 + 2 = 5 pixels; the black pixel goes to cell 0 and opens the second
  // table.
  EXPECT_EQ(s->cellDistinct[testing::CellOf({0x10, 0, 0})], 2);
  EXPECT_EQ(s->cellTotal[testing::CellOf({0x10, 0, 0})], 5);
  EXPECT_EQ(s->cellTotal[0], 1);
  EXPECT_EQ(s->distinctColours, 3);
  EXPECT_EQ(s->tableCount, 2);
}

TEST(CountPass, CellDistinctSaturatesAt255) {
  auto s = Fresh(8);
  // 300 distinct colours of grid cell 0.
  ASSERT_EQ(Count(*s, Make24(300, 1,
                             [](int x, int) {
                               // Every channel stays below 16, which keeps all the colours in cell
                               // 0. Pixel 299 becomes (11, 2, 1).
                               return Rgb{static_cast<std::uint8_t>(x % 16), static_cast<std::uint8_t>(x / 16 % 16),
                                          static_cast<std::uint8_t>(x / 256)};
                             })),
            CountOutcome::done);
  // Only the per-cell distinct count is capped; the session-wide count and the cell total go on to
  // 300.
  EXPECT_EQ(s->cellDistinct[0], 255);
  EXPECT_EQ(s->distinctColours, 300);
  EXPECT_EQ(s->cellTotal[0], 300);
}

TEST(CountPass, BudgetEdgesPerPrecision) {
  struct Case {
    int precision;
    std::uint16_t memoryKb;
    int cells;
    CountOutcome outcome;
  };
  // The pass ends with budget once tables times counters per table reaches memoryKb * 1024. A
  // table has 4096, 512, 64, 8 or 1 counters at 8, 7, 6, 5 or 4 bits. At 8 bits and 32 KB the
  // limit is 32768 counters: 7 tables give 28672 and pass, 8 give exactly 32768 and do not. At 4
  // bits all 4096 cells together need only 4096 counters.
  const Case cases[] = {
      {8, 4096, 1023, CountOutcome::done}, {8, 4096, 1024, CountOutcome::budget}, {7, 4096, 4096, CountOutcome::done},
      {8, 32, 7, CountOutcome::done},      {8, 32, 8, CountOutcome::budget},      {7, 32, 63, CountOutcome::done},
      {7, 32, 64, CountOutcome::budget},   {6, 32, 511, CountOutcome::done},      {6, 32, 512, CountOutcome::budget},
      {5, 32, 4095, CountOutcome::done},   {5, 32, 4096, CountOutcome::budget},   {4, 32, 4096, CountOutcome::done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.precision << " bits, " << c.memoryKb << " KB, " << c.cells << " cells");
    auto s = Fresh(c.precision, c.memoryKb);
    EXPECT_EQ(Count(*s, OnePixelPerCell(c.cells)), c.outcome);
    EXPECT_EQ(s->tableCount, c.cells);  // the table that crosses the budget stays
    // Running out of budget is reported through the outcome alone; the stop flag is kept for a
    // request from the callback.
    EXPECT_FALSE(s->stopped);
  }
}

TEST(CountPass, ReportsEveryStepOfRowsWithCountsAndMemory) {
  auto s = Fresh(8, 100);
  testing::Recorder rec;
  s->progress = rec.callback();
  // 120 rows: the step is 120 / 50 + 1 = 3 rows. Row y has its own cell up to
  // row 10, so the table count grows and shows in the percentage.
  const DibImage image = Make24(2, 120, [](int, int y) {
    return Rgb{static_cast<std::uint8_t>(std::min(y, 9) << 4), 0, 0};
  });
  ASSERT_EQ(Count(*s, image), CountOutcome::done);
  ASSERT_EQ(rec.calls.size(), 40u);
  // The fifth value is 2 to the power of three times the precision, here 2^24. The percentage is
  // tables * 4096 / (100 KB * 10) in whole numbers, so 3 tables give 12 and 10 tables give 40.
  EXPECT_EQ(rec.calls[0], (testing::Call{qpCount, 3, 120, 3, 16777216, 3 * 4096 / 1000}));
  EXPECT_EQ(rec.calls[2], (testing::Call{qpCount, 9, 120, 9, 16777216, 9 * 4096 / 1000}));
  EXPECT_EQ(rec.calls.back(), (testing::Call{qpCount, 120, 120, 10, 16777216, 40}));
}

TEST(CountPass, MemoryPercentCanPassOneHundred) {
  // 5 bits and 32 KB: 4095 tables of 8 counters stay below 32 * 1024 and
  // show 4095 * 8 / 320 = 102 %.
  auto s = Fresh(5, 32);
  testing::Recorder rec;
  s->progress = rec.callback();
  const DibImage image = Make24(64, 64, [](int x, int y) {
    // The last of the 4096 pixels repeats cell 4094. A 4096th table would bring the counters to
    // 32768 and end the pass with budget instead of done.
    const int cell = std::min(y * 64 + x, 4094);
    return Rgb{static_cast<std::uint8_t>((cell >> 8) << 4), static_cast<std::uint8_t>(((cell >> 4) & 15) << 4),
               static_cast<std::uint8_t>((cell & 15) << 4)};
  });
  ASSERT_EQ(Count(*s, image), CountOutcome::done);
  EXPECT_EQ(rec.calls.back(), (testing::Call{qpCount, 64, 64, 4095, 32768, 102}));
}

TEST(CountPass, StopRequestEndsThePassWithTheStopFlag) {
  auto s = Fresh(7);
  testing::Recorder rec;
  // The recorder answers nonzero on its very first call, and the pass must make no further call
  // after that.
  rec.stopAt = 0;
  s->progress = rec.callback();
  EXPECT_EQ(Count(*s, Make24(4, 100,
                             [](int x, int) {
                               return Rgb{static_cast<std::uint8_t>(x * 60), 0, 0};
                             })),
            CountOutcome::stopped);
  EXPECT_TRUE(s->stopped);
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].position, 3);  // 100 / 50 + 1
}

TEST(CountPass, SecondImageAccumulates) {
  auto s = Fresh(8);
  ASSERT_EQ(Count(*s, testing::Row24({{1, 2, 3}, {1, 2, 3}, {200, 0, 0}})), CountOutcome::done);
  // Nothing is reset between the two passes, so the second finds the existing tables and adds to
  // them. Cell 0 ends with three pixels of (1,2,3) and one of (5,5,5).
  ASSERT_EQ(Count(*s, testing::Row24({{1, 2, 3}, {5, 5, 5}})), CountOutcome::done);
  EXPECT_EQ(s->distinctColours, 3);  // (1,2,3) is not counted again as distinct
  EXPECT_EQ(s->cellDistinct[0], 2);
  EXPECT_EQ(s->cellTotal[0], 4);
  EXPECT_EQ(s->grid[0][static_cast<std::size_t>(CounterIndex(1, 2, 3, 8))], 3);
  EXPECT_EQ(s->cellTotal[testing::CellOf({200, 0, 0})], 1);
}

TEST(CountPass, TableThatCannotBeAllocatedFailsThePass) {
  auto s = Fresh(7);
  // Set after the session is built, so that only the pass is affected. The table for black
  // succeeds and the second black pixel reuses it; the table for white is the one that fails.
  quant_testing::FailAllocationsAfter(1);
  EXPECT_EQ(Count(*s, testing::Row24({{0, 0, 0}, {0, 0, 0}, {255, 255, 255}})), CountOutcome::noMemory);
  quant_testing::FailAllocationsAfter(-1);
  // The failed table is not counted, and the one made before it remains in the session.
  EXPECT_EQ(s->tableCount, 1);
  s->releaseTables();
}

TEST(ConvertTo24, ExpandsEveryDepthWithItsTable) {
  const std::vector<testing::Rgb> table = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
  struct Case {
    std::uint16_t bits;
    int width;
  };
  // The odd widths leave the last index byte of a 1-bit or 4-bit row partly used: 9 pixels at 1
  // bit take one full byte and a single bit of the next.
  for (const Case c : {Case{1, 9}, Case{4, 3}, Case{4, 1}, Case{8, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, width " << c.width);
    const int colours = c.bits == 1 ? 2 : 4;
    auto index = [&](int x, int y) { return (x + 2 * y) % colours; };
    const DibImage src = testing::MakeIndexed(c.width, 3, c.bits, table, index);
    const auto before = testing::Bytes(src);
    const DibImage copy = ConvertTo24(src.info(), src.bits());
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(testing::Bytes(src), before);
    // The copy's info block keeps the source's size, colour table space included, although 24-bit
    // pixels do not use a table.
    EXPECT_EQ(GlobalSize(copy.info()), GlobalSize(src.info()));
    DibLock lock(copy);
    EXPECT_EQ(lock.header().biBitCount, 24);
    EXPECT_EQ(lock.header().biWidth, c.width);
    EXPECT_EQ(lock.header().biSizeImage, DibLock(src).header().biSizeImage);  // kept as it was
    EXPECT_EQ(lock.pixelBytes(), RowStride(c.width, 24) * 3);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const std::uint8_t* p = lock.row(y) + 3 * x;
        const testing::Rgb want = table[static_cast<std::size_t>(index(x, y))];
        // Pixels are stored blue, green, red, hence the reversed order.
        EXPECT_EQ((testing::Rgb{p[2], p[1], p[0]}), want) << x << "," << y;
      }
    }
  }
}

TEST(ConvertTo24, IndicesBeyondAShortTableReadAsBlack) {
  // An 8-bit image whose table holds two entries (biClrUsed 2), with a pixel
  // of index 7.
  GlobalBlock info = GlobalBlock::allocate(kInfoHeaderSize + 8, true);
  GlobalBlock bits = GlobalBlock::allocate(4, true);
  {
    BlockLock l(info.get());
    auto* h = static_cast<BitmapInfoHeader*>(l.data());
    *h = BitmapInfoHeader{40, 2, 1, 1, 8, 0, 4, 0, 0, 2, 0};
    l.bytes()[40] = 9;  // entry 0: blue 9
    BlockLock b(bits.get());
    b.bytes()[0] = 0;
    b.bytes()[1] = 7;
  }
  ASSERT_TRUE(EngineCanRead(info.get(), bits.get()));
  const DibImage copy = ConvertTo24(info.get(), bits.get());
  DibLock lock(copy);
  const std::uint8_t* p = lock.row(0);
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[3] | p[4] | p[5], 0);
}

TEST(EngineCanRead, RefusesWhatItCannotReadSafely) {
  const DibImage good = Make24(3, 2, [](int, int) { return Rgb{1, 2, 3}; });
  EXPECT_TRUE(EngineCanRead(good.info(), good.bits()));
  auto with = [&](const std::function<void(BitmapInfoHeader&)>& change) {
    // Each case changes one field in its own clone, so a refusal can come only from that field.
    DibImage image = good.clone();
    {
      DibLock lock(image);
      change(lock.header());
    }
    return EngineCanRead(image.info(), image.bits());
  };
  EXPECT_FALSE(with([](BitmapInfoHeader& h) { h.biCompression = kBiRle8; }));
  EXPECT_FALSE(with([](BitmapInfoHeader& h) { h.biBitCount = 16; }));
  EXPECT_FALSE(with([](BitmapInfoHeader& h) { h.biWidth = 0; }));
  // Negative heights, which mark top-down bitmaps, are refused even when the row count itself
  // would fit.
  EXPECT_FALSE(with([](BitmapInfoHeader& h) { h.biHeight = -2; }));
  // A 3-pixel row takes 12 bytes after padding, so three rows need 36 where the image was made for
  // 24.
  EXPECT_FALSE(with([](BitmapInfoHeader& h) { h.biHeight = 3; }));  // more rows than the block holds
  EXPECT_FALSE(EngineCanRead(nullptr, good.bits()));
}

}  // namespace
}  // namespace huetrim
