// The colour-reduction engine: its single session state and the operations
// that run it.
//
// The engine reduces a DibImage of 1, 4, 8 or 24 bits per pixel to a 4-bit or
// 8-bit palette image in four stages: counting the colours into a two-level
// histogram (histogram.h), choosing the palette (selection.h), turning every
// counted colour into a palette reference or a dither mix and mapping the
// pixels (mapping.h). QtsQuantize runs the whole chain on one image; the
// session operations QtsInit, QtsCount, QtsReduce, QtsMap and QtsFree split it
// into steps so that several images can share one palette.
//
// Every operation reports through a ProgressCallback: (phase, position,
// maximum, used colours, possible colours, memory percent). Position 0 marks
// the start of a phase and carries its maximum; a nonzero answer asks the
// engine to stop, which it does at once: the running step ends as stopped and
// its output is freed. The caller's blocks are only read, never changed.
#pragma once

#include "image/dib.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace huetrim {

enum QuantPhase : std::int32_t {
  qpStart = 0,     // a run or session step begins
  qpCount = 1,     // counting the colours
  qpSelect = 2,    // choosing the palette
  qpAllocate = 3,  // building the mapping tables
  qpConvert = 4,   // mapping the pixels
  qpFinish = 5,    // the run or step is over
};

// (phase, position, maximum, used colours, possible colours, memory percent);
// nonzero asks the engine to stop.
using ProgressCallback = std::function<std::int32_t(std::int32_t phase, std::int32_t position, std::int32_t maximum,
                                                    std::int32_t used, std::int32_t possible, std::int32_t percent)>;

// One colour of a preset list: red, green, blue, flags (flags 0).
struct PaletteEntry {
  std::uint8_t peRed;
  std::uint8_t peGreen;
  std::uint8_t peBlue;
  std::uint8_t peFlags;
};
static_assert(sizeof(PaletteEntry) == 4);

// Room of the preset block: 64 user colours plus the 20 system colours, and
// one spare entry.
inline constexpr std::size_t kPresetRoom = 85;
// The engine takes at most this many presets from a list.
inline constexpr std::size_t kMaxPresets = 84;

// A preset list in the layout of a Windows LOGPALETTE: version 0x300, the
// number of entries in use, then the entries. The block the program keeps its
// preset colours in has exactly this layout.
struct PresetList {
  std::uint16_t palVersion = 0x300;
  std::uint16_t palNumEntries = 0;
  std::array<PaletteEntry, kPresetRoom> palPalEntry{};
};
static_assert(sizeof(PresetList) == 4 + 4 * kPresetRoom);

inline constexpr int kGridCells = 4096;  // 16 x 16 x 16 cells, indexed [red][green][blue]

// A cell's counters: w^3 signed 16-bit values, -1 for a colour never seen.
struct CounterTableDeleter {
  void operator()(std::int16_t* p) const noexcept;
};
using CountTable = std::unique_ptr<std::int16_t[], CounterTableDeleter>;

// Options beside the engine's own palette selection and ordered dither, both
// off by default (the engine's output is then exactly what it was without
// them).
//   refine: after the selection, the palette's free entries are improved on
//     the counted colours (refine.h); preset entries stay where they are.
//   ditherMethod: with dithering on, 0 draws the ordered dither of the
//     mapping tables, 1 diffuses each pixel's error to its neighbours
//     (diffusion.h).
struct QualityOptions {
  bool refine = false;
  int ditherMethod = 0;
};
inline constexpr int kDitherOrdered = 0;
inline constexpr int kDitherDiffusion = 1;

struct CellSpan {
  std::uint8_t first;
  std::uint8_t last;
};

// The engine's whole state: the settings of the run, the tables of every
// stage, the palette and the stop flag.
struct QuantiserSession {
  // Settings.
  int outputBits = 8;     // 4 or 8
  int precisionBits = 7;  // 4 ... 8, lowered by the one-shot fall-back
  int colourCount = 256;  // N, limited to 2^outputBits
  std::uint16_t memoryKb = 4096;
  bool dither = false;     // ordered dithering (tables of mixes)
  bool diffusion = false;  // error diffusion instead (then dither is false)
  bool refine = false;     // refined palette after the selection
  int presetCount = 0;
  std::array<PaletteEntry, kMaxPresets> presets{};
  ProgressCallback progress;
  bool stopped = false;

  // Derived from the precision.
  int levels = 128;            // L = 2^bits
  int cellWidth = 8;           // w = L / 16
  int countersPerTable = 512;  // w^3
  std::int32_t possibleColours = 1 << 21;

