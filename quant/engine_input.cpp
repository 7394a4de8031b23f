/*
 * Takes in a bitmap given as an info block and a pixel block, decides whether it can be processed,
 * and expands palette images to 24-bit pixels. Handles are first resolved to plain pointers and
 * sizes, and both the check and the conversion work on those. The check must come first, because
 * the conversion reads the header, colour table and rows without testing them again. Nothing here
 * writes to the source blocks; a conversion yields two new ones.
 */
#include "quant/engine_input.h"

#include "quant/histogram.h"

#include <array>
#include <cstring>
#include <limits>

namespace huetrim {

DibBytes BytesOf(HGLOBAL info, HGLOBAL bits) noexcept {
  if (!HueTrimGlobalValid(info) || !HueTrimGlobalValid(bits)) {
    return {};
  }
  return {HueTrimGlobalData(info), GlobalSize(info), HueTrimGlobalData(bits), GlobalSize(bits)};
}

BitmapInfoHeader HeaderOf(const DibBytes& image) noexcept {
  BitmapInfoHeader h{};
  // Reads a full header with no size test, so the caller must know the block is that long.
  std::memcpy(&h, image.info, sizeof h);
  return h;
}

bool EngineCanRead(HGLOBAL info, HGLOBAL bits) noexcept {
  return EngineCanRead(BytesOf(info, bits));
}

bool EngineCanRead(const DibBytes& image) noexcept {
  // A pair whose info block holds its header and its whole colour table.
  if (image.info == nullptr || image.pixels == nullptr || image.infoBytes < kInfoHeaderSize) {
    return false;
  }
  const BitmapInfoHeader h = HeaderOf(image);
  // Widened to 64 bits so that a huge colour count in the header cannot wrap the product and pass.
  if (image.infoBytes < kInfoHeaderSize + 4 * static_cast<std::uint64_t>(ColourEntries(h))) {
    return false;
  }
  // Must precede the casts below: a negative height would turn into an enormous unsigned one.
  if (h.biWidth <= 0 || h.biHeight <= 0 || h.biCompression != kBiRgb) {
    return false;
  }
  if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8 && h.biBitCount != 24) {
    return false;
  }
  const std::uint64_t height = static_cast<std::uint64_t>(h.biHeight);
  // The 24-bit rows (the source or the converted copy) and the 8-bit result
  // must be addressable; a bitmap's size field is 32 bits.
  if (RowStride(h.biWidth, 8) * height > std::numeric_limits<std::uint32_t>::max() ||
      RowStride(h.biWidth, 24) * height > std::numeric_limits<std::size_t>::max() / 2) {
    return false;
  }
  return image.pixelBytes >= RowStride(h.biWidth, h.biBitCount) * height;
}

DibImage ConvertTo24(HGLOBAL info, HGLOBAL bits) noexcept {
  return ConvertTo24(BytesOf(info, bits));
}

DibImage ConvertTo24(const DibBytes& src) noexcept {
  const BitmapInfoHeader h = HeaderOf(src);
  const std::size_t infoBytes = src.infoBytes;
  const std::size_t width = static_cast<std::size_t>(h.biWidth);
  const std::size_t height = static_cast<std::size_t>(h.biHeight);
  const int bitCount = h.biBitCount;
  const std::size_t dstStride = static_cast<std::size_t>(RowStride(h.biWidth, 24));
  const std::size_t srcStride = static_cast<std::size_t>(RowStride(h.biWidth, h.biBitCount));

  GlobalBlock newInfo = EngineBlock(infoBytes, true);
  if (!newInfo) {
    return {};
  }
  GlobalBlock newBits = EngineBlock(dstStride * height, true);
  if (!newBits) {
    return {};
  }

  // The colour table sits at offset biSize; only the entries the block holds
  // are read, the rest of the 2^bits indices stay black.
  std::array<std::array<std::uint8_t, 3>, 256> colours{};
  const std::size_t tableAt = h.biSize;
  // With 104 info bytes and a biSize of 40, (104 - 40) / 4 = 16 entries are available. The
  // comparison keeps the unsigned subtraction from wrapping when biSize lies beyond the block.
  const std::size_t available = tableAt < infoBytes ? (infoBytes - tableAt) / 4 : 0;
  const std::size_t wanted = std::size_t{1} << bitCount;
  const std::uint8_t* table = src.info;
  for (std::size_t i = 0; i < wanted && i < available; ++i) {
    const std::uint8_t* e = table + tableAt + 4 * i;
    // The fourth byte of an entry is dropped; the other three already stand in the order of a
    // 24-bit pixel.
    colours[i] = {e[0], e[1], e[2]};
  }

  {
    BlockLock infoLock(newInfo.get());
    std::memcpy(infoLock.data(), &h, kInfoHeaderSize);
    auto* nh = static_cast<BitmapInfoHeader*>(infoLock.data());
    nh->biBitCount = 24;
  }
  BlockLock dstLock(newBits.get());
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src.pixels + y * srcStride;
    std::uint8_t* d = dstLock.bytes() + y * dstStride;
    if (bitCount == 8) {
      for (std::size_t x = 0; x < width; ++x, d += 3) {
        std::memcpy(d, colours[s[x]].data(), 3);
      }
    } else if (bitCount == 4) {
      for (std::size_t x = 0; x < width; ++x, d += 3) {
        // The left pixel of a pair is in the high half: x = 5 reads the low four bits of byte 2.
        const std::uint8_t byte = s[x >> 1];
        std::memcpy(d, colours[(x & 1) == 0 ? byte >> 4 : byte & 15].data(), 3);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, d += 3) {
        // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5.
        std::memcpy(d, colours[(s[x >> 3] >> (7 - (x & 7))) & 1].data(), 3);
      }
    }
  }
  return {std::move(newInfo), std::move(newBits)};
}

}  // namespace huetrim
