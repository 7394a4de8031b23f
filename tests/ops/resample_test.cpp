/*
 * Checks the resampler pixel by pixel and the resize requests built on top of it. Random images
 * are resampled in several depths and sizes, and the results, read through DibLock, are compared
 * with slow reference calculations written here. The speed method must pick source pixels and keep
 * depth and table, while the quality method must average windows and return 24 bits. Generators
 * have fixed seeds, so a failure repeats. The remaining tests use small hand-made images for
 * progress calls, refusals, rounding and dialog values, with expected numbers written out.
 */
#include "ops/resample.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace huetrim {
namespace {

// One pixel in the byte order of a 24-bit row. The defaulted comparison lets whole pixels be used
// in ASSERT_EQ.
struct Bgr {
  int b, g, r;
  friend bool operator==(const Bgr&, const Bgr&) = default;
};

// Reads a palette index from a packed row. The leftmost pixel sits in the highest bits: with 4
// bits, x = 0 is the upper half of byte 0; with 1 bit, x = 13 is byte 1 shifted right by 2. Every
// depth other than 8 and 4 is treated as 1 bit, so 24-bit images must not come here.
unsigned IndexAt(const DibLock& lock, int x, int y) {
  const std::uint8_t* row = lock.row(y);
  switch (lock.header().biBitCount) {
    case 8:
      return row[x];
    case 4:
      return (x & 1) != 0 ? (row[x / 2] & 0x0Fu) : (row[x / 2] >> 4);
    default:
      return (row[x / 8] >> (7 - x % 8)) & 1u;
  }
}

// Gives the colour for any of the tested depths, so paletted sources and 24-bit results can be
// compared directly. The index is not checked against the table's length.
Bgr ColourAt(const DibLock& lock, int x, int y) {
  if (lock.header().biBitCount == 24) {
    const std::uint8_t* p = lock.row(y) + 3 * x;
    return {p[0], p[1], p[2]};
  }
  const RgbQuad q = lock.table()[IndexAt(lock, x, y)];
  return {q.rgbBlue, q.rgbGreen, q.rgbRed};
}

// An image of random pixels (and, for palette images, a random table).
DibImage RandomImage(int width, int height, std::uint16_t bits, std::mt19937& rng) {
  // The generator is taken by reference, so successive images differ while the whole sequence
  // stays repeatable.
  DibImage image = DibImage::create(width, height, bits);
  DibLock lock(image);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint32_t i = 0; i < lock.entries(); ++i) {
    lock.table()[i] = {static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
                       static_cast<std::uint8_t>(byte(rng)), 0};
  }
  // Fills whole rows including padding and unused trailing bits, so a resampler that let them into
  // its result would be noticed.
  for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
    lock.pixels()[i] = static_cast<std::uint8_t>(byte(rng));
  }
  return image;
}

// Sixteenth-pixel windows and the area-weighted average, written out as
// plainly as possible to check the resampler against.
std::vector<std::pair<std::int64_t, std::int64_t>> ReferenceWindows(std::int64_t s, std::int64_t d) {
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  std::int64_t previous = 0;
  for (std::int64_t k = 0; k < d; ++k) {
    // End of destination pixel k in sixteenths of a source pixel, rounded down. The start is the
    // previous end, so the spans join without gaps.
    const std::int64_t e = 16 * (k + 1) * s / d;
    const std::int64_t m = (previous + e) / 2;
    const std::int64_t f = m % 16;
    // Pushes the centre's fraction away from the middle of a source pixel by half its distance,
    // within 0 to 15: 4 becomes 2, 12 becomes 14 and 8 stays. This makes a window lean towards a
    // single pixel.
    const std::int64_t fp = std::clamp<std::int64_t>(f + (f - 8) / 2, 0, 15);
    const std::int64_t c = m - f + fp;
    // The window is one source pixel wide at any scale, and narrower where the image's edge cuts
    // it. From 8 to 4 pixels, the first centre is 16 and the window 8 to 24, half of each of two
    // pixels.
    windows.emplace_back(std::max<std::int64_t>(c - 8, 0), std::min<std::int64_t>(c + 8, 16 * s));
    previous = e;
  }
  return windows;
}

