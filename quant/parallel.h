// Spreading the engine's passes over several threads. A pass is cut into
// chunks (rows of pixels, runs of counter tables) that are independent of one
// another; the threads take chunks in turn until none is left, and the
// caller's thread works with them. Only the caller's thread reports progress,
// so a progress callback that pumps a window's messages runs where it always
// did. Results never depend on which thread did which chunk.
//
// With one thread (the default) the passes do not come here at all: they run
// on the caller's thread exactly as they always have.
#pragma once

#include <functional>

namespace huetrim {

// The cores this process may run on (its CPU affinity), at least 1.
int AvailableCores() noexcept;

// The thread count an automatic setting stands for: the cores available to
// the process, at most kAutomaticThreadLimit.
inline constexpr int kAutomaticThreadLimit = 16;
int AutomaticThreads() noexcept;

// The most threads a pass may use.
inline constexpr int kMaxEngineThreads = 64;

// The number of threads the engine's passes use from now on: 1 … 64, or 0 for
// AutomaticThreads(). Values outside are clamped. Process-wide, like the
// engine's session.
void SetEngineThreads(int threads) noexcept;
// The count in force, resolved: 1 … 64.
int EngineThreads() noexcept;

// Starts the helper threads for EngineThreads() now, to wait for the first
// pass: a program that knows it is about to reduce lets them start while it
// reads its input, so the first pass does not wait for them.
void StartEngineThreads() noexcept;

enum class ChunkOutcome {
  done,     // every chunk ran
  stopped,  // progress answered false: chunks under way finished, no more started
  aborted,  // a chunk's work answered false: the same
};

// Runs work(chunk, worker) once for every chunk 0 … chunks - 1 on up to
// `workers` threads, the caller's included (worker 0 is the caller; others
// are 1 … workers - 1, so per-worker state can be indexed by it). Each
// worker takes a band of neighbouring chunks in order first, then helps with
// the others' bands. progress (may be empty) is called on the caller's thread
// only, between chunks, with the number of chunks finished whenever that
// number has grown (so last with `chunks` when all ran).
// A false answer from either ends the run: no chunk starts afterwards, and
// every chunk already started is finished before RunChunks returns.
//
// If another run is under way (a progress callback that re-enters the
// engine), this one runs on the caller's thread alone.
ChunkOutcome RunChunks(int workers, int chunks, const std::function<bool(int chunk, int worker)>& work,
                       const std::function<bool(int done)>& progress);

}  // namespace huetrim
