// The integer arithmetic of printing: millimetres and printer dots at a
// resolution r (dots per inch), the magnification that ties the printed size
// to the image's pixels, the placement modes on the page and the layout of
// the small paper preview.
//
// Every division truncates toward zero (C++ integer division), so negative
// margins convert the same way as positive ones. Values are 64 bits wide so
// that no product of a size, a resolution and a magnification can overflow;
// every result that fits in 32 bits is the one the 32-bit formula gives.
// Where a divisor would be zero (no resolution, an empty image, an empty
// page) the result is 0 instead of a fault.
#pragma once

#include <cstdint>

namespace huetrim {

// (mm × r × 10) div 254: the preview's and the placement's conversion.
std::int64_t MmToDots(std::int64_t mm, std::int64_t r);
// (mm × r × 10 + 127) div 254: the conversion used for printing.
std::int64_t MmToPrintDots(std::int64_t mm, std::int64_t r);
// (dots × 254) div (r × 10).
std::int64_t DotsToMm(std::int64_t dots, std::int64_t r);

// The magnification (100: one image pixel per printer dot) that gives a
// length of mm for pixels image pixels, rounded.
std::int64_t MagnificationFromLength(std::int64_t mm, std::int64_t pixels, std::int64_t r);
// The length in mm of pixels image pixels at magnification m, rounded.
std::int64_t LengthFromMagnification(std::int64_t m, std::int64_t pixels, std::int64_t r);

// The image's own physical length: (pixels × 1000) div pels per metre.
std::int64_t DocumentLengthMm(std::int64_t pixels, std::int64_t pelsPerMetre);
// The magnification of the image's own size: ((r × mm × 1000) div 254) div pixels.
std::int64_t DocumentMagnification(std::int64_t widthMm, std::int64_t pixels, std::int64_t r);

// A length in dots at the printer converted to whole millimetres, rounded to
// nearest with ties to even: round(dots × 25.4 ÷ r).
std::int64_t RoundedDotsToMm(std::int64_t dots, std::int64_t r);
// round(pels per metre × 0.0254), ties to even: the image's dots per inch.
std::int64_t PelsPerMetreToDpi(std::int64_t pelsPerMetre);

// Preview scale s in 16.16 fixed point (preview pixels per printer dot ×
// 65536): the paper fills seven eighths of the bevel in its longer direction.
std::int64_t PreviewScale(std::int64_t pageWidth, std::int64_t pageHeight, std::int64_t bevelWidth,
                          std::int64_t bevelHeight);
// (dots × s) / 65536.
std::int64_t ScaleToPreview(std::int64_t dots, std::int64_t s);

struct LayoutRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

// The paper shape for a page of pageWidth × pageHeight dots, centred in the
// bevel; left and top are relative to the bevel.
LayoutRect PaperShape(std::int64_t pageWidth, std::int64_t pageHeight, std::int64_t s, std::int64_t bevelWidth,
                      std::int64_t bevelHeight);

// The picture shape on the paper (relative to the paper's top-left corner):
// margins and sizes in mm converted to dots and scaled, then cut to the part
// that lies on the paper. A picture wholly off the paper gets no size.
LayoutRect PictureShape(std::int64_t leftMm, std::int64_t topMm, std::int64_t widthMm, std::int64_t heightMm,
                        std::int64_t r, std::int64_t s, std::int64_t paperWidth, std::int64_t paperHeight);

// Where the picture is printed, in printer dots from the printable area's
// top-left corner (all four values rounded to nearest).
LayoutRect PrintRect(std::int64_t leftMm, std::int64_t topMm, std::int64_t widthMm, std::int64_t heightMm,
                     std::int64_t r);

// Position modes: 0 top left, 1 top right, 2 bottom left, 3 bottom right,
// 4 centred vertically, 5 centred horizontally, 6 centred on the page,
// 7 free. The margins the mode gives; margins a mode leaves alone keep the
// values passed in.
struct Margins {
  std::int64_t left = 0;
  std::int64_t top = 0;
  friend bool operator==(const Margins&, const Margins&) = default;
};
Margins PositionMargins(int mode, Margins current, std::int64_t widthMm, std::int64_t heightMm, std::int64_t pageWidth,
                        std::int64_t pageHeight, std::int64_t r);

// The margin in mm for a picture dragged to offset preview pixels from the
// paper's edge: ((offset × 65536) div s × 254) div (r × 10).
std::int64_t DragMarginMm(std::int64_t offset, std::int64_t s, std::int64_t r);

}  // namespace huetrim
