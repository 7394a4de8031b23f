/*
 * Checks the texts that describe a bitmap: byte sizes, resolution and the dialog's lines. The
 * conversions run from tables of values; the rest passes a header to ImageInfoLines with a size
 * that selects the format name and either a compressed size or an image to encode.
 */
#include "files/image_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace huetrim {
namespace {

TEST(ImageInfo, FormatSize) {
  // The unit is chosen before rounding, so 1048575 stays in KB and reads 1024KB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1048575, "1024KB"},
      {1048576, "1MB"},
      {1535, "1KB"},
      {1536, "2KB"},
      {2560, "2KB"},  // halves to even
      {308264, "301KB"},
      {60040, "59KB"},
      {3 * 1048576 / 2, "2MB"},
      {5 * 1048576 / 2, "2MB"},
      {44236854, "42MB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(FormatSize(bytes), text) << bytes;
  }
}

TEST(ImageInfo, PixelsPerInchRoundsHalvesToEven) {
  // With 0.0254 metres to the inch, 2500 gives 63.5 and goes to 64, while 7500 gives 190.5 and
  // goes to 190.
  const std::pair<std::int32_t, std::int64_t> cases[] = {
      {2834, 72}, {3780, 96}, {2500, 64}, {7500, 190}, {11811, 300}, {0, 0}, {2835, 72}, {-2500, -64},
  };
  for (const auto& [ppm, ppi] : cases) {
    EXPECT_EQ(PixelsPerInch(ppm), ppi) << ppm;
  }
}

BitmapInfoHeader Header(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                        std::uint32_t sizeImage) {
  BitmapInfoHeader header{};
  header.biSize = 40;
  header.biWidth = w;
  header.biHeight = h;
  header.biBitCount = bits;
  header.biCompression = compression;
  header.biSizeImage = sizeImage;
  header.biXPelsPerMeter = 2834;
  header.biYPelsPerMeter = 3780;
  return header;
}

TEST(ImageInfo, DialogLines) {
  const std::vector<std::string> plain = ImageInfoLines(Header(8, 1, 8, 0, 8), 12, 12).lines();
  EXPECT_EQ(plain, (std::vector<std::string>{"Format：OS/2(12)", "Width：8", "Height：1", "BitCount：8", "Compress：No",
                                             "SizeImage：8B", "(Compressed)：12B", "XpixelsPerInch：72",
                                             "YpixelsPerInch：96"}));

  // A header that is already compressed gets no second figure, so the 99 must not show up.
  const ImageInfoText rle = ImageInfoLines(Header(8, 1, 8, 1, 12), 40, 99);
  EXPECT_EQ(rle.format, "Windows");
  EXPECT_TRUE(rle.compressed);
  EXPECT_EQ(rle.sizeImage, "12B");
  EXPECT_FALSE(rle.compressedEnabled);
  EXPECT_EQ(rle.sizeImageCompressed, "");

  for (std::uint16_t bits : {1, 24}) {
    const ImageInfoText t = ImageInfoLines(Header(4, 4, bits, 0, 64), 64, 5);
    EXPECT_EQ(t.format, "OS/2(64)");
    EXPECT_FALSE(t.compressedEnabled);
    EXPECT_EQ(t.sizeImageCompressed, "");
  }
  EXPECT_FALSE(ImageInfoLines(Header(4, 4, 4, 0, 8), 108, 5).format.has_value());
}

TEST(ImageInfo, CompressedFigureComesFromEncodingTheImage) {
  DibImage image = DibImage::create(8, 1, 8);
  // RLE8 needs two bytes for each of the runs 5,5,5 and 7,7, six for 1,2,3 and two for the end of
  // the bitmap: 12, more than the 8 raw bytes.
  const std::uint8_t row[] = {5, 5, 5, 1, 2, 3, 7, 7};
  std::memcpy(DibLock(image).pixels(), row, sizeof row);
  const ImageInfoText text = ImageInfoLines(DibLock(image).header(), 40, image);
  EXPECT_TRUE(text.compressedEnabled);
  EXPECT_EQ(text.sizeImageCompressed, "12B");
}

}  // namespace
}  // namespace huetrim
