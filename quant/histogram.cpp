#include "quant/histogram.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace huetrim {

namespace {

long g_allocationsLeft = -1;  // negative: no limit

bool AllocationAllowed() noexcept {
  if (g_allocationsLeft < 0) {
    return true;
  }
  if (g_allocationsLeft == 0) {
    return false;
  }
  --g_allocationsLeft;
  return true;
}

}  // namespace

namespace quant_testing {
void FailAllocationsAfter(long successes) noexcept {
  g_allocationsLeft = successes < 0 ? -1 : successes;
}
}  // namespace quant_testing

void CounterTableDeleter::operator()(std::int16_t* p) const noexcept {
  std::free(p);
}

CountTable NewCountTable(int counters) noexcept {
  if (!AllocationAllowed()) {
    return {};
  }
  auto* p = static_cast<std::int16_t*>(std::malloc(sizeof(std::int16_t) * static_cast<std::size_t>(counters)));
  if (p == nullptr) {
    return {};
  }
  // Every byte 0xFF: every counter -1.
  std::memset(p, 0xFF, sizeof(std::int16_t) * static_cast<std::size_t>(counters));
  return CountTable(p);
}

GlobalBlock EngineBlock(std::size_t bytes, bool zero) noexcept {
  if (!AllocationAllowed()) {
    return {};
  }
  return GlobalBlock::allocate(bytes, zero);
}

namespace {

template <int BITS>
[[gnu::always_inline]] inline void PixelKeysBody(const std::uint8_t* __restrict pixels, int count,
                                                 std::uint16_t* __restrict cells,
                                                 std::uint16_t* __restrict subs) noexcept {
  for (int i = 0; i < count; ++i) {
    const unsigned b = pixels[3 * i], g = pixels[3 * i + 1], r = pixels[3 * i + 2];
    cells[i] = static_cast<std::uint16_t>(CellNumber<BITS>(b, g, r));
    subs[i] = static_cast<std::uint16_t>(SubIndex<BITS>(b, g, r));
  }
}

// The three-byte pixels are taken apart with byte shuffles, which the
// baseline x86 instruction set lacks: hence the copies per instruction set.
#define HUETRIM_PIXEL_KEYS(BITS)                                                                          \
  HUETRIM_VECTOR_CLONES void PixelKeys##BITS(const std::uint8_t* pixels, int count, std::uint16_t* cells, \
                                             std::uint16_t* subs) noexcept {                              \
    PixelKeysBody<BITS>(pixels, count, cells, subs);                                                      \
  }
HUETRIM_PIXEL_KEYS(4)
HUETRIM_PIXEL_KEYS(5)
HUETRIM_PIXEL_KEYS(6)
HUETRIM_PIXEL_KEYS(7)
HUETRIM_PIXEL_KEYS(8)
#undef HUETRIM_PIXEL_KEYS

}  // namespace

template <int BITS>
void PixelKeys(const std::uint8_t* pixels, int count, std::uint16_t* cells, std::uint16_t* subs) noexcept {
  if constexpr (BITS == 4) {
    PixelKeys4(pixels, count, cells, subs);
  } else if constexpr (BITS == 5) {
    PixelKeys5(pixels, count, cells, subs);
  } else if constexpr (BITS == 6) {
    PixelKeys6(pixels, count, cells, subs);
  } else if constexpr (BITS == 7) {
    PixelKeys7(pixels, count, cells, subs);
  } else {
    PixelKeys8(pixels, count, cells, subs);
  }
}
template void PixelKeys<4>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<5>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<6>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<7>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<8>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;

