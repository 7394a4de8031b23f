#include "app/setting_values.h"

#include "quant/parallel.h"

#include <algorithm>
#include <array>
#include <limits>

namespace huetrim {
namespace {

constexpr std::int32_t kOutputBits[] = {4, 8};
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Output 0 (or none) is not a value the program uses: it starts the import
// of the older store, and reads as 8.
constexpr std::array<SettingRange, 12> kSettings = {{
    {"Output", 8, 4, 8, false, kOutputBits},
    {"Quantify", 7, 4, 8, true, {}},
    {"Qnum", 256, 1, 256, true, {}},
    {"RGQnum", 2, 0, 2, false, {}},
    {"SEQnum", 256, 1, 256, true, {}},
    // Any zoom from the smallest to the largest of the menu's shows the
    // picture; one the menu does not list is kept.
    {"InitMag", 100, 25, 400, false, {}},
    {"Memsize", 4096, 32, 32768, true, {}},
    {"FilterIndex", 1, 1, kMax, false, {}},
    {"OutFormat", 1, 1, kLastOutFormat, false, {}},
    {"JPEGQuality", 75, 1, 100, true, {}},
    // 0 is one engine thread per available core.
    {"Threads", 0, 0, kMaxEngineThreads, true, {}},
    // With dithering: 0 the ordered dither, 1 error diffusion; a method this
    // program does not know is the ordered dither.
    {"DitherMethod", 0, 0, 1, false, {}},
}};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::span<const SettingRange> NumericSettings() {
  return kSettings;
}

const SettingRange* FindSettingRange(std::string_view name) {
  for (const SettingRange& range : NumericSettings()) {
    if (SameName(range.name, name)) {
      return &range;
    }
  }
  return nullptr;
}

std::int32_t SettingInRange(const SettingRange& range, std::int32_t value) {
  if (!range.allowed.empty()) {
    return std::find(range.allowed.begin(), range.allowed.end(), value) != range.allowed.end() ? value
                                                                                               : range.defaultValue;
  }
  if (value >= range.low && value <= range.high) {
    return value;
  }
  if (!range.clamp) {
    return range.defaultValue;
  }
  return std::clamp(value, range.low, range.high);
}

std::optional<std::int32_t> ParseSettingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  text.remove_prefix(i);
  if (text.size() >= 2 && text[0] == '0' && Lower(text[1]) == 'x') {
    const std::string_view digits = text.substr(2);
    if (digits.empty() || digits.size() > 8) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) {
        return std::nullopt;
      }
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return static_cast<std::int32_t>(value);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > static_cast<std::int64_t>(kMax) + 1) {
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  if (value > kMax || value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace huetrim
