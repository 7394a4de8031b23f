// Writing a DibImage as a Windows bitmap file, plain or RLE-compressed, and
// the RLE4/RLE8 encoder behind it.
#pragma once

#include "files/output_file.h"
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

// Writes the pair as a bitmap file under path, replacing any file of that
// name (through OutputFile: the previous file stays until the new one is
// complete). With compress, a 4- or 8-bit image is written RLE-encoded and
// any other image plain. Unsupported for a pair that is not a valid image or
// too large for a bitmap file; FileError with the system's reason when the
// file cannot be written, and then the previous file is as it was.
WriteResult WriteBmpFile(const std::string& path, const DibImage& image, bool compress);

// Writes a plain bitmap file whose info block is info and whose pixels are
// pixelBytes bytes of the file open as source from pixelOffset on: the same
// file as WriteBmpFile(path, pair, false) of the pair those pixels make,
// with the pixels copied from file to file by the kernel, never read into
// memory. sourceEnded tells that the source ended before its pixels did
// (it shrank); the result is then a FileError and the previous file is as
// it was.
WriteResult WriteBmpFileCopying(const std::string& path, HGLOBAL info, int source, std::uint64_t pixelOffset,
                                std::uint32_t pixelBytes, bool& sourceEnded);

}  // namespace huetrim
