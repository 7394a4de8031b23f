// GIF output of a palette image: GIF87a, or GIF89a with one transparent
// colour index, interlaced or not, LZW-compressed with variable-width codes.
#pragma once

#include "files/output_file.h"
#include "image/dib.h"
#include "image/progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace huetrim {

// Builds the whole GIF file for a 1-, 4- or 8-bit pair into out (replacing its
// contents). transparentIndex is -1 for a GIF87a file, else the index written
// into the graphic control extension of a GIF89a file. The callback, when
// given, is called after every row with (rows done, height, 0). The pair is
// only read. Unsupported (with out left empty) for other bit counts, for a
// pair that is not a complete image, and for sizes beyond the 16-bit fields.
WriteResult EncodeGif(std::vector<std::uint8_t>& out, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                      HGLOBAL bits, FileProgressCallback progress = nullptr);

// Encodes the pair and then writes the file under fileName, replacing a file
// of that name. Nothing is written when the image is refused; a file that
// cannot be written completely is removed again.
WriteResult WriteGifFile(const std::string& fileName, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                         HGLOBAL bits, FileProgressCallback progress = nullptr);

}  // namespace huetrim
