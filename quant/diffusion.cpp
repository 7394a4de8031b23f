#include "quant/diffusion.h"

#include "image/dib.h"
#include "quant/histogram.h"
#include "quant/mapping.h"
#include "quant/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

// Eight 32-bit lanes, and eight 16-bit ones: a block's values as they are
// stored, or one channel of a pixel in each lane.
using Lanes = std::int32_t __attribute__((vector_size(32)));
using Words = std::uint16_t __attribute__((vector_size(16)));
using HalfLanes = std::int32_t __attribute__((vector_size(16)));
// Four 32-bit lanes: red, green, blue and a spare, one pixel's light or error.
using Light = std::int32_t __attribute__((vector_size(16)));

// Eight candidates of a box: their colours and palette indices, in index
// order, a short list padded with copies of its last candidate. One cache line.
struct alignas(64) CandidateBlock {
  std::array<std::int16_t, 8> red, green, blue, index;
};
static_assert(sizeof(CandidateBlock) == 64);

// For each candidate of the block, its squared distance to the colour times
// 256 plus its index: the smallest key is the nearest candidate, the first
// in index order on ties. Each channel's square (at most 255^2) is taken in
// 16 bits, where it is exact, and widened only for the sum. (Vectors pass by
// reference: a vector value would cross functions differently with and
// without AVX.)
[[gnu::always_inline]] inline void Keys(const CandidateBlock& block, const Words& red, const Words& green,
                                        const Words& blue, Lanes& keys) {
  Words r, g, b, index;
  std::memcpy(&r, block.red.data(), sizeof r);
  std::memcpy(&g, block.green.data(), sizeof g);
  std::memcpy(&b, block.blue.data(), sizeof b);
  std::memcpy(&index, block.index.data(), sizeof index);
  const Words dr = r - red, dg = g - green, db = b - blue;
  keys = ((__builtin_convertvector(dr * dr, Lanes) + __builtin_convertvector(dg * dg, Lanes) +
           __builtin_convertvector(db * db, Lanes))
          << 8) |
         __builtin_convertvector(index, Lanes);
}

// The nearest entries by boxes of colour space, worked out as the pass meets
// the boxes and then shared by every thread of the pass. A coarse box (16 x
// 16 x 16 byte values) keeps the entries that can be nearest to some colour
// inside it: those whose nearest point of the box is no farther than the
// farthest point of the box is from the entry best in that respect. A fine
// box (8 x 8 x 8) narrows its coarse box's list the same way. A pixel then
// measures its distance to the fine box's candidates, eight at once; a box
// with more candidates than that keeps the answers for its 512 colours
// instead, which costs a box more memory and making but a pixel far less
// than several rounds of eight. A box's candidates depend on the palette
// alone, so which thread met it first changes nothing.
constexpr int kFineShift = 3;
constexpr int kFineSide = 256 >> kFineShift;
constexpr int kFineBoxes = kFineSide * kFineSide * kFineSide;
constexpr int kCoarseShift = 4;
constexpr int kCoarseSide = 256 >> kCoarseShift;
constexpr int kCoarseBoxes = kCoarseSide * kCoarseSide * kCoarseSide;
constexpr int kFineColours = 1 << (3 * kFineShift);
constexpr int kBlockCandidates = 8;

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

