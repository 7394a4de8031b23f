// TIFF import plug-in over libtiff.
//
// The first page is decoded through libtiff's RGBA reader, which knows every
// photometric interpretation and layout libtiff does; alpha is laid over
// white. Palette pictures and grey pictures of up to 8 bits come back as
// 8-bit palette images with the file's colour map or a grey ramp. The
// resolution tags give the density.
//
// libtiff (with its long tail of codec libraries, one of them C++) is opened
// on the first TIFF picture, not when the plug-in is loaded
// (lazy_library.h).
#include "plugins/import/common/lazy_library.h"
#include "plugins/import/common/spi_support.h"

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

static_assert(TIFFLIB_MAJOR_VERSION == 4 && TIFFLIB_MINOR_VERSION >= 5,
              "libtiff 4.5 on has the shared object name below");
constexpr const char* kLibTiff = "libtiff.so.6";

// clang-format off
#define HUETRIM_LIBTIFF_CALLS(X) \
  X(TIFFClientOpenExt) \
  X(TIFFClose) \
  X(TIFFGetField) \
  X(TIFFGetFieldDefaulted) \
  X(TIFFOpenOptionsAlloc) \
  X(TIFFOpenOptionsFree) \
  X(TIFFOpenOptionsSetErrorHandlerExtR) \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFRGBAImageOK) \
  X(TIFFReadRGBAImageOriented)
// clang-format on

// Looked up on the first picture (Decode checks Lib().loaded() first).
SPI_LAZY_LIBRARY(LibTiff, kLibTiff, HUETRIM_LIBTIFF_CALLS)

const char* const kInfo[] = {SUSIE_VERSION_IMPORT, "TIFF import plug-in for Hue Trimmer (libtiff)", "*.tif;*.tiff",
                             "TIFF"};

bool Recognise(const std::uint8_t* head, std::size_t n) {
  if (n < 4) {
    return false;
  }
  const bool intel = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool motorola = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return intel || motorola;
}

struct Memory {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t pos;
};

tmsize_t ReadProc(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0 || m->pos >= m->size) {
    return 0;
  }
  const std::uint64_t left = m->size - m->pos;
  const std::uint64_t want = static_cast<std::uint64_t>(n) < left ? static_cast<std::uint64_t>(n) : left;
  std::memcpy(out, m->data + m->pos, want);
  m->pos += want;
  return static_cast<tmsize_t>(want);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = m->pos;
  } else if (whence == SEEK_END) {
    base = m->size;
  }
  m->pos = base + off;
  return m->pos;
}
int CloseProc(thandle_t) {
  return 0;
}
toff_t SizeProc(thandle_t h) {
  return static_cast<Memory*>(h)->size;
}
int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}
int Silent(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif != nullptr) {
      Lib().TIFFClose(tif);
    }
  }
};

struct OptionsOwner {
  TIFFOpenOptions* opts;
  ~OptionsOwner() { Lib().TIFFOpenOptionsFree(opts); }
};

std::uint16_t Dpi(float value, std::uint16_t unit) {
  if (unit == RESUNIT_INCH) {
    return spi::DpiFromDouble(value);
  }
  if (unit == RESUNIT_CENTIMETER) {
    return spi::DpiFromDouble(value * 2.54);
  }
  return 0;
}

