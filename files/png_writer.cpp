#include "files/png_writer.h"
#include "platform/library.h"

#include <isa-l.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>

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

// ISA-L's deflate, opened on the first palette PNG (thread-safe, once), so
// that a run that saves no PNG does not load it. Without it, zlib alone.
static_assert(ISAL_MAJOR_VERSION == 2, "ISA-L 2 has the shared object name below");

struct IsalDeflate {
  SharedLibrary library = SharedLibrary::openSystem("libisal.so.2");
  decltype(&::isal_deflate_init) init = library.function<decltype(&::isal_deflate_init)>("isal_deflate_init");
  decltype(&::isal_deflate_set_dict) setDict =
      library.function<decltype(&::isal_deflate_set_dict)>("isal_deflate_set_dict");
  decltype(&::isal_deflate) deflate = library.function<decltype(&::isal_deflate)>("isal_deflate");

  [[nodiscard]] bool usable() const noexcept { return init != nullptr && setDict != nullptr && deflate != nullptr; }
};

const IsalDeflate& Isal() {
  static const IsalDeflate isal;
  return isal;
}

// The palette rows of a PNG, each with its filter byte (0, none) in front,
// compressed into one zlib stream.
//
// The rows are cut into pieces that are compressed at the same time on
// several threads. Each piece starts with the 32 KiB of data before it as its
// dictionary and ends on a byte boundary (a sync flush), so the pieces join
// into one valid stream that finds almost every match a single pass would
// find.
//
// A piece is compressed with ISA-L's level 2 first: on photographs reduced to
// a palette that makes files about 12 % larger than zlib's best level at a
// fortieth of its time (4 MP: a few milliseconds instead of about 40 on many
// threads). Pieces that compress better than 10 : 1 (flat areas, patterns),
// where a long search gains most and costs little, are done again with zlib's
// best level.
class ParallelDeflate {
 public:
  static constexpr std::size_t kPiece = 128u << 10;
  static constexpr std::size_t kWindow = 32u << 10;
  static constexpr std::size_t kFullSearchRatio = 10;
  static constexpr std::uint32_t kLevelBufferSize = ISAL_DEF_LVL2_DEFAULT;

