#include "quant/refine.h"

#include "quant/histogram.h"
#include "quant/parallel.h"
#include "quant/selection.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <set>

namespace huetrim {

namespace {

// The counter tables are read in this many runs of neighbouring cells, on the
// engine's threads; every cell's colours have their place worked out before,
// so the copy is the same whichever thread reads which cell.
constexpr int kTakeRuns = 64;

// Calls f(i) for every counter i of the table above zero, in order. Most
// counters of a photo's tables are zero: eight at a time are passed over
// while they are.
template <class F>
void ForEachCounted(const std::int16_t* table, int counters, F&& f) {
  int i = 0;
  for (; i + 8 <= counters; i += 8) {
    std::array<std::uint64_t, 2> words{};
    std::memcpy(words.data(), table + i, sizeof(words));
    if ((words[0] | words[1]) == 0) {
      continue;
    }
    for (int j = i; j < i + 8; ++j) {
      if (table[j] > 0) {
        f(j);
      }
    }
  }
  for (; i < counters; ++i) {
    if (table[i] > 0) {
      f(i);
    }
  }
}

}  // namespace

CountedColours TakeCountedColours(const QuantiserSession& s) {
  CountedColours counted;
  const int w = s.cellWidth;
  const int k = s.precisionBits - 4;  // log2 of the cell width
  const float unit = static_cast<float>(1 << (8 - s.precisionBits));
  // The colours of a cell in eight groups, by halves of the cell along
  // each channel: smaller boxes have fewer entries that can be nearest.
  // The half width is a power of two: a shift instead of a division, for
  // the millions of counters.
  const int halfShift = std::max(0, k - 1);
  const auto octantOf = [&](int i) {
    const int r = i >> (2 * k), g = (i >> k) & (w - 1), b = i & (w - 1);
    return static_cast<std::size_t>(((r >> halfShift) & 1) * 4 + ((g >> halfShift) & 1) * 2 + ((b >> halfShift) & 1));
  };
  // Blocks of 2 x 2 x 2 cells.
  const auto blockOf = [](int cell) {
    return ((CellRed(cell) >> 1) << 6) | ((CellGreen(cell) >> 1) << 3) | (CellBlue(cell) >> 1);
  };
  const int workers = EngineThreads();
  try {
    // First the number of colours in each octant of every cell, then each
    // cell's first colour and first group.
    std::vector<std::array<std::uint32_t, 8>> inOctant(kGridCells);
    RunChunks(workers, kTakeRuns,
              [&](int run, int) {
                for (int cell = kGridCells * run / kTakeRuns; cell < kGridCells * (run + 1) / kTakeRuns; ++cell) {
                  const std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get();
                  auto& n = inOctant[static_cast<std::size_t>(cell)];
                  n.fill(0);
                  if (table != nullptr) {
                    ForEachCounted(table, s.countersPerTable, [&](int i) { ++n[octantOf(i)]; });
                  }
                }
                return true;
              },
              {});
    std::vector<std::uint32_t> firstColour(kGridCells + 1), firstGroup(kGridCells + 1);
    for (std::size_t cell = 0; cell < kGridCells; ++cell) {
      std::uint32_t colours = 0, groups = 0;
      for (const std::uint32_t n : inOctant[cell]) {
        colours += n;
        groups += n > 0 ? 1 : 0;
      }
      firstColour[cell + 1] = firstColour[cell] + colours;
      firstGroup[cell + 1] = firstGroup[cell] + groups;
    }
    const std::size_t total = firstColour[kGridCells], groups = firstGroup[kGridCells];
    counted.red.resize(total);
    counted.green.resize(total);
    counted.blue.resize(total);
    counted.weight.resize(total);
    counted.counter.resize(total);
    counted.groupStart.resize(groups + 1);
    counted.groupBox.resize(groups);
    counted.groupCellBox.resize(groups);
    counted.groupCell.resize(groups);
    counted.groupBlock.resize(groups);
    std::vector<std::array<float, 6>> cellBoxes(kGridCells);
    RunChunks(workers, kTakeRuns,
              [&](int run, int) {
                for (int cell = kGridCells * run / kTakeRuns; cell < kGridCells * (run + 1) / kTakeRuns; ++cell) {
                  const auto c = static_cast<std::size_t>(cell);
                  std::array<float, 6>& cellBox = cellBoxes[c];
                  cellBox = {255.0F, 255.0F, 255.0F, 0.0F, 0.0F, 0.0F};
                  const std::int16_t* table = s.grid[c].get();
                  if (firstColour[c] == firstColour[c + 1]) {
                    continue;
                  }
                  // Each octant's next colour and its group.
                  std::array<std::uint32_t, 8> next{};
                  std::array<std::uint32_t, 8> group{};
                  std::uint32_t colour = firstColour[c], g = firstGroup[c];
                  for (std::size_t o = 0; o < 8; ++o) {
                    next[o] = colour;
                    group[o] = g;
                    if (inOctant[c][o] > 0) {
                      counted.groupStart[g] = colour;
                      counted.groupBox[g] = {255.0F, 255.0F, 255.0F, 0.0F, 0.0F, 0.0F};
                      counted.groupCell[g] = static_cast<std::int16_t>(cell);
                      colour += inOctant[c][o];
                      ++g;
                    }
                  }
                  const int baseR = CellRed(cell) * w, baseG = CellGreen(cell) * w, baseB = CellBlue(cell) * w;
                  ForEachCounted(table, s.countersPerTable, [&](int i) {
                    const std::size_t o = octantOf(i);
                    const std::uint32_t at = next[o]++;
                    // The centre of the level: the mean of the byte values it stands for.
                    const float rgb[3] = {(static_cast<float>(baseR + (i >> (2 * k))) + 0.5F) * unit - 0.5F,
                                          (static_cast<float>(baseG + ((i >> k) & (w - 1))) + 0.5F) * unit - 0.5F,
                                          (static_cast<float>(baseB + (i & (w - 1))) + 0.5F) * unit - 0.5F};
                    counted.red[at] = rgb[0];
                    counted.green[at] = rgb[1];
                    counted.blue[at] = rgb[2];
                    counted.weight[at] = static_cast<float>(table[i]);
                    counted.counter[at] = static_cast<std::uint16_t>(i);
                    std::array<float, 6>& box = counted.groupBox[group[o]];
                    for (std::size_t a = 0; a < 3; ++a) {
                      box[a] = std::min(box[a], rgb[a]);
                      box[a + 3] = std::max(box[a + 3], rgb[a]);
                    }
                  });
                  // Each group's block.
                  const int block = blockOf(cell);
                  for (std::uint32_t h = firstGroup[c]; h < firstGroup[c + 1]; ++h) {
                    for (std::size_t a = 0; a < 3; ++a) {
                      cellBox[a] = std::min(cellBox[a], counted.groupBox[h][a]);
                      cellBox[a + 3] = std::max(cellBox[a + 3], counted.groupBox[h][a + 3]);
                    }
                    counted.groupBlock[h] = static_cast<std::int16_t>(block);
                  }
                  std::fill(counted.groupCellBox.begin() + firstGroup[c],
                            counted.groupCellBox.begin() + firstGroup[c + 1], cellBox);
                }
                return true;
              },
              {});
    counted.groupStart[groups] = static_cast<std::uint32_t>(total);
    // Every block's bounds (lo above hi for a block without colours).
    counted.blockBox.assign(kBlocks, {255.0F, 255.0F, 255.0F, 0.0F, 0.0F, 0.0F});
    for (int cell = 0; cell < kGridCells; ++cell) {
      if (s.grid[static_cast<std::size_t>(cell)] == nullptr) {
        continue;
      }
      auto& blockBox = counted.blockBox[static_cast<std::size_t>(blockOf(cell))];
      const auto& cellBox = cellBoxes[static_cast<std::size_t>(cell)];
      for (std::size_t a = 0; a < 3; ++a) {
        blockBox[a] = std::min(blockBox[a], cellBox[a]);
        blockBox[a + 3] = std::max(blockBox[a + 3], cellBox[a + 3]);
      }
    }
    counted.complete = true;
  } catch (const std::bad_alloc&) {
    counted = CountedColours{};
  }
  return counted;
}

namespace {

constexpr int kMaxIterations = 30;
constexpr int kMoveIterations = 12;         // split and merge moves only in the first iterations
constexpr int kFineIterations = 2;          // iterations on the counted colours after the binned ones
constexpr double kConverged = 1e-3;         // stop when an iteration gains less than this share of the error
constexpr double kPull = 16.0;              // distance at which a colour's pull on its entry is halved
constexpr std::size_t kBinnedFrom = 30000;  // from this many colours most iterations run on bins

// The threads a pass over this many colours uses: a few thousand colours
// are already worth them (the iterations on binned colours are that many,
// and there are dozens of passes), a handful are not.
constexpr std::size_t kThreadedFrom = 2048;
int WorkersFor(std::size_t colours) noexcept {
  return colours < kThreadedFrom ? 1 : EngineThreads();
}
constexpr int kBinWidth = 4;  // levels per bin along each channel

// The space the undithered refinement measures in. Its axes are the grey
// axis and two colour-difference axes of the byte values; the grey axis is
// shortened, because the eye (and CIEDE2000) tells two greys of slightly
// different lightness apart less readily than two of slightly different
// hue. Distances along it count kLightness of what they count in RGB. Each
// colour also carries an importance: differences between saturated colours
// are seen far less than between nearly neutral ones, so saturated colours
// weigh less in the means and in the error the moves go by.
constexpr double kLightness = 0.8;
constexpr double kSaturatedWeight = 0.3;  // the importance of a fully saturated colour is about this
constexpr double kSaturationFalloff = 0.02;

struct SpaceAxes {
  double grey, diff, tilt;  // scales of the three axes
};
const SpaceAxes kAxes = {std::sqrt(kLightness / 3.0), std::sqrt(0.5), std::sqrt(1.0 / 6.0)};

void ToSpace(const float* rgb, float* out) noexcept {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  out[0] = static_cast<float>((r + g + b) * kAxes.grey);
  out[1] = static_cast<float>((r - g) * kAxes.diff);
  out[2] = static_cast<float>((r + g - 2.0 * b) * kAxes.tilt);
}

void FromSpace(const float* t, float* rgb) noexcept {
  const double grey = t[0] / (3.0 * kAxes.grey);
  const double diff = t[1] / (2.0 * kAxes.diff);
  const double tilt = t[2] / (6.0 * kAxes.tilt);
  rgb[0] = static_cast<float>(grey + diff + tilt);
  rgb[1] = static_cast<float>(grey - diff + tilt);
  rgb[2] = static_cast<float>(grey - 2.0 * tilt);
}

float Importance(const float* rgb) noexcept {
  const float spread = std::max({rgb[0], rgb[1], rgb[2]}) - std::min({rgb[0], rgb[1], rgb[2]});
  const double q = 1.0 + kSaturationFalloff * spread;
  return static_cast<float>(kSaturatedWeight + (1.0 - kSaturatedWeight) / (q * q));
}

void Widen(std::array<float, 6>& box, const std::array<float, 6>& by) noexcept {
  for (std::size_t a = 0; a < 3; ++a) {
    box[a] = std::min(box[a], by[a]);
    box[a + 3] = std::max(box[a + 3], by[a + 3]);
  }
}

constexpr std::array<float, 6> kEmptyBox = {std::numeric_limits<float>::max(),    std::numeric_limits<float>::max(),
                                            std::numeric_limits<float>::max(),    std::numeric_limits<float>::lowest(),
                                            std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};

// The counted colours in the refinement's space, with their importance and
// the bounds of their groups, cells and blocks in that space.
CountedColours InSpace(const CountedColours& rgb) {
  CountedColours out;
  const std::size_t m = rgb.size();
  out.red.resize(m);
  out.green.resize(m);
  out.blue.resize(m);
  out.importance.resize(m);
  out.weight.resize(m);
  out.counter.resize(m);
  out.groupStart = rgb.groupStart;
  out.groupCell = rgb.groupCell;
  out.groupBlock = rgb.groupBlock;
  const std::size_t groups = rgb.groupBox.size();
  out.groupBox.assign(groups, kEmptyBox);
  out.groupCellBox.assign(groups, kEmptyBox);
  out.blockBox.assign(kBlocks, kEmptyBox);
  constexpr int kSpaceRuns = 64;
  RunChunks(WorkersFor(m), kSpaceRuns,
            [&](int run, int) {
              for (std::size_t g = groups * static_cast<std::size_t>(run) / kSpaceRuns;
                   g < groups * static_cast<std::size_t>(run + 1) / kSpaceRuns; ++g) {
                auto& box = out.groupBox[g];
                for (std::uint32_t i = rgb.groupStart[g]; i < rgb.groupStart[g + 1]; ++i) {
                  const float colour[3] = {rgb.red[i], rgb.green[i], rgb.blue[i]};
                  float t[3];
                  ToSpace(colour, t);
                  out.red[i] = t[0];
                  out.green[i] = t[1];
                  out.blue[i] = t[2];
                  out.importance[i] = Importance(colour);
                  out.weight[i] = rgb.weight[i];
                  out.counter[i] = rgb.counter[i];
                  Widen(box, {t[0], t[1], t[2], t[0], t[1], t[2]});
                }
              }
              return true;
            },
            {});
  // The groups of a cell follow each other.
  for (std::size_t g = 0; g < groups;) {
    std::size_t end = g;
    std::array<float, 6> cellBox = kEmptyBox;
    for (; end < groups && out.groupCell[end] == out.groupCell[g]; ++end) {
      Widen(cellBox, out.groupBox[end]);
    }
    std::fill(out.groupCellBox.begin() + static_cast<std::ptrdiff_t>(g),
              out.groupCellBox.begin() + static_cast<std::ptrdiff_t>(end), cellBox);
    Widen(out.blockBox[static_cast<std::size_t>(out.groupBlock[g])], cellBox);
    g = end;
  }
  out.complete = true;
  return out;
}

// The colours merged in bins of kBinWidth^3 levels, one group per grid cell:
// each bin is one colour at the weighted mean of its colours, with their
// summed weight, so the means of whole bins stay exact. Empty when the cells
// are too small for bins.
CountedColours Binned(const CountedColours& fine, const QuantiserSession& s) {
  CountedColours out;
  const int w = s.cellWidth;
  if (w < 2 * kBinWidth) {
    return out;
  }
  const int k = s.precisionBits - 4;  // log2 of the cell width
  const int bins = w / kBinWidth;
  struct Bin {
    double weight = 0.0, important = 0.0, red = 0.0, green = 0.0, blue = 0.0;
  };
  out.blockBox = fine.blockBox;
  const bool weighted = !fine.importance.empty();
  const std::size_t groups = fine.groupBox.size();
  // The first group of every cell. Runs of neighbouring cells are binned on
  // the engine's threads, each into lists of its own, and the lists are
  // joined in run order.
  std::vector<std::size_t> cellStart;
  for (std::size_t g = 0; g < groups; ++g) {
    if (g == 0 || fine.groupCell[g] != fine.groupCell[g - 1]) {
      cellStart.push_back(g);
    }
  }
  const std::size_t cells = cellStart.size();
  cellStart.push_back(groups);
  constexpr std::size_t kBinRuns = 32;
  std::array<CountedColours, kBinRuns> part;
  std::atomic<bool> shortOfMemory{false};
  RunChunks(WorkersFor(fine.size()), static_cast<int>(kBinRuns),
            [&](int run, int) {
              const auto r = static_cast<std::size_t>(run);
              CountedColours& into = part[r];
              try {
                std::vector<Bin> bin(static_cast<std::size_t>(bins * bins * bins));
                for (std::size_t cell = cells * r / kBinRuns; cell < cells * (r + 1) / kBinRuns; ++cell) {
                  const std::size_t g = cellStart[cell], end = cellStart[cell + 1];
                  into.groupStart.push_back(static_cast<std::uint32_t>(into.weight.size()));
                  into.groupBox.push_back(fine.groupCellBox[g]);
                  into.groupCellBox.push_back(fine.groupCellBox[g]);
                  into.groupCell.push_back(fine.groupCell[g]);
                  into.groupBlock.push_back(fine.groupBlock[g]);
                  for (std::uint32_t i = fine.groupStart[g]; i < fine.groupStart[end]; ++i) {
                    const int c = fine.counter[i];
                    const int red = (c >> (2 * k)) / kBinWidth, green = ((c >> k) & (w - 1)) / kBinWidth,
                              blue = (c & (w - 1)) / kBinWidth;
                    Bin& b = bin[static_cast<std::size_t>((red * bins + green) * bins + blue)];
                    const double weight = fine.weight[i];
                    b.weight += weight;
                    b.important += weight * (weighted ? fine.importance[i] : 1.0F);
                    b.red += weight * fine.red[i];
                    b.green += weight * fine.green[i];
                    b.blue += weight * fine.blue[i];
                  }
                  for (Bin& b : bin) {
                    if (b.weight > 0.0) {
                      into.red.push_back(static_cast<float>(b.red / b.weight));
                      into.green.push_back(static_cast<float>(b.green / b.weight));
                      into.blue.push_back(static_cast<float>(b.blue / b.weight));
                      into.weight.push_back(static_cast<float>(b.weight));
                      if (weighted) {
                        into.importance.push_back(static_cast<float>(b.important / b.weight));
                      }
                      b = Bin{};
                    }
                  }
                }
              } catch (const std::bad_alloc&) {
                shortOfMemory = true;
              }
              return true;
            },
            {});
  if (shortOfMemory) {
    throw std::bad_alloc();
  }
  const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  for (const CountedColours& p : part) {
    const auto first = static_cast<std::uint32_t>(out.weight.size());
    for (const std::uint32_t start : p.groupStart) {
      out.groupStart.push_back(first + start);
    }
    append(out.red, p.red);
    append(out.green, p.green);
    append(out.blue, p.blue);
    append(out.weight, p.weight);
    append(out.importance, p.importance);
    append(out.groupBox, p.groupBox);
    append(out.groupCellBox, p.groupCellBox);
    append(out.groupCell, p.groupCell);
    append(out.groupBlock, p.groupBlock);
  }
  out.groupStart.push_back(static_cast<std::uint32_t>(out.weight.size()));
  out.complete = true;
  return out;
}

struct Centres {
  std::array<float, 256> red{}, green{}, blue{};
  int count = 0;
};

// Sets entry e of the centres to a byte colour, in the refinement's space
// with inSpace.
void PlaceEntry(Centres& c, std::size_t e, const RgbQuad& q, bool inSpace) noexcept {
  float t[3] = {static_cast<float>(q.rgbRed), static_cast<float>(q.rgbGreen), static_cast<float>(q.rgbBlue)};
  if (inSpace) {
    const float rgb[3] = {t[0], t[1], t[2]};
    ToSpace(rgb, t);
  }
  c.red[e] = t[0];
  c.green[e] = t[1];
  c.blue[e] = t[2];
}

// What one assignment pass learns about each entry's colours.
struct ClusterStats {
  // weight and the sums count each colour by its importance and pull; error
  // is the plain weighted squared error, cost the same by importance.
  std::array<double, 256> weight{}, sumR{}, sumG{}, sumB{}, error{}, cost{};
  // Second moments, for the spread of each entry's colours.
  std::array<double, 256> rr{}, gg{}, bb{}, rg{}, rb{}, gb{};
  double total = 0.0;
  double costTotal = 0.0;
};

// A list of entries with their centres, in list order. The list is padded
// to a whole number of lanes with entries far from every colour, so that
// the loops over it run in whole lanes.
constexpr int kLanes = 8;
constexpr float kFarAway = 1e18F;  // its squared distances stay finite and lose to any entry's

struct Candidates {
  std::array<float, 256> red, green, blue;
  std::array<int, 256> index;
  int size = 0;

