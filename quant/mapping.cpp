#include "quant/mapping.h"

#include "quant/histogram.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace huetrim {

const std::array<std::array<std::uint8_t, 8>, 8> BayerMatrix = {{
    {1, 33, 9, 41, 3, 35, 11, 43},
    {49, 17, 57, 25, 51, 19, 59, 27},
    {13, 45, 5, 37, 15, 47, 7, 39},
    {61, 29, 53, 21, 63, 31, 55, 23},
    {4, 36, 12, 44, 2, 34, 10, 42},
    {52, 20, 60, 28, 50, 18, 58, 26},
    {16, 48, 8, 40, 14, 46, 6, 38},
    {64, 32, 56, 24, 62, 30, 54, 22},
}};

int MixRatio(const Level3& x, const Level3& base, const Level3& other) {
  const int dr = other.red - base.red, dg = other.green - base.green, db = other.blue - base.blue;
  const int d = dr * dr + dg * dg + db * db;
  if (d == 0) {
    return 0;
  }
  const int p = (x.red - base.red) * dr + (x.green - base.green) * dg + (x.blue - base.blue) * db;
  const int t = (64 * p + d / 2) / d;  // truncates toward zero
  return std::clamp(t, 0, 64);
}

std::int64_t MixError(const Level3& x, const Level3& base, const Level3& other, int t) {
  const std::int64_t er = 64 * x.red - t * other.red - (64 - t) * base.red;
  const std::int64_t eg = 64 * x.green - t * other.green - (64 - t) * base.green;
  const std::int64_t eb = 64 * x.blue - t * other.blue - (64 - t) * base.blue;
  return er * er + eg * eg + eb * eb;
}

