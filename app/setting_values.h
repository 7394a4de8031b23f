// The numbers of the settings store: how a stored text reads as an integer,
// and the values each numeric setting may take. A hand-edited store can hold
// anything; what the program uses is always one of these values, so a wrong
// number never makes every reduction or save fail.
//
// Qt-free, so that the parser can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace huetrim {

// The last save type a stored OutFormat may name (the save dialog's file
// types, 1 …). Raised when save types are added.
inline constexpr std::int32_t kLastOutFormat = 10;  // sync: kLastSaveFileType, files/save_image.h

// One numeric setting: its default and the values it may take, either the
// range low … high or, when allowed is not empty, the values listed. A
// number outside a range is taken as the nearest end of it when clamp is
// set (a count or a size: "as many as possible"), else as the default (a
// choice among numbered items); a number not listed is taken as the default.
struct SettingRange {
  std::string_view name;
  std::int32_t defaultValue;
  std::int32_t low;
  std::int32_t high;
  bool clamp;
  std::span<const std::int32_t> allowed;
};

// The range of a numeric setting, its name compared without regard to case;
// nullptr for names that are not numeric settings (texts, booleans).
const SettingRange* FindSettingRange(std::string_view name);

// value as the program takes it for the setting: within its range.
std::int32_t SettingInRange(const SettingRange& range, std::int32_t value);

// The integer a stored text stands for: leading white space, then an
// optional sign and decimal digits within 32 bits, or "0x" and one to eight
// hexadecimal digits (taken as 32 bits). Nothing for any other text.
std::optional<std::int32_t> ParseSettingInteger(std::string_view text);

// The numeric settings, in the store's order.
std::span<const SettingRange> NumericSettings();

}  // namespace huetrim