  // Counting tables.
  std::array<CountTable, kGridCells> grid;
  std::array<std::int32_t, kGridCells> cellTotal{};
  std::array<std::int16_t, kGridCells> cellDistinct{};
  int tableCount = 0;
  std::int32_t distinctColours = 0;

  // Selection and mapping tables.
  std::array<RgbQuad, 256> palette{};
  int paletteLength = 0;
  // The palette in levels, kept when the mapping tables are built: colours
  // worked out later are measured against it.
  std::array<RgbQuad, 256> paletteLevels{};
  std::array<std::int16_t, kGridCells> cellEntries{};
  std::array<std::uint8_t, 256> paletteOrder{};
  std::array<CellSpan, kGridCells> cellRange{};

  // Mapping entries worked out while mapping colours that no counting pass
  // saw (session images that were not counted); same layout as the counters.
  std::array<CountTable, kGridCells> lateGrid;
  // Dither mode: the pair of a cell without own colour and without counters,
  // worked out when one of its colours is first mapped.
  std::array<bool, kGridCells> latePairReady{};

  // Session lifecycle (the one-shot run keeps it closed).
  enum class Stage { closed, counting, reduced, spent };
  Stage stage = Stage::closed;

  // Sets the precision and the values derived from it.
  void setPrecision(int bits) noexcept;
  // Frees every counter table (also those made while mapping).
  void releaseTables() noexcept;
  // Empties the selection tables: no entries, every range 0xFF, black palette.
  void resetSelection() noexcept;
  // Counter memory in use as a percentage of the budget, as shown while counting.
  [[nodiscard]] std::int32_t memoryPercent() const noexcept;
  // Calls the progress callback if there is one; a nonzero answer sets the
  // stop flag. Returns true while the run may go on.
  bool report(std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t used = 0,
              std::int32_t possible = 0, std::int32_t percent = 0);
};

// An image given as the bytes of its two blocks: the info block (header and
// colour table) and the pixel rows. Lets a caller whose pixels are not in a
// movable block (a mapped bitmap file) hand them to the engine as they lie.
struct DibBytes {
  const std::uint8_t* info = nullptr;
  std::size_t infoBytes = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t pixelBytes = 0;
};

// The bytes of a pair of live blocks; empty (null info) when either handle is
// not a live block. The blocks must stay locked, or at least alive, while the
// bytes are used: their data do not move.
DibBytes BytesOf(HGLOBAL info, HGLOBAL bits) noexcept;

// The process-wide session that the Qts operations use.
QuantiserSession& TheQuantiserSession();

// One-shot reduction of the image (info, bits) to a palette image of
// outputBits (4 or 8) bits per pixel. On success result holds the new pair;
// on failure or stop result is empty. Fails at once, calling nothing, when
// the output bits or the precision (4 ... 8) are out of range, the image is
// not a valid uncompressed 1/4/8/24-bit pair, or a session is open.
// With dithering on, quality.ditherMethod chooses between the ordered dither
// and error diffusion; quality.refine refines the palette.
bool QtsQuantize(HGLOBAL info, HGLOBAL bits, int outputBits, int precisionBits, std::uint16_t colourCount,
                 std::uint16_t memoryKb, bool dither, const PresetList* presets, const ProgressCallback& progress,
                 DibImage& result, const QualityOptions& quality = {});

// QtsQuantize on an image given by its bytes, which are only read.
bool QuantizeImageBytes(const DibBytes& image, int outputBits, int precisionBits, std::uint16_t colourCount,
                        std::uint16_t memoryKb, bool dither, const PresetList* presets,
                        const ProgressCallback& progress, DibImage& result, const QualityOptions& quality = {});

// Opens a session (closing one left open). Returns false, opening nothing,
// only when the output bits or the precision are out of range.
bool QtsInit(int outputBits, int precisionBits, std::uint16_t colourCount, std::uint16_t memoryKb, bool dither,
             const PresetList* presets, const ProgressCallback& progress, const QualityOptions& quality = {});
// Adds an image to the session's histogram.
bool QtsCount(HGLOBAL info, HGLOBAL bits);
// Chooses the palette from everything counted and builds the mapping tables.
bool QtsReduce();
// Maps an image to the session's palette; result is empty on failure.
bool QtsMap(HGLOBAL info, HGLOBAL bits, DibImage& result);
// Releases the session's tables and closes it.
void QtsFree();

}  // namespace huetrim
