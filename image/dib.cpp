#include "image/dib.h"

#include <cstring>
#include <limits>

namespace huetrim {

DibImage DibImage::create(std::int32_t width, std::int32_t height, std::uint16_t bitCount) {
  if (width <= 0 || height <= 0 || (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24)) {
    return {};
  }
  const std::uint64_t stride = RowStride(width, bitCount);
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
  if (!info_ || !bits_ || info_.size() < kInfoHeaderSize) {
    return;
  }
  const std::uint64_t entries = ColourEntries(header());
  valid_ = info_.size() >= kInfoHeaderSize + 4 * entries;
}

}  // namespace huetrim