namespace {

constexpr std::int64_t kNoError = std::numeric_limits<std::int32_t>::max();

struct CandidateList {
  std::array<std::uint8_t, 256> index{};
  int size = 0;
  void add(int i) {
    if (size < 256) {
      index[static_cast<std::size_t>(size++)] = static_cast<std::uint8_t>(i);
    }
  }
};

Level3 LevelOf(const RgbQuad& e) {
  return {e.rgbRed, e.rgbGreen, e.rgbBlue};
}

// Visits the in-grid cells of the shell of radius r around (c1, c2, c3): the
// cells whose largest offset is r, the first coordinate outermost and the
// third innermost, each offset from -r to r. visit gets the three absolute
// coordinates in the same order.
template <class Visit>
void VisitShell(int r, int c1, int c2, int c3, Visit&& visit) {
  for (int o1 = std::max(-r, -c1); o1 <= std::min(r, 15 - c1); ++o1) {
    for (int o2 = std::max(-r, -c2); o2 <= std::min(r, 15 - c2); ++o2) {
      if (std::abs(o1) == r || std::abs(o2) == r) {
        for (int o3 = std::max(-r, -c3); o3 <= std::min(r, 15 - c3); ++o3) {
          visit(c1 + o1, c2 + o2, c3 + o3);
        }
      } else {
        if (c3 - r >= 0) {
          visit(c1 + o1, c2 + o2, c3 - r);
        }
        if (c3 + r <= 15) {
          visit(c1 + o1, c2 + o2, c3 + r);
        }
      }
    }
  }
}

constexpr int Cell(int r, int g, int b) {
  return (r << 8) | (g << 4) | b;
}

void AddRange(const QuantiserSession& s, int cell, CandidateList& list) {
  if (s.cellEntries[static_cast<std::size_t>(cell)] > 0) {
    const CellSpan span = s.cellRange[static_cast<std::size_t>(cell)];
    for (int k = span.first; k <= span.last; ++k) {
      list.add(s.paletteOrder[static_cast<std::size_t>(k)]);
    }
  }
}

void AddOwnColour(const QuantiserSession& s, int cell, CandidateList& list) {
  const int own = s.cellEntries[static_cast<std::size_t>(cell)];
  if (own >= 0) {
    list.add(own);
  }
}

// Candidates of the nearest-colour builder for a cell: the neighbour cube
// when the cell has entries, else the first shells that hold one.
void NearestCandidates(const QuantiserSession& s, int cell, CandidateList& list) {
  const int R = CellRed(cell), G = CellGreen(cell), B = CellBlue(cell);
  list.size = 0;
  if (s.cellEntries[static_cast<std::size_t>(cell)] > 0) {
    for (int db = -1; db <= 1; ++db) {
      for (int dg = -1; dg <= 1; ++dg) {
        for (int dr = -1; dr <= 1; ++dr) {
          const int r = R + dr, g = G + dg, b = B + db;
          if (r >= 0 && r < 16 && g >= 0 && g < 16 && b >= 0 && b < 16) {
            AddRange(s, Cell(r, g, b), list);
          }
        }
      }
    }
    return;
  }
  for (int radius = 1; radius <= 15 && list.size < 1; ++radius) {
    VisitShell(radius, B, G, R, [&](int b, int g, int r) { AddRange(s, Cell(r, g, b), list); });
  }
}

// Dither candidates of a cell without own colour: shells, blue outermost,
// until two are found or the grid ends.
void PairCandidates(const QuantiserSession& s, int cell, CandidateList& list) {
  list.size = 0;
  for (int radius = 1; radius <= 15 && list.size < 2; ++radius) {
    VisitShell(radius, CellBlue(cell), CellGreen(cell), CellRed(cell),
               [&](int b, int g, int r) { AddOwnColour(s, Cell(r, g, b), list); });
  }
}

// Dither candidates of a cell with own colour: shells, red outermost, until
// one is found or the grid ends.
void PartnerCandidates(const QuantiserSession& s, int cell, CandidateList& list) {
  list.size = 0;
  for (int radius = 1; radius <= 15 && list.size < 1; ++radius) {
    VisitShell(radius, CellRed(cell), CellGreen(cell), CellBlue(cell),
               [&](int r, int g, int b) { AddOwnColour(s, Cell(r, g, b), list); });
  }
}

const std::array<RgbQuad, 256>& LevelPalette(const QuantiserSession& s) {
  return s.paletteLevels;
}

// The palette index nearest to x among the candidates (the first on ties);
// index 0 when there are none (an empty palette).
int Nearest(const QuantiserSession& s, const CandidateList& list, const Level3& x) {
  const auto& pal = LevelPalette(s);
  int best = 200000;
  int chosen = 0;
  for (int k = 0; k < list.size; ++k) {
    const RgbQuad& e = pal[list.index[static_cast<std::size_t>(k)]];
    const int dr = x.red - e.rgbRed, dg = x.green - e.rgbGreen, db = x.blue - e.rgbBlue;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best) {
      best = d;
      chosen = list.index[static_cast<std::size_t>(k)];
    }
  }
  return chosen;
}

// The pair of a cell without own colour: first = the colour at t = 64
// (other), last = the colour at t = 0 (base). With a single candidate (the
// palette lies in one cell) both are that colour.
CellSpan ChoosePair(const QuantiserSession& s, const CandidateList& list, const Level3& x) {
  const auto& pal = LevelPalette(s);
  if (list.size < 2) {
    const std::uint8_t only = list.size == 1 ? list.index[0] : std::uint8_t{0};
    return {only, only};
  }
  std::int64_t best = kNoError;
  CellSpan pair{list.index[1], list.index[0]};
  for (int i = 0; i < list.size; ++i) {
    const Level3 base = LevelOf(pal[list.index[static_cast<std::size_t>(i)]]);
    for (int j = i + 1; j < list.size; ++j) {
      const Level3 other = LevelOf(pal[list.index[static_cast<std::size_t>(j)]]);
      const int t = MixRatio(x, base, other);
      const std::int64_t e = MixError(x, base, other, t);
      if (e < best) {
        best = e;
        pair = {list.index[static_cast<std::size_t>(j)], list.index[static_cast<std::size_t>(i)]};
      }
    }
  }
  return pair;
}

// The line from a base colour to another, set up once for many colours x:
// MixRatio and MixError of x in integer arithmetic that fits 32 bits (the
// error is at most 3 * (64 * 255)^2).
struct MixLine {
  int br, bg, bb;  // base
  int dr, dg, db;  // other - base
  int d2;          // |other - base|^2
  int halfD2;

