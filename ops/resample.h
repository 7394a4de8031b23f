// Resampling of a DibImage to a new pixel size, and the resize command's
// document step.
//
// Method 0 (speed) is nearest neighbour and keeps the bit depth and colour
// table; method 1 (quality) interpolates between the two nearest source
// pixels on each axis, with weights in sixteenths of a pixel, and always
// gives a 24-bit image without a colour table.
#pragma once

#include "image/dib.h"
#include "image/progress.h"

#include <cstdint>
#include <string>

namespace huetrim {

inline constexpr int kResampleSpeed = 0;
inline constexpr int kResampleQuality = 1;

// The largest value of a resize request (a pixel count, or a scale factor in
// 1/6400 units); requests travel in 16 bits.
inline constexpr std::uint32_t kResizeValueMax = 65535;
// Scale factors are in units of 1/6400: 6400 is 100 %.
inline constexpr std::uint32_t kResizeUnit = 6400;

// Resamples the image (info, bits) to width × height. On success returns 0
// and stores two new blocks, owned by the caller, in *newInfo and *newBits.
// Returns -1 and creates nothing when the size is below 1, the method is not
// 0 or 1, the source is not an uncompressed 1-, 4-, 8- or 24-bit image whose
// blocks hold what its header announces, or the memory cannot be had.
// The source blocks are only read. progress, when given, is called after
// every (height div 50 + 1)-th destination row with (row, height, 0) and at
// the end with (1, 1, 0); its result is ignored.
int ResampleDib(HGLOBAL info, HGLOBAL bits, std::int32_t width, std::int32_t height, int method,
                FileProgressCallback progress, HGLOBAL* newInfo, HGLOBAL* newBits);

// The same on a DibImage; an empty image on refusal.
DibImage ResampleDib(const DibImage& source, std::int32_t width, std::int32_t height, int method,
                     FileProgressCallback progress = nullptr);

// round(numerator / denominator) with ties to even, for a non-negative
// numerator and a positive denominator.
constexpr std::uint64_t RoundDivEven(std::uint64_t numerator, std::uint64_t denominator) {
  const std::uint64_t q = numerator / denominator;
  const std::uint64_t r = numerator % denominator;
  const std::uint64_t twice = 2 * r;
  if (twice > denominator || (twice == denominator && (q & 1) != 0)) {
    return q + 1;
  }
  return q;
}

// The size that a relative value (1/6400 units) gives for a length:
// round(value × length ÷ 6400), ties to even.
constexpr std::int64_t ScaledLength(std::uint32_t value, std::int32_t length) {
  return static_cast<std::int64_t>(RoundDivEven(
      static_cast<std::uint64_t>(value) * static_cast<std::uint64_t>(length < 0 ? 0 : length), kResizeUnit));
}

// The relative value for a new length: round(pixels × 6400 ÷ length), limited
// to 65535. A length below 1 gives 0.
constexpr std::uint32_t RelativeValue(std::int64_t pixels, std::int32_t length) {
  if (length < 1 || pixels < 0) {
    return 0;
  }
  const std::uint64_t v =
      RoundDivEven(static_cast<std::uint64_t>(pixels) * kResizeUnit, static_cast<std::uint64_t>(length));
  return v > kResizeValueMax ? kResizeValueMax : static_cast<std::uint32_t>(v);
}

// A resize request: the horizontal and vertical values and the resize code
// (method + 2 × base; base 0 relative, 1 absolute pixels).
struct ResizeRequest {
  std::uint32_t horizontal = 0;
  std::uint32_t vertical = 0;
  int code = 0;
};

// The request that the resize dialog's values make: with base 1 the pixel
// fields as they stand, with base 0 the relative values formed from the
// pixel fields and the starting size (each limited to 65535).
ResizeRequest ResizeRequestFromDialog(int method, int base, std::int64_t widthPixels, std::int64_t heightPixels,
                                      std::int32_t startWidth, std::int32_t startHeight);

// Why a resize was refused.
enum class ResizeRefusal {
  None,
  NoImage,     // there is no current image
  BadRequest,  // a code outside 0 … 3
  ZeroSize,    // the new width or height would be 0 pixels
  Failed,      // out of memory, or the image's header cannot be read
};

// A short English reason, for the command line tool; the window words its own.
const char* ResizeRefusalText(ResizeRefusal refusal);

struct ResizeOutcome {
  DibImage image;  // the resampled image; empty when refused
  ResizeRefusal refusal = ResizeRefusal::None;
  std::int32_t width = 0;
  std::int32_t height = 0;
  explicit operator bool() const noexcept { return !image.empty(); }
};

// The document step of the resize command: computes the new size from the
// request (relative values round(value × size ÷ 6400), ties to even; values
// above 65535 are limited to 65535) and resamples the current image, which is
// only read. On success the caller commits the result (the current image
// becomes the undo copy) and marks the document modified; on refusal nothing
// is to be changed and the reason can be shown.
ResizeOutcome ResizeImage(const DibImage& current, std::uint32_t horizontal, std::uint32_t vertical, int code,
                          FileProgressCallback progress = nullptr);

}  // namespace huetrim
