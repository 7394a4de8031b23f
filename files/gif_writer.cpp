#include "files/gif_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace huetrim {
namespace {

constexpr int kMaxCodes = 4096;

// Every string in the code table is unique, so it is found by the key
// (prefix code, next pixel) just as well as by spelling out its pixels. The
// table is open-addressed in 32-bit slots (key above, code below, 0 for empty)
// and sparse enough that a search rarely goes past its first slot. A clear empties only the
// slots filled since the last one, so it costs no more than the entries it
// removes, and lookups after a clear meet no leftovers of the old table.
//
// The lookup of each pixel waits for the one before it, so the slot index is
// made in as few steps as possible: the table works on codes rotated by four
// bits (a one-to-one map of 12-bit numbers, which scatters the small codes of
// single pixels over the whole table) and mixes in a fixed random value per
// pixel. Codes are turned back only when they are written out.
constexpr std::uint32_t kCodeBits = 12;
constexpr std::uint32_t kCodeMask = (1u << kCodeBits) - 1;
constexpr std::uint32_t kSlotBits = 15;  // 32768 slots for at most 3838 strings: short probes
constexpr std::uint32_t kSlots = 1u << kSlotBits;

constexpr std::uint32_t Rotate(std::uint32_t code) {
  return ((code << 4) | (code >> 8)) & kCodeMask;
}
constexpr std::uint32_t Unrotate(std::uint32_t r) {
  return ((r >> 4) | (r << 8)) & kCodeMask;
}
static_assert(Unrotate(Rotate(0xABC)) == 0xABC);

struct PixelSpread {
  std::array<std::uint16_t, 256> value{};
  constexpr PixelSpread() {
    for (std::uint32_t p = 0; p < 256; ++p) {
      value[p] = static_cast<std::uint16_t>(((p + 1) * 0x9E3779B1u) >> (32 - kSlotBits));
    }
  }
};
constexpr PixelSpread kSpread;

// The slot where the search for (rotated prefix, pixel) starts; inside the
// table because the rotated prefix has 12 bits.
inline std::uint32_t SlotOf(std::uint32_t rotatedPrefix, std::uint32_t pixel) {
  return (rotatedPrefix << (kSlotBits - kCodeBits)) ^ kSpread.value[pixel];
}

// Codes are packed least significant bit first into a plain byte stream,
// which is cut into sub-blocks as it is written out. The buffer grows as needed: busy
// small images need more than twice their pixel block.
class BitStream {
 public:
  // Takes a first reserve of the given size.
  void start(std::size_t reserve) {
    capacity_ = std::max<std::size_t>(reserve, 256);
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    position = 0;
    bits = 0;
    count = 0;
  }