  MixLine() : MixLine(Level3{}, Level3{}) {}
  MixLine(const Level3& base, const Level3& other)
      : br(base.red),
        bg(base.green),
        bb(base.blue),
        dr(other.red - base.red),
        dg(other.green - base.green),
        db(other.blue - base.blue),
        d2(dr * dr + dg * dg + db * db),
        halfD2(d2 / 2) {}

  [[nodiscard]] int ratio(const Level3& x) const {
    if (d2 == 0) {
      return 0;
    }
    const int p = (x.red - br) * dr + (x.green - bg) * dg + (x.blue - bb) * db;
    return std::clamp((64 * p + halfD2) / d2, 0, 64);
  }
  [[nodiscard]] int error(const Level3& x, int t) const {
    // 64x - t*other - (64 - t)*base = 64(x - base) - t(other - base)
    const int er = 64 * (x.red - br) - t * dr;
    const int eg = 64 * (x.green - bg) - t * dg;
    const int eb = 64 * (x.blue - bb) - t * db;
    return er * er + eg * eg + eb * eb;
  }
};

// The partners of a cell with own colour: one line per candidate c, from c
// (t = 0) to the own colour (t = 64).
struct PartnerSet {
  std::array<MixLine, 256> lines{};
  std::array<int, 256> index{};
  int size = 0;
  int own = 0;

  PartnerSet() = default;
  void set(const QuantiserSession& s, const CandidateList& list, int ownColour) {
    const auto& pal = LevelPalette(s);
    const Level3 o = LevelOf(pal[static_cast<std::size_t>(ownColour)]);
    own = ownColour;
    size = list.size;
    for (int k = 0; k < list.size; ++k) {
      const int c = list.index[static_cast<std::size_t>(k)];
      lines[static_cast<std::size_t>(k)] = MixLine(LevelOf(pal[static_cast<std::size_t>(c)]), o);
      index[static_cast<std::size_t>(k)] = c;
    }
  }

  // The entry t * 256 + c of colour x: the candidate with the smallest mix
  // error, the first on ties; with no partner anywhere else the own colour is
  // its own partner.
  [[nodiscard]] int entry(const Level3& x) const {
    if (size == 0) {
      return own;  // MixRatio of a colour with itself is 0
    }
    int best = std::numeric_limits<std::int32_t>::max();
    int chosen = index[0];
    for (int k = 0; k < size; ++k) {
      const MixLine& line = lines[static_cast<std::size_t>(k)];
      const int t = line.ratio(x);
      const int e = line.error(x, t);
      if (e < best) {
        best = e;
        chosen = t * 256 + index[static_cast<std::size_t>(k)];
      }
    }
    return chosen;
  }
};

Level3 RepresentativeOf(const QuantiserSession& s, int cell) {
  const int top = s.levels - 1;
  return {CellRed(cell) * top / 15, CellGreen(cell) * top / 15, CellBlue(cell) * top / 15};
}

// Calls f(counter, colour in levels) for every counter >= 0 of a cell.
template <class F>
void ForEachCounted(const QuantiserSession& s, int cell, std::int16_t* table, F&& f) {
  const int w = s.cellWidth;
  const int R = CellRed(cell) * w, G = CellGreen(cell) * w, B = CellBlue(cell) * w;
  int i = 0;
  for (int r = 0; r < w; ++r) {
    for (int g = 0; g < w; ++g) {
      for (int b = 0; b < w; ++b, ++i) {
        if (table[i] >= 0) {
          f(table[i], Level3{R + r, G + g, B + b});
        }
      }
    }
  }
}

}  // namespace

void BuildNearestTables(QuantiserSession& s) {
  s.paletteLevels = s.palette;
  const int step = std::max(1, s.tableCount / 100);
  int k = 0;
  CandidateList list;
  for (int cell = 0; cell < kGridCells; ++cell) {
    std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
    if (table == nullptr) {
      continue;
    }
    NearestCandidates(s, cell, list);
    ForEachCounted(s, cell, table, [&](std::int16_t& counter, const Level3& x) {
      counter = static_cast<std::int16_t>(Nearest(s, list, x));
    });
    ++k;
    if (k % step == 0 && !s.report(qpAllocate, k, s.tableCount)) {
      return;
    }
  }
}