// Drops from the list (kept in order) the entries that some other entry
// beats at every colour of the box lo ... lo + side - 1, trying as the other
// the kReferences entries nearest to the box's centre. Entry b beats entry e
// at colour p when |p - e|^2 - |p - b|^2 = |e|^2 - |b|^2 - 2 p.(e - b) > 0:
// linear in p, so it holds over the whole box when it holds at the box's
// corner where that is least. Ties are never dropped (the first entry wins
// a tie), so the nearest entry of every colour of the box stays.
constexpr int kReferences = 8;
void Prune(const RgbQuad* palette, const std::array<int, 3>& lo, int side, EntryList& list) {
  const auto colour = [&](int k) {
    const RgbQuad& e = palette[list.entry[static_cast<std::size_t>(k)]];
    return std::array<int, 3>{e.rgbRed, e.rgbGreen, e.rgbBlue};
  };
  // The references: the entries nearest to the centre (in doubled units).
  std::array<std::pair<int, int>, 256> byCentre{};
  for (int k = 0; k < list.size; ++k) {
    const std::array<int, 3> e = colour(k);
    int d = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      const int off = 2 * e[a] - (2 * lo[a] + side - 1);
      d += off * off;
    }
    byCentre[static_cast<std::size_t>(k)] = {d, k};
  }
  const int references = std::min(kReferences, list.size);
  std::partial_sort(byCentre.begin(), byCentre.begin() + references, byCentre.begin() + list.size);
  std::array<std::array<int, 4>, kReferences> ref{};  // colour and |b|^2
  for (int i = 0; i < references; ++i) {
    const std::array<int, 3> b = colour(byCentre[static_cast<std::size_t>(i)].second);
    ref[static_cast<std::size_t>(i)] = {b[0], b[1], b[2], b[0] * b[0] + b[1] * b[1] + b[2] * b[2]};
  }
  int kept = 0;
  for (int k = 0; k < list.size; ++k) {
    const std::array<int, 3> e = colour(k);
    const int ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    bool beaten = false;
    for (int i = 0; i < references && !beaten; ++i) {
      const std::array<int, 4>& b = ref[static_cast<std::size_t>(i)];
      int least = ee - b[3];
      for (std::size_t a = 0; a < 3; ++a) {
        const int step = e[a] - b[a];
        least -= 2 * (step > 0 ? lo[a] + side - 1 : lo[a]) * step;
      }
      beaten = least > 0;
    }
    if (!beaten) {
      list.entry[static_cast<std::size_t>(kept++)] = list.entry[static_cast<std::size_t>(k)];
    }
  }
  list.size = kept;
}

// The nearest entry of the list (the first on ties) for each of the 512
// colours of the fine box at lo, in the order red, green, blue (blue fastest).
// Each eighth of the box (4 x 4 x 4 colours) is answered from the list
// narrowed to that eighth, which holds a fraction of the box's candidates.
constexpr int kSubSide = 4;
constexpr int kSubColours = kSubSide * kSubSide * kSubSide;
HUETRIM_VECTOR_CLONES void AnswerBox(const RgbQuad* palette, const EntryList& list, const std::array<int, 3>& lo,
                                     std::uint8_t* answers) noexcept {
  EntryList narrowed;
  for (int sub = 0; sub < 8; ++sub) {
    const int sr = (sub >> 2) * kSubSide, sg = ((sub >> 1) & 1) * kSubSide, sb = (sub & 1) * kSubSide;
    Narrow(palette, list, {lo[0] + sr, lo[1] + sg, lo[2] + sb}, kSubSide, narrowed);
    std::array<std::int32_t, kSubColours> best{}, chosen{};
    best.fill(std::numeric_limits<std::int32_t>::max());
    for (int k = 0; k < narrowed.size; ++k) {
      const int index = narrowed.entry[static_cast<std::size_t>(k)];
      const RgbQuad& e = palette[index];
      const std::int32_t er = e.rgbRed - lo[0] - sr, eg = e.rgbGreen - lo[1] - sg, eb = e.rgbBlue - lo[2] - sb;
      for (int i = 0; i < kSubColours; ++i) {
        const std::int32_t dr = (i >> 4) - er, dg = ((i >> 2) & 3) - eg, db = (i & 3) - eb;
        const std::int32_t d = dr * dr + dg * dg + db * db;
        const bool closer = d < best[static_cast<std::size_t>(i)];
        best[static_cast<std::size_t>(i)] = closer ? d : best[static_cast<std::size_t>(i)];
        chosen[static_cast<std::size_t>(i)] = closer ? index : chosen[static_cast<std::size_t>(i)];
      }
    }
    for (int i = 0; i < kSubColours; ++i) {
      const int r = sr + (i >> 4), g = sg + ((i >> 2) & 3), b = sb + (i & 3);
      answers[(r << (2 * kFineShift)) | (g << kFineShift) | b] =
          static_cast<std::uint8_t>(chosen[static_cast<std::size_t>(i)]);
    }
  }
}

