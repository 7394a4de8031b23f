#include "quant/mapping.h"

#include "quant/histogram.h"
#include "quant/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
constexpr std::size_t kMaxCounters = 4096;  // counters of a table at 8 bits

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

Level3 RepresentativeOf(const QuantiserSession& s, int cell) {
  const int top = s.levels - 1;
  return {CellRed(cell) * top / 15, CellGreen(cell) * top / 15, CellBlue(cell) * top / 15};
}

}  // namespace

namespace {

// The counted colours of one cell and the candidates or mix lines they are
// measured against, laid out so that many colours are worked out at once.
// Coordinates are relative to the cell's first level, which leaves every
// difference as it is.
struct CellWork {
  std::array<std::int32_t, kMaxCounters> position;  // counter index of each counted colour
  std::array<std::int32_t, kMaxCounters> red, green, blue;
  std::array<std::int32_t, kMaxCounters> best, chosen;
  std::array<std::int32_t, 256> candRed, candGreen, candBlue, candIndex;
  // Mix lines (dither tables): base point (relative), direction, |direction|^2.
  std::array<std::int32_t, 256> lineDr, lineDg, lineDb, lineD2;
};

// For each of count colours the first candidate at the smallest squared
// distance (index 0 without candidates), as Nearest gives it.
HUETRIM_VECTOR_CLONES void NearestOfColours(CellWork& work, int count, int candidates) noexcept {
  std::int32_t* __restrict best = work.best.data();
  std::int32_t* __restrict chosen = work.chosen.data();
  const std::int32_t* __restrict red = work.red.data();
  const std::int32_t* __restrict green = work.green.data();
  const std::int32_t* __restrict blue = work.blue.data();
  for (int i = 0; i < count; ++i) {
    best[i] = 200000;
    chosen[i] = 0;
  }
  for (int k = 0; k < candidates; ++k) {
    const std::int32_t cr = work.candRed[static_cast<std::size_t>(k)];
    const std::int32_t cg = work.candGreen[static_cast<std::size_t>(k)];
    const std::int32_t cb = work.candBlue[static_cast<std::size_t>(k)];
    const std::int32_t index = work.candIndex[static_cast<std::size_t>(k)];
    for (int i = 0; i < count; ++i) {
      const std::int32_t dr = red[i] - cr, dg = green[i] - cg, db = blue[i] - cb;
      const std::int32_t d = dr * dr + dg * dg + db * db;
      const bool closer = d < best[i];
      best[i] = closer ? d : best[i];
      chosen[i] = closer ? index : chosen[i];
    }
  }
}

// For each of count colours the entry t * 256 + index of the line with the
// smallest mix error (the first on ties), t its mix ratio, as MixLine gives
// them; the line k runs from the candidate k (t = 0) along its direction.
// The ratio's division is done in double precision, which gives the integer
// quotient exactly: every dividend is far below 2^53.
HUETRIM_VECTOR_CLONES void MixOfColours(CellWork& work, int count, int lines) noexcept {
  std::int32_t* __restrict best = work.best.data();
  std::int32_t* __restrict chosen = work.chosen.data();
  const std::int32_t* __restrict red = work.red.data();
  const std::int32_t* __restrict green = work.green.data();
  const std::int32_t* __restrict blue = work.blue.data();
  for (int i = 0; i < count; ++i) {
    best[i] = std::numeric_limits<std::int32_t>::max();
    chosen[i] = 0;
  }
  for (int k = 0; k < lines; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    const std::int32_t br = work.candRed[kk], bg = work.candGreen[kk], bb = work.candBlue[kk];
    const std::int32_t dr = work.lineDr[kk], dg = work.lineDg[kk], db = work.lineDb[kk];
    const std::int32_t d2 = work.lineD2[kk];
    const std::int32_t half = d2 / 2;
    const std::int32_t index = work.candIndex[kk];
    const double divisor = d2 == 0 ? 1.0 : static_cast<double>(d2);
    const std::int32_t keep = d2 == 0 ? 0 : -1;  // a line of length 0 has ratio 0
    for (int i = 0; i < count; ++i) {
      const std::int32_t xr = red[i] - br, xg = green[i] - bg, xb = blue[i] - bb;
      const std::int32_t p = xr * dr + xg * dg + xb * db;
      std::int32_t t = static_cast<std::int32_t>(static_cast<double>(64 * p + half) / divisor);
      t = std::min(std::max(t, 0), 64) & keep;
      const std::int32_t er = 64 * xr - t * dr, eg = 64 * xg - t * dg, eb = 64 * xb - t * db;
      const std::int32_t e = er * er + eg * eg + eb * eb;
      const bool smaller = e < best[i];
      best[i] = smaller ? e : best[i];
      chosen[i] = smaller ? t * 256 + index : chosen[i];
    }
  }
}

// Gathers the counted colours of a cell's table into work (coordinates
// relative to the cell's first level); returns how many there are.
int GatherCounted(const QuantiserSession& s, const std::int16_t* table, CellWork& work) {
  const int w = s.cellWidth;
  const int k1 = s.precisionBits - 4;  // log2 of the cell width
  int count = 0;
  for (int i = 0; i < s.countersPerTable; ++i) {
    work.position[static_cast<std::size_t>(count)] = i;
    count += table[i] >= 0 ? 1 : 0;  // no branch: which counters are counted follows no pattern
  }
  for (int j = 0; j < count; ++j) {
    const std::int32_t i = work.position[static_cast<std::size_t>(j)];
    work.red[static_cast<std::size_t>(j)] = i >> (2 * k1);
    work.green[static_cast<std::size_t>(j)] = (i >> k1) & (w - 1);
    work.blue[static_cast<std::size_t>(j)] = i & (w - 1);
  }
  return count;
}

// Writes the chosen entries back into the counters they belong to.
void ScatterChosen(std::int16_t* table, const CellWork& work, int count) {
  for (int j = 0; j < count; ++j) {
    table[work.position[static_cast<std::size_t>(j)]] =
        static_cast<std::int16_t>(work.chosen[static_cast<std::size_t>(j)]);
  }
}

// Line k of the work: from palette entry index (t = 0) to other (t = 64),
// relative to the cell's first level.
void SetLine(CellWork& work, int k, const QuantiserSession& s, int cell, int index, int other) {
  const int w = s.cellWidth;
  const Level3 base = LevelOf(s.paletteLevels[static_cast<std::size_t>(index)]);
  const Level3 to = LevelOf(s.paletteLevels[static_cast<std::size_t>(other)]);
  const MixLine line(base, to);
  const auto kk = static_cast<std::size_t>(k);
  work.candRed[kk] = base.red - CellRed(cell) * w;
  work.candGreen[kk] = base.green - CellGreen(cell) * w;
  work.candBlue[kk] = base.blue - CellBlue(cell) * w;
  work.lineDr[kk] = line.dr;
  work.lineDg[kk] = line.dg;
  work.lineDb[kk] = line.db;
  work.lineD2[kk] = line.d2;
  work.candIndex[kk] = index;
}

}  // namespace

