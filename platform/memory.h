// RAII owners over the movable memory blocks of globalmem.h.
//
// GlobalBlock owns one block and frees it when it goes out of scope, unless
// the handle was released to a new owner first. BlockLock keeps one block
// locked for its lifetime. Neither throws: an allocation that fails gives an
// empty GlobalBlock, which the caller checks.
//
// Large blocks (pictures, results) are backed by the kernel's large pages
// where it can: a fresh block is otherwise filled one 4 KiB page fault at a
// time, which costs more than writing the data into it.
#pragma once

#include <huetrim/globalmem.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace huetrim {

inline constexpr std::uintptr_t kLargePageBytes = std::uintptr_t{2} << 20;

// Asks the kernel to back the large pages that lie wholly inside
// [data, data + bytes) with large pages; blocks below two of them are left
// alone. Only advice: nothing else changes, and where the kernel declines
// small pages do as well.
inline void AdviseLargePages(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < 2 * kLargePageBytes) {
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kLargePageBytes - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// Makes the pages of [data, data + bytes) present now, on the calling
// thread. Only a hint: where the kernel cannot, they come with the first
// writes as they would anyway.
inline void MakePagesPresent(void* data, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  ::madvise(data, bytes, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

class GlobalBlock {
 public:
  GlobalBlock() noexcept = default;
  explicit GlobalBlock(HGLOBAL handle) noexcept : handle_(handle) {}
  ~GlobalBlock() { reset(); }

  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  GlobalBlock(GlobalBlock&& other) noexcept : handle_(other.release()) {}
  GlobalBlock& operator=(GlobalBlock&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }

  // A new block of the given size; zero-filled when zero is true. Empty when
  // the memory cannot be had.
  static GlobalBlock allocate(std::size_t bytes, bool zero = false) noexcept {
    GlobalBlock block(GlobalAlloc(GMEM_MOVEABLE | (zero ? GMEM_ZEROINIT : 0u), bytes));
    if (block) {
      AdviseLargePages(HueTrimGlobalData(block.get()), bytes);
    }
    return block;
  }

  // A new block for a large picture that several threads then fill: it
  // starts on a large-page boundary, so that large pages back all of it,
  // and its pages are made present here, on the calling thread, at once.
  // Several threads that each fault large pages into one block contend in
  // the kernel and often take several times as long as one thread doing them
  // all. Freed like any block (the C library's free takes it). Blocks below
  // one large page, and above kPresentBlockLimit (where one thread making
  // every page present takes longer than the filling threads lose to each
  // other), are allocated as usual. With present false (and zero false)
  // the pages are left for makePresent, on any thread, or for the first
  // writes.
  static constexpr std::size_t kPresentBlockLimit = std::size_t{16} << 20;
  // Whether allocatePresent puts a block of this size on large pages.
  static constexpr bool OnLargePages(std::size_t bytes) noexcept {
    return bytes >= kLargePageBytes && bytes <= kPresentBlockLimit;
  }
  static GlobalBlock allocatePresent(std::size_t bytes, bool zero = false, bool present = true) noexcept {
    const std::size_t head = HUETRIM_GLOBALMEM_HEAD;
    if (!OnLargePages(bytes)) {
      return allocate(bytes, zero);
    }
    const std::size_t span = (head + bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
    void* p = std::aligned_alloc(kLargePageBytes, span);
    if (p == nullptr) {
      return {};
    }
    ::madvise(p, span, MADV_HUGEPAGE);
    if (present || zero) {
      MakePagesPresent(p, span);
    }
    GlobalBlock block(HueTrimGlobalStart(p, bytes));
    if (zero) {
      std::memset(HueTrimGlobalData(block.get()), 0, bytes);
    }
    return block;
  }

  // Makes the pages of a block from allocatePresent present, as that does
  // with present true; nothing for a block it allocated as usual.
  static void makePresent(HGLOBAL handle) noexcept {
    const std::size_t bytes = GlobalSize(handle);
    if (!OnLargePages(bytes)) {
      return;
    }
    const auto data = reinterpret_cast<std::uintptr_t>(HueTrimGlobalData(handle));
    const std::uintptr_t begin = data & ~(kLargePageBytes - 1);
    const std::uintptr_t end = (data + bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    MakePagesPresent(reinterpret_cast<void*>(begin), end - begin);
  }

  // A new block holding a copy of bytes bytes from data.
  static GlobalBlock copyOf(const void* data, std::size_t bytes) noexcept {
    GlobalBlock block = allocate(bytes);
    if (block && bytes > 0) {
      std::memcpy(GlobalLock(block.get()), data, bytes);
      GlobalUnlock(block.get());
    }
    return block;
  }

  // A new block with the same size and contents as handle's; empty when
  // handle is not a live block or the memory cannot be had.
  static GlobalBlock duplicate(HGLOBAL handle) noexcept {
    if (!HueTrimGlobalValid(handle)) {
      return {};
    }
    return copyOf(HueTrimGlobalData(handle), GlobalSize(handle));
  }

  [[nodiscard]] HGLOBAL get() const noexcept { return handle_; }
  [[nodiscard]] std::size_t size() const noexcept { return GlobalSize(handle_); }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Gives up ownership without freeing.
  [[nodiscard]] HGLOBAL release() noexcept { return std::exchange(handle_, nullptr); }

  void reset(HGLOBAL handle = nullptr) noexcept {
    HGLOBAL old = std::exchange(handle_, handle);
    if (old != nullptr) {
      GlobalFree(old);
    }
  }

 private:
  HGLOBAL handle_ = nullptr;
};

class BlockLock {
 public:
  explicit BlockLock(HGLOBAL handle) noexcept : handle_(handle), data_(GlobalLock(handle)) {}
  ~BlockLock() {
    if (data_ != nullptr) {
      GlobalUnlock(handle_);
    }
  }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;

  [[nodiscard]] void* data() const noexcept { return data_; }
  [[nodiscard]] std::uint8_t* bytes() const noexcept { return static_cast<std::uint8_t*>(data_); }
  [[nodiscard]] std::size_t size() const noexcept { return GlobalSize(handle_); }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  HGLOBAL handle_;
  void* data_;
};

}  // namespace huetrim