class NearestBoxes {
 public:
  // The room for every box is taken at once (2 MB for boxes of one block of
  // candidates and 16 MB of answers, each at its box's place) but only
  // touched as boxes are met, each box using 64 or 512 bytes of one or the
  // other (the pages holding them: at most a page per box met), so that no
  // block moves while other threads read it.
  NearestBoxes(const RgbQuad* palette, int length)
      : palette_(palette),
        fine_(std::make_unique<std::atomic<std::uint8_t>[]>(kFineBoxes)),
        coarseState_(std::make_unique<std::atomic<int>[]>(kCoarseBoxes)),
        coarse_(std::make_unique_for_overwrite<EntryList[]>(kCoarseBoxes)),
        direct_(std::make_unique_for_overwrite<CandidateBlock[]>(kFineBoxes)),
        answers_(std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{kFineBoxes} * kFineColours)) {
    for (int i = 0; i < kFineBoxes; ++i) {
      fine_[static_cast<std::size_t>(i)].store(kUnmade, std::memory_order_relaxed);
    }
    for (int i = 0; i < kCoarseBoxes; ++i) {
      coarseState_[static_cast<std::size_t>(i)].store(kCoarseUnmade, std::memory_order_relaxed);
    }
    all_.size = length;
    for (int i = 0; i < length; ++i) {
      all_.entry[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
  }

  // The first entry at the smallest squared distance.
  [[gnu::always_inline]] int nearest(int red, int green, int blue) {
    const std::size_t box = BoxOf(red, green, blue);
    std::atomic<std::uint8_t>& slot = fine_[box];
    std::uint8_t at = slot.load(std::memory_order_acquire);
    // A box's answers and its block are at the box's own place, so that
    // their addresses do not wait for the box's state.
    if (at != kDirect) {
      at = at == kUnmade ? makeFine(slot, box) : at;
      if (at == kAnswerBox) {
        return answers_[box * kFineColours + ColourIn(red, green, blue)];
      }
      if (at == kMaking) [[unlikely]] {
        // Another thread is making the box.
        return NearestPaletteEntry(palette_, all_.size, red, green, blue);
      }
    }
    const Words r = Words{} + static_cast<std::uint16_t>(red), g = Words{} + static_cast<std::uint16_t>(green),
                b = Words{} + static_cast<std::uint16_t>(blue);
    Lanes best;
    Keys(direct_[box], r, g, b, best);
    // The smallest key, halving the lanes three times.
    HalfLanes half = __builtin_shufflevector(best, best, 0, 1, 2, 3),
              high = __builtin_shufflevector(best, best, 4, 5, 6, 7);
    half = high < half ? high : half;
    high = __builtin_shufflevector(half, half, 2, 3, 0, 1);
    half = high < half ? high : half;
    high = __builtin_shufflevector(half, half, 1, 0, 3, 2);
    half = high < half ? high : half;
    return half[0] & 255;
  }

 private:
  static std::size_t BoxOf(int red, int green, int blue) {
    return (static_cast<std::size_t>(red >> kFineShift) * kFineSide + static_cast<std::size_t>(green >> kFineShift)) *
               kFineSide +
           static_cast<std::size_t>(blue >> kFineShift);
  }
  // A box's state: unmade, being made by a thread, its block of candidates
  // at its place in direct_, or its 512 answers at its place in answers_.
  static constexpr std::uint8_t kUnmade = 0, kMaking = 1, kDirect = 2, kAnswerBox = 3;
  static constexpr int kCoarseUnmade = 0, kCoarseMaking = 1, kCoarseMade = 2;

  static std::size_t ColourIn(int red, int green, int blue) {
    constexpr int kMask = (1 << kFineShift) - 1;
    return static_cast<std::size_t>(((red & kMask) << (2 * kFineShift)) | ((green & kMask) << kFineShift) |
                                    (blue & kMask));
  }

  // The fine box's state once made, by this thread if it claims the box
  // first; else the state another thread has given it (perhaps kMaking).
  [[gnu::noinline]] std::uint8_t makeFine(std::atomic<std::uint8_t>& slot, std::size_t box) {
    std::uint8_t state = kUnmade;
    if (!slot.compare_exchange_strong(state, kMaking, std::memory_order_acquire)) {
      return state;
    }
    const int b = static_cast<int>(box % kFineSide), g = static_cast<int>(box / kFineSide % kFineSide),
              r = static_cast<int>(box / kFineSide / kFineSide);
    constexpr int kUp = kCoarseShift - kFineShift;
    const std::array<int, 3> coarseLo = {(r >> kUp) << kCoarseShift, (g >> kUp) << kCoarseShift,
                                         (b >> kUp) << kCoarseShift};
    const std::size_t c =
        (static_cast<std::size_t>(r >> kUp) * kCoarseSide + static_cast<std::size_t>(g >> kUp)) * kCoarseSide +
        static_cast<std::size_t>(b >> kUp);
    // The coarse list is made once, by the first thread to claim it; a thread
    // that finds it being made works from a copy of its own.
    EntryList own;
    const EntryList* coarse = &coarse_[c];
    int coarseState = coarseState_[c].load(std::memory_order_acquire);
    if (coarseState != kCoarseMade) {
      if (coarseState == kCoarseUnmade &&
          coarseState_[c].compare_exchange_strong(coarseState, kCoarseMaking, std::memory_order_acquire)) {
        Narrow(palette_, all_, coarseLo, 1 << kCoarseShift, coarse_[c]);
        coarseState_[c].store(kCoarseMade, std::memory_order_release);
      } else if (coarseState != kCoarseMade) {
        Narrow(palette_, all_, coarseLo, 1 << kCoarseShift, own);
        coarse = &own;
      }
    }
    const std::array<int, 3> lo = {r << kFineShift, g << kFineShift, b << kFineShift};
    EntryList list;
    Narrow(palette_, *coarse, lo, 1 << kFineShift, list);
    Prune(palette_, lo, 1 << kFineShift, list);
    std::uint8_t made = kDirect;
    if (list.size > kBlockCandidates) {
      AnswerBox(palette_, list, lo, answers_.get() + box * kFineColours);
      made = kAnswerBox;
    } else {
      CandidateBlock& to = direct_[box];
      for (std::size_t lane = 0; lane < kBlockCandidates; ++lane) {
        // Short lists are padded with their last candidate, which changes
        // no answer.
        const int index = list.entry[std::min(lane, static_cast<std::size_t>(list.size - 1))];
        to.red[lane] = palette_[index].rgbRed;
        to.green[lane] = palette_[index].rgbGreen;
        to.blue[lane] = palette_[index].rgbBlue;
        to.index[lane] = static_cast<std::int16_t>(index);
      }
    }
    slot.store(made, std::memory_order_release);
    return made;
  }

  const RgbQuad* palette_;
  EntryList all_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> fine_;
  std::unique_ptr<std::atomic<int>[]> coarseState_;
  std::unique_ptr<EntryList[]> coarse_;
  std::unique_ptr<CandidateBlock[]> direct_;
  std::unique_ptr<std::uint8_t[]> answers_;
};

// The light (0 ... 1) of an sRGB value c (0 ... 1).
double LinearOf(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// The byte value a light rounds to on the sRGB curve, before the own lights
// of the byte values are pinned.
int RoundedByte(int light) {
  const double l = static_cast<double>(light) / kLightTop;
  const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::clamp(std::lround(c * 255.0), 0L, 255L));
}
// Light in 0 ... 65535 of each byte value (the sRGB curve), and back: the
// byte value of a light, rounded on the sRGB curve. Every byte value's own
// light comes back as that byte.
struct LightTables {
  std::array<std::int32_t, 256> light{};
  std::vector<std::uint8_t> byte = std::vector<std::uint8_t>(kLightTop + 1);
  LightTables() {
    for (int v = 0; v < 256; ++v) {
      light[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(std::lround(LinearOf(v / 255.0) * kLightTop));
    }
    // The rounded byte only grows with the light, so the table is runs of
    // equal bytes: each run's start is found from the curve's light halfway
    // between two byte values and settled by the rounding itself, a few
    // curve evaluations per byte value instead of one per light.
    int from = 0;
    for (int v = 1; v <= 256; ++v) {
      int to = kLightTop + 1;  // the first light that rounds to v or more
      if (v < 256) {
        to = std::clamp(static_cast<int>(LinearOf((v - 0.5) / 255.0) * kLightTop), from, kLightTop);
        while (to > from && RoundedByte(to - 1) >= v) {
          --to;
        }
        while (to <= kLightTop && RoundedByte(to) < v) {
          ++to;
        }
      }
      std::fill(byte.begin() + from, byte.begin() + to, static_cast<std::uint8_t>(v - 1));
      from = to;
    }
    for (int v = 0; v < 256; ++v) {
      byte[static_cast<std::size_t>(light[static_cast<std::size_t>(v)])] = static_cast<std::uint8_t>(v);
    }
  }
};

const LightTables& Lights() {
  static const LightTables tables;
  return tables;
}

// The picture is diffused in bands of kBandRows rows that do not depend on
// one another, so that threads can share them and the bytes stay the same
// for any number of threads. A band after the first starts kLeadRows rows
// before its own and draws nothing there: by its first row its error has
// settled as in one pass over the whole picture, so no seam shows. Its first
// lead row starts from a fixed noise rather than no error: a row of equal
// errors would grow into a row of equal outliers further on, in gradients.
// The noise grows with the pixel's distance from the palette: none where the
// palette holds the colour, which is so drawn exactly, and little in dark
// parts, where a large error would take many rows to settle.
constexpr std::int32_t kBandRows = 64;
constexpr std::int32_t kLeadRows = 16;

// The palette's colours, each with its first entry: whether a pixel is a
// palette colour, and which entry it is drawn as, in a probe or two of a
// small table rather than through the nearest boxes (which would be made
// for every colour of the picture).
class ExactColours {
 public:
  ExactColours(const RgbQuad* palette, int length) {
    key_.fill(kNone);
    for (int i = 0; i < length; ++i) {
      const std::uint32_t colour = Colour(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue);
      std::size_t at = Slot(colour);
      while (key_[at] != kNone && key_[at] != colour) {
        at = (at + 1) % kSlots;
      }
      if (key_[at] == kNone) {
        key_[at] = colour;
        index_[at] = static_cast<std::uint8_t>(i);
      }
    }
  }

  // The first entry of the colour, or -1 where the palette does not hold it.
  [[nodiscard]] int find(int red, int green, int blue) const {
    const std::uint32_t colour = Colour(red, green, blue);
    for (std::size_t at = Slot(colour); key_[at] != kNone; at = (at + 1) % kSlots) {
      if (key_[at] == colour) {
        return index_[at];
      }
    }
    return -1;
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // at most a quarter full
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  static std::uint32_t Colour(int red, int green, int blue) {
    return static_cast<std::uint32_t>((red << 16) | (green << 8) | blue);
  }
  static std::size_t Slot(std::uint32_t colour) { return (colour * 2654435761U) >> 22; }
  std::array<std::uint32_t, kSlots> key_{};
  std::array<std::uint8_t, kSlots> index_{};
};

// What every band works with.
struct Pass {
  const std::uint8_t* source;
  std::int32_t width, height;
  std::uint8_t* output;
  std::size_t srcStride, dstStride;
  bool nibbles;
  const RgbQuad* palette;
  const ExactColours* exact;
  std::array<Light, 256> entryLight;  // the light of each palette entry
};

// The starting error of a band's first lead row (row start), in 1/16 units:
// per channel uniform in -r ... r, where r is kLeadNoiseScale times the
// pixel's largest difference in light from its nearest entry (at most
// kDiffusionErrorLimit), from a generator seeded with the row.
constexpr std::int32_t kLeadNoiseScale = 8;
HUETRIM_VECTOR_CLONES void LeadNoise(const Pass& pass, NearestBoxes& boxes, std::int32_t start, Light* errors) {
  const std::int32_t* const light = Lights().light.data();
  const std::uint8_t* const p = pass.source + static_cast<std::size_t>(start - 1) * pass.srcStride;
  std::uint32_t seed = static_cast<std::uint32_t>(start) * 2654435761U;
  for (std::int32_t x = 0; x < pass.width; ++x) {
    const std::uint8_t* const px = p + 3 * x;
    const Light own = Light{light[px[2]], light[px[1]], light[px[0]], 0};
    const Light& entry = pass.entryLight[static_cast<std::size_t>(boxes.nearest(px[2], px[1], px[0]))];
    std::int32_t off = 0;
    for (int c = 0; c < 3; ++c) {
      off = std::max(off, std::abs(own[c] - entry[c]));
    }
    const std::int32_t reach = std::min(kDiffusionErrorLimit, kLeadNoiseScale * off);
    for (int c = 0; c < 3; ++c) {
      seed = seed * 1664525U + 1013904223U;
      errors[x + 1][c] =
          16 * (static_cast<std::int32_t>((seed >> 8) % static_cast<std::uint32_t>(2 * reach + 1)) - reach);
    }
  }
}

// One band under way: its rows first ... last (1-based, bottom-up), the row
// it is at, its work rows for the errors (width + 2 pixels each: a spare
// pixel at each end so that the neighbours of the first and last need no
// test) and for the indices of a row (width + 1).
struct Band {
  std::int32_t first = 0, last = -1, y = 0;
  Light* current = nullptr;
  Light* next = nullptr;
  std::uint8_t* indices = nullptr;
};

// Writes the indices of a row (1-based, bottom-up) into the output.
void WriteRow(const Pass& pass, std::uint8_t* indices, std::int32_t y) {
  std::uint8_t* const row = pass.output + static_cast<std::size_t>(y - 1) * pass.dstStride;
  std::size_t used = static_cast<std::size_t>(pass.width);
  if (pass.nibbles) {
    // Odd columns in the high nibble, the following even column in the
    // low one; an odd width leaves a low nibble of 0.
    indices[pass.width] = 0;
    used = (static_cast<std::size_t>(pass.width) + 1) / 2;
    for (std::size_t i = 0; i < used; ++i) {
      row[i] = static_cast<std::uint8_t>((indices[2 * i] << 4) | (indices[2 * i + 1] & 15));
    }
  } else {
    std::copy_n(indices, used, row);
  }
  std::fill(row + used, row + pass.dstStride, std::uint8_t{0});
}

// Where every pixel of a band, its lead rows included, is a palette colour,
// no error ever arises (nor noise, which is zero at such pixels): each pixel
// is drawn as the first entry of its own colour. Given rows first ... last,
// this writes rows from `from` on so, without the diffusion's work, and
// returns true; else it stops at the first other colour and returns false,
// and the diffusion writes those rows anew.
HUETRIM_VECTOR_CLONES bool DrawnExactly(const Pass& pass, std::int32_t first, std::int32_t last, std::int32_t from,
                                        std::uint8_t* indices) {
  for (std::int32_t y = first; y <= last; ++y) {
    const std::uint8_t* px = pass.source + static_cast<std::size_t>(y - 1) * pass.srcStride;
    // Such pictures mostly repeat a colour: its index is kept.
    int red = -1, green = -1, blue = -1, index = 0;
    for (std::int32_t x = 0; x < pass.width; ++x, px += 3) {
      if (px[2] != red || px[1] != green || px[0] != blue) {
        red = px[2];
        green = px[1];
        blue = px[0];
        index = pass.exact->find(red, green, blue);
        if (index < 0) {
          return false;
        }
      }
      indices[x] = static_cast<std::uint8_t>(index);
    }
    if (y >= from) {
      WriteRow(pass, indices, y);
    }
  }
  return true;
}

// One band's row under way: its pixels, its errors from the row before and
// for the row after, its indices, and the error passed on to the pixel
// ahead, kept apart rather than added to that pixel's slot, so that the
// pixel ahead need not wait for the slot.
struct BandRow {
  const std::uint8_t* source;
  Light* current;
  Light* next;
  std::uint8_t* indices;
  Light ahead;
};

// What a pixel step reads besides its band: the light tables, the entries'
// lights and the nearest boxes.
struct StepTables {
  const std::int32_t* light;
  const std::uint8_t* byte;
  const Light* entryLight;
  NearestBoxes* boxes;
};

// Draws the pixel x of a row taken in direction kDir (1 forwards, -1
// backwards) and passes its error on, as light in sixteenths.
template <std::ptrdiff_t kDir>
[[gnu::always_inline]] inline void DiffusePixel(const StepTables& t, BandRow& b, std::ptrdiff_t x) {
  const Light top = {kLightTop, kLightTop, kLightTop, 0};
  const Light limit = {kDiffusionErrorLimit, kDiffusionErrorLimit, kDiffusionErrorLimit, 0};
  // Pixels are stored blue, green, red; the light red, green, blue.
  const std::uint8_t* const px = b.source + 3 * x;
  Light target = Light{t.light[px[2]], t.light[px[1]], t.light[px[0]], 0} + ((b.current[x + 1] + b.ahead + 8) >> 4);
  target = target < 0 ? 0 : target;
  target = target > top ? top : target;
  const int index = t.boxes->nearest(t.byte[target[0]], t.byte[target[1]], t.byte[target[2]]);
  b.indices[x] = static_cast<std::uint8_t>(index);
  Light error = target - t.entryLight[index];
  error = error < -limit ? -limit : error;
  error = error > limit ? limit : error;
  Light* const below = b.next + x + 1;
  b.ahead = 7 * error;
  below[-kDir] += 3 * error;
  below[0] += 5 * error;
  below[kDir] += error;
}

// Diffuses one row of each of kCount bands (1 or 2) taken the same way,
// pixel by pixel side by side: each pixel waits on the one before it in its
// band, so that the processor works on the other band's pixel meanwhile.
template <std::ptrdiff_t kDir, int kCount>
[[gnu::always_inline]] inline void DiffuseRow(const StepTables& t, std::int32_t width, BandRow& first,
                                              BandRow& second) {
  BandRow a = first, b = second;
  a.ahead = Light{};
  b.ahead = Light{};
  for (std::ptrdiff_t n = 0; n < width; ++n) {
    const std::ptrdiff_t x = kDir == 1 ? n : width - 1 - n;
    DiffusePixel<kDir>(t, a, x);
    if constexpr (kCount == 2) {
      DiffusePixel<kDir>(t, b, x);
    }
  }
}

// Diffuses the bands (kPairBands at most, some perhaps empty) side by side,
// row by row.
constexpr int kPairBands = 2;
HUETRIM_VECTOR_CLONES void DiffuseBands(const Pass& pass, NearestBoxes& boxes, std::array<Band, kPairBands>& bands) {
  const LightTables& lights = Lights();
  const StepTables tables{lights.light.data(), lights.byte.data(), pass.entryLight.data(), &boxes};
  const std::int32_t width = pass.width;
  const std::size_t slots = static_cast<std::size_t>(width) + 2;
  std::int32_t rows = 0;
  for (Band& b : bands) {
    if (b.last < b.first || DrawnExactly(pass, std::max(1, b.first - kLeadRows), b.last, b.first, b.indices)) {
      b.y = b.last + 1;  // nothing (more) to do
      continue;
    }
    std::fill_n(b.current, slots, Light{});
    std::fill_n(b.next, slots, Light{});
    b.y = std::max(1, b.first - kLeadRows);
    if (b.y > 1) {
      LeadNoise(pass, boxes, b.y, b.current);
    }
    rows = std::max(rows, b.last - b.y + 1);
  }
  const auto rowOf = [&](const Band& b) {
    return BandRow{pass.source + static_cast<std::size_t>(b.y - 1) * pass.srcStride, b.current, b.next, b.indices, {}};
  };
  // Rows are taken alternately forwards and backwards.
  const auto forwards = [](const Band& b) { return (b.y & 1) == 1; };
  const auto single = [&](const Band& b) {
    BandRow row = rowOf(b);
    if (forwards(b)) {
      DiffuseRow<1, 1>(tables, width, row, row);
    } else {
      DiffuseRow<-1, 1>(tables, width, row, row);
    }
  };
  for (std::int32_t r = 0; r < rows; ++r) {
    Band& a = bands[0];
    Band& b = bands[1];
    const bool activeA = a.y <= a.last, activeB = b.y <= b.last;
    if (activeA && activeB && forwards(a) == forwards(b)) {
      BandRow rowA = rowOf(a), rowB = rowOf(b);
      if (forwards(a)) {
        DiffuseRow<1, 2>(tables, width, rowA, rowB);
      } else {
        DiffuseRow<-1, 2>(tables, width, rowA, rowB);
      }
    } else {
      if (activeA) {
        single(a);
      }
      if (activeB) {
        single(b);
      }
    }
    for (Band* band : {&a, &b}) {
      if (band->y > band->last) {
        continue;
      }
      std::swap(band->current, band->next);
      std::fill_n(band->next, slots, Light{});
      const std::int32_t y = band->y++;
      if (y >= band->first) {
        WriteRow(pass, band->indices, y);
      }
    }
  }
}

}  // namespace

std::int32_t LightOfByte(int value) {
  return Lights().light[static_cast<std::size_t>(std::clamp(value, 0, 255))];
}

std::uint8_t ByteOfLight(int light) {
  return Lights().byte[static_cast<std::size_t>(std::clamp(light, 0, kLightTop))];
}

bool DiffusePixels(QuantiserSession& s, const std::uint8_t* source, std::int32_t width, std::int32_t height,
                   std::uint8_t* output, RgbQuad* colourTable) {
  const bool nibbles = s.outputBits == 4;
  const ExactColours paletteColours(s.palette.data(), std::max(1, s.paletteLength));
  Pass pass{source,
            width,
            height,
            output,
            static_cast<std::size_t>(RowStride(width, 24)),
            static_cast<std::size_t>(RowStride(width, nibbles ? 4 : 8)),
            nibbles,
            s.palette.data(),
            &paletteColours,
            {}};
  const std::array<std::int32_t, 256>& light = Lights().light;
  for (std::size_t i = 0; i < 256; ++i) {
    const RgbQuad& e = s.palette[i];
    pass.entryLight[i] = Light{light[e.rgbRed], light[e.rgbGreen], light[e.rgbBlue], 0};
  }
  const int bands = static_cast<int>((height + kBandRows - 1) / kBandRows);
  const int chunks = (bands + kPairBands - 1) / kPairBands;
  const int workers = std::min(EngineThreads(), chunks);
  try {
    NearestBoxes boxes(s.palette.data(), std::max(1, s.paletteLength));
    const std::size_t slots = static_cast<std::size_t>(width) + 2;
    const auto perWorker = static_cast<std::size_t>(workers) * kPairBands;
    std::vector<std::uint8_t> indices((slots - 1) * perWorker);
    // A picture of palette colours only (every band then drawn exactly) is
    // drawn in short runs of rows that the threads share evenly.
    constexpr std::int32_t kExactRows = 16;
    const ChunkOutcome exact =
        RunChunks(workers, static_cast<int>((height + kExactRows - 1) / kExactRows),
                  [&](int chunk, int worker) {
                    const std::int32_t first = chunk * kExactRows + 1;
                    return DrawnExactly(pass, first, std::min(height, first + kExactRows - 1), first,
                                        indices.data() + (slots - 1) * static_cast<std::size_t>(worker) * kPairBands);
                  },
                  {});
    const std::int32_t rowsPerChunk = kBandRows * kPairBands;
    if (exact == ChunkOutcome::done) {
      s.report(qpConvert, height, height);
    } else {
      // Left unset: each band clears its own rows, on its own thread.
      const auto errors = std::make_unique_for_overwrite<Light[]>(slots * 2 * perWorker);
      RunChunks(
          workers, chunks,
          [&](int chunk, int worker) {
            std::array<Band, kPairBands> pair;
            for (std::size_t k = 0; k < kPairBands; ++k) {
              const std::size_t w = static_cast<std::size_t>(worker) * kPairBands + k;
              Band& b = pair[k];
              b.first = (chunk * kPairBands + static_cast<int>(k)) * kBandRows + 1;
              b.last = std::min(height, b.first + kBandRows - 1);
              b.current = errors.get() + slots * 2 * w;
              b.next = b.current + slots;
              b.indices = indices.data() + (slots - 1) * w;
            }
            DiffuseBands(pass, boxes, pair);
            return true;
          },
          // The rows of the chunks done, which only grows.
          [&](int done) { return s.report(qpConvert, std::min(height, done * rowsPerChunk), height); });
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!s.stopped) {
    WriteColourTable(s, colourTable);
  }
  return true;
}

}  // namespace huetrim
