#include "files/png_writer.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "quant/mapping.h"
#include "quant/parallel.h"

#include <isa-l.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// ISA-L's deflate and checksums, opened on the first palette PNG
// (thread-safe, once), so that a run that saves no PNG does not load it.
// Without it, zlib alone.
static_assert(ISAL_MAJOR_VERSION == 2, "ISA-L 2 has the shared object name below");

struct IsalDeflate {
  SharedLibrary library = SharedLibrary::openSystem("libisal.so.2");
  decltype(&::isal_deflate_init) init = library.function<decltype(&::isal_deflate_init)>("isal_deflate_init");
  decltype(&::isal_deflate_set_dict) setDict =
      library.function<decltype(&::isal_deflate_set_dict)>("isal_deflate_set_dict");
  decltype(&::isal_deflate) deflate = library.function<decltype(&::isal_deflate)>("isal_deflate");
  decltype(&::isal_adler32) adler32 = library.function<decltype(&::isal_adler32)>("isal_adler32");
  decltype(&::crc32_gzip_refl) crc32 = library.function<decltype(&::crc32_gzip_refl)>("crc32_gzip_refl");

  [[nodiscard]] bool usable() const noexcept { return init != nullptr && setDict != nullptr && deflate != nullptr; }
};

const IsalDeflate& Isal() {
  static const IsalDeflate isal;
  return isal;
}

// zlib's Adler-32 and CRC-32 (the PNG chunk CRC), computed by ISA-L where
// it is there: several times faster than zlib's.
std::uint32_t Adler32(const std::uint8_t* data, std::size_t size) {
  const IsalDeflate& isal = Isal();
  if (isal.adler32 != nullptr) {
    return isal.adler32(1, data, size);
  }
  return static_cast<std::uint32_t>(adler32_z(1, data, size));
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  const IsalDeflate& isal = Isal();
  if (isal.crc32 != nullptr) {
    return isal.crc32(0, data, size);
  }
  return static_cast<std::uint32_t>(crc32_z(0, data, size));
}

void PutBigEndian(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

// Packs a row of indices of bitCount bits into depth bits, leftmost pixel in
// the most significant bits, as PNG stores them. packed is zero.
void PackRow(const std::uint8_t* row, std::size_t width, int bitCount, int depth, std::uint8_t* packed) {
  const int perByte = 8 / depth;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t index = IndexAt(row, x, bitCount);
    const int shift = 8 - depth * (1 + static_cast<int>(x % static_cast<std::size_t>(perByte)));
    packed[x / static_cast<std::size_t>(perByte)] |= static_cast<std::uint8_t>(index << shift);
  }
}

// The image data of a palette PNG before compression: the rows from the
// top, each as filter byte 0 (none: indices do not form the gradients that
// prediction helps with) and the indices at the PNG's depth. Any range of it
// is made on demand straight from the image's rows, on any thread, so that
// no copy of the whole picture is made.
class PaletteStream {
 public:
  // rows: the image's bottom row, the others above it at the stride of
  // width pixels of bitCount bits.
  PaletteStream(const std::uint8_t* rows, std::size_t width, std::size_t height, int bitCount, int depth)
      : rows_(rows),
        width_(width),
        height_(height),
        bitCount_(bitCount),
        depth_(depth),
        stride_(RowStride(static_cast<std::int32_t>(width), static_cast<std::uint32_t>(bitCount))),
        rowBytes_((width * static_cast<std::size_t>(depth) + 7) / 8) {}

  [[nodiscard]] std::size_t size() const noexcept { return height_ * (rowBytes_ + 1); }
  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] int bitCount() const noexcept { return bitCount_; }
  [[nodiscard]] int depth() const noexcept { return depth_; }
  [[nodiscard]] const std::uint8_t* rows() const noexcept { return rows_; }

  // Writes the bytes [from, to) of the data to out; scratch holds a row at
  // the PNG's depth.
  void fill(std::size_t from, std::size_t to, std::uint8_t* out, std::uint8_t* scratch) const {
    const std::size_t line = rowBytes_ + 1;
    std::size_t r = from / line;
    std::size_t column = from % line;
    while (from < to) {
      if (column == 0) {
        *out++ = 0;  // filter type none
        ++from;
        column = 1;
        continue;
      }
      const std::uint8_t* row = rows_ + (height_ - 1 - r) * stride_;
      if (bitCount_ != depth_) {
        std::memset(scratch, 0, rowBytes_);
        PackRow(row, width_, bitCount_, depth_, scratch);
        row = scratch;
      }
      const std::size_t n = std::min(line - column, to - from);
      std::memcpy(out, row + (column - 1), n);
      out += n;
      from += n;
      column = 0;
      ++r;
    }
  }

 private:
  const std::uint8_t* rows_;
  std::size_t width_, height_;
  int bitCount_, depth_;
  std::size_t stride_;
  std::size_t rowBytes_;
};