namespace {

// What a worker of the table builders keeps between cells.
struct BuildScratch {
  CandidateList list;
  // Every field is written before it is read; left as allocated, so that
  // only the pages a worker uses are ever touched, by that worker.
  std::unique_ptr<CellWork> work = std::make_unique_for_overwrite<CellWork>();
};

constexpr int kTablesPerChunk = 16;  // counter tables per chunk of the parallel builders

// The cells with counter tables (and, when own is given, whose own colour is
// -1 for own < 0, or present for own >= 0), in grid order.
std::vector<int> TableCells(const QuantiserSession& s) {
  std::vector<int> cells;
  for (int cell = 0; cell < kGridCells; ++cell) {
    if (s.grid[static_cast<std::size_t>(cell)]) {
      cells.push_back(cell);
    }
  }
  return cells;
}

int ChunksOf(std::size_t items) {
  return static_cast<int>((items + kTablesPerChunk - 1) / kTablesPerChunk);
}

// Runs cell(scratch, c) for every cell of cells: on the caller's thread in
// order when one worker suffices, else in chunks on the engine's threads.
// progress (on the caller's thread) gets the number of cells done.
template <class PerCell>
void ForEachCell(const std::vector<int>& cells, PerCell&& cell, const std::function<bool(int)>& progress) {
  const int chunks = ChunksOf(cells.size());
  const int workers = std::min(EngineThreads(), chunks);
  // Made here rather than on the workers' threads, so that they come from
  // the caller's heap.
  std::vector<std::unique_ptr<BuildScratch>> scratch(static_cast<std::size_t>(std::max(workers, 1)));
  for (auto& one : scratch) {
    one = std::make_unique<BuildScratch>();
  }
  if (workers <= 1) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      cell(*scratch[0], cells[i]);
      if (progress && !progress(static_cast<int>(i) + 1)) {
        return;
      }
    }
    return;
  }
  const int count = static_cast<int>(cells.size());
  RunChunks(
      workers, chunks,
      [&](int chunk, int worker) {
        BuildScratch& mine = *scratch[static_cast<std::size_t>(worker)];
        const int end = std::min(count, (chunk + 1) * kTablesPerChunk);
        for (int i = chunk * kTablesPerChunk; i < end; ++i) {
          cell(mine, cells[static_cast<std::size_t>(i)]);
        }
        return true;
      },
      progress ? std::function<bool(int)>([&](int done) { return progress(std::min(count, done * kTablesPerChunk)); })
               : std::function<bool(int)>());
}

