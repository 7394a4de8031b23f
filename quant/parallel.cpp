#include "quant/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace huetrim {

int AvailableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return count;
    }
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int AutomaticThreads() noexcept {
  return std::min(AvailableCores(), kAutomaticThreadLimit);
}

namespace {

std::atomic<int> g_threads{1};  // 0: automatic

// The state of one run, on the caller's stack. Helpers touch it only between
// joining the run and signing off (Pool::active_).
//
// The chunks are dealt out in bands of neighbouring chunks, one band per
// worker, which each worker takes in order; a worker whose band is done goes
// on with the others' (from the front as well). Neighbouring rows tend to hold
// the same colours, so a worker sees fewer grid cells than with chunks dealt
// out in turn, while no worker waits as long as any chunk is left.
struct alignas(64) Band {
  std::atomic<int> next{0};
  int end = 0;
};

struct Run {
  int chunks = 0;
  int bands = 0;
  const std::function<bool(int, int)>* work = nullptr;
  std::unique_ptr<Band[]> band;
  std::atomic<int> finished{0};
  std::atomic<bool> halt{false};
  std::atomic<bool> aborted{false};
};

// Helper threads that live from the first run with several threads to the
// end of the process, each waiting for the next run.
class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      for (std::jthread& t : threads_) {
        t.request_stop();
      }
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

  // Runs the chunks with up to `helpers` helper threads and the caller.
  // Helpers join while the run is open; the caller never waits for one that
  // has not joined by the time it runs out of chunks (on a busy machine a
  // helper may be woken late), only for those at work.
  ChunkOutcome run(int helpers, Run& r, const std::function<bool(int)>& progress) {
    start(helpers);
    {
      std::lock_guard lock(mutex_);
      current_ = &r;
      wanted_ = helpers;
      ++generation_;
      published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();

    int reported = 0;  // the last count handed to progress
    auto advance = [&] {
      const int done = r.finished.load(std::memory_order_acquire);
      if (done > reported && !r.halt.load(std::memory_order_relaxed)) {
        reported = done;
        if (progress && !progress(done)) {
          r.halt.store(true, std::memory_order_relaxed);
        }
      }
    };

    // The caller works as worker 0, reporting between its chunks.
    while (takeChunk(r, 0)) {
      advance();
    }
    {
      std::lock_guard lock(mutex_);
      current_ = nullptr;  // no helper joins from now on
    }
    // Then it waits for the helpers at work, reporting as their chunks finish.
    for (;;) {
      const std::uint32_t seen = events_.load(std::memory_order_acquire);
      const bool helpersOut = active_.load(std::memory_order_acquire) == 0;
      advance();
      if (helpersOut) {
        break;
      }
      events_.wait(seen, std::memory_order_acquire);
    }
    if (r.aborted.load()) {
      return ChunkOutcome::aborted;
    }
    return r.finished.load() == r.chunks ? ChunkOutcome::done : ChunkOutcome::stopped;
  }

  std::mutex& runMutex() { return runMutex_; }

  // Starts helpers up to the given count, to wait for the next run. The
  // lock is never held while a thread is made, so that the helpers made so
  // far (and a run) go on meanwhile, and two callers make threads side by
  // side. A thread that cannot be had is left out: runs go on without it.
  void start(int helpers) {
    for (;;) {
      int index = 0;
      {
        std::lock_guard lock(mutex_);
        if (claimed_ >= helpers) {
          return;
        }
        index = ++claimed_;
      }
      std::jthread helper;
      try {
        helper = std::jthread([this, index](std::stop_token stop) { helperLoop(stop, index); });
      } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        if (claimed_ == index) {
          --claimed_;  // a later call may try again
        }
        return;
      }
      std::lock_guard lock(mutex_);
      threads_.push_back(std::move(helper));
    }
  }

