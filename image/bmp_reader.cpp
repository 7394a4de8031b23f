#include "image/bmp_reader.h"
#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

namespace huetrim {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kProgressChunk = 49152;  // 0xC000

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t Le32s(const std::uint8_t* p) {
  return static_cast<std::int32_t>(Le32(p));
}

DibReadResult Failure(BmpError error, std::uint32_t headerSize = 0, int systemError = 0) {
  DibReadResult result;
  result.error = error;
  result.headerSize = headerSize;
  result.systemError = systemError;
  return result;
}

// Reads exactly count bytes at offset; false with errno set on an error or
// an early end (the file shrank while it was read).
bool ReadFullyAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (got == 0) {
      errno = EIO;
      return false;
    }
    into += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads count bytes at offset into a fresh block, on several threads at
// once when the block is large: making a block's pages (which the kernel
// clears) and copying the file into them is work per page that one thread
// does at a fraction of what the memory allows. Each thread takes a run of
// whole huge pages. False with errno set as ReadFullyAt, for the first part
// that failed.
bool ReadLargeAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
  constexpr std::size_t kPartBytes = std::size_t{4} << 20;
  constexpr std::size_t kMaxParts = 8;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min({count / kPartBytes, cores, kMaxParts});
  if (parts < 2) {
    return ReadFullyAt(fd, offset, into, count);
  }
  // Part k starts at the first huge page boundary after k × count ÷ parts.
  const auto base = reinterpret_cast<std::uintptr_t>(into);
  std::size_t bounds[kMaxParts + 1] = {};
  for (std::size_t k = 1; k < parts; ++k) {
    const std::uintptr_t at = (base + k * (count / parts) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    bounds[k] = std::min<std::size_t>(count, std::max<std::size_t>(bounds[k - 1], at - base));
  }
  bounds[parts] = count;

  std::atomic<int> failure{0};
  auto readPart = [&](std::size_t k) {
    if (!ReadFullyAt(fd, offset + bounds[k], into + bounds[k], bounds[k + 1] - bounds[k])) {
      int none = 0;
      failure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
    }
  };
  std::vector<std::thread> helpers;
  std::size_t started = 1;  // parts 1 … started − 1 have a thread of their own
  try {
    helpers.reserve(parts - 1);
    for (; started < parts; ++started) {
      helpers.emplace_back(readPart, started);
    }
  } catch (const std::exception&) {
    // No more threads to be had: the parts left are read here.
  }
  readPart(0);
  for (std::size_t k = started; k < parts; ++k) {
    readPart(k);
  }
  for (std::thread& helper : helpers) {
    helper.join();
  }
  if (failure.load() != 0) {
    errno = failure.load();
    return false;
  }
  return true;
}

// Reads the parts of a file that a picture needs, each straight into the
// memory where it stays, and reports the file's 49 152-byte chunks as the
// reading passes them: (k, n, 0) for k = 1 … n, n = size div 49 152, the
// last bytes silently. Parts the picture does not need are not read, but
// their chunks are reported all the same, so the calls are those of reading
// the whole file.
class ChunkedFile {
 public:
  ChunkedFile(int fd, std::uint64_t size, FileProgressCallback progress) noexcept
      : fd_(fd), chunks_(progress != nullptr ? size / kProgressChunk : 0), progress_(progress) {}

  bool read(std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (progress_ == nullptr) {
      return ReadLargeAt(fd_, offset, into, count);
    }
    while (count > 0) {
      // Up to the end of the chunk the offset lies in.
      const std::uint64_t chunkEnd = (offset / kProgressChunk + 1) * kProgressChunk;
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunkEnd - offset));
      if (!ReadFullyAt(fd_, offset, into, piece)) {
        return false;
      }
      offset += piece;
      into += piece;
      count -= piece;
      reportUpTo(offset);
    }
    return true;
  }

  // Reports the chunks after the last part read.
  void finish() { reportUpTo(chunks_ * kProgressChunk); }

 private:
  void reportUpTo(std::uint64_t position) {
    while (reported_ < chunks_ && (reported_ + 1) * kProgressChunk <= position) {
      ++reported_;
      // The count fits: a file of 2^31 chunks would be 96 TiB.
      progress_(static_cast<std::int32_t>(reported_), static_cast<std::int32_t>(chunks_), 0);
    }
  }

  int fd_;
  std::uint64_t chunks_;
  std::uint64_t reported_ = 0;
  FileProgressCallback progress_;
};

}  // namespace

