// Building a DibImage from a bitmap file, a bitmap file image in memory or a
// packed bitmap, and expanding RLE8/RLE4 pixel data.
#pragma once

#include "image/dib.h"
#include "image/progress.h"
#include "platform/file_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace huetrim {

enum class BmpError {
  None,
  CannotOpen,     // the file could not be opened
  ReadError,      // reading failed after the file was opened
  NotBmp,         // does not begin with "BM"
  HeaderSize,     // header size other than 12, 40 or 64
  BitCount,       // bit count other than 1, 4, 8 and 24
  Dimensions,     // width or height not positive
  Truncated,      // shorter than the header, table and pixels it declares
  TooLarge,       // stride × height does not fit, or cannot be allocated
  TooManyPixels,  // more than kMaxPicturePixels pixels
  Compression,    // a compression other than none, RLE8 at 8 bits or RLE4 at 4 bits
};

// A short English reason for an error, for messages ("truncated", …).
const char* BmpErrorText(BmpError error);

struct DibReadResult {
  DibImage image;                // empty on failure
  std::uint32_t headerSize = 0;  // the source header size: 12, 40 or 64
  BmpError error = BmpError::None;
  int systemError = 0;  // errno for CannotOpen and ReadError, else 0
  explicit operator bool() const { return error == BmpError::None && !image.empty(); }
};

// Reads a bitmap file, each part straight into the block that keeps it (the
// pixels are read once, never copied); with a callback, reports every
// 49 152-byte chunk of the file. A picture is refused from its header alone,
// before anything is allocated for it. A file that shrinks while it is read
// gives ReadError.
DibReadResult ReadBmpFile(const std::string& path, FileProgressCallback progress = nullptr);

// Everything of a bitmap file but its pixels: the info block exactly as
// ReadBmpFile makes it, and where the pixel bytes that ReadBmpFile reads lie
// in the file (pixelBytes from pixelOffset; still compressed when compressed
// is true). For copying the pixels from file to file without reading them.
struct BmpFileInfo {
  GlobalBlock info;  // empty on failure
  std::uint64_t pixelOffset = 0;
  std::uint32_t pixelBytes = 0;
  bool compressed = false;
  std::uint32_t headerSize = 0;  // as in DibReadResult
  BmpError error = BmpError::None;
  int systemError = 0;
};

// Reads the bitmap file open for reading as fd (from its start, with pread:
// the file position is left alone) up to its pixels, with the checks of
// ReadBmpFile and its errors.
BmpFileInfo ReadBmpFileInfo(int fd);

// A bitmap file whose pixels are read in parts that the caller schedules,
// for a caller that works on each part while it is fresh in the cache (and
// reads the parts on threads of its own). Opening reads everything but the
// pixels, with the checks and errors of ReadBmpFile, and makes the pixel
// block; nothing of the pixels is read until read() is called.
class BmpPartReader {
 public:
  explicit BmpPartReader(const std::string& path);

  // None when the file is open and its pixel block made; otherwise what
  // ReadBmpFile would have said (with errno in systemError).
  [[nodiscard]] BmpError error() const noexcept { return error_; }
  [[nodiscard]] int systemError() const noexcept { return systemError_; }
  // The header as the image's info block carries it (valid without error).
  [[nodiscard]] const BitmapInfoHeader& header() const noexcept { return header_; }
  [[nodiscard]] std::uint32_t headerSize() const noexcept { return headerSize_; }
  [[nodiscard]] std::uint8_t* pixels() const noexcept;
  [[nodiscard]] std::size_t pixelBytes() const noexcept { return pixelBytes_; }

  // Reads count bytes of the pixel data from its byte `from` on into the
  // same place of the pixel block. Parts that do not overlap may be read on
  // several threads at once. False with errno set on a read error or when the
  // file ended early (it shrank meanwhile).
  bool read(std::size_t from, std::size_t count) const noexcept;

  // The image, which the caller has read whole (ReadBmpFile's result); the
  // reader holds nothing afterwards.
  DibReadResult take();

 private:
  FileDescriptor file_;
  BmpFileInfo part_;
  GlobalBlock bits_;
  BitmapInfoHeader header_{};
  std::uint32_t headerSize_ = 0;
  std::size_t pixelBytes_ = 0;
  BmpError error_ = BmpError::None;
  int systemError_ = 0;
};

// A bitmap file image of length bytes at data.
DibReadResult DibFromBmpImage(const std::uint8_t* data, std::size_t length);

// A packed bitmap: available bytes from header on. Without a pixel address the
// pixels follow the colour table; with one, pixelAvailable bytes are there.
DibReadResult DibFromPacked(const std::uint8_t* header, std::size_t available, const std::uint8_t* pixels = nullptr,
                            std::size_t pixelAvailable = 0);

// Expands BI_RLE8 or BI_RLE4 pixel data in place of the image's pixel block;
// biCompression becomes 0. Writes nothing outside the new block and stops at
// the end of the compressed data. An uncompressed image is left as it is.
// False only when the pair is not a valid compressed image (RLE8 needs 8 bits,
// RLE4 4 bits), has more than kMaxPicturePixels pixels, or the new block
// cannot be allocated; the image is then unchanged.
bool DecodeRle(DibImage& image);

}  // namespace huetrim
