#include "tests/plugins/plugin_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace huetrim::test {
namespace {

class DitherTest : public ::testing::Test {
 protected:
  void SetUp() override { host = HostWith(ShippedPlugin("dither.hrp")); }

  DibImage Run(const DibImage& source) {
    RetouchResult result = RunRetouchCommand(host, 1, source);
    // Every block is unlocked again when the command returns.
    EXPECT_EQ(source.info()->lockCount + source.bits()->lockCount, 0u);
    if (result) {
      EXPECT_EQ(result.image.info()->lockCount + result.image.bits()->lockCount, 0u);
    }
    EXPECT_TRUE(result);
    return std::move(result.image);
  }

  RetouchPlugin host;
};

DibImage Grey(std::int32_t width, std::int32_t height, std::uint8_t level) {
  DibImage image = DibImage::create(width, height, 24);
  DibLock lock(image);
  std::memset(lock.pixels(), level, lock.pixelBytes());
  return image;
}

// Number of white pixels in the 8 x 8 block at (bx, by).
int WhiteInBlock(const DibImage& image, int bx, int by) {
  int white = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      white += static_cast<int>(Pixel(image, by * 8 + y, bx * 8 + x));
    }
  }
  return white;
}

TEST_F(DitherTest, MakesAOneBitBlackAndWhiteImage) {
  DibImage source = Grey(16, 16, 255);
  {
    DibLock lock(source);
    lock.header().biXPelsPerMeter = 3780;
    lock.header().biClrUsed = 7;
    lock.header().biClrImportant = 7;
  }
  DibImage result = Run(source);
  const BitmapInfoHeader h = Header(result);
  EXPECT_EQ(h.biBitCount, 1);
  EXPECT_EQ(h.biWidth, 16);
  EXPECT_EQ(h.biHeight, 16);
  EXPECT_EQ(h.biSizeImage, 64u);
  EXPECT_EQ(h.biClrUsed, 0u);
  EXPECT_EQ(h.biClrImportant, 0u);
  EXPECT_EQ(h.biXPelsPerMeter, 3780);
  const auto info = Bytes(result.info());
  ASSERT_EQ(info.size(), 48u);
  EXPECT_EQ(std::vector<std::uint8_t>(info.begin() + 40, info.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  EXPECT_EQ(Bytes(result.bits()).size(), 64u);
}

// A uniform grey of level k (brightness / 3900) is white on k of the 64
// pixels of every 8 x 8 block, and on all of them from level 64.
TEST_F(DitherTest, UniformGreyIsWhiteOnLevelPixelsOfEveryBlock) {
  for (int grey : {0, 3, 4, 100, 128, 200, 249, 250, 255}) {
    const int level = grey * 1000 / 3900;
    DibImage result = Run(Grey(16, 16, static_cast<std::uint8_t>(grey)));
    for (int by = 0; by < 2; ++by) {
      for (int bx = 0; bx < 2; ++bx) {
        EXPECT_EQ(WhiteInBlock(result, bx, by), std::min(level, 64)) << "grey " << grey;
      }
    }
    // The first pixel has the lowest threshold, 1.
    EXPECT_EQ(Pixel(result, 0, 0), level >= 1 ? 1u : 0u) << "grey " << grey;
  }
}

// Thresholds of (column, row): 49 at (1, 0) but 33 at (0, 1), 36 at (4, 1)
// but 51 at (1, 4). At level 40 that fixes the matrix's orientation.
TEST_F(DitherTest, ThresholdIsIndexedByColumnThenRow) {
  DibImage result = Run(Grey(8, 8, 156));  // 156 000 / 3900 = 40
  EXPECT_EQ(Pixel(result, 0, 1), 0u);      // Pixel takes (row, column)
  EXPECT_EQ(Pixel(result, 1, 0), 1u);
  EXPECT_EQ(Pixel(result, 1, 4), 1u);
  EXPECT_EQ(Pixel(result, 4, 1), 0u);
}

TEST_F(DitherTest, BitsAfterTheLastPixelAreZero) {
  DibImage result = Run(Grey(13, 3, 255));
  const auto bits = Bytes(result.bits());
  ASSERT_EQ(bits.size(), 12u);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(bits[row * 4], 0xFF);
    EXPECT_EQ(bits[row * 4 + 1], 0xF8);
    EXPECT_EQ(bits[row * 4 + 2] | bits[row * 4 + 3], 0);
  }
}

// Palette images are judged by their table entries: a (white, black) 1-bit
// image comes out with the bits inverted and the same appearance, and 4- and
// 8-bit indices pick their own entries.
TEST_F(DitherTest, PaletteImagesUseTheirTableColours) {
  struct Case {
    std::uint16_t bits;
    std::uint32_t white, black;  // indices given those colours
  };
  for (Case k : {Case{1, 0, 1}, Case{4, 9, 2}, Case{8, 200, 17}}) {
    DibImage source = MakeImage(
        11, 2, k.bits, [](std::int32_t r, std::int32_t c) { return static_cast<std::uint32_t>((r + c) % 3 == 0); });
    {
      DibLock lock(source);
      for (std::uint32_t i = 0; i < lock.entries(); ++i) {
        lock.table()[i] = RgbQuad{120, 120, 120, 0};
      }
      lock.table()[k.white] = RgbQuad{255, 255, 255, 0};
      lock.table()[k.black] = RgbQuad{0, 0, 0, 0};
    }
    for (std::int32_t r = 0; r < 2; ++r) {
      for (std::int32_t c = 0; c < 11; ++c) {
        SetPixel(source, r, c, (r + c) % 3 == 0 ? k.black : k.white);
      }
    }
    DibImage result = Run(source);
    for (std::int32_t r = 0; r < 2; ++r) {
      for (std::int32_t c = 0; c < 11; ++c) {
        EXPECT_EQ(Pixel(result, r, c), (r + c) % 3 == 0 ? 0u : 1u) << k.bits << " bits at " << r << "," << c;
      }
    }
  }
}

TEST(DitherInfo, AnswersItsTextsInShiftJis) {
  SharedLibrary library = SharedLibrary::open(ShippedPlugin("dither.hrp"));
  ASSERT_TRUE(library);
  auto info = library.function<HrpGetPluginInfo>("hrp_ordinal_1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(info), library.symbol("GETPLUGININFO"));
  EXPECT_EQ(library.symbol("DITHERS"), library.symbol("hrp_ordinal_2"));
  EXPECT_NE(library.symbol("DITHERS"), nullptr);
  const std::pair<int, const char*> texts[] = {
      {0, "0000"}, {1, "ディザ２値化プラグイン ver 1.2"}, {2, "ディザ２値化"}, {4, "ディザ２値化"}};
  for (const auto& [index, text] : texts) {
    char buffer[128] = {};
    const int length = info(index, buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int>(std::strlen(buffer))) << index;
    EXPECT_EQ(DecodeCp932(buffer), text) << index;
  }
  char buffer[128] = {};
  EXPECT_EQ(info(3, buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
}  // namespace huetrim::test
