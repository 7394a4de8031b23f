#include "quant/histogram.h"

#include "quant/parallel.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace huetrim {

namespace {

std::atomic<long> g_allocationsLeft{-1};  // negative: no limit

bool AllocationAllowed() noexcept {
  long left = g_allocationsLeft.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) {
      return true;
    }
    if (left == 0) {
      return false;
    }
    if (g_allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
}

}  // namespace

namespace quant_testing {
void FailAllocationsAfter(long successes) noexcept {
  g_allocationsLeft.store(successes < 0 ? -1 : successes);
}
}  // namespace quant_testing

namespace {

// Mappings that hold counter tables of the session (taken over from the
// workers of a pass on several threads), each with the number of owners it
// has: its arena while it lives, and every table the session took from it.
// A mapping goes when its last owner does.
class Mappings {
 public:
  // False when the record cannot be kept (no memory).
  bool add(void* base, std::size_t bytes) noexcept {
    try {
      std::lock_guard lock(mutex_);
      records_.push_back({reinterpret_cast<std::uintptr_t>(base), reinterpret_cast<std::uintptr_t>(base) + bytes, 1});
      live_.store(records_.size(), std::memory_order_release);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void addReferences(const void* base, long count) noexcept {
    std::lock_guard lock(mutex_);
    for (Record& r : records_) {
      if (r.begin == reinterpret_cast<std::uintptr_t>(base)) {
        r.owners += count;
      }
    }
  }

  // Drops one owner of the mapping that holds p; false when none holds it.
  bool drop(const void* p) noexcept {
    if (live_.load(std::memory_order_acquire) == 0) {
      return false;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(mutex_);
    for (auto r = records_.begin(); r != records_.end(); ++r) {
      if (at >= r->begin && at < r->end) {
        if (--r->owners == 0) {
          ::munmap(reinterpret_cast<void*>(r->begin), r->end - r->begin);
          records_.erase(r);
          live_.store(records_.size(), std::memory_order_release);
        }
        return true;
      }
    }
    return false;
  }

 private:
  struct Record {
    std::uintptr_t begin;
    std::uintptr_t end;
    long owners;
  };
  std::mutex mutex_;
  std::vector<Record> records_;
  std::atomic<std::size_t> live_{0};
};

// Made once and never destroyed, like the session whose tables it keeps.
Mappings& TheMappings() {
  static Mappings* const mappings = new Mappings;
  return *mappings;
}

}  // namespace

void CounterTableDeleter::operator()(std::int16_t* p) const noexcept {
  if (!TheMappings().drop(p)) {
    std::free(p);
  }
}

CountTable NewCountTable(int counters) noexcept {
  if (!AllocationAllowed()) {
    return {};
  }
  auto* p = static_cast<std::int16_t*>(std::malloc(sizeof(std::int16_t) * static_cast<std::size_t>(counters)));
  if (p == nullptr) {
    return {};
  }
  // Every byte 0xFF: every counter -1.
  std::memset(p, 0xFF, sizeof(std::int16_t) * static_cast<std::size_t>(counters));
  return CountTable(p);
}

namespace {

// A block made ready ahead of the pass that needs it (PrepareEngineBlock).
struct PreparedBlock {
  std::mutex mutex;
  GlobalBlock block;
  std::size_t bytes = 0;
};

PreparedBlock& ThePreparedBlock() {
  static PreparedBlock prepared;
  return prepared;
}

}  // namespace

GlobalBlock EngineBlock(std::size_t bytes, bool zero, bool present, bool* pagesLeft) noexcept {
  if (pagesLeft != nullptr) {
    *pagesLeft = false;
  }
  if (!AllocationAllowed()) {
    return {};
  }
  PreparedBlock& prepared = ThePreparedBlock();
  GlobalBlock taken;
  {
    std::lock_guard lock(prepared.mutex);
    if (prepared.block && prepared.bytes == bytes) {
      taken = std::move(prepared.block);
    }
  }
  if (taken) {
    if (zero) {
      std::memset(GlobalLock(taken.get()), 0, bytes);
      GlobalUnlock(taken.get());
    }
    return taken;
  }
  GlobalBlock block = GlobalBlock::allocatePresent(bytes, zero, present);
  if (pagesLeft != nullptr) {
    *pagesLeft = block && !present && !zero && GlobalBlock::OnLargePages(bytes);
  }
  return block;
}

void PrepareEngineBlock(std::size_t bytes) noexcept {
  GlobalBlock block = GlobalBlock::allocatePresent(bytes);
  PreparedBlock& prepared = ThePreparedBlock();
  std::lock_guard lock(prepared.mutex);
  prepared.block = std::move(block);
  prepared.bytes = prepared.block ? bytes : 0;
}

namespace {

template <int BITS>
[[gnu::always_inline]] inline void PixelKeysBody(const std::uint8_t* __restrict pixels, int count,
                                                 std::uint16_t* __restrict cells,
                                                 std::uint16_t* __restrict subs) noexcept {
  for (int i = 0; i < count; ++i) {
    const unsigned b = pixels[3 * i], g = pixels[3 * i + 1], r = pixels[3 * i + 2];
    cells[i] = static_cast<std::uint16_t>(CellNumber<BITS>(b, g, r));
    subs[i] = static_cast<std::uint16_t>(SubIndex<BITS>(b, g, r));
  }
}

// The three-byte pixels are taken apart with byte shuffles, which the
// baseline x86 instruction set lacks: hence the copies per instruction set.
#define HUETRIM_PIXEL_KEYS(BITS)                                                                          \
  HUETRIM_VECTOR_CLONES void PixelKeys##BITS(const std::uint8_t* pixels, int count, std::uint16_t* cells, \
                                             std::uint16_t* subs) noexcept {                              \
    PixelKeysBody<BITS>(pixels, count, cells, subs);                                                      \
  }
HUETRIM_PIXEL_KEYS(4)
HUETRIM_PIXEL_KEYS(5)
HUETRIM_PIXEL_KEYS(6)
HUETRIM_PIXEL_KEYS(7)
HUETRIM_PIXEL_KEYS(8)
#undef HUETRIM_PIXEL_KEYS

}  // namespace

template <int BITS>
void PixelKeys(const std::uint8_t* pixels, int count, std::uint16_t* cells, std::uint16_t* subs) noexcept {
  if constexpr (BITS == 4) {
    PixelKeys4(pixels, count, cells, subs);
  } else if constexpr (BITS == 5) {
    PixelKeys5(pixels, count, cells, subs);
  } else if constexpr (BITS == 6) {
    PixelKeys6(pixels, count, cells, subs);
  } else if constexpr (BITS == 7) {
    PixelKeys7(pixels, count, cells, subs);
  } else {
    PixelKeys8(pixels, count, cells, subs);
  }
}
template void PixelKeys<4>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<5>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<6>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<7>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;
template void PixelKeys<8>(const std::uint8_t*, int, std::uint16_t*, std::uint16_t*) noexcept;

namespace {

// Counts every row of the pass; tables caches the grid's pointers. Progress
// is reported for the rows after reportAbove only (a pass that starts again
// after some rows were reported).
template <int BITS>
CountOutcome CountRows(QuantiserSession& s, const std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                       std::int32_t height, std::int16_t** tables, std::int32_t reportAbove) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  const std::int64_t budget = static_cast<std::int64_t>(s.memoryKb) * 1024;
  const std::int32_t step = height / 50 + 1;
  std::uint16_t cells[kKeyChunk];
  std::uint16_t subs[kKeyChunk];
  for (std::int32_t y = 1; y <= height; ++y) {
    const std::uint8_t* const row = pixels + static_cast<std::size_t>(y - 1) * stride;
    for (std::int32_t x0 = 0; x0 < width; x0 += kKeyChunk) {
      const int count = std::min(kKeyChunk, width - x0);
      PixelKeys<BITS>(row + static_cast<std::size_t>(x0) * 3, count, cells, subs);
      for (int i = 0; i < count; ++i) {
        const int cell = cells[i];
        std::int16_t* table = tables[cell];
        if (table == nullptr) [[unlikely]] {
          CountTable fresh = NewCountTable(counters);
          if (!fresh) {
            return CountOutcome::noMemory;
          }
          table = fresh.get();
          tables[cell] = table;
          s.grid[static_cast<std::size_t>(cell)] = std::move(fresh);
          ++s.tableCount;
          if (static_cast<std::int64_t>(s.tableCount) * counters >= budget) {
            return CountOutcome::budget;
          }
        }
        std::int16_t* counter = table + subs[i];
        int value = *counter;
        if (value < 0) [[unlikely]] {
          value = 0;  // first seen: the increment below makes it 1
          ++s.distinctColours;
          if (s.cellDistinct[static_cast<std::size_t>(cell)] < 255) {
            ++s.cellDistinct[static_cast<std::size_t>(cell)];
          }
        }
        // Saturates at 32767.
        *counter = static_cast<std::int16_t>(value + (value < 32767 ? 1 : 0));
      }
    }
    if (s.progress && y > reportAbove && (y % step == 0 || y == height)) {
      if (!s.report(qpCount, y, height, s.distinctColours, s.possibleColours, s.memoryPercent())) {
        return CountOutcome::stopped;
      }
    }
  }
  return CountOutcome::done;
}

// Rebuilds every cell's total from its counters.
void RebuildTotals(QuantiserSession& s) {
  const int counters = s.countersPerTable;
  for (int cell = 0; cell < kGridCells; ++cell) {
    std::int32_t total = 0;
    if (const std::int16_t* table = s.grid[static_cast<std::size_t>(cell)].get()) {
      for (int i = 0; i < counters; ++i) {
        total += table[i] > 0 ? table[i] : 0;
      }
    }
    s.cellTotal[static_cast<std::size_t>(cell)] = total;
  }
}

template <int BITS>
CountOutcome CountSequential(QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                             std::int32_t reportAbove) {
  const std::size_t stride = static_cast<std::size_t>(RowStride(width, 24));
  std::int16_t* tables[kGridCells];
  for (int i = 0; i < kGridCells; ++i) {
    tables[i] = s.grid[static_cast<std::size_t>(i)].get();
  }
  const CountOutcome outcome = CountRows<BITS>(s, pixels, stride, width, height, tables, reportAbove);
  if (outcome == CountOutcome::done) {
    RebuildTotals(s);
  }
  return outcome;
}

// Counting on several threads. Each worker counts the rows it takes into
// counter tables of its own, which start at -1 like the session's; the
// session is not touched until every row is counted. The workers' tables
// are then added into the session's, cell by cell. A counter saturates at
// 32767, and for counts a, b >= 0 min(32767, min(32767, a) + min(32767, b))
// = min(32767, a + b), so the saturated sum of the workers' saturated counts
// is exactly what counting every pixel one by one gives. The new colours of a
// cell are the counters that were -1 before and are positive after; the
// cell's distinct count takes them with its saturation at 255. A cell new to
// the session takes over the table of the first worker that met it, and the
// other workers' tables of the cell are added into that one.
//
// The memory budget depends on the order of the pixels only for where the
// pass ends, not for whether it does: it is exceeded exactly when the cells
// the image occupies (beyond those the session has) are too many. A shared
// mark per cell counts the occupied cells as any worker finds them, and the
// pass stops as soon as they reach the budget. The session is then still
// untouched; when its partial counts are kept the pass is counted again on
// this thread alone, which ends at the very pixel where counting in order
// ends. When the workers' counters cannot be had, the pass is counted that
// way too.

constexpr int kCountChunkPixels = 1 << 16;  // pixels per chunk of rows, about
// The workers' own counters together stay below this many bytes.
constexpr std::int64_t kWorkerCounterBytes = std::int64_t{256} << 20;

// The workers' counter tables, all taken in turn from one mapping, one
// table after another. A pass touches (and the kernel clears) only the pages
// of the tables in use, however many workers there are: fresh memory is the
// dearest thing a short pass touches, and a fixed place for every cell in a
// mapping per worker would clear a (large) page for every region of cells
// each worker meets. There is nothing to allocate or free per table, so the
// workers never contend for the process's heap. Tables the session takes
// over keep the mapping until the last of them is released.
class CounterArena {
 public:
  CounterArena() = default;
  CounterArena(const CounterArena&) = delete;
  CounterArena& operator=(const CounterArena&) = delete;
  ~CounterArena() {
    if (base_ != nullptr) {
      TheMappings().drop(base_);
    }
  }

