// The engine on several threads: the same bytes and tables as on one, the
// progress protocol, and stopping.
#include "quant/histogram.h"
#include "quant/mapping.h"
#include "quant/parallel.h"
#include "quant/session.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace huetrim {
namespace {

using testing::Bytes;
using testing::Call;
using testing::Make24;
using testing::Recorder;
using testing::Rgb;

// Sets the engine's thread count for one scope.
class Threads {
 public:
  explicit Threads(int n) { SetEngineThreads(n); }
  ~Threads() { SetEngineThreads(1); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
};

// 256 x 1024 pixels: several chunks of rows for every pass. Smooth gradients
// with grain (a photograph's many colours in many cells), one colour on
// every sixth pixel (about 43 700 times: more than a counter holds in all,
// less in each chunk) and a band of 512 colours of one grid cell (more than
// its distinct count holds at 8 bits).
DibImage Fixture() {
  return Make24(256, 1024, [](int x, int y) {
    if ((x + y) % 6 == 0) {
      return Rgb{200, 40, 90};
    }
    if (y >= 500 && y < 502) {
      const int k = (y - 500) * 256 + x;  // 512 colours of grid cell 0
      return Rgb{static_cast<std::uint8_t>(k % 16), static_cast<std::uint8_t>((k / 16) % 16),
                 static_cast<std::uint8_t>(k / 256)};
    }
    const unsigned grain = (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 28;
    return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y / 4 + grain),
               static_cast<std::uint8_t>(255 - (x + y) / 5 + grain)};
  });
}

const DibImage& TheFixture() {
  static const DibImage image = Fixture();
  return image;
}

struct Settings {
  int outBits, precision, colours;
  std::uint16_t memoryKb;
  bool dither, presets;
};

std::vector<std::uint8_t> Reduce(const DibImage& image, const Settings& c, Recorder* rec = nullptr) {
  PresetList presets;
  if (c.presets) {
    for (const Rgb p : {Rgb{255, 0, 0}, Rgb{0, 0, 0}, Rgb{20, 200, 255}}) {
      presets.palPalEntry[presets.palNumEntries++] = PaletteEntry{p.r, p.g, p.b, 0};
    }
  }
  DibImage out;
  if (!QtsQuantize(image.info(), image.bits(), c.outBits, c.precision, static_cast<std::uint16_t>(c.colours),
                   c.memoryKb, c.dither, &presets, rec != nullptr ? rec->callback() : ProgressCallback{}, out)) {
    return {};
  }
  return Bytes(out);
}

TEST(Threads, EveryThreadCountGivesTheSameReduction) {
  const Settings cases[] = {
      {8, 7, 256, 4096, false, false},
      {8, 7, 256, 4096, true, false},
      {4, 6, 16, 4096, true, true},
      {8, 8, 200, 4096, false, true},
      {8, 5, 64, 4096, true, false},
      {8, 4, 256, 4096, false, false},
      // Over budget at 8 bits: the count starts again one bit lower.
      {8, 8, 256, 64, true, false},
  };
  const DibImage& image = TheFixture();
  for (const Settings& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << c.outBits << " precision " << c.precision << " colours "
                                      << c.colours << " memory " << c.memoryKb << " dither " << c.dither);
    const auto one = Reduce(image, c);
    ASSERT_FALSE(one.empty());
    for (int n : {2, 3, 8}) {
      Threads threads(n);
      EXPECT_EQ(Reduce(image, c), one) << n << " threads";
    }
  }
}

