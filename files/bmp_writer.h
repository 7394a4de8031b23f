// Writing a DibImage as a Windows bitmap file, plain or RLE-compressed, and
// the RLE4/RLE8 encoder behind it.
#pragma once

#include "image/dib.h"

#include <string>

namespace huetrim {

// Result codes of EncodeRle.
inline constexpr int kRleEncoded = 0;
inline constexpr int kRleNotPalette = -1;  // neither 4 nor 8 bits per pixel: nothing allocated
inline constexpr int kRleFailed = -2;      // not a valid uncompressed pair, or memory ran out: nothing handed out

// Encodes a 4- or 8-bit image with RLE4 or RLE8 into a new pair: a copy of the
// info block with biCompression 2 or 1 and biSizeImage the stream length, and
// a pixel block of exactly that length. The given pair is only read.
int EncodeRle(const DibImage& source, DibImage& encoded);

struct BmpWriteResult {
  bool ok = false;
  int systemError = 0;  // errno when the file could not be created or written
  std::string message;  // why it failed, for the user; empty on success
  explicit operator bool() const { return ok; }
};

// Writes the pair as a bitmap file under path, replacing any file of that
// name. With compress, a 4- or 8-bit image is written RLE-encoded and any
// other image plain. On failure nothing is left under path.
BmpWriteResult WriteBmpFile(const std::string& path, const DibImage& image, bool compress);

}  // namespace huetrim