  // Reserves room for `tables` tables of `counters` counters; false when it
  // cannot be had. Pages are only committed as tables are taken.
  bool reserve(std::size_t tables, int counters) {
    if (!AllocationAllowed()) {
      return false;
    }
    const std::size_t tableBytes = sizeof(std::int16_t) * static_cast<std::size_t>(counters);
    const std::size_t bytes = (tableBytes * tables + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      return false;
    }
    if (!TheMappings().add(p, bytes)) {
      ::munmap(p, bytes);
      return false;
    }
    // A hint: the tables in use fill few large pages, each cleared at once.
    ::madvise(p, bytes, MADV_HUGEPAGE);
    base_ = static_cast<std::int16_t*>(p);
    capacity_ = tables;
    counters_ = counters;
    return true;
  }

  // Makes the room of the first `tables` tables present, so that taking
  // them later finds their pages there.
  void makePresent(std::size_t tables) const noexcept {
    if (base_ != nullptr) {
      MakePagesPresent(base_, sizeof(std::int16_t) * static_cast<std::size_t>(counters_) * std::min(tables, capacity_));
    }
  }

  // A table with every counter -1; null when the room is used up.
  std::int16_t* take() {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= capacity_) {
      return nullptr;
    }
    std::int16_t* table = base_ + k * static_cast<std::size_t>(counters_);
    std::memset(table, 0xFF, sizeof(std::int16_t) * static_cast<std::size_t>(counters_));
    return table;
  }

