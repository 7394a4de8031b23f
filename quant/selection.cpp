#include "quant/selection.h"

#include "quant/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace huetrim {

const std::array<std::array<std::uint8_t, 16>, 16> AngleTable = {{
    {32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {32, 15, 9, 6, 4, 4, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1},
    {32, 22, 15, 11, 9, 7, 6, 5, 4, 4, 4, 3, 3, 3, 2, 2},
    {32, 25, 20, 15, 13, 11, 9, 8, 7, 6, 5, 5, 4, 4, 4, 4},
    {32, 27, 22, 18, 15, 13, 11, 10, 9, 8, 7, 7, 6, 6, 5, 5},
    {32, 27, 24, 20, 18, 15, 14, 12, 11, 10, 9, 8, 8, 7, 6, 6},
    {32, 28, 25, 22, 20, 17, 15, 14, 13, 11, 11, 10, 9, 8, 8, 7},
    {32, 29, 26, 23, 21, 19, 17, 15, 14, 13, 12, 11, 10, 10, 9, 8},
    {32, 29, 27, 24, 22, 20, 18, 17, 15, 14, 13, 12, 11, 11, 10, 9},
    {32, 29, 27, 25, 23, 21, 20, 18, 17, 15, 14, 13, 13, 12, 11, 11},
    {32, 29, 27, 26, 24, 22, 20, 19, 18, 17, 15, 15, 14, 13, 12, 11},
    {32, 30, 28, 26, 24, 23, 21, 20, 19, 18, 16, 15, 15, 14, 13, 12},
    {32, 30, 28, 27, 25, 23, 22, 21, 20, 18, 17, 16, 15, 15, 14, 13},
    {32, 30, 28, 27, 25, 24, 23, 21, 20, 19, 18, 17, 16, 15, 15, 14},
    {32, 30, 29, 27, 26, 25, 23, 22, 21, 20, 19, 18, 17, 16, 15, 15},
    {32, 30, 29, 27, 26, 25, 24, 23, 22, 20, 20, 19, 18, 17, 16, 15},
}};

SuppressionWeights MakeSuppressionWeights(int colourCount) {
  SuppressionWeights sw;
  int log2 = 0;
  while (colourCount >> (log2 + 1) != 0) {
    ++log2;
  }
  sw.radius = 19 - 2 * log2;
  // The base is held in a byte: for one colour (6 * 1) / 8 - 1 wraps to 255.
  sw.base = static_cast<std::uint8_t>((6 * colourCount) / 8 - 1);
  for (int d = 0; d < sw.radius; ++d) {
    sw.weight[static_cast<std::size_t>(d)] = ((255 - sw.base) * d) / sw.radius + sw.base;
  }
  return sw;
}

CellAppearance AppearanceOf(int cell) {
  const int r = CellRed(cell), g = CellGreen(cell), b = CellBlue(cell);
  CellAppearance a;
  a.angleRG = AngleTable[static_cast<std::size_t>((3 * r) / 4)][static_cast<std::size_t>(g)];
  a.angleGB = AngleTable[static_cast<std::size_t>(g)][static_cast<std::size_t>((7 * b) / 8)];
  const int sum = r * r + g * g + b * b;
  int m = 0;
  while ((m + 1) * (m + 1) <= sum) {
    ++m;
  }
  a.magnitude = m;
  return a;
}

int AppearanceDistance(const CellAppearance& a, const CellAppearance& p) {
  const int low = std::min(a.magnitude, p.magnitude);
  const int s = (low * low) / 15;
  const int drg = a.angleRG - p.angleRG;
  const int dgb = a.angleGB - p.angleGB;
  const int dm = std::abs(a.magnitude * a.magnitude - p.magnitude * p.magnitude);
  return (((drg * drg + dgb * dgb) * s) / 12 + dm) / 12;
}

void NormaliseWeights(QuantiserSession& s, double pixelCount) {
  for (std::int32_t& total : s.cellTotal) {
    total = static_cast<std::int32_t>(static_cast<double>(total) / pixelCount * 8388608.0);
  }
}

namespace {

// Damps the counters of a cell's table around the sub-coordinates (rs, gs, bs)
// and returns the share of the positive counts that remains (0 ... 256).
// The counts summed fit 32 bits; the share is worked out in 64.
HUETRIM_VECTOR_CLONES int DampCell(std::int16_t* table, int w, int rs, int gs, int bs) {
  // The cell width is a power of two: dividing by it is a shift.
  const int shift = std::countr_zero(static_cast<unsigned>(w));
  const int mask = w - 1;
  constexpr int f0 = NeighbourFalloff[0], f1 = NeighbourFalloff[1], f2 = NeighbourFalloff[2];
  // At most 4096 counters of at most 32767: the sums fit 32 bits, and are
  // kept unsigned, which the compiler sums many lanes at a time. Every
  // counter is visited the same way (no branches), many at a time.
  std::uint32_t before = 0, after = 0;
  const int counters = w * w * w;
  for (int i = 0; i < counters; ++i) {
    const int r = i >> (2 * shift), g = (i >> shift) & mask, b = i & mask;
    const int dist2 = (rs - r) * (rs - r) + (gs - g) * (gs - g) + (bs - b) * (bs - b);
    const int d = (dist2 + mask) >> shift;
    const int c = table[i];
    const int falloff = d == 0 ? f0 : (d == 1 ? f1 : f2);
    const bool counted = c > 0;
    // Near colours keep their share, but at least 1 unless picked.
    const int scaled = (c * falloff) / 256;
    const int least = d > 0 ? 1 : 0;
    const int damped = scaled > least ? scaled : least;
    const int kept = counted && d < 3 ? damped : c;
    before += static_cast<std::uint32_t>(counted ? c : 0);
    after += static_cast<std::uint32_t>(counted ? kept : 0);
    table[i] = static_cast<std::int16_t>(kept);
  }
  return before == 0 ? 0 : static_cast<int>((static_cast<std::int64_t>(after) * 256) / before);
}

void AppendLevel(QuantiserSession& s, int red, int green, int blue) {
  RgbQuad& e = s.palette[static_cast<std::size_t>(s.paletteLength++)];
  e.rgbRed = static_cast<std::uint8_t>(red);
  e.rgbGreen = static_cast<std::uint8_t>(green);
  e.rgbBlue = static_cast<std::uint8_t>(blue);
  e.rgbReserved = 0;
}

// Picks the most frequent colour of the cell into the palette, damps the
// cell around it and returns the share that remains.
int PickColour(QuantiserSession& s, int cell) {
  const int w = s.cellWidth;
  std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
  int best = 0, br = 0, bg = 0, bb = 0;
  if (table != nullptr) {
    for (int b = 0; b < w; ++b) {
      for (int g = 0; g < w; ++g) {
        for (int r = 0; r < w; ++r) {
          const int c = table[(r * w + g) * w + b];
          if (c > best) {
            best = c;
            br = r;
            bg = g;
            bb = b;
          }
        }
      }
    }
  }
  AppendLevel(s, CellRed(cell) * w + br, CellGreen(cell) * w + bg, CellBlue(cell) * w + bb);
  return table != nullptr ? DampCell(table, w, br, bg, bb) : 0;
}

}  // namespace

void OrderPalette(QuantiserSession& s) {
  const int w = s.cellWidth;
  const int length = s.paletteLength;
  auto key = [&](int i) {
    const RgbQuad& e = s.palette[static_cast<std::size_t>(i)];
    return (e.rgbRed / w) * 256 + (e.rgbGreen / w) * 16 + (e.rgbBlue / w);
  };
  std::array<int, 256> order{};
  std::iota(order.begin(), order.begin() + length, 0);
  std::stable_sort(order.begin(), order.begin() + length, [&](int a, int b) { return key(a) < key(b); });
  for (int k = 0; k < length; ++k) {
    s.paletteOrder[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(order[static_cast<std::size_t>(k)]);
  }
  for (int k = 0; k < length; ++k) {
    const int cell = key(order[static_cast<std::size_t>(k)]);
    CellSpan& span = s.cellRange[static_cast<std::size_t>(cell)];
    if (span.first == 0xFF) {
      span.first = static_cast<std::uint8_t>(k);
      if (k > 0) {
        s.cellRange[static_cast<std::size_t>(key(order[static_cast<std::size_t>(k - 1)]))].last =
            static_cast<std::uint8_t>(k - 1);
      }
    }
  }
  if (length > 0) {
    s.cellRange[static_cast<std::size_t>(key(order[static_cast<std::size_t>(length - 1)]))].last =
        static_cast<std::uint8_t>(length - 1);
  }
  if (s.dither) {
    // A cell holds entries when its count says so: with 256 colours the last
    // position, 255, looks like the "no entries" mark.
    for (int cell = 0; cell < kGridCells; ++cell) {
      std::int16_t& entries = s.cellEntries[static_cast<std::size_t>(cell)];
      entries = entries > 0 ? s.paletteOrder[s.cellRange[static_cast<std::size_t>(cell)].first] : std::int16_t{-1};
    }
  }
}

namespace {

// The cells with weight, in visiting order, one array per field, so that a
// pass over them works on many cells at once. A cell whose weight drops to
// 0 (only a chosen cell's does) stays until the arrays are compacted; its
// lane takes no part meanwhile.
struct LiveCells {
  int count;
  std::array<std::int32_t, kGridCells> total, magnitude, square, angleRG, angleGB, eligible, cell;
};

// Weights up to this bound times 255 stay within 32 bits, which the lanes
// use; the one-shot reduction's normalised weights never pass 2^23.
constexpr std::int32_t kLaneWeightLimit = std::numeric_limits<std::int32_t>::max() / 256;

// Damps every cell with weight within the radius of the previous cell, as a
// pass of the selection does, and makes it ineligible. Only the first
// kWeights weights are looked at: enough for a radius up to kWeights, since
// a cell at the radius or beyond is not damped.
template <int kWeights>
[[gnu::always_inline]] inline void DampLanes(LiveCells& live, const CellAppearance& p, const SuppressionWeights& sw) {
  const int pm = p.magnitude, pm2 = p.magnitude * p.magnitude, prg = p.angleRG, pgb = p.angleGB;
  const int radius = sw.radius;
  static_assert(kWeights <= std::tuple_size_v<decltype(sw.weight)>);
  std::array<int, kWeights> weight;
  std::copy_n(sw.weight.begin(), kWeights, weight.begin());
  std::int32_t* __restrict total = live.total.data();
  std::int32_t* __restrict eligible = live.eligible.data();
  const std::int32_t* __restrict magnitude = live.magnitude.data();
  const std::int32_t* __restrict square = live.square.data();
  const std::int32_t* __restrict angleRG = live.angleRG.data();
  const std::int32_t* __restrict angleGB = live.angleGB.data();
  const int count = live.count;
  for (int k = 0; k < count; ++k) {
    const int low = std::min(magnitude[k], pm);
    const unsigned scale = static_cast<unsigned>(low * low) / 15;
    const int drg = angleRG[k] - prg;
    const int dgb = angleGB[k] - pgb;
    const auto dm = static_cast<unsigned>(std::abs(square[k] - pm2));
    const auto d = static_cast<int>(((static_cast<unsigned>(drg * drg + dgb * dgb) * scale) / 12 + dm) / 12);
    const std::int32_t t = total[k];
    const bool damp = (d < radius) & (t > 0);
    // weight[d], picked without a table lookup (which the lanes lack).
    int w = 0;
#pragma GCC unroll 19
    for (int j = 0; j < kWeights; ++j) {
      w += weight[static_cast<std::size_t>(j)] & -static_cast<int>(d == j);
    }
    const std::int32_t damped = std::max<std::int32_t>(1, (t * w) / 256);
    total[k] = damp ? damped : t;
    eligible[k] &= static_cast<int>(damp) - 1;  // cleared where damped
  }
}

// DampLanes with as few weights looked at as the radius allows: 3 for 256
// colours, 5 from 128.
HUETRIM_VECTOR_CLONES void DampAround(LiveCells& live, const CellAppearance& p, const SuppressionWeights& sw) {
  if (sw.radius <= 3) {
    DampLanes<3>(live, p, sw);
  } else if (sw.radius <= 5) {
    DampLanes<5>(live, p, sw);
  } else if (sw.radius <= 9) {
    DampLanes<9>(live, p, sw);
  } else {
    DampLanes<19>(live, p, sw);
  }
}

// The first lane in visiting order with the greatest weight among the
// eligible ones (all of them once relaxed); -1 when none has weight.
HUETRIM_VECTOR_CLONES int HeaviestLive(const LiveCells& live, bool relaxed) {
  const std::int32_t all = relaxed ? 1 : 0;
  std::int32_t best = 0;
  for (int k = 0; k < live.count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    best = std::max(best, (live.eligible[i] | all) != 0 ? live.total[i] : 0);
  }
  if (best <= 0) {
    return -1;
  }
  for (int k = 0; k < live.count; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (live.total[i] == best && (live.eligible[i] | all) != 0) {
      return k;
    }
  }
  return -1;
}

// Drops the lanes without weight.
void CompactLive(LiveCells& live) {
  int kept = 0;
  for (int k = 0; k < live.count; ++k) {
    const auto from = static_cast<std::size_t>(k);
    if (live.total[from] <= 0) {
      continue;
    }
    const auto to = static_cast<std::size_t>(kept++);
    live.total[to] = live.total[from];
    live.magnitude[to] = live.magnitude[from];
    live.square[to] = live.square[from];
    live.angleRG[to] = live.angleRG[from];
    live.angleGB[to] = live.angleGB[from];
    live.eligible[to] = live.eligible[from];
    live.cell[to] = live.cell[from];
  }
  live.count = kept;
}

}  // namespace

void SelectPalette(QuantiserSession& s) {
  const int n_max = s.colourCount;
  const int bits = s.precisionBits;
  const int shift = 8 - bits;
  const int w = s.cellWidth;
  s.paletteLength = 0;
  std::array<bool, kGridCells> eligible;
  eligible.fill(true);
  const SuppressionWeights sw = MakeSuppressionWeights(n_max);
  const int step = (n_max + 63) / 64;
  std::array<CellAppearance, kGridCells> appearance;
  for (int cell = 0; cell < kGridCells; ++cell) {
    appearance[static_cast<std::size_t>(cell)] = AppearanceOf(cell);
  }

  const int presets = std::min(n_max, s.presetCount);
  for (int i = 0; i < presets; ++i) {
    const PaletteEntry& pe = s.presets[static_cast<std::size_t>(i)];
    const int cell = GridCell(pe.peRed, pe.peGreen, pe.peBlue);
    AppendLevel(s, pe.peRed >> shift, pe.peGreen >> shift, pe.peBlue >> shift);
    if (std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get()) {
      DampCell(table, w, (pe.peRed & 15) >> shift, (pe.peGreen & 15) >> shift, (pe.peBlue & 15) >> shift);
    }
    const auto c = static_cast<std::size_t>(cell);
    --s.cellDistinct[c];
    ++s.cellEntries[c];
    if (s.cellDistinct[c] == 0 || s.dither) {
      s.cellTotal[c] = 0;
    }
  }

  int n = presets;
  bool relaxed = false;
  CellAppearance previous;
  // Takes the chosen cell's colour, as every pass that finds a cell does;
  // false when the progress callback asked to stop.
  const auto choose = [&](int chosen) {
    const auto c = static_cast<std::size_t>(chosen);
    previous = appearance[c];
    const std::int64_t share = PickColour(s, chosen);
    const std::int64_t kept = (static_cast<std::int64_t>(s.cellTotal[c]) * (previous.magnitude + 50)) / 100;
    s.cellTotal[c] = static_cast<std::int32_t>((share * kept + 255) / 256);
    ++s.cellEntries[c];
    --s.cellDistinct[c];
    if (s.cellDistinct[c] == 0 || s.dither) {
      s.cellTotal[c] = 0;
    }
    ++n;
    return !(s.progress && (n % step == 0 || n == n_max - 1) && !s.report(qpSelect, n, n_max - 1));
  };
  // The cells with weight, in visiting order (blue coordinate outermost, then
  // green, red innermost).
  std::array<std::uint16_t, kGridCells> live{};
  int liveCount = 0;
  std::int32_t heaviest = 0;
  for (int b = 0; b < 16; ++b) {
    for (int g = 0; g < 16; ++g) {
      for (int r = 0; r < 16; ++r) {
        const int cell = (r << 8) | (g << 4) | b;
        if (s.cellTotal[static_cast<std::size_t>(cell)] > 0) {
          live[static_cast<std::size_t>(liveCount++)] = static_cast<std::uint16_t>(cell);
          heaviest = std::max(heaviest, s.cellTotal[static_cast<std::size_t>(cell)]);
        }
      }
    }
  }

  if (heaviest <= kLaneWeightLimit) {
    // The passes on the cells' lanes. A weight only falls (damping never
    // raises one), so every product stays within 32 bits.
    // Every lane is written before it is read.
    auto lanes = std::make_unique_for_overwrite<LiveCells>();
    LiveCells& l = *lanes;
    for (int k = 0; k < liveCount; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const std::size_t cell = live[i];
      const CellAppearance& a = appearance[cell];
      l.total[i] = s.cellTotal[cell];
      l.magnitude[i] = a.magnitude;
      l.square[i] = a.magnitude * a.magnitude;
      l.angleRG[i] = a.angleRG;
      l.angleGB[i] = a.angleGB;
      l.eligible[i] = 1;
      l.cell[i] = static_cast<std::int32_t>(cell);
    }
    l.count = liveCount;
    int emptied = 0;
    const auto writeBack = [&] {
      for (int k = 0; k < l.count; ++k) {
        s.cellTotal[static_cast<std::size_t>(l.cell[static_cast<std::size_t>(k)])] =
            l.total[static_cast<std::size_t>(k)];
      }
    };
    while (n < n_max) {
      if (n > presets) {
        DampAround(l, previous, sw);
      }
      const int k = HeaviestLive(l, relaxed);
      if (k < 0) {
        if (relaxed) {
          break;
        }
        relaxed = true;
        continue;
      }
      const auto lane = static_cast<std::size_t>(k);
      const int chosen = l.cell[lane];
      s.cellTotal[static_cast<std::size_t>(chosen)] = l.total[lane];
      const bool goOn = choose(chosen);
      l.total[lane] = s.cellTotal[static_cast<std::size_t>(chosen)];
      if (l.total[lane] <= 0 && ++emptied * 4 > l.count) {
        CompactLive(l);
        emptied = 0;
      }
      if (!goOn) {
        writeBack();
        return;
      }
    }
    writeBack();
    OrderPalette(s);
    return;
  }

  // Raw session weights: the same passes one cell at a time, in 64 bits. A
  // weight only drops to 0 when its cell is chosen, so a pass drops such
  // cells from the list as it meets them.
  while (n < n_max) {
    std::int32_t best = 0;
    int chosen = -1;
    int stillLive = 0;
    for (int k = 0; k < liveCount; ++k) {
      const std::size_t cell = live[static_cast<std::size_t>(k)];
      std::int32_t& total = s.cellTotal[cell];
      if (total <= 0) {
        continue;
      }
      live[static_cast<std::size_t>(stillLive++)] = static_cast<std::uint16_t>(cell);
      // The distance is at least the difference of the squared magnitudes
      // divided by 12: a cell that this alone puts outside the radius is
      // not damped, and its distance need not be worked out.
      const CellAppearance& a = appearance[cell];
      if (n > presets &&
          std::abs(a.magnitude * a.magnitude - previous.magnitude * previous.magnitude) < 12 * sw.radius) {
        const int d = AppearanceDistance(a, previous);
        if (d < sw.radius) {
          total = static_cast<std::int32_t>(
              (static_cast<std::int64_t>(total) * sw.weight[static_cast<std::size_t>(d)]) / 256);
          if (total == 0) {
            total = 1;
          }
          eligible[cell] = false;
        }
      }
      if (total > best && (eligible[cell] || relaxed)) {
        best = total;
        chosen = static_cast<int>(cell);
      }
    }
    liveCount = stillLive;
    if (best == 0) {
      if (relaxed) {
        break;
      }
      relaxed = true;
      continue;
    }
    if (!choose(chosen)) {
      return;
    }
  }
  OrderPalette(s);
}

void ScalePalette(QuantiserSession& s) {
  if (s.precisionBits >= 8) {
    return;
  }
  const int top = s.levels - 1;
  for (int i = 0; i < s.paletteLength; ++i) {
    RgbQuad& e = s.palette[static_cast<std::size_t>(i)];
    e.rgbRed = static_cast<std::uint8_t>(e.rgbRed * 255 / top);
    e.rgbGreen = static_cast<std::uint8_t>(e.rgbGreen * 255 / top);
    e.rgbBlue = static_cast<std::uint8_t>(e.rgbBlue * 255 / top);
  }
}

}  // namespace huetrim