// zlib's memory for one piece, taken from the worker's own part of the
// block: a piece done again maps no fresh memory and unmaps none (which would
// stop every thread of the process for a moment). Past its end, the heap.
struct ZlibArena {
  std::uint8_t* begin;
  std::uint8_t* next;
  std::uint8_t* end;

  static voidpf Allocate(voidpf opaque, uInt items, uInt size) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    const std::size_t bytes = (std::size_t{items} * size + 63) & ~std::size_t{63};
    if (bytes <= static_cast<std::size_t>(arena->end - arena->next)) {
      std::uint8_t* at = arena->next;
      arena->next += bytes;
      return at;
    }
    return std::malloc(std::size_t{items} * size);
  }

  static void Free(voidpf opaque, voidpf address) {
    const auto* arena = static_cast<const ZlibArena*>(opaque);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (at < reinterpret_cast<std::uintptr_t>(arena->begin) || at >= reinterpret_cast<std::uintptr_t>(arena->end)) {
      std::free(address);
    }
  }
};

// The memory of one palette PNG's compression: each worker's compressor
// state (ISA-L's or zlib's, in turn) and stretch of data, then a chunk slot
// per piece, in one block of whole large pages (fresh memory is filled in far
// fewer faults).
struct FreeBlock {
  void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using Block = std::unique_ptr<std::uint8_t, FreeBlock>;

// Pieces of 64 KiB (with the 32 KiB before each as its dictionary): the
// pixel pass has the rows of one ready sooner, and the pieces still left when
// it ends are shared out in finer parts. On photographs the files come out
// the same size as with pieces of 128 KiB, within 0.1 %.
inline constexpr std::size_t kPiece = 64u << 10;
inline constexpr std::size_t kWindow = 32u << 10;
inline constexpr std::uint32_t kLevelBufferSize = ISAL_DEF_LVL2_DEFAULT;
// What zlib's level 9 with a 32 KiB window and memory level 9 asks for
// (window, chains, hash heads, pending output: about 390 KiB).
inline constexpr std::size_t kZlibStateSize = 400u << 10;
inline constexpr std::size_t kStateSize = std::max<std::size_t>(kLevelBufferSize, kZlibStateSize);
// Chunk length and type in front, CRC behind; the zlib header.
inline constexpr std::size_t kFraming = 8 + 4;
inline constexpr std::size_t kZlibHeader = 2;
// Data that does not compress becomes stored blocks: 5 bytes for every
// 64 KiB (ISA-L) or 32 KiB (zlib's level 9), and the flush.
inline constexpr std::size_t kSlotBytes = kFraming + kZlibHeader + kPiece + kPiece / 64 + 64;
// Room in front of the first slot for the chunks before the image data
// (signature, IHDR, a full PLTE and tRNS, pHYs: about 1.1 KiB) and behind
// the last one for those after it, so that the file lies in one stretch.
inline constexpr std::size_t kHeadRoom = 4096;
inline constexpr std::size_t kTailRoom = 64;
// The file is handed on in stretches of at least this much (each write to
// a file costs about as much as 50 KiB more data in one write), and what
// lies ready, from a quarter of it, before waiting for a piece.
inline constexpr std::size_t kWriteRun = 256u << 10;
inline constexpr std::size_t kFullSearchRatio = 10;
// The longest hash chain zlib follows: level 9 follows up to 4096, which
// on pictures of few colours costs ten times as much for about 10 % less.
inline constexpr int kFullSearchChain = 128;

// The most threads that compress pieces while the pixel pass maps rows.
inline constexpr int kMaxAheadThreads = 8;

// How many threads compress a palette PNG that nothing was prepared for: at
// least as many as an automatic setting stands for, since a save is short
// and its pieces independent.
int SaveThreads() noexcept {
  return std::max(EngineThreads(), AutomaticThreads());
}

struct Layout {
  // For dataBytes of image data from rows of width pixels, on up to threads
  // threads (no more than there are pieces) and `extra` more compressors of
  // their own. Every worker has room to repack a row of any depth, so that a
  // block laid out for the deepest rows of a picture serves every depth.
  Layout(std::size_t dataBytes, std::size_t width, int threads, int extra)
      : pieces(std::max<std::size_t>(1, (dataBytes + kPiece - 1) / kPiece)),
        workers(static_cast<int>(std::min<std::size_t>(pieces, static_cast<std::size_t>(std::max(threads, 1))))),
        workerBytes(kStateSize + kWindow + kPiece + width),
        firstSlot(static_cast<std::size_t>(workers + extra) * workerBytes + kHeadRoom),
        blockBytes((firstSlot + pieces * kSlotBytes + kTailRoom + kLargePageBytes - 1) & ~(kLargePageBytes - 1)) {}

