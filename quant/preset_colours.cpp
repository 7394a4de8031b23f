#include "quant/preset_colours.h"

#include "platform/memory.h"
#include "quant/system_colours.h"

#include <algorithm>
#include <cstring>

namespace huetrim {

void PresetColours::setCount(int count) noexcept {
  block_.palNumEntries = static_cast<std::uint16_t>(std::clamp<int>(count, 0, static_cast<int>(kPresetRoom)));
}

void PresetColours::AppendSystemColours() noexcept {
  const int start = count();
  const int room = static_cast<int>(kPresetRoom) - start;
  const int n = std::min<int>(room, static_cast<int>(SystemColourTable.size()));
  for (int i = 0; i < n; ++i) {
    const SystemColour& c = SystemColourTable[static_cast<std::size_t>(i)];
    entry(start + i) = PaletteEntry{c.red, c.green, c.blue, 0};
  }
  setCount(start + static_cast<int>(SystemColourTable.size()));
}

void PresetColours::RemoveSystemColours() noexcept {
  setCount(count() - static_cast<int>(SystemColourTable.size()));
}

SystemColoursForRun::SystemColoursForRun(PresetColours& presets, bool append) noexcept
    : presets_(presets), appended_(append) {
  if (appended_) {
    presets_.AppendSystemColours();
  }
}

SystemColoursForRun::~SystemColoursForRun() {
  Restore();
}

void SystemColoursForRun::Restore() noexcept {
  if (appended_) {
    presets_.RemoveSystemColours();
    appended_ = false;
  }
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
    index = (index >> (7 - x % 8)) & 1u;
  } else if (bpp == 4) {
    index = (x % 2 == 0) ? index >> 4 : index & 0x0Fu;
  }
  // The table starts after the header the block declares.
  const std::uint64_t tableAt = std::max<std::uint64_t>(h.biSize, kInfoHeaderSize);
  const std::uint64_t entryAt = tableAt + 4ull * index;
  if (index >= ColourEntries(h) || entryAt + 4 > info.size()) {
    return RgbQuad{0, 0, 0, 0};
  }
  RgbQuad colour{};
  std::memcpy(&colour, static_cast<const std::uint8_t*>(info.data()) + entryAt, 4);
  colour.rgbReserved = 0;
  return colour;
}

}  // namespace huetrim
