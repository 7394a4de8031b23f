/*
 * Keeps the number of preset entries in use and lengthens the list by the system colours for one
 * run; the guard's appended_ flag makes the removal happen once, whether Restore or the destructor
 * comes first.
 */
#include "quant/preset_colours.h"

#include "quant/system_colours.h"

#include <algorithm>

namespace huetrim {

void PresetColours::setCount(int count) noexcept {
  // palNumEntries is 16 bits wide, so the count is clamped before it is narrowed; a negative one
  // becomes 0 instead of a large number.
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

}  // namespace huetrim
