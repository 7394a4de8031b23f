/*
 * Checks the size arithmetic of bitmap rows and tables, and who owns the two memory blocks through
 * create, clone, release and adoption.
 */
#include "image/dib.h"

#include <gtest/gtest.h>

namespace huetrim {
namespace {

TEST(DibImage, StrideAndTableRules) {
  // Rows round up to 4 bytes: 33 bits need 5 bytes, so 8.
  EXPECT_EQ(RowStride(33, 1), 8u);
  EXPECT_EQ(RowStride(5, 4), 4u);
  EXPECT_EQ(RowStride(3, 24), 12u);
  // The result exceeds 32 bits, so the arithmetic must be wider.
  EXPECT_EQ(RowStride(0x7FFFFFFF, 24), 6442450944ull);
  BitmapInfoHeader h{};
  h.biBitCount = 4;
  EXPECT_EQ(ColourEntries(h), 16u);
  h.biBitCount = 24;
  EXPECT_EQ(ColourEntries(h), 0u);
  h.biClrUsed = 7;
  EXPECT_EQ(ColourEntries(h), 7u);
}

TEST(DibImage, CreateCloneAndRelease) {
  DibImage image = DibImage::create(3, 2, 8);
  ASSERT_TRUE(image);
  // 256 entries of 4 bytes follow the 40-byte header.
  EXPECT_EQ(GlobalSize(image.info()), 40u + 1024u);
  EXPECT_EQ(GlobalSize(image.bits()), 8u);
  {
    DibLock lock(image);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock.header().biSizeImage, 8u);
    EXPECT_EQ(lock.entries(), 256u);
    lock.row(1)[2] = 7;
  }
  DibImage copy = image.clone();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.bits(), image.bits());
  EXPECT_EQ(DibLock(copy).row(1)[2], 7);

  // After release the handles belong to the caller, and adopted takes them over.
  auto [info, bits] = copy.release();
  EXPECT_TRUE(copy.empty());
  DibImage adopted(info, bits);
  EXPECT_EQ(adopted.info(), info);

  EXPECT_TRUE(DibImage::create(0, 1, 8).empty());
  EXPECT_TRUE(DibImage::create(1, 1, 16).empty());
  EXPECT_TRUE(DibImage::create(0x7FFFFFFF, 0x7FFFFFFF, 24).empty());
}

}  // namespace
}  // namespace huetrim