  // Keeps the mapping for `count` more tables of it that the session owns
  // from now on (each released through CounterTableDeleter).
  void lend(long count) {
    if (count > 0) {
      TheMappings().addReferences(base_, count);
    }
  }

 private:
  std::int16_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  int counters_ = 0;
  std::atomic<std::size_t> next_{0};
};

// A worker's counters: its table for every grid cell it met, from the arena.
struct WorkerCounts {
  std::array<std::int16_t*, kGridCells> tables{};  // null for cells not met
  // Colours this worker saw that the session had not counted (a lower bound
  // of the pass's new colours, for the progress display).
  std::atomic<std::int32_t> newColours{0};
};

enum class WorkerFailure : int { none, budget };

struct SharedCount {
  std::array<std::atomic<bool>, kGridCells> occupied{};  // a table in the session or in a worker
  std::atomic<int> newCells{0};
  std::atomic<int> failure{static_cast<int>(WorkerFailure::none)};
};

// The workers' side of a pass on several threads: what they count against
// (the session's tables before the pass, none for a count made ahead of it)
// and what they count into.
struct WorkerPass {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
  std::uint16_t memoryKb = 0;
  const std::array<CountTable, kGridCells>* counted = nullptr;  // null: nothing counted before
  int tablesBefore = 0;
  SharedCount shared;
  CounterArena arena;
  std::vector<std::unique_ptr<WorkerCounts>> counts;
};

// The rows of a chunk of a pass on several threads, and how many workers
// count a picture at a precision and budget (1: counting on one thread).
std::int32_t RowsPerChunk(std::int32_t width) {
  return std::max<std::int32_t>(1, kCountChunkPixels / width);
}

// Calls f with the precision (4 … 8; anything above 7 is 8) as a constant
// of its type, for the passes compiled once per precision.
template <class F>
decltype(auto) AtPrecision(int bits, F&& f) {
  switch (bits) {
    case 4:
      return f(std::integral_constant<int, 4>{});
    case 5:
      return f(std::integral_constant<int, 5>{});
    case 6:
      return f(std::integral_constant<int, 6>{});
    case 7:
      return f(std::integral_constant<int, 7>{});
    default:
      return f(std::integral_constant<int, 8>{});
  }
}

int CountWorkers(int bits, std::uint16_t memoryKb, std::int32_t width, std::int32_t height) {
  const int w = 1 << (bits - 4);
  const std::int64_t tableBytes = std::int64_t{2} * w * w * w;
  const std::int64_t budgetTables = static_cast<std::int64_t>(memoryKb) * 1024 / (w * w * w) + 1;
  const std::int64_t workerBytes = std::min<std::int64_t>(kGridCells, budgetTables) * tableBytes;
  const std::int32_t rowsPerChunk = RowsPerChunk(width);
  const std::int64_t chunks = (height + rowsPerChunk - 1) / rowsPerChunk;
  return static_cast<int>(
      std::min<std::int64_t>({EngineThreads(), chunks, std::max<std::int64_t>(1, kWorkerCounterBytes / workerBytes)}));
}

// The workers' counters of a pass; null when they cannot be had.
template <int BITS>
std::unique_ptr<WorkerPass> PrepareWorkers(const QuantiserSession* s, std::uint16_t memoryKb,
                                           const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                           int workers) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  auto pass = std::make_unique<WorkerPass>();
  pass->pixels = pixels;
  pass->width = width;
  pass->height = height;
  pass->stride = static_cast<std::size_t>(RowStride(width, 24));
  pass->memoryKb = memoryKb;
  if (s != nullptr) {
    pass->counted = &s->grid;
    pass->tablesBefore = s->tableCount;
    for (int cell = 0; cell < kGridCells; ++cell) {
      pass->shared.occupied[static_cast<std::size_t>(cell)].store(
          static_cast<bool>(s->grid[static_cast<std::size_t>(cell)]), std::memory_order_relaxed);
    }
  }
  // A worker opens a table for every cell it meets; the pass ends once the
  // cells met reach the budget, so no worker opens more tables than that
  // (plus one per worker that met a cell at the same moment).
  const std::int64_t budgetTables = static_cast<std::int64_t>(memoryKb) * 1024 / counters + 1;
  const auto tablesPerWorker = static_cast<std::size_t>(std::min<std::int64_t>(kGridCells, budgetTables + workers));
  pass->counts.resize(static_cast<std::size_t>(workers));
  for (auto& c : pass->counts) {
    c = std::make_unique<WorkerCounts>();
  }
  if (!pass->arena.reserve(tablesPerWorker * static_cast<std::size_t>(workers), counters)) {
    return nullptr;
  }
  return pass;
}

