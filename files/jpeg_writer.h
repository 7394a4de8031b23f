// JPEG output of a 24-bit image through libjpeg: baseline or progressive,
// JFIF with the library's default density.
#pragma once

#include "files/output_file.h"
#include "image/dib.h"
#include "image/progress.h"

#include <string>

namespace huetrim {

inline constexpr int kDefaultJpegQuality = 75;

// Compresses the 24-bit pair into fileName, replacing a file of that name.
// quality runs from 1 to 100 (values outside are brought into that range)
// and scales baseline-compatible quantisation tables; progressive selects
// libjpeg's simple progression script. The callback, when given, gets
// (percent done, 100, 0) whenever the percentage advances. Unsupported, with
// nothing touched, for an image that is not 24 bits per pixel; a file error
// (with the system's reason) removes the half-written file.
WriteResult SaveJpeg(const std::string& fileName, bool progressive, int quality, HGLOBAL info, HGLOBAL bits,
                     FileProgressCallback progress = nullptr);

}  // namespace huetrim
