// Bitmap import plug-in for the bitmaps the program's own reader leaves out:
// headers of 16, 52, 56, 108 and 124 bytes (also with RLE8 or RLE4 pixels),
// 2, 16, 32 and 64 bits per pixel, bit-field masks, top-down rows and
// pictures stored as an embedded PNG or JPEG. Files that the program's
// reader takes (12-, 40- and 64-byte headers, 1, 4, 8 or 24 bits, bottom-up,
// plain or RLE) are not claimed, so they keep going to that reader, also
// from inside an archive.
//
// Pictures with a colour table (1, 2, 4 and 8 bits) become 8-bit palette
// images with that table; everything else becomes 24-bit, with alpha laid
// over white. Embedded pictures are decoded with libpng and libjpeg.
#include "plugins/import/common/png_memory.h"
#include "plugins/import/common/spi_support.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr char kDescription[] =
    "BMP import plug-in for Hue Trimmer (V4/V5 headers, 16/32/64 bits, bit fields, top-down, embedded PNG/JPEG)";
const char* const kInfo[] = {SUSIE_VERSION_IMPORT, kDescription, "*.bmp", "Bitmap (V4/V5, 16/32-bit)"};

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The header fields of a bitmap file, whatever the header's size.
struct Header {
  std::uint32_t offBits = 0;
  std::uint32_t size = 0;  // of the info header
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: top-down rows
  std::uint16_t bits = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t sizeImage = 0;
  std::int32_t xPerMetre = 0, yPerMetre = 0;
  std::uint32_t colours = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool masksInHeader = false;             // inside a header of 52 bytes or more
};

bool IsOs2(std::uint32_t size) {
  return size == 12 || size == 16 || size == 64;
}

// The fields that exist in the first n bytes; false when this is no bitmap
// file with a header we know.
bool ParseHeader(const std::uint8_t* d, std::size_t n, Header& h) {
  if (n < 18 || d[0] != 'B' || d[1] != 'M') {
    return false;
  }
  h.offBits = Le32(d + 10);
  h.size = Le32(d + 14);
  const std::uint32_t s = h.size;
  if (s != 12 && s != 16 && s != 40 && s != 52 && s != 56 && s != 64 && s != 108 && s != 124) {
    return false;
  }
  if (n < 14 + static_cast<std::size_t>(s)) {
    return false;
  }
  const std::uint8_t* p = d + 14;
  if (s == 12) {
    h.width = Le16(p + 4);
    h.height = Le16(p + 6);
    h.bits = Le16(p + 10);
    return true;
  }
  h.width = static_cast<std::int32_t>(Le32(p + 4));
  h.height = static_cast<std::int32_t>(Le32(p + 8));
  h.bits = Le16(p + 14);
  if (s == 16) {
    return true;
  }
  h.compression = Le32(p + 16);
  h.sizeImage = Le32(p + 20);
  h.xPerMetre = static_cast<std::int32_t>(Le32(p + 24));
  h.yPerMetre = static_cast<std::int32_t>(Le32(p + 28));
  h.colours = Le32(p + 32);
  if (s >= 52 && s != 64) {
    h.masksInHeader = true;
    for (int i = 0; i < 3; ++i) {
      h.masks[i] = Le32(p + 40 + 4 * i);
    }
    if (s >= 56) {
      h.masks[3] = Le32(p + 52);
    }
  }
  return true;
}

// Pictures the program's own reader takes: those are never claimed here.
bool InsideReaderModel(const Header& h) {
  const bool sizeOk = h.size == 12 || h.size == 40 || h.size == 64;
  const bool bitsOk = h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24;
  const bool compressionOk =
      h.compression == kRgb || (h.compression == kRle8 && h.bits == 8) || (h.compression == kRle4 && h.bits == 4);
  return sizeOk && bitsOk && compressionOk && h.width > 0 && h.height > 0;
}

// The forms this plug-in decodes. OS/2 headers use the compression numbers
// 3 and 4 for Huffman and RLE24 coding, which are not read.
bool Decodable(const Header& h) {
  if (h.width <= 0 || h.height == 0) {
    return false;
  }
  switch (h.compression) {
    case kRgb:
      return h.bits == 1 || h.bits == 2 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32 ||
             h.bits == 64;
    case kBitFields:
    case kAlphaBitFields:
      return !IsOs2(h.size) && (h.bits == 16 || h.bits == 32);
    case kJpeg:
    case kPng:
      return !IsOs2(h.size) && h.height > 0;
    case kRle8:
      return !IsOs2(h.size) && h.bits == 8 && h.height > 0;
    case kRle4:
      return !IsOs2(h.size) && h.bits == 4 && h.height > 0;
    default:
      return false;  // top-down or mismatched RLE, and unknown codings
  }
}