// Counts rows y0 … y1 - 1 into the worker's tables; false when the pass
// cannot go on (the budget is reached, or the room for tables is used up).
template <int BITS>
bool CountChunk(WorkerPass& pass, int worker, std::int32_t y0, std::int32_t y1) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  const std::int64_t budget = static_cast<std::int64_t>(pass.memoryKb) * 1024;
  WorkerCounts& mine = *pass.counts[static_cast<std::size_t>(worker)];
  SharedCount& shared = pass.shared;
  std::uint16_t cells[kKeyChunk];
  std::uint16_t subs[kKeyChunk];
  std::int32_t fresh = 0;
  for (std::int32_t y = y0; y < y1; ++y) {
    const std::uint8_t* const row = pass.pixels + static_cast<std::size_t>(y) * pass.stride;
    for (std::int32_t x0 = 0; x0 < pass.width; x0 += kKeyChunk) {
      const int count = std::min(kKeyChunk, pass.width - x0);
      PixelKeys<BITS>(row + static_cast<std::size_t>(x0) * 3, count, cells, subs);
      for (int i = 0; i < count; ++i) {
        const int cell = cells[i];
        std::int16_t* table = mine.tables[static_cast<std::size_t>(cell)];
        if (table == nullptr) [[unlikely]] {
          table = pass.arena.take();
          if (table == nullptr) {
            return false;  // counted again on one thread
          }
          mine.tables[static_cast<std::size_t>(cell)] = table;
          // Most cells a worker opens are marked already (by the session or
          // another worker): looking first keeps the marks' cache lines
          // shared instead of moving them from core to core with every
          // exchange.
          std::atomic<bool>& mark = shared.occupied[static_cast<std::size_t>(cell)];
          if (!mark.load(std::memory_order_relaxed) && !mark.exchange(true, std::memory_order_relaxed)) {
            const int cellsNow = pass.tablesBefore + shared.newCells.fetch_add(1, std::memory_order_relaxed) + 1;
            if (static_cast<std::int64_t>(cellsNow) * counters >= budget) {
              shared.failure.store(static_cast<int>(WorkerFailure::budget));
              return false;
            }
          }
        }
        std::int16_t* counter = table + subs[i];
        int value = *counter;
        if (value < 0) [[unlikely]] {
          value = 0;
          const std::int16_t* counted =
              pass.counted != nullptr ? (*pass.counted)[static_cast<std::size_t>(cell)].get() : nullptr;
          fresh += counted == nullptr || counted[subs[i]] < 0 ? 1 : 0;
        }
        *counter = static_cast<std::int16_t>(value + (value < 32767 ? 1 : 0));
      }
    }
  }
  mine.newColours.fetch_add(fresh, std::memory_order_relaxed);
  return true;
}

