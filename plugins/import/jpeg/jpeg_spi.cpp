// JPEG import plug-in over libjpeg-turbo.
//
// Grey pictures become 8-bit images with a 256-step grey table, colour
// pictures 24-bit (CMYK ones through the inverted-CMYK convention of Adobe
// files); the JFIF density, in dots per inch or per centimetre, gives the
// density.
#include "plugins/import/common/spi_support.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

const char* const kInfo[] = {SUSIE_VERSION_IMPORT, "JPEG import plug-in for Hue Trimmer (libjpeg-turbo)",
                             "*.jpg;*.jpeg;*.jpe;*.jfif", "JPEG"};

bool Recognise(const std::uint8_t* head, std::size_t n) {
  return n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool truncated;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings are silent; the one that says the data ended early is kept, so a
// truncated file is refused instead of shown half grey.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->truncated = true;
  }
}

struct Work {
  spi::Dib dib;
  std::vector<std::uint8_t> row;
  std::int32_t result = SUSIE_BROKEN_DATA;
};

std::uint16_t Dpi(unsigned unit, unsigned density) {
  if (unit == 1) {
    return static_cast<std::uint16_t>(density);
  }
  if (unit == 2) {
    return spi::DpiFromDouble(density * 2.54);
  }
  return 0;
}

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  if (!Recognise(src.data, src.size)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  Work work;
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnError;
  err.base.emit_message = OnMessage;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return work.result == SUSIE_SUCCESS ? SUSIE_BROKEN_DATA : work.result;
  }
  jpeg_create_decompress(&cinfo);
  // A progressive file keeps every coefficient of the picture; past this the
  // library refuses (it has no backing store) instead of taking gigabytes.
  cinfo.mem->max_memory_to_use = 1L << 30;
  jpeg_mem_src(&cinfo, src.data, static_cast<unsigned long>(src.size));
  jpeg_read_header(&cinfo, TRUE);
  const std::uint32_t width = cinfo.image_width;
  const std::uint32_t height = cinfo.image_height;
  const std::uint16_t xDpi = cinfo.saw_JFIF_marker ? Dpi(cinfo.density_unit, cinfo.X_density) : 0;
  const std::uint16_t yDpi = cinfo.saw_JFIF_marker ? Dpi(cinfo.density_unit, cinfo.Y_density) : 0;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (!spi::PixelsAllowed(width, height)) {
    jpeg_destroy_decompress(&cinfo);
    return SUSIE_TOO_LARGE;
  }
  if (record != nullptr) {
    spi::FillRecord(record, width, height, xDpi, yDpi, grey ? 8 : 24);
    jpeg_destroy_decompress(&cinfo);
    return SUSIE_SUCCESS;
  }
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
  work.result = work.dib.Allocate(width, height, grey ? 8 : 24, grey ? 256 : 0);
  if (work.result != SUSIE_SUCCESS) {
    jpeg_destroy_decompress(&cinfo);
    return work.result;
  }
  work.dib.SetDensity(xDpi, yDpi);
  if (grey) {
    for (unsigned i = 0; i < 256; ++i) {
      work.dib.SetColour(i, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i));
    }
  }
  if (cmyk) {
    try {
      work.row.resize(static_cast<std::size_t>(width) * 4);
    } catch (const std::bad_alloc&) {
      jpeg_destroy_decompress(&cinfo);
      return SUSIE_NO_MEMORY;
    }
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != width || cinfo.output_height != height) {
    jpeg_destroy_decompress(&cinfo);
    return SUSIE_BROKEN_DATA;
  }
  while (cinfo.output_scanline < height) {
    const std::uint32_t y = cinfo.output_scanline;
    std::uint8_t* out = work.dib.Row(y);
    JSAMPROW line = cmyk ? work.row.data() : out;
    if (jpeg_read_scanlines(&cinfo, &line, 1) != 1 || err.truncated) {
      jpeg_destroy_decompress(&cinfo);
      return SUSIE_BROKEN_DATA;
    }
    if (cmyk) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned c = line[4 * x], m = line[4 * x + 1], ye = line[4 * x + 2], k = line[4 * x + 3];
        out[3 * x] = static_cast<std::uint8_t>(ye * k / 255);
        out[3 * x + 1] = static_cast<std::uint8_t>(m * k / 255);
        out[3 * x + 2] = static_cast<std::uint8_t>(c * k / 255);
      }
    }
    if (spi::RowDone(progress, y + 1, height)) {
      jpeg_destroy_decompress(&cinfo);
      return SUSIE_ABORTED;
    }
  }
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return work.dib.Complete(progress, height, infoOut, bitsOut);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)