  [[nodiscard]] int padded() const noexcept { return (size + kLanes - 1) / kLanes * kLanes; }
  void pad() noexcept {
    for (int k = size; k < padded(); ++k) {
      const auto i = static_cast<std::size_t>(k);
      red[i] = green[i] = blue[i] = kFarAway;
      index[i] = 0;
    }
  }
};

// Keeps the entries of the measured list whose nearest point of the box is
// no farther than the farthest point of the box is from the entry that is
// best in that respect: only they can be nearest to some point of the box.
// near and far hold the squared distances of the list's entries.
void KeepWithin(const Candidates& from, const float* near, const float* far, Candidates& out) noexcept {
  const int n = from.size;
  float limit = std::numeric_limits<float>::max();
  for (int k = 0; k < n; ++k) {
    limit = std::min(limit, far[k]);
  }
  int size = 0;
  for (int k = 0; k < n; ++k) {
    const auto at = static_cast<std::size_t>(size);
    const auto from_k = static_cast<std::size_t>(k);
    out.index[at] = from.index[from_k];
    out.red[at] = from.red[from_k];
    out.green[at] = from.green[from_k];
    out.blue[at] = from.blue[from_k];
    size += near[k] <= limit ? 1 : 0;
  }
  out.size = size;
  out.pad();
}

// Eight lanes of floats or of 32-bit masks; the compiler turns their
// operations into whole-register instructions where the machine has them.
// The helpers are always inlined, so how such values would be passed to a
// function that is called does not matter (GCC warns about that at the end
// of the file, so the warning stays off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"
// Clang refuses any call that passes such a value between an AVX copy and a
// helper compiled without AVX, inlined or not; there the loops below are
// compiled once, for the base instruction set (the same results, only
// slower).
#if defined(__clang__)
#define HUETRIM_LANE_CLONES
#else
#define HUETRIM_LANE_CLONES HUETRIM_VECTOR_CLONES
#endif
using Floats = float __attribute__((vector_size(4 * kLanes)));
using Masks = std::int32_t __attribute__((vector_size(4 * kLanes)));

[[gnu::always_inline]] inline Floats LoadLanes(const float* p) noexcept {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Floats Select(Masks m, Floats yes, Floats no) noexcept {
  return reinterpret_cast<Floats>((reinterpret_cast<Masks>(yes) & m) | (reinterpret_cast<Masks>(no) & ~m));
}

[[gnu::always_inline]] inline Masks Select(Masks m, Masks yes, Masks no) noexcept {
  return (yes & m) | (no & ~m);
}

[[gnu::always_inline]] inline Floats Larger(Floats a, Floats b) noexcept {
  return Select(a < b, b, a);
}

// The entries of the list that can be nearest to some point of the box.
HUETRIM_LANE_CLONES void BoxCandidates(const Candidates& from, const std::array<float, 6>& box,
                                       Candidates& out) noexcept {
  alignas(32) std::array<float, 256> near, far;
  const Floats zero{};
  const Floats lr = zero + box[0], lg = zero + box[1], lb = zero + box[2];
  const Floats hr = zero + box[3], hg = zero + box[4], hb = zero + box[5];
  for (int k0 = 0; k0 < from.padded(); k0 += kLanes) {
    const auto i = static_cast<std::size_t>(k0);
    const Floats r = LoadLanes(&from.red[i]), g = LoadLanes(&from.green[i]), b = LoadLanes(&from.blue[i]);
    const Floats outR = Larger(zero, Larger(lr - r, r - hr)), outG = Larger(zero, Larger(lg - g, g - hg)),
                 outB = Larger(zero, Larger(lb - b, b - hb));
    const Floats farR = Larger(r - lr, hr - r), farG = Larger(g - lg, hg - g), farB = Larger(b - lb, hb - b);
    const Floats n = outR * outR + outG * outG + outB * outB;
    const Floats f = farR * farR + farG * farG + farB * farB;
    std::memcpy(&near[i], &n, sizeof n);
    std::memcpy(&far[i], &f, sizeof f);
  }
  KeepWithin(from, near.data(), far.data(), out);
}

// BoxCandidates over the whole palette.
void PaletteCandidates(const Centres& c, const std::array<float, 6>& box, Candidates& out) noexcept {
  Candidates all;
  all.size = c.count;
  for (int e = 0; e < c.count; ++e) {
    const auto i = static_cast<std::size_t>(e);
    all.index[i] = e;
    all.red[i] = c.red[i];
    all.green[i] = c.green[i];
    all.blue[i] = c.blue[i];
  }
  all.pad();
  BoxCandidates(all, box, out);
}

// Nearest candidate of count colours (the first in list order on ties): each
// lane keeps the best of its share of the list, then the lanes are compared.
HUETRIM_LANE_CLONES void NearestOf(const float* __restrict red, const float* __restrict green,
                                   const float* __restrict blue, int count, const Candidates& cand,
                                   float* __restrict best, std::int32_t* __restrict chosen) noexcept {
  const int padded = cand.padded();
  const Floats zero{};
  const Masks lanes = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < count; ++i) {
    const Floats r = zero + red[i], g = zero + green[i], b = zero + blue[i];
    Floats laneBest = zero + std::numeric_limits<float>::max();
    Masks laneAt = lanes;
    for (int k0 = 0; k0 < padded; k0 += kLanes) {
      const auto k = static_cast<std::size_t>(k0);
      const Floats dr = r - LoadLanes(&cand.red[k]), dg = g - LoadLanes(&cand.green[k]),
                   db = b - LoadLanes(&cand.blue[k]);
      const Floats d = dr * dr + dg * dg + db * db;
      const Masks closer = d < laneBest;
      laneBest = Select(closer, d, laneBest);
      laneAt = Select(closer, lanes + k0, laneAt);
    }
    float d = laneBest[0];
    std::int32_t at = laneAt[0];
    for (int j = 1; j < kLanes; ++j) {
      if (laneBest[j] < d || (laneBest[j] == d && laneAt[j] < at)) {
        d = laneBest[j];
        at = laneAt[j];
      }
    }
    best[i] = d;
    chosen[i] = cand.index[static_cast<std::size_t>(at)];
  }
}

// The entries of the list whose squared distance to the nearest point of
// the box is below limit, in list order; returns how many.
HUETRIM_LANE_CLONES int EntriesWithin(const std::array<float, 6>& box, float limit, const Candidates& cand,
                                      std::array<std::uint8_t, 256>& out) noexcept {
  const Floats zero{};
  const Floats lr = zero + box[0], lg = zero + box[1], lb = zero + box[2];
  const Floats hr = zero + box[3], hg = zero + box[4], hb = zero + box[5];
  const Floats lim = zero + limit;
  const Masks none{};
  int size = 0;
  for (int k0 = 0; k0 < cand.padded(); k0 += kLanes) {
    const auto k = static_cast<std::size_t>(k0);
    const Floats r = LoadLanes(&cand.red[k]), g = LoadLanes(&cand.green[k]), b = LoadLanes(&cand.blue[k]);
    const Floats outR = Larger(zero, Larger(lr - r, r - hr)), outG = Larger(zero, Larger(lg - g, g - hg)),
                 outB = Larger(zero, Larger(lb - b, b - hb));
    const Masks close = outR * outR + outG * outG + outB * outB < lim;
    if (std::memcmp(&close, &none, sizeof close) != 0) {
      for (int j = 0; j < kLanes; ++j) {
        out[static_cast<std::size_t>(size)] = static_cast<std::uint8_t>(k0 + j);
        size += close[j] != 0 ? 1 : 0;
      }
    }
  }
  return size;
}

// Scratch of one assignment pass, reused between passes.
struct Scratch {
  UninitVector<float> distance;       // per colour: squared distance to its entry
  UninitVector<std::int32_t> chosen;  // per colour: its entry
  std::vector<ClusterStats> parts;    // per run of groups: its stats
};

// Per block of cells that holds colours: the entries that can be nearest
// to one of them, worked out once per pass for every thread.
struct BlockCandidates {
  std::vector<Candidates> list;
  std::vector<std::int16_t> at;  // per block: its place in list, -1 without colours
};

// Assigns the colours of groups [begin, end) to their nearest entries and
// gathers their stats (the second moments only with spread).
template <bool Spread>
void AssignGroups(const CountedColours& counted, const BlockCandidates& blocks, std::size_t begin, std::size_t end,
                  Scratch& scratch, ClusterStats& stats) {
  stats = ClusterStats{};
  Candidates inCell, cand;
  for (std::size_t g = begin; g < end; ++g) {
    const std::uint32_t first = counted.groupStart[g];
    const int count = static_cast<int>(counted.groupStart[g + 1] - first);
    // The block's candidates, the cell's among them, then the group's.
    if (g == begin || counted.groupCell[g] != counted.groupCell[g - 1]) {
      const Candidates& inBlock =
          blocks.list[static_cast<std::size_t>(blocks.at[static_cast<std::size_t>(counted.groupBlock[g])])];
      BoxCandidates(inBlock, counted.groupCellBox[g], inCell);
    }
    // A group as large as its cell (binned colours) has the cell's candidates.
    const bool wholeCell = counted.groupBox[g] == counted.groupCellBox[g];
    if (!wholeCell) {
      BoxCandidates(inCell, counted.groupBox[g], cand);
    }
    float* const best = scratch.distance.data() + first;
    std::int32_t* const chosen = scratch.chosen.data() + first;
    const float* const red = counted.red.data() + first;
    const float* const green = counted.green.data() + first;
    const float* const blue = counted.blue.data() + first;
    const float* const weight = counted.weight.data() + first;
    const float* const importance = counted.importance.empty() ? nullptr : counted.importance.data() + first;
    NearestOf(red, green, blue, count, wholeCell ? inCell : cand, best, chosen);
    for (int i = 0; i < count; ++i) {
      const auto e = static_cast<std::size_t>(chosen[i]);
      // A colour far from its entry pulls it less than its count says: the
      // entries then favour the many close colours over a few far ones,
      // which lowers the mean difference the eye sees at a small cost in
      // squared error.
      const double important = importance != nullptr ? weight[i] * importance[i] : weight[i];
      const double wt = important * kPull / (std::sqrt(static_cast<double>(best[i])) + kPull);
      const double dr = red[i], dg = green[i], db = blue[i];
      stats.weight[e] += wt;
      stats.sumR[e] += wt * dr;
      stats.sumG[e] += wt * dg;
      stats.sumB[e] += wt * db;
      stats.error[e] += weight[i] * best[i];
      stats.cost[e] += important * best[i];
      if constexpr (Spread) {
        stats.rr[e] += wt * dr * dr;
        stats.gg[e] += wt * dg * dg;
        stats.bb[e] += wt * db * db;
        stats.rg[e] += wt * dr * dg;
        stats.rb[e] += wt * dr * db;
        stats.gb[e] += wt * dg * db;
      }
    }
  }
}

// The groups are cut into this many runs of about equal numbers of colours;
// each run's sums are added up on their own and the runs' sums in run
// order, so the result is the same whether one thread or many do the runs.
constexpr std::size_t kRuns = 48;

// The first group of every run (and the end): runs of about equal numbers
// of colours.
std::array<std::size_t, kRuns + 1> RunCuts(const CountedColours& counted) {
  const std::size_t groups = counted.groupBox.size();
  const std::size_t colours = counted.size();
  std::array<std::size_t, kRuns + 1> cut{};
  std::size_t g = 0;
  for (std::size_t r = 1; r < kRuns; ++r) {
    while (g < groups && counted.groupStart[g] < colours * r / kRuns) {
      ++g;
    }
    cut[r] = g;
  }
  cut[kRuns] = groups;
  return cut;
}

// Assigns every counted colour to its nearest entry and gathers the stats;
// the spread of each entry's colours only when asked for.
void Assign(const CountedColours& counted, const Centres& c, Scratch& scratch, ClusterStats& stats,
            bool spread = false) {
  const std::size_t colours = counted.size();
  const int workers = WorkersFor(colours);
  BlockCandidates blocks;
  blocks.at.assign(kBlocks, -1);
  std::vector<std::size_t> filled;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    if (counted.blockBox[b][0] <= counted.blockBox[b][3]) {
      blocks.at[b] = static_cast<std::int16_t>(filled.size());
      filled.push_back(b);
    }
  }
  blocks.list.resize(filled.size());
  // A fraction of a millisecond for the whole palette: on the caller's
  // thread, which spares the pass a hand-over to the helpers.
  for (std::size_t i = 0; i < filled.size(); ++i) {
    PaletteCandidates(c, counted.blockBox[filled[i]], blocks.list[i]);
  }
  const std::array<std::size_t, kRuns + 1> cut = RunCuts(counted);
  std::vector<ClusterStats>& parts = scratch.parts;
  parts.resize(kRuns);  // each run clears its own
  RunChunks(workers, static_cast<int>(kRuns),
            [&](int run, int) {
              const auto r = static_cast<std::size_t>(run);
              if (spread) {
                AssignGroups<true>(counted, blocks, cut[r], cut[r + 1], scratch, parts[r]);
              } else {
                AssignGroups<false>(counted, blocks, cut[r], cut[r + 1], scratch, parts[r]);
              }
              return true;
            },
            {});
  stats = ClusterStats{};
  const auto entries = static_cast<std::size_t>(c.count);
  for (const ClusterStats& part : parts) {
    for (std::size_t e = 0; e < entries; ++e) {
      stats.weight[e] += part.weight[e];
      stats.sumR[e] += part.sumR[e];
      stats.sumG[e] += part.sumG[e];
      stats.sumB[e] += part.sumB[e];
      stats.error[e] += part.error[e];
      stats.cost[e] += part.cost[e];
    }
    for (std::size_t e = 0; spread && e < entries; ++e) {
      stats.rr[e] += part.rr[e];
      stats.gg[e] += part.gg[e];
      stats.bb[e] += part.bb[e];
      stats.rg[e] += part.rg[e];
      stats.rb[e] += part.rb[e];
      stats.gb[e] += part.gb[e];
    }
  }
  for (int e = 0; e < c.count; ++e) {
    stats.total += stats.error[static_cast<std::size_t>(e)];
    stats.costTotal += stats.cost[static_cast<std::size_t>(e)];
  }
}

// The largest variance of an entry's colours (per unit weight, about their
// mean) and its direction, by power iteration on the covariance.
double PrincipalAxis(const ClusterStats& st, std::size_t e, std::array<double, 3>& axis) {
  const double w = st.weight[e];
  const double mr = st.sumR[e] / w, mg = st.sumG[e] / w, mb = st.sumB[e] / w;
  const std::array<std::array<double, 3>, 3> m = {{
      {st.rr[e] / w - mr * mr, st.rg[e] / w - mr * mg, st.rb[e] / w - mr * mb},
      {st.rg[e] / w - mr * mg, st.gg[e] / w - mg * mg, st.gb[e] / w - mg * mb},
      {st.rb[e] / w - mr * mb, st.gb[e] / w - mg * mb, st.bb[e] / w - mb * mb},
  }};
  std::array<double, 3> v = {0.577, 0.577, 0.577};
  double lambda = 0.0;
  for (int it = 0; it < 12; ++it) {
    std::array<double, 3> n{};
    for (std::size_t i = 0; i < 3; ++i) {
      n[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    }
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len <= 0.0) {
      break;
    }
    lambda = len;
    v = {n[0] / len, n[1] / len, n[2] / len};
  }
  axis = v;
  return lambda;
}

}  // namespace

