// PNG import plug-in over libpng.
//
// Palette and grey pictures of up to 8 bits (also grey with alpha, after
// laying it over white) become 8-bit palette images; everything else becomes
// 24-bit. 16-bit samples are scaled to 8 bits, alpha is laid over white, the
// pHYs chunk gives the density. Plain 8-bit colour pictures, the commonest
// kind, are read the quick way of png_fast.h; every other file, and every
// file that way leaves alone, is read by libpng.
#include "plugins/import/common/png_memory.h"
#include "plugins/import/common/spi_support.h"
#include "plugins/import/png/png_fast.h"

#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The program's thread limit (HuetrimSetThreadLimit): 1 keeps the quick
// way's inflating on the calling thread.
std::atomic<std::int32_t> threadLimit{0};

// The program's row sink for this thread's GetPicture calls
// (HuetrimSetRowSink), and the record of the last picture decoded here
// (HuetrimLastPictureInfo).
struct RowSink {
  HuetrimRowSink sink = nullptr;
  void* context = nullptr;
};
thread_local RowSink rowSink;
thread_local bool haveLastRecord = false;
thread_local SusiePictureRecord lastRecord{};

void RememberRecord(std::uint32_t width, std::uint32_t height, std::uint16_t xDpi, std::uint16_t yDpi, int depth) {
  spi::FillRecord(&lastRecord, width, height, xDpi, yDpi, depth);
  haveLastRecord = true;
}

const char* const kInfo[] = {SUSIE_VERSION_IMPORT,
                             "PNG import plug-in for Hue Trimmer (libpng " PNG_LIBPNG_VER_STRING ")", "*.png", "PNG"};
const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool Recognise(const std::uint8_t* head, std::size_t n) {
  return n >= 8 && std::memcmp(head, kSignature, 8) == 0;
}

// Everything that must outlive a longjmp back into Decode lives here,
// constructed before setjmp.
struct Work {
  spi::Dib dib;
  // Not zero-filled: a hostile file that claims a large picture and ends
  // early costs no more memory than the rows it really fills.
  std::unique_ptr<std::uint8_t[]> pixels;
  std::vector<png_bytep> rows;
  std::int32_t result = SUSIE_BROKEN_DATA;
};

struct Layout {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  std::uint16_t xDpi = 0, yDpi = 0;
  bool paletted = false;  // delivered as an 8-bit palette image
};

void ReadLayout(png_structp png, png_infop info, Layout& l) {
  png_get_IHDR(png, info, &l.width, &l.height, &l.depth, &l.colour, &l.interlace, nullptr, nullptr);
  png_uint_32 xRes = 0, yRes = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xRes, &yRes, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    l.xDpi = spi::DpiFromPerMetre(xRes);
    l.yDpi = spi::DpiFromPerMetre(yRes);
  }
  l.paletted = (l.colour & PNG_COLOR_MASK_COLOR) == 0 || l.colour == PNG_COLOR_TYPE_PALETTE;
}