  std::size_t pieces;
  int workers;
  std::size_t workerBytes;
  std::size_t firstSlot;
  std::size_t blockBytes;
};

Block NewBlock(std::size_t bytes, bool present) noexcept {
  Block block(static_cast<std::uint8_t*>(std::aligned_alloc(kLargePageBytes, bytes)));
  if (block != nullptr) {
    AdviseLargePages(block.get(), bytes);
    if (present) {
      MakePagesPresent(block.get(), bytes);
    }
  }
  return block;
}

// A piece's IDAT chunk (in its slot) and the checksum of its data.
struct Chunk {
  enum : int { kFree, kTaken, kDone };
  std::size_t bytes = 0;
  uLong adler = 0;
  std::atomic<int> state{kFree};          // kDone set by the thread that made it
  std::atomic<std::int64_t> rowsLeft{0};  // rows it needs that are not yet mapped
};

std::size_t PieceEnd(std::size_t size, std::size_t i) {
  return std::min(size, (i + 1) * kPiece);
}

// ISA-L at level 2; false when it could not finish the piece (the caller
// then uses zlib).
bool CompressFast(std::span<const std::uint8_t> window, std::span<const std::uint8_t> input, bool last,
                  std::uint8_t* levelBuffer, std::uint8_t* out, std::size_t room, std::size_t& size) {
  const IsalDeflate& isal = Isal();
  isal_zstream z{};
  isal.init(&z);
  z.level = 2;
  z.level_buf = levelBuffer;
  z.level_buf_size = kLevelBufferSize;
  z.gzip_flag = IGZIP_DEFLATE;
  if (!window.empty() && isal.setDict(&z, const_cast<std::uint8_t*>(window.data()),
                                      static_cast<std::uint32_t>(window.size())) != COMP_OK) {
    return false;
  }
  z.next_in = const_cast<std::uint8_t*>(input.data());
  z.avail_in = static_cast<std::uint32_t>(input.size());
  z.next_out = out;
  z.avail_out = static_cast<std::uint32_t>(room);
  z.end_of_stream = last ? 1 : 0;
  z.flush = last ? NO_FLUSH : SYNC_FLUSH;
  const bool ok = isal.deflate(&z) == COMP_OK && z.avail_in == 0 && z.avail_out > 0 &&
                  (last ? z.internal_state.state == ZSTATE_END : z.internal_state.state == ZSTATE_NEW_HDR);
  size = room - z.avail_out;
  return ok;
}

// zlib's best level with shorter chains, its memory from state. False
// when it could not finish the piece in the room.
bool CompressBest(std::span<const std::uint8_t> window, std::span<const std::uint8_t> input, bool last,
                  std::uint8_t* state, std::uint8_t* out, std::size_t room, std::size_t& size) {
  ZlibArena arena{state, state, state + kZlibStateSize};
  z_stream z{};
  z.zalloc = ZlibArena::Allocate;
  z.zfree = ZlibArena::Free;
  z.opaque = &arena;
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  bool ok = deflateTune(&z, 32, 258, 258, kFullSearchChain) == Z_OK;
  if (ok && (window.empty() || deflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())) == Z_OK)) {
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    const int r = deflate(&z, flush);
    // Room left over: the flush is complete.
    ok = (flush == Z_FINISH ? r == Z_STREAM_END : r == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    size = room - z.avail_out;
  }
  deflateEnd(&z);
  return ok;
}

// The pieces of one palette PNG's data, their chunks and the memory they
// are made in.
struct Pieces {
  Block block;
  Layout layout;
  int threads;  // that the layout was made for
  std::unique_ptr<Chunk[]> chunks;
  bool fast = Isal().usable();

  Pieces(Block b, const Layout& l, int t)
      : block(std::move(b)), layout(l), threads(t), chunks(std::make_unique<Chunk[]>(l.pieces)) {}

  [[nodiscard]] std::uint8_t* slot(std::size_t i) const { return block.get() + layout.firstSlot + i * kSlotBytes; }

  // Compresses piece i into its chunk slot, with ISA-L first when fast, in
  // the memory of compressor `region`.
  bool compress(const PaletteStream& stream, std::size_t i, int region) {
    std::uint8_t* state = block.get() + static_cast<std::size_t>(region) * layout.workerBytes;
    std::uint8_t* data = state + kStateSize;
    std::uint8_t* slot = this->slot(i);
    const std::size_t begin = i * kPiece;
    const std::size_t end = PieceEnd(stream.size(), i);
    const std::size_t from = begin > kWindow ? begin - kWindow : 0;
    stream.fill(from, end, data, data + kWindow + kPiece);
    const std::span<const std::uint8_t> window(data, begin - from);
    const std::span<const std::uint8_t> input(data + (begin - from), end - begin);
    Chunk& chunk = chunks[i];
    chunk.adler = Adler32(input.data(), input.size());
    std::uint8_t* body = slot + 8;
    std::size_t header = 0;
    if (i == 0) {
      // zlib header: deflate, 32 KiB window, default compression (the
      // level field is only informative).
      body[0] = 0x78;
      body[1] = 0x9C;
      header = kZlibHeader;
    }
    std::uint8_t* deflated = body + header;
    const std::size_t room = kSlotBytes - kFraming - kZlibHeader;
    const bool last = i + 1 == layout.pieces;
    std::size_t size = 0;
    const bool fastDone = fast && CompressFast(window, input, last, state, deflated, room, size);
    if (!fastDone || size * kFullSearchRatio < input.size()) {
      // zlib writes behind ISA-L's result; the smaller one is kept.
      const std::size_t keep = fastDone ? size : 0;
      std::size_t best = 0;
      if (CompressBest(window, input, last, state, deflated + keep, room - keep, best) && (!fastDone || best < size)) {
        std::memmove(deflated, deflated + keep, best);
        size = best;
      } else if (!fastDone) {
        return false;
      }
    }
    PutBigEndian(slot, static_cast<std::uint32_t>(header + size));
    std::memcpy(slot + 4, "IDAT", 4);
    PutBigEndian(body + header + size, Crc32(slot + 4, 4 + header + size));
    chunk.bytes = kFraming + header + size;
    return true;
  }

