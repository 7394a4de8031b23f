// huetrim-cli resize IN OUT --method speed|quality (--percent P | --ratio H V |
// --size W H): resizes a bitmap as the resize command does. Percentages and
// ratios (1/6400 units, 6400 = 100 %) scale each side with rounding to the
// nearest pixel, ties to even; both are limited to 65535 units.
#include "ops/resample.h"
#include "tools/cli/cli.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace huetrim::cli {
namespace {

// Accepts text only when from_chars consumes it to the end, so "12x", "-3", "+3", " 3" and a
// number too large for 64 bits all give none.
std::optional<std::uint64_t> Number(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// One pass collects the options, the checks after it make sure nothing is absent, and only then is
// the input read, so a usage mistake costs no file work.
int RunResize(const Arguments& args) {
  static constexpr const char* kCommand = "resize";
  std::vector<std::string> positional;
  Options input;  // --plugins and --member, for reading the input
  std::optional<int> method;
  std::optional<ResizeRequest> request;
  // The two numbers after args[i], each at most limit.
  auto twoNumbers = [&](std::size_t i, std::uint64_t limit,
                        const std::string& what) -> std::optional<std::array<std::uint64_t, 2>> {
    // Reads two places past i without a bounds check; the caller must have made sure that i + 2 is
    // inside args.
    const auto a = Number(args[i + 1]);
    const auto b = Number(args[i + 2]);
    if (!a || !b || *a > limit || *b > limit) {
      UsageError(kCommand, std::string(what) + " needs two whole numbers up to " + std::to_string(limit));
      return std::nullopt;
    }
    return std::array<std::uint64_t, 2>{*a, *b};
  };
  // Options that take values move i past them, so a value is never looked at as an option itself,
  // even if it starts with "--". A repeated --method replaces the earlier one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--method") {
      if (i + 1 >= args.size()) {
        return UsageError(kCommand, "--method needs speed or quality");
      }
      const std::string& m = args[++i];
      if (m == "speed") {
        method = kResampleSpeed;
      } else if (m == "quality") {
        method = kResampleQuality;
      } else {
        return UsageError(kCommand, "--method is speed or quality, not " + m);
      }
    } else if (a == "--percent" || a == "--ratio" || a == "--size") {
      // The three forms fill the same request, so a second one is refused even when it repeats the
      // first.
      if (request) {
        return UsageError(kCommand, "give one of --percent, --ratio and --size");
      }
      ResizeRequest r;
      if (a == "--percent") {
        const auto p = i + 1 < args.size() ? Number(args[i + 1]) : std::nullopt;
        if (!p) {
          return UsageError(kCommand, "--percent needs a whole number");
        }
        // 1 % is 64 units; larger requests are limited like the dialog's.
        const std::uint64_t units = std::min<std::uint64_t>(*p, kResizeValueMax) * 64;
        r.horizontal = r.vertical = static_cast<std::uint32_t>(std::min<std::uint64_t>(units, kResizeValueMax));
        r.code = 0;
        i += 1;
      } else {
        if (i + 2 >= args.size()) {
          return UsageError(kCommand, a + " needs two numbers");
        }
        const bool size = a == "--size";
        // A size above the limit is refused here, while a ratio passes up to 32 bits and is cut
        // below: --ratio 70000 6400 becomes 65535 and 6400, but --size 70000 100 is an error.
        const auto values = twoNumbers(i, size ? kResizeValueMax : UINT32_MAX, a);
        if (!values) {
          return kExitUsage;
        }
        r.horizontal = static_cast<std::uint32_t>(std::min<std::uint64_t>((*values)[0], kResizeValueMax));
        r.vertical = static_cast<std::uint32_t>(std::min<std::uint64_t>((*values)[1], kResizeValueMax));
        // Holds only the unit part of the code, 2 for pixels and 0 for ratios; the method is added
        // at the call to ResizeImage, since --method may come later on the command line.
        r.code = size ? 2 : 0;
        i += 2;
      }
      request = r;
    } else if (kInputOptions.count(a) != 0) {
      if (i + 1 >= args.size()) {
        return UsageError(kCommand, a + " needs a value");
      }
      input.values[a] = args[++i];
    } else if (a.rfind("--", 0) == 0) {
      return UsageError(kCommand, "unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    return UsageError(kCommand, "needs IN and OUT");
  }
  if (!method) {
    return UsageError(kCommand, "needs --method speed or --method quality");
  }
  if (!request) {
    return UsageError(kCommand, "needs --percent P, --ratio H V or --size W H");
  }
  const auto read = LoadInput(kCommand, positional[0], input);
  if (!read) {
    return kExitRefused;
  }
  ResizeOutcome outcome = ResizeImage(read->image, request->horizontal, request->vertical, request->code + *method);
  if (!outcome) {
    return Refused(positional[0], ResizeRefusalText(outcome.refusal));
  }
  return SaveBitmap(positional[1], outcome.image, false) ? kExitOk : kExitRefused;
}

}  // namespace huetrim::cli
