/*
 * Runs the rotate plug-in's four commands on generated images and compares the results with
 * expectations worked out pixel by pixel. Most tests go through the fixture, which loads the
 * plug-in into a host for each test and checks the lock counts after a command. The refusal and
 * text tests also open the library directly, because they look at raw return values, output
 * handles and buffer bytes. Row 0 is the bottom row of the picture throughout, so placement rules
 * are written in storage order.
 */
#include "tests/plugins/plugin_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace huetrim::test {
namespace {

// The host counts commands from 1, while the exported ordinals start one higher because ordinal 1
// answers the information queries: kLeft is hrp_ordinal_2.
enum Command : std::uint16_t { kLeft = 1, kRight = 2, kFlip = 3, kMirror = 4 };

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override { host = HostWith(ShippedPlugin("rotate.hrp")); }

  DibImage Run(Command command, const DibImage& source) {
    RetouchResult result = RunRetouchCommand(host, command, source);
    // Every block is unlocked again when the command returns.
    EXPECT_EQ(source.info()->lockCount + source.bits()->lockCount, 0u);
    if (result) {
      EXPECT_EQ(result.image.info()->lockCount + result.image.bits()->lockCount, 0u);
    }
    EXPECT_TRUE(result) << "command " << command;
    // The image is a member of a local, so it would not be moved without being asked to. A failed
    // command is only recorded by the EXPECT above, and the test goes on with whatever image the
    // result holds.
    return std::move(result.image);
  }

  RetouchPlugin host;
};

// Scatters neighbouring positions over unrelated values, so a misplaced pixel is likely to show.
// The product wraps modulo 2^32 and the shift leaves 24 bits, which MakeImage masks down to the
// depth; (0, 0) gives 1512800.
std::uint32_t Varied(std::int32_t r, std::int32_t c) {
  return static_cast<std::uint32_t>(r * 37 + c * 11 + 5) * 2654435761u >> 8;
}

TEST_F(RotateTest, TwoPixelsTurnBothWays) {
  constexpr std::uint32_t kA = 0x112233, kB = 0x445566;
  // MakeImage takes a plain function pointer, so the lambda may not capture anything; it can still
  // read kA and kB because they are constexpr.
  DibImage source = MakeImage(2, 1, 24, [](std::int32_t, std::int32_t c) { return c == 0 ? kA : kB; });

  DibImage left = Run(kLeft, source);
  EXPECT_EQ(Header(left).biWidth, 1);
  EXPECT_EQ(Header(left).biHeight, 2);
  // Turning left brings the right-hand pixel to the top, which is row 1 in storage order.
  EXPECT_EQ(Pixel(left, 1, 0), kB);  // top
  EXPECT_EQ(Pixel(left, 0, 0), kA);

  DibImage right = Run(kRight, source);
  EXPECT_EQ(Pixel(right, 1, 0), kA);
  EXPECT_EQ(Pixel(right, 0, 0), kB);
}

TEST_F(RotateTest, TurnSwapsSizeOnlyAndKeepsTable) {
  DibImage source = MakeImage(10, 3, 1, Varied);
  {
    DibLock lock(source);
    lock.header().biXPelsPerMeter = 1000;
    lock.header().biYPelsPerMeter = 2000;
    lock.header().biClrUsed = 2;
    lock.header().biClrImportant = 2;
    lock.table()[0] = RgbQuad{10, 20, 30, 0};
    lock.table()[1] = RgbQuad{200, 100, 50, 0};
  }
  for (Command command : {kLeft, kRight}) {
    DibImage turned = Run(command, source);
    const BitmapInfoHeader h = Header(turned);
    EXPECT_EQ(h.biWidth, 3);
    EXPECT_EQ(h.biHeight, 10);
    // A turn changes the row length, and the plug-in is expected to write 0 here, not a recomputed
    // size.
    EXPECT_EQ(h.biSizeImage, 0u);
    EXPECT_EQ(h.biXPelsPerMeter, 1000);
    EXPECT_EQ(h.biYPelsPerMeter, 2000);
    EXPECT_EQ(h.biClrUsed, 2u);
    EXPECT_EQ(h.biClrImportant, 2u);
    const auto before = Bytes(source.info());
    const auto after = Bytes(turned.info());
    ASSERT_EQ(after.size(), before.size());
    // Skips the 40-byte header, where width and height differ, and compares the colour table. The
    // size assertion above keeps this three-iterator form from reading past the end of after.
    EXPECT_TRUE(std::equal(before.begin() + 40, before.end(), after.begin() + 40));
    // Ten rows of four bytes; only the top three bits of each row are pixels.
    const auto bits = Bytes(turned.bits());
    ASSERT_EQ(bits.size(), 40u);
    for (std::size_t row = 0; row < 10; ++row) {
      EXPECT_EQ(bits[row * 4] & 0x1F, 0) << row;
      EXPECT_EQ(bits[row * 4 + 1] | bits[row * 4 + 2] | bits[row * 4 + 3], 0) << row;
    }
  }
}