void NearestCell(const QuantiserSession& s, int cell, BuildScratch& scratch) {
  std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
  CandidateList& list = scratch.list;
  CellWork& work = *scratch.work;
  const int w = s.cellWidth;
  NearestCandidates(s, cell, list);
  const int baseR = CellRed(cell) * w, baseG = CellGreen(cell) * w, baseB = CellBlue(cell) * w;
  for (int c = 0; c < list.size; ++c) {
    const RgbQuad& e = s.paletteLevels[list.index[static_cast<std::size_t>(c)]];
    work.candRed[static_cast<std::size_t>(c)] = e.rgbRed - baseR;
    work.candGreen[static_cast<std::size_t>(c)] = e.rgbGreen - baseG;
    work.candBlue[static_cast<std::size_t>(c)] = e.rgbBlue - baseB;
    work.candIndex[static_cast<std::size_t>(c)] = list.index[static_cast<std::size_t>(c)];
  }
  const int count = GatherCounted(s, table, work);
  NearestOfColours(work, count, list.size);
  ScatterChosen(table, work, count);
}

// A cell without own colour: its counters become ratios in its pair.
void RatioCell(const QuantiserSession& s, int cell, BuildScratch& scratch) {
  std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
  CellWork& work = *scratch.work;
  // Kept as t * 256 + base, the form of a cell with own colour (t the share
  // of the pair's first colour): the pixel pass then reads every cell alike.
  // With one line the smallest error is that line's.
  const CellSpan pair = s.cellRange[static_cast<std::size_t>(cell)];
  SetLine(work, 0, s, cell, pair.last, pair.first);
  const int count = GatherCounted(s, table, work);
  MixOfColours(work, count, 1);
  ScatterChosen(table, work, count);
}

// A cell with own colour: each counter becomes its best mix with a partner.
void PartnerCell(const QuantiserSession& s, int cell, BuildScratch& scratch) {
  std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
  const int own = s.cellEntries[static_cast<std::size_t>(cell)];
  CandidateList& list = scratch.list;
  CellWork& work = *scratch.work;
  PartnerCandidates(s, cell, list);
  const int count = GatherCounted(s, table, work);
  if (list.size == 0) {
    // No partner anywhere else: the own colour is its own partner (the mix
    // ratio of a colour with itself is 0).
    for (int j = 0; j < count; ++j) {
      work.chosen[static_cast<std::size_t>(j)] = own;
    }
  } else {
    // One line per candidate c, from c (t = 0) to the own colour (t = 64).
    for (int k = 0; k < list.size; ++k) {
      SetLine(work, k, s, cell, list.index[static_cast<std::size_t>(k)], own);
    }
    MixOfColours(work, count, list.size);
  }
  ScatterChosen(table, work, count);
}

}  // namespace

