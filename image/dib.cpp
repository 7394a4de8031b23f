/*
 * Builds, copies and inspects bitmaps held as an info block and a pixel block. Creation yields
 * both blocks or an empty image, so later code never meets half a pair. DibLock holds the locks
 * and judges only whether the info block can contain its header and table; code that walks the
 * pixels checks their size itself, as the single-pixel lookup does before it reads.
 */
#include "image/dib.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace huetrim {

DibImage DibImage::create(std::int32_t width, std::int32_t height, std::uint16_t bitCount) {
  if (width <= 0 || height <= 0 || (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24)) {
    return {};
  }
  const std::uint64_t stride = RowStride(width, bitCount);
  // A 24-bit row of 5 pixels has 120 bits, which round up to 16 bytes, so 3 rows take 48. The
  // product is kept in 64 bits and must fit 32, because biSizeImage stores it.
  const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
  if (pixelBytes > std::numeric_limits<std::uint32_t>::max()) {
    return {};
  }
  const std::uint32_t entries = bitCount == 24 ? 0u : (1u << bitCount);
  GlobalBlock info = GlobalBlock::allocate(kInfoHeaderSize + 4u * entries, true);
  GlobalBlock bits = GlobalBlock::allocate(static_cast<std::size_t>(pixelBytes), true);
  if (!info || !bits) {
    return {};
  }
  {
    BlockLock lock(info.get());
    if (!lock) {
      return {};
    }
    BitmapInfoHeader h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bitCount;
    h.biCompression = kBiRgb;
    h.biSizeImage = static_cast<std::uint32_t>(pixelBytes);
    std::memcpy(lock.data(), &h, sizeof h);
  }
  return {std::move(info), std::move(bits)};
}

DibImage DibImage::clone() const noexcept {
  if (empty()) {
    return {};
  }
  GlobalBlock info = GlobalBlock::duplicate(info_.get());
  GlobalBlock bits = GlobalBlock::duplicate(bits_.get());
  if (!info || !bits) {
    return {};
  }
  return {std::move(info), std::move(bits)};
}

DibLock::DibLock(HGLOBAL info, HGLOBAL bits) noexcept : info_(info), bits_(bits) {
  // The size test must come before header() is called, since that reads 40 bytes straight from the
  // block.
  if (!info_ || !bits_ || info_.size() < kInfoHeaderSize) {
    return;
  }
  // Widened to 64 bits so that a huge biClrUsed cannot wrap: 0x40000000 entries times 4 would be 0
  // in 32 bits.
  const std::uint64_t entries = ColourEntries(header());
  valid_ = info_.size() >= kInfoHeaderSize + 4 * entries;
}

std::optional<RgbQuad> DibPixelColour(const DibImage& image, std::int64_t x, std::int64_t y) {
  if (image.empty()) {
    return std::nullopt;
  }
  BlockLock info(image.info());
  BlockLock bits(image.bits());
  if (info.data() == nullptr || bits.data() == nullptr || info.size() < kInfoHeaderSize) {
    return std::nullopt;
  }
  BitmapInfoHeader h{};
  std::memcpy(&h, info.data(), kInfoHeaderSize);
  const std::int64_t width = h.biWidth;
  const std::int64_t height = h.biHeight;
  const std::uint32_t bpp = h.biBitCount;
  if (x < 0 || y < 0 || x >= width || y >= height || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)) {
    return std::nullopt;
  }
  const std::uint64_t stride = RowStride(width, bpp);
  // Rows are stored bottom-up, so y = 0 in a picture 3 high is stored row 2. At 4 bits, x = 5
  // gives 20 / 8 = byte 2 of the row.
  const std::uint64_t at =
      static_cast<std::uint64_t>(height - y - 1) * stride + static_cast<std::uint64_t>(x) * bpp / 8;
  const std::uint64_t need = bpp == 24 ? 3 : 1;
  if (at + need > bits.size()) {
    return std::nullopt;
  }
  const auto* p = static_cast<const std::uint8_t*>(bits.data()) + at;
  if (bpp == 24) {
    return RgbQuad{p[0], p[1], p[2], 0};
  }
  std::uint32_t index = *p;
  if (bpp == 1) {
    // The leftmost pixel is the highest bit: x = 10 lies in byte 1, shifted right by 5.
    index = (index >> (7 - x % 8)) & 1u;
  } else if (bpp == 4) {
    index = (x % 2 == 0) ? index >> 4 : index & 0x0Fu;
  }
  // The table starts after the header the block declares.
  const std::uint64_t tableAt = std::max<std::uint64_t>(h.biSize, kInfoHeaderSize);
  const std::uint64_t entryAt = tableAt + 4ull * index;
  // Besides the declared count, the block's real size is checked, as biClrUsed may promise more
  // entries than it holds.
  if (index >= ColourEntries(h) || entryAt + 4 > info.size()) {
    return RgbQuad{0, 0, 0, 0};
  }
  RgbQuad colour{};
  std::memcpy(&colour, static_cast<const std::uint8_t*>(info.data()) + entryAt, 4);
  colour.rgbReserved = 0;
  return colour;
}

}  // namespace huetrim