// Adds src into dst, both counter tables of the same cell. A counter is -1
// (never seen) or a count of 0 … 32767; the sum is -1 only when neither saw
// the colour, else the sum of the counts saturated at 32767, which is what
// the signed saturating addition of 16-bit lanes gives for two counts.
void AddCounters(std::int16_t* __restrict dst, const std::int16_t* __restrict src, int counters) noexcept {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= counters; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i sum = _mm_adds_epi16(_mm_max_epi16(a, zero), _mm_max_epi16(b, zero));
    const __m128i neither = _mm_srai_epi16(_mm_and_si128(a, b), 15);  // all ones where both are -1
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(sum, neither));
  }
#endif
  for (; i < counters; ++i) {
    const int a = dst[i], b = src[i];
    const int sum = std::min(std::max(a, 0) + std::max(b, 0), 32767);
    dst[i] = static_cast<std::int16_t>((a & b) < 0 ? -1 : sum);  // -1 only when neither saw it
  }
}

struct CellSums {
  std::int32_t positive = 0;  // counters seen at least once
  std::int32_t total = 0;     // sum of the positive counters
};

CellSums SumsOf(const std::int16_t* table, int counters) noexcept {
  CellSums sums;
  int i = 0;
#if defined(__SSE2__)
  // Eight lanes at a time: the counts summed in 32-bit pairs, the positive
  // counters counted in 16-bit lanes (at most 4096 / 8 each).
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  __m128i totals = zero;
  __m128i positives = zero;
  for (; i + 8 <= counters; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i));
    totals = _mm_add_epi32(totals, _mm_madd_epi16(_mm_max_epi16(x, zero), ones));
    positives = _mm_sub_epi16(positives, _mm_cmpgt_epi16(x, zero));
  }
  alignas(16) std::int32_t t[4];
  alignas(16) std::int16_t p[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), totals);
  _mm_store_si128(reinterpret_cast<__m128i*>(p), positives);
  sums.total = t[0] + t[1] + t[2] + t[3];
  for (const std::int16_t lane : p) {
    sums.positive += lane;
  }