  // Takes piece i and compresses it, unless another thread has it. False
  // when compressing failed.
  bool take(const PaletteStream& stream, std::size_t i, int region) {
    Chunk& chunk = chunks[i];
    int state = Chunk::kFree;
    if (!chunk.state.compare_exchange_strong(state, Chunk::kTaken, std::memory_order_acquire)) {
      return true;
    }
    const bool made = compress(stream, i, region);
    chunk.state.store(made ? Chunk::kDone : Chunk::kFree, std::memory_order_release);
    chunk.state.notify_all();
    return made;
  }

  // Waits until piece i is done, taking it (as compressor region) should
  // the thread that had it give it back. False when compressing failed.
  bool await(const PaletteStream& stream, std::size_t i, int region) {
    Chunk& chunk = chunks[i];
    for (int state = chunk.state.load(std::memory_order_acquire); state != Chunk::kDone;
         state = chunk.state.load(std::memory_order_acquire)) {
      if (state == Chunk::kTaken) {
        chunk.state.wait(Chunk::kTaken, std::memory_order_acquire);
      } else if (!take(stream, i, region)) {
        return false;
      }
    }
    return true;
  }
};

// A palette PNG's pieces compressed while the pixel pass maps their rows, on
// threads of their own (the cores the engine leaves idle), for the save of
// the result to take (PreparePngWrite). Each piece is taken once all the rows
// it and its window need are mapped; the save takes the rest and waits for
// those under way.
class RowsAhead final : public MappedRowsObserver {
 public:
  RowsAhead(std::int32_t width, std::int32_t height, int bits, Pieces pieces)
      : width_(width), height_(height), bits_(bits), pieces_(std::move(pieces)) {
    const std::size_t line = Line();
    const std::size_t size = static_cast<std::size_t>(height) * line;
    for (std::size_t i = 0; i < pieces_.layout.pieces; ++i) {
      const std::size_t from = i * kPiece > kWindow ? i * kPiece - kWindow : 0;
      pieces_.chunks[i].rowsLeft.store(static_cast<std::int64_t>((PieceEnd(size, i) - 1) / line - from / line + 1));
    }
  }

  ~RowsAhead() { end(); }
  RowsAhead(const RowsAhead&) = delete;
  RowsAhead& operator=(const RowsAhead&) = delete;

  // Has the pixel pass tell its rows here and starts the threads, which use
  // the compressors' memory after the save's workers.
  void start(int threads) {
    if (threads <= 0) {
      return;
    }
    registration_.attach(this);
    try {
      for (int t = 0; t < threads; ++t) {
        threads_.emplace_back([this, region = pieces_.layout.workers + t] { compressAhead(region); });
      }
    } catch (const std::system_error&) {
      // Fewer threads, or none: the save does the rest.
    }
  }

  // Stops the threads (a piece under way is finished) and joins them.
  void end() noexcept {
    registration_.detach();
    closed_.store(true);
    events_.fetch_add(1);
    events_.notify_all();
    threads_.clear();
  }

  // The pieces for the stream, when they are those of its data: the same
  // rows (or none told yet), size and depth, repacked from none.
  [[nodiscard]] bool holds(const PaletteStream& stream) const {
    const std::uint8_t* told = output_.load(std::memory_order_acquire);
    return !spoiled_.load() && stream.width() == static_cast<std::size_t>(width_) &&
           stream.height() == static_cast<std::size_t>(height_) && stream.depth() == bits_ &&
           stream.bitCount() == bits_ && (told == nullptr || told == stream.rows());
  }

  Pieces& pieces() { return pieces_; }

