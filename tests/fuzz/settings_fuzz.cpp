// libFuzzer target over the settings' numbers: any bytes as a "name=value"
// line of a hand-edited store. Whatever the text, every numeric setting
// takes a value within its range, and a number the parser reads reads the
// same again from its decimal and hexadecimal texts.
#include "app/setting_values.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace huetrim;

void CheckInRange(const SettingRange& range, std::int32_t value) {
  const std::int32_t used = SettingInRange(range, value);
  const bool fits = range.allowed.empty()
                        ? used >= range.low && used <= range.high
                        : std::find(range.allowed.begin(), range.allowed.end(), used) != range.allowed.end();
  if (!fits || (value >= range.low && value <= range.high && range.allowed.empty() && used != value)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::size_t equals = line.find('=');
  const std::string_view name =
      equals == std::string::npos ? std::string_view() : std::string_view(line).substr(0, equals);
  const std::string_view text =
      equals == std::string::npos ? std::string_view(line) : std::string_view(line).substr(equals + 1);

  const std::optional<std::int32_t> value = ParseSettingInteger(text);
  if (value) {
    if (ParseSettingInteger(std::to_string(*value)) != value) {
      std::abort();
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(*value));
    if (ParseSettingInteger(hex) != value) {
      std::abort();
    }
  }
  if (const SettingRange* named = FindSettingRange(name)) {
    CheckInRange(*named, value.value_or(named->defaultValue));
  }
  for (const SettingRange& range : NumericSettings()) {
    CheckInRange(range, value.value_or(range.defaultValue));
  }
  return 0;
}