const char* BmpErrorText(BmpError error) {
  switch (error) {
    case BmpError::None:
      return "no error";
    case BmpError::CannotOpen:
      return "cannot open the file";
    case BmpError::ReadError:
      return "read error";
    case BmpError::NotBmp:
      return "not a BMP file";
    case BmpError::HeaderSize:
      return "unsupported header size (only 12, 40 and 64 bytes are read)";
    case BmpError::BitCount:
      return "unsupported bit depth (only 1, 4, 8 and 24 bits are read)";
    case BmpError::Dimensions:
      return "width or height not positive (top-down bitmaps are not read)";
    case BmpError::Truncated:
      return "truncated (shorter than its header, colour table and pixel data)";
    case BmpError::TooLarge:
      return "image too large (its rows need more than 4 GiB, or the memory cannot be had)";
    case BmpError::TooManyPixels:
      return "image too large (more than 2^30 pixels)";
    case BmpError::Compression:
      return "unsupported compression";
  }
  return "unknown error";
}

namespace {

// What the header of a packed bitmap declares, checked against the bytes the
// source holds: the header as the info block will carry it (biSize 40,
// biClrUsed and biSizeImage made explicit) and where its parts lie.
struct PackedLayout {
  BitmapInfoHeader h{};
  std::uint32_t sourceSize = 0;  // 12, 40 or 64
  std::uint64_t entries = 0;     // colour-table entries
  std::uint64_t entryBytes = 4;  // 3 after a 12-byte header
  std::uint64_t tableEnd = 0;    // from the header's start to the end of its table
  BmpError error = BmpError::None;
};

// header holds at least min(available, 64) bytes; available is how many
// bytes the source has from the header on; pixelRoom how many it has at the
// pixel data, which follow the table when pixelsAfterTable.
PackedLayout ParseLayout(const std::uint8_t* header, std::uint64_t available, bool pixelsAfterTable,
                         std::uint64_t pixelRoom) {
  PackedLayout layout;
  if (header == nullptr || available < 4) {
    layout.error = BmpError::Truncated;
    return layout;
  }
  const std::uint32_t sourceSize = Le32(header);
  if (sourceSize != 12 && sourceSize != 40 && sourceSize != 64) {
    layout.error = BmpError::HeaderSize;
    return layout;
  }
  if (available < sourceSize) {
    layout.error = BmpError::Truncated;
    return layout;
  }

  BitmapInfoHeader& h = layout.h;
  h.biSize = 40;
  if (sourceSize == 12) {
    h.biWidth = Le16(header + 4);
    h.biHeight = Le16(header + 6);
    h.biPlanes = Le16(header + 8);
    h.biBitCount = Le16(header + 10);
  } else {
    h.biWidth = Le32s(header + 4);
    h.biHeight = Le32s(header + 8);
    h.biPlanes = Le16(header + 12);
    h.biBitCount = Le16(header + 14);
    h.biCompression = Le32(header + 16);
    h.biSizeImage = Le32(header + 20);
    h.biXPelsPerMeter = Le32s(header + 24);
    h.biYPelsPerMeter = Le32s(header + 28);
    h.biClrUsed = Le32(header + 32);
    h.biClrImportant = Le32(header + 36);
  }

  const std::uint16_t bits = h.biBitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
    layout.error = BmpError::BitCount;
    return layout;
  }
  if (h.biWidth <= 0 || h.biHeight <= 0) {
    layout.error = BmpError::Dimensions;
    return layout;
  }
  // Only plain rows and the two run-length encodings belong to this model; a
  // file with bit fields, an embedded JPEG or PNG, or RLE at the wrong depth
  // would leave pixel data that nothing downstream can interpret.
  const bool rle = h.biCompression == kBiRle8 || h.biCompression == kBiRle4;
  if (h.biCompression != kBiRgb && !(h.biCompression == kBiRle8 && bits == 8) &&
      !(h.biCompression == kBiRle4 && bits == 4)) {
    layout.error = BmpError::Compression;
    return layout;
  }
  // The one bound of every picture, checked before anything is allocated: a
  // few bytes of RLE stream must not become gigabytes of rows.
  if (static_cast<std::uint64_t>(h.biWidth) * static_cast<std::uint64_t>(h.biHeight) > kMaxPicturePixels) {
    layout.error = BmpError::TooManyPixels;
    return layout;
  }

