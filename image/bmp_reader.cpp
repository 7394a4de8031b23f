#include "image/bmp_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

// Asks the kernel to back a large block with huge pages where it can. A fresh
// block is otherwise filled one 4 KiB page fault at a time, which costs more
// than copying the data into it; the advice changes nothing else.
void AdviseLargeBlock(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kHuge) {
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

DibReadResult Failure(BmpError error, std::uint32_t headerSize = 0, int systemError = 0) {
  DibReadResult result;
  result.error = error;
  result.headerSize = headerSize;
  result.systemError = systemError;
  return result;
}

BmpView ViewFailure(BmpError error, std::uint32_t headerSize = 0) {
  BmpView view;
  view.error = error;
  view.headerSize = headerSize;
  return view;
}

// An open file descriptor, closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads exactly count bytes; false with errno set on an error or early end.
bool ReadFully(int fd, std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::read(fd, into, count);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file shrank while it was being read
      return false;
    }
    into += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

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
      return "image too large";
    case BmpError::Compression:
      return "unsupported compression";
  }
  return "unknown error";
}

DibReadResult ReadBmpFile(const std::string& path, FileProgressCallback progress) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return Failure(BmpError::CannotOpen, 0, errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return Failure(BmpError::ReadError, 0, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return Failure(BmpError::CannotOpen, 0, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > std::numeric_limits<std::size_t>::max()) {
    return Failure(BmpError::TooLarge);
  }
  GlobalBlock buffer = GlobalBlock::allocate(static_cast<std::size_t>(size));
  if (!buffer) {
    return Failure(BmpError::TooLarge);
  }
  BlockLock lock(buffer.get());
  if (!lock) {
    return Failure(BmpError::TooLarge);
  }
  AdviseLargeBlock(lock.data(), lock.size());
  std::uint8_t* at = lock.bytes();
  std::size_t rest = static_cast<std::size_t>(size);
  if (progress != nullptr) {
    const std::size_t chunks = rest / kProgressChunk;
    for (std::size_t k = 1; k <= chunks; ++k) {
      if (!ReadFully(file.get(), at, kProgressChunk)) {
        return Failure(BmpError::ReadError, 0, errno);
      }
      at += kProgressChunk;
      rest -= kProgressChunk;
      // The count fits: a file of 2^31 chunks would be 96 TiB.
      progress(static_cast<std::int32_t>(k), static_cast<std::int32_t>(chunks), 0);
    }
  }
  if (!ReadFully(file.get(), at, rest)) {
    return Failure(BmpError::ReadError, 0, errno);
  }
  return DibFromBmpImage(lock.bytes(), static_cast<std::size_t>(size));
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

namespace {

// The checks and the info block that every way of taking a packed bitmap
// shares; the pixels stay where they are (view.pixels, view.pixelBytes).
BmpView ParsePacked(const std::uint8_t* header, std::size_t available, const std::uint8_t* pixels,
                    std::size_t pixelAvailable) {
  if (header == nullptr || available < 4) {
    return ViewFailure(BmpError::Truncated);
  }
  const std::uint32_t sourceSize = Le32(header);
  if (sourceSize != 12 && sourceSize != 40 && sourceSize != 64) {
    return ViewFailure(BmpError::HeaderSize);
  }
  if (available < sourceSize) {
    return ViewFailure(BmpError::Truncated);
  }

  BitmapInfoHeader h{};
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
    return ViewFailure(BmpError::BitCount);
  }
  if (h.biWidth <= 0 || h.biHeight <= 0) {
    return ViewFailure(BmpError::Dimensions);
  }
  // Only plain rows and the two run-length encodings belong to this model; a
  // file with bit fields, an embedded JPEG or PNG, or RLE at the wrong depth
  // would leave pixel data that nothing downstream can interpret.
  const bool rle = h.biCompression == kBiRle8 || h.biCompression == kBiRle4;
  if (h.biCompression != kBiRgb && !(h.biCompression == kBiRle8 && bits == 8) &&
      !(h.biCompression == kBiRle4 && bits == 4)) {
    return ViewFailure(BmpError::Compression);
  }

  if (h.biClrUsed == 0 && bits != 24) {
    h.biClrUsed = 1u << bits;
  }
  const std::uint64_t entries = ColourEntries(h);

  // The expanded rows must fit the 32-bit size field, for plain and RLE images
  // alike (an RLE image is expanded to stride × height right after reading).
  const std::uint64_t fullSize = RowStride(h.biWidth, bits) * static_cast<std::uint64_t>(h.biHeight);
  if (fullSize > std::numeric_limits<std::uint32_t>::max()) {
    return ViewFailure(BmpError::TooLarge);
  }

  const std::uint64_t entryBytes = sourceSize == 12 ? 3 : 4;
  const std::uint64_t tableEnd = sourceSize + entryBytes * entries;
  if (tableEnd > available) {
    return ViewFailure(BmpError::Truncated);
  }
  const std::uint8_t* pixelData = pixels;
  std::uint64_t pixelRoom = pixelAvailable;
  if (pixelData == nullptr) {
    pixelData = header + tableEnd;
    pixelRoom = available - tableEnd;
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
    return ViewFailure(BmpError::Truncated);
  }

  const std::uint64_t infoSize = kInfoHeaderSize + 4 * entries;
  GlobalBlock info = GlobalBlock::allocate(static_cast<std::size_t>(infoSize));
  if (!info) {
    return ViewFailure(BmpError::TooLarge);
  }
  {
    BlockLock lock(info.get());
    if (!lock) {
      return ViewFailure(BmpError::TooLarge);
    }
    std::memcpy(lock.data(), &h, sizeof h);
    auto* table = reinterpret_cast<RgbQuad*>(lock.bytes() + kInfoHeaderSize);
    const std::uint8_t* source = header + sourceSize;
    if (sourceSize == 12) {
      for (std::uint64_t i = 0; i < entries; ++i, source += 3) {
        table[i] = RgbQuad{source[0], source[1], source[2], 0};
      }
    } else if (entries > 0) {
      std::memcpy(table, source, static_cast<std::size_t>(4 * entries));
    }
  }
  BmpView view;
  view.info = std::move(info);
  view.pixels = pixelData;
  view.pixelBytes = h.biSizeImage;
  view.headerSize = sourceSize;
  return view;
}

}  // namespace

BmpView ViewBmpImage(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < 2 || data[0] != 0x42 || data[1] != 0x4D) {
    return ViewFailure(BmpError::NotBmp);
  }
  if (length < kFileHeaderSize + 4) {
    return ViewFailure(BmpError::Truncated);
  }
  const std::uint32_t headerSize = Le32(data + kFileHeaderSize);
  const std::uint32_t offBits = Le32(data + 10);
  if (offBits > length) {
    return ViewFailure(BmpError::Truncated, headerSize);
  }
  BmpView view = ParsePacked(data + kFileHeaderSize, length - kFileHeaderSize, data + offBits, length - offBits);
  view.headerSize = headerSize;
  return view;
}

DibReadResult DibFromPacked(const std::uint8_t* header, std::size_t available, const std::uint8_t* pixels,
                            std::size_t pixelAvailable) {
  BmpView view = ParsePacked(header, available, pixels, pixelAvailable);
  if (view.error != BmpError::None) {
    return Failure(view.error, view.headerSize);
  }
  GlobalBlock bitsBlock = GlobalBlock::allocate(view.pixelBytes);
  if (!bitsBlock) {
    return Failure(BmpError::TooLarge);
  }
  if (view.pixelBytes > 0) {
    BlockLock lock(bitsBlock.get());
    if (!lock) {
      return Failure(BmpError::TooLarge);
    }
    AdviseLargeBlock(lock.data(), view.pixelBytes);
    std::memcpy(lock.data(), view.pixels, view.pixelBytes);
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
    if (size > std::numeric_limits<std::uint32_t>::max()) {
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
