// libpng reading from a block of memory, for the plug-ins that decode PNG
// data (png.spi, and bmp.spi for pictures embedded in a bitmap).
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace spi {

struct PngMemory {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// libpng's read function over a PngMemory (png_set_read_fn): data past the
// end is a libpng error, never a read beyond the block.
inline void ReadPngMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
  if (n > m->size - m->pos) {
    png_error(png, "truncated");
  }
  std::memcpy(out, m->data + m->pos, n);
  m->pos += n;
}

// Errors jump back to the decoder's setjmp; warnings are not shown.
[[noreturn]] inline void PngErrorJump(png_structp png, png_const_charp) {
  std::longjmp(png_jmpbuf(png), 1);
}
inline void PngIgnoreWarning(png_structp, png_const_charp) {}

}  // namespace spi
