// The quick way through the commonest PNG pictures: 8-bit RGB or RGBA, not
// interlaced, without a transparent colour. The image data are inflated by
// ISA-L a band of rows at a time, on a second thread for large pictures, while
// the calling thread undoes the filters and writes each row straight into the
// caller's 24-bit bitmap rows (blue, green, red; alpha laid over white). No
// block the size of the picture is needed besides the caller's own.
//
// Only a file that is plainly sound goes this way: every chunk's CRC checks,
// the header is valid, the chunks before the image data are ancillary ones
// (which libpng reads without failing, whatever they hold) or a whole
// suggested palette, the image data come in one run of IDAT chunks and form
// one zlib stream that checks and ends with the chunks, inflating to exactly
// the picture's size, and every row has a known filter. Anything else is left
// alone (Outcome::other), for libpng to read and judge as it always has; the
// caller then discards whatever rows were written. The CRCs of the image data
// chunks and the stream's checksum are checked while the rows are undone, so
// rows may have been written before such a fault is found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pngfast {

struct Header {
  std::uint32_t width = 0, height = 0;
  int channels = 0;  // 3 (red, green, blue) or 4 (and alpha)
  // pHYs in pixels per metre, when the file gives them in that unit.
  bool perMetre = false;
  std::uint32_t xPerMetre = 0, yPerMetre = 0;
};

// Where the picture goes. Start is called once, after the header is read and
// the pixel limit allowed it, before anything the size of the picture is
// allocated; then Row and RowDone are called for each row from the top, on
// the thread that called Decode (Row for two rows before RowDone for the
// first of them, when two rows are undone at once).
class Target {
 public:
  virtual ~Target() = default;
  // False when the memory for the picture cannot be had.
  virtual bool Start(const Header& header) = 0;
  // Room for row y (from the top): 3 * width bytes, blue, green, red.
  virtual std::uint8_t* Row(std::uint32_t y) = 0;
  // Rows 0 … done - 1 are written; true asks to stop.
  virtual bool RowDone(std::uint32_t done) = 0;
};

enum class Outcome {
  decoded,   // every row is written
  tooLarge,  // more pixels than allowed (the caller's check refused it)
  noMemory,  // the buffers could not be had
  stopped,   // RowDone asked to stop
  other,     // not a picture for this way: read it with libpng
};

// Decodes data (a whole PNG file) when it is a picture for this way;
// allowed(width, height) is asked before Start. Without secondThread all the
// work is done on the calling thread (for measuring what the thread gives).
Outcome Decode(const std::uint8_t* data, std::size_t size, bool (*allowed)(std::uint64_t, std::uint64_t),
               Target& target, bool secondThread = true);

}  // namespace pngfast
