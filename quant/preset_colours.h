// The user's preset colours: the colours every reduced palette starts with.
//
// The list keeps the layout of a Windows LOGPALETTE (PresetList): up to 64
// entries from the preset editor, and room for the 20 system colours that the
// reduce command appends for one run. It lives while the program runs and is
// not saved.
#pragma once

#include "image/dib.h"
#include "quant/session.h"

#include <cstdint>

namespace huetrim {

class PresetColours {
 public:
  // The editor makes at most this many entries.
  static constexpr int kUserMax = 64;

  [[nodiscard]] PresetList& block() noexcept { return block_; }
  [[nodiscard]] const PresetList& block() const noexcept { return block_; }
  [[nodiscard]] int count() const noexcept { return block_.palNumEntries; }
  void setCount(int count) noexcept;
  [[nodiscard]] PaletteEntry& entry(int i) noexcept { return block_.palPalEntry.at(static_cast<std::size_t>(i)); }
  [[nodiscard]] const PaletteEntry& entry(int i) const noexcept {
    return block_.palPalEntry.at(static_cast<std::size_t>(i));
  }

  // Appends the 20 system colours after the entries in use (count + 20).
  void AppendSystemColours() noexcept;
  // Takes them off again (count − 20).
  void RemoveSystemColours() noexcept;

 private:
  PresetList block_{};
};

// Appends the system colours for the lifetime of the guard when asked to, and
// takes them off again at its end, whatever way the run ends.
class SystemColoursForRun {
 public:
  SystemColoursForRun(PresetColours& presets, bool append) noexcept;
  ~SystemColoursForRun();
  SystemColoursForRun(const SystemColoursForRun&) = delete;
  SystemColoursForRun& operator=(const SystemColoursForRun&) = delete;
  // Takes the colours off now (once).
  void Restore() noexcept;

 private:
  PresetColours& presets_;
  bool appended_;
};

}  // namespace huetrim