bool Recognise(const std::uint8_t* head, std::size_t n) {
  Header h;
  return ParseHeader(head, n, h) && !InsideReaderModel(h) && Decodable(h);
}

// One colour channel of a bit-field mask: where it starts and how many
// values it has. Masks whose bits have gaps are read over their whole span.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;  // the largest value, 0 for an empty mask

  explicit Channel(std::uint32_t m) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      const int width = 32 - std::countl_zero(m) - shift;
      max = (std::uint64_t{1} << width) - 1;
    }
  }
  [[nodiscard]] std::uint8_t Value(std::uint32_t pixel) const {
    if (max == 0) {
      return 0;
    }
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// A linear 16-bit sample of a 64-bit bitmap (fixed point with 13 fraction
// bits) as an 8-bit sRGB value.
std::uint8_t FromLinear(std::uint16_t raw) {
  const double v = static_cast<std::int16_t>(raw) / 8192.0;
  if (v <= 0.0) {
    return 0;
  }
  if (v >= 1.0) {
    return 255;
  }
  const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(s * 255.0 + 0.5);
}

std::uint8_t AlphaFromLinear(std::uint16_t raw) {
  const double v = static_cast<std::int16_t>(raw) / 8192.0;
  return v <= 0.0 ? 0 : v >= 1.0 ? 255 : static_cast<std::uint8_t>(v * 255.0 + 0.5);
}

std::uint16_t Dpi(std::int32_t perMetre) {
  return perMetre > 0 ? spi::DpiFromPerMetre(static_cast<std::uint64_t>(perMetre)) : 0;
}

// --- Embedded PNG -------------------------------------------------------

// Everything that must outlive a longjmp out of a codec, made before setjmp.
struct Work {
  spi::Dib dib;
  std::vector<std::uint8_t> row;
  std::int32_t result = SUSIE_BROKEN_DATA;
};

// Decodes an embedded PNG as RGB or RGBA rows, laying alpha over white.
std::int32_t DecodePng(const std::uint8_t* data, std::size_t size, const Header& h, Work& work,
                       SusieProgressCallback progress) {
  spi::PngMemory source{data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, spi::PngErrorJump, spi::PngIgnoreWarning);
  if (png == nullptr) {
    return SUSIE_NO_MEMORY;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return SUSIE_NO_MEMORY;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return work.result == SUSIE_SUCCESS ? SUSIE_BROKEN_DATA : work.result;
  }
  png_set_read_fn(png, &source, spi::ReadPngMemory);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_malloc_max(png, 16u << 20);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!spi::PixelsAllowed(width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_TOO_LARGE;
  }
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_NOT_IMPLEMENTED;
  }
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_BROKEN_DATA;
  }
  work.result = work.dib.Allocate(width, height, 24, 0);
  if (work.result != SUSIE_SUCCESS) {
    png_destroy_read_struct(&png, &info, nullptr);
    return work.result;
  }
  work.dib.SetDensity(Dpi(h.xPerMetre), Dpi(h.yPerMetre));
  work.row.resize(static_cast<std::size_t>(width) * 4);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, work.row.data(), nullptr);
    std::uint8_t* out = work.dib.Row(y);
    for (png_uint_32 x = 0; x < width; ++x) {
      const std::uint8_t* in = work.row.data() + 4 * x;
      out[3 * x] = spi::OverWhite(in[2], in[3]);
      out[3 * x + 1] = spi::OverWhite(in[1], in[3]);
      out[3 * x + 2] = spi::OverWhite(in[0], in[3]);
    }
    if (spi::RowDone(progress, y + 1, height)) {
      png_destroy_read_struct(&png, &info, nullptr);
      return SUSIE_ABORTED;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return SUSIE_SUCCESS;
}

// --- Embedded JPEG ------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}
void JpegMessage(j_common_ptr, int) {}

