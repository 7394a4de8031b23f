// huetrim-cli convert IN OUT [--rle]: reads a bitmap file (expanding RLE) and
// writes it plain or RLE-compressed.
#include "tools/cli/cli.h"

namespace huetrim::cli {

int RunConvert(const Arguments& args) {
  const auto options = ParseOptions("convert", args, {"--rle"}, {}, 2, 2);
  if (!options) {
    return kExitUsage;
  }
  const auto read = LoadBitmap(options->positional[0]);
  if (!read) {
    return kExitRefused;
  }
  return SaveBitmap(options->positional[1], read->image, options->has("--rle")) ? kExitOk : kExitRefused;
}

}  // namespace huetrim::cli
