/*
 * Checks the conversions between bitmap block pairs and QImage in both directions, and the palette
 * taken from a colour table. Small images are built from literal bytes, with a table whose colours
 * follow from the index, so each expected pixel can be worked out by hand. The block stores its
 * bottom row first while QImage counts from the top, so most expectations swap the rows.
 */
#include "image/dib_device.h"

#include <gtest/gtest.h>

#include <cstring>

namespace huetrim {
namespace {

// The bytes must include the row padding and begin with the bottom row. Table entry i gets blue i,
// green 2i cut to a byte and red 255 - i: entry 200 is blue 200, green 144, red 55. At 24 bits
// there are no entries and the loop does nothing.
DibImage Filled(std::int32_t w, std::int32_t h, std::uint16_t bits, std::initializer_list<std::uint8_t> block) {
  DibImage image = DibImage::create(w, h, bits);
  DibLock lock(image);
  EXPECT_EQ(block.size(), lock.pixelBytes());
  std::memcpy(lock.pixels(), block.begin(), block.size());
  for (std::uint32_t i = 0; i < lock.entries(); ++i) {
    lock.table()[i] = RgbQuad{std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(255 - i), 0};
  }
  lock.header().biXPelsPerMeter = 3780;
  return image;
}

// The colour Filled stores at index i; the mask repeats the cut to a byte made there.
QRgb Entry(int i) {
  return qRgb(255 - i, (2 * i) & 255, i);
}

TEST(DibDevice, PicturesComeOutTopDownWithTheirColours) {
  // Two rows each; the second row of the block is the top of the picture.
  struct Case {
    const char* what;
    DibImage image;
    QRgb topLeft, topRight, bottomLeft, bottomRight;
  };
  // In the 1 bit case 0x80 is the bottom row with indices 1, 0 and 0x40 the top row with 0, 1. At
  // 4 bits the high nibble is the left pixel, so 0xF3 gives 15, then 3. At 24 bits the bytes run
  // blue, green, red: 7, 8, 9 is qRgb(9, 8, 7), and two padding bytes fill each row to 8.
  Case cases[] = {
      {"1 bit", Filled(2, 2, 1, {0x80, 0, 0, 0, 0x40, 0, 0, 0}), Entry(0), Entry(1), Entry(1), Entry(0)},
      {"4 bits", Filled(2, 2, 4, {0x12, 0, 0, 0, 0xF3, 0, 0, 0}), Entry(15), Entry(3), Entry(1), Entry(2)},
      {"8 bits", Filled(2, 2, 8, {7, 200, 0, 0, 255, 9, 0, 0}), Entry(255), Entry(9), Entry(7), Entry(200)},
      {"24 bits", Filled(2, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}), qRgb(9, 8, 7),
       qRgb(12, 11, 10), qRgb(3, 2, 1), qRgb(6, 5, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QImage picture = DibToDevice(c.image);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(2, 2));
    EXPECT_EQ(picture.pixel(0, 0), c.topLeft);
    EXPECT_EQ(picture.pixel(1, 0), c.topRight);
    EXPECT_EQ(picture.pixel(0, 1), c.bottomLeft);
    EXPECT_EQ(picture.pixel(1, 1), c.bottomRight);
    EXPECT_EQ(picture.dotsPerMeterX(), 3780);
  }
}

TEST(DibDevice, PaletteFollowsTheTableLength) {
  EXPECT_EQ(DibPalette(Filled(1, 1, 4, {0, 0, 0, 0})).size(), 16);
  EXPECT_TRUE(DibPalette(Filled(1, 1, 24, {0, 0, 0, 0})).isEmpty());

  // Lowering biClrUsed to 3 leaves entries 0 to 2 in the palette, while the right pixel keeps
  // index 5, past its end.
  DibImage short8 = Filled(2, 1, 8, {0, 5, 0, 0});
  { DibLock(short8).header().biClrUsed = 3; }
  EXPECT_EQ(DibPalette(short8), (QList<QRgb>{Entry(0), Entry(1), Entry(2)}));
  // An index past a short table still has a colour on screen.
  EXPECT_EQ(DibToDevice(short8).pixel(1, 0), qRgb(0, 0, 0));

  // 300 entries is no palette.
  BitmapInfoHeader h{40, 1, 1, 1, 8, 0, 4, 0, 0, 300, 0};
  // The block really has room for all 300 entries, so the empty palette comes from the count, more
  // than the 256 that 8 bits can index, and not from a short block.
  GlobalBlock info = GlobalBlock::allocate(40 + 4 * 300, true);
  std::memcpy(BlockLock(info.get()).data(), &h, sizeof h);
  DibImage big(std::move(info), GlobalBlock::allocate(4, true));
  EXPECT_TRUE(DibPalette(big).isEmpty());
  EXPECT_TRUE(DibToDevice(DibImage{}).isNull());
}

TEST(DibDevice, ForeignPicturesBecomePairs) {
  QImage indexed(3, 2, QImage::Format_Indexed8);
  indexed.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60), qRgb(70, 80, 90)});
  // A new QImage has undefined pixels, so they are cleared before single ones are set.
  indexed.fill(0);
  indexed.setPixel(2, 0, 2);
  indexed.setPixel(1, 1, 1);
  indexed.setDotsPerMeterX(2835);
  DibImage fromIndexed = DibFromQImage(indexed);
  {
    DibLock lock(fromIndexed);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock.header().biBitCount, 8);
    EXPECT_EQ(lock.header().biXPelsPerMeter, 2835);
    EXPECT_EQ(lock.row(1)[2], 2);  // the top row is the last one in the block
    EXPECT_EQ(lock.row(0)[1], 1);
    EXPECT_EQ(lock.table()[2].rgbRed, 70);
    EXPECT_EQ(lock.table()[2].rgbBlue, 90);
  }

  QImage argb(2, 1, QImage::Format_ARGB32);
  argb.setPixel(0, 0, qRgba(1, 2, 3, 255));
  argb.setPixel(1, 0, qRgba(200, 100, 50, 255));
  DibImage fromRgb = DibFromQImage(argb);
  {
    DibLock lock(fromRgb);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock.header().biBitCount, 24);
    // Blue comes first in each pixel. Only the six colour bytes are compared, not the padding
    // after them.
    const std::uint8_t want[] = {3, 2, 1, 50, 100, 200};
    EXPECT_EQ(std::memcmp(lock.row(0), want, sizeof want), 0);
  }
  // And back: the same picture.
  EXPECT_EQ(DibToDevice(fromIndexed).convertToFormat(QImage::Format_RGB32),
            indexed.convertToFormat(QImage::Format_RGB32));
  // Both sides are brought to one format because QImage equality also depends on the format. The
  // source pixels are opaque, so dropping alpha loses nothing.
  EXPECT_EQ(DibToDevice(fromRgb).convertToFormat(QImage::Format_RGB32), argb.convertToFormat(QImage::Format_RGB32));
  EXPECT_TRUE(DibFromQImage(QImage()).empty());
}

}  // namespace
}  // namespace huetrim