// Counts made ahead, band by band on the threads as a reader would (from
// the bottom on every worker, or from the top on two, as a decoder hands
// rows over), are taken by the next reduction of the same pixels at the same
// precision and budget, which gives the same bytes; counts that do not fit
// that reduction (another precision or budget, a row missing, a budget
// reached ahead) are dropped and the reduction counts as usual.
TEST(Threads, CountsMadeAheadGiveTheSameReduction) {
  const DibImage& image = TheFixture();
  const std::uint8_t* pixels = HueTrimGlobalData(image.bits());
  constexpr std::int32_t kWidth = 256, kHeight = 1024, kRowsPerBand = 50;
  struct Ahead {
    const char* what;
    int precision;  // of the reduction and of the counts ahead
    std::uint16_t memoryKb;
    int aheadPrecision;
    std::uint16_t aheadMemoryKb;
    std::int32_t rows;  // counted ahead: 0 … rows - 1
    bool taken;
  };
  const Ahead cases[] = {
      {"every row", 7, 4096, 7, 4096, kHeight, true},
      {"every row, at 5 bits", 5, 4096, 5, 4096, kHeight, true},
      {"another precision", 7, 4096, 6, 4096, kHeight, false},
      {"another budget", 7, 4096, 7, 2048, kHeight, false},
      {"a row missing", 7, 4096, 7, 4096, kHeight - 1, false},
      {"over budget at 8 bits", 8, 64, 8, 64, kHeight, false},
  };
  for (const bool dither : {false, true}) {
    for (const bool fromTop : {false, true}) {
      for (const Ahead& a : cases) {
        SCOPED_TRACE(::testing::Message()
                     << a.what << (dither ? ", dithered" : "") << (fromTop ? ", from the top" : ""));
        const Settings c{8, a.precision, 256, a.memoryKb, dither, false};
        const auto want = Reduce(image, c);
        ASSERT_FALSE(want.empty());
        Threads threads(4);
        AdvanceCount count = AdvanceCount::Start(pixels, kWidth, kHeight, a.aheadPrecision, a.aheadMemoryKb,
                                                 fromTop ? 2 : kMaxEngineThreads);
        ASSERT_EQ(count.workers(), fromTop ? 2 : 4);
        if (fromTop) {
          count.prepareTables();
        }
        const int bands = (a.rows + kRowsPerBand - 1) / kRowsPerBand;
        RunChunks(count.workers(), bands,
                  [&](int band, int worker) {
                    const std::int32_t y0 = band * kRowsPerBand, y1 = std::min(a.rows, (band + 1) * kRowsPerBand);
                    if (fromTop) {  // the same rows, the highest first
                      count.countRows(worker, a.rows - y1, a.rows - y0);
                    } else {
                      count.countRows(worker, y0, y1);
                    }
                    return true;
                  },
                  {});
        AdvanceCount::Offer(std::move(count));
        Recorder rec;
        EXPECT_EQ(Reduce(image, c, &rec), want);
        // Counts taken ahead make no report between the start and the end of
        // the counting phase.
        const auto counting =
            std::count_if(rec.calls.begin(), rec.calls.end(), [](const Call& k) { return k.phase == qpCount; });
        EXPECT_EQ(counting == 2, a.taken) << counting << " counting calls";
        // Nothing is left over for the next run.
        EXPECT_EQ(Reduce(image, c), want);
      }
    }
  }
}

// A block made ready ahead and taken by the engine block of its size is
// cleared when that asks for zeros, also when its memory held other bytes
// before.
TEST(Threads, APreparedBlockIsClearedWhenZerosAreAsked) {
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  for (int round = 0; round < 2; ++round) {
    PrepareEngineBlock(kBytes);
    ASSERT_TRUE(EngineBlock(kBytes - 1, false));  // another size: not that one
    GlobalBlock taken = EngineBlock(kBytes, false);
    ASSERT_TRUE(taken);
    std::memset(GlobalLock(taken.get()), 0xA5, kBytes);
    GlobalUnlock(taken.get());
  }
  PrepareEngineBlock(kBytes);
  const GlobalBlock zeroed = EngineBlock(kBytes, true);
  ASSERT_TRUE(zeroed);
  const auto* z = static_cast<const std::uint8_t*>(GlobalLock(zeroed.get()));
  EXPECT_TRUE(std::all_of(z, z + kBytes, [](std::uint8_t b) { return b == 0; }));
  GlobalUnlock(zeroed.get());
}

// The whole counting state, to compare passes.
struct CountState {
  std::vector<std::vector<std::int16_t>> tables;
  std::array<std::int32_t, kGridCells> cellTotal;
  std::array<std::int16_t, kGridCells> cellDistinct;
  int tableCount;
  std::int32_t distinctColours;
  CountOutcome outcome;
  bool operator==(const CountState&) const = default;
};

CountState StateOf(const QuantiserSession& s, CountOutcome outcome) {
  CountState state{{}, s.cellTotal, s.cellDistinct, s.tableCount, s.distinctColours, outcome};
  for (const CountTable& t : s.grid) {
    state.tables.emplace_back();
    if (t) {
      state.tables.back().assign(t.get(), t.get() + s.countersPerTable);
    }
  }
  return state;
}

// Counts the fixture and then a second image into one session.
CountState CountBoth(int precision, std::uint16_t memoryKb) {
  auto s = std::make_unique<QuantiserSession>();
  testing::ResetSession(*s, precision, 256, memoryKb);
  const DibImage second = Make24(300, 300, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x / 2), 40, static_cast<std::uint8_t>(y)};
  });
  CountOutcome outcome = testing::Count(*s, TheFixture());
  if (outcome == CountOutcome::done) {
    outcome = testing::Count(*s, second);
  }
  CountState state = StateOf(*s, outcome);
  s->releaseTables();
  return state;
}