void BuildDitherTables(QuantiserSession& s) {
  s.paletteLevels = s.palette;
  CandidateList list;
  auto partners = std::make_unique<PartnerSet>();
  // Pairs of the cells without own colour.
  for (int cell = 0; cell < kGridCells; ++cell) {
    if (s.grid[static_cast<std::size_t>(cell)] && s.cellEntries[static_cast<std::size_t>(cell)] == -1) {
      PairCandidates(s, cell, list);
      s.cellRange[static_cast<std::size_t>(cell)] = ChoosePair(s, list, RepresentativeOf(s, cell));
    }
  }
  // Ratios within those pairs, blue slice by blue slice. The position counts
  // the grid cells done; it is scaled to the phase's maximum, the number of
  // counter tables minus one, and never reads 0 (which starts a phase).
  const auto& pal = s.paletteLevels;
  for (int b = 0; b < 16; ++b) {
    for (int g = 0; g < 16; ++g) {
      for (int r = 0; r < 16; ++r) {
        const int cell = Cell(r, g, b);
        std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
        if (table == nullptr || s.cellEntries[static_cast<std::size_t>(cell)] != -1) {
          continue;
        }
        const CellSpan pair = s.cellRange[static_cast<std::size_t>(cell)];
        const MixLine line(LevelOf(pal[pair.last]), LevelOf(pal[pair.first]));
        ForEachCounted(s, cell, table, [&](std::int16_t& counter, const Level3& x) {
          // Kept as t * 256 + base, the form of a cell with own colour (t the
          // share of the pair's first colour): the pixel pass then reads
          // every cell alike.
          counter = static_cast<std::int16_t>(line.ratio(x) * 256 + pair.last);
        });
      }
    }
    const std::int64_t cellsDone = 256 * (b + 1) - 1;
    const std::int64_t maximum = s.tableCount - 1;
    const auto position = static_cast<std::int32_t>(std::max<std::int64_t>(1, maximum * cellsDone / 4095));
    if (!s.report(qpAllocate, position, static_cast<std::int32_t>(maximum))) {
      return;
    }
  }
  // Partners of the cells with own colour.
  for (int cell = 0; cell < kGridCells; ++cell) {
    std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
    const int own = s.cellEntries[static_cast<std::size_t>(cell)];
    if (table == nullptr || own < 0) {
      continue;
    }
    PartnerCandidates(s, cell, list);
    partners->set(s, list, own);
    ForEachCounted(s, cell, table, [&](std::int16_t& counter, const Level3& x) {
      counter = static_cast<std::int16_t>(partners->entry(x));
    });
  }
}