  if (h.biClrUsed == 0 && bits != 24) {
    h.biClrUsed = 1u << bits;
  }
  layout.entries = ColourEntries(h);

  // The expanded rows must fit the 32-bit size field, for plain and RLE images
  // alike (an RLE image is expanded to stride × height right after reading).
  const std::uint64_t fullSize = RowStride(h.biWidth, bits) * static_cast<std::uint64_t>(h.biHeight);
  if (fullSize > std::numeric_limits<std::uint32_t>::max()) {
    layout.error = BmpError::TooLarge;
    return layout;
  }

  layout.sourceSize = sourceSize;
  layout.entryBytes = sourceSize == 12 ? 3 : 4;
  layout.tableEnd = sourceSize + layout.entryBytes * layout.entries;
  if (layout.tableEnd > available) {
    layout.error = BmpError::Truncated;
    return layout;
  }
  if (pixelsAfterTable) {
    pixelRoom = available - layout.tableEnd;
  }

  if (h.biSizeImage == 0) {
    // An RLE stream without its length runs to the end of the data at hand;
    // plain rows take stride × height bytes.
    h.biSizeImage = rle ? static_cast<std::uint32_t>(std::min<std::uint64_t>(pixelRoom, 0xFFFFFFFFu))
                        : static_cast<std::uint32_t>(fullSize);
  } else if (!rle && h.biSizeImage < fullSize) {
    // Every reader of the pair expects all rows to be present.
    h.biSizeImage = static_cast<std::uint32_t>(fullSize);
  }
  if (h.biSizeImage > pixelRoom) {
    layout.error = BmpError::Truncated;
  }
  return layout;
}

// A new info block holding the layout's header; the colour table is left for
// the caller to fill. Empty when the memory cannot be had.
GlobalBlock NewInfoBlock(const PackedLayout& layout) {
  GlobalBlock info = GlobalBlock::allocate(static_cast<std::size_t>(kInfoHeaderSize + 4 * layout.entries));
  if (info) {
    std::memcpy(HueTrimGlobalData(info.get()), &layout.h, sizeof layout.h);
  }
  return info;
}

// Fills the table of a new info block from the source's entries: 3-byte
// entries widened (reserved 0), 4-byte entries copied as they are.
void FillTable(const GlobalBlock& info, const PackedLayout& layout, const std::uint8_t* source) {
  auto* table = reinterpret_cast<RgbQuad*>(HueTrimGlobalData(info.get()) + kInfoHeaderSize);
  if (layout.entryBytes == 3) {
    for (std::uint64_t i = 0; i < layout.entries; ++i, source += 3) {
      table[i] = RgbQuad{source[0], source[1], source[2], 0};
    }
  } else if (layout.entries > 0) {
    std::memcpy(table, source, static_cast<std::size_t>(4 * layout.entries));
  }
}

// The checks and the info block that every way of taking a packed bitmap
// from memory shares; the pixels stay where they are.
struct PackedView {
  GlobalBlock info;
  const std::uint8_t* pixels = nullptr;
  BmpError error = BmpError::None;
  std::uint32_t headerSize = 0;
  std::uint32_t pixelBytes = 0;
};

PackedView ParsePacked(const std::uint8_t* header, std::size_t available, const std::uint8_t* pixels,
                       std::size_t pixelAvailable) {
  PackedView view;
  const PackedLayout layout = ParseLayout(header, available, pixels == nullptr, pixelAvailable);
  if (layout.error != BmpError::None) {
    view.error = layout.error;
    return view;
  }
  view.info = NewInfoBlock(layout);
  if (!view.info) {
    view.error = BmpError::TooLarge;
    return view;
  }
  FillTable(view.info, layout, header + layout.sourceSize);
  view.pixels = pixels != nullptr ? pixels : header + layout.tableEnd;
  view.pixelBytes = layout.h.biSizeImage;
  view.headerSize = layout.sourceSize;
  return view;
}

}  // namespace