TEST(Threads, CountsAddUpToThoseOfCountingInOrder) {
  struct Case {
    int precision;
    std::uint16_t memoryKb;
    CountOutcome outcome;
  };
  // The last two run out of budget; the counts they leave are kept.
  for (const Case c :
       {Case{7, 4096, CountOutcome::done}, Case{8, 32768, CountOutcome::done}, Case{5, 4096, CountOutcome::done},
        Case{8, 256, CountOutcome::budget}, Case{6, 32, CountOutcome::budget}}) {
    SCOPED_TRACE(::testing::Message() << "precision " << c.precision << " memory " << c.memoryKb);
    const CountState one = CountBoth(c.precision, c.memoryKb);
    ASSERT_EQ(one.outcome, c.outcome);
    for (int n : {2, 3, 8}) {
      Threads threads(n);
      EXPECT_TRUE(CountBoth(c.precision, c.memoryKb) == one) << n << " threads";
    }
  }
  // The fixture's saturations are reached: a counter at 32767, a cell with
  // 255 distinct colours.
  const CountState eight = CountBoth(8, 32768);
  const std::size_t cell = testing::CellOf({200, 40, 90});
  EXPECT_EQ(eight.tables[cell][static_cast<std::size_t>(CounterIndex(200, 40, 90, 8))], 32767);
  EXPECT_EQ(eight.cellDistinct[0], 255);
}

TEST(Threads, SessionsMapUncountedImagesAlike) {
  // Counted: the fixture's top rows; mapped: the whole of it, whose other
  // colours are worked out while mapping.
  const DibImage& image = TheFixture();
  const DibImage top = Make24(256, 200, [&](int x, int y) {
    DibLock lock(image);
    const std::uint8_t* p = lock.row(y) + 3 * x;
    return Rgb{p[2], p[1], p[0]};
  });
  for (bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    std::vector<std::uint8_t> want;
    for (int n : {1, 8}) {
      Threads threads(n);
      ASSERT_TRUE(QtsInit(8, 5, 128, 4096, dither, nullptr, nullptr));
      ASSERT_TRUE(QtsCount(top.info(), top.bits()));
      ASSERT_TRUE(QtsReduce());
      DibImage out;
      ASSERT_TRUE(QtsMap(image.info(), image.bits(), out));
      QtsFree();
      if (n == 1) {
        want = Bytes(out);
      } else {
        EXPECT_EQ(Bytes(out), want);
      }
    }
  }
}

// The positions reported in a phase, without its start call.
std::vector<std::int32_t> Positions(const Recorder& rec, std::int32_t phase) {
  std::vector<std::int32_t> out;
  for (const Call& c : rec.phase(phase)) {
    if (c.position != 0) {
      out.push_back(c.position);
    }
  }
  return out;
}

TEST(Threads, ProgressKeepsItsProtocol) {
  const DibImage& image = TheFixture();
  const std::int32_t height = 1024, step = height / 50 + 1;
  for (bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    const Settings c{8, 7, 256, 4096, dither, false};
    Recorder one;
    {
      Threads threads(1);
      ASSERT_FALSE(Reduce(image, c, &one).empty());
    }
    // One thread: a call after every step of rows and after the last, in
    // both pixel passes.
    std::vector<std::int32_t> rows;
    for (std::int32_t y = 1; y <= height; ++y) {
      if (y % step == 0 || y == height) {
        rows.push_back(y);
      }
    }
    EXPECT_EQ(Positions(one, qpCount), rows);
    EXPECT_EQ(Positions(one, qpConvert), rows);

    // Several: the same phases in the same order with the same start calls
    // and the same last call of each phase; positions rise, each one the
    // single thread also reports.
    Recorder many;
    {
      Threads threads(8);
      ASSERT_FALSE(Reduce(image, c, &many).empty());
    }
    std::vector<std::int32_t> phasesOne, phasesMany;
    for (const Call& call : one.calls) {
      if (phasesOne.empty() || phasesOne.back() != call.phase) {
        phasesOne.push_back(call.phase);
      }
    }
    for (const Call& call : many.calls) {
      if (phasesMany.empty() || phasesMany.back() != call.phase) {
        phasesMany.push_back(call.phase);
      }
    }
    EXPECT_EQ(phasesMany, phasesOne);
    for (std::int32_t phase : {qpStart, qpCount, qpSelect, qpAllocate, qpConvert, qpFinish}) {
      SCOPED_TRACE(phase);
      const auto a = one.phase(phase), b = many.phase(phase);
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(b.front(), a.front());
      EXPECT_EQ(b.back(), a.back());
      const auto pa = Positions(one, phase), pb = Positions(many, phase);
      EXPECT_TRUE(std::is_sorted(pb.begin(), pb.end()));
      EXPECT_TRUE(std::adjacent_find(pb.begin(), pb.end()) == pb.end());
      EXPECT_TRUE(std::includes(pa.begin(), pa.end(), pb.begin(), pb.end()));
    }
  }
}