#endif
  for (; i < counters; ++i) {
    sums.positive += table[i] > 0 ? 1 : 0;
    sums.total += table[i] > 0 ? table[i] : 0;
  }
  return sums;
}

// Adds the workers' counts of a pass in which every row was counted into the
// session's tables, on the same threads, and reports the end of the pass.
template <int BITS>
CountOutcome MergeWorkers(QuantiserSession& s, WorkerPass& pass) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  constexpr int kCellsPerChunk = 64;
  constexpr int kCellChunks = kGridCells / kCellsPerChunk;
  const int workers = static_cast<int>(pass.counts.size());
  std::array<CellSums, kGridCells> before{}, after{};
  std::array<bool, kGridCells> created{};
  RunChunks(workers, kCellChunks,
            [&](int chunk, int) {
              for (int cell = chunk * kCellsPerChunk; cell < (chunk + 1) * kCellsPerChunk; ++cell) {
                const auto c = static_cast<std::size_t>(cell);
                CountTable& dst = s.grid[c];
                auto worker = pass.counts.begin();
                if (dst) {
                  before[c] = SumsOf(dst.get(), counters);
                } else {
                  // The first worker's table of the cell becomes the session's.
                  while (worker != pass.counts.end() && (*worker)->tables[c] == nullptr) {
                    ++worker;
                  }
                  if (worker == pass.counts.end()) {
                    continue;  // no pixel in the cell, before or now
                  }
                  dst = CountTable((*worker)->tables[c]);
                  created[c] = true;
                  ++worker;
                }
                bool added = created[c];
                for (; worker != pass.counts.end(); ++worker) {
                  if (const std::int16_t* src = (*worker)->tables[c]) {
                    AddCounters(dst.get(), src, counters);
                    added = true;
                  }
                }
                after[c] = added ? SumsOf(dst.get(), counters) : before[c];
              }
              return true;
            },
            {});
  long lent = 0;
  for (int cell = 0; cell < kGridCells; ++cell) {
    const auto c = static_cast<std::size_t>(cell);
    const std::int32_t fresh = after[c].positive - before[c].positive;
    lent += created[c] ? 1 : 0;
    s.distinctColours += fresh;
    if (s.cellDistinct[c] < 255) {
      s.cellDistinct[c] = static_cast<std::int16_t>(std::min<std::int32_t>(255, s.cellDistinct[c] + fresh));
    }
    s.cellTotal[c] = after[c].total;
  }
  s.tableCount += static_cast<int>(lent);
  pass.arena.lend(lent);
  if (s.progress &&
      !s.report(qpCount, pass.height, pass.height, s.distinctColours, s.possibleColours, s.memoryPercent())) {
    return CountOutcome::stopped;
  }
  return CountOutcome::done;
}