namespace {

// The size of the regular file open as fd; an error for anything else.
BmpError SizeOfFile(int fd, std::uint64_t& size, int& systemError) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    systemError = errno;
    return BmpError::ReadError;
  }
  if (!S_ISREG(st.st_mode)) {
    systemError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return BmpError::CannotOpen;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return BmpError::None;
}

// Reads and checks everything of a bitmap file but its pixels: the file
// header, the info header and the colour table, into the info block that
// keeps them, and says where the pixels lie.
BmpFileInfo ReadInfoPart(ChunkedFile& reader, std::uint64_t size) {
  BmpFileInfo part;
  auto fail = [&part](BmpError error, std::uint32_t headerSize = 0, int systemError = 0) {
    part.info.reset();
    part.error = error;
    part.headerSize = headerSize;
    part.systemError = systemError;
    return std::move(part);
  };
  // The file header and the largest info header, then the checks of the
  // reading from memory with the file's size as the bytes at hand; each part
  // is then read straight into the block that keeps it, so the pixels are
  // read once and never copied.
  std::uint8_t head[kFileHeaderSize + 64] = {};
  const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
  if (!reader.read(0, head, headBytes)) {
    return fail(BmpError::ReadError, 0, errno);
  }
  if (headBytes < 2 || head[0] != 0x42 || head[1] != 0x4D) {
    return fail(BmpError::NotBmp);
  }
  if (headBytes < kFileHeaderSize + 4) {
    return fail(BmpError::Truncated);
  }
  const std::uint32_t headerSize = Le32(head + kFileHeaderSize);
  const std::uint32_t offBits = Le32(head + 10);
  if (offBits > size) {
    return fail(BmpError::Truncated, headerSize);
  }
  const PackedLayout layout = ParseLayout(head + kFileHeaderSize, size - kFileHeaderSize, false, size - offBits);
  if (layout.error != BmpError::None) {
    return fail(layout.error, headerSize);
  }

  part.info = NewInfoBlock(layout);
  if (!part.info) {
    return fail(BmpError::TooLarge, headerSize);
  }
  const std::uint64_t tableAt = kFileHeaderSize + layout.sourceSize;
  if (layout.entryBytes == 4) {
    if (!reader.read(tableAt, HueTrimGlobalData(part.info.get()) + kInfoHeaderSize,
                     static_cast<std::size_t>(4 * layout.entries))) {
      return fail(BmpError::ReadError, headerSize, errno);
    }
  } else {
    std::uint8_t table[3 * 256];  // a 12-byte header has at most 2^8 entries
    if (!reader.read(tableAt, table, static_cast<std::size_t>(3 * layout.entries))) {
      return fail(BmpError::ReadError, headerSize, errno);
    }
    FillTable(part.info, layout, table);
  }
  part.headerSize = headerSize;
  part.pixelOffset = offBits;
  part.pixelBytes = layout.h.biSizeImage;
  part.compressed = layout.h.biCompression != kBiRgb;
  return part;
}

}  // namespace

DibReadResult ReadBmpFile(const std::string& path, FileProgressCallback progress) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return Failure(BmpError::CannotOpen, 0, errno);
  }
  std::uint64_t size = 0;
  int systemError = 0;
  if (const BmpError error = SizeOfFile(file.get(), size, systemError); error != BmpError::None) {
    return Failure(error, 0, systemError);
  }
  ChunkedFile reader(file.get(), size, progress);
  BmpFileInfo part = ReadInfoPart(reader, size);
  if (part.error != BmpError::None) {
    return Failure(part.error, part.headerSize, part.systemError);
  }

  GlobalBlock bits = GlobalBlock::allocate(part.pixelBytes);
  if (!bits) {
    return Failure(BmpError::TooLarge, part.headerSize);
  }
  if (!reader.read(part.pixelOffset, HueTrimGlobalData(bits.get()), part.pixelBytes)) {
    return Failure(BmpError::ReadError, part.headerSize, errno);
  }
  reader.finish();

  DibReadResult result;
  result.image = DibImage(std::move(part.info), std::move(bits));
  result.headerSize = part.headerSize;
  return result;
}