 private:
  // Takes and runs one chunk, from the worker's own band while it lasts;
  // false when none is left or the run halted.
  bool takeChunk(Run& r, int worker) {
    if (r.halt.load(std::memory_order_relaxed)) {
      return false;
    }
    for (int k = 0; k < r.bands; ++k) {
      Band& b = r.band[static_cast<std::size_t>((worker + k) % r.bands)];
      if (b.next.load(std::memory_order_relaxed) >= b.end) {
        continue;
      }
      const int chunk = b.next.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= b.end) {
        continue;
      }
      if (!(*r.work)(chunk, worker)) {
        r.aborted.store(true);
        r.halt.store(true);
      }
      r.finished.fetch_add(1, std::memory_order_release);
      signal();
      return true;
    }
    return false;
  }

  void signal() {
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_one();
  }

  void helperLoop(const std::stop_token& stop, int index) {
    std::uint64_t seen = 0;
    for (;;) {
      Run* r = nullptr;
      spinFor(seen);
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, stop, [&] { return generation_ != seen; });
        if (stop.stop_requested()) {
          return;
        }
        seen = generation_;
        if (index > wanted_ || current_ == nullptr) {
          continue;
        }
        r = current_;
        active_.fetch_add(1, std::memory_order_relaxed);
      }
      while (takeChunk(*r, index)) {
      }
      active_.fetch_sub(1, std::memory_order_release);
      signal();
    }
  }

  // A helper that has just finished watches for the next run for a while
  // before it sleeps: the engine's steps follow one another closely, and a
  // helper still awake joins the next at once, without being woken.
  void spinFor(std::uint64_t seen) const noexcept {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (published_.load(std::memory_order_acquire) == seen) {
      for (int i = 0; i < 64; ++i) {
        Pause();
      }
      if (std::chrono::steady_clock::now() >= until) {
        return;
      }
    }
  }

  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static constexpr std::chrono::microseconds kSpin{100};

  std::atomic<std::uint64_t> published_{0};  // generation_, for the helpers that watch it
  std::mutex runMutex_;                      // one run at a time
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::jthread> threads_;
  int claimed_ = 0;  // helper indices 1 … claimed_ taken by a thread made or being made
  std::uint64_t generation_ = 0;
  int wanted_ = 0;
  Run* current_ = nullptr;
  std::atomic<int> active_{0};
  std::atomic<std::uint32_t> events_{0};
};

// Made once and never destroyed: at the end of the process the helpers,
// asleep between runs, end with it, and nothing waits to join them.
Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

void SetEngineThreads(int threads) noexcept {
  g_threads.store(std::clamp(threads, 0, kMaxEngineThreads), std::memory_order_relaxed);
}

int EngineThreads() noexcept {
  const int threads = g_threads.load(std::memory_order_relaxed);
  return threads == 0 ? AutomaticThreads() : threads;
}

void StartEngineThreads() noexcept {
  const int helpers = EngineThreads() - 1;
  if (helpers <= 0) {
    return;
  }
  // Made by a thread of their own, so that the caller goes on at once. Threads
  // not to be had now are made by the first run, or it runs alone.
  try {
    std::thread([helpers] {
      try {
        ThePool().start(helpers);
      } catch (const std::exception&) {
      }
    }).detach();
  } catch (const std::exception&) {
  }
}

ChunkOutcome RunChunks(int workers, int chunks, const std::function<bool(int chunk, int worker)>& work,
                       const std::function<bool(int done)>& progress) {
  Run r;
  r.chunks = std::max(chunks, 0);
  r.work = &work;
  const int helpers = std::clamp(std::min(workers, r.chunks) - 1, 0, kMaxEngineThreads - 1);
  r.bands = helpers + 1;
  r.band = std::make_unique<Band[]>(static_cast<std::size_t>(r.bands));
  for (int b = 0; b < r.bands; ++b) {
    Band& band = r.band[static_cast<std::size_t>(b)];
    band.next.store(static_cast<int>(static_cast<std::int64_t>(r.chunks) * b / r.bands), std::memory_order_relaxed);
    band.end = static_cast<int>(static_cast<std::int64_t>(r.chunks) * (b + 1) / r.bands);
  }
  Pool& pool = ThePool();
  std::unique_lock lock(pool.runMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // A run is already under way on this or another thread: this one goes
    // alone, as worker 0.
    int done = 0;
    for (; done < r.chunks; ++done) {
      if (!work(done, 0)) {
        return ChunkOutcome::aborted;
      }
      if (progress && !progress(done + 1)) {
        return done + 1 == r.chunks ? ChunkOutcome::done : ChunkOutcome::stopped;
      }
    }
    return ChunkOutcome::done;
  }
  return pool.run(helpers, r, progress);
}

}  // namespace huetrim
