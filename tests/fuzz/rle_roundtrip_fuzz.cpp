// Any pixels through the RLE encoder and back through the decoder give the
// same visible pixels.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::uint16_t bits = (data[0] & 1) != 0 ? 4 : 8;
  const std::int32_t width = 1 + data[1] % 160 + ((data[0] & 2) != 0 ? 256 : 0);
  const std::int32_t height = 1 + data[2] % 8;
  data += 3;
  size -= 3;

  huetrim::DibImage image = huetrim::DibImage::create(width, height, bits);
  if (image.empty()) {
    std::abort();
  }
  {
    huetrim::DibLock lock(image);
    // The input fills the block, repeated, so long runs come from short inputs.
    for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
      lock.pixels()[i] = size == 0 ? 0 : data[i % size];
    }
  }
  huetrim::DibImage encoded;
  if (huetrim::EncodeRle(image, encoded) != huetrim::kRleEncoded) {
    std::abort();
  }
  if (!huetrim::DecodeRle(encoded)) {
    std::abort();
  }
  huetrim::DibLock a(image);
  huetrim::DibLock b(encoded);
  if (b.pixelBytes() != a.pixelBytes()) {
    std::abort();
  }
  // Visible pixels only: padding bytes carry no meaning.
  const std::size_t whole = bits == 8 ? static_cast<std::size_t>(width) : static_cast<std::size_t>(width) / 2;
  for (std::int32_t y = 0; y < height; ++y) {
    if (std::memcmp(a.row(y), b.row(y), whole) != 0) {
      std::abort();
    }
    if (bits == 4 && width % 2 != 0 && (a.row(y)[whole] & 0xF0) != (b.row(y)[whole] & 0xF0)) {
      std::abort();
    }
  }
  return 0;
}
