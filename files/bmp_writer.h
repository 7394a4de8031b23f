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

// Gets the plain bitmap save of a palette result of width x height pixels at
// bitCount bits (4 or 8) to path ready while the result is still being made,
// for an otherwise idle thread, when the engine runs on several threads (a
// pass on one tells no rows, and its save is left as it is): the new file is
// opened beside the target (see OutputFile) and its space reserved, and a
// thread of its own writes each stretch of pixel rows the pixel pass has
// mapped (MappedRowsObserver) to its place in the file, starting its
// write-back, while the pass maps the rest. The next WriteBmpFile of path,
// uncompressed, of those very rows takes that file and writes the rest and
// the headers; any other bitmap save gives it up (its temporary file is
// removed) and writes as usual. The bytes are the same either way. A later
// call replaces what an earlier one made; nothing here fails. A target that
// is not a regular file is left to the save.
void PrepareBmpWrite(const std::string& path, std::int32_t width, std::int32_t height, int bitCount) noexcept;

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