Bgr ReferenceQuality(const DibLock& src, const std::pair<std::int64_t, std::int64_t>& wx,
                     const std::pair<std::int64_t, std::int64_t>& wy) {
  std::int64_t sum[3] = {0, 0, 0};
  for (std::int64_t y = 0; y < src.header().biHeight; ++y) {
    // Overlap of source row y with the window, in sixteenths. Zero or less means they do not
    // touch, and the inner loop is then skipped.
    const std::int64_t oy = std::min(wy.second, 16 * y + 16) - std::max(wy.first, 16 * y);
    for (std::int64_t x = 0; x < src.header().biWidth && oy > 0; ++x) {
      const std::int64_t ox = std::min(wx.second, 16 * x + 16) - std::max(wx.first, 16 * x);
      if (ox > 0) {
        const Bgr c = ColourAt(src, static_cast<int>(x), static_cast<int>(y));
        // The weight is the overlapping area; a pixel wholly inside the window counts 16 * 16 =
        // 256.
        sum[0] += c.b * ox * oy;
        sum[1] += c.g * ox * oy;
        sum[2] += c.r * ox * oy;
      }
    }
  }
  std::int64_t area = (wx.second - wx.first) * (wy.second - wy.first);
  // An empty window has zero sums, so dividing by 1 yields black instead of a division by zero.
  area = area == 0 ? 1 : area;
  return {static_cast<int>(sum[0] / area), static_cast<int>(sum[1] / area), static_cast<int>(sum[2] / area)};
}

// The parameter is the source's bits per pixel, and each TEST_P below runs once per depth.
class Depths : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Depths, NearestKeepsDepthTableAndPicksFlooredSourcePixels) {
  std::mt19937 rng(GetParam());
  // Odd widths so that packed rows end inside a byte.
  for (const auto& [sw, sh, dw, dh] :
       std::vector<std::array<int, 4>>{{13, 3, 7, 5}, {5, 4, 21, 9}, {1, 1, 3, 2}, {33, 7, 33, 7}}) {
    DibImage src = RandomImage(sw, sh, GetParam(), rng);
    DibImage dst = ResampleDib(src, dw, dh, kResampleSpeed);
    ASSERT_FALSE(dst.empty());
    DibLock s(src);
    DibLock d(dst);
    EXPECT_EQ(d.header().biBitCount, GetParam());
    EXPECT_EQ(d.header().biWidth, dw);
    EXPECT_EQ(d.header().biHeight, dh);
    EXPECT_EQ(d.header().biSizeImage, 0u);
    // Equal sizes mean header and table are kept whole, which also makes the table comparison
    // below meaningful.
    ASSERT_EQ(GlobalSize(dst.info()), GlobalSize(src.info()));
    EXPECT_EQ(std::memcmp(d.table(), s.table(), 4 * s.entries()), 0);
    // Asserted before any pixel is read, because the loops rely on the result having full padded
    // rows.
    ASSERT_EQ(d.pixelBytes(), RowStride(dw, GetParam()) * static_cast<std::uint64_t>(dh));
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) {
        // Floored mapping: from 13 to 7 columns, x = 6 reads source column 78 / 7 = 11.
        const int sx = x * sw / dw;
        const int sy = y * sh / dh;
        if (GetParam() == 24) {
          ASSERT_EQ(ColourAt(d, x, y), ColourAt(s, sx, sy)) << x << "," << y;
        } else {
          // Indices are compared rather than colours, since two random table entries could hold
          // the same colour and hide a wrong index.
          ASSERT_EQ(IndexAt(d, x, y), IndexAt(s, sx, sy)) << x << "," << y;
        }
      }
    }
  }
}