namespace {

// The mapping entry of a colour that no counting pass saw, by the rules the
// builders apply to counted ones; kept in the late tables so that each such
// colour is worked out once.
int LateEntry(QuantiserSession& s, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const int cell = GridCell(red, green, blue);
  const int index = CounterIndex(red, green, blue, s.precisionBits);
  CountTable& late = s.lateGrid[static_cast<std::size_t>(cell)];
  if (late && late[static_cast<std::size_t>(index)] >= 0) {
    return late[static_cast<std::size_t>(index)];
  }
  const int shift = 8 - s.precisionBits;
  const Level3 x{red >> shift, green >> shift, blue >> shift};
  CandidateList list;
  int entry = 0;
  if (!s.dither) {
    NearestCandidates(s, cell, list);
    entry = Nearest(s, list, x);
  } else {
    const int own = s.cellEntries[static_cast<std::size_t>(cell)];
    if (own < 0) {
      if (!s.grid[static_cast<std::size_t>(cell)] && !s.latePairReady[static_cast<std::size_t>(cell)]) {
        PairCandidates(s, cell, list);
        s.cellRange[static_cast<std::size_t>(cell)] = ChoosePair(s, list, RepresentativeOf(s, cell));
        s.latePairReady[static_cast<std::size_t>(cell)] = true;
      }
      const CellSpan pair = s.cellRange[static_cast<std::size_t>(cell)];
      entry = MixRatio(x, LevelOf(s.paletteLevels[pair.last]), LevelOf(s.paletteLevels[pair.first])) * 256 + pair.last;
    } else {
      PartnerCandidates(s, cell, list);
      entry = own;  // no partner anywhere else: the own colour is its own partner
      const Level3 o = LevelOf(s.paletteLevels[static_cast<std::size_t>(own)]);
      int best = std::numeric_limits<std::int32_t>::max();
      for (int k = 0; k < list.size; ++k) {
        const int c = list.index[static_cast<std::size_t>(k)];
        const MixLine line(LevelOf(s.paletteLevels[static_cast<std::size_t>(c)]), o);
        const int t = line.ratio(x);
        const int e = line.error(x, t);
        if (e < best) {
          best = e;
          entry = t * 256 + c;
        }
      }
    }
  }
  if (!late) {
    late = NewCountTable(s.countersPerTable);  // if this fails the entry is worked out again next time
  }
  if (late) {
    late[static_cast<std::size_t>(index)] = static_cast<std::int16_t>(entry);
  }
  return entry;
}

}  // namespace

namespace {

struct PassTables {
  std::array<std::int16_t*, kGridCells> grid;
  std::array<int, 256> brightness;
  // Dither mode: per cell the colour at t = 64 of its entries, its own
  // colour or its pair's first colour.
  std::array<std::uint8_t, kGridCells> colourA;
};

std::uint8_t ColourA(const QuantiserSession& s, int cell) {
  const int own = s.cellEntries[static_cast<std::size_t>(cell)];
  return own >= 0 ? static_cast<std::uint8_t>(own) : s.cellRange[static_cast<std::size_t>(cell)].first;
}

template <int BITS, bool DITHER, bool NIBBLES>
void PixelRows(QuantiserSession& s, PassTables& pt, const std::uint8_t* source, std::int32_t width, std::int32_t height,
               std::uint8_t* output) {
  const std::int32_t step = height / 50 + 1;
  const std::size_t srcStride = static_cast<std::size_t>(RowStride(width, 24));
  const std::size_t dstStride = static_cast<std::size_t>(RowStride(width, NIBBLES ? 4 : 8));
  std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) + 1);
  std::vector<std::int16_t> entries(DITHER ? static_cast<std::size_t>(width) : 0);
  std::vector<std::uint8_t> colours(DITHER ? static_cast<std::size_t>(width) : 0);
  for (std::int32_t y = 1; y <= height; ++y) {
    const std::uint8_t* p = source + static_cast<std::size_t>(y - 1) * srcStride;
    std::uint8_t* const row = output + static_cast<std::size_t>(y - 1) * dstStride;
    std::uint8_t* const out = NIBBLES ? indices.data() : row;
    std::array<std::uint8_t, 8> threshold{};
    for (std::size_t i = 0; i < 8; ++i) {
      threshold[i] = BayerMatrix[i][static_cast<std::size_t>(y % 8)];
    }
    // The table lookups come first, in a loop of their own, so that many of
    // them are under way at once; the drawing then works from the row buffer.
    for (std::int32_t i = 0; i < width; ++i, p += 3) {
      const unsigned b = p[0], g = p[1], r = p[2];
      const int cell = CellNumber<BITS>(b, g, r);
      const std::int16_t* table = pt.grid[static_cast<std::size_t>(cell)];
      int entry = table != nullptr ? table[SubIndex<BITS>(b, g, r)] : -1;
      if (entry < 0) [[unlikely]] {
        entry = LateEntry(s, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
        if constexpr (DITHER) {
          pt.colourA[static_cast<std::size_t>(cell)] = ColourA(s, cell);  // a late pair may be new
        }
      }
      if constexpr (DITHER) {
        entries[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(entry);
        colours[static_cast<std::size_t>(i)] = pt.colourA[static_cast<std::size_t>(cell)];
      } else {
        out[i] = static_cast<std::uint8_t>(entry);
      }
    }
    if constexpr (DITHER) {
      for (std::int32_t i = 0; i < width; ++i) {
        // Entry t * 256 + c: t/64 of colour a, the rest of colour c. The
        // brighter of the two is drawn where its share reaches the
        // threshold of column i + 1.
        const int entry = entries[static_cast<std::size_t>(i)];
        const int a = colours[static_cast<std::size_t>(i)];
        const int c = entry & 255;
        const int t = entry >> 8;
        // Masks instead of branches: which colour is brighter changes from
        // pixel to pixel.
        const int exchange =
            -static_cast<int>(pt.brightness[static_cast<std::size_t>(a)] < pt.brightness[static_cast<std::size_t>(c)]);
        const int hi = a ^ ((a ^ c) & exchange);
        const int lo = a ^ c ^ hi;
        const int share = t ^ ((t ^ (64 - t)) & exchange);
        const int draw = -static_cast<int>(share >= threshold[static_cast<std::size_t>((i + 1) & 7)]);
        out[i] = static_cast<std::uint8_t>(lo ^ ((hi ^ lo) & draw));
      }
    }
    std::size_t used = static_cast<std::size_t>(width);
    if constexpr (NIBBLES) {
      // Odd columns in the high nibble, the following even column in the low
      // one; an odd width leaves a low nibble of 0.
      indices[static_cast<std::size_t>(width)] = 0;
      used = (static_cast<std::size_t>(width) + 1) / 2;
      for (std::size_t k = 0; k < used; ++k) {
        row[k] = static_cast<std::uint8_t>((indices[2 * k] << 4) | (indices[2 * k + 1] & 15));
      }
    }
    std::fill(row + used, row + dstStride, std::uint8_t{0});
    if (y % step == 0 || y == height) {
      if (!s.report(qpConvert, y, height)) {
        return;
      }
    }
  }
}

template <int BITS>
void PixelRowsFor(QuantiserSession& s, PassTables& pt, const std::uint8_t* source, std::int32_t width,
                  std::int32_t height, std::uint8_t* output) {
  const bool nibbles = s.outputBits == 4;
  if (s.dither) {
    nibbles ? PixelRows<BITS, true, true>(s, pt, source, width, height, output)
            : PixelRows<BITS, true, false>(s, pt, source, width, height, output);
  } else {
    nibbles ? PixelRows<BITS, false, true>(s, pt, source, width, height, output)
            : PixelRows<BITS, false, false>(s, pt, source, width, height, output);
  }
}

}  // namespace

