/*
 * Converts between whole millimetres, printer dots and preview pixels for printing, and keeps no
 * state between calls. PreviewScale comes first: its factor s goes into PaperShape, PictureShape
 * and DragMarginMm, and the paper size from PaperShape bounds the picture in PictureShape.
 * PositionMargins and PrintRect work at the printer's resolution and need no s. Preview and
 * placement truncate through MmToDots while PrintRect rounds, so the same length can differ by one
 * dot between them.
 */
#include "ops/print_layout.h"

#include <cmath>

namespace huetrim {

namespace {

std::int64_t Div(std::int64_t a, std::int64_t b) {
  return b == 0 ? 0 : a / b;
}

// Rounds to nearest with ties to even (the default floating-point mode).
std::int64_t RoundEven(double v) {
  return static_cast<std::int64_t>(std::nearbyint(v));
}

}  // namespace

std::int64_t MmToDots(std::int64_t mm, std::int64_t r) {
  return (mm * r * 10) / 254;
}

std::int64_t MmToPrintDots(std::int64_t mm, std::int64_t r) {
  // Adding 127, half the divisor, rounds a positive length: 1 mm at 600 dpi gives 6127 / 254 = 24
  // dots, where MmToDots gives 23.
  return (mm * r * 10 + 127) / 254;
}

std::int64_t DotsToMm(std::int64_t dots, std::int64_t r) {
  return Div(dots * 254, r * 10);
}

std::int64_t MagnificationFromLength(std::int64_t mm, std::int64_t pixels, std::int64_t r) {
  // Half the divisor is added before dividing, to round. 100 mm for 1181 pixels at 300 dpi gives
  // 30149987 / 299974 = 100, and LengthFromMagnification turns that back into 100 mm.
  return Div(r * mm * 1000 + (pixels * 254) / 2, pixels * 254);
}

std::int64_t LengthFromMagnification(std::int64_t m, std::int64_t pixels, std::int64_t r) {
  return Div(pixels * 254 * m + (r * 1000) / 2, r * 1000);
}

std::int64_t DocumentLengthMm(std::int64_t pixels, std::int64_t pelsPerMetre) {
  return Div(pixels * 1000, pelsPerMetre);
}

std::int64_t DocumentMagnification(std::int64_t widthMm, std::int64_t pixels, std::int64_t r) {
  return Div((r * widthMm * 1000) / 254, pixels);
}

std::int64_t RoundedDotsToMm(std::int64_t dots, std::int64_t r) {
  // Div can't guard this floating-point division; with r = 0 the quotient would be infinite or
  // NaN, and converting that to an integer is undefined.
  return r == 0 ? 0 : RoundEven(static_cast<double>(dots) * 25.4 / static_cast<double>(r));
}

std::int64_t PelsPerMetreToDpi(std::int64_t pelsPerMetre) {
  return RoundEven(static_cast<double>(pelsPerMetre) * 0.0254);
}

std::int64_t PreviewScale(std::int64_t pageWidth, std::int64_t pageHeight, std::int64_t bevelWidth,
                          std::int64_t bevelHeight) {
  if (pageWidth > pageHeight) {
    return Div(bevelWidth * 57344, pageWidth);
  }
  // 57344 is 7/8 of 65536. A 6800-dot page height in a 200-pixel bevel gives s = 1686, which
  // scales back to 174 pixels. Square pages also come here.
  return Div(bevelHeight * 57344, pageHeight);
}

std::int64_t ScaleToPreview(std::int64_t dots, std::int64_t s) {
  return (dots * s) / 65536;
}

LayoutRect PaperShape(std::int64_t pageWidth, std::int64_t pageHeight, std::int64_t s, std::int64_t bevelWidth,
                      std::int64_t bevelHeight) {
  LayoutRect paper;
  paper.width = ScaleToPreview(pageWidth, s);
  paper.height = ScaleToPreview(pageHeight, s);
  paper.left = (bevelWidth - paper.width) / 2;
  paper.top = (bevelHeight - paper.height) / 2;
  return paper;
}

LayoutRect PictureShape(std::int64_t leftMm, std::int64_t topMm, std::int64_t widthMm, std::int64_t heightMm,
                        std::int64_t r, std::int64_t s, std::int64_t paperWidth, std::int64_t paperHeight) {
  LayoutRect shape;
  shape.left = ScaleToPreview(MmToDots(leftMm, r), s);
  shape.top = ScaleToPreview(MmToDots(topMm, r), s);
  shape.width = ScaleToPreview(MmToDots(widthMm, r), s);
  shape.height = ScaleToPreview(MmToDots(heightMm, r), s);
  if (shape.left < 0) {
    // Takes the overhang off the width before left becomes 0, so the right edge stays put for the
    // next test: left -10, width 50 becomes left 0, width 40.
    shape.width -= -shape.left;
    shape.left = 0;
  }
  if (paperWidth < shape.left + shape.width) {
    // Goes negative when left lies beyond the paper; the clamp to 0 below relies on that.
    shape.width = paperWidth - shape.left;
  }
  if (shape.top < 0) {
    shape.height -= -shape.top;
    shape.top = 0;
  }
  if (paperHeight < shape.top + shape.height) {
    shape.height = paperHeight - shape.top;
  }
  // A picture that lies wholly off the paper has nothing to show.
  if (shape.width < 0) {
    shape.width = 0;
  }
  if (shape.height < 0) {
    shape.height = 0;
  }
  return shape;
}

LayoutRect PrintRect(std::int64_t leftMm, std::int64_t topMm, std::int64_t widthMm, std::int64_t heightMm,
                     std::int64_t r) {
  return LayoutRect{MmToPrintDots(leftMm, r), MmToPrintDots(topMm, r), MmToPrintDots(widthMm, r),
                    MmToPrintDots(heightMm, r)};
}

Margins PositionMargins(int mode, Margins current, std::int64_t widthMm, std::int64_t heightMm, std::int64_t pageWidth,
                        std::int64_t pageHeight, std::int64_t r) {
  const std::int64_t wd = MmToDots(widthMm, r);
  const std::int64_t hd = MmToDots(heightMm, r);
  const std::int64_t right = Div((pageWidth - wd) * 254, r * 10);
  const std::int64_t bottom = Div((pageHeight - hd) * 254, r * 10);
  // 127 is half of 254, so this halves the free space in the same division. A picture larger than
  // the page gives negative margins.
  const std::int64_t centreX = Div((pageWidth - wd) * 127, r * 10);
  const std::int64_t centreY = Div((pageHeight - hd) * 127, r * 10);
  Margins m = current;
  switch (mode) {
    case 0:
      m = {0, 0};
      break;
    case 1:
      m = {right, 0};
      break;
    case 2:
      m = {0, bottom};
      break;
    case 3:
      m = {right, bottom};
      break;
    case 4:
      m.top = centreY;
      break;
    case 5:
      m.left = centreX;
      break;
    case 6:
      m = {centreX, centreY};
      break;
    default:
      break;
  }
  return m;
}

std::int64_t DragMarginMm(std::int64_t offset, std::int64_t s, std::int64_t r) {
  // Undoes the preview scale first, then converts dots to millimetres: offset 87 at s = 1686 and
  // 600 dpi is 3381 dots, then 143 mm.
  return Div(Div(offset * 65536, s) * 254, r * 10);
}

}  // namespace huetrim