TEST_P(Depths, QualityMatchesTheWindowedAverageAndGivesTwentyFourBits) {
  std::mt19937 rng(100u + GetParam());
  // The pairs cover equal size, exact half, enlarging, uneven shrinking, a single result pixel,
  // opposite extremes per axis and a single source pixel.
  for (const auto& [sw, sh, dw, dh] : std::vector<std::array<int, 4>>{
           {7, 5, 7, 5}, {8, 6, 4, 3}, {5, 3, 12, 8}, {9, 7, 3, 2}, {3, 2, 1, 1}, {2, 3, 31, 1}, {1, 1, 4, 4}}) {
    DibImage src = RandomImage(sw, sh, GetParam(), rng);
    DibImage dst = ResampleDib(src, dw, dh, kResampleQuality);
    ASSERT_FALSE(dst.empty());
    DibLock s(src);
    DibLock d(dst);
    // The info block is the bare header: 24-bit results carry no colour table.
    EXPECT_EQ(GlobalSize(dst.info()), kInfoHeaderSize);
    EXPECT_EQ(d.header().biBitCount, 24);
    EXPECT_EQ(d.header().biClrUsed, 0u);
    EXPECT_EQ(d.header().biSizeImage, 0u);
    ASSERT_EQ(d.pixelBytes(), RowStride(dw, 24) * static_cast<std::uint64_t>(dh));
    // The axes are independent, so one list of windows per axis serves all pixels.
    const auto wx = ReferenceWindows(sw, dw);
    const auto wy = ReferenceWindows(sh, dh);
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) {
        ASSERT_EQ(ColourAt(d, x, y),
                  ReferenceQuality(s, wx[static_cast<std::size_t>(x)], wy[static_cast<std::size_t>(y)]))
            << sw << "x" << sh << "->" << dw << "x" << dh << " at " << x << "," << y;
      }
    }
  }
}

// The type is spelled out because the plain numbers would be int, not the fixture's parameter
// type.
INSTANTIATE_TEST_SUITE_P(AllDepths, Depths, ::testing::Values<std::uint16_t>(1, 4, 8, 24));

TEST(Resample, NearestRepeatsAtThreeHundredAndSkipsAtThirtyThreePercent) {
  DibImage src = DibImage::create(10, 1, 8);
  {
    DibLock s(src);
    for (int x = 0; x < 10; ++x) {
      // Each pixel stores its own column, so a result byte tells which source column was read.
      s.row(0)[x] = static_cast<std::uint8_t>(x);
    }
  }
  DibImage big = ResampleDib(src, 30, 3, kResampleSpeed);
  DibImage small = ResampleDib(src, 3, 1, kResampleSpeed);
  DibLock b(big);
  DibLock sm(small);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 30; ++x) {
      EXPECT_EQ(b.row(y)[x], x / 3);
    }
  }
  EXPECT_EQ(sm.row(0)[0], 0);
  // Columns are floored: 1 * 10 / 3 = 3, and 2 * 10 / 3 = 6 for the next one.
  EXPECT_EQ(sm.row(0)[1], 3);
  EXPECT_EQ(sm.row(0)[2], 6);
}

TEST(Resample, QualityAtHalfAveragesBlocksAndAtFullSizeCopies) {
  std::mt19937 rng(7);
  DibImage src = RandomImage(8, 6, 24, rng);
  DibImage half = ResampleDib(src, 4, 3, kResampleQuality);
  DibImage same = ResampleDib(src, 8, 6, kResampleQuality);
  DibLock s(src);
  DibLock h(half);
  DibLock f(same);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Six bytes are two source pixels, so this sums one channel of a 2 x 2 block. All four
        // weigh the same, and the mean is truncated like the reference.
        const int sum = s.row(2 * y)[6 * x + c] + s.row(2 * y)[6 * x + 3 + c] + s.row(2 * y + 1)[6 * x + c] +
                        s.row(2 * y + 1)[6 * x + 3 + c];
        EXPECT_EQ(h.row(y)[3 * x + c], sum / 4);
      }
    }
  }
  for (int y = 0; y < 6; ++y) {
    // 8 pixels of 3 bytes fill a row of 24 bytes exactly, with no padding to leave out.
    EXPECT_EQ(std::memcmp(f.row(y), s.row(y), 24), 0);
  }
}

