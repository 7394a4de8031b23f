#include "quant/diffusion.h"

#include "image/dib.h"
#include "quant/histogram.h"
#include "quant/mapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace huetrim {

int NearestPaletteEntry(const RgbQuad* palette, int length, int red, int green, int blue) {
  int best = std::numeric_limits<int>::max();
  int chosen = 0;
  for (int i = 0; i < length; ++i) {
    const int dr = red - palette[i].rgbRed, dg = green - palette[i].rgbGreen, db = blue - palette[i].rgbBlue;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best) {
      best = d;
      chosen = i;
    }
  }
  return chosen;
}

namespace {

// The nearest entries by boxes of colour space, worked out as the pass meets
// the boxes. A coarse box (16 x 16 x 16 byte values) keeps the entries that
// can be nearest to some colour inside it: those whose nearest point of the
// box is no farther than the farthest point of the box is from the entry
// best in that respect. A fine box (8 x 8 x 8) narrows its coarse box's list
// the same way; with one entry left, that entry is the answer for the whole
// box, else the answers for its 512 colours are worked out at once and kept,
// so that a pixel costs two lookups.
constexpr int kFineShift = 3;
constexpr int kFineSide = 256 >> kFineShift;
constexpr int kCoarseShift = 4;
constexpr int kCoarseSide = 256 >> kCoarseShift;
constexpr int kFineColours = 1 << (3 * kFineShift);

struct EntryList {
  std::array<std::uint8_t, 256> entry{};  // in index order
  int size = 0;
};

// The entries of from (in order) that can be nearest to a colour of the box
// lo ... lo + side - 1.
void Narrow(const RgbQuad* palette, const EntryList& from, const std::array<int, 3>& lo, int side, EntryList& out) {
  std::array<int, 256> near{};
  int limit = std::numeric_limits<int>::max();
  for (int k = 0; k < from.size; ++k) {
    const RgbQuad& e = palette[from.entry[static_cast<std::size_t>(k)]];
    const int p[3] = {e.rgbRed, e.rgbGreen, e.rgbBlue};
    int dmin = 0, dmax = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      const int hi = lo[a] + side - 1;
      const int outside = std::max({0, lo[a] - p[a], p[a] - hi});
      dmin += outside * outside;
      const int spread = std::max(std::abs(p[a] - lo[a]), std::abs(p[a] - hi));
      dmax += spread * spread;
    }
    near[static_cast<std::size_t>(k)] = dmin;
    limit = std::min(limit, dmax);
  }
  out.size = 0;
  for (int k = 0; k < from.size; ++k) {
    if (near[static_cast<std::size_t>(k)] <= limit) {
      out.entry[static_cast<std::size_t>(out.size++)] = from.entry[static_cast<std::size_t>(k)];
    }
  }
}

// The nearest entry of the list (the first on ties) for each of the 512
// colours of the fine box at lo, in the order red, green, blue (blue fastest).
HUETRIM_VECTOR_CLONES void AnswerBox(const RgbQuad* palette, const EntryList& list, const std::array<int, 3>& lo,
                                     std::uint8_t* answers) noexcept {
  std::array<std::int32_t, kFineColours> best{}, chosen{};
  best.fill(std::numeric_limits<std::int32_t>::max());
  for (int k = 0; k < list.size; ++k) {
    const int index = list.entry[static_cast<std::size_t>(k)];
    const RgbQuad& e = palette[index];
    const std::int32_t er = e.rgbRed - lo[0], eg = e.rgbGreen - lo[1], eb = e.rgbBlue - lo[2];
    for (int i = 0; i < kFineColours; ++i) {
      const std::int32_t dr = (i >> 6) - er, dg = ((i >> 3) & 7) - eg, db = (i & 7) - eb;
      const std::int32_t d = dr * dr + dg * dg + db * db;
      const bool closer = d < best[static_cast<std::size_t>(i)];
      best[static_cast<std::size_t>(i)] = closer ? d : best[static_cast<std::size_t>(i)];
      chosen[static_cast<std::size_t>(i)] = closer ? index : chosen[static_cast<std::size_t>(i)];
    }
  }
  for (int i = 0; i < kFineColours; ++i) {
    answers[i] = static_cast<std::uint8_t>(chosen[static_cast<std::size_t>(i)]);
  }
}

