// huetrim-cli convert IN OUT [--rle] [--type 1-10] [--quality 1-100]
// [--preset RRGGBB]... [--plugins DIR] [--member N]: reads any input
// (expanding RLE) and writes it in one of the ten save types. Without
// --type the type follows OUT's extension; OUT gets the type's extension as
// the save command gives it.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"
#include "platform/file_descriptor.h"
#include "tools/cli/cli.h"
#include "tools/cli/save_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace huetrim::cli {

namespace {

// A plain bitmap saved as a plain bitmap: the header and colour table are
// read and checked as for any bitmap, and the pixels are copied from file to
// file by the kernel, never read into memory; the file written is the one
// reading the picture and saving it would give. None when the input is not
// such a bitmap or cannot be read: it then takes the usual way, which
// reports what is wrong with it.
std::optional<int> CopyPlainBitmap(const std::string& in, const SaveRequest& request) {
  if (request.type != kBmpPlain || !IsBitmapName(in)) {
    return std::nullopt;
  }
  const FileDescriptor file(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::nullopt;
  }
  const BmpFileInfo part = ReadBmpFileInfo(file.get());
  if (part.error != BmpError::None || part.compressed) {
    return std::nullopt;
  }
  bool sourceEnded = false;
  const WriteResult written = WriteBmpFileCopying(request.fileName, part.info.get(), file.get(), part.pixelOffset,
                                                  part.pixelBytes, sourceEnded);
  if (sourceEnded) {
    DibReadResult shrunk;
    shrunk.error = BmpError::ReadError;
    shrunk.systemError = EIO;
    return RefusedRead(in, shrunk);
  }
  if (!written) {
    return Refused(request.fileName, "cannot write: " + written.reason);
  }
  if (request.fileName != request.requested) {
    std::printf("wrote %s\n", request.fileName.c_str());
  }
  return kExitOk;
}

}  // namespace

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
  if (const auto copied = CopyPlainBitmap(options->positional[0], *request)) {
    return *copied;
  }
  const auto read = LoadInput("convert", options->positional[0], *options);
  if (!read) {
    return kExitRefused;
  }
  return SaveOutput(*request, read->image);
}

}  // namespace huetrim::cli
