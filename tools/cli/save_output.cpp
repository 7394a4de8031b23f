/*
 * Turns the output arguments of a converting command into a save request and carries that request
 * out. Preset options are first lifted out of the argument list, because they may repeat; the
 * remaining options then settle type, quality, colours and final file name in one SaveRequest.
 * That request drives both the optional preparation thread and the save itself, so the two agree
 * on name and type. Parsing problems are reported as usage errors before any image is written.
 */
#include "tools/cli/save_output.h"

#include "files/bmp_writer.h"
#include "files/png_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

namespace huetrim::cli {

int TypeFromExtension(const std::string& out, bool rle) {
  const std::size_t slash = out.find_last_of('/');
  const std::size_t dot = out.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "out.d/picture" has no extension and gives
  // 0.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return 0;
  }
  std::string ext = out.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".bmp") {
    return rle ? kBmpRle : kBmpPlain;
  }
  if (ext == ".gif") {
    return kGif87a;
  }
  if (ext == ".jpg" || ext == ".jpeg") {
    return kJpegNormal;
  }
  if (ext == ".png") {
    return kPng;
  }
  return 0;
}

std::optional<std::vector<PresetColour>> ParsePresetColours(const std::string& text) {
  std::vector<PresetColour> colours;
  std::size_t start = 0;
  // The test is <= so that an empty piece at the end is still examined: "FF8000," is refused for
  // its trailing comma, and so is empty text. After the last piece start is size + 1, which ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string item = text.substr(start, end - start);
    if (!item.empty() && item[0] == '#') {
      item.erase(0, 1);
    }
    if (item.size() != 6 || !std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return std::nullopt;
    }
    // Six hexadecimal digits are certain here, so stoul cannot throw. The casts keep the low byte
    // of each shift: FF8000 gives 255, 128 and 0.
    const unsigned long rgb = std::stoul(item, nullptr, 16);
    colours.push_back(
        {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb)});
    start = end + 1;
  }
  return colours;
}

std::optional<Arguments> TakePresetArguments(const std::string& command, const Arguments& args,
                                             std::vector<std::string>& presets) {
  Arguments rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The "--" itself is copied along with what follows, so the later option parser still sees it
    // and a file named "--preset" after it stays a file.
    if (args[i] == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (args[i] == "--preset") {
      if (i + 1 >= args.size()) {
        UsageError(command, "--preset needs a colour RRGGBB");
        return std::nullopt;
      }
      presets.push_back(args[++i]);
    } else if (args[i].rfind("--preset=", 0) == 0) {
      // 9 is the length of "--preset=". An empty value is kept here and refused later by
      // ParsePresetColours.
      presets.push_back(args[i].substr(9));
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

std::optional<SaveRequest> ParseSaveRequest(const std::string& command, const Options& options, const std::string& out,
                                            bool rle, const std::vector<std::string>& presetTexts, int fallbackType) {
  SaveRequest request;
  request.requested = out;
  bool keepName = false;
  if (options.value("--type")) {
    const auto type = options.integer(command, "--type", 0, 1, kLastSaveFileType);
    if (!type) {
      return std::nullopt;
    }
    request.type = static_cast<int>(*type);
    if (rle && request.type != kBmpRle) {
      UsageError(command, "--rle is the same as --type 2 and cannot go with another type");
      return std::nullopt;
    }
  } else {
    request.type = TypeFromExtension(out, rle);
    if (request.type == 0 && fallbackType != 0) {
      request.type = fallbackType;
      // The fallback leaves a name such as "result.tmp" as it is, whereas a type from --type or
      // the extension passes through SaveFileName, which may alter it.
      keepName = true;
    }
    if (request.type == 0) {
      UsageError(command, "cannot tell the file type from the name " + out +
                              " (.bmp, .gif, .jpg, .jpeg or .png); give --type 1-" + std::to_string(kLastSaveFileType));
      return std::nullopt;
    }
  }
  // The range is checked whatever the type, so a bad --quality is an error even for a PNG.
  const auto quality = options.integer(command, "--quality", SaveRequest::kDefaultCliJpegQuality, 1, 100);
  if (!quality) {
    return std::nullopt;
  }
  request.quality = static_cast<int>(*quality);
  for (const std::string& text : presetTexts) {
    auto presets = ParsePresetColours(text);
    if (!presets) {
      UsageError(command, "--preset needs colours written as RRGGBB, separated by commas, not " + text);
      return std::nullopt;
    }
    request.presets.insert(request.presets.end(), presets->begin(), presets->end());
  }
  request.fileName = keepName ? out : *SaveFileName(out, request.type);
  return request;
}

int SaveOutput(const SaveRequest& request, const DibImage& image) {
  SaveOptions options;
  options.jpegQuality = request.quality;
  options.presets = request.presets;
  const SaveResult result = SaveImageFile(request.fileName, request.type, image, options);
  // Tested before the general failure so that the message can name the format; after JPEG and
  // transparent PNG, the wording left is the one for GIF.
  if (result.status == SaveStatus::WrongDepth) {
    const bool jpeg = request.type == kJpegNormal || request.type == kJpegProgressive;
    if (request.type == kPngTransparent) {
      return Refused(request.fileName, "full-colour (24-bit) images cannot be saved as transparent PNG");
    }
    return Refused(request.fileName, jpeg ? "only full-colour (24-bit) images can be saved as JPEG"
                                          : "full-colour (24-bit) images cannot be saved as GIF");
  }
  if (!result) {
    return Refused(request.fileName, "cannot write: " + result.message);
  }
  if (request.fileName != request.requested) {
    std::printf("wrote %s\n", request.fileName.c_str());
  }
  return kExitOk;
}

// Only plain bitmaps and the two PNG types start a thread; a run-length bitmap, GIF or JPEG gets
// an empty jthread, which needs no join.
std::jthread PrepareSaveAside(const SaveRequest& request, std::int32_t width, std::int32_t height, int bits) {
  const bool bmp = request.type == kBmpPlain;
  if (!bmp && request.type != kPng && request.type != kPngTransparent) {
    return {};
  }
  try {
    if (bmp) {
      // The path is captured by copy, so the thread does not depend on the request staying alive.
      return std::jthread(
          [path = request.fileName, width, height, bits] { PrepareBmpWrite(path, width, height, bits); });
    }
    return std::jthread([width, height, bits] { PreparePngWrite(width, height, bits); });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace huetrim::cli
