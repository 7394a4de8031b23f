// huetrim-cli info FILE: the lines of the image information dialog for a
// bitmap file as it was just read.
#include "files/image_info.h"
#include "tools/cli/cli.h"

#include <cstdio>

namespace huetrim::cli {

int RunInfo(const Arguments& args) {
  const auto options = ParseOptions("info", args, {}, {}, 1, 1);
  if (!options) {
    return kExitUsage;
  }
  const std::string& path = options->positional[0];
  DibReadResult read = ReadBmpFile(path);
  if (!read) {
    return RefusedRead(path, read);
  }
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