template <int BITS>
CountOutcome CountParallel(QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           int workers, PartialCounts partial) {
  constexpr int w = 1 << (BITS - 4);
  constexpr int counters = w * w * w;
  const std::int32_t rowsPerChunk = RowsPerChunk(width);
  const int chunks = static_cast<int>((height + rowsPerChunk - 1) / rowsPerChunk);
  std::unique_ptr<WorkerPass> pass = PrepareWorkers<BITS>(&s, s.memoryKb, pixels, width, height, workers);
  if (!pass) {
    return CountSequential<BITS>(s, pixels, width, height, 0);
  }

  const std::int32_t step = height / 50 + 1;
  std::int32_t reported = 0;
  const auto work = [&](int chunk, int worker) {
    const std::int32_t y0 = chunk * rowsPerChunk;
    return CountChunk<BITS>(*pass, worker, y0, std::min(height, y0 + rowsPerChunk));
  };
  const auto progress = [&](int done) {
    // The last row is reported once the counts are complete.
    const std::int32_t rows = std::min(height - 1, done * rowsPerChunk);
    const std::int32_t position = rows - rows % step;
    if (!s.progress || position <= reported) {
      return true;
    }
    reported = position;
    std::int32_t newColours = 0;
    for (const auto& c : pass->counts) {
      newColours = std::max(newColours, c->newColours.load(std::memory_order_relaxed));
    }
    const std::int64_t tables = s.tableCount + pass->shared.newCells.load(std::memory_order_relaxed);
    const auto percent = static_cast<std::int32_t>(tables * counters / (static_cast<std::int64_t>(s.memoryKb) * 10));
    return s.report(qpCount, position, height, s.distinctColours + newColours, s.possibleColours, percent);
  };
  const ChunkOutcome outcome = RunChunks(workers, chunks, work, progress);
  if (s.stopped) {
    return CountOutcome::stopped;
  }
  if (outcome == ChunkOutcome::aborted) {
    const auto failure = static_cast<WorkerFailure>(pass->shared.failure.load());
    pass.reset();
    if (failure == WorkerFailure::budget && partial == PartialCounts::discarded) {
      return CountOutcome::budget;
    }
    return CountSequential<BITS>(s, pixels, width, height, reported);
  }
  return MergeWorkers<BITS>(s, *pass);
}

}  // namespace

struct AdvanceCount::Pass {
  int bits = 0;
  std::unique_ptr<WorkerPass> workers;
  std::atomic<std::int64_t> rows{0};  // rows counted so far
  std::atomic<bool> failed{false};
};

namespace {

// The count made ahead that the next counting pass may take.
struct OfferedCount {
  std::mutex mutex;
  AdvanceCount count;
};

OfferedCount& TheOffer() {
  static OfferedCount* const offer = new OfferedCount;
  return *offer;
}

}  // namespace

