// Counting stage: how often every colour of a 24-bit image occurs, at 4 to 8
// bits per channel, in a 16 x 16 x 16 grid of cells whose counter tables are
// created only where pixels fall; and the engine's allocations, which tests
// can make fail.
#pragma once

#include "image/dib.h"
#include "quant/parallel.h"
#include "quant/session.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace huetrim {

enum class CountOutcome {
  done,      // every row counted, cell totals rebuilt
  budget,    // the counters reached the memory budget
  stopped,   // the progress callback asked to stop (stop flag set)
  noMemory,  // a counter table could not be allocated
};

// Grid cell of a colour: [red][green][blue] by the high four bits.
constexpr int GridCell(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return ((red >> 4) << 8) | ((green >> 4) << 4) | (blue >> 4);
}
constexpr int CellRed(int cell) {
  return cell >> 8;
}
constexpr int CellGreen(int cell) {
  return (cell >> 4) & 15;
}
constexpr int CellBlue(int cell) {
  return cell & 15;
}

// Index of a colour's counter inside its cell's table at the given precision.
constexpr int CounterIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue, int bits) {
  const int shift = 8 - bits;
  const int w = 1 << (bits - 4);
  return ((((red & 15) >> shift) * w) + ((green & 15) >> shift)) * w + ((blue & 15) >> shift);
}

// The same two numbers for the bytes blue, green, red of a pixel at a fixed
// precision, for the per-pixel loops.
template <int BITS>
inline int CellNumber(unsigned b, unsigned g, unsigned r) {
  return static_cast<int>(((r & 0xF0u) << 4) | (g & 0xF0u) | (b >> 4));
}
template <int BITS>
inline int SubIndex(unsigned b, unsigned g, unsigned r) {
  constexpr unsigned shift = 8 - BITS;
  constexpr unsigned k = BITS - 4;  // log2 of the cell width
  return static_cast<int>((((r & 15u) >> shift) << (2 * k)) | (((g & 15u) >> shift) << k) | ((b & 15u) >> shift));
}

// On x86 the engine's loops over many pixels or colours are compiled once per
// instruction set (wider vectors, byte shuffles), and the program picks the
// copy the processor runs when it starts; elsewhere there is one copy.
#if defined(__x86_64__) || defined(__i386__)
#define HUETRIM_VECTOR_CLONES [[gnu::target_clones("avx2", "ssse3", "default")]]
#else
#define HUETRIM_VECTOR_CLONES
#endif

// The grid cell (CellNumber) and the counter index (SubIndex) of count
// pixels of 24 bits (blue, green, red) at a fixed precision, for loops that
// then visit the tables pixel by pixel. Written so that the compiler can
// work on many pixels at once.
inline constexpr int kKeyChunk = 1024;  // pixels per call in the engine's passes
template <int BITS>
void PixelKeys(const std::uint8_t* pixels, int count, std::uint16_t* cells, std::uint16_t* subs) noexcept;

// Whether the caller looks at the counts of a pass that ran out of budget.
enum class PartialCounts {
  kept,       // yes: they are left as counting pixel by pixel in order leaves them
  discarded,  // no (the caller releases them): they may be left anyhow
};

// Adds the 24-bit pixels (bottom-up rows padded to 4 bytes) to the session's
// tables and, when every row is done, rebuilds every cell's total. Runs on
// EngineThreads() threads (parallel.h) with the same result for any count.
CountOutcome CountPass(QuantiserSession& session, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                       PartialCounts partial = PartialCounts::kept);

// Counting a picture while it is read, ahead of the session's pass: a
// program that reads a 24-bit picture in bands on the engine's threads counts
// each band as soon as it is in (while it is fresh in the cache), and offers
// the counts when every row is in. The next counting pass that counts these
// very pixels at the same precision and budget into a histogram that has
// counted nothing takes them instead of counting again; its result is
// exactly that of counting the pixels then. Any other pass drops them.
class AdvanceCount {
 public:
  struct Pass;  // the workers' counts (histogram.cpp)

  // Nothing counted ahead: the session's pass counts as usual.
  AdvanceCount() noexcept = default;

  // For the picture whose rows (bottom-up, padded to 4 bytes, 24 bits) arrive
  // at pixels, on the workers that the pass would use, at most mostWorkers
  // of them (the counts are the same for any number); empty (workers() 0)
  // when that is one or the counters cannot be had.
  static AdvanceCount Start(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, int precisionBits,
                            std::uint16_t memoryKb, int mostWorkers = kMaxEngineThreads);

  // The workers that may count: 0 … workers() - 1, one band at a time each.
  [[nodiscard]] int workers() const noexcept;

  // Counts rows y0 … y1 - 1 (storage order), which are in; false once the
  // counts are of no use (the budget is reached, the room used up), after
  // which nothing is counted and Offer drops them.
  bool countRows(int worker, std::int32_t y0, std::int32_t y1) noexcept;

  // Makes the room of the first counter tables the workers will take
  // present, on the calling thread: a thread that is idle while the rows
  // come then clears their fresh pages instead of the counting workers,
  // which would contend for them.
  void prepareTables() const noexcept;

  // Hands the counts to the next counting pass when every row was counted
  // once; drops them (and any counts offered before) otherwise.
  static void Offer(AdvanceCount count) noexcept;

  // The counts themselves, for the counting pass.
  [[nodiscard]] Pass* pass() const noexcept { return pass_.get(); }

 private:
  std::shared_ptr<Pass> pass_;
};

// A counter table of the given size with every counter -1; empty when the
// memory cannot be had.
CountTable NewCountTable(int counters) noexcept;

// A movable block for the engine's copies and results; empty when the memory
// cannot be had. With present false, a large block's pages are left for
// GlobalBlock::makePresent; pagesLeft (when given) tells whether they were,
// since a block prepared ahead (PrepareEngineBlock) comes with its pages.
GlobalBlock EngineBlock(std::size_t bytes, bool zero, bool present = true, bool* pagesLeft = nullptr) noexcept;

// Makes a block of bytes ready (present) on the calling thread, for the next
// EngineBlock of that very size to take: a program that knows the size of
// the result it will need lets an idle thread clear its fresh pages while it
// does other work. Replaces a block prepared before.
void PrepareEngineBlock(std::size_t bytes) noexcept;

namespace quant_testing {
// Makes the engine's allocations (counter tables, copies, results) fail once
// `successes` more of them have succeeded; a negative value lifts the limit.
void FailAllocationsAfter(long successes) noexcept;
}  // namespace quant_testing

}  // namespace huetrim