// Every cell's entries depend only on the palette and the selection tables,
// which the builders read and never change, so the cells can be worked out
// in any order and on any thread; each cell's table is written by one.
void BuildNearestTables(QuantiserSession& s) {
  s.paletteLevels = s.palette;
  const int step = std::max(1, s.tableCount / 100);
  int reported = 0;
  const std::vector<int> cells = TableCells(s);
  ForEachCell(
      cells, [&](BuildScratch& scratch, int cell) { NearestCell(s, cell, scratch); },
      [&](int done) {
        // The last multiple of the step reached (every one, on one thread).
        const int k = done - done % step;
        if (k <= reported) {
          return true;
        }
        reported = k;
        return s.report(qpAllocate, k, s.tableCount);
      });
}

void BuildDitherTables(QuantiserSession& s) {
  s.paletteLevels = s.palette;
  std::vector<int> withoutOwn, withOwn;
  for (int cell : TableCells(s)) {
    (s.cellEntries[static_cast<std::size_t>(cell)] == -1 ? withoutOwn : withOwn).push_back(cell);
  }
  // Pairs of the cells without own colour.
  ForEachCell(withoutOwn,
              [&](BuildScratch& scratch, int cell) {
                PairCandidates(s, cell, scratch.list);
                s.cellRange[static_cast<std::size_t>(cell)] = ChoosePair(s, scratch.list, RepresentativeOf(s, cell));
              },
              {});
  // Ratios within those pairs, blue slice by blue slice. The position counts
  // the grid cells done; it is scaled to the phase's maximum, the number of
  // counter tables minus one, and never reads 0 (which starts a phase).
  const auto reportSlice = [&](int b) {
    const std::int64_t cellsDone = 256 * (b + 1) - 1;
    const std::int64_t maximum = s.tableCount - 1;
    const auto position = static_cast<std::int32_t>(std::max<std::int64_t>(1, maximum * cellsDone / 4095));
    return s.report(qpAllocate, position, static_cast<std::int32_t>(maximum));
  };
  // The cells of blue slice b are withoutOwn[sliceStart[b] … sliceStart[b + 1] - 1].
  std::array<int, 17> sliceStart{};
  {
    std::array<int, 16> perSlice{};
    for (int cell : withoutOwn) {
      ++perSlice[static_cast<std::size_t>(CellBlue(cell))];
    }
    for (int b = 0; b < 16; ++b) {
      sliceStart[static_cast<std::size_t>(b) + 1] =
          sliceStart[static_cast<std::size_t>(b)] + perSlice[static_cast<std::size_t>(b)];
    }
    std::stable_sort(withoutOwn.begin(), withoutOwn.end(), [](int x, int y) { return CellBlue(x) < CellBlue(y); });
  }
  const int workers = std::min(EngineThreads(), ChunksOf(withoutOwn.size()));
  if (workers <= 1) {
    BuildScratch scratch;
    for (int b = 0; b < 16; ++b) {
      for (int i = sliceStart[static_cast<std::size_t>(b)]; i < sliceStart[static_cast<std::size_t>(b) + 1]; ++i) {
        RatioCell(s, withoutOwn[static_cast<std::size_t>(i)], scratch);
      }
      if (!reportSlice(b)) {
        return;
      }
    }
  } else {
    // Chunks of cells in slice order; each report gives the last slice that
    // as many cells as are done would complete.
    int slicesReported = 0;
    ForEachCell(
        withoutOwn, [&](BuildScratch& scratch, int cell) { RatioCell(s, cell, scratch); },
        [&](int done) {
          int slices = slicesReported;
          while (slices < 16 && sliceStart[static_cast<std::size_t>(slices) + 1] <= done) {
            ++slices;
          }
          if (slices == slicesReported) {
            return true;
          }
          slicesReported = slices;
          return reportSlice(slices - 1);
        });
    if (s.stopped) {
      return;
    }
    // Slices after the last cell without own colour hold nothing to do.
    for (int b = slicesReported; b < 16; ++b) {
      if (!reportSlice(b)) {
        return;
      }
    }
  }
  // Partners of the cells with own colour.
  ForEachCell(withOwn, [&](BuildScratch& scratch, int cell) { PartnerCell(s, cell, scratch); }, {});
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

// The counters of a cell without a table: every colour unseen. The pixel
// pass reads it in place of a missing table, so that finding a pixel's entry
// needs no test of the table.
const std::array<std::int16_t, kMaxCounters> kUnseenCounters = [] {
  std::array<std::int16_t, kMaxCounters> table{};
  table.fill(-1);
  return table;
}();

struct PassTables {
  std::array<const std::int16_t*, kGridCells> grid;  // never null
  // Dither mode: the brightness (red + green + blue) of every palette entry;
  // per cell the colour at t = 64 of its entries (its own colour or its
  // pair's first colour) and that colour's brightness.
  // (brightness << 8) | colour, so that one load gives both.
  std::array<std::int16_t, 256> brightness;
  std::array<std::uint32_t, kGridCells> colourA;
};

std::uint8_t ColourA(const QuantiserSession& s, int cell) {
  const int own = s.cellEntries[static_cast<std::size_t>(cell)];
  return own >= 0 ? static_cast<std::uint8_t>(own) : s.cellRange[static_cast<std::size_t>(cell)].first;
}

void SetColourA(const QuantiserSession& s, PassTables& pt, int cell) {
  const std::uint8_t a = ColourA(s, cell);
  pt.colourA[static_cast<std::size_t>(cell)] = (static_cast<std::uint32_t>(pt.brightness[a]) << 8) | a;
}

// Draws count dithered pixels. Entry t * 256 + c of a pixel: t/64 of its
// cell's colour a, the rest of colour c. The brighter of the two is drawn
// where its share reaches the pixel's threshold; on equal brightness a counts
// as the brighter. No branches and no table lookups, so that the compiler can
// draw many pixels at once.
HUETRIM_VECTOR_CLONES void DrawDithered(const std::int16_t* __restrict entries, const std::uint32_t* __restrict colourA,
                                        const std::int16_t* __restrict brightnessC,
                                        const std::uint8_t* __restrict threshold, int count,
                                        std::uint8_t* __restrict out) noexcept {
  for (int i = 0; i < count; ++i) {
    const int entry = entries[i];
    const int a = static_cast<int>(colourA[i] & 255);
    const int c = entry & 255;
    const int t = entry >> 8;
    const bool cBrighter = static_cast<int>(colourA[i] >> 8) < brightnessC[i];
    const int share = cBrighter ? 64 - t : t;
    const bool drawBrighter = share >= threshold[i];
    out[i] = static_cast<std::uint8_t>(drawBrighter != cBrighter ? a : c);
  }
}

// The threshold of column x + 1 for every column of a chunk of kKeyChunk
// pixels, one line per row of the matrix (chunks start at multiples of 8).
const std::uint8_t* ThresholdLines() {
  static_assert(kKeyChunk % 8 == 0);
  static const std::vector<std::uint8_t> lines = [] {
    std::vector<std::uint8_t> t(8 * static_cast<std::size_t>(kKeyChunk));
    for (std::size_t r = 0; r < 8; ++r) {
      for (std::size_t i = 0; i < kKeyChunk; ++i) {
        t[r * kKeyChunk + i] = BayerMatrix[(i + 1) & 7][r];
      }
    }
    return t;
  }();
  return lines.data();
}

// Maps the rows first … last (counted from 1) of the image. With report set,
// progress is reported after rows as the pass over the whole image reports
// it, and a stop request ends the rows at once. With late given, the
// colours no counting pass saw are worked out under that lock (rows on
// several threads; pt is then this thread's own copy).
template <int BITS, bool DITHER, bool NIBBLES>
void PixelRows(QuantiserSession& s, PassTables& pt, const std::uint8_t* source, std::int32_t width, std::int32_t height,
               std::uint8_t* output, std::int32_t first, std::int32_t last, bool report, std::mutex* late) {
  const std::int32_t step = height / 50 + 1;
  const std::size_t srcStride = static_cast<std::size_t>(RowStride(width, 24));
  const std::size_t dstStride = static_cast<std::size_t>(RowStride(width, NIBBLES ? 4 : 8));
  std::vector<std::uint8_t> indices(NIBBLES ? static_cast<std::size_t>(width) + 1 : 0);
  std::uint16_t cells[kKeyChunk];
  std::uint16_t subs[kKeyChunk];
  std::int16_t entries[kKeyChunk];
  std::uint32_t colours[DITHER ? kKeyChunk : 1];
  std::int16_t brightnessC[DITHER ? kKeyChunk : 1];  // brightness of each pixel's colour c
  const std::uint8_t* const thresholds = DITHER ? ThresholdLines() : nullptr;
  for (std::int32_t y = first; y <= last; ++y) {
    const std::uint8_t* const p = source + static_cast<std::size_t>(y - 1) * srcStride;
    std::uint8_t* const row = output + static_cast<std::size_t>(y - 1) * dstStride;
    std::uint8_t* const out = NIBBLES ? indices.data() : row;
    const std::uint8_t* const threshold = DITHER ? thresholds + static_cast<std::size_t>(y % 8) * kKeyChunk : nullptr;
    for (std::int32_t x0 = 0; x0 < width; x0 += kKeyChunk) {
      const int count = std::min(kKeyChunk, width - x0);
      const std::uint8_t* const q = p + static_cast<std::size_t>(x0) * 3;
      PixelKeys<BITS>(q, count, cells, subs);
      // The table lookups in a loop of their own, so that many of them are
      // under way at once; the drawing then works from the buffers.
      int unseen = 0;
      for (int i = 0; i < count; ++i) {
        const std::int16_t entry = pt.grid[cells[i]][subs[i]];
        entries[i] = entry;
        unseen |= entry;
        if constexpr (DITHER) {
          colours[i] = pt.colourA[cells[i]];
          brightnessC[i] = pt.brightness[static_cast<std::uint8_t>(entry)];
        }
      }
      if (unseen < 0) [[unlikely]] {
        // Colours that no counting pass saw, worked out one by one.
        std::unique_lock<std::mutex> lock;
        if (late != nullptr) {
          lock = std::unique_lock(*late);
        }
        for (int i = 0; i < count; ++i) {
          if (entries[i] < 0) {
            const std::uint8_t* const px = q + static_cast<std::size_t>(i) * 3;
            entries[i] = static_cast<std::int16_t>(LateEntry(s, px[2], px[1], px[0]));
            if constexpr (DITHER) {
              // A late pair may be new. Such a cell has no table, so all its
              // pixels come here, each after its own entry is known.
              SetColourA(s, pt, cells[i]);
              colours[i] = pt.colourA[cells[i]];
              brightnessC[i] = pt.brightness[static_cast<std::uint8_t>(entries[i])];
            }
          }
        }
      }
      std::uint8_t* const o = out + x0;
      if constexpr (DITHER) {
        DrawDithered(entries, colours, brightnessC, threshold, count, o);
      } else {
        for (int i = 0; i < count; ++i) {
          o[i] = static_cast<std::uint8_t>(entries[i]);
        }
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
    if (report && (y % step == 0 || y == height)) {
      if (!s.report(qpConvert, y, height)) {
        return;
      }
    }
  }
}

template <int BITS>
void PixelRowsFor(QuantiserSession& s, PassTables& pt, const std::uint8_t* source, std::int32_t width,
                  std::int32_t height, std::uint8_t* output, std::int32_t first, std::int32_t last, bool report,
                  std::mutex* late) {
  const bool nibbles = s.outputBits == 4;
  if (s.dither) {
    nibbles ? PixelRows<BITS, true, true>(s, pt, source, width, height, output, first, last, report, late)
            : PixelRows<BITS, true, false>(s, pt, source, width, height, output, first, last, report, late);
  } else {
    nibbles ? PixelRows<BITS, false, true>(s, pt, source, width, height, output, first, last, report, late)
            : PixelRows<BITS, false, false>(s, pt, source, width, height, output, first, last, report, late);
  }
}

void RowsAt(QuantiserSession& s, PassTables& pt, const std::uint8_t* source, std::int32_t width, std::int32_t height,
            std::uint8_t* output, std::int32_t first, std::int32_t last, bool report, std::mutex* late) {
  switch (s.precisionBits) {
    case 4:
      PixelRowsFor<4>(s, pt, source, width, height, output, first, last, report, late);
      break;
    case 5:
      PixelRowsFor<5>(s, pt, source, width, height, output, first, last, report, late);
      break;
    case 6:
      PixelRowsFor<6>(s, pt, source, width, height, output, first, last, report, late);
      break;
    case 7:
      PixelRowsFor<7>(s, pt, source, width, height, output, first, last, report, late);
      break;
    default:
      PixelRowsFor<8>(s, pt, source, width, height, output, first, last, report, late);
      break;
  }
}

constexpr int kPassChunkPixels = 1 << 16;  // pixels per chunk of rows, about

}  // namespace

void PixelPass(QuantiserSession& s, const std::uint8_t* source, std::int32_t width, std::int32_t height,
               std::uint8_t* output, RgbQuad* colourTable) {
  PassTables pt;
  for (std::size_t i = 0; i < 256; ++i) {
    pt.brightness[i] = static_cast<std::int16_t>(s.palette[i].rgbRed + s.palette[i].rgbGreen + s.palette[i].rgbBlue);
  }
  for (std::size_t i = 0; i < kGridCells; ++i) {
    pt.grid[i] = s.grid[i] ? s.grid[i].get() : kUnseenCounters.data();
    SetColourA(s, pt, static_cast<int>(i));
  }
  const std::int32_t rowsPerChunk = std::max<std::int32_t>(1, kPassChunkPixels / width);
  const int chunks = static_cast<int>((height + rowsPerChunk - 1) / rowsPerChunk);
  const int workers = std::min(EngineThreads(), chunks);
  MappedRowsObserver* const observer = CurrentMappedRowsObserver();
  if (workers <= 1) {
    RowsAt(s, pt, source, width, height, output, 1, height, true, nullptr);
  } else {
    // Rows are independent of one another. Each worker draws from its own
    // copy of the pass tables, since a colour that no counting pass saw
    // changes its cell's entry there; the session's late tables are shared
    // under a lock, and their entries do not depend on which pixel asked
    // first.
    // The copies are made here (from the caller's heap) and filled by their
    // workers, at their first chunk, side by side.
    std::vector<std::unique_ptr<PassTables>> copies(static_cast<std::size_t>(workers));
    for (auto& copy : copies) {
      copy = std::make_unique_for_overwrite<PassTables>();
    }
    std::vector<std::uint8_t> filled(static_cast<std::size_t>(workers), 0);  // one writer each
    std::mutex late;
    const std::int32_t step = height / 50 + 1;
    std::int32_t reported = 0;
    RunChunks(
        workers, chunks,
        [&](int chunk, int worker) {
          PassTables& mine = *copies[static_cast<std::size_t>(worker)];
          if (filled[static_cast<std::size_t>(worker)] == 0) {
            mine = pt;
            filled[static_cast<std::size_t>(worker)] = 1;
          }
          const std::int32_t first = chunk * rowsPerChunk + 1;
          const std::int32_t last = std::min(height, first + rowsPerChunk - 1);
          RowsAt(s, mine, source, width, height, output, first, last, false, &late);
          if (observer != nullptr) {
            observer->rowsMapped(output, width, height, s.outputBits, first, last);
          }
          return true;
        },
        [&](int done) {
          const std::int32_t rows = std::min(height, done * rowsPerChunk);
          const std::int32_t position = rows == height ? height : rows - rows % step;
          if (position <= reported) {
            return true;
          }
          reported = position;
          return s.report(qpConvert, position, height);
        });
  }
  if (observer != nullptr) {
    observer->passEnded(output, !s.stopped);
  }
  if (s.stopped) {
    return;
  }
  WriteColourTable(s, colourTable);
}

void WriteColourTable(const QuantiserSession& s, RgbQuad* colourTable) {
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
