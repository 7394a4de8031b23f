// Writing a DibImage as a Windows bitmap file, plain or RLE-compressed, and
// the RLE4/RLE8 encoder behind it.
#pragma once

#include "files/output_file.h"
#include "image/dib.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A plain bitmap file whose pixels are written while they are made: the
// temporary file is opened at once, rows go to their place in it as they
// are finished (handed over from any thread, written by a thread of the
// writer's own, so that the threads making them never wait for the file),
// and finish() adds the headers and colour table and puts the file in place
// as WriteBmpFile does. The file is the same as WriteBmpFile(path, image,
// false) of the image given to finish(); a failure leaves the previous file
// as it was, and so does destroying the writer unfinished.
class BmpRowsWriter {
 public:
  // For a plain bitmap of width x height pixels of bitCount bits, with a
  // full colour table for 1, 4 and 8 bits.
  BmpRowsWriter(const std::string& path, std::int32_t width, std::int32_t height, int bitCount);
  ~BmpRowsWriter();
  BmpRowsWriter(const BmpRowsWriter&) = delete;
  BmpRowsWriter& operator=(const BmpRowsWriter&) = delete;

  // Writes bytes bytes of the pixel block, from offset on, at their place in
  // the file; data must stay as it is until finish(). Safe from several
  // threads at once for ranges that do not overlap; a failure is kept for
  // finish() to report.
  void writePixels(std::uint64_t offset, const std::uint8_t* data, std::size_t bytes) noexcept;

  // Completes the file with image's headers, colour table and any pixels not
  // written yet, and puts it in place. The result as WriteBmpFile's.
  WriteResult finish(const DibImage& image);

 private:
  struct Range {
    std::uint64_t offset;
    const std::uint8_t* data;
    std::size_t bytes;
  };
  void write(const Range& range) noexcept;
  void writeHandedOver();  // the writing thread
  void stopWriting() noexcept;
  WriteResult complete(const DibImage& image);  // finish() after the writing thread

  std::string path_;
  std::optional<OutputFile> file_;
  std::uint64_t pixelOffset_ = 0;  // where the pixels start in the file
  std::uint64_t pixelBytes_ = 0;   // how many there are
  std::atomic<std::uint64_t> written_{0};
  std::mutex mutex_;
  std::condition_variable handedOver_;
  std::vector<Range> queue_;  // handed over, not yet written
  bool closing_ = false;
  std::thread writer_;  // last: started once the rest is ready
};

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