BmpFileInfo ReadBmpFileInfo(int fd) {
  std::uint64_t size = 0;
  BmpFileInfo part;
  part.error = SizeOfFile(fd, size, part.systemError);
  if (part.error != BmpError::None) {
    return part;
  }
  ChunkedFile reader(fd, size, nullptr);
  return ReadInfoPart(reader, size);
}

BmpPartReader::BmpPartReader(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (file_.get() < 0) {
    error_ = BmpError::CannotOpen;
    systemError_ = errno;
    return;
  }
  part_ = ReadBmpFileInfo(file_.get());
  headerSize_ = part_.headerSize;
  if (part_.error != BmpError::None) {
    error_ = part_.error;
    systemError_ = part_.systemError;
    return;
  }
  std::memcpy(&header_, HueTrimGlobalData(part_.info.get()), sizeof header_);
  bits_ = GlobalBlock::allocate(part_.pixelBytes);
  if (!bits_) {
    error_ = BmpError::TooLarge;
    return;
  }
  pixelBytes_ = part_.pixelBytes;
}

std::uint8_t* BmpPartReader::pixels() const noexcept {
  return bits_ ? HueTrimGlobalData(bits_.get()) : nullptr;
}

bool BmpPartReader::read(std::size_t from, std::size_t count) const noexcept {
  if (!bits_ || from > pixelBytes_ || count > pixelBytes_ - from) {
    errno = EINVAL;
    return false;
  }
  return ReadFullyAt(file_.get(), part_.pixelOffset + from, pixels() + from, count);
}

DibReadResult BmpPartReader::take() {
  if (error_ != BmpError::None) {
    return Failure(error_, headerSize_, systemError_);
  }
  DibReadResult result;
  result.image = DibImage(std::move(part_.info), std::move(bits_));
  result.headerSize = headerSize_;
  return result;
}

DibReadResult DibFromBmpImage(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < 2 || data[0] != 0x42 || data[1] != 0x4D) {
    return Failure(BmpError::NotBmp);
  }
  if (length < kFileHeaderSize + 4) {
    return Failure(BmpError::Truncated);
  }
  const std::uint32_t headerSize = Le32(data + kFileHeaderSize);
  const std::uint32_t offBits = Le32(data + 10);
  if (offBits > length) {
    return Failure(BmpError::Truncated, headerSize);
  }
  DibReadResult result =
      DibFromPacked(data + kFileHeaderSize, length - kFileHeaderSize, data + offBits, length - offBits);
  result.headerSize = headerSize;
  return result;
}

DibReadResult DibFromPacked(const std::uint8_t* header, std::size_t available, const std::uint8_t* pixels,
                            std::size_t pixelAvailable) {
  PackedView view = ParsePacked(header, available, pixels, pixelAvailable);
  if (view.error != BmpError::None) {
    return Failure(view.error, view.headerSize);
  }
  GlobalBlock bitsBlock = GlobalBlock::allocate(view.pixelBytes);
  if (!bitsBlock) {
    return Failure(BmpError::TooLarge);
  }
  if (view.pixelBytes > 0) {
    std::memcpy(HueTrimGlobalData(bitsBlock.get()), view.pixels, view.pixelBytes);
  }

  DibReadResult result;
  result.image = DibImage(std::move(view.info), std::move(bitsBlock));
  result.headerSize = view.headerSize;
  return result;
}

