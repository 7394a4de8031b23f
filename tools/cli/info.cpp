// huetrim-cli info FILE [--plugins DIR] [--member N]: the lines of the image
// information dialog for an image as it was just read.
#include "files/image_info.h"
#include "tools/cli/cli.h"

#include <cstdio>

namespace huetrim::cli {

int RunInfo(const Arguments& args) {
  const auto options = ParseOptions("info", args, {}, kInputOptions, 1, 1);
  if (!options) {
    return kExitUsage;
  }
  const std::string& path = options->positional[0];
  auto loaded = LoadInput("info", path, *options, false);
  if (!loaded) {
    return kExitRefused;
  }
  DibReadResult& read = *loaded;
  // The record is the header as read, before any RLE expansion, so a
  // compressed file shows "Compress：Yes" and the size of its stream.
  const BitmapInfoHeader record = DibLock(read.image).header();
  const ImageInfoText text = ImageInfoLines(record, read.headerSize, read.image);
  for (const std::string& line : text.lines()) {
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace huetrim::cli