class NearestBoxes {
 public:
  NearestBoxes(const RgbQuad* palette, int length) : palette_(palette) {
    fine_.assign(static_cast<std::size_t>(kFineSide) * kFineSide * kFineSide, kUnmade);
    coarseMade_.assign(static_cast<std::size_t>(kCoarseSide) * kCoarseSide * kCoarseSide, false);
    coarse_.resize(coarseMade_.size());
    all_.size = length;
    for (int i = 0; i < length; ++i) {
      all_.entry[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
  }

  // Starts fetching what nearest() of a colour will read, when it is known.
  void prefetch(int red, int green, int blue) const {
    const std::uint32_t at = fine_[BoxOf(red, green, blue)];
    if ((at & kSingle) == 0) {
      __builtin_prefetch(answers_.data() + static_cast<std::size_t>(at) * kFineColours + ColourIn(red, green, blue));
    }
  }

  // The first entry at the smallest squared distance.
  int nearest(int red, int green, int blue) {
    const std::size_t box = BoxOf(red, green, blue);
    std::uint32_t at = fine_[box];
    if (at == kUnmade) [[unlikely]] {
      at = makeFine(red >> kFineShift, green >> kFineShift, blue >> kFineShift);
      fine_[box] = at;
    }
    if ((at & kSingle) != 0) {
      return static_cast<int>(at & 255);
    }
    return answers_[static_cast<std::size_t>(at) * kFineColours + ColourIn(red, green, blue)];
  }

 private:
  static constexpr std::uint32_t kUnmade = ~std::uint32_t{0};
  static constexpr std::uint32_t kSingle = std::uint32_t{1}
                                           << 31;  // one entry, in the low byte; else a block of answers_

  static std::size_t BoxOf(int red, int green, int blue) {
    return (static_cast<std::size_t>(red >> kFineShift) * kFineSide + static_cast<std::size_t>(green >> kFineShift)) *
               kFineSide +
           static_cast<std::size_t>(blue >> kFineShift);
  }
  static std::size_t ColourIn(int red, int green, int blue) {
    constexpr int kMask = (1 << kFineShift) - 1;
    return static_cast<std::size_t>(((red & kMask) << (2 * kFineShift)) | ((green & kMask) << kFineShift) |
                                    (blue & kMask));
  }

  std::uint32_t makeFine(int r, int g, int b) {
    constexpr int kUp = kCoarseShift - kFineShift;
    const std::size_t c =
        (static_cast<std::size_t>(r >> kUp) * kCoarseSide + static_cast<std::size_t>(g >> kUp)) * kCoarseSide +
        static_cast<std::size_t>(b >> kUp);
    if (!coarseMade_[c]) {
      const int side = 1 << kCoarseShift;
      Narrow(palette_, all_, {(r >> kUp) * side, (g >> kUp) * side, (b >> kUp) * side}, side, coarse_[c]);
      coarseMade_[c] = true;
    }
    const int side = 1 << kFineShift;
    const std::array<int, 3> lo = {r * side, g * side, b * side};
    EntryList list;
    Narrow(palette_, coarse_[c], lo, side, list);
    if (list.size == 1) {
      return kSingle | list.entry[0];
    }
    const auto block = static_cast<std::uint32_t>(answers_.size() / kFineColours);
    answers_.resize(answers_.size() + kFineColours);
    AnswerBox(palette_, list, lo, answers_.data() + static_cast<std::size_t>(block) * kFineColours);
    return block;
  }

  const RgbQuad* palette_;
  EntryList all_;
  std::vector<std::uint32_t> fine_;
  std::vector<bool> coarseMade_;
  std::vector<EntryList> coarse_;
  std::vector<std::uint8_t> answers_;
};

int LimitError(int e) {
  return std::clamp(e, -kDiffusionErrorLimit, kDiffusionErrorLimit);
}

// Light in 0 ... 65535 of each byte value (the sRGB curve), and back: the
// byte value of a light, rounded on the sRGB curve. Every byte value's own
// light comes back as that byte.
struct LightTables {
  std::array<std::int32_t, 256> light{};
  std::vector<std::uint8_t> byte = std::vector<std::uint8_t>(kLightTop + 1);
  LightTables() {
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
      light[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(std::lround(l * kLightTop));
    }
    for (int i = 0; i <= kLightTop; ++i) {
      const double l = static_cast<double>(i) / kLightTop;
      const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
      byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(std::lround(c * 255.0), 0L, 255L));
    }
    for (int v = 0; v < 256; ++v) {
      byte[static_cast<std::size_t>(light[static_cast<std::size_t>(v)])] = static_cast<std::uint8_t>(v);
    }
  }
};

std::uint8_t ByteOfLight(const LightTables& tables, int light) {
  return tables.byte[static_cast<std::size_t>(std::clamp(light, 0, kLightTop))];
}

const LightTables& Lights() {
  static const LightTables tables;
  return tables;
}

}  // namespace