  void rowsMapped(const std::uint8_t* output, std::int32_t width, std::int32_t height, int bits, std::int32_t first,
                  std::int32_t last) noexcept override {
    const std::uint8_t* expected = nullptr;
    if (width != width_ || height != height_ || bits != bits_ ||
        (!output_.compare_exchange_strong(expected, output) && expected != output)) {
      return;
    }
    // Output rows first … last are the PNG's rows from the top height - last
    // … height - first.
    const std::size_t line = Line();
    const auto top = static_cast<std::size_t>(height - last);
    const auto bottom = static_cast<std::size_t>(height - first);
    const std::size_t size = static_cast<std::size_t>(height) * line;
    bool ready = false;
    for (std::size_t i = top * line / kPiece; i < pieces_.layout.pieces; ++i) {
      const std::size_t from = i * kPiece > kWindow ? i * kPiece - kWindow : 0;
      const std::size_t r0 = from / line;
      const std::size_t r1 = (PieceEnd(size, i) - 1) / line;
      if (r0 > bottom) {
        break;
      }
      if (r1 < top) {
        continue;
      }
      const auto overlap = static_cast<std::int64_t>(std::min(r1, bottom) + 1 - std::max(r0, top));
      ready |= pieces_.chunks[i].rowsLeft.fetch_sub(overlap) == overlap;
    }
    if (ready) {
      events_.fetch_add(1, std::memory_order_release);
      events_.notify_all();
    }
  }

  void passEnded(const std::uint8_t* output, bool complete) noexcept override {
    if (!complete && output == output_.load()) {
      // The rows may go: no piece starts now, those under way finish, and
      // no save takes what was made of them.
      spoiled_.store(true);
      closed_.store(true);
      for (int busy = busy_.load(); busy != 0; busy = busy_.load()) {
        busy_.wait(busy);
      }
    }
  }

 private:
  [[nodiscard]] std::size_t Line() const {
    return (static_cast<std::size_t>(width_) * static_cast<std::size_t>(bits_) + 7) / 8 + 1;
  }

  // One thread's work: every piece whose rows are mapped and that nobody
  // has taken, until none is left or the pieces are closed.
  void compressAhead(int region) noexcept {
    for (;;) {
      const std::uint32_t seen = events_.load(std::memory_order_acquire);
      bool left = false;
      for (std::size_t i = 0; i < pieces_.layout.pieces; ++i) {
        const Chunk& chunk = pieces_.chunks[i];
        if (chunk.state.load(std::memory_order_acquire) != Chunk::kFree) {
          continue;
        }
        left = true;
        if (chunk.rowsLeft.load(std::memory_order_acquire) != 0) {
          continue;
        }
        busy_.fetch_add(1);
        if (!closed_.load()) {
          const PaletteStream stream(output_.load(std::memory_order_acquire), width_, height_, bits_, bits_);
          if (!pieces_.take(stream, i, region)) {
            closed_.store(true);  // the save tries again and reports it
          }
        }
        busy_.fetch_sub(1);
        busy_.notify_all();
      }
      if (!left || closed_.load()) {
        return;
      }
      events_.wait(seen, std::memory_order_acquire);
    }
  }

  const std::int32_t width_, height_;
  const int bits_;
  Pieces pieces_;
  std::atomic<const std::uint8_t*> output_{nullptr};  // the rows told
  std::atomic<bool> closed_{false};
  std::atomic<bool> spoiled_{false};      // the pass that told rows was stopped
  std::atomic<std::uint32_t> events_{0};  // grows when pieces become ready or on closing
  std::atomic<int> busy_{0};              // threads at a piece (or about to take one)
  MappedRowsRegistration registration_;
  std::vector<std::jthread> threads_;
};

// The work made ready ahead of the save that needs it (PreparePngWrite).
struct Prepared {
  std::mutex mutex;
  std::unique_ptr<RowsAhead> ahead;
};

Prepared& ThePrepared() {
  static Prepared prepared;
  return prepared;
}

// The pieces for the stream: those compressed ahead for its rows; or a new
// set in the prepared block when that is large enough on the threads it was
// laid out for (a smaller one is left for its own save); else a new set in
// new memory. Null when memory ran out.
std::unique_ptr<RowsAhead> PiecesFor(const PaletteStream& stream) {
  std::unique_ptr<RowsAhead> ahead;
  {
    Prepared& prepared = ThePrepared();
    std::lock_guard lock(prepared.mutex);
    if (prepared.ahead != nullptr) {
      const Pieces& had = prepared.ahead->pieces();
      const Layout layout(stream.size(), stream.width(), had.threads, 0);
      if (prepared.ahead->holds(stream) || layout.blockBytes <= had.layout.blockBytes) {
        ahead = std::move(prepared.ahead);
      }
    }
  }
  if (ahead != nullptr && ahead->holds(stream)) {
    return ahead;
  }
  const std::int32_t width = static_cast<std::int32_t>(stream.width());
  const std::int32_t height = static_cast<std::int32_t>(stream.height());
  if (ahead != nullptr) {
    // Another picture's: its threads end first, then its block serves.
    ahead->end();
    Pieces& had = ahead->pieces();
    const Layout layout(stream.size(), stream.width(), had.threads, 0);
    return std::make_unique<RowsAhead>(width, height, stream.depth(),
                                       Pieces(std::move(had.block), layout, had.threads));
  }
  const int threads = SaveThreads();
  const Layout layout(stream.size(), stream.width(), threads, 0);
  Block block = NewBlock(layout.blockBytes, false);
  if (block == nullptr) {
    return nullptr;
  }
  return std::make_unique<RowsAhead>(width, height, stream.depth(), Pieces(std::move(block), layout, threads));
}