AdvanceCount AdvanceCount::Start(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, int precisionBits,
                                 std::uint16_t memoryKb, int mostWorkers) {
  AdvanceCount count;
  if (pixels == nullptr || width <= 0 || height <= 0 || precisionBits < 4 || precisionBits > 8) {
    return count;
  }
  const int workers = std::min(mostWorkers, CountWorkers(precisionBits, memoryKb, width, height));
  if (workers <= 1) {
    return count;
  }
  std::unique_ptr<WorkerPass> prepared = AtPrecision(precisionBits, [&](auto bits) {
    return PrepareWorkers<decltype(bits)::value>(nullptr, memoryKb, pixels, width, height, workers);
  });
  if (prepared) {
    try {
      count.pass_ = std::make_shared<Pass>();
    } catch (const std::bad_alloc&) {
      return count;
    }
    count.pass_->bits = precisionBits;
    count.pass_->workers = std::move(prepared);
  }
  return count;
}

int AdvanceCount::workers() const noexcept {
  return pass_ ? static_cast<int>(pass_->workers->counts.size()) : 0;
}

bool AdvanceCount::countRows(int worker, std::int32_t y0, std::int32_t y1) noexcept {
  if (!pass_ || pass_->failed.load(std::memory_order_relaxed) || worker < 0 || worker >= workers() || y0 < 0 ||
      y1 > pass_->workers->height || y0 >= y1) {
    return false;
  }
  WorkerPass& p = *pass_->workers;
  const bool counted =
      AtPrecision(pass_->bits, [&](auto bits) { return CountChunk<decltype(bits)::value>(p, worker, y0, y1); });
  if (!counted) {
    pass_->failed.store(true, std::memory_order_relaxed);
    return false;
  }
  pass_->rows.fetch_add(y1 - y0, std::memory_order_relaxed);
  return true;
}

void AdvanceCount::prepareTables() const noexcept {
  if (!pass_) {
    return;
  }
  // About the tables a photo's count takes: each worker one per 5120
  // pixels (a 4 MP photo at precision 7 took 740 to 900 tables a worker),
  // within 6 MB.
  constexpr std::size_t kPixelsPerTable = 5120;
  constexpr std::size_t kMostBytes = std::size_t{6} << 20;
  const WorkerPass& p = *pass_->workers;
  const int w = 1 << (pass_->bits - 4);
  const std::size_t tableBytes = sizeof(std::int16_t) * static_cast<std::size_t>(w * w * w);
  const std::size_t pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
  p.arena.makePresent(std::min(pixels / kPixelsPerTable * p.counts.size(), kMostBytes / tableBytes));
}

void AdvanceCount::Offer(AdvanceCount count) noexcept {
  OfferedCount& offer = TheOffer();
  AdvanceCount old;
  std::lock_guard lock(offer.mutex);
  old = std::move(offer.count);
  if (count.pass_ && !count.pass_->failed.load() && count.pass_->rows.load() == count.pass_->workers->height) {
    offer.count = std::move(count);
  }
}

namespace {

// The count made ahead of this pass, when it counted these very pixels at
// this precision and budget and the session has counted nothing yet.
std::unique_ptr<WorkerPass> TakeOffered(const QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width,
                                        std::int32_t height) {
  OfferedCount& offer = TheOffer();
  AdvanceCount taken;
  {
    std::lock_guard lock(offer.mutex);
    taken = std::move(offer.count);
  }
  AdvanceCount::Pass* pass = taken.pass();
  if (pass == nullptr || pass->bits != s.precisionBits || s.tableCount != 0 || s.distinctColours != 0) {
    return nullptr;
  }
  const WorkerPass& p = *pass->workers;
  if (p.pixels != pixels || p.width != width || p.height != height || p.memoryKb != s.memoryKb) {
    return nullptr;
  }
  return std::move(pass->workers);
}

template <int BITS>
CountOutcome CountAt(QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                     PartialCounts partial) {
  if (std::unique_ptr<WorkerPass> ahead = TakeOffered(s, pixels, width, height)) {
    return MergeWorkers<BITS>(s, *ahead);
  }
  const int workers = CountWorkers(BITS, s.memoryKb, width, height);
  if (workers <= 1) {
    return CountSequential<BITS>(s, pixels, width, height, 0);
  }
  return CountParallel<BITS>(s, pixels, width, height, workers, partial);
}

}  // namespace

CountOutcome CountPass(QuantiserSession& s, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                       PartialCounts partial) {
  return AtPrecision(s.precisionBits,
                     [&](auto bits) { return CountAt<decltype(bits)::value>(s, pixels, width, height, partial); });
}

}  // namespace huetrim