// The palette libtiff's RGBA reader would produce for a one-sample picture of
// at most 8 bits, or an empty one when the picture is not of that kind.
std::vector<std::uint32_t> SourcePalette(TIFF* tif, std::uint16_t photometric, std::uint16_t bits,
                                         std::uint16_t samples) {
  std::vector<std::uint32_t> palette;
  if (samples != 1 || bits == 0 || bits > 8) {
    return palette;
  }
  const std::uint32_t n = 1u << bits;
  auto pack = [](unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); };
  if (photometric == PHOTOMETRIC_PALETTE) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (Lib().TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
      return palette;
    }
    bool sixteen = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      sixteen = sixteen || red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
    }
    const int shift = sixteen ? 8 : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      palette.push_back(pack(red[i] >> shift, green[i] >> shift, blue[i] >> shift));
    }
  } else if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
    const std::uint32_t range = n - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t v = (photometric == PHOTOMETRIC_MINISBLACK ? i : range - i) * 255 / range;
      palette.push_back(pack(v, v, v));
    }
  }
  return palette;
}

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  if (!Recognise(src.data, src.size)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  if (!Lib().loaded()) {
    return SUSIE_INTERNAL_ERROR;
  }
  Memory memory{src.data, src.size, 0};
  OptionsOwner options{Lib().TIFFOpenOptionsAlloc()};
  if (options.opts == nullptr) {
    return SUSIE_NO_MEMORY;
  }
  Lib().TIFFOpenOptionsSetMaxSingleMemAlloc(options.opts, tmsize_t{1} << 30);
  Lib().TIFFOpenOptionsSetErrorHandlerExtR(options.opts, Silent, nullptr);
  Lib().TIFFOpenOptionsSetWarningHandlerExtR(options.opts, Silent, nullptr);
  TiffCloser file{Lib().TIFFClientOpenExt("memory", "rm", &memory, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                          MapProc, UnmapProc, options.opts)};
  TIFF* tif = file.tif;
  if (tif == nullptr) {
    return SUSIE_BROKEN_DATA;
  }
  std::uint32_t width = 0, height = 0;
  if (Lib().TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      Lib().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 0) {
    return SUSIE_BROKEN_DATA;
  }
  if (!spi::PixelsAllowed(width, height)) {
    return SUSIE_TOO_LARGE;
  }
  std::uint16_t photometric = 0, bits = 1, samples = 1, unit = RESUNIT_INCH;
  Lib().TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  Lib().TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  Lib().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  Lib().TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  float xRes = 0, yRes = 0;
  const std::uint16_t xDpi = Lib().TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xRes) != 0 ? Dpi(xRes, unit) : 0;
  const std::uint16_t yDpi = Lib().TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yRes) != 0 ? Dpi(yRes, unit) : 0;
  const std::vector<std::uint32_t> palette = SourcePalette(tif, photometric, bits, samples);
  if (record != nullptr) {
    spi::FillRecord(record, width, height, xDpi, yDpi, palette.empty() ? 24 : 8);
    return SUSIE_SUCCESS;
  }
  char message[1024] = {};
  if (Lib().TIFFRGBAImageOK(tif, message) == 0) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  // Not zero-filled: a hostile file that claims a large picture and ends
  // early costs no more memory than the part libtiff really fills.
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::unique_ptr<std::uint32_t[]> raster;
  try {
    raster = std::make_unique_for_overwrite<std::uint32_t[]>(count);
  } catch (const std::bad_alloc&) {
    return SUSIE_NO_MEMORY;
  }
  if (Lib().TIFFReadRGBAImageOriented(tif, width, height, raster.get(), ORIENTATION_TOPLEFT, 1) == 0) {
    return SUSIE_BROKEN_DATA;
  }
  // Map the pixels back onto the source palette; any colour outside it (which
  // libtiff should not produce) makes the picture 24-bit instead.
  std::unordered_map<std::uint32_t, std::uint8_t> index;
  for (std::size_t i = palette.size(); i-- > 0;) {
    index[palette[i]] = static_cast<std::uint8_t>(i);
  }
  bool paletted = !palette.empty();
  for (std::size_t i = 0; paletted && i < count; ++i) {
    paletted = index.count(raster[i] & 0xFFFFFFu) != 0;
  }
  spi::Dib dib;
  const std::int32_t made =
      dib.Allocate(width, height, paletted ? 8 : 24, paletted ? static_cast<std::uint32_t>(palette.size()) : 0);
  if (made != SUSIE_SUCCESS) {
    return made;
  }
  dib.SetDensity(xDpi, yDpi);
  if (paletted) {
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const std::uint32_t c = palette[i];
      dib.SetColour(static_cast<std::uint32_t>(i), c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t* in = raster.get() + static_cast<std::size_t>(y) * width;
    std::uint8_t* out = dib.Row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = in[x];
      if (paletted) {
        out[x] = index[p & 0xFFFFFFu];
        continue;
      }
      // libtiff hands alpha premultiplied: over white adds the uncovered part.
      const unsigned uncovered = 255u - TIFFGetA(p);
      auto over = [uncovered](unsigned c) {
        return static_cast<std::uint8_t>(c + uncovered > 255 ? 255 : c + uncovered);
      };
      out[3 * x] = over(TIFFGetB(p));
      out[3 * x + 1] = over(TIFFGetG(p));
      out[3 * x + 2] = over(TIFFGetR(p));
    }
    if (spi::RowDone(progress, y + 1, height)) {
      return SUSIE_ABORTED;
    }
  }
  return dib.Complete(progress, height, infoOut, bitsOut);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)