// Where a PNG file's bytes go, in order; false when they could not be
// written. Called on the calling thread only.
using Sink = std::function<bool(const std::uint8_t* data, std::size_t bytes)>;

// The image data of a palette PNG compressed into one zlib stream, written
// as IDAT chunks.
//
// The data is cut into pieces that are compressed at the same time on the
// engine's threads. Each piece starts with the 32 KiB of data before it as
// its dictionary and ends on a byte boundary (a sync flush), so the pieces
// join into one valid stream that finds almost every match a single pass
// would find. Every piece becomes an IDAT chunk of its own, framed and
// checked by the thread that compressed it (the first one also carries the
// zlib header); a last small chunk holds the stream's Adler-32. The chunks
// done are moved up behind the file's head in order and written in long
// stretches, the first ones while the last are still being compressed.
//
// A piece is compressed with ISA-L's level 2 first: on photographs reduced to
// a palette that makes files about 12 % larger than zlib's best level at a
// fortieth of its time. Pieces that compress better than 10 : 1 (flat areas,
// patterns, pictures of few colours), where a longer search gains most, are
// done again with zlib's level 9 on chains of at most 128 entries, and the
// smaller of the two results is kept.
class CompressedRows {
 public:
  // Compresses the data and hands the file from head (the chunks before the
  // image data) to its end to sink in order, on the calling thread: the
  // chunks in stretches as soon as they and those before them are done,
  // while the other threads go on compressing. False when memory ran out,
  // zlib refused or sink answered false.
  bool run(const PaletteStream& stream, FileProgressCallback progress, std::int32_t height,
           std::span<const std::uint8_t> head, const Sink& sink) {
    const std::size_t size = stream.size();
    ahead_ = PiecesFor(stream);
    if (ahead_ == nullptr) {
      return false;
    }
    Pieces& set = ahead_->pieces();
    const std::size_t pieces = set.layout.pieces;
    const int workers = set.layout.workers;
    // RunChunks hands each worker a band of neighbouring chunks to take in
    // order. Chunk k of every band stands for the pieces k * workers … so
    // that the pieces are done roughly from the first on and the file is
    // written while the rest are compressed, not all at the end.
    std::vector<std::size_t> order(pieces);
    {
      const auto bands = static_cast<std::size_t>(workers);
      std::size_t next = 0;
      for (std::size_t k = 0; next < pieces; ++k) {
        for (std::size_t b = 0; b < bands; ++b) {
          const std::size_t begin = pieces * b / bands;
          if (begin + k < pieces * (b + 1) / bands) {
            order[begin + k] = next++;
          }
        }
      }
    }
    // A piece another thread has is skipped here and awaited when written.
    const auto work = [&](int chunk, int worker) {
      return set.take(stream, order[static_cast<std::size_t>(chunk)], worker);
    };
    // The chunks done are moved up behind one another from the first slot
    // on (each one's place is at or before its own slot, and only the
    // slots of pieces already moved are written over), so that the file
    // goes out in a few long writes instead of one per chunk.
    std::uint8_t* unwritten = set.slot(0);
    std::uint8_t* end = unwritten;
    if (head.size() <= kHeadRoom) {
      unwritten -= head.size();
      std::memcpy(unwritten, head.data(), head.size());
    } else if (!sink(head.data(), head.size())) {
      return false;
    }
    const auto hand = [&](std::size_t least) {
      if (static_cast<std::size_t>(end - unwritten) < std::max<std::size_t>(least, 1)) {
        return true;
      }
      const bool ok = sink(unwritten, static_cast<std::size_t>(end - unwritten));
      unwritten = end;
      return ok;
    };
    std::size_t moved = 0;
    const auto write = [&](bool waiting) {
      for (; moved < pieces; ++moved) {
        if (set.chunks[moved].state.load(std::memory_order_acquire) != Chunk::kDone) {
          // What lies ready goes out while the piece is finished.
          if (!waiting || !hand(kWriteRun / 4) || !set.await(stream, moved, 0)) {
            return !waiting;
          }
        }
        const std::size_t bytes = set.chunks[moved].bytes;
        if (set.slot(moved) != end) {
          std::memmove(end, set.slot(moved), bytes);
        }
        end += bytes;
      }
      return true;
    };
    const auto reported = [&](int done) {
      if (progress != nullptr) {
        progress(static_cast<std::int32_t>(static_cast<std::size_t>(done) * static_cast<std::size_t>(height) / pieces),
                 height, 0);
      }
      return write(false) && hand(kWriteRun);
    };
    if (RunChunks(workers, static_cast<int>(pieces), work, reported) != ChunkOutcome::done || !write(true)) {
      return false;
    }
    // The stream's checksum, from the pieces' own, in a chunk of its own,
    // and the end of the file.
    uLong adler = adler32_z(0, nullptr, 0);
    for (std::size_t i = 0; i < pieces; ++i) {
      adler = adler32_combine(adler, set.chunks[i].adler, static_cast<z_off_t>(PieceEnd(size, i) - i * kPiece));
    }
    PutBigEndian(end, 4);
    std::memcpy(end + 4, "IDAT", 4);
    PutBigEndian(end + 8, static_cast<std::uint32_t>(adler));
    PutBigEndian(end + 12, Crc32(end + 4, 8));
    static constexpr std::array<std::uint8_t, 12> kEnd = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::memcpy(end + 16, kEnd.data(), kEnd.size());
    end += 16 + kEnd.size();
    return hand(0);
  }

