// Refined palette: after the selection has chosen the palette, its free
// entries (every entry after the presets) are improved on the counted
// colours by weighted k-means: each counted colour, weighted by its count,
// goes to its nearest entry, each free entry moves to the mean of its
// colours (far colours pulling less), and between these steps the entry whose
// colours cost least to hand to a neighbour is moved into the cluster with
// the largest spread. Entries left without colours are re-seeded on the
// colours with the largest error, so the palette uses all N entries whenever
// at least N colours were counted. It stops when an iteration gains less than
// a small share of the error, and never ends with more squared error in RGB
// than the selection's palette.
//
// Without ordered dithering it measures closer to what the eye sees than
// RGB does: lightness differences count less than differences of hue, and
// saturated colours less than nearly neutral ones. Each counted colour then
// maps to the entry of least CIEDE2000 plus a share of the squared RGB
// distance; each entry moves to the RGB mean of its colours where that does
// not raise their CIEDE2000, and the colours are mapped once more. Should
// that mapping have more squared error in RGB than the selection's palette,
// each colour goes to its nearest entry in RGB instead. With many colours (a photo's
// tens of thousands) most iterations run on the colours merged in bins of
// 4 x 4 x 4 levels, whose means are exact, and the last few on the colours
// themselves.
//
// Preset entries (and the system colours among them) keep their positions
// and their values. With ordered dithering every free entry stays inside the
// grid cell it starts in, and new entries go only to cells without one: the
// ordered dither draws one colour per cell.
//
// Memory: the counted colours are copied (22 bytes each, at most one per
// counter of the memory budget) before the selection consumes the counters;
// the refinement keeps 8 more bytes per colour while it works, and without
// ordered dithering a second copy in its own measure (26 bytes per colour)
// and the binned colours (at most as many again, twice that for a moment
// while the threads' lists of them are joined), and for the final mapping
// 24 bytes per colour more (CIELAB and difference, a copy of the entries).
// These live from the start
// of the selection to the end of the refinement and are not counted in the
// budget.
#pragma once

#include "quant/session.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace huetrim {

inline constexpr std::size_t kBlocks = 512;  // 8 x 8 x 8 blocks of 2 x 2 x 2 grid cells

// An allocator whose vectors leave new elements of resize() uninitialised.
// The per-colour lists are large (megabytes for a photo) and every element
// is written by a pass on the engine's threads: without the zeroing, the
// memory's first touch is spread over those threads instead of costing the
// caller's thread the time of every fresh page.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// The counted colours of a session, in 0 ... 255 units at the centre of
// their levels, with their counts and their counters' places; grouped by
// eighths of grid cells.
struct CountedColours {
  UninitVector<float> red, green, blue, weight;
  // Per colour, in the refinement's own copy only: how much its differences
  // are seen (empty: 1 for every colour).
  UninitVector<float> importance;
  UninitVector<std::uint16_t> counter;  // index in its cell's counter table
  // Per group: its first colour (groupStart has one more element, the end),
  // the bounds of its colours and of its cell's colours, and its grid cell.
  // The groups of a cell follow each other.
  std::vector<std::uint32_t> groupStart;
  std::vector<std::array<float, 6>> groupBox;  // lo red, green, blue, hi red, green, blue
  std::vector<std::array<float, 6>> groupCellBox;
  std::vector<std::int16_t> groupCell;
  // Blocks of 2 x 2 x 2 grid cells: each group's block and every block's
  // bounds (lo above hi for a block without colours).
  std::vector<std::int16_t> groupBlock;
  std::vector<std::array<float, 6>> blockBox;
  bool complete = false;  // false when the memory could not be had

  [[nodiscard]] std::size_t size() const noexcept { return weight.size(); }
};

// Copies the counted colours out of the counter tables; call it before the
// selection, which consumes the counts. Incomplete (empty) when the memory
// cannot be had; the refinement is then left out.
CountedColours TakeCountedColours(const QuantiserSession& session);

struct RefinedPalette {
  bool valid = false;                  // false: keep the selection's palette
  bool tablesBuilt = false;            // the nearest-colour entries are written (undithered output)
  std::array<RgbQuad, 256> colours{};  // the refined palette in 0 ... 255
};

// Refines the selection's palette (levels, session.palette) on the counted
// colours. When it returns a valid palette, the session's palette (levels),
// its length, CellEntries, PaletteOrder and CellRange describe the refined
// palette, ready for the mapping tables, and the result holds the same
// palette in 0 ... 255 for the pixel pass; for undithered output it has also
// written every counter's nearest entry (tablesBuilt), each counted colour
// measured against the whole palette. Otherwise the session is left as the
// selection made it. A stop request ends it at once (stop flag set).
RefinedPalette RefinePalette(QuantiserSession& session, const CountedColours& counted);

// CIELAB (D65 white) of a colour given as sRGB in 0 ... 255.
struct LabColour {
  double l, a, b;
};
LabColour LabOf(float red, float green, float blue) noexcept;

// The CIEDE2000 colour difference (weights kL = kC = kH = 1), the measure
// that best matches how different two close colours look. Undithered, the
// refinement gives each counted colour the entry of least CIEDE2000 plus a
// share of the squared RGB distance, so that the result looks close to the
// picture and also stays close to it sample by sample.
double Ciede2000(const LabColour& p, const LabColour& q) noexcept;

// The weighted squared error of the counted colours against a palette in
// 0 ... 255, each colour measured to its nearest entry.
double PaletteError(const CountedColours& counted, const RgbQuad* palette, int length);

}  // namespace huetrim
