/*
 * Saves generated pictures with SaveJpeg and reads them back through libjpeg. Photo makes the
 * source, Decode turns the file into top-down RGB plus its header facts, and MeanAbsoluteError
 * compares the two. Progress calls collect in a global list, which has to be cleared before a save
 * that records them.
 */
#include "files/jpeg_writer.h"

#include "jpeg_reading.h"
#include "save_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace huetrim {
namespace {

// A 24-bit picture with a gradient in red across, in green down, a constant
// blue, and a little noise: a channel swap or a flipped row order shows as a
// large error.
DibImage Photo(std::int32_t w, std::int32_t h, int noiseAmount = 8) {
  DibImage image = DibImage::create(w, h, 24);
  DibLock lock(image);
  test::Noise noise(5);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      const auto n = static_cast<std::int32_t>(noise.next() % static_cast<std::uint32_t>(noiseAmount + 1));
      // Noise can push a value past 255, so it is clamped: at w = 123, x = 122 gives 252, and 8
      // more would carry into the next channel.
      const std::uint32_t r = static_cast<std::uint32_t>(std::min(255, x * 255 / w + n));
      const std::uint32_t g = static_cast<std::uint32_t>(std::min(255, y * 255 / h + n));
      test::SetPixel(lock, x, y, (r << 16) | (g << 8) | 60u);
    }
  }
  return image;
}

struct Decoded {
  bool multiScan = false;
  bool jfif = false;
  // No JFIF file has unit -1, so a decode that never ran cannot pass for the expected 0.
  int densityUnit = -1;
  int xDensity = 0;
  int yDensity = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;  // top row first
};

Decoded Decode(const std::string& path) {
  Decoded d;
  test::JpegFile jpeg(path);
  EXPECT_NE(jpeg.file(), nullptr);
  // The empty result has width 0, which stops the caller's size assertions before any pixel is
  // read.
  if (jpeg.file() == nullptr) {
    return d;
  }
  jpeg_decompress_struct& cinfo = jpeg.info();
  d.multiScan = jpeg_has_multiple_scans(&cinfo) != 0;
  d.jfif = cinfo.saw_JFIF_marker != 0;
  d.densityUnit = cinfo.density_unit;
  d.xDensity = cinfo.X_density;
  d.yDensity = cinfo.Y_density;
  // This must come after the header is read, which sets a default, and before decompression
  // starts, which fixes the output format and size.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<std::int32_t>(cinfo.output_width);
  d.height = static_cast<std::int32_t>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
  // libjpeg advances output_scanline with each row read, so it both ends the loop and places the
  // row.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(d.width) * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return d;
}

// Both pictures must have the same size, since rgb is indexed by the image's width and height;
// callers check that first.
double MeanAbsoluteError(const DibImage& image, const Decoded& d) {
  DibLock lock(image);
  const std::int32_t h = lock.header().biHeight;
  const std::int32_t w = lock.header().biWidth;
  double sum = 0;
  for (std::int32_t y = 0; y < h; ++y) {
    // DIB rows are stored bottom up, so the top decoded row pairs with row h - 1.
    const std::uint8_t* src = lock.row(h - 1 - y);
    const std::uint8_t* got = d.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3;
    for (std::int32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // DIB pixels are blue, green, red: c = 0 (red) is compared with source byte 2.
        sum += std::abs(static_cast<int>(got[3 * x + c]) - static_cast<int>(src[3 * x + (2 - c)]));
      }
    }
  }
  return sum / (static_cast<double>(w) * h * 3);
}

// The callback is a plain function without a context argument, so it can only report through a
// global.
std::vector<std::int32_t> g_percents;
std::int32_t RecordPercent(std::int32_t done, std::int32_t total, std::int32_t reserved) {
  EXPECT_EQ(total, 100);
  EXPECT_EQ(reserved, 0);
  g_percents.push_back(done);
  return 0;
}

class JpegKinds : public ::testing::TestWithParam<bool> {};

TEST_P(JpegKinds, ScansDensityFidelityAndProgress) {
  const bool progressive = GetParam();
  DibImage image = Photo(123, 77);
  test::TempDir dir;
  const std::string path = dir.file("p.jpg");
  // The test runs once per parameter, and percentages left from the first run would break the
  // rising order.
  g_percents.clear();
  ASSERT_TRUE(SaveJpeg(path, progressive, 90, image.info(), image.bits(), RecordPercent));

  Decoded d = Decode(path);
  EXPECT_EQ(d.multiScan, progressive);
  // Density unit 0 with 1 by 1 states only square pixels, not a resolution.
  EXPECT_TRUE(d.jfif);
  EXPECT_EQ(d.densityUnit, 0);
  EXPECT_EQ(d.xDensity, 1);
  EXPECT_EQ(d.yDensity, 1);
  ASSERT_EQ(d.width, 123);
  ASSERT_EQ(d.height, 77);
  // JPEG is lossy, so only the average is bounded. Flipped rows would put green off by about 127
  // on average, or some 42 over three channels.
  EXPECT_LT(MeanAbsoluteError(image, d), 3.0) << "MAE " << MeanAbsoluteError(image, d);

  ASSERT_FALSE(g_percents.empty());
  EXPECT_EQ(g_percents.back(), 100);
  for (std::size_t i = 1; i < g_percents.size(); ++i) {
    EXPECT_GT(g_percents[i], g_percents[i - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(BaselineAndProgressive, JpegKinds, ::testing::Bool());

TEST(JpegWriter, HigherQualityMakesLargerFiles) {
  DibImage image = Photo(96, 96, 40);
  test::TempDir dir;
  std::uintmax_t previous = 0;
  for (int quality : {1, 25, 75, 100}) {
    const std::string path = dir.file(std::string("q").append(std::to_string(quality)).append(".jpg"));
    ASSERT_TRUE(SaveJpeg(path, false, quality, image.info(), image.bits()));
    const std::uintmax_t size = std::filesystem::file_size(path);
    EXPECT_GT(size, previous) << "quality " << quality;
    previous = size;
  }
  // Out-of-range qualities are brought into 1 … 100.
  ASSERT_TRUE(SaveJpeg(dir.file("q0.jpg"), false, 0, image.info(), image.bits()));
  ASSERT_TRUE(SaveJpeg(dir.file("q200.jpg"), false, 200, image.info(), image.bits()));
  // The loop above left q1.jpg and q100.jpg in the same directory; equal bytes show that 0 acts as
  // 1 and 200 as 100.
  EXPECT_EQ(test::ReadAll(dir.file("q0.jpg")), test::ReadAll(dir.file("q1.jpg")));
  EXPECT_EQ(test::ReadAll(dir.file("q200.jpg")), test::ReadAll(dir.file("q100.jpg")));
}

TEST(JpegWriter, RefusesPaletteImages) {
  test::TempDir dir;
  DibImage image = DibImage::create(4, 4, 8);
  EXPECT_EQ(SaveJpeg(dir.file("x.jpg"), false, 75, image.info(), image.bits()).status, WriteStatus::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.jpg")));
}

}  // namespace
}  // namespace huetrim