namespace {

// The error of the counted colours against the palette; scratch.chosen
// then holds each colour's nearest entry.
// With inSpace the colours are in the refinement's space, and so is the
// measure.
double AssignToPalette(const CountedColours& counted, const RgbQuad* palette, int length, Scratch& scratch,
                       ClusterStats* out = nullptr, bool inSpace = false) {
  Centres c;
  c.count = length;
  for (int i = 0; i < length; ++i) {
    PlaceEntry(c, static_cast<std::size_t>(i), palette[i], inSpace);
  }
  scratch.distance.resize(counted.size());
  scratch.chosen.resize(counted.size());
  auto stats = std::make_unique<ClusterStats>();
  Assign(counted, c, scratch, *stats);
  if (out != nullptr) {
    *out = *stats;
  }
  return stats->total;
}

}  // namespace

namespace {

// The weighted squared error in RGB of the counted colours, each against
// the entry it was given.
double MappedError(const CountedColours& counted, const RgbQuad* palette, const UninitVector<std::int32_t>& chosen) {
  double total = 0.0;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    const RgbQuad& q = palette[static_cast<std::size_t>(chosen[i])];
    const double dr = counted.red[i] - q.rgbRed, dg = counted.green[i] - q.rgbGreen, db = counted.blue[i] - q.rgbBlue;
    total += counted.weight[i] * (dr * dr + dg * dg + db * db);
  }
  return total;
}

}  // namespace

