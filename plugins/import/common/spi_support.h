// Helpers shared by our import and archive plug-ins: information texts,
// reading a source in file or memory form, the head bytes for IsSupported,
// and building the two picture blocks. Header-only and compiled into each
// plug-in, so a plug-in still links nothing of the program's.
#pragma once

#include <huetrim/globalmem.h>
#include <huetrim/susie.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace spi {

// Pictures above this many pixels are refused before anything is allocated
// for them: a small hostile file must not make us ask for gigabytes. The
// fuzzing builds set a lower limit, so that their memory limit catches
// decoders that allocate more than the picture needs rather than pictures of
// a size we accept.
#ifndef HUETRIM_SPI_MAX_PIXELS
#define HUETRIM_SPI_MAX_PIXELS (std::uint64_t{1} << 30)
#endif
inline constexpr std::uint64_t kMaxPixels = HUETRIM_SPI_MAX_PIXELS;
// GetPictureInfo reads this much of a file first.
inline constexpr std::uint64_t kInfoPrefixBytes = std::uint64_t{1} << 18;
// Sources above this size are refused in file form.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 31;

// GetPluginInfo over a table of texts: 0 version, 1 description, then
// pattern/name pairs.
inline std::int32_t InfoText(const char* const* texts, std::int32_t count, std::int32_t number, char* buffer,
                             std::int32_t length) {
  if (number < 0 || number >= count || buffer == nullptr || length <= 0) {
    return 0;
  }
  const char* text = texts[number];
  std::size_t n = std::strlen(text);
  if (n > static_cast<std::size_t>(length - 1)) {
    n = static_cast<std::size_t>(length - 1);
  }
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<std::int32_t>(n);
}

// The first bytes of the data for IsSupported; returns how many were had.
// The rest of head is zero.
inline std::size_t ReadHead(std::uintptr_t fdOrAddress, std::uint8_t (&head)[SUSIE_HEAD_BYTES]) {
  std::memset(head, 0, sizeof head);
  if (fdOrAddress < SUSIE_FD_LIMIT) {
    const int fd = static_cast<int>(fdOrAddress);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) {
      return 0;
    }
    std::size_t got = 0;
    while (got < sizeof head) {
      const ssize_t r = pread(fd, head + got, sizeof head - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  std::memcpy(head, reinterpret_cast<const void*>(fdOrAddress), sizeof head);
  return sizeof head;
}

// Asks the kernel to back the whole 2 MiB pages inside a large fresh block
// with one large page each: a block written from start to end then costs a
// few page faults instead of one every 4 KiB. Only advice: a kernel that
// declines it changes nothing.
inline void PreferLargePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kLarge - 1);
  if (bytes >= 2 * kLarge && first < end) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
}

// The bytes of a source: in memory form a view of the caller's bytes, in
// file form the file's bytes from the offset on, read whole.
struct Source {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Not zero-filled: every byte of it up to size is read from the file.
  std::unique_ptr<std::uint8_t[]> storage;
};

// In file form at most limit bytes are read (the header of a picture is
// usually near its start).
inline std::int32_t ReadSource(const char* source, std::intptr_t len, std::uint32_t flags, Source& out,
                               std::uint64_t limit = kMaxSourceBytes) {
  if (source == nullptr) {
    return SUSIE_READ_ERROR;
  }
  if ((flags & 0xFFu) == SUSIE_SOURCE_MEMORY) {
    if (len < 0) {
      return SUSIE_BROKEN_DATA;
    }
    out.data = reinterpret_cast<const std::uint8_t*>(source);
    out.size = static_cast<std::size_t>(len);
    return SUSIE_SUCCESS;
  }
  if ((flags & 0xFFu) != SUSIE_SOURCE_FILE || len < 0) {
    return SUSIE_NOT_IMPLEMENTED;
  }
  const int fd = open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return SUSIE_READ_ERROR;
  }
  std::int32_t result = SUSIE_SUCCESS;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = SUSIE_READ_ERROR;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes) {
    result = SUSIE_TOO_LARGE;
  } else if (st.st_size < len) {
    result = SUSIE_BROKEN_DATA;
  } else {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size - len, limit));
    try {
      out.storage = std::make_unique_for_overwrite<std::uint8_t[]>(want);
      PreferLargePages(out.storage.get(), want);
    } catch (...) {
      result = SUSIE_NO_MEMORY;
    }
    std::size_t got = 0;
    while (result == SUSIE_SUCCESS && got < want) {
      const ssize_t r =
          pread(fd, out.storage.get() + got, want - got, static_cast<off_t>(len) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        break;  // the file shrank: decode what is there
      }
      got += static_cast<std::size_t>(r);
    }
    out.data = out.storage.get();
    out.size = got;
  }
  close(fd);
  return result;
}