// Every command at every depth, on an odd and an even size: the result must
// equal, byte for byte (padding included), an image built pixel by pixel
// from the placement rule. At 4 bits with odd width this shows that no two
// colour indices are ORed together.
TEST_F(RotateTest, MovesEveryPixelToItsPlace) {
  struct Size {
    std::int32_t w, h;
  };
  for (std::uint16_t bits : {1, 4, 8, 24}) {
    // The widths leave partly used bytes: 7 pixels at 4 bits end on half a byte, and 33 pixels at
    // 1 bit need a second four-byte group.
    for (Size size : {Size{7, 5}, Size{10, 3}, Size{33, 2}}) {
      const std::int32_t w = size.w, h = size.h;
      DibImage source = MakeImage(w, h, bits, Varied);
      for (Command command : {kLeft, kRight, kFlip, kMirror}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, " << w << "x" << h << ", command " << command);
        const bool turn = command == kLeft || command == kRight;
        DibImage expected = DibImage::create(turn ? h : w, turn ? w : h, bits);
        for (std::int32_t r = 0; r < h; ++r) {
          for (std::int32_t c = 0; c < w; ++c) {
            const std::uint32_t v = Pixel(source, r, c);
            switch (command) {
              case kLeft:
                // For 7x5 the result is 5 wide and 7 high: (0, 0) goes to row 0, column 4, and (4,
                // 6) to row 6, column 0.
                SetPixel(expected, c, h - 1 - r, v);
                break;
              case kRight:
                // The opposite turn: in the same 7x5 image (0, 0) goes to row 6, column 0.
                SetPixel(expected, w - 1 - c, r, v);
                break;
              case kFlip:
                SetPixel(expected, h - 1 - r, c, v);
                break;
              case kMirror:
                SetPixel(expected, r, w - 1 - c, v);
                break;
            }
          }
        }
        DibImage result = Run(command, source);
        EXPECT_EQ(Bytes(result.bits()), Bytes(expected.bits()));
        // Flipping and mirroring must leave the header and table byte for byte alone; a turn swaps
        // the sizes, so there only the pixels are compared.
        if (!turn) {
          EXPECT_EQ(Bytes(result.info()), Bytes(source.info()));
        }
      }
    }
  }
}

TEST_F(RotateTest, InverseSequencesRestoreTheSource) {
  const std::vector<std::vector<Command>> sequences = {
      {kLeft, kLeft, kLeft, kLeft}, {kFlip, kFlip}, {kMirror, kMirror}, {kLeft, kRight}};
  for (std::uint16_t bits : {1, 4, 8, 24}) {
    DibImage source = MakeImage(9, 4, bits, Varied);
    for (const auto& sequence : sequences) {
      DibImage image = source.clone();
      for (Command command : sequence) {
        image = Run(command, image);
      }
      EXPECT_EQ(Bytes(image.bits()), Bytes(source.bits())) << bits << " bits, " << sequence.size() << " steps";
      BitmapInfoHeader h = Header(image);
      BitmapInfoHeader s = Header(source);
      // The sequences that begin with kLeft consist of turns alone, so the first command is enough
      // to tell which header to expect.
      if (sequence.front() == kLeft) {
        s.biSizeImage = 0;  // a turn clears it
      }
      EXPECT_EQ(std::memcmp(&h, &s, sizeof h), 0);
    }
  }
}