namespace {

double LinearLight(double v) noexcept {
  const double c = std::clamp(v, 0.0, 255.0) / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// LinearLight of the byte values, which most colours are.
const std::array<double, 256> kLinearOfByte = [] {
  std::array<double, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = LinearLight(static_cast<double>(i));
  }
  return t;
}();

double LinearOf(float v) noexcept {
  const long byte = std::lround(v);
  return static_cast<float>(byte) == v && byte >= 0 && byte <= 255 ? kLinearOfByte[static_cast<std::size_t>(byte)]
                                                                   : LinearLight(v);
}

}  // namespace

LabColour LabOf(float red, float green, float blue) noexcept {
  const double r = LinearOf(red), g = LinearOf(green), b = LinearOf(blue);
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  // The cube root, continued by its tangent line near black.
  constexpr double kDelta = 6.0 / 29.0;
  const auto f = [](double t) {
    return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3.0 * kDelta * kDelta) + 4.0 / 29.0;
  };
  const double fx = f(x), fy = f(y), fz = f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

double Ciede2000(const LabColour& p, const LabColour& q) noexcept {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kDegree = kPi / 180.0;
  constexpr double k25To7 = 6103515625.0;
  // Share of the chroma's weight the a axis gains for nearly neutral colours.
  const auto chromaRatio = [](double c) {
    const double c2 = c * c;
    const double c7 = c2 * c2 * c2 * c;
    return std::sqrt(c7 / (c7 + k25To7));
  };
  const double chroma1 = std::sqrt(p.a * p.a + p.b * p.b), chroma2 = std::sqrt(q.a * q.a + q.b * q.b);
  const double stretch = 1.0 + 0.5 * (1.0 - chromaRatio((chroma1 + chroma2) / 2.0));
  const double a1 = stretch * p.a, a2 = stretch * q.a;
  const double c1 = std::sqrt(a1 * a1 + p.b * p.b), c2 = std::sqrt(a2 * a2 + q.b * q.b);
  // The hue difference and the mean hue (on the shorter arc) from the two
  // hue directions: the difference's size from their dot product, its sign
  // from their cross product, the mean along their sum. Without chroma a
  // colour has hue 0, so the mean is the other colour's hue.
  double dHue = 0.0;
  double cos1 = 1.0, sin1 = 0.0;  // of the mean hue
  if (c1 * c2 != 0.0) {
    const double square = 2.0 * (c1 * c2 - a1 * a2 - p.b * q.b);
    dHue = std::copysign(std::sqrt(std::max(0.0, square)), a1 * q.b - a2 * p.b);
    const double x = a1 / c1 + a2 / c2, y = p.b / c1 + q.b / c2;
    const double length = std::sqrt(x * x + y * y);
    if (length > 0.0) {
      cos1 = x / length;
      sin1 = y / length;
    } else {  // opposite hues: a quarter turn on from the first
      cos1 = -p.b / c1;
      sin1 = a1 / c1;
    }
  } else if (c1 + c2 > 0.0) {
    const double c = c1 + c2;
    cos1 = (a1 + a2) / c;
    sin1 = (p.b + q.b) / c;
  }
  const double cMean = (c1 + c2) / 2.0;
  const double lMean = (p.l + q.l) / 2.0 - 50.0;
  // The cosines of 1, 2, 3 and 4 times the mean hue, from one sine and cosine.
  const double cos2 = 2.0 * cos1 * cos1 - 1.0, sin2 = 2.0 * sin1 * cos1;
  const double cos3 = cos2 * cos1 - sin2 * sin1, sin3 = sin2 * cos1 + cos2 * sin1;
  const double cos4 = 2.0 * cos2 * cos2 - 1.0, sin4 = 2.0 * sin2 * cos2;
  const auto shifted = [](double c, double s, double degrees) {  // cos(angle + degrees)
    return c * std::cos(degrees * kDegree) - s * std::sin(degrees * kDegree);
  };
  const double t = 1.0 - 0.17 * shifted(cos1, sin1, -30.0) + 0.24 * cos2 + 0.32 * shifted(cos3, sin3, 6.0) -
                   0.20 * shifted(cos4, sin4, -63.0);
  // The turn of the blue hues, which vanishes (below 1e-6) more than 100
  // degrees from 275.
  double rotation = 0.0;
  if (cos1 * std::cos(275.0 * kDegree) + sin1 * std::sin(275.0 * kDegree) > std::cos(100.0 * kDegree)) {
    double degrees = std::atan2(sin1, cos1) / kDegree;
    degrees += degrees < 0.0 ? 360.0 : 0.0;
    const double blueTurn = (degrees - 275.0) / 25.0;
    rotation = -std::sin(60.0 * kDegree * std::exp(-blueTurn * blueTurn)) * 2.0 * chromaRatio(cMean);
  }
  const double sl = 1.0 + 0.015 * lMean * lMean / std::sqrt(20.0 + lMean * lMean);
  const double sc = 1.0 + 0.045 * cMean;
  const double sh = 1.0 + 0.015 * cMean * t;
  const double x = (q.l - p.l) / sl, y = (c2 - c1) / sc, z = dHue / sh;
  return std::sqrt(std::max(0.0, x * x + y * y + z * z + rotation * y * z));
}