// The 8-bit value of colour c with coverage a laid over white.
constexpr std::uint8_t OverWhite(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
}

// Dots per inch, rounded, from dots per metre; 0 when out of range.
constexpr std::uint16_t DpiFromPerMetre(std::uint64_t perMetre) {
  const std::uint64_t dpi = (perMetre * 254 + 5000) / 10000;
  return dpi > 0xFFFF ? 0 : static_cast<std::uint16_t>(dpi);
}

constexpr std::uint16_t DpiFromDouble(double dpi) {
  return dpi > 0.0 && dpi < 65535.5 ? static_cast<std::uint16_t>(dpi + 0.5) : 0;
}

inline bool PixelsAllowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF && width * height <= kMaxPixels;
}

inline void FillRecord(SusiePictureRecord* record, std::uint32_t width, std::uint32_t height, std::uint16_t xDpi,
                       std::uint16_t yDpi, int depth) {
  std::memset(record, 0, sizeof *record);
  record->width = static_cast<std::int32_t>(width);
  record->height = static_cast<std::int32_t>(height);
  record->xDensity = xDpi;
  record->yDensity = yDpi;
  record->colourDepth = static_cast<std::int16_t>(depth);
}

// Calls the progress callback; true when it asks to stop.
inline bool Stop(SusieProgressCallback progress, std::uint32_t done, std::uint32_t total) {
  return progress != nullptr && total > 0 &&
         progress(static_cast<std::int32_t>(done), static_cast<std::int32_t>(total), 0) != 0;
}

// Called after each row (or row of a pass) of total; reports every 256th
// and is true when the callback asks to stop.
inline bool RowDone(SusieProgressCallback progress, std::uint32_t done, std::uint32_t total) {
  return done % 256 == 0 && Stop(progress, done, total);
}

// The two blocks of a picture: an 8-bit image with a colour table or a
// 24-bit one without. Rows are addressed from the top of the picture and
// stored bottom-up. The blocks are freed unless handed over with Finish.
class Dib {
 public:
  Dib() = default;
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  ~Dib() {
    if (info_ != nullptr) {
      GlobalUnlock(info_);
      GlobalFree(info_);
    }
    if (bits_ != nullptr) {
      GlobalUnlock(bits_);
      GlobalFree(bits_);
    }
  }

  // SUSIE_SUCCESS, SUSIE_TOO_LARGE or SUSIE_NO_MEMORY.
  std::int32_t Allocate(std::uint32_t width, std::uint32_t height, std::uint16_t bitCount, std::uint32_t colours) {
    if (!PixelsAllowed(width, height) || (bitCount != 8 && bitCount != 24) || colours > 256) {
      return SUSIE_TOO_LARGE;
    }
    stride_ = ((static_cast<std::size_t>(width) * bitCount + 31) / 32) * 4;
    const std::size_t pixelBytes = stride_ * height;
    info_ = GlobalAlloc(GHND, 40 + 4 * static_cast<std::size_t>(colours));
    bits_ = GlobalAlloc(GHND, pixelBytes);
    if (info_ == nullptr || bits_ == nullptr) {
      return SUSIE_NO_MEMORY;
    }
    header_ = static_cast<std::uint8_t*>(GlobalLock(info_));
    pixels_ = static_cast<std::uint8_t*>(GlobalLock(bits_));
    width_ = width;
    height_ = height;
    Put32(0, 40);
    Put32(4, width);
    Put32(8, height);
    Put16(12, 1);
    Put16(14, bitCount);
    Put32(16, 0);
    Put32(20, static_cast<std::uint32_t>(pixelBytes));
    Put32(32, colours);
    return SUSIE_SUCCESS;
  }

  void SetDensity(std::uint16_t xDpi, std::uint16_t yDpi) {
    Put32(24, static_cast<std::uint32_t>(xDpi) * 10000 / 254);
    Put32(28, static_cast<std::uint32_t>(yDpi) * 10000 / 254);
  }

  void SetColour(std::uint32_t index, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* entry = header_ + 40 + 4 * index;
    entry[0] = b;
    entry[1] = g;
    entry[2] = r;
    entry[3] = 0;
  }

  [[nodiscard]] std::uint8_t* Row(std::uint32_t fromTop) const { return pixels_ + (height_ - 1 - fromTop) * stride_; }
  [[nodiscard]] std::uint32_t Width() const { return width_; }
  [[nodiscard]] std::size_t Stride() const { return stride_; }
  [[nodiscard]] std::uint32_t Height() const { return height_; }

