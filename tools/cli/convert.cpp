// huetrim-cli convert IN OUT [--rle] [--type 1-10] [--quality 1-100]
// [--preset RRGGBB]... [--plugins DIR] [--member N]: reads any input
// (expanding RLE) and writes it in one of the ten save types. Without
// --type the type follows OUT's extension; OUT gets the type's extension as
// the save command gives it.
#include "tools/cli/cli.h"
#include "tools/cli/save_output.h"

#include <string>
#include <vector>

namespace huetrim::cli {

int RunConvert(const Arguments& args) {
  std::vector<std::string> presets;
  const auto rest = TakePresetArguments("convert", args, presets);
  if (!rest) {
    return kExitUsage;
  }
  std::set<std::string> valueOptions = kInputOptions;
  valueOptions.insert(kSaveValueOptions.begin(), kSaveValueOptions.end());
  const auto options = ParseOptions("convert", *rest, {"--rle"}, valueOptions, 2, 2);
  if (!options) {
    return kExitUsage;
  }
  const auto request = ParseSaveRequest("convert", *options, options->positional[1], options->has("--rle"), presets);
  if (!request) {
    return kExitUsage;
  }
  const auto read = LoadInput("convert", options->positional[0], *options);
  if (!read) {
    return kExitRefused;
  }
  return SaveOutput(*request, read->image);
}

}  // namespace huetrim::cli