void PixelPass(QuantiserSession& s, const std::uint8_t* source, std::int32_t width, std::int32_t height,
               std::uint8_t* output, RgbQuad* colourTable) {
  PassTables pt;
  for (std::size_t i = 0; i < 256; ++i) {
    pt.brightness[i] = s.palette[i].rgbRed + s.palette[i].rgbGreen + s.palette[i].rgbBlue;
  }
  for (std::size_t i = 0; i < kGridCells; ++i) {
    pt.grid[i] = s.grid[i].get();
    pt.colourA[i] = ColourA(s, static_cast<int>(i));
  }
  switch (s.precisionBits) {
    case 4:
      PixelRowsFor<4>(s, pt, source, width, height, output);
      break;
    case 5:
      PixelRowsFor<5>(s, pt, source, width, height, output);
      break;
    case 6:
      PixelRowsFor<6>(s, pt, source, width, height, output);
      break;
    case 7:
      PixelRowsFor<7>(s, pt, source, width, height, output);
      break;
    default:
      PixelRowsFor<8>(s, pt, source, width, height, output);
      break;
  }
  if (s.stopped) {
    return;
  }
  const std::size_t entries = std::size_t{1} << s.outputBits;
  for (std::size_t i = 0; i < entries; ++i) {
    RgbQuad e{};
    if (static_cast<int>(i) < s.paletteLength) {
      e = s.palette[i];
      e.rgbReserved = 0;
    }
    colourTable[i] = e;
  }
}

}  // namespace huetrim
