// The output side shared by huetrim-cli's converting commands: the file type
// (--type 1-10, or from OUT's extension), the JPEG quality (--quality 1-100)
// and the preset colours that choose a transparent GIF or PNG colour (--preset).
#pragma once

#include "files/save_image.h"
#include "tools/cli/cli.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace huetrim::cli {

// The value options to add to a command that writes an image. --preset may
// be given many times: take those out first with TakePresetArguments.
inline const std::set<std::string> kSaveValueOptions = {"--type", "--quality"};

struct SaveRequest {
  std::string requested;  // OUT as given
  std::string fileName;   // OUT with the type's extension
  int type = kBmpPlain;
  int quality = kDefaultCliJpegQuality;
  std::vector<PresetColour> presets;
  static constexpr int kDefaultCliJpegQuality = 75;
};

// The type OUT's extension stands for: .bmp 1 (2 with rle), .gif 5, .jpg and
// .jpeg 3, compared without regard to case; 0 for anything else.
int TypeFromExtension(const std::string& out, bool rle);

// Colours written as RRGGBB (hexadecimal, an optional leading '#'), separated
// by commas. None when a colour is malformed.
std::optional<std::vector<PresetColour>> ParsePresetColours(const std::string& text);

// Moves the values of every "--preset X" and "--preset=X" into presets and
// returns the other arguments; none (after a usage error) when --preset comes
// last without a value.
std::optional<Arguments> TakePresetArguments(const std::string& command, const Arguments& args,
                                             std::vector<std::string>& presets);

// Reads --type and --quality (and the older --rle flag, the same as --type 2)
// for the output file out, and the preset colours given (each RRGGBB or a
// comma-separated list of them). Without --type the type follows OUT's
// extension; when that tells nothing, fallbackType is used with OUT's name
// unchanged, or, when it is 0, a usage error is printed. None when an option
// is malformed or the type cannot be told.
std::optional<SaveRequest> ParseSaveRequest(const std::string& command, const Options& options, const std::string& out,
                                            bool rle, const std::vector<std::string>& presetTexts,
                                            int fallbackType = 0);

// Writes the image as the request says. Prints the refusal or the system's
// reason on failure; when the name was changed to fit the type, prints
// "wrote NAME" on standard output. Returns the exit status.
int SaveOutput(const SaveRequest& request, const DibImage& image);

// Gets ready, on a thread of its own, what saving a result of width x height
// pixels at bits bits per pixel as the request says will need (for a palette
// PNG, the compression's memory, made present, and threads that compress the
// rows as the pixel pass maps them; for a plain bitmap, the new file and a
// thread that writes the rows as they are mapped), while the result is still
// being made.
// Join the thread (by its end) before SaveOutput. No thread when the type
// needs nothing ahead or none can be had.
std::jthread PrepareSaveAside(const SaveRequest& request, std::int32_t width, std::int32_t height, int bits);

}  // namespace huetrim::cli