namespace {

// How much one squared byte step of RGB counts against one unit of
// CIEDE2000 when the final mapping weighs both: the output should look
// close to the original and also stay close to it sample by sample.
constexpr double kRgbShare = 0.13;

// What the final mapping keeps per counted colour between its passes: the
// colour's CIELAB, and its CIEDE2000 from its entry (when known).
struct Looks {
  UninitVector<std::array<float, 3>> lab;
  UninitVector<float> difference;
  bool known = false;  // difference holds each colour's value at its entry
};

LabColour LabAt(const Looks& looks, std::size_t i) noexcept {
  return {looks.lab[i][0], looks.lab[i][1], looks.lab[i][2]};
}

// Gives each counted colour (in RGB) the entry of least CIEDE2000 plus
// kRgbShare times the squared distance, starting from the entry it has in
// chosen: only entries whose squared distance alone costs less than the best
// so far can win, which leaves few to measure. Entries in use stay in use.
// Fills looks on the first call.
void MapByLookAndValue(const CountedColours& counted, const RgbQuad* palette, int length,
                       UninitVector<std::int32_t>& chosen, Looks& looks) {
  std::array<LabColour, 256> entryLab{};
  Candidates entries;
  entries.size = length;
  for (int e = 0; e < length; ++e) {
    const auto i = static_cast<std::size_t>(e);
    entryLab[i] = LabOf(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue);
    entries.red[i] = palette[i].rgbRed;
    entries.green[i] = palette[i].rgbGreen;
    entries.blue[i] = palette[i].rgbBlue;
    entries.index[i] = e;
  }
  entries.pad();
  const UninitVector<std::int32_t> start = chosen;
  const bool fill = looks.lab.size() != counted.size();
  if (fill) {
    looks.lab.resize(counted.size());
    looks.difference.resize(counted.size());
    looks.known = false;
  }
  const std::array<std::size_t, kRuns + 1> cut = RunCuts(counted);
  const int workers = WorkersFor(counted.size());
  RunChunks(workers, static_cast<int>(kRuns),
            [&](int run, int) {
              std::vector<double> bound;
              std::array<std::uint8_t, 256> near;
              const auto r = static_cast<std::size_t>(run);
              for (std::size_t g = cut[r]; g < cut[r + 1]; ++g) {
                const std::uint32_t first = counted.groupStart[g], end = counted.groupStart[g + 1];
                const auto squared = [&](std::uint32_t i, std::size_t e) {
                  const float dr = counted.red[i] - entries.red[e], dg = counted.green[i] - entries.green[e],
                              db = counted.blue[i] - entries.blue[e];
                  return dr * dr + dg * dg + db * db;
                };
                // Each colour's value at its own entry bounds how far the
                // entry that wins can be; the largest bound of the group
                // leaves the entries worth measuring for any of its colours.
                bound.resize(end - first);
                double limit = 0.0;
                for (std::uint32_t i = first; i < end; ++i) {
                  const auto at = static_cast<std::size_t>(chosen[i]);
                  if (fill) {
                    const LabColour lab = LabOf(counted.red[i], counted.green[i], counted.blue[i]);
                    looks.lab[i] = {static_cast<float>(lab.l), static_cast<float>(lab.a), static_cast<float>(lab.b)};
                  }
                  if (!looks.known) {
                    looks.difference[i] = static_cast<float>(Ciede2000(LabAt(looks, i), entryLab[at]));
                  }
                  bound[i - first] = looks.difference[i] + kRgbShare * squared(i, at);
                  limit = std::max(limit, bound[i - first]);
                }
                const int n = EntriesWithin(counted.groupBox[g], static_cast<float>(limit / kRgbShare), entries, near);
                for (std::uint32_t i = first; i < end; ++i) {
                  auto at = static_cast<std::size_t>(chosen[i]);
                  double best = bound[i - first];
                  const LabColour lab = LabAt(looks, i);
                  for (int k = 0; k < n; ++k) {
                    const std::size_t e = near[static_cast<std::size_t>(k)];
                    const double value = kRgbShare * squared(i, e);
                    if (value < best && e != at) {
                      const double difference = Ciede2000(lab, entryLab[e]);
                      if (value + difference < best) {
                        best = value + difference;
                        at = e;
                        looks.difference[i] = static_cast<float>(difference);
                      }
                    }
                  }
                  chosen[i] = static_cast<std::int32_t>(at);
                }
              }
              return true;
            },
            {});
  // Every entry that had colours keeps some: one this mapping would leave
  // without takes back those it had, and should that empty another entry,
  // the mapping it started from stays.
  const auto emptied = [&] {
    // Marked per run, then joined.
    std::array<std::array<bool, 256>, kRuns> hadIn{}, hasIn{};
    const std::size_t colours = start.size();
    RunChunks(WorkersFor(colours), static_cast<int>(kRuns),
              [&](int run, int) {
                const auto r = static_cast<std::size_t>(run);
                for (std::size_t i = colours * r / kRuns; i < colours * (r + 1) / kRuns; ++i) {
                  hadIn[r][static_cast<std::size_t>(start[i])] = true;
                  hasIn[r][static_cast<std::size_t>(chosen[i])] = true;
                }
                return true;
              },
              {});
    std::array<bool, 256> had{}, has{};
    for (std::size_t r = 0; r < kRuns; ++r) {
      for (std::size_t e = 0; e < had.size(); ++e) {
        had[e] = had[e] || hadIn[r][e];
        has[e] = has[e] || hasIn[r][e];
      }
    }
    std::array<bool, 256> lost{};
    bool any = false;
    for (std::size_t e = 0; e < lost.size(); ++e) {
      lost[e] = had[e] && !has[e];
      any = any || lost[e];
    }
    return std::make_pair(any, lost);
  };
  if (const auto [any, lost] = emptied(); any) {
    for (std::size_t i = 0; i < start.size(); ++i) {
      if (lost[static_cast<std::size_t>(start[i])]) {
        chosen[i] = start[i];
      }
    }
    if (emptied().first) {
      chosen = start;
    }
    for (std::size_t i = 0; i < start.size(); ++i) {
      looks.difference[i] =
          static_cast<float>(Ciede2000(LabAt(looks, i), entryLab[static_cast<std::size_t>(chosen[i])]));
    }
  }
  looks.known = true;
}

// Moves each free entry (from first on) to the mean in RGB of the colours
// chosen gives it, where that is no worse in CIEDE2000 for those colours:
// such a move lowers their squared error without making them look further
// off. The sums are made in fixed runs and added in run order.
void MoveToMeans(const CountedColours& counted, RgbQuad* palette, int first, int length,
                 const UninitVector<std::int32_t>& chosen, Looks& looks) {
  const auto entries = static_cast<std::size_t>(length);
  std::array<double, 256> weight{}, red{}, green{}, blue{};
  // Each run sums the colours of its share of the entries, every entry's in
  // the order of the colours, so the sums do not depend on the threads.
  constexpr int kEntryRuns = 16;
  RunChunks(WorkersFor(counted.size()), kEntryRuns,
            [&](int run, int) {
              std::array<double, 256> w{}, r{}, g{}, b{};
              for (std::size_t i = 0; i < counted.size(); ++i) {
                const auto e = static_cast<std::size_t>(chosen[i]);
                if (static_cast<int>(e % kEntryRuns) == run) {
                  const double wi = counted.weight[i];
                  w[e] += wi;
                  r[e] += wi * counted.red[i];
                  g[e] += wi * counted.green[i];
                  b[e] += wi * counted.blue[i];
                }
              }
              for (auto e = static_cast<std::size_t>(run); e < entries; e += kEntryRuns) {
                weight[e] = w[e];
                red[e] = r[e];
                green[e] = g[e];
                blue[e] = b[e];
              }
              return true;
            },
            {});
  std::array<RgbQuad, 256> moved{};
  std::array<bool, 256> changed{};
  std::array<LabColour, 256> labMoved{};
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (std::size_t e = 0; e < entries; ++e) {
    moved[e] = palette[e];
    if (static_cast<int>(e) >= first && weight[e] > 0.0) {
      moved[e] = RgbQuad{byte(blue[e] / weight[e]), byte(green[e] / weight[e]), byte(red[e] / weight[e]), 0};
      changed[e] = moved[e].rgbRed != palette[e].rgbRed || moved[e].rgbGreen != palette[e].rgbGreen ||
                   moved[e].rgbBlue != palette[e].rgbBlue;
    }
    labMoved[e] = LabOf(moved[e].rgbRed, moved[e].rgbGreen, moved[e].rgbBlue);
  }
  struct Sums {
    std::array<double, 256> now{}, moved{};
  };
  std::vector<Sums> parts(kRuns);
  const std::size_t colours = counted.size();
  UninitVector<float> differenceMoved(colours);
  RunChunks(WorkersFor(colours), static_cast<int>(kRuns),
            [&](int run, int) {
              const auto r = static_cast<std::size_t>(run);
              Sums& part = parts[r];
              for (std::size_t i = colours * r / kRuns; i < colours * (r + 1) / kRuns; ++i) {
                const auto e = static_cast<std::size_t>(chosen[i]);
                if (!changed[e]) {
                  continue;
                }
                differenceMoved[i] = static_cast<float>(Ciede2000(LabAt(looks, i), labMoved[e]));
                part.now[e] += counted.weight[i] * looks.difference[i];
                part.moved[e] += counted.weight[i] * differenceMoved[i];
              }
              return true;
            },
            {});
  Sums total;
  for (const Sums& part : parts) {
    for (std::size_t e = 0; e < entries; ++e) {
      total.now[e] += part.now[e];
      total.moved[e] += part.moved[e];
    }
  }
  std::array<bool, 256> taken{};
  for (std::size_t e = 0; e < entries; ++e) {
    taken[e] = changed[e] && total.moved[e] <= total.now[e];
    if (taken[e]) {
      palette[e] = moved[e];
    }
  }
  RunChunks(WorkersFor(colours), static_cast<int>(kRuns),
            [&](int run, int) {
              const auto r = static_cast<std::size_t>(run);
              for (std::size_t i = colours * r / kRuns; i < colours * (r + 1) / kRuns; ++i) {
                if (taken[static_cast<std::size_t>(chosen[i])]) {
                  looks.difference[i] = differenceMoved[i];
                }
              }
              return true;
            },
            {});
}

}  // namespace

