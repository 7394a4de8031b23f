// huetrim-cli convert IN OUT [--rle] [--plugins DIR] [--member N]: reads any
// input (expanding RLE) and writes it as a bitmap, plain or RLE-compressed.
#include "tools/cli/cli.h"

namespace huetrim::cli {

int RunConvert(const Arguments& args) {
  const auto options = ParseOptions("convert", args, {"--rle"}, kInputOptions, 2, 2);
  if (!options) {
    return kExitUsage;
  }
  const auto read = LoadInput("convert", options->positional[0], *options);
  if (!read) {
    return kExitRefused;
  }
  return SaveBitmap(options->positional[1], read->image, options->has("--rle")) ? kExitOk : kExitRefused;
}

}  // namespace huetrim::cli