 private:
  std::unique_ptr<RowsAhead> ahead_;
};

void WriteData(png_structp png, png_bytep data, png_size_t length);
void FlushData(png_structp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
  std::longjmp(png_jmpbuf(png), 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The encoder of one image. check() refuses what cannot be written, before
// anything is made; write() then hands the whole file to a sink in order.
class PngEncoder {
 public:
  PngEncoder(HGLOBAL info, HGLOBAL bits) : lock_(info, bits) {}

  WriteResult check(std::int16_t transparentIndex) {
    if (!lock_) {
      return WriteResult::unsupported("not a complete image");
    }
    const BitmapInfoHeader& h = lock_.header();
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
    width_ = static_cast<std::size_t>(h.biWidth);
    height_ = static_cast<std::size_t>(h.biHeight);
    if (lock_.pixelBytes() / lock_.stride() < height_) {
      return WriteResult::unsupported("the pixel block is shorter than the image");
    }
    palette_ = bitCount != 24;
    if (palette_) {
      const std::uint32_t entries = std::min(lock_.entries(), 1u << bitCount);
      // A full table holds every index there is: no need to look at the
      // pixels.
      std::uint32_t colours =
          entries == 1u << bitCount ? entries : std::max(entries, HighestIndex(lock_, width_, height_, bitCount) + 1);
      if (transparentIndex >= 0) {
        colours = std::max<std::uint32_t>(colours, static_cast<std::uint32_t>(transparentIndex) + 1);
      }
      colours = std::min<std::uint32_t>(colours, 256);
      depth_ = DepthFor(colours);
      const RgbQuad* table = lock_.table();
      colours_.resize(colours, png_color{0, 0, 0});
      for (std::uint32_t i = 0; i < entries; ++i) {
        colours_[i] = png_color{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue};
      }
      if (transparentIndex >= 0 && static_cast<std::uint32_t>(transparentIndex) < colours) {
        // Entries after the transparent one are opaque, which a short tRNS
        // says by ending there.
        alpha_.assign(static_cast<std::size_t>(transparentIndex) + 1, 255);
        alpha_.back() = 0;
      }
    }
    head_.reserve(4096);
    return WriteResult::written();
  }

  // After a successful check(). A sink that fails gives a file error
  // without a reason (the sink knows it).
  WriteResult write(const Sink& sink, FileProgressCallback progress) {
    const WriteResult made = libpngPart(progress);
    if (!made) {
      return made;
    }
    if (!palette_) {
      return sink(head_.data(), head_.size()) ? WriteResult::written() : WriteResult::fileError({});
    }
    bool sinkFailed = false;
    const Sink counted = [&](const std::uint8_t* data, std::size_t bytes) {
      sinkFailed = !sink(data, bytes);
      return !sinkFailed;
    };
    if (!rows_.run(PaletteStream(lock_.row(0), width_, height_, lock_.header().biBitCount, depth_), progress,
                   static_cast<std::int32_t>(height_), head_, counted)) {
      return WriteResult::fileError(sinkFailed ? std::string() : std::strerror(ENOMEM));
    }
    return WriteResult::written();
  }

  // Appends what libpng writes.
  void append(png_structp png, const png_byte* data, std::size_t length) {
    try {
      head_.insert(head_.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
      png_error(png, "out of memory");
    }
  }

 private:
  // libpng's part: every chunk of an RGB image, or those before the image
  // data of a palette image, into head_. Everything with a destructor was
  // made before: a longjmp out of libpng must not skip one.
  WriteResult libpngPart(FileProgressCallback progress) {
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
      return outOfMemory_ ? WriteResult::fileError(std::strerror(ENOMEM))
                          : WriteResult::unsupported("the PNG library refused the image");
    }
    png_set_write_fn(png, this, WriteData, FlushData);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_compression_level(png, 9);
    png_set_compression_mem_level(png, 9);
    // Full-colour rows gain from the adaptive choice of a filter per row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    // Few, large IDAT chunks: less framing.
    png_set_compression_buffer_size(png, 1u << 18);

    png_set_IHDR(png, pngInfo, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), depth_,
                 palette_ ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (palette_) {
      png_set_PLTE(png, pngInfo, colours_.data(), static_cast<int>(colours_.size()));
      if (!alpha_.empty()) {
        png_set_tRNS(png, pngInfo, alpha_.data(), static_cast<int>(alpha_.size()), nullptr);
      }
    }
    const BitmapInfoHeader& h = lock_.header();
    if (h.biXPelsPerMeter > 0 && h.biYPelsPerMeter > 0) {
      png_set_pHYs(png, pngInfo, static_cast<png_uint_32>(h.biXPelsPerMeter),
                   static_cast<png_uint_32>(h.biYPelsPerMeter), PNG_RESOLUTION_METER);
    }
    png_write_info(png, pngInfo);
    if (!palette_) {
      png_set_bgr(png);  // the rows hold blue, green, red
      // The block stores the rows bottom-up; PNG wants the top row first.
      for (std::size_t r = 0; r < height_; ++r) {
        png_write_row(png, lock_.row(static_cast<std::int32_t>(height_ - 1 - r)));
        if (progress != nullptr) {
          progress(static_cast<std::int32_t>(r + 1), static_cast<std::int32_t>(height_), 0);
        }
      }
      png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &pngInfo);
    return WriteResult::written();
  }

  DibLock lock_;
  std::size_t width_ = 0, height_ = 0;
  bool palette_ = false;
  int depth_ = 8;
  std::vector<png_color> colours_;
  std::vector<png_byte> alpha_;
  std::vector<std::uint8_t> head_;
  bool outOfMemory_ = false;
  CompressedRows rows_;  // a palette image's data
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngEncoder*>(png_get_io_ptr(png))->append(png, data, length);
}

}  // namespace

WriteResult EncodePng(std::vector<std::uint8_t>& out, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                      FileProgressCallback progress) {
  out.clear();
  WriteResult result = WriteResult::written();
  try {
    PngEncoder encoder(info, bits);
    result = encoder.check(transparentIndex);
    if (result) {
      result = encoder.write(
          [&out](const std::uint8_t* data, std::size_t bytes) {
            try {
              out.insert(out.end(), data, data + bytes);
            } catch (const std::bad_alloc&) {
              return false;
            }
            return true;
          },
          progress);
    }
  } catch (const std::bad_alloc&) {
    result = WriteResult::fileError({});
  }
  if (!result) {
    out.clear();
    if (result.status == WriteStatus::FileError && result.reason.empty()) {
      result.reason = std::strerror(ENOMEM);  // the only way out can fail
    }
  }
  return result;
}

void PreparePngWrite(std::int32_t width, std::int32_t height, int bitCount) noexcept {
  if (width <= 0 || height <= 0 || (bitCount != 1 && bitCount != 4 && bitCount != 8)) {
    return;
  }
  // The engine's threads when it runs on several: they are there already,
  // where starting more would hold the save up. The cores it leaves idle
  // compress pieces while it maps the rows.
  const bool several = EngineThreads() > 1;
  const int threads = several ? EngineThreads() : SaveThreads();
  const int ahead = several ? std::clamp(AvailableCores() - threads, 0, kMaxAheadThreads) : 0;
  const auto w = static_cast<std::size_t>(width);
  const Layout layout(static_cast<std::size_t>(height) * ((w * static_cast<std::size_t>(bitCount) + 7) / 8 + 1), w,
                      threads, ahead);
  Block block = NewBlock(layout.blockBytes, true);
  if (block == nullptr) {
    return;
  }
  Prepared& prepared = ThePrepared();
  try {
    std::unique_ptr<RowsAhead> old;
    {
      std::lock_guard lock(prepared.mutex);
      old = std::move(prepared.ahead);
    }
    old.reset();  // its threads end before the new ones are told rows
    auto made = std::make_unique<RowsAhead>(width, height, bitCount, Pieces(std::move(block), layout, threads));
    made->start(ahead);
    std::lock_guard lock(prepared.mutex);
    prepared.ahead = std::move(made);
  } catch (const std::bad_alloc&) {
  }
}

namespace png_writer_testing {

std::size_t PreparedBytes() noexcept {
  Prepared& prepared = ThePrepared();
  std::lock_guard lock(prepared.mutex);
  return prepared.ahead != nullptr ? prepared.ahead->pieces().layout.blockBytes : 0;
}

}  // namespace png_writer_testing

WriteResult WritePngFile(const std::string& fileName, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                         FileProgressCallback progress) {
  try {
    PngEncoder encoder(info, bits);
    const WriteResult checked = encoder.check(transparentIndex);
    if (!checked) {
      return checked;
    }
    // The file is written as the encoder goes: a palette image's first
    // chunks while its last are still being compressed.
    OutputFile file(fileName);
    if (!file.ok()) {
      return WriteResult::fileError(file.reason());
    }
    const WriteResult written = encoder.write(
        [&file](const std::uint8_t* data, std::size_t bytes) { return file.write(data, bytes); }, progress);
    if (!written) {
      return written.reason.empty() ? WriteResult::fileError(file.reason()) : written;
    }
    if (!file.close()) {
      return WriteResult::fileError(file.reason());
    }
    return WriteResult::written();
  } catch (const std::bad_alloc&) {
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
}

}  // namespace huetrim