double PaletteError(const CountedColours& counted, const RgbQuad* palette, int length) {
  if (length <= 0 || !counted.complete) {
    return 0.0;
  }
  Scratch scratch;
  return AssignToPalette(counted, palette, length, scratch);
}

namespace {

class Refiner {
 public:
  Refiner(QuantiserSession& s, const CountedColours& counted) : s_(s), counted_(counted) {}

  RefinedPalette run();

 private:
  bool freeEntry(int e) const { return e >= fixed_; }
  int cellOf(float r, float g, float b) const {
    return GridCell(static_cast<std::uint8_t>(std::lround(r)), static_cast<std::uint8_t>(std::lround(g)),
                    static_cast<std::uint8_t>(std::lround(b)));
  }
  // The colours the iterations run on, in the space they measure in.
  const CountedColours& colours() const { return inSpace_ ? space_ : counted_; }
  RgbQuad fromSpace(float r, float g, float b) const;
  bool iterate(const CountedColours& set, Scratch& work, int maxIterations, int moveIterations, Centres& best);
  void update();
  int reseed();
  int moves();
  void clampToCell(int e);

  QuantiserSession& s_;
  const CountedColours& counted_;
  bool inSpace_ = false;  // undithered: iterate in the refinement's space
  CountedColours space_;
  const CountedColours* set_ = nullptr;  // the colours of the running stage
  Scratch* work_ = nullptr;
  int fixed_ = 0;
  int target_ = 0;
  Centres c_;
  Scratch scratch_;
  ClusterStats stats_;
  std::array<int, 256> home_{};  // ordered dither: the grid cell each entry keeps to
  std::array<bool, kGridCells> taken_{};
};

void Refiner::clampToCell(int e) {
  const auto i = static_cast<std::size_t>(e);
  const int cell = home_[i];
  const float r0 = static_cast<float>(CellRed(cell) * 16), g0 = static_cast<float>(CellGreen(cell) * 16),
              b0 = static_cast<float>(CellBlue(cell) * 16);
  c_.red[i] = std::clamp(c_.red[i], r0, r0 + 15.0F);
  c_.green[i] = std::clamp(c_.green[i], g0, g0 + 15.0F);
  c_.blue[i] = std::clamp(c_.blue[i], b0, b0 + 15.0F);
}

// Every free entry with colours moves to their mean.
void Refiner::update() {
  for (int e = fixed_; e < c_.count; ++e) {
    const auto i = static_cast<std::size_t>(e);
    const double w = stats_.weight[i];
    if (w <= 0.0) {
      continue;
    }
    c_.red[i] = static_cast<float>(stats_.sumR[i] / w);
    c_.green[i] = static_cast<float>(stats_.sumG[i] / w);
    c_.blue[i] = static_cast<float>(stats_.sumB[i] / w);
    if (s_.dither) {
      clampToCell(e);
    }
  }
}

// Puts the free entries without colours, and the entries still missing from
// the target count, on the colours with the largest weighted error (one
// entry per colour; with ordered dithering one per cell without an entry).
// Returns how many entries were placed.
int Refiner::reseed() {
  const CountedColours& set = *set_;
  Scratch& work = *work_;
  std::vector<int> empty;
  for (int e = fixed_; e < c_.count; ++e) {
    if (stats_.weight[static_cast<std::size_t>(e)] <= 0.0) {
      empty.push_back(e);
    }
  }
  const int missing = target_ - c_.count;
  const int wanted = static_cast<int>(empty.size()) + std::max(0, missing);
  if (wanted == 0) {
    return 0;
  }
  // The colours with the largest error, largest first (lower index on ties).
  std::vector<std::uint32_t> order;
  const std::size_t m = set.size();
  for (std::size_t i = 0; i < m; ++i) {
    if (work.distance[i] > 0.0F) {
      order.push_back(static_cast<std::uint32_t>(i));
    }
  }
  auto cost = [&](std::uint32_t i) {
    return static_cast<double>(work.distance[i]) * set.weight[i] * (set.importance.empty() ? 1.0F : set.importance[i]);
  };
  auto larger = [&](std::uint32_t a, std::uint32_t b) {
    const double ca = cost(a), cb = cost(b);
    return ca != cb ? ca > cb : a < b;
  };
  // With ordered dithering many of the largest may share cells: look further.
  const std::size_t look = std::min(order.size(), static_cast<std::size_t>(wanted) * (s_.dither ? 64 : 1));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(look), order.end(), larger);
  int placed = 0;
  std::size_t next = 0;
  auto place = [&](int e) {
    while (next < look) {
      const std::uint32_t i = order[next++];
      // With ordered dithering the colours are in RGB, and a cell holds one entry.
      const int cell = s_.dither ? cellOf(set.red[i], set.green[i], set.blue[i]) : 0;
      if (s_.dither && taken_[static_cast<std::size_t>(cell)]) {
        continue;
      }
      const auto k = static_cast<std::size_t>(e);
      c_.red[k] = set.red[i];
      c_.green[k] = set.green[i];
      c_.blue[k] = set.blue[i];
      if (s_.dither) {
        taken_[static_cast<std::size_t>(cell)] = true;
        home_[k] = cell;
        clampToCell(e);
      }
      ++placed;
      return true;
    }
    return false;
  };
  for (int e : empty) {
    if (!place(e)) {
      return placed;
    }
  }
  while (c_.count < target_) {
    if (!place(c_.count)) {
      break;
    }
    ++c_.count;
  }
  return placed;
}

