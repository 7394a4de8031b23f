/*
 * Checks the global memory functions and the C++ owner built on them, including sizes at both
 * extremes and use from C code.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>

// Gives the sum of eight zero-filled bytes, so 0 means success and -1 a failed allocation or
// release.
extern "C" int huetrim_globalmem_c_roundtrip(void);

namespace huetrim {
namespace {

TEST(GlobalMem, ZeroFillSizeAndLockCount) {
  HGLOBAL h = GlobalAlloc(GHND, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 100u);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(p[i], 0);
  }
  EXPECT_EQ(GlobalLock(h), p);
  // Two locks are held, so the first unlock reports one remaining and the second reports none.
  EXPECT_NE(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalUnlock(h), 0);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMem, ZeroSizeAndImpossibleSizes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
  // An empty block still has a real handle; null is kept for failure.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_NE(GlobalLock(h), nullptr);
  GlobalUnlock(h);
  GlobalFree(h);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_MAX), nullptr);
  // Any extra bytes beyond eight added to this size would wrap around to a tiny allocation.
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalSize(nullptr), 0u);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(GlobalMem, UsableFromC) {
  EXPECT_EQ(huetrim_globalmem_c_roundtrip(), 0);
}

TEST(GlobalBlock, OwnsReleasesAndCopies) {
  const char text[] = "abc";
  // sizeof counts the terminating zero, which the string comparison below needs.
  GlobalBlock a = GlobalBlock::copyOf(text, sizeof text);
  ASSERT_TRUE(a);
  GlobalBlock b = GlobalBlock::duplicate(a.get());
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
  {
    BlockLock lock(b.get());
    EXPECT_STREQ(static_cast<const char*>(lock.data()), "abc");
  }
  GlobalBlock c = std::move(a);
  EXPECT_FALSE(a);
  // The caller now owns the handle and must free it; the emptied block no longer will.
  HGLOBAL raw = c.release();
  EXPECT_FALSE(c);
  EXPECT_EQ(GlobalFree(raw), nullptr);
}

}  // namespace
}  // namespace huetrim