// Converts the decoded rows into the picture: palette images keep their
// table (entries with alpha laid over white), grey images get a grey ramp.
bool Convert(png_structp png, png_infop info, const Layout& l, Work& w, int channels) {
  const bool palette = l.colour == PNG_COLOR_TYPE_PALETTE;
  std::uint32_t colours = 256;
  png_colorp table = nullptr;
  int tableSize = 0;
  if (palette) {
    if (png_get_PLTE(png, info, &table, &tableSize) == 0 || tableSize <= 0) {
      return false;
    }
    colours = static_cast<std::uint32_t>(tableSize);
  } else if (l.paletted && channels == 1 && l.depth < 8) {
    colours = 1u << l.depth;
  }
  w.result = w.dib.Allocate(l.width, l.height, l.paletted ? 8 : 24, l.paletted ? colours : 0);
  if (w.result != SUSIE_SUCCESS) {
    return false;
  }
  w.dib.SetDensity(l.xDpi, l.yDpi);
  if (palette) {
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    png_get_tRNS(png, info, &alpha, &alphaCount, nullptr);
    for (std::uint32_t i = 0; i < colours; ++i) {
      const unsigned a = alpha != nullptr && static_cast<int>(i) < alphaCount ? alpha[i] : 255u;
      w.dib.SetColour(i, spi::OverWhite(table[i].red, a), spi::OverWhite(table[i].green, a),
                      spi::OverWhite(table[i].blue, a));
    }
  } else if (l.paletted) {
    for (std::uint32_t i = 0; i < colours; ++i) {
      const auto v = static_cast<std::uint8_t>(i * 255 / (colours - 1));
      w.dib.SetColour(i, v, v, v);
    }
  }
  for (png_uint_32 y = 0; y < l.height; ++y) {
    const std::uint8_t* in = w.rows[y];
    std::uint8_t* out = w.dib.Row(y);
    if (l.paletted && channels == 1) {
      for (png_uint_32 x = 0; x < l.width; ++x) {
        // An index past the table (a broken file) shows as entry 0.
        out[x] = in[x] < colours ? in[x] : 0;
      }
    } else if (l.paletted) {  // grey and alpha
      for (png_uint_32 x = 0; x < l.width; ++x) {
        out[x] = spi::OverWhite(in[2 * x], in[2 * x + 1]);
      }
    } else if (channels == 3) {
      for (png_uint_32 x = 0; x < l.width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    } else {
      for (png_uint_32 x = 0; x < l.width; ++x) {
        const unsigned a = in[4 * x + 3];
        out[3 * x] = spi::OverWhite(in[4 * x + 2], a);
        out[3 * x + 1] = spi::OverWhite(in[4 * x + 1], a);
        out[3 * x + 2] = spi::OverWhite(in[4 * x], a);
      }
    }
  }
  return true;
}

constexpr png_alloc_size_t kChunkLimit = 16u << 20;

// A chunk's length comes from the file, and the library allocates a chunk's
// buffer before it finds the data missing: a hostile length would cost
// gigabytes. The library's own buffers (a chunk, a row or two) never need
// more than this; the picture itself is allocated by us, not through here.
constexpr png_alloc_size_t kLibraryAllocationLimit = 64u << 20;

png_voidp LimitedMalloc(png_structp, png_alloc_size_t size) {
  return size <= kLibraryAllocationLimit ? std::malloc(size) : nullptr;
}

void LimitedFree(png_structp, png_voidp block) {
  std::free(block);
}

// Makes a picture's block present ahead of the rows, a large page at a time
// from the top row down (rows are stored bottom-up), on a thread of its own:
// the thread that undoes the filters then writes into pages that are there
// instead of waiting while each fresh page is cleared. Only the pages'
// presence changes, never a byte in them. Stops and joins on destruction.
class PagesAhead {
 public:
  void Start(std::uint8_t* block, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto low = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const auto high = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (high <= low) {
      return;
    }
    try {
      thread_ = std::jthread([low, high](const std::stop_token& stop) {
        for (std::uintptr_t end = high; end > low && !stop.stop_requested();) {
          const std::uintptr_t start = end - low > kStep ? ((end - 1) & ~(kStep - 1)) : low;
          madvise(reinterpret_cast<void*>(std::max(start, low)), end - std::max(start, low), MADV_POPULATE_WRITE);
          end = std::max(start, low);
        }
      });
    } catch (const std::system_error&) {
      // Without the thread the rows fault their pages in as they are written.
    }
#else
    (void)block;
    (void)bytes;
#endif
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

// Pictures of at least this many bytes have their block made present ahead
// of the rows, when the program allows a third thread.
constexpr std::size_t kPagesAheadBytes = std::size_t{4} << 20;

// The quick way's picture goes straight into the 24-bit image the libpng way
// would have made of it. Rows are told to the program's row sink, when it
// set one, a band at a time as they are done; a picture not handed over is
// told void before its block goes.
class QuickTarget final : public pngfast::Target {
 public:
  explicit QuickTarget(SusieProgressCallback progress) : progress_(progress), sink_(rowSink) {}
  QuickTarget(const QuickTarget&) = delete;
  QuickTarget& operator=(const QuickTarget&) = delete;
  ~QuickTarget() override {
    pagesAhead_.Stop();
    if (told_) {
      tell(HUETRIM_ROWS_VOID, 0);
    }
  }

  bool Start(const pngfast::Header& header) override {
    if (dib_.Allocate(header.width, header.height, 24, 0) != SUSIE_SUCCESS) {
      return false;
    }
    const std::size_t bytes = dib_.Stride() * header.height;
    spi::PreferLargePages(dib_.Row(header.height - 1), bytes);
    const std::int32_t limit = threadLimit.load();
    if (bytes >= kPagesAheadBytes && (limit == 0 || limit > 2)) {
      pagesAhead_.Start(dib_.Row(header.height - 1), bytes);
    }
    if (header.perMetre) {
      xDpi_ = spi::DpiFromPerMetre(header.xPerMetre);
      yDpi_ = spi::DpiFromPerMetre(header.yPerMetre);
    }
    dib_.SetDensity(xDpi_, yDpi_);
    if (sink_.sink != nullptr) {
      told_ = true;
      tell(HUETRIM_ROWS_START, 0);
      bandRows_ = std::max<std::uint32_t>(1, kSinkBandPixels / header.width);
    }
    return true;
  }
  std::uint8_t* Row(std::uint32_t y) override { return dib_.Row(y); }
  bool RowDone(std::uint32_t done) override {
    if (told_ && (done % bandRows_ == 0 || done == dib_.Height())) {
      tell(HUETRIM_ROWS_FINAL, done);
    }
    return spi::RowDone(progress_, done, dib_.Height());
  }

  std::int32_t Complete(HGLOBAL* infoOut, HGLOBAL* bitsOut) {
    pagesAhead_.Stop();
    told_ = false;  // handed over: the rows stay as they are
    RememberRecord(dib_.Width(), dib_.Height(), xDpi_, yDpi_, 24);
    return dib_.Complete(progress_, dib_.Height(), infoOut, bitsOut);
  }

 private:
  // Rows are told final in bands of about this many pixels.
  static constexpr std::uint32_t kSinkBandPixels = 1u << 16;

  void tell(std::int32_t kind, std::uint32_t rows) {
    HuetrimRowEvent event{};
    event.kind = kind;
    event.width = static_cast<std::int32_t>(dib_.Width());
    event.height = static_cast<std::int32_t>(dib_.Height());
    event.pixels = dib_.Row(dib_.Height() - 1);
    event.rowsFromTop = static_cast<std::int32_t>(rows);
    sink_.sink(sink_.context, &event);
  }

  SusieProgressCallback progress_;
  const RowSink sink_;
  spi::Dib dib_;
  PagesAhead pagesAhead_;  // after dib_: stops before the block goes
  std::uint16_t xDpi_ = 0, yDpi_ = 0;
  std::uint32_t bandRows_ = 1;
  bool told_ = false;
};

std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* infoOut, HGLOBAL* bitsOut,
                    SusieProgressCallback progress) {
  if (!Recognise(src.data, src.size)) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  if (record == nullptr) {
    haveLastRecord = false;
    QuickTarget quick(progress);
    switch (pngfast::Decode(src.data, src.size, spi::PixelsAllowed, quick, threadLimit.load() != 1)) {
      case pngfast::Outcome::decoded:
        return quick.Complete(infoOut, bitsOut);
      case pngfast::Outcome::tooLarge:
        return SUSIE_TOO_LARGE;
      case pngfast::Outcome::noMemory:
        return SUSIE_NO_MEMORY;
      case pngfast::Outcome::stopped:
        return SUSIE_ABORTED;
      case pngfast::Outcome::other:
        break;  // the picture's blocks are freed here, before libpng's are had
    }
  }
  spi::PngMemory reader{src.data, src.size, 0};
  Work work;
  Layout layout;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, spi::PngErrorJump, spi::PngIgnoreWarning,
                                             nullptr, LimitedMalloc, LimitedFree);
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
  png_set_read_fn(png, &reader, spi::ReadPngMemory);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Chunks we do not know are skipped without being kept.
  png_set_chunk_malloc_max(png, kChunkLimit);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_read_info(png, info);
  ReadLayout(png, info, layout);
  if (!spi::PixelsAllowed(layout.width, layout.height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_TOO_LARGE;
  }
  if (record != nullptr) {
    spi::FillRecord(record, layout.width, layout.height, layout.xDpi, layout.yDpi, layout.paletted ? 8 : 24);
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_SUCCESS;
  }

  if (layout.depth == 16) {
    png_set_scale_16(png);
  }
  if (layout.depth < 8) {
    png_set_packing(png);
  }
  if (layout.colour != PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    // A transparent grey or colour value becomes an alpha channel.
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_tRNS_to_alpha(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) != 8 || rowBytes < static_cast<std::size_t>(channels) * layout.width) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_BROKEN_DATA;
  }
  try {
    work.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes * layout.height);
    work.rows.resize(layout.height);
  } catch (const std::bad_alloc&) {
    png_destroy_read_struct(&png, &info, nullptr);
    return SUSIE_NO_MEMORY;
  }
  for (png_uint_32 y = 0; y < layout.height; ++y) {
    work.rows[y] = work.pixels.get() + rowBytes * y;
  }
  const std::uint32_t total = layout.height * static_cast<std::uint32_t>(passes);
  std::uint32_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < layout.height; ++y) {
      png_read_row(png, work.rows[y], nullptr);
      if (spi::RowDone(progress, ++done, total)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return SUSIE_ABORTED;
      }
    }
  }
  if (!Convert(png, info, layout, work, channels)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return work.result == SUSIE_SUCCESS ? SUSIE_BROKEN_DATA : work.result;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  RememberRecord(layout.width, layout.height, layout.xDpi, layout.yDpi, layout.paletted ? 8 : 24);
  return work.dib.Complete(progress, total, infoOut, bitsOut);
}

}  // namespace

SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)

extern "C" SUSIE_EXPORT void HuetrimSetThreadLimit(std::int32_t threads) {
  threadLimit.store(threads);
}

extern "C" SUSIE_EXPORT void HuetrimSetRowSink(HuetrimRowSink sink, void* context) {
  rowSink = RowSink{sink, context};
}

extern "C" SUSIE_EXPORT std::int32_t HuetrimLastPictureInfo(SusiePictureRecord* record) {
  if (record == nullptr || !haveLastRecord) {
    return SUSIE_INTERNAL_ERROR;
  }
  *record = lastRecord;
  return SUSIE_SUCCESS;
}