std::int32_t LightOfByte(int value) {
  return Lights().light[static_cast<std::size_t>(std::clamp(value, 0, 255))];
}

std::uint8_t ByteOfLight(int light) {
  return ByteOfLight(Lights(), light);
}

bool DiffusePixels(QuantiserSession& s, const std::uint8_t* source, std::int32_t width, std::int32_t height,
                   std::uint8_t* output, RgbQuad* colourTable) {
  const int length = std::max(1, s.paletteLength);
  const bool nibbles = s.outputBits == 4;
  const std::int32_t step = height / 50 + 1;
  const std::size_t srcStride = static_cast<std::size_t>(RowStride(width, 24));
  const std::size_t dstStride = static_cast<std::size_t>(RowStride(width, nibbles ? 4 : 8));
  try {
    const LightTables& lights = Lights();
    const std::array<std::int32_t, 256>& light = lights.light;
    NearestBoxes boxes(s.palette.data(), length);
    // Errors in 1/16 units, three channels per pixel, one spare pixel at
    // each end so that the neighbours of the first and last need no test.
    const std::size_t slots = (static_cast<std::size_t>(width) + 2) * 3;
    std::vector<int> current(slots, 0), next(slots, 0);
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) + 1, 0);
    for (std::int32_t y = 1; y <= height; ++y) {
      const std::uint8_t* const p = source + static_cast<std::size_t>(y - 1) * srcStride;
      std::uint8_t* const row = output + static_cast<std::size_t>(y - 1) * dstStride;
      const bool forwards = (y & 1) == 1;
      const std::int32_t dir = forwards ? 1 : -1;
      std::int32_t x = forwards ? 0 : width - 1;
      for (std::int32_t n = 0; n < width; ++n, x += dir) {
        const std::size_t at = (static_cast<std::size_t>(x) + 1) * 3;
        if (n + 1 < width) {
          // The next pixel's colour with the error known so far: mostly in
          // the box its answer will come from.
          const std::size_t px = static_cast<std::size_t>(x + dir) * 3;
          const std::size_t na = at + static_cast<std::size_t>(3 * dir);
          boxes.prefetch(ByteOfLight(lights, light[p[px + 2]] + (current[na] >> 4)),
                         ByteOfLight(lights, light[p[px + 1]] + (current[na + 1] >> 4)),
                         ByteOfLight(lights, light[p[px]] + (current[na + 2] >> 4)));
        }
        // The error is light: what the eye averages over neighbouring pixels.
        int target[3];
        for (int c = 0; c < 3; ++c) {
          // Pixels are stored blue, green, red; the error slots red, green, blue.
          const int value = p[static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(2 - c)];
          target[c] = std::clamp(light[value] + ((current[at + static_cast<std::size_t>(c)] + 8) >> 4), 0, kLightTop);
        }
        const int index = boxes.nearest(lights.byte[static_cast<std::size_t>(target[0])],
                                        lights.byte[static_cast<std::size_t>(target[1])],
                                        lights.byte[static_cast<std::size_t>(target[2])]);
        indices[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(index);
        const RgbQuad& e = s.palette[static_cast<std::size_t>(index)];
        const int error[3] = {LimitError(target[0] - light[e.rgbRed]), LimitError(target[1] - light[e.rgbGreen]),
                              LimitError(target[2] - light[e.rgbBlue])};
        const std::size_t ahead = at + static_cast<std::size_t>(3 * dir);
        const std::size_t behind = at - static_cast<std::size_t>(3 * dir);
        for (std::size_t c = 0; c < 3; ++c) {
          current[ahead + c] += 7 * error[c];
          next[behind + c] += 3 * error[c];
          next[at + c] += 5 * error[c];
          next[ahead + c] += error[c];
        }
      }
      std::swap(current, next);
      std::fill(next.begin(), next.end(), 0);
      std::size_t used = static_cast<std::size_t>(width);
      if (nibbles) {
        // Odd columns in the high nibble, the following even column in the
        // low one; an odd width leaves a low nibble of 0.
        indices[static_cast<std::size_t>(width)] = 0;
        used = (static_cast<std::size_t>(width) + 1) / 2;
        for (std::size_t k = 0; k < used; ++k) {
          row[k] = static_cast<std::uint8_t>((indices[2 * k] << 4) | (indices[2 * k + 1] & 15));
        }
      } else {
        std::copy_n(indices.begin(), used, row);
      }
      std::fill(row + used, row + dstStride, std::uint8_t{0});
      if ((y % step == 0 || y == height) && !s.report(qpConvert, y, height)) {
        return true;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  WriteColourTable(s, colourTable);
  return true;
}

}  // namespace huetrim
