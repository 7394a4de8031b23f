// DibImage: a device-independent bitmap held as two movable memory blocks.
//
// The info block is a 40-byte BITMAPINFOHEADER followed by N four-byte
// colour entries (blue, green, red, reserved); the pixel block holds the rows
// bottom-up, each padded to a multiple of four bytes. The pair is the unit of
// ownership: a DibImage owns both blocks and frees them together, can hand
// them to a plug-in (release) and can take over blocks a plug-in allocated
// (the adopting constructor).
#pragma once

#include "platform/memory.h"

#include <huetrim/bitmap.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace huetrim {

inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kBiRle8 = 1;
inline constexpr std::uint32_t kBiRle4 = 2;

using BitmapInfoHeader = ::HueTrimBitmapInfoHeader;

struct RgbQuad {
  std::uint8_t rgbBlue;
  std::uint8_t rgbGreen;
  std::uint8_t rgbRed;
  std::uint8_t rgbReserved;
};
static_assert(sizeof(RgbQuad) == 4);

inline constexpr std::size_t kInfoHeaderSize = 40;

// The most pixels a picture may have, wherever it comes from (the bitmap
// reader, RLE expansion, the import plug-ins): a small hostile file must not
// make us allocate gigabytes.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{1} << 30;

// Bytes in one row: the row's bits rounded up to whole 32-bit words. Computed
// in 64 bits so that no width and bit count can overflow it.
constexpr std::uint64_t RowStride(std::int64_t width, std::uint32_t bitCount) {
  return static_cast<std::uint64_t>((width * static_cast<std::int64_t>(bitCount) + 31) / 32) * 4;
}

// The number of colour-table entries: biClrUsed when it is not 0, else
// 2^bit count for 1, 4 and 8 bits per pixel and 0 for anything else.
constexpr std::uint32_t ColourEntries(const BitmapInfoHeader& h) {
  if (h.biClrUsed != 0) {
    return h.biClrUsed;
  }
  if (h.biBitCount == 1 || h.biBitCount == 4 || h.biBitCount == 8) {
    return 1u << h.biBitCount;
  }
  return 0;
}

class DibImage {
 public:
  DibImage() noexcept = default;
  // Takes over both handles (either may be null only if both are).
  DibImage(HGLOBAL info, HGLOBAL bits) noexcept : info_(info), bits_(bits) {}
  DibImage(GlobalBlock info, GlobalBlock bits) noexcept : info_(std::move(info)), bits_(std::move(bits)) {}

  DibImage(const DibImage&) = delete;
  DibImage& operator=(const DibImage&) = delete;
  DibImage(DibImage&&) noexcept = default;
  DibImage& operator=(DibImage&&) noexcept = default;
  ~DibImage() = default;

  // A new uncompressed image with a full colour table for 1, 4 and 8 bits
  // (biClrUsed 0) and none for 24 bits. The table and pixels are zero.
  // Empty when the size is not positive, the bit count is not 1, 4, 8 or 24,
  // or the memory cannot be had.
  static DibImage create(std::int32_t width, std::int32_t height, std::uint16_t bitCount);

  [[nodiscard]] HGLOBAL info() const noexcept { return info_.get(); }
  [[nodiscard]] HGLOBAL bits() const noexcept { return bits_.get(); }
  [[nodiscard]] bool empty() const noexcept { return !info_ || !bits_; }
  explicit operator bool() const noexcept { return !empty(); }

  // Hands both handles to a new owner; this image becomes empty.
  [[nodiscard]] std::pair<HGLOBAL, HGLOBAL> release() noexcept { return {info_.release(), bits_.release()}; }

  // Frees both blocks.
  void reset() noexcept {
    info_.reset();
    bits_.reset();
  }

  // Puts a new pixel block in place of the old one, which is freed.
  void replaceBits(GlobalBlock bits) noexcept { bits_ = std::move(bits); }
  // Puts a new info block in place of the old one, which is freed.
  void replaceInfo(GlobalBlock info) noexcept { info_ = std::move(info); }

  // A deep copy of both blocks; empty when the memory cannot be had.
  [[nodiscard]] DibImage clone() const noexcept;

 private:
  GlobalBlock info_;
  GlobalBlock bits_;
};

// Locks both blocks of a pair for as long as it lives and gives typed access.
// Valid (operator bool) only when both blocks are live and the info block is
// large enough for its header and table.
class DibLock {
 public:
  DibLock(HGLOBAL info, HGLOBAL bits) noexcept;
  explicit DibLock(const DibImage& image) noexcept : DibLock(image.info(), image.bits()) {}

  DibLock(const DibLock&) = delete;
  DibLock& operator=(const DibLock&) = delete;

  explicit operator bool() const noexcept { return valid_; }

  [[nodiscard]] BitmapInfoHeader& header() const noexcept { return *reinterpret_cast<BitmapInfoHeader*>(info_.data()); }
  [[nodiscard]] RgbQuad* table() const noexcept { return reinterpret_cast<RgbQuad*>(info_.bytes() + kInfoHeaderSize); }
  [[nodiscard]] std::uint32_t entries() const noexcept { return ColourEntries(header()); }
  [[nodiscard]] std::uint8_t* pixels() const noexcept { return bits_.bytes(); }
  [[nodiscard]] std::size_t pixelBytes() const noexcept { return bits_.size(); }
  [[nodiscard]] std::size_t stride() const noexcept {
    return static_cast<std::size_t>(RowStride(header().biWidth, header().biBitCount));
  }
  // Row y counted from the bottom of the picture, as the block stores them.
  [[nodiscard]] std::uint8_t* row(std::int32_t y) const noexcept {
    return pixels() + static_cast<std::size_t>(y) * stride();
  }

 private:
  BlockLock info_;
  BlockLock bits_;
  bool valid_ = false;
};

// The colour of pixel (x, y) of an image, counted from the top-left corner
// as the picture is shown: the pixel's own colour at 24 bits, else the entry
// of the colour table its index names (black for an index past the table).
// Nothing for a point outside the picture or an unreadable pair.
std::optional<RgbQuad> DibPixelColour(const DibImage& image, std::int64_t x, std::int64_t y);

}  // namespace huetrim