// Windows at the border are cut, so the sum must be divided by the cut area. From 5 to 13 columns
// the first window is 0 to 9; dividing by 16 would turn 200 into 112.
TEST(Resample, QualityEdgesOfAFlatImageKeepTheirColour) {
  DibImage src = DibImage::create(5, 4, 24);
  {
    DibLock s(src);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 5; ++x) {
        std::memcpy(s.row(y) + 3 * x, "\xC8\x64\x32", 3);
      }
    }
  }
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{13, 9}, {2, 3}, {7, 1}}) {
    DibImage dst = ResampleDib(src, w, h, kResampleQuality);
    DibLock d(dst);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(ColourAt(d, x, y), (Bgr{200, 100, 50})) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

// Global because the callback is a plain function without a context argument. It has to be cleared
// before each recorded run.
std::vector<std::array<std::int32_t, 3>> g_progress;
std::int32_t RecordProgress(std::int32_t done, std::int32_t total, std::int32_t reserved) {
  g_progress.push_back({done, total, reserved});
  return 1;  // ignored
}

// Rows 0, 3 and so on up to 117 give 40 calls, and a closing call of 1 out of 1 follows. Both
// methods must report the same sequence, counted in destination rows.
TEST(Resample, ProgressEveryThirdRowOfAHundredAndTwentyThenDone) {
  std::vector<std::array<std::int32_t, 3>> expected;
  for (int r = 0; r < 120; r += 3) {
    expected.push_back({r, 120, 0});
  }
  expected.push_back({1, 1, 0});
  DibImage src = DibImage::create(4, 4, 8);
  for (const int method : {kResampleSpeed, kResampleQuality}) {
    g_progress.clear();
    ASSERT_FALSE(ResampleDib(src, 2, 120, method, RecordProgress).empty());
    EXPECT_EQ(g_progress, expected) << "method " << method;
  }
}

TEST(Resample, RefusesBadSizesMethodsAndBrokenSources) {
  DibImage src = DibImage::create(4, 4, 24);
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  for (const auto& [w, h, m] :
       std::vector<std::array<int, 3>>{{0, 4, 0}, {4, 0, 1}, {-1, 4, 0}, {4, 4, 2}, {4, 4, -1}}) {
    // The same two handles serve all cases, so a refusal that wrote to either would be caught.
    EXPECT_EQ(ResampleDib(src.info(), src.bits(), w, h, m, nullptr, &info, &bits), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
  }
  // A pixel block shorter than the header announces.
  DibImage truncated(GlobalBlock::duplicate(src.info()), GlobalBlock::allocate(10));
  EXPECT_TRUE(ResampleDib(truncated, 2, 2, kResampleQuality).empty());
  // A compressed source.
  DibImage rle = DibImage::create(4, 4, 8);
  // Only the header is changed. The temporary lock ends with the statement, before the image is
  // resampled.
  DibLock(rle).header().biCompression = kBiRle8;
  EXPECT_TRUE(ResampleDib(rle, 2, 2, kResampleSpeed).empty());
}

TEST(Resample, ShortColourTableReadsBlackForIndicesPastIt) {
  DibImage src = DibImage::create(2, 1, 8);
  {
    DibLock s(src);
    s.header().biClrUsed = 1;
    s.table()[0] = {10, 20, 30, 0};
    s.row(0)[0] = 0;
    s.row(0)[1] = 200;
  }
  // At equal size every window covers exactly one pixel, so the second result pixel shows what
  // index 200 alone turns into.
  DibImage dst = ResampleDib(src, 2, 1, kResampleQuality);
  DibLock d(dst);
  EXPECT_EQ(ColourAt(d, 0, 0), (Bgr{10, 20, 30}));
  EXPECT_EQ(ColourAt(d, 1, 0), (Bgr{0, 0, 0}));
}

TEST(ResizeImage, RoundsRelativeValuesToNearestEvenAndRefusesZero) {
  // h is in 1/6400 of the width for codes 0 and 1, so 3200 is half, and in pixels for codes 2 and
  // 3.
  struct Case {
    int width;
    std::uint32_t h;
    int code;
    int expected;  // 0: refused
  };
  const std::vector<Case> cases = {
      {3, 3200, 0, 2},     // 1.5 → 2
      {5, 3200, 1, 2},     // 2.5 → 2
      {7, 3200, 0, 4},     // 3.5 → 4
      {1, 3200, 0, 0},     // 0.5 → 0: refused
      {1, 100000, 1, 10},  // limited to 65535: 10.24 → 10
      {3, 9, 2, 9},        // absolute pixels
      {3, 0, 3, 0},
  };
  for (const Case& c : cases) {
    DibImage src = DibImage::create(c.width, 2, 24);
    const HGLOBAL before = src.info();
    // The vertical value keeps the height at 2 in either unit, leaving the width as the one thing
    // under test.
    ResizeOutcome out = ResizeImage(src, c.h, c.code >= 2 ? 2u : 6400u, c.code);
    // The source keeps its handle, as the result is delivered in a separate image.
    EXPECT_EQ(src.info(), before);
    if (c.expected == 0) {
      EXPECT_FALSE(out);
      EXPECT_EQ(out.refusal, ResizeRefusal::ZeroSize);
    } else {
      ASSERT_TRUE(out) << ResizeRefusalText(out.refusal);
      DibLock d(out.image);
      EXPECT_EQ(d.header().biWidth, c.expected);
      EXPECT_EQ(d.header().biHeight, 2);
      EXPECT_EQ(d.header().biBitCount, 24);
    }
  }
  DibImage src = DibImage::create(4, 4, 4);
  EXPECT_EQ(ResizeImage(src, 6400, 6400, 4).refusal, ResizeRefusal::BadRequest);
  EXPECT_EQ(ResizeImage(DibImage{}, 6400, 6400, 0).refusal, ResizeRefusal::NoImage);
  ResizeOutcome quality = ResizeImage(src, 6400, 3200, 1);
  ASSERT_TRUE(quality);
  // The source has 4 bits, so 24 bits show that code 1 selected the quality method.
  EXPECT_EQ(DibLock(quality.image).header().biBitCount, 24);
  EXPECT_EQ(DibLock(quality.image).header().biHeight, 2);
}

TEST(ResizeImage, DialogValuesBecomeRequests) {
  // 400 % of a 100 × 50 image in percent mode: 25600 each.
  ResizeRequest r = ResizeRequestFromDialog(1, 0, 400, 200, 100, 50);
  EXPECT_EQ(r.horizontal, 25600u);
  EXPECT_EQ(r.vertical, 25600u);
  EXPECT_EQ(r.code, 1);
  // 3000 pixels of a 100-pixel width in percent mode is limited to 65535.
  r = ResizeRequestFromDialog(0, 0, 3000, 50, 100, 50);
  EXPECT_EQ(r.horizontal, 65535u);
  EXPECT_EQ(r.vertical, 6400u);
  // 2 of 3 pixels: round(4266.67).
  EXPECT_EQ(ResizeRequestFromDialog(0, 0, 2, 3, 3, 3).horizontal, 4267u);
  r = ResizeRequestFromDialog(1, 1, 3000, 7, 100, 50);
  // In pixel mode the numbers pass through unscaled.
  EXPECT_EQ(r.horizontal, 3000u);
  EXPECT_EQ(r.vertical, 7u);
  EXPECT_EQ(r.code, 3);
}

}  // namespace
}  // namespace huetrim