// Split and merge: the free entry whose colours cost least to hand to its
// nearest neighbour moves into the cluster whose largest spread promises
// more gain, and the two halves of that cluster get the two entries. A few
// such moves per iteration, each entry in at most one.
int Refiner::moves() {
  if (s_.dither || c_.count - fixed_ < 2) {
    return 0;
  }
  struct Merge {
    double cost;
    int entry, neighbour;
  };
  struct Split {
    double gain;
    int entry;
  };
  std::vector<Merge> merges;
  std::vector<Split> splits;
  for (int e = fixed_; e < c_.count; ++e) {
    const auto i = static_cast<std::size_t>(e);
    if (stats_.weight[i] <= 0.0) {
      continue;
    }
    double nearest = std::numeric_limits<double>::max();
    int neighbour = -1;
    for (int k = 0; k < c_.count; ++k) {
      if (k == e) {
        continue;
      }
      const auto j = static_cast<std::size_t>(k);
      const double dr = c_.red[i] - c_.red[j], dg = c_.green[i] - c_.green[j], db = c_.blue[i] - c_.blue[j];
      const double d = dr * dr + dg * dg + db * db;
      if (d < nearest) {
        nearest = d;
        neighbour = k;
      }
    }
    // Handing every colour to the neighbour costs exactly weight x distance^2
    // when the entry sits at their mean; their nearest other entries cost less.
    merges.push_back({stats_.weight[i] * nearest, e, neighbour});
    // A split along the principal axis of a round cluster takes off about
    // 2/pi of the spread along it.
    std::array<double, 3> axis{};
    const double lambda = PrincipalAxis(stats_, i, axis);
    splits.push_back({0.6366 * lambda * stats_.weight[i], e});
  }
  std::sort(merges.begin(), merges.end(),
            [](const Merge& a, const Merge& b) { return a.cost != b.cost ? a.cost < b.cost : a.entry < b.entry; });
  std::sort(splits.begin(), splits.end(),
            [](const Split& a, const Split& b) { return a.gain != b.gain ? a.gain > b.gain : a.entry < b.entry; });
  std::array<bool, 256> used{};
  const int limit = std::max(1, (c_.count - fixed_) / 16);
  int done = 0;
  std::size_t si = 0;
  for (const Merge& m : merges) {
    if (done >= limit || si >= splits.size()) {
      break;
    }
    if (used[static_cast<std::size_t>(m.entry)] || used[static_cast<std::size_t>(m.neighbour)]) {
      continue;
    }
    while (si < splits.size() && (used[static_cast<std::size_t>(splits[si].entry)] || splits[si].entry == m.entry ||
                                  splits[si].entry == m.neighbour)) {
      ++si;
    }
    if (si >= splits.size() || splits[si].gain <= m.cost) {
      break;
    }
    const auto big = static_cast<std::size_t>(splits[si].entry);
    const auto small = static_cast<std::size_t>(m.entry);
    std::array<double, 3> axis{};
    const double lambda = PrincipalAxis(stats_, big, axis);
    // sqrt(2/pi) sigma: the halves' means. An entry pushed past the byte
    // range comes back when the result is rounded to byte values.
    const double off = 0.7979 * std::sqrt(lambda);
    const float br = c_.red[big], bg = c_.green[big], bb = c_.blue[big];
    c_.red[small] = static_cast<float>(br + off * axis[0]);
    c_.green[small] = static_cast<float>(bg + off * axis[1]);
    c_.blue[small] = static_cast<float>(bb + off * axis[2]);
    c_.red[big] = static_cast<float>(br - off * axis[0]);
    c_.green[big] = static_cast<float>(bg - off * axis[1]);
    c_.blue[big] = static_cast<float>(bb - off * axis[2]);
    used[small] = used[big] = used[static_cast<std::size_t>(m.neighbour)] = true;
    ++si;
    ++done;
  }
  return done;
}

RgbQuad Refiner::fromSpace(float r, float g, float b) const {
  float rgb[3] = {r, g, b};
  if (inSpace_) {
    const float t[3] = {r, g, b};
    FromSpace(t, rgb);
  }
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return RgbQuad{byte(rgb[2]), byte(rgb[1]), byte(rgb[0]), 0};
}

// Lloyd iterations on one set of colours, with split and merge moves in the
// first moveIterations, until an iteration gains too little or after
// maxIterations. best gets the centres of least cost seen (more entries
// always count as better). False when stopped.
bool Refiner::iterate(const CountedColours& set, Scratch& work, int maxIterations, int moveIterations, Centres& best) {
  set_ = &set;
  work_ = &work;
  double bestCost = std::numeric_limits<double>::max();
  double previous = std::numeric_limits<double>::max();
  for (int iteration = 0; iteration <= maxIterations; ++iteration) {
    Assign(set, c_, work, stats_, iteration < moveIterations);
    const double cost = stats_.costTotal;
    if (cost < bestCost || c_.count > best.count) {
      bestCost = cost;
      best = c_;
    }
    if (s_.colourCount > 1 && !s_.report(qpSelect, s_.colourCount - 1, s_.colourCount - 1)) {
      return false;
    }
    if (cost <= 0.0 || iteration == maxIterations) {
      break;
    }
    const bool settled = previous - cost < kConverged * cost;
    previous = cost;
    update();
    const int placed = reseed();
    const int moved = iteration < moveIterations ? moves() : 0;
    if (settled && placed == 0 && moved == 0 && c_.count >= target_) {
      break;
    }
  }
  return true;
}