  // False when memory ran out or zlib refused.
  bool run(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
           const std::function<void(std::size_t, std::size_t)>& pieceDone) {
    const std::size_t pieces = std::max<std::size_t>(1, (data.size() + kPiece - 1) / kPiece);
    try {
      results_ = std::vector<Piece>(pieces);
    } catch (const std::bad_alloc&) {
      return false;
    }
    failed_ = false;
    next_ = 0;
    done_ = 0;
    reported_ = 0;
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>(hardware, pieces) - 1;
    std::vector<std::thread> threads;
    try {
      for (std::size_t t = 0; t < helpers; ++t) {
        threads.emplace_back([this, &data] { work(data, nullptr); });
      }
    } catch (const std::system_error&) {
      // Fewer threads: the calling thread does the rest.
    }
    work(data, &pieceDone);
    for (std::thread& t : threads) {
      t.join();
    }
    if (failed_) {
      return false;
    }
    if (reported_ < pieces) {
      pieceDone(pieces, pieces);  // the last pieces were finished by helpers
    }
    std::size_t total = 2 + 4;
    for (const Piece& piece : results_) {
      total += piece.size;
    }
    try {
      out.reserve(out.size() + total);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // zlib header: deflate, 32 KiB window, default compression (the level
    // field is only informative).
    out.push_back(0x78);
    out.push_back(0x9C);
    uLong adler = adler32_z(0, nullptr, 0);
    for (std::size_t i = 0; i < pieces; ++i) {
      const Piece& piece = results_[i];
      out.insert(out.end(), piece.bytes.get(), piece.bytes.get() + piece.size);
      adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(PieceEnd(data, i) - i * kPiece));
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(adler >> shift));
    }
    return true;
  }

 private:
  // A piece's compressed bytes and the checksum of its rows.
  struct Piece {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    uLong adler = 0;
  };

  static std::size_t PieceEnd(std::span<const std::uint8_t> data, std::size_t i) {
    return std::min(data.size(), (i + 1) * kPiece);
  }

  // Takes pieces until none are left. The calling thread reports progress.
  void work(std::span<const std::uint8_t> data, const std::function<void(std::size_t, std::size_t)>* pieceDone) {
    const std::size_t pieces = results_.size();
    // ISA-L's hash tables and token buffer, once per thread; it initialises
    // what it uses.
    std::unique_ptr<std::uint8_t[]> levelBuffer;
    try {
      if (Isal().usable()) {
        levelBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kLevelBufferSize);
      }
    } catch (const std::bad_alloc&) {
      // zlib alone
    }
    for (std::size_t i = next_++; i < pieces && !failed_; i = next_++) {
      if (!compress(data, i, pieces, levelBuffer.get())) {
        failed_ = true;
      }
      const std::size_t done = ++done_;
      if (pieceDone != nullptr) {
        (*pieceDone)(done, pieces);
        reported_ = done;
      }
    }
  }

  bool compress(std::span<const std::uint8_t> data, std::size_t i, std::size_t pieces, std::uint8_t* levelBuffer) {
    const std::size_t begin = i * kPiece;
    const std::size_t end = PieceEnd(data, i);
    Piece& piece = results_[i];
    piece.adler = adler32_z(adler32_z(0, nullptr, 0), data.data() + begin, end - begin);
    if (levelBuffer != nullptr && CompressFast(data, begin, end, i + 1 == pieces, levelBuffer, piece) &&
        piece.size * kFullSearchRatio >= end - begin) {
      return true;
    }
    return CompressBest(data, begin, end, i + 1 == pieces, piece);
  }

  // Room for bound bytes, not cleared.
  static bool Make(Piece& piece, std::size_t bound) {
    try {
      piece.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    } catch (const std::bad_alloc&) {
      return false;
    }
    piece.size = bound;
    return true;
  }

  // ISA-L at level 2; false when it could not finish the piece (the caller
  // then uses zlib).
  static bool CompressFast(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, bool last,
                           std::uint8_t* levelBuffer, Piece& out) {
    // Stored blocks are the worst case: 5 bytes per 64 KiB, and the flush.
    if (!Make(out, end - begin + (end - begin) / 64 + 64)) {
      return false;
    }
    const IsalDeflate& isal = Isal();
    isal_zstream z{};
    isal.init(&z);
    z.level = 2;
    z.level_buf = levelBuffer;
    z.level_buf_size = kLevelBufferSize;
    z.gzip_flag = IGZIP_DEFLATE;
    if (begin > 0) {
      const std::size_t from = begin > kWindow ? begin - kWindow : 0;
      if (isal.setDict(&z, const_cast<std::uint8_t*>(data.data() + from), static_cast<std::uint32_t>(begin - from)) !=
          COMP_OK) {
        return false;
      }
    }
    z.next_in = const_cast<std::uint8_t*>(data.data() + begin);
    z.avail_in = static_cast<std::uint32_t>(end - begin);
    z.next_out = out.bytes.get();
    z.avail_out = static_cast<std::uint32_t>(out.size);
    z.end_of_stream = last ? 1 : 0;
    z.flush = last ? NO_FLUSH : SYNC_FLUSH;
    const bool ok = isal.deflate(&z) == COMP_OK && z.avail_in == 0 && z.avail_out > 0 &&
                    (last ? z.internal_state.state == ZSTATE_END : z.internal_state.state == ZSTATE_NEW_HDR);
    out.size -= z.avail_out;
    return ok;
  }

  // zlib's best level.
  static bool CompressBest(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end, bool last,
                           Piece& out) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    bool ok = true;
    if (begin > 0) {
      const std::size_t from = begin > kWindow ? begin - kWindow : 0;
      ok = deflateSetDictionary(&z, data.data() + from, static_cast<uInt>(begin - from)) == Z_OK;
    }
    ok = ok && Make(out, deflateBound(&z, static_cast<uLong>(end - begin)) + 16);
    if (ok) {
      z.next_in = const_cast<Bytef*>(data.data() + begin);
      z.avail_in = static_cast<uInt>(end - begin);
      z.next_out = out.bytes.get();
      z.avail_out = static_cast<uInt>(out.size);
      const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
      const int r = deflate(&z, flush);
      ok = (flush == Z_FINISH ? r == Z_STREAM_END : r == Z_OK) && z.avail_in == 0;
      out.size -= z.avail_out;
    }
    deflateEnd(&z);
    return ok;
  }

  std::vector<Piece> results_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  std::size_t reported_ = 0;  // by the calling thread
  std::atomic<bool> failed_{false};
};

