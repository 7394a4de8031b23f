// Builds small bitmap files byte by byte for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace huetrim::testing {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct BmpFileLayout {
  std::uint32_t headerSize = 40;  // 12, 40, 64 or anything else to test refusals
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t bitCount = 8;
  std::uint32_t compression = 0;
  std::uint32_t sizeImage = 0;
  std::uint32_t clrUsed = 0;
  std::int32_t xPelsPerMeter = 2835;
  std::int32_t yPelsPerMeter = 2835;
  Bytes table;   // written as given (3- or 4-byte entries)
  Bytes pixels;  // written as given at the end
};

// "BM", the file header, the info header, the table, then the pixels at
// bfOffBits = 14 + header size + table size.
inline Bytes MakeBmp(const BmpFileLayout& s) {
  const std::size_t header = s.headerSize < 12 ? 12 : s.headerSize;
  Bytes b(14 + header, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, static_cast<std::uint32_t>(14 + header + s.table.size()));
  Put32(b, 14, s.headerSize);
  if (s.headerSize == 12) {
    Put16(b, 18, static_cast<std::uint32_t>(s.width));
    Put16(b, 20, static_cast<std::uint32_t>(s.height));
    Put16(b, 22, 1);
    Put16(b, 24, s.bitCount);
  } else if (header >= 40) {
    Put32(b, 18, static_cast<std::uint32_t>(s.width));
    Put32(b, 22, static_cast<std::uint32_t>(s.height));
    Put16(b, 26, 1);
    Put16(b, 28, s.bitCount);
    Put32(b, 30, s.compression);
    Put32(b, 34, s.sizeImage);
    Put32(b, 38, static_cast<std::uint32_t>(s.xPelsPerMeter));
    Put32(b, 42, static_cast<std::uint32_t>(s.yPelsPerMeter));
    Put32(b, 46, s.clrUsed);
  }
  b.insert(b.end(), s.table.begin(), s.table.end());
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  return b;
}

// A table of n entries of the given entry size whose entry i is (i, i+1, i+2[, 0]).
inline Bytes RampTable(std::size_t n, std::size_t entrySize) {
  Bytes t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back(static_cast<std::uint8_t>(i));
    t.push_back(static_cast<std::uint8_t>(i + 1));
    t.push_back(static_cast<std::uint8_t>(i + 2));
    if (entrySize == 4) {
      t.push_back(0x77);  // a reserved byte a 40-byte header copies as it is
    }
  }
  return t;
}

}  // namespace huetrim::testing
