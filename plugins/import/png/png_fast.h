// The quick way through the commonest PNG pictures: 8-bit RGB or RGBA, not
// interlaced, without a transparent colour. The image data are inflated in
// one piece with libdeflate and unfiltered here, which takes a third of the
// time libpng's row-by-row reading takes.
//
// Only a file that is plainly sound goes this way: every chunk's CRC checks,
// the header is valid, the chunks before the image data are ancillary ones
// (which libpng reads without failing, whatever they hold) or a whole
// suggested palette, the image data come in one run of IDAT chunks and
// inflate to exactly the picture's size, and every row has a known filter.
// Anything else is left alone (Outcome::other), for libpng to read and judge
// as it always has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pngfast {

struct Picture {
  std::uint32_t width = 0, height = 0;
  int channels = 0;  // 3 (red, green, blue) or 4 (and alpha)
  // pHYs in pixels per metre, when the file gives them in that unit.
  bool perMetre = false;
  std::uint32_t xPerMetre = 0, yPerMetre = 0;
  // The rows from the top, each channels * width bytes, filter bytes removed.
  std::unique_ptr<std::uint8_t[]> pixels;
  [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const {
    return pixels.get() + static_cast<std::size_t>(y) * width * static_cast<std::size_t>(channels);
  }
};

enum class Outcome {
  decoded,   // picture holds the image
  tooLarge,  // more pixels than allowed (the caller's check refused it)
  noMemory,  // the buffers could not be had
  other,     // not a picture for this way: read it with libpng
};

// Decodes data (a whole PNG file) when it is a picture for this way;
// allowed(width, height) is asked before anything is allocated.
Outcome Decode(const std::uint8_t* data, std::size_t size, bool (*allowed)(std::uint64_t, std::uint64_t),
               Picture& picture);

}  // namespace pngfast
