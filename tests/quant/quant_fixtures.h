// Small images and a progress recorder for the engine's tests.
#pragma once

#include "image/dib.h"
#include "quant/histogram.h"
#include "quant/session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

namespace huetrim::testing {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A 24-bit image; colour(x, y) with x and y from 0, y in storage order.
inline DibImage Make24(int width, int height, const std::function<Rgb(int, int)>& colour) {
  DibImage image = DibImage::create(width, height, 24);
  DibLock lock(image);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = lock.row(y);
    for (int x = 0; x < width; ++x) {
      const Rgb c = colour(x, y);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
  }
  return image;
}

// A one-row 24-bit image of the given colours.
inline DibImage Row24(const std::vector<Rgb>& colours) {
  return Make24(static_cast<int>(colours.size()), 1, [&](int x, int) { return colours[static_cast<std::size_t>(x)]; });
}

// A palette image of the given depth, table and indices (storage order).
inline DibImage MakeIndexed(int width, int height, std::uint16_t bits, const std::vector<Rgb>& table,
                            const std::function<int(int, int)>& index) {
  DibImage image = DibImage::create(width, height, bits);
  DibLock lock(image);
  for (std::size_t i = 0; i < table.size() && i < lock.entries(); ++i) {
    lock.table()[i] = RgbQuad{table[i].b, table[i].g, table[i].r, 0};
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = lock.row(y);
    for (int x = 0; x < width; ++x) {
      const int v = index(x, y);
      if (bits == 8) {
        row[x] = static_cast<std::uint8_t>(v);
      } else if (bits == 4) {
        row[x / 2] |= static_cast<std::uint8_t>((x % 2 == 0) ? v << 4 : v);
      } else {
        row[x / 8] |= static_cast<std::uint8_t>(v << (7 - x % 8));
      }
    }
  }
  return image;
}

// The palette index of pixel (x, y) of a 4- or 8-bit image.
inline int IndexAt(const DibImage& image, int x, int y) {
  DibLock lock(image);
  const std::uint8_t* row = lock.row(y);
  if (lock.header().biBitCount == 8) {
    return row[x];
  }
  return (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 15;
}

inline Rgb TableColour(const DibImage& image, int i) {
  DibLock lock(image);
  const RgbQuad q = lock.table()[i];
  return {q.rgbRed, q.rgbGreen, q.rgbBlue};
}

// The bytes of both blocks, to compare images and to show they did not change.
inline std::vector<std::uint8_t> Bytes(const DibImage& image) {
  std::vector<std::uint8_t> out;
  for (HGLOBAL h : {image.info(), image.bits()}) {
    BlockLock lock(h);
    out.insert(out.end(), lock.bytes(), lock.bytes() + lock.size());
  }
  return out;
}

struct Call {
  std::int32_t phase, position, maximum, used, possible, percent;
  bool operator==(const Call&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.phase << "," << c.position << "," << c.maximum << "," << c.used << "," << c.possible << ","
            << c.percent << ")";
}

// Records every callback; answers nonzero from the call numbered stopAt on
// (counted from 0), or never when stopAt is negative.
struct Recorder {
  std::vector<Call> calls;
  long stopAt = -1;
  ProgressCallback callback() {
    return [this](std::int32_t ph, std::int32_t pos, std::int32_t max, std::int32_t used, std::int32_t poss,
                  std::int32_t pct) -> std::int32_t {
      calls.push_back({ph, pos, max, used, poss, pct});
      return stopAt >= 0 && static_cast<long>(calls.size()) > stopAt ? 1 : 0;
    };
  }
  [[nodiscard]] std::vector<Call> phase(std::int32_t p) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.phase == p) {
        out.push_back(c);
      }
    }
    return out;
  }
};

// A fresh session state at the given precision, for the stage tests.
inline void ResetSession(QuantiserSession& s, int precision, int colours = 256, std::uint16_t memoryKb = 4096,
                         bool dither = false, int outputBits = 8) {
  s.releaseTables();
  s.cellTotal.fill(0);
  s.cellDistinct.fill(0);
  s.tableCount = 0;
  s.distinctColours = 0;
  s.resetSelection();
  s.setPrecision(precision);
  s.colourCount = colours;
  s.memoryKb = memoryKb;
  s.dither = dither;
  s.diffusion = false;
  s.refine = false;
  s.outputBits = outputBits;
  s.presetCount = 0;
  s.progress = nullptr;
  s.stopped = false;
}

inline CountOutcome Count(QuantiserSession& s, const DibImage& image) {
  DibLock lock(image);
  return CountPass(s, lock.pixels(), lock.header().biWidth, lock.header().biHeight);
}

inline void AddPreset(QuantiserSession& s, Rgb c) {
  s.presets[static_cast<std::size_t>(s.presetCount++)] = PaletteEntry{c.r, c.g, c.b, 0};
}

inline Rgb PaletteAt(const QuantiserSession& s, int i) {
  const RgbQuad& q = s.palette[static_cast<std::size_t>(i)];
  return {q.rgbRed, q.rgbGreen, q.rgbBlue};
}

// Grid cell of a colour.
inline std::size_t CellOf(Rgb c) {
  return static_cast<std::size_t>(GridCell(c.r, c.g, c.b));
}

}  // namespace huetrim::testing