  // Reports the last of total rows done and hands the blocks over.
  std::int32_t Complete(SusieProgressCallback progress, std::uint32_t total, HGLOBAL* info, HGLOBAL* bits) {
    Stop(progress, total, total);
    Finish(info, bits);
    return SUSIE_SUCCESS;
  }

  void Finish(HGLOBAL* info, HGLOBAL* bits) {
    GlobalUnlock(info_);
    GlobalUnlock(bits_);
    *info = info_;
    *bits = bits_;
    info_ = nullptr;
    bits_ = nullptr;
  }

 private:
  void Put32(std::size_t at, std::uint32_t v) { std::memcpy(header_ + at, &v, 4); }
  void Put16(std::size_t at, std::uint16_t v) { std::memcpy(header_ + at, &v, 2); }

  HGLOBAL info_ = nullptr;
  HGLOBAL bits_ = nullptr;
  std::uint8_t* header_ = nullptr;
  std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace spi

// The four exports of an import plug-in over three functions of the plug-in:
// its information table (an array of texts), Recognise(head, bytes) and
// Decode(source, record or nullptr, info, pixels, progress), which fills the
// record when one is given and the two blocks otherwise.
#define SPI_IMPORT_EXPORTS(kInfoTable, RecogniseFn, DecodeFn)                                                     \
  extern "C" {                                                                                                    \
  SUSIE_EXPORT std::int32_t GetPluginInfo(std::int32_t number, char* buffer, std::int32_t length) {               \
    return spi::InfoText(kInfoTable, static_cast<std::int32_t>(sizeof kInfoTable / sizeof kInfoTable[0]), number, \
                         buffer, length);                                                                         \
  }                                                                                                               \
  SUSIE_EXPORT std::int32_t IsSupported(const char*, std::uintptr_t fdOrAddress) {                                \
    std::uint8_t head[SUSIE_HEAD_BYTES];                                                                          \
    const std::size_t n = spi::ReadHead(fdOrAddress, head);                                                       \
    return RecogniseFn(head, n) ? 1 : 0;                                                                          \
  }                                                                                                               \
  SUSIE_EXPORT std::int32_t GetPictureInfo(const char* source, std::intptr_t len, std::uint32_t flags,            \
                                           SusiePictureRecord* record) {                                          \
    if (record == nullptr) {                                                                                      \
      return SUSIE_INTERNAL_ERROR;                                                                                \
    }                                                                                                             \
    try {                                                                                                         \
      /* From a file, the first part usually holds the header; the whole    */                                    \
      /* file is read only when that part was not enough.                   */                                    \
      spi::Source head;                                                                                           \
      std::int32_t read = spi::ReadSource(source, len, flags, head, spi::kInfoPrefixBytes);                       \
      if (read == SUSIE_SUCCESS) {                                                                                \
        read = DecodeFn(head, record, nullptr, nullptr, nullptr);                                                 \
      }                                                                                                           \
      if (read == SUSIE_SUCCESS || (flags & 0xFFu) != SUSIE_SOURCE_FILE || head.size < spi::kInfoPrefixBytes) {   \
        return read;                                                                                              \
      }                                                                                                           \
      spi::Source src;                                                                                            \
      read = spi::ReadSource(source, len, flags, src);                                                            \
      return read != SUSIE_SUCCESS ? read : DecodeFn(src, record, nullptr, nullptr, nullptr);                     \
    } catch (...) {                                                                                               \
      return SUSIE_INTERNAL_ERROR;                                                                                \
    }                                                                                                             \
  }                                                                                                               \
  SUSIE_EXPORT std::int32_t GetPicture(const char* source, std::intptr_t len, std::uint32_t flags, HGLOBAL* info, \
                                       HGLOBAL* pixels, SusieProgressCallback progress, std::intptr_t) {          \
    if (info == nullptr || pixels == nullptr) {                                                                   \
      return SUSIE_INTERNAL_ERROR;                                                                                \
    }                                                                                                             \
    try {                                                                                                         \
      spi::Source src;                                                                                            \
      const std::int32_t read = spi::ReadSource(source, len, flags, src);                                         \
      return read != SUSIE_SUCCESS ? read : DecodeFn(src, nullptr, info, pixels, progress);                       \
    } catch (...) {                                                                                               \
      return SUSIE_INTERNAL_ERROR;                                                                                \
    }                                                                                                             \
  }                                                                                                               \
  }
