// The integer arithmetic of the printed size, the placement on the page and
// the paper preview.
#include "ops/print_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace huetrim;

namespace {

// A4 at 600 dpi, printable area of a typical laser printer.
constexpr std::int64_t kR = 600;
constexpr std::int64_t kPageW = 4760;
constexpr std::int64_t kPageH = 6779;

TEST(PrintLayout, OneToOneAt600Dpi) {
  // 600 pixels at magnification 100 are 25.4 mm, kept as 25 mm, printed as
  // (25 × 6000 + 127) div 254 dots.
  EXPECT_EQ(LengthFromMagnification(100, 600, kR), 25);
  EXPECT_EQ(MmToPrintDots(25, kR), 591);
  EXPECT_EQ(MmToDots(25, kR), 590);
  // Deriving back from 25 mm rounds to 98: the magnification field keeps 100
  // only because a change of size is not derived back from itself.
  EXPECT_EQ(MagnificationFromLength(25, 600, kR), 98);
}

TEST(PrintLayout, DocumentSize) {
  EXPECT_EQ(DocumentLengthMm(1000, 3937), 254);
  EXPECT_EQ(DocumentLengthMm(500, 3937), 127);
  EXPECT_EQ(DocumentMagnification(254, 1000, kR), 600);
  EXPECT_EQ(MagnificationFromLength(254, 1000, kR), 600);
  EXPECT_EQ(PelsPerMetreToDpi(3937), 100);
  EXPECT_EQ(PelsPerMetreToDpi(2835), 72);
}

struct Conversion {
  std::int64_t mm, dots, printDots;
};

TEST(PrintLayout, ConversionsTruncateTowardZero) {
  const Conversion cases[] = {{0, 0, 0},        {1, 23, 24},       {-1, -23, -23},
                              {-5, -118, -117}, {100, 2362, 2362}, {-100, -2362, -2361}};
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.mm);
    EXPECT_EQ(MmToDots(c.mm, kR), c.dots);
    EXPECT_EQ(MmToPrintDots(c.mm, kR), c.printDots);
  }
  EXPECT_EQ(DotsToMm(4760, kR), 201);
  EXPECT_EQ(DotsToMm(-300, kR), -12);
  EXPECT_EQ(RoundedDotsToMm(100, kR), 4);    // 4.23
  EXPECT_EQ(RoundedDotsToMm(165, 300), 14);  // 13.97
}

TEST(PrintLayout, ZeroDivisorsGiveZero) {
  EXPECT_EQ(DotsToMm(100, 0), 0);
  EXPECT_EQ(MagnificationFromLength(25, 0, kR), 0);
  EXPECT_EQ(LengthFromMagnification(100, 600, 0), 0);
  EXPECT_EQ(DocumentLengthMm(1000, 0), 0);
  EXPECT_EQ(DocumentMagnification(25, 0, kR), 0);
  EXPECT_EQ(PreviewScale(0, 0, 281, 305), 0);
  EXPECT_EQ(DragMarginMm(10, 0, kR), 0);
  EXPECT_EQ(RoundedDotsToMm(100, 0), 0);
}

TEST(PrintLayout, PositionModes) {
  const Margins start{7, 9};
  const std::int64_t w = 50, h = 30;  // mm
  const std::int64_t right = ((kPageW - MmToDots(w, kR)) * 254) / 6000;
  const std::int64_t bottom = ((kPageH - MmToDots(h, kR)) * 254) / 6000;
  const std::int64_t midX = ((kPageW - MmToDots(w, kR)) * 127) / 6000;
  const std::int64_t midY = ((kPageH - MmToDots(h, kR)) * 127) / 6000;
  const Margins expected[] = {{0, 0},    {right, 0}, {0, bottom},  {right, bottom},
                              {7, midY}, {midX, 9},  {midX, midY}, {7, 9}};
  for (int mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(PositionMargins(mode, start, w, h, kPageW, kPageH, kR), expected[mode]);
  }
  // Top right: the picture's right edge meets the page's within a millimetre.
  const double pageMm = static_cast<double>(kPageW) * 25.4 / kR;
  const double rightEdge = static_cast<double>(right + w);
  EXPECT_LE(rightEdge, pageMm);
  EXPECT_GT(rightEdge, pageMm - 1.0);
  // A picture larger than the page gets a negative margin.
  EXPECT_LT(PositionMargins(1, start, 300, h, kPageW, kPageH, kR).left, 0);
}

TEST(PrintLayout, PreviewFillsSevenEighthsOfTheLongerSide) {
  const std::int64_t portrait = PreviewScale(kPageW, kPageH, 281, 305);
  const LayoutRect p = PaperShape(kPageW, kPageH, portrait, 281, 305);
  EXPECT_EQ(p.height, 305 * 7 / 8);
  EXPECT_EQ(p.top, (305 - p.height) / 2);
  EXPECT_EQ(p.left, (281 - p.width) / 2);

  const std::int64_t landscape = PreviewScale(kPageH, kPageW, 281, 305);
  const LayoutRect l = PaperShape(kPageH, kPageW, landscape, 281, 305);
  EXPECT_EQ(l.width, 281 * 7 / 8);
  EXPECT_LT(l.height, l.width);
}

TEST(PrintLayout, PictureIsCutToThePaper) {
  const std::int64_t s = PreviewScale(kPageW, kPageH, 281, 305);
  const LayoutRect paper = PaperShape(kPageW, kPageH, s, 281, 305);
  const LayoutRect whole = PictureShape(10, 10, 50, 30, kR, s, paper.width, paper.height);
  EXPECT_EQ(whole.left, ScaleToPreview(MmToDots(10, kR), s));
  EXPECT_EQ(whole.width, ScaleToPreview(MmToDots(50, kR), s));

  // Starting 20 mm left of the paper: only the part on the paper remains.
  const LayoutRect left = PictureShape(-20, 10, 50, 30, kR, s, paper.width, paper.height);
  EXPECT_EQ(left.left, 0);
  EXPECT_EQ(left.width, whole.width + ScaleToPreview(MmToDots(-20, kR), s));

  // Running past the right and bottom edges.
  const LayoutRect far = PictureShape(180, 260, 50, 30, kR, s, paper.width, paper.height);
  EXPECT_EQ(far.left + far.width, paper.width);
  EXPECT_EQ(far.top + far.height, paper.height);

  // Wholly off the paper: nothing to show.
  const LayoutRect off = PictureShape(-100, 10, 50, 30, kR, s, paper.width, paper.height);
  EXPECT_EQ(off.width, 0);
}

TEST(PrintLayout, PrintRectRounds) {
  EXPECT_EQ(PrintRect(10, -5, 25, 13, kR), (LayoutRect{236, -117, 591, 307}));
}

TEST(PrintLayout, DragMarginInvertsThePreviewScale) {
  const std::int64_t s = PreviewScale(kPageW, kPageH, 281, 305);
  for (const std::int64_t mm : {0, 10, 57, 150, -30}) {
    SCOPED_TRACE(mm);
    const std::int64_t offset = ScaleToPreview(MmToDots(mm, kR), s);
    // One preview pixel is about a millimetre here, and both ways truncate.
    EXPECT_LE(std::abs(DragMarginMm(offset, s, kR) - mm), 2);
  }
  EXPECT_EQ(DragMarginMm(0, s, kR), 0);
}

}  // namespace