TEST(Threads, StopInAnyPhaseEndsTheRun) {
  const DibImage& image = TheFixture();
  const auto before = Bytes(image);
  Threads threads(8);
  for (bool dither : {false, true}) {
    // Stop at a phase's start call, or at its first report of a position.
    for (std::int32_t phase : {qpStart, qpCount, qpSelect, qpAllocate, qpConvert}) {
      for (bool started : {false, true}) {
        if (phase == qpStart && started) {
          continue;  // the start is one call
        }
        SCOPED_TRACE(::testing::Message()
                     << "phase " << phase << (started ? " under way" : " start") << " dither " << dither);
        std::vector<Call> calls;
        const ProgressCallback stop = [&](std::int32_t ph, std::int32_t pos, std::int32_t max, std::int32_t used,
                                          std::int32_t poss, std::int32_t pct) -> std::int32_t {
          calls.push_back({ph, pos, max, used, poss, pct});
          return ph == phase && (pos != 0) == started ? 1 : 0;
        };
        DibImage out;
        EXPECT_FALSE(QtsQuantize(image.info(), image.bits(), 8, 7, 256, 4096, dither, nullptr, stop, out));
        EXPECT_TRUE(out.empty());
        // The call that asked to stop was the last.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().phase, phase);
        EXPECT_EQ(calls.back().position != 0, started);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [&](const Call& k) { return k.phase == phase && (k.position != 0) == started; }),
                  1);
      }
    }
  }
  EXPECT_EQ(Bytes(image), before);
}

TEST(Threads, AllocationFailuresEndTheRunCleanly) {
  const DibImage& image = TheFixture();
  const Settings c{8, 7, 256, 4096, true, false};
  const auto want = Reduce(image, c);
  Threads threads(4);
  // The output blocks, the workers' counters (after which the pass counts on
  // one thread and needs a table per cell), then whatever the later stages
  // ask for, whichever thread asks: a run either fails cleanly or gives the
  // same bytes. The session takes its tables over from the workers, so a run
  // past the workers' counters may need nothing more.
  for (long k : {0L, 2L, 5L, 40L}) {
    SCOPED_TRACE(k);
    quant_testing::FailAllocationsAfter(k);
    const auto got = Reduce(image, c);
    EXPECT_TRUE(got.empty() || got == want);
    EXPECT_TRUE(k > 2 || got.empty());
    quant_testing::FailAllocationsAfter(-1);
  }
  EXPECT_EQ(Reduce(image, c), want);
}

TEST(RunChunks, StopLetsEachWorkerFinishOnlyItsChunk) {
  constexpr int kWorkers = 6, kChunks = 2000;
  std::atomic<bool> stopAsked{false};
  std::atomic<int> startedAfter{0}, ran{0};
  const ChunkOutcome outcome = RunChunks(
      kWorkers, kChunks,
      [&](int, int) {
        startedAfter += stopAsked.load() ? 1 : 0;
        volatile int spin = 0;
        for (int i = 0; i < 20000; ++i) {
          spin = spin + i;
        }
        ++ran;
        return true;
      },
      [&](int done) {
        if (done >= 10) {
          stopAsked = true;
          return false;
        }
        return true;
      });
  EXPECT_EQ(outcome, ChunkOutcome::stopped);
  EXPECT_LT(ran.load(), kChunks);
  // A helper may have taken its chunk just as the stop came; the caller,
  // which asked, takes none.
  EXPECT_LE(startedAfter.load(), kWorkers - 1);
}

TEST(RunChunks, EveryChunkRunsOnceOnAWorkerInRange) {
  for (int workers : {1, 2, 5, 16}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> runs(333);
    std::atomic<bool> badWorker{false};
    int lastDone = 0;
    bool rising = true;
    const ChunkOutcome outcome = RunChunks(
        workers, 333,
        [&](int chunk, int worker) {
          ++runs[static_cast<std::size_t>(chunk)];
          badWorker = badWorker || worker < 0 || worker >= workers;
          return true;
        },
        [&](int done) {
          rising = rising && done > lastDone;
          lastDone = done;
          return true;
        });
    EXPECT_EQ(outcome, ChunkOutcome::done);
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r == 1; }));
    EXPECT_FALSE(badWorker);
    EXPECT_TRUE(rising);
    EXPECT_EQ(lastDone, 333);
  }
}

TEST(EngineThreads, AutomaticIsTheAvailableCoresUpToSixteen) {
  EXPECT_EQ(AutomaticThreads(), std::min(AvailableCores(), kAutomaticThreadLimit));
  SetEngineThreads(0);
  EXPECT_EQ(EngineThreads(), AutomaticThreads());
  SetEngineThreads(500);
  EXPECT_EQ(EngineThreads(), kMaxEngineThreads);
  SetEngineThreads(1);
  EXPECT_EQ(EngineThreads(), 1);
}

}  // namespace
}  // namespace huetrim