// Everything the encoder needs, made before libpng is started: a longjmp out
// of libpng must not skip a destructor, so nothing with one is made after
// setjmp.
struct Job {
  std::vector<std::uint8_t>* out = nullptr;
  bool outOfMemory = false;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  std::vector<png_byte> idat;  // the compressed rows of a palette image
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
// the most significant bits, as PNG stores them. packed is zero.
void PackRow(const std::uint8_t* row, std::size_t width, int bitCount, int depth, png_byte* packed) {
  const int perByte = 8 / depth;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t index = IndexAt(row, x, bitCount);
    const int shift = 8 - depth * (1 + static_cast<int>(x % static_cast<std::size_t>(perByte)));
    packed[x / static_cast<std::size_t>(perByte)] |= static_cast<png_byte>(index << shift);
  }
}

// The rows of a palette image from the top, each as filter byte 0 and the
// indices at the PNG's depth, compressed.
bool CompressPaletteRows(const DibLock& lock, std::size_t width, std::size_t height, int depth, Job& job,
                         FileProgressCallback progress) {
  const int bitCount = lock.header().biBitCount;
  const std::size_t rowBytes = (width * static_cast<std::size_t>(depth) + 7) / 8;
  const std::size_t size = height * (rowBytes + 1);
  // Every byte is written below: a fresh block is not cleared first.
  std::unique_ptr<std::uint8_t[]> rows;
  try {
    rows = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = lock.row(static_cast<std::int32_t>(height - 1 - r));
    std::uint8_t* out = rows.get() + r * (rowBytes + 1);
    *out++ = 0;  // filter type none
    if (depth == bitCount) {
      std::memcpy(out, row, rowBytes);
    } else {
      std::memset(out, 0, rowBytes);
      PackRow(row, width, bitCount, depth, out);
    }
  }
  ParallelDeflate deflater;
  const auto reported = [progress, height](std::size_t done, std::size_t pieces) {
    if (progress != nullptr) {
      progress(static_cast<std::int32_t>(done * height / pieces), static_cast<std::int32_t>(height), 0);
    }
  };
  return deflater.run(std::span<const std::uint8_t>(rows.get(), size), job.idat, reported);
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
    if (!CompressPaletteRows(lock, width, height, depth, job, progress)) {
      return WriteResult::fileError(std::strerror(ENOMEM));
    }
  }
  out.reserve(job.idat.size() + 4096);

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
  // Full-colour rows gain from the adaptive choice of a filter per row.
  // Palette rows go unfiltered (indices do not form gradients that
  // prediction would help) and are compressed by CompressPaletteRows.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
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
  if (bitCount != 24) {
    // The rows are compressed already: one IDAT chunk and the end.
    static constexpr png_byte kIdat[5] = "IDAT";
    static constexpr png_byte kIend[5] = "IEND";
    png_write_chunk(png, kIdat, job.idat.data(), job.idat.size());
    png_write_chunk(png, kIend, nullptr, 0);
    png_destroy_write_struct(&png, &pngInfo);
    return WriteResult::written();
  }
  png_set_bgr(png);  // the rows hold blue, green, red

  // The block stores the rows bottom-up; PNG wants the top row first.
  for (std::size_t r = 0; r < height; ++r) {
    png_write_row(png, lock.row(static_cast<std::int32_t>(height - 1 - r)));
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