std::int32_t DecodeJpeg(const std::uint8_t* data, std::size_t size, const Header& h, Work& work,
                        SusieProgressCallback progress) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JpegFail;
  errors.base.emit_message = JpegMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return work.result == SUSIE_SUCCESS ? SUSIE_BROKEN_DATA : work.result;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  if (!spi::PixelsAllowed(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return SUSIE_TOO_LARGE;
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return SUSIE_BROKEN_DATA;
  }
  work.result = work.dib.Allocate(cinfo.output_width, cinfo.output_height, 24, 0);
  if (work.result != SUSIE_SUCCESS) {
    jpeg_destroy_decompress(&cinfo);
    return work.result;
  }
  work.dib.SetDensity(Dpi(h.xPerMetre), Dpi(h.yPerMetre));
  work.row.resize(static_cast<std::size_t>(cinfo.output_width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::uint32_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {work.row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    std::uint8_t* out = work.dib.Row(y);
    for (std::uint32_t x = 0; x < cinfo.output_width; ++x) {
      out[3 * x] = work.row[3 * x + 2];
      out[3 * x + 1] = work.row[3 * x + 1];
      out[3 * x + 2] = work.row[3 * x];
    }
    if (spi::RowDone(progress, y + 1, cinfo.output_height)) {
      jpeg_destroy_decompress(&cinfo);
      return SUSIE_ABORTED;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return SUSIE_SUCCESS;
}

// --- Pixel rows ---------------------------------------------------------

// The masks of a 16- or 32-bit picture: from the header or the three (four)
// values after a 40-byte header when the file says bit fields, else the
// defaults 5-5-5 and 8-8-8 without alpha. false when the masks lie past the
// data.
bool Masks(const std::uint8_t* d, std::size_t n, Header& h) {
  if (h.compression != kBitFields && h.compression != kAlphaBitFields) {
    h.masks[0] = h.bits == 16 ? 0x7C00u : 0x00FF0000u;
    h.masks[1] = h.bits == 16 ? 0x03E0u : 0x0000FF00u;
    h.masks[2] = h.bits == 16 ? 0x001Fu : 0x000000FFu;
    h.masks[3] = 0;  // plain rows carry no alpha, whatever the header says
    return true;
  }
  if (!h.masksInHeader) {
    const std::size_t count = h.compression == kAlphaBitFields ? 4 : 3;
    if (n < 14 + h.size + 4 * count) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      h.masks[i] = Le32(d + 14 + h.size + 4 * i);
    }
  }
  if (h.bits == 16) {
    for (std::uint32_t& m : h.masks) {
      m &= 0xFFFFu;
    }
  }
  return true;
}

// Where the colour table starts: after the header, and after masks that
// follow a 40-byte header.
std::size_t TableStart(const Header& h) {
  std::size_t at = 14 + h.size;
  if (!h.masksInHeader && (h.compression == kBitFields || h.compression == kAlphaBitFields)) {
    at += h.compression == kAlphaBitFields ? 16 : 12;
  }
  return at;
}

// Expands RLE8 or RLE4 data into the 8-bit rows of the picture. Pixels the
// stream skips (deltas, early row ends) keep index 0; runs are cut at the
// end of their row, and decoding ends with the data, at the end-of-bitmap
// code or above the top row.
void ExpandRle(const std::uint8_t* data, std::size_t size, const Header& h, std::uint32_t entries, Work& work) {
  const bool four = h.compression == kRle4;
  const std::uint32_t width = work.dib.Width();
  const std::uint32_t height = work.dib.Height();
  std::uint64_t x = 0;
  std::uint64_t y = 0;  // from the bottom
  const auto put = [&](unsigned index) {
    if (x < width && y < height) {
      work.dib.Row(static_cast<std::uint32_t>(height - 1 - y))[x] =
          static_cast<std::uint8_t>(index < entries ? index : 0);
    }
    ++x;
  };
  std::size_t at = 0;
  while (at + 2 <= size && y < height) {
    const unsigned count = data[at];
    const unsigned value = data[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count && x < width; ++i) {
        put(four ? ((i % 2 == 0) ? value >> 4 : value & 0x0F) : value);
      }
      continue;
    }
    if (value == 0) {  // end of row
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (at + 2 > size) {
        break;
      }
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else {  // absolute run of value pixels, padded to whole 16-bit words
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > size) {
        break;
      }
      for (unsigned i = 0; i < value && x < width; ++i) {
        put(four ? ((i % 2 == 0) ? data[at + i / 2] >> 4 : data[at + i / 2] & 0x0F) : data[at + i]);
      }
      at += (bytes + 1) & ~std::size_t{1};
    }
  }
}

std::int32_t DecodeRows(const std::uint8_t* d, std::size_t n, Header& h, Work& work, SusieProgressCallback progress) {
  const auto width = static_cast<std::uint32_t>(h.width);
  const auto height = static_cast<std::uint32_t>(h.height < 0 ? -h.height : h.height);
  const bool palette = h.bits <= 8;
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * h.bits + 31) / 32) * 4;
  if (h.offBits > n || (!rle && stride * height > n - h.offBits)) {
    return SUSIE_BROKEN_DATA;
  }
  std::uint32_t entries = 0;
  if (palette) {
    const std::uint32_t full = 1u << h.bits;
    entries = h.colours == 0 || h.colours > full ? full : h.colours;
    const std::size_t entryBytes = h.size == 12 ? 3 : 4;
    const std::size_t start = TableStart(h);
    if (start + entryBytes * entries > n) {
      return SUSIE_BROKEN_DATA;
    }
  } else if ((h.bits == 16 || h.bits == 32) && !Masks(d, n, h)) {
    return SUSIE_BROKEN_DATA;
  }
  work.result = work.dib.Allocate(width, height, palette ? 8 : 24, entries);
  if (work.result != SUSIE_SUCCESS) {
    return work.result;
  }
  work.dib.SetDensity(Dpi(h.xPerMetre), Dpi(h.yPerMetre));
  if (palette) {
    const std::size_t entryBytes = h.size == 12 ? 3 : 4;
    const std::uint8_t* table = d + TableStart(h);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = table + entryBytes * i;
      work.dib.SetColour(i, e[2], e[1], e[0]);
    }
  }
  if (rle) {
    // The stream is biSizeImage bytes when given, else the rest of the file.
    std::size_t size = n - h.offBits;
    if (h.sizeImage != 0 && h.sizeImage < size) {
      size = h.sizeImage;
    }
    ExpandRle(d + h.offBits, size, h, entries, work);
    return SUSIE_SUCCESS;
  }
  const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The file's rows from the bottom, unless the height says top-down.
    const std::uint32_t fromTop = h.height < 0 ? y : height - 1 - y;
    const std::uint8_t* in = d + h.offBits + stride * y;
    std::uint8_t* out = work.dib.Row(fromTop);
    for (std::uint32_t x = 0; x < width; ++x) {
      if (palette) {
        const unsigned perByte = 8u / h.bits;
        const unsigned shift = 8u - h.bits * (1 + x % perByte);
        const unsigned index = (in[x / perByte] >> shift) & ((1u << h.bits) - 1);
        out[x] = static_cast<std::uint8_t>(index < entries ? index : 0);  // past the table: entry 0
        continue;
      }
      std::uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (h.bits) {
        case 24:
          b = in[3 * x];
          g = in[3 * x + 1];
          r = in[3 * x + 2];
          break;
        case 64: {
          const std::uint8_t* p = in + 8 * static_cast<std::size_t>(x);
          b = FromLinear(Le16(p));
          g = FromLinear(Le16(p + 2));
          r = FromLinear(Le16(p + 4));
          a = AlphaFromLinear(Le16(p + 6));
          break;
        }
        default: {
          const std::uint32_t v =
              h.bits == 16 ? Le16(in + 2 * static_cast<std::size_t>(x)) : Le32(in + 4 * static_cast<std::size_t>(x));
          r = red.Value(v);
          g = green.Value(v);
          b = blue.Value(v);
          if (alpha.max != 0) {
            a = alpha.Value(v);
          }
          break;
        }
      }
      out[3 * x] = spi::OverWhite(b, a);
      out[3 * x + 1] = spi::OverWhite(g, a);
      out[3 * x + 2] = spi::OverWhite(r, a);
    }
    if (spi::RowDone(progress, y + 1, height)) {
      return SUSIE_ABORTED;
    }
  }
  return SUSIE_SUCCESS;
}

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  Header h;
  if (!ParseHeader(src.data, src.size, h) || InsideReaderModel(h) || !Decodable(h)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  const std::uint64_t height =
      h.height < 0 ? static_cast<std::uint64_t>(-h.height) : static_cast<std::uint64_t>(h.height);
  if (!spi::PixelsAllowed(static_cast<std::uint64_t>(h.width), height)) {
    return SUSIE_TOO_LARGE;
  }
  const bool embedded = h.compression == kJpeg || h.compression == kPng;
  if (record != nullptr) {
    spi::FillRecord(record, static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(height), Dpi(h.xPerMetre),
                    Dpi(h.yPerMetre), !embedded && h.bits <= 8 ? 8 : 24);
    return SUSIE_SUCCESS;
  }
  Work work;
  std::int32_t result = SUSIE_BROKEN_DATA;
  if (embedded) {
    if (h.offBits >= src.size) {
      return SUSIE_BROKEN_DATA;
    }
    // The picture's size is biSizeImage when given, else the rest of the file.
    std::size_t size = src.size - h.offBits;
    if (h.sizeImage != 0 && h.sizeImage < size) {
      size = h.sizeImage;
    }
    const std::uint8_t* data = src.data + h.offBits;
    result =
        h.compression == kPng ? DecodePng(data, size, h, work, progress) : DecodeJpeg(data, size, h, work, progress);
  } else {
    result = DecodeRows(src.data, src.size, h, work, progress);
  }
  if (result != SUSIE_SUCCESS) {
    return result;
  }
  return work.dib.Complete(progress, 1, infoOut, bitsOut);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)