TEST_F(RotateTest, CompressedImagesAreRefusedWithoutOutput) {
  // Calls the exports directly, since RunRetouchCommand gives back an error code and not the
  // output handles being checked here.
  SharedLibrary library = SharedLibrary::open(ShippedPlugin("rotate.hrp"));
  ASSERT_TRUE(library);
  for (std::uint32_t compression : {kBiRle8, kBiRle4}) {
    DibImage source = MakeImage(4, 4, compression == kBiRle8 ? 8 : 4, Varied);
    // The temporary lock ends with this statement, so the source is unlocked again before the
    // commands run. Only the compression field changes; the pixels stay uncompressed.
    DibLock(source).header().biCompression = compression;
    for (int ordinal = 2; ordinal <= 5; ++ordinal) {
      auto command = library.function<RetouchCommand>(("hrp_ordinal_" + std::to_string(ordinal)).c_str());
      ASSERT_NE(command, nullptr);
      HGLOBAL si = source.info(), sb = source.bits();
      // A made-up handle that is only compared, to show that a refusal writes neither output.
      auto* sentinel = reinterpret_cast<HGLOBAL>(std::uintptr_t{0x1234});
      HGLOBAL ni = sentinel, nb = sentinel;
      EXPECT_EQ(command(0, &si, &sb, &ni, &nb, 0, 0), -1);
      EXPECT_EQ(ni, sentinel);
      EXPECT_EQ(nb, sentinel);
    }
    EXPECT_EQ(RunRetouchCommand(host, kLeft, source).error, RetouchError::Refused);
  }
}

TEST(RotateInfo, AnswersItsTextsInShiftJis) {
  SharedLibrary library = SharedLibrary::open(ShippedPlugin("rotate.hrp"));
  ASSERT_TRUE(library);
  auto info = library.function<HrpGetPluginInfo>("hrp_ordinal_1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(info), library.symbol("GETPLUGININFO"));
  const char* names[] = {"ROTLEFT", "ROTRIGHT", "FLIP", "MIRROR"};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(library.symbol(names[k]), library.symbol(("hrp_ordinal_" + std::to_string(k + 2)).c_str())) << names[k];
    EXPECT_NE(library.symbol(names[k]), nullptr);
  }

  const std::pair<int, const char*> texts[] = {
      {0, "0000"},    {1, "回転反転プラグイン Ver1.0"}, {2, "回転反転"}, {4, "左回転"}, {5, "右回転"}, {6, "上下反転"},
      {7, "左右反転"}};
  for (const auto& [index, text] : texts) {
    char buffer[128];
    // With no zero bytes in the buffer beforehand, strlen can only match if the plug-in writes the
    // terminator itself.
    std::memset(buffer, 0x55, sizeof buffer);
    const int length = info(index, buffer, sizeof buffer);
    EXPECT_EQ(length, static_cast<int>(std::strlen(buffer))) << index;
    EXPECT_EQ(DecodeCp932(buffer), text) << index;
  }

  // Index 3 answers the command count through the return value alone. Indices 4 to 7 name the four
  // commands, so 8 is the first past them, and like -1 it gives 0; none of the three may touch the
  // buffer.
  for (int index : {3, 8, -1}) {
    char buffer[128];
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(info(index, buffer, sizeof buffer), index == 3 ? 4 : 0) << index;
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char b) { return b == 0x55; })) << index;
  }

  // Each of these characters takes two bytes, so a size of 5 holds two of them and the terminator.
  // The returned length is that of the shortened text, and the byte after the given size must
  // survive.
  char small[8];
  std::memset(small, 0x55, sizeof small);
  EXPECT_EQ(info(2, small, 5), 4);
  EXPECT_EQ(std::string(small, 5), std::string("\x89\xF1\x93\x5D", 4) + '\0');  // "回転" and the terminator
  EXPECT_EQ(small[5], 0x55);
}

}  // namespace
}  // namespace huetrim::test
