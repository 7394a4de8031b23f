#include "files/png_writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <new>

namespace huetrim {
namespace {

// The pixel index at x of a row of 1, 4 or 8 bits per pixel.
inline std::uint32_t IndexAt(const std::uint8_t* row, std::size_t x, int bitCount) {
  switch (bitCount) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
      return (x & 1) != 0 ? row[x >> 1] & 0x0Fu : row[x >> 1] >> 4;
    default:
      return row[x];
  }
}

// The highest index the pixels use (the padding at the ends of the rows does
// not count).
std::uint32_t HighestIndex(const DibLock& lock, std::size_t width, std::size_t height, int bitCount) {
  std::uint32_t highest = 0;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = lock.row(static_cast<std::int32_t>(y));
    if (bitCount == 8) {
      highest = std::max<std::uint32_t>(highest, *std::max_element(row, row + width));
    } else {
      for (std::size_t x = 0; x < width; ++x) {
        highest = std::max(highest, IndexAt(row, x, bitCount));
      }
    }
  }
  return highest;
}

int DepthFor(std::uint32_t colours) {
  if (colours <= 2) {
    return 1;
  }
  if (colours <= 4) {
    return 2;
  }
  return colours <= 16 ? 4 : 8;
}

// Everything the encoder needs, made before libpng is started: a longjmp out
// of libpng must not skip a destructor, so nothing with one is made after
// setjmp.
struct Job {
  std::vector<std::uint8_t>* out = nullptr;
  bool outOfMemory = false;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  std::vector<png_byte> packed;  // one row at the PNG's depth, when it differs from the image's
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<Job*>(png_get_io_ptr(png));
  try {
    job->out->insert(job->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    job->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void FlushData(png_structp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
  std::longjmp(png_jmpbuf(png), 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Packs a row of indices of bitCount bits into depth bits, leftmost pixel in
// the most significant bits, as PNG stores them.
void PackRow(const std::uint8_t* row, std::size_t width, int bitCount, int depth, png_byte* packed,
             std::size_t packedBytes) {
  std::memset(packed, 0, packedBytes);
  const int perByte = 8 / depth;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t index = IndexAt(row, x, bitCount);
    const int shift = 8 - depth * (1 + static_cast<int>(x % static_cast<std::size_t>(perByte)));
    packed[x / static_cast<std::size_t>(perByte)] |= static_cast<png_byte>(index << shift);
  }
}

WriteResult EncodePngUnguarded(std::vector<std::uint8_t>& out, std::int16_t transparentIndex, HGLOBAL info,
                               HGLOBAL bits, FileProgressCallback progress) {
  out.clear();
  DibLock lock(info, bits);
  if (!lock) {
    return WriteResult::unsupported("not a complete image");
  }
  const BitmapInfoHeader& h = lock.header();
  const int bitCount = h.biBitCount;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24) {
    return WriteResult::unsupported("PNG output takes images of 1, 4, 8 or 24 bits per pixel");
  }
  if (h.biCompression != kBiRgb || h.biWidth <= 0 || h.biHeight <= 0) {
    return WriteResult::unsupported("not an uncompressed image");
  }
  if (bitCount == 24 && transparentIndex != -1) {
    return WriteResult::unsupported("a transparent colour needs a palette image");
  }
  const auto width = static_cast<std::size_t>(h.biWidth);
  const auto height = static_cast<std::size_t>(h.biHeight);
  const std::size_t stride = lock.stride();
  if (lock.pixelBytes() / stride < height) {
    return WriteResult::unsupported("the pixel block is shorter than the image");
  }

  Job job;
  job.out = &out;
  int depth = 8;
  if (bitCount != 24) {
    const std::uint32_t entries = std::min(lock.entries(), 1u << bitCount);
    std::uint32_t colours = std::max(entries, HighestIndex(lock, width, height, bitCount) + 1);
    if (transparentIndex >= 0) {
      colours = std::max<std::uint32_t>(colours, static_cast<std::uint32_t>(transparentIndex) + 1);
    }
    colours = std::min<std::uint32_t>(colours, 256);
    depth = DepthFor(colours);
    const RgbQuad* table = lock.table();
    job.palette.resize(colours, png_color{0, 0, 0});
    for (std::uint32_t i = 0; i < entries; ++i) {
      job.palette[i] = png_color{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue};
    }
    if (transparentIndex >= 0 && static_cast<std::uint32_t>(transparentIndex) < colours) {
      // Entries after the transparent one are opaque, which a short tRNS
      // says by ending there.
      job.alpha.assign(static_cast<std::size_t>(transparentIndex) + 1, 255);
      job.alpha.back() = 0;
    }
    if (depth != bitCount) {
      job.packed.resize((width * static_cast<std::size_t>(depth) + 7) / 8);
    }
  }
  out.reserve(lock.pixelBytes() / 4 + 1024);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) {
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
  png_infop pngInfo = png_create_info_struct(png);
  if (pngInfo == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &pngInfo);
    out.clear();
    return job.outOfMemory ? WriteResult::fileError(std::strerror(ENOMEM))
                           : WriteResult::unsupported("the PNG library refused the image");
  }
  png_set_write_fn(png, &job, WriteData, FlushData);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_compression_level(png, 9);
  png_set_compression_mem_level(png, 9);
  // Palette indices do not form gradients that prediction would help, so
  // unfiltered rows compress best; full-colour rows gain from the adaptive
  // choice of a filter per row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, bitCount == 24 ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
  // Few, large IDAT chunks: less framing.
  png_set_compression_buffer_size(png, 1u << 18);

  png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
               bitCount == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (bitCount != 24) {
    png_set_PLTE(png, pngInfo, job.palette.data(), static_cast<int>(job.palette.size()));
    if (!job.alpha.empty()) {
      png_set_tRNS(png, pngInfo, job.alpha.data(), static_cast<int>(job.alpha.size()), nullptr);
    }
  }
  if (h.biXPelsPerMeter > 0 && h.biYPelsPerMeter > 0) {
    png_set_pHYs(png, pngInfo, static_cast<png_uint_32>(h.biXPelsPerMeter), static_cast<png_uint_32>(h.biYPelsPerMeter),
                 PNG_RESOLUTION_METER);
  }
  png_write_info(png, pngInfo);
  if (bitCount == 24) {
    png_set_bgr(png);  // the rows hold blue, green, red
  }

  // The block stores the rows bottom-up; PNG wants the top row first.
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = lock.row(static_cast<std::int32_t>(height - 1 - r));
    if (job.packed.empty()) {
      png_write_row(png, row);
    } else {
      PackRow(row, width, bitCount, depth, job.packed.data(), job.packed.size());
      png_write_row(png, job.packed.data());
    }
    if (progress != nullptr) {
      progress(static_cast<std::int32_t>(r + 1), static_cast<std::int32_t>(height), 0);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &pngInfo);
  return WriteResult::written();
}

}  // namespace

WriteResult EncodePng(std::vector<std::uint8_t>& out, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                      FileProgressCallback progress) {
  try {
    return EncodePngUnguarded(out, transparentIndex, info, bits, progress);
  } catch (const std::bad_alloc&) {
    out.clear();
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
}

WriteResult WritePngFile(const std::string& fileName, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                         FileProgressCallback progress) {
  std::vector<std::uint8_t> bytes;
  WriteResult built = EncodePng(bytes, transparentIndex, info, bits, progress);
  if (!built) {
    return built;
  }
  OutputFile file(fileName);
  if (!(file.ok() && file.write(bytes.data(), bytes.size()) && file.close())) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

}  // namespace huetrim
