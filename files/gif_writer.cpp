#include "files/gif_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace huetrim {
namespace {

constexpr int kMaxCodes = 4096;

// The string table of the encoder, keyed by (prefix code, next pixel). Every
// string in the table is unique, so this key finds exactly the strings that a
// search by spelled-out pixels would find. Open addressing with generation
// stamps: a clear only advances the generation, so it costs nothing however
// often the table fills, and slots from older generations read as empty.
class StringTable {
 public:
  StringTable() : slots_(kSlots) {}

  void clear() {
    if (++generation_ == kMaxGeneration) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

  // The code of prefix + pixel, or -1. On a miss, position() is the free slot
  // where that string goes.
  int find(std::uint32_t prefix, std::uint32_t pixel) {
    const std::uint32_t tag = (generation_ << kKeyBits) | (prefix << 8) | pixel;
    std::uint32_t i = ((tag & kKeyMask) * 0x9E3779B1u) >> (32 - kSlotBits);
    for (;;) {
      const Slot& s = slots_[i];
      if ((s.tag >> kKeyBits) != generation_) {
        position_ = i;
        return -1;
      }
      if (s.tag == tag) {
        return s.code;
      }
      i = (i + 1) & (kSlots - 1);
    }
  }

  void insertAtPosition(std::uint32_t prefix, std::uint32_t pixel, int code) {
    slots_[position_] = Slot{(generation_ << kKeyBits) | (prefix << 8) | pixel, static_cast<std::uint16_t>(code)};
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;  // generation in the top 12 bits, key below
    std::uint16_t code = 0;
  };
  static constexpr std::uint32_t kKeyBits = 20;  // 12-bit prefix code, 8-bit pixel
  static constexpr std::uint32_t kKeyMask = (1u << kKeyBits) - 1;
  static constexpr std::uint32_t kMaxGeneration = 1u << (32 - kKeyBits);
  static constexpr std::uint32_t kSlotBits = 14;  // at most a quarter full
  static constexpr std::uint32_t kSlots = 1u << kSlotBits;

  std::vector<Slot> slots_;
  std::uint32_t generation_ = 1;
  std::uint32_t position_ = 0;
};

// Packs codes least significant bit first into sub-blocks of at most 255
// bytes, each after its length byte, directly in the output buffer, which
// grows as needed.
class CodePacker {
 public:
  explicit CodePacker(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {
    blockStart_ = pos_++;
    reserve();
  }

  void put(std::uint32_t code, int width) {
    reserve();
    bits_ |= code << count_;
    count_ += width;
    while (count_ >= 8) {
      byte(static_cast<std::uint8_t>(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }

  // Flushes a partly filled last byte, closes the last sub-block and writes
  // the block terminator.
  void finish() {
    reserve();
    if (count_ > 0) {
      byte(static_cast<std::uint8_t>(bits_));
      bits_ = 0;
      count_ = 0;
    }
    out_[blockStart_] = static_cast<std::uint8_t>(blockLength_);
    out_[pos_++] = 0;
    out_.resize(pos_);
  }

 private:
  // Room for one more code: up to two bytes and a length byte, with margin.
  void reserve() {
    if (pos_ + 8 > out_.size()) {
      out_.resize(std::max<std::size_t>(out_.size() * 2, pos_ + 64));
    }
  }

  void byte(std::uint8_t b) {
    if (blockLength_ == 255) {
      out_[blockStart_] = 255;
      blockStart_ = pos_++;
      blockLength_ = 0;
    }
    out_[pos_++] = b;
    ++blockLength_;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t pos_;
  std::size_t blockStart_ = 0;
  unsigned blockLength_ = 0;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

class LzwEncoder {
 public:
  LzwEncoder(std::vector<std::uint8_t>& out, int minCodeSize)
      : packer_(out), clearCode_(1 << minCodeSize), minCodeSize_(minCodeSize) {
    nextCode_ = clearCode_ + 2;
    width_ = minCodeSize_ + 1;
    packer_.put(static_cast<std::uint32_t>(clearCode_), width_);
  }

  template <int Bits>
  void row(const std::uint8_t* data, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint32_t p;
      if constexpr (Bits == 8) {
        p = data[x];
      } else if constexpr (Bits == 4) {
        p = (x & 1) ? (data[x >> 1] & 0x0F) : (data[x >> 1] >> 4);
      } else {
        p = (data[x >> 3] >> (7 - (x & 7))) & 1;
      }
      pixel(p);
    }
  }

  void finish() {
    if (prefix_ >= 0) {
      packer_.put(static_cast<std::uint32_t>(prefix_), width_);
    }
    packer_.put(static_cast<std::uint32_t>(clearCode_ + 1), width_);
    packer_.finish();
  }

 private:
  void pixel(std::uint32_t p) {
    if (prefix_ < 0) {
      prefix_ = static_cast<int>(p);
      return;
    }
    const int code = table_.find(static_cast<std::uint32_t>(prefix_), p);
    if (code >= 0) {
      prefix_ = code;
      return;
    }
    packer_.put(static_cast<std::uint32_t>(prefix_), width_);
    if (nextCode_ == kMaxCodes) {
      // The table is full: start again instead of making entry 4096. The
      // clear code still goes out at the current (12-bit) width.
      table_.clear();
      packer_.put(static_cast<std::uint32_t>(clearCode_), width_);
      nextCode_ = clearCode_ + 2;
      width_ = minCodeSize_ + 1;
    } else {
      table_.insertAtPosition(static_cast<std::uint32_t>(prefix_), p, nextCode_);
      ++nextCode_;
      if ((1 << width_) < nextCode_) {
        ++width_;
      }
    }
    prefix_ = static_cast<int>(p);
  }

  CodePacker packer_;
  StringTable table_;
  int clearCode_;
  int minCodeSize_;
  int nextCode_;
  int width_;
  int prefix_ = -1;
};

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

struct Pass {
  std::int32_t first;
  std::int32_t step;
};

}  // namespace

WriteResult EncodeGif(std::vector<std::uint8_t>& out, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                      HGLOBAL bits, FileProgressCallback progress) {
  out.clear();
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
  // come out as a different, broken picture.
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
  out.reserve(3 * tableSize + 32 + 2 * lock.pixelBytes());

  // Signature, logical screen descriptor and global colour table.
  const char* signature = transparentIndex == -1 ? "GIF87a" : "GIF89a";
  out.insert(out.end(), signature, signature + 6);
  PutWord(out, static_cast<std::uint32_t>(h.biWidth));
  PutWord(out, static_cast<std::uint32_t>(h.biHeight));
  out.push_back(static_cast<std::uint8_t>(0xF0 | (bitCount - 1)));
  out.push_back(0);  // background colour index
  out.push_back(0);  // pixel aspect ratio
  const RgbQuad* table = lock.table();
  for (std::uint32_t i = 0; i < tableSize; ++i) {
    if (i < entries) {
      out.push_back(table[i].rgbRed);
      out.push_back(table[i].rgbGreen);
      out.push_back(table[i].rgbBlue);
    } else {
      out.insert(out.end(), 3, 0);
    }
  }
  if (transparentIndex != -1) {
    const std::uint8_t control[8] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(transparentIndex),
                                     0x00};
    out.insert(out.end(), control, control + 8);
  }
  out.push_back(0x2C);
  PutWord(out, 0);
  PutWord(out, 0);
  PutWord(out, static_cast<std::uint32_t>(h.biWidth));
  PutWord(out, static_cast<std::uint32_t>(h.biHeight));
  out.push_back(interlace ? 0x40 : 0x00);
  out.push_back(static_cast<std::uint8_t>(minCodeSize));

  static constexpr std::array<Pass, 1> kSequential{{{0, 1}}};
  static constexpr std::array<Pass, 4> kInterlaced{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  const Pass* passes = interlace ? kInterlaced.data() : kSequential.data();
  const std::size_t passCount = interlace ? kInterlaced.size() : kSequential.size();

  LzwEncoder encoder(out, minCodeSize);
  std::int32_t done = 0;
  for (std::size_t k = 0; k < passCount; ++k) {
    for (std::int32_t r = passes[k].first; r < h.biHeight; r += passes[k].step) {
      // Picture rows run from the top; the block stores them bottom-up.
      const std::uint8_t* row = lock.pixels() + static_cast<std::size_t>(h.biHeight - 1 - r) * stride;
      switch (bitCount) {
        case 8:
          encoder.row<8>(row, h.biWidth);
          break;
        case 4:
          encoder.row<4>(row, h.biWidth);
          break;
        default:
          encoder.row<1>(row, h.biWidth);
          break;
      }
      ++done;
      if (progress != nullptr) {
        progress(done, h.biHeight, 0);
      }
    }
  }
  encoder.finish();
  out.push_back(0x3B);
  return WriteResult::written();
}

WriteResult WriteGifFile(const std::string& fileName, bool interlace, std::int16_t transparentIndex, HGLOBAL info,
                         HGLOBAL bits, FileProgressCallback progress) {
  std::vector<std::uint8_t> data;
  WriteResult encoded = EncodeGif(data, interlace, transparentIndex, info, bits, progress);
  if (!encoded) {
    return encoded;
  }
  OutputFile file(fileName);
  if (!file.ok() || !file.write(data.data(), data.size()) || !file.close()) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

}  // namespace huetrim