namespace {

// Expands one RLE stream into a zero-filled block of rows. Every write is
// checked against the block's end, so a run that would pass it is cut there;
// decoding stops at the end-of-bitmap pair or when the stream runs out.
void ExpandRle(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::uint64_t stride,
               std::uint64_t height, bool four) {
  const std::uint64_t outSize = stride * height;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;  // write address in out
  std::size_t p = 0;    // read position in in

  // A 4-bit pixel at the current x: an even x starts a byte (its low half
  // cleared), an odd x completes it and moves on to the next byte.
  auto putNibble = [&](unsigned v) {
    if (w < outSize) {
      out[w] = (x & 1) == 0 ? static_cast<std::uint8_t>(v << 4) : static_cast<std::uint8_t>(out[w] | v);
    }
    w += x & 1;
    ++x;
  };
  auto putBytes = [&](const std::uint8_t* from, std::uint8_t fill, std::uint64_t n) {
    if (w < outSize) {
      const auto count = static_cast<std::size_t>(std::min(n, outSize - w));
      if (from != nullptr) {
        std::memcpy(out + w, from, count);
      } else {
        std::memset(out + w, fill, count);
      }
    }
    w += n;
    x += n;
  };
  // Rows past the top lie beyond the block; saying so avoids a product that
  // could overflow for a hostile stream of deltas.
  auto moveTo = [&]() { w = y >= height ? outSize : y * stride + (four ? x / 2 : x); };

  while (inSize - p >= 2) {
    const std::uint8_t first = in[p];
    const std::uint8_t second = in[p + 1];
    p += 2;
    if (first > 0) {  // encoded run
      if (four) {
        for (unsigned i = 0; i < first; ++i) {
          putNibble((i & 1) == 0 ? second >> 4 : second & 0x0Fu);
        }
      } else {
        putBytes(nullptr, second, first);
      }
      continue;
    }
    switch (second) {
      case 0:  // end of line
        x = 0;
        ++y;
        moveTo();
        break;
      case 1:  // end of bitmap
        return;
      case 2:  // delta
        if (inSize - p < 2) {
          return;
        }
        x += in[p];
        y += in[p + 1];
        p += 2;
        moveTo();
        break;
      default: {  // absolute run of n pixels
        const unsigned n = second;
        const std::size_t dataBytes = four ? (n + 1) / 2 : n;
        const std::size_t occupied = four ? ((n + 3) / 4) * 2 : ((n + 1) / 2) * 2;
        // A stream that ends inside the run still gives the pixels it holds.
        const std::size_t present = std::min(dataBytes, inSize - p);
        if (four) {
          const std::size_t count = std::min<std::size_t>(n, present * 2);
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t b = in[p + i / 2];
            putNibble((i & 1) == 0 ? b >> 4 : b & 0x0Fu);
          }
        } else {
          putBytes(in + p, 0, present);
        }
        if (present < dataBytes) {
          return;
        }
        p += std::min(occupied, inSize - p);
        break;
      }
    }
  }
}

}  // namespace

bool DecodeRle(DibImage& image) {
  GlobalBlock expanded;
  {
    DibLock lock(image);
    if (!lock) {
      return false;
    }
    BitmapInfoHeader& h = lock.header();
    if (h.biCompression == kBiRgb) {
      return true;
    }
    const bool four = h.biCompression == kBiRle4;
    if (!(h.biCompression == kBiRle8 && h.biBitCount == 8) && !(four && h.biBitCount == 4)) {
      return false;
    }
    if (h.biWidth <= 0 || h.biHeight <= 0) {
      return false;
    }
    const std::uint64_t stride = RowStride(h.biWidth, h.biBitCount);
    const auto height = static_cast<std::uint64_t>(h.biHeight);
    const std::uint64_t size = stride * height;
    if (static_cast<std::uint64_t>(h.biWidth) * height > kMaxPicturePixels ||
        size > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    expanded = GlobalBlock::allocate(static_cast<std::size_t>(size), true);
    if (!expanded) {
      return false;
    }
    {
      BlockLock out(expanded.get());
      const std::size_t streamSize = std::min<std::size_t>(h.biSizeImage, lock.pixelBytes());
      ExpandRle(lock.pixels(), streamSize, out.bytes(), stride, height, four);
    }
    h.biCompression = kBiRgb;
    h.biSizeImage = static_cast<std::uint32_t>(size);
  }
  // The old pixel block is freed only after its lock has ended.
  image.replaceBits(std::move(expanded));
  return true;
}

}  // namespace huetrim