RefinedPalette Refiner::run() {
  RefinedPalette result;
  const std::size_t m = counted_.size();
  if (!counted_.complete || m == 0 || s_.paletteLength == 0) {
    return result;
  }
  try {
    scratch_.distance.resize(m);
    scratch_.chosen.resize(m);
  } catch (const std::bad_alloc&) {
    return result;
  }
  // The ordered dither keeps each entry in its grid cell, which is a box in
  // RGB: it refines there.
  inSpace_ = !s_.dither;
  if (inSpace_) {
    space_ = InSpace(counted_);
  }
  fixed_ = std::min(s_.colourCount, s_.presetCount);
  const int top = s_.levels - 1;
  // The selection's palette as the pixel pass would see it.
  std::array<RgbQuad, 256> unrefined{};
  for (int e = 0; e < s_.paletteLength; ++e) {
    const RgbQuad& l = s_.palette[static_cast<std::size_t>(e)];
    RgbQuad& u = unrefined[static_cast<std::size_t>(e)];
    u.rgbRed = static_cast<std::uint8_t>(l.rgbRed * 255 / top);
    u.rgbGreen = static_cast<std::uint8_t>(l.rgbGreen * 255 / top);
    u.rgbBlue = static_cast<std::uint8_t>(l.rgbBlue * 255 / top);
    PlaceEntry(c_, static_cast<std::size_t>(e), u, inSpace_);
  }
  c_.count = s_.paletteLength;
  target_ = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(s_.colourCount), fixed_ + m));
  if (s_.dither) {
    for (int e = 0; e < c_.count; ++e) {
      const auto i = static_cast<std::size_t>(e);
      home_[i] = cellOf(c_.red[i], c_.green[i], c_.blue[i]);
      taken_[static_cast<std::size_t>(home_[i])] = true;
    }
  }

  // Many colours: most iterations, and all the moves, on the colours merged
  // in small bins, then a few on the colours themselves.
  Centres best = c_;
  const CountedColours binned = m >= kBinnedFrom ? Binned(colours(), s_) : CountedColours{};
  if (binned.complete) {
    Scratch binScratch;
    binScratch.distance.resize(binned.size());
    binScratch.chosen.resize(binned.size());
    if (!iterate(binned, binScratch, kMaxIterations, kMoveIterations, best)) {
      return result;
    }
    c_ = best;
    if (!iterate(colours(), scratch_, kFineIterations, 0, best)) {
      return result;
    }
  } else if (!iterate(colours(), scratch_, kMaxIterations, kMoveIterations, best)) {
    return result;
  }

  // Whole byte values; the result must not lose against the selection's.
  for (int e = 0; e < best.count; ++e) {
    const auto i = static_cast<std::size_t>(e);
    RgbQuad& q = result.colours[i];
    if (e < fixed_) {
      q = unrefined[i];
      continue;
    }
    q = fromSpace(best.red[i], best.green[i], best.blue[i]);
  }
  // Each counted colour goes to its nearest entry in the space the palette
  // was refined in.
  double refinedError = AssignToPalette(colours(), result.colours.data(), best.count, scratch_, &stats_, inSpace_);
  // Entries that rounding made equal to another, or that lost their colours
  // to it, go to the colours with the largest error (on byte values no entry
  // holds): every entry is used while there are colours for it.
  for (int pass = 0; pass < 4 && !s_.dither; ++pass) {
    std::vector<int> empty;
    for (int e = fixed_; e < best.count; ++e) {
      if (stats_.weight[static_cast<std::size_t>(e)] <= 0.0) {
        empty.push_back(e);
      }
    }
    if (empty.empty()) {
      break;
    }
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < m; ++i) {
      if (scratch_.distance[i] > 0.0F) {
        order.push_back(static_cast<std::uint32_t>(i));
      }
    }
    auto larger = [&](std::uint32_t a, std::uint32_t b) {
      const double ca = static_cast<double>(scratch_.distance[a]) * counted_.weight[a];
      const double cb = static_cast<double>(scratch_.distance[b]) * counted_.weight[b];
      return ca != cb ? ca > cb : a < b;
    };
    std::sort(order.begin(), order.end(), larger);
    std::set<std::uint32_t> held;
    for (int e = 0; e < best.count; ++e) {
      const RgbQuad& q = result.colours[static_cast<std::size_t>(e)];
      held.insert((static_cast<std::uint32_t>(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue);
    }
    std::size_t next = 0;
    for (int e : empty) {
      while (next < order.size()) {
        const std::uint32_t i = order[next++];
        RgbQuad q{static_cast<std::uint8_t>(std::clamp(std::lround(counted_.blue[i]), 0L, 255L)),
                  static_cast<std::uint8_t>(std::clamp(std::lround(counted_.green[i]), 0L, 255L)),
                  static_cast<std::uint8_t>(std::clamp(std::lround(counted_.red[i]), 0L, 255L)), 0};
        if (held.insert((static_cast<std::uint32_t>(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue).second) {
          result.colours[static_cast<std::size_t>(e)] = q;
          break;
        }
      }
    }
    refinedError = AssignToPalette(colours(), result.colours.data(), best.count, scratch_, &stats_, inSpace_);
  }
  // Judged by the squared error in RGB of the mapping the pixels get. When
  // that loses against the selection's palette the colours go to their
  // nearest entries in RGB instead, and when that loses too the selection's
  // palette stays.
  const double selectedError = PaletteError(counted_, unrefined.data(), s_.paletteLength);
  const bool ownTables = !s_.dither && !s_.diffusion;
  if (inSpace_) {
    if (ownTables) {
      // The counters get the entry that weighs both how different it looks
      // and how far it is in RGB.
      Looks looks;
      MapByLookAndValue(counted_, result.colours.data(), best.count, scratch_.chosen, looks);
      MoveToMeans(counted_, result.colours.data(), fixed_, best.count, scratch_.chosen, looks);
      MapByLookAndValue(counted_, result.colours.data(), best.count, scratch_.chosen, looks);
    }
    refinedError = MappedError(counted_, result.colours.data(), scratch_.chosen);
    if (refinedError > selectedError) {
      // Otherwise each colour goes to its nearest entry in RGB.
      refinedError = AssignToPalette(counted_, result.colours.data(), best.count, scratch_);
    }
  }
  if (best.count <= s_.paletteLength && refinedError > selectedError) {
    return RefinedPalette{};
  }

  // The session's palette in levels, ordered by grid cell for the tables.
  const int shift = 8 - s_.precisionBits;
  s_.paletteLength = best.count;
  s_.cellEntries.fill(0);
  s_.cellRange.fill(CellSpan{0xFF, 0xFF});
  for (int e = 0; e < best.count; ++e) {
    const auto i = static_cast<std::size_t>(e);
    RgbQuad& l = s_.palette[i];
    l.rgbRed = static_cast<std::uint8_t>(result.colours[i].rgbRed >> shift);
    l.rgbGreen = static_cast<std::uint8_t>(result.colours[i].rgbGreen >> shift);
    l.rgbBlue = static_cast<std::uint8_t>(result.colours[i].rgbBlue >> shift);
    l.rgbReserved = 0;
    ++s_.cellEntries[static_cast<std::size_t>(
        GridCell(result.colours[i].rgbRed, result.colours[i].rgbGreen, result.colours[i].rgbBlue))];
  }
  OrderPalette(s_);
  if (ownTables) {
    // Every counted colour's counter becomes its nearest entry, measured on
    // the whole refined palette in byte values (the candidates of the
    // nearest-colour tables would miss some and measure in levels).
    const std::array<std::size_t, kRuns + 1> cut = RunCuts(counted_);
    RunChunks(WorkersFor(m), static_cast<int>(kRuns),
              [&](int run, int) {
                for (std::size_t g = cut[static_cast<std::size_t>(run)]; g < cut[static_cast<std::size_t>(run) + 1];
                     ++g) {
                  std::int16_t* table = s_.grid[static_cast<std::size_t>(counted_.groupCell[g])].get();
                  for (std::uint32_t j = counted_.groupStart[g]; j < counted_.groupStart[g + 1]; ++j) {
                    table[counted_.counter[j]] = static_cast<std::int16_t>(scratch_.chosen[j]);
                  }
                }
                return true;
              },
              {});
    s_.paletteLevels = s_.palette;
    result.tablesBuilt = true;
  }
  result.valid = true;
  return result;
}

}  // namespace

RefinedPalette RefinePalette(QuantiserSession& session, const CountedColours& counted) {
  // Without the memory for its lists the selection's palette stays; the
  // session is changed only after the last allocation.
  try {
    auto refiner = std::make_unique<Refiner>(session, counted);
    return refiner->run();
  } catch (const std::bad_alloc&) {
    return RefinedPalette{};
  }
}

}  // namespace huetrim