  // Room for the codes of a row of the given width (at most one code per
  // pixel plus a clear, prefix and end code, each at most 12 bits, and the
  // four bytes that every code store writes).
  void reserveCodes(std::size_t codes) {
    const std::size_t need = position + (codes + 4) * 2 + 16;
    if (need > capacity_) {
      const std::size_t grown = std::max(need, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      std::memcpy(bigger.get(), buffer_.get(), position);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
  }

  // The hot path keeps bits, count and position in locals; these move them
  // in and out.
  std::uint8_t* data() { return buffer_.get(); }
  std::uint64_t bits = 0;
  int count = 0;
  std::size_t position = 0;

  // Moves the bits still in the bit buffer (the partly filled last byte
  // counts as a whole byte) into the stream; afterwards the stream is done.
  void flush() {
    reserveCodes(0);
    while (count > 0) {
      buffer_[position++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      count = count > 8 ? count - 8 : 0;
    }
  }

  // Hands the flushed stream to sink(bytes, length) as sub-blocks (each
  // after its length byte) and the block terminator, in pieces of up to 256
  // sub-blocks.
  template <class Sink>
  bool frame(Sink&& sink) const {
    std::array<std::uint8_t, 256 * 256> staging;
    std::size_t used = 0;
    const std::uint8_t* p = buffer_.get();
    std::size_t left = position;
    while (left > 0) {
      const std::size_t n = std::min<std::size_t>(left, 255);
      if (used + 1 + n > staging.size()) {
        if (!sink(staging.data(), used)) {
          return false;
        }
        used = 0;
      }
      staging[used++] = static_cast<std::uint8_t>(n);
      std::memcpy(staging.data() + used, p, n);
      used += n;
      p += n;
      left -= n;
    }
    staging[used++] = 0;
    return sink(staging.data(), used);
  }

 private:
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Appends a code at the current width. The low 32 bits of the bit buffer are
// stored every time and the position moves on only once they are full, so
// the store needs no branch.
#define HUETRIM_PUT_CODE(code)                            \
  do {                                                    \
    bits |= static_cast<std::uint64_t>(code) << count;    \
    count += width;                                       \
    const auto word = static_cast<std::uint32_t>(bits);   \
    out[pos] = static_cast<std::uint8_t>(word);           \
    out[pos + 1] = static_cast<std::uint8_t>(word >> 8);  \
    out[pos + 2] = static_cast<std::uint8_t>(word >> 16); \
    out[pos + 3] = static_cast<std::uint8_t>(word >> 24); \
    const int full = count >= 32;                         \
    pos += static_cast<std::size_t>(full) * 4;            \
    bits >>= full * 32;                                   \
    count -= full * 32;                                   \
  } while (false)

struct Pass {
  std::int32_t first;
  std::int32_t step;
};

template <int Bits>
inline std::uint32_t PixelAt(const std::uint8_t* row, std::int32_t x) {
  if constexpr (Bits == 8) {
    return row[x];
  } else if constexpr (Bits == 4) {
    return (x & 1) ? (row[x >> 1] & 0x0Fu) : (row[x >> 1] >> 4);
  } else {
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
  }
}

// The LZW encoder over the rows of the passes, top of the picture first. The
// prefix runs on across row ends and passes: the image is one string.
template <int Bits>
void EncodePixels(BitStream& stream, const DibLock& lock, const Pass* passes, std::size_t passCount, int minCodeSize,
                  FileProgressCallback progress) {
  const BitmapInfoHeader& h = lock.header();
  const std::int32_t w = h.biWidth;
  const std::size_t stride = lock.stride();
  const std::uint8_t* const pixels = lock.pixels();

  std::vector<std::uint32_t> slotStore(kSlots, 0);
  std::uint32_t* const slots = slotStore.data();
  // The slot of every code made since the last clear, by code.
  std::vector<std::uint16_t> filledStore(kMaxCodes);
  std::uint16_t* const filled = filledStore.data();

  const std::uint32_t clearCode = 1u << minCodeSize;
  const std::uint32_t firstCode = clearCode + 2;
  std::uint32_t nextCode = firstCode;
  int width = minCodeSize + 1;
  std::uint32_t widthLimit = 1u << width;  // the width grows once nextCode passes it
  std::uint64_t bits = stream.bits;
  int count = stream.count;
  std::size_t pos = stream.position;
  stream.reserveCodes(static_cast<std::size_t>(w));
  std::uint8_t* out = stream.data();
  HUETRIM_PUT_CODE(clearCode);

  std::uint32_t prefix = 0;  // rotated
  bool started = false;
  std::int32_t done = 0;
  for (std::size_t k = 0; k < passCount; ++k) {
    for (std::int32_t r = passes[k].first; r < h.biHeight; r += passes[k].step) {
      stream.position = pos;
      stream.reserveCodes(static_cast<std::size_t>(w));
      out = stream.data();
      // Picture rows run from the top; the block stores them bottom-up.
      const std::uint8_t* row = pixels + static_cast<std::size_t>(h.biHeight - 1 - r) * stride;
      std::int32_t x = 0;
      if (!started) {
        prefix = Rotate(PixelAt<Bits>(row, 0));
        started = true;
        x = 1;
      }
      // After a new string the next search starts from a single pixel, which
      // is known before the search that tells it: its first slot is read
      // ahead (pending), so that the search after a miss need not wait for a
      // load. pending is valid while afterMiss is set.
      bool afterMiss = false;
      std::uint32_t pending = 0;
      for (; x < w; ++x) {
        const std::uint32_t p = PixelAt<Bits>(row, x);
        const std::uint32_t key = (prefix << 8) | p;
        std::uint32_t i = SlotOf(prefix, p);
        std::uint32_t s;
        if (afterMiss) {
          s = pending;
        } else {
          s = slots[i];
        }
        const std::uint32_t ahead = SlotOf(Rotate(p), PixelAt<Bits>(row, x + 1 < w ? x + 1 : x));
        pending = slots[ahead];
        while (s != 0 && (s >> kCodeBits) != key) {
          i = (i + 1) & (kSlots - 1);
          s = slots[i];
        }
        if (s != 0) {
          prefix = s & kCodeMask;
          afterMiss = false;
          continue;
        }
        HUETRIM_PUT_CODE(Unrotate(prefix));
        if (nextCode == kMaxCodes) {
          // The table is full: start again instead of making entry 4096. The
          // clear code still goes out at the current (12-bit) width.
          for (std::uint32_t c = firstCode; c < nextCode; ++c) {
            slots[filled[c]] = 0;
          }
          HUETRIM_PUT_CODE(clearCode);
          nextCode = firstCode;
          width = minCodeSize + 1;
          widthLimit = 1u << width;
          pending = 0;  // every slot is empty now
        } else {
          const std::uint32_t entry = (key << kCodeBits) | Rotate(nextCode);
          slots[i] = entry;
          if (i == ahead) {
            pending = entry;  // the slot read ahead has just been filled
          }
          filled[nextCode] = static_cast<std::uint16_t>(i);
          ++nextCode;
          if (nextCode > widthLimit) {
            ++width;
            widthLimit <<= 1;
          }
        }
        prefix = Rotate(p);
        afterMiss = true;
      }
      ++done;
      if (progress != nullptr) {
        progress(done, h.biHeight, 0);
      }
    }
  }
  stream.position = pos;
  stream.reserveCodes(0);
  out = stream.data();
  HUETRIM_PUT_CODE(Unrotate(prefix));
  HUETRIM_PUT_CODE(clearCode + 1);
  stream.bits = bits;
  stream.count = count;
  stream.position = pos;
}

#undef HUETRIM_PUT_CODE

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Builds the bytes before the image data (signature, screen descriptor,
// colour table, control extension, image descriptor, minimum code size) into
// head and the whole code stream into stream.
WriteResult BuildGif(std::vector<std::uint8_t>& head, BitStream& stream, bool interlace, std::int16_t transparentIndex,
                     HGLOBAL info, HGLOBAL bits, FileProgressCallback progress) {
  head.clear();
  DibLock lock(info, bits);
  if (!lock) {
    return WriteResult::unsupported("not a complete image");
  }
  const BitmapInfoHeader& h = lock.header();
  const int bitCount = h.biBitCount;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8) {
    return WriteResult::unsupported("GIF holds only images of 1, 4 or 8 bits per pixel");
  }
  if (h.biCompression != kBiRgb || h.biWidth <= 0 || h.biHeight <= 0) {
    return WriteResult::unsupported("not an uncompressed image");
  }
  // The screen and image descriptors hold 16-bit sizes; a larger image would
  // come head as a different, broken picture.
  if (h.biWidth > 0xFFFF || h.biHeight > 0xFFFF) {
    return WriteResult::unsupported("GIF images are at most 65535 pixels wide and high");
  }
  const std::size_t stride = lock.stride();
  const auto height = static_cast<std::size_t>(h.biHeight);
  if (lock.pixelBytes() / stride < height) {
    return WriteResult::unsupported("the pixel block is shorter than the image");
  }

  const std::uint32_t tableSize = 1u << bitCount;
  const std::uint32_t entries = std::min(lock.entries(), tableSize);
  const int minCodeSize = bitCount == 1 ? 2 : bitCount;
  head.reserve(3 * tableSize + 32);

  // Signature, logical screen descriptor and global colour table.
  const char* signature = transparentIndex == -1 ? "GIF87a" : "GIF89a";
  head.insert(head.end(), signature, signature + 6);
  PutWord(head, static_cast<std::uint32_t>(h.biWidth));
  PutWord(head, static_cast<std::uint32_t>(h.biHeight));
  head.push_back(static_cast<std::uint8_t>(0xF0 | (bitCount - 1)));
  head.push_back(0);  // background colour index
  head.push_back(0);  // pixel aspect ratio
  const RgbQuad* table = lock.table();
  for (std::uint32_t i = 0; i < tableSize; ++i) {
    if (i < entries) {
      head.push_back(table[i].rgbRed);
      head.push_back(table[i].rgbGreen);
      head.push_back(table[i].rgbBlue);
    } else {
      head.insert(head.end(), 3, 0);
    }
  }
  if (transparentIndex != -1) {
    const std::uint8_t control[8] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(transparentIndex),
                                     0x00};
    head.insert(head.end(), control, control + 8);
  }
  head.push_back(0x2C);
  PutWord(head, 0);
  PutWord(head, 0);
  PutWord(head, static_cast<std::uint32_t>(h.biWidth));
  PutWord(head, static_cast<std::uint32_t>(h.biHeight));
  head.push_back(interlace ? 0x40 : 0x00);
  head.push_back(static_cast<std::uint8_t>(minCodeSize));

  static constexpr std::array<Pass, 1> kSequential{{{0, 1}}};
  static constexpr std::array<Pass, 4> kInterlaced{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  const Pass* passes = interlace ? kInterlaced.data() : kSequential.data();
  const std::size_t passCount = interlace ? kInterlaced.size() : kSequential.size();

  stream.start(2 * lock.pixelBytes());
  switch (bitCount) {
    case 8:
      EncodePixels<8>(stream, lock, passes, passCount, minCodeSize, progress);
      break;
    case 4:
      EncodePixels<4>(stream, lock, passes, passCount, minCodeSize, progress);
      break;
    default:
      EncodePixels<1>(stream, lock, passes, passCount, minCodeSize, progress);
      break;
  }
  stream.flush();
  return WriteResult::written();
}

WriteResult EncodeGifUnguarded(std::vector<std::uint8_t>& out, bool interlace, std::int16_t transparentIndex,
                               HGLOBAL info, HGLOBAL bits, FileProgressCallback progress) {
  BitStream stream;
  WriteResult built = BuildGif(out, stream, interlace, transparentIndex, info, bits, progress);
  if (!built) {
    out.clear();
    return built;
  }
  stream.frame([&out](const std::uint8_t* bytes, std::size_t length) {
    out.insert(out.end(), bytes, bytes + length);
    return true;
  });
  out.push_back(0x3B);
  return WriteResult::written();
}

// The whole stream is built before the file is created; the sub-blocks then
// go to the file piece by piece, without a second copy of the stream.
WriteResult WriteGifFileUnguarded(const std::string& fileName, bool interlace, std::int16_t transparentIndex,
                                  HGLOBAL info, HGLOBAL bits, FileProgressCallback progress) {
  std::vector<std::uint8_t> head;
  BitStream stream;
  WriteResult built = BuildGif(head, stream, interlace, transparentIndex, info, bits, progress);
  if (!built) {
    return built;
  }
  OutputFile file(fileName);
  static constexpr std::uint8_t kTrailer = 0x3B;
  const bool written =
      file.ok() && file.write(head.data(), head.size()) &&
      stream.frame([&file](const std::uint8_t* bytes, std::size_t length) { return file.write(bytes, length); }) &&
      file.write(&kTrailer, 1) && file.close();
  if (!written) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

}  // namespace

WriteResult EncodeGif(std::vector<std::uint8_t>& out, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                      HGLOBAL bits, FileProgressCallback progress) {
  // Memory for the buffers may run out on a huge image: a failure to report,
  // not an exception for the caller.
  try {
    return EncodeGifUnguarded(out, interlace, transparentIndex, info, bits, progress);
  } catch (const std::bad_alloc&) {
    out.clear();
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
}

WriteResult WriteGifFile(const std::string& fileName, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                         HGLOBAL bits, FileProgressCallback progress) {
  try {
    return WriteGifFileUnguarded(fileName, interlace, transparentIndex, info, bits, progress);
  } catch (const std::bad_alloc&) {
    return WriteResult::fileError(std::strerror(ENOMEM));
  }
}

}  // namespace huetrim