namespace {

// Counts every row of the pass; tables caches the grid's pointers.
template <int BITS>
CountOutcome CountRows(QuantiserSession& s, const std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                       std::int32_t height, std::int16_t** tables) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  const std::int64_t budget = static_cast<std::int64_t>(s.memoryKb) * 1024;
  const std::int32_t step = height / 50 + 1;
  std::uint16_t cells[kKeyChunk];
  std::uint16_t subs[kKeyChunk];
  for (std::int32_t y = 1; y <= height; ++y) {
    const std::uint8_t* const row = pixels + static_cast<std::size_t>(y - 1) * stride;
    for (std::int32_t x0 = 0; x0 < width; x0 += kKeyChunk) {
      const int count = std::min(kKeyChunk, width - x0);
      PixelKeys<BITS>(row + static_cast<std::size_t>(x0) * 3, count, cells, subs);
      for (int i = 0; i < count; ++i) {
        const int cell = cells[i];
        std::int16_t* table = tables[cell];
        if (table == nullptr) [[unlikely]] {
          CountTable fresh = NewCountTable(counters);
          if (!fresh) {
            return CountOutcome::noMemory;
          }
          table = fresh.get();
          tables[cell] = table;
          s.grid[static_cast<std::size_t>(cell)] = std::move(fresh);
          ++s.tableCount;
          if (static_cast<std::int64_t>(s.tableCount) * counters >= budget) {
            return CountOutcome::budget;
          }
        }
        std::int16_t* counter = table + subs[i];
        int value = *counter;
        if (value < 0) [[unlikely]] {
          value = 0;  // first seen: the increment below makes it 1
          ++s.distinctColours;
          if (s.cellDistinct[static_cast<std::size_t>(cell)] < 255) {
            ++s.cellDistinct[static_cast<std::size_t>(cell)];
          }
        }
        // Saturates at 32767.
        *counter = static_cast<std::int16_t>(value + (value < 32767 ? 1 : 0));
      }
    }
    if (s.progress && (y % step == 0 || y == height)) {
      if (!s.report(qpCount, y, height, s.distinctColours, s.possibleColours, s.memoryPercent())) {
        return CountOutcome::stopped;
      }
    }
  }
  return CountOutcome::done;
}

}  // namespace

CountOutcome CountPass(QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  const int counters = s.countersPerTable;
  const std::size_t stride = static_cast<std::size_t>(RowStride(width, 24));
  std::int16_t* tables[kGridCells];
  for (int i = 0; i < kGridCells; ++i) {
    tables[i] = s.grid[static_cast<std::size_t>(i)].get();
  }
  CountOutcome outcome = CountOutcome::done;
  switch (s.precisionBits) {
    case 4:
      outcome = CountRows<4>(s, pixels, stride, width, height, tables);
      break;
    case 5:
      outcome = CountRows<5>(s, pixels, stride, width, height, tables);
      break;
    case 6:
      outcome = CountRows<6>(s, pixels, stride, width, height, tables);
      break;
    case 7:
      outcome = CountRows<7>(s, pixels, stride, width, height, tables);
      break;
    default:
      outcome = CountRows<8>(s, pixels, stride, width, height, tables);
      break;
  }
  if (outcome != CountOutcome::done) {
    return outcome;
  }

  for (int cell = 0; cell < kGridCells; ++cell) {
    std::int32_t total = 0;
    if (const std::int16_t* table = tables[cell]) {
      for (int i = 0; i < counters; ++i) {
        total += table[i] > 0 ? table[i] : 0;
      }
    }
    s.cellTotal[static_cast<std::size_t>(cell)] = total;
  }
  return CountOutcome::done;
}

DibBytes BytesOf(HGLOBAL info, HGLOBAL bits) noexcept {
  if (!HueTrimGlobalValid(info) || !HueTrimGlobalValid(bits)) {
    return {};
  }
  return {HueTrimGlobalData(info), GlobalSize(info), HueTrimGlobalData(bits), GlobalSize(bits)};
}

BitmapInfoHeader HeaderOf(const DibBytes& image) noexcept {
  BitmapInfoHeader h{};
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
  if (image.infoBytes < kInfoHeaderSize + 4 * static_cast<std::uint64_t>(ColourEntries(h))) {
    return false;
  }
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
  const std::size_t available = tableAt < infoBytes ? (infoBytes - tableAt) / 4 : 0;
  const std::size_t wanted = std::size_t{1} << bitCount;
  const std::uint8_t* table = src.info;
  for (std::size_t i = 0; i < wanted && i < available; ++i) {
    const std::uint8_t* e = table + tableAt + 4 * i;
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
        const std::uint8_t byte = s[x >> 1];
        std::memcpy(d, colours[(x & 1) == 0 ? byte >> 4 : byte & 15].data(), 3);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, d += 3) {
        std::memcpy(d, colours[(s[x >> 3] >> (7 - (x & 7))) & 1].data(), 3);
      }
    }
  }
  return {std::move(newInfo), std::move(newBits)};
}

}  // namespace huetrim
