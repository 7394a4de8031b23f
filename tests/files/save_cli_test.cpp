// huetrim-cli convert writing the eight save types, run as a user would.
#include "files/bmp_writer.h"

#include "jpeg_reading.h"
#include "save_fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace huetrim {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder holding two source pictures: palette.bmp with 8-bit
// indices and full.bmp with 24-bit noise. Run starts the built program there and keeps what it
// printed in out_ and err_, which the next Run overwrites, so a test must check them before
// running again.
class SaveCli : public ::testing::Test {
 protected:
  void SetUp() override {
    DibImage palette = test::IndexedImage(8, 3, {{1, 2, 3}, {7, 8, 9}});  // bottom-left pixel 7
    {
      DibLock lock(palette);
      // Two entries share the colour so that a lookup has to choose: the tests expect 4, the lower
      // one. RgbQuad is filled blue first, so 0x56, 0x34, 0x12 is red 12, green 34, blue 56 in
      // hex.
      lock.table()[4] = lock.table()[200] = RgbQuad{0x56, 0x34, 0x12, 0};  // colour 123456
    }
    ASSERT_TRUE(WriteBmpFile(dir_.file("palette.bmp"), palette, false));
    DibImage full = DibImage::create(40, 30, 24);
    {
      DibLock lock(full);
      test::Noise noise(1);
      for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
        lock.pixels()[i] = static_cast<std::uint8_t>(noise.next());
      }
    }
    ASSERT_TRUE(WriteBmpFile(dir_.file("full.bmp"), full, false));
  }

  int Run(const std::string& args) {
    // The shell changes into the test's folder first, so plain names in args, as well as out.txt
    // and err.txt, land there. If cd fails, && keeps the program from starting and the status is
    // not 0.
    const std::string command = std::string("cd '") + dir_.path().string() + "' && '" + HUETRIM_BINARY_DIR +
                                "/bin/huetrim-cli' " + args + " >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    const auto out = test::ReadAll(dir_.file("out.txt"));
    const auto err = test::ReadAll(dir_.file("err.txt"));
    out_.assign(out.begin(), out.end());
    err_.assign(err.begin(), err.end());
    // -1 equals none of the exit codes the tests expect, so an abnormal end cannot pass for a
    // refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::uint8_t> File(const std::string& name) const { return test::ReadAll(dir_.file(name)); }

  test::TempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(SaveCli, TypeFromOptionOrExtension) {
  struct Case {
    const char* args;
    const char* written;    // the file that must exist afterwards
    const char* signature;  // its first bytes
    bool announced;         // the name differs from OUT and is printed
  };
  const Case cases[] = {
      {"palette.bmp a.gif", "a.gif", "GIF87a", false},
      {"palette.bmp b.GIF", "b.gif", "GIF87a", true},  // the extension is always the type's own
      {"palette.bmp c.bmp --rle", "c.bmp", "BM", false},
      {"palette.bmp d.png --type 6", "d.gif", "GIF87a", true},
      {"palette.bmp e --type 7", "e.gif", "GIF89a", true},
      {"full.bmp f.jpeg", "f.jpg", "\xFF\xD8\xFF", true},
      {"full.bmp g.bmp --type 2", "g.bmp", "BM", false},
      {"full.bmp h.jpg --type 4", "h.jpg", "\xFF\xD8\xFF", false},
      {"palette.bmp i.png", "i.png", "\x89PNG", false},
      {"full.bmp j.PNG", "j.png", "\x89PNG", true},
      {"palette.bmp k.gif --type 10", "k.png", "\x89PNG", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(std::string("convert ") + c.args), 0) << c.args << ": " << err_;
    const auto bytes = File(c.written);
    const std::string signature = c.signature;
    // Stops a short or absent file here, before the next check reads signature.size() bytes from
    // it.
    ASSERT_GE(bytes.size(), signature.size()) << c.args;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(signature.size())), signature)
        << c.args;
    EXPECT_EQ(out_.find(c.written) != std::string::npos, c.announced) << c.args << ": " << out_;
  }
  EXPECT_FALSE(fs::exists(dir_.file("f.jpeg")));
  // h.jpg was asked for as type 4, while f.jpg took its type from the extension .jpeg; only the
  // former may have several scans.
  EXPECT_TRUE(test::MultiScan(dir_.file("h.jpg")));
  EXPECT_FALSE(test::MultiScan(dir_.file("f.jpg")));
  // Byte 30 is the low byte of biCompression: 14 bytes of file header plus 16 into the info
  // header.
  EXPECT_EQ(File("c.bmp")[30], kBiRle8);
  EXPECT_EQ(File("g.bmp")[30], kBiRgb);  // RLE type, 24 bits: plain
}

TEST_F(SaveCli, PresetChoosesTheTransparentIndex) {
  // A GIF starts with 6 bytes of signature and 7 of screen descriptor, then 256 colours of 3
  // bytes. The control extension therefore starts at 781, and its index byte is at 787.
  const std::size_t index = 13 + 768 + 6;  // the index byte of the control extension
  // The quotes matter: unquoted, the shell would take # as the start of a comment and drop the
  // rest of the line. Both palette entries 4 and 200 match, and the lower is used.
  ASSERT_EQ(Run("convert palette.bmp t.gif --type 8 --preset '#123456,FFFFFF'"), 0) << err_;
  EXPECT_EQ(File("t.gif")[index], 4);
  // A list with a comma and a repeated option must mean the same, and so must "=" and a space
  // before the value.
  ASSERT_EQ(Run("convert palette.bmp w.gif --type 8 --preset=123456 --preset FFFFFF"), 0) << err_;
  EXPECT_EQ(File("w.gif")[index], 4);
  ASSERT_EQ(Run("convert palette.bmp x.gif --type 8 --preset FFFFFF --preset 123456"), 0) << err_;
  EXPECT_EQ(File("x.gif")[index], 7);  // only the first preset counts
  ASSERT_EQ(Run("convert palette.bmp u.gif --type 7 --preset abcdef"), 0) << err_;
  EXPECT_EQ(File("u.gif")[index], 7);  // no such colour: the first pixel
  ASSERT_EQ(Run("convert palette.bmp v.gif --type 7"), 0) << err_;
  EXPECT_EQ(File("v.gif")[index], 7);
}

TEST_F(SaveCli, QualityChangesTheJpeg) {
  ASSERT_EQ(Run("convert full.bmp low.jpg --quality 10"), 0) << err_;
  ASSERT_EQ(Run("convert full.bmp high.jpg --quality=95"), 0) << err_;
  ASSERT_EQ(Run("convert full.bmp default.jpg"), 0) << err_;
  ASSERT_EQ(Run("convert full.bmp seventyfive.jpg --quality 75"), 0) << err_;
  EXPECT_LT(File("low.jpg").size(), File("high.jpg").size());
  // Equal bytes, not just equal sizes, pin the default quality to 75.
  EXPECT_EQ(File("default.jpg"), File("seventyfive.jpg"));
}

// Exit code 1 stands for a save that was refused or failed, 2 for a command line that is wrong in
// itself.
TEST_F(SaveCli, RefusalsAndUsageErrors) {
  EXPECT_EQ(Run("convert palette.bmp p.jpg"), 1);
  EXPECT_NE(err_.find("only full-colour (24-bit) images can be saved as JPEG"), std::string::npos) << err_;
  EXPECT_EQ(Run("convert full.bmp q.gif --type 8"), 1);
  EXPECT_NE(err_.find("full-colour (24-bit) images cannot be saved as GIF"), std::string::npos) << err_;
  EXPECT_EQ(Run("convert full.bmp q.png --type 10"), 1);
  EXPECT_NE(err_.find("full-colour (24-bit) images cannot be saved as transparent PNG"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_.file("q.png")));
  EXPECT_EQ(Run("convert full.bmp missing/r.jpg"), 1);
  EXPECT_NE(err_.find(std::strerror(ENOENT)), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_.file("p.jpg")));
  EXPECT_FALSE(fs::exists(dir_.file("q.gif")));

  // In turn: an unknown extension, no extension and no type, types on either side of 1 to 10,
  // qualities 0 and 101, a colour of five digits, one with a letter that is not hexadecimal, --rle
  // with a GIF type, and --preset without a value.
  for (const char* args :
       {"palette.bmp s.tif", "palette.bmp s", "palette.bmp s.gif --type 0", "palette.bmp s.gif --type 11",
        "full.bmp s.jpg --quality 0", "full.bmp s.jpg --quality 101", "palette.bmp s.gif --preset 12345",
        "palette.bmp s.gif --preset 12345G", "palette.bmp s.gif --rle --type 5", "palette.bmp s.gif --preset"}) {
    EXPECT_EQ(Run(std::string("convert ") + args), 2) << args;
  }
  EXPECT_FALSE(fs::exists(dir_.file("s.gif")));
}

TEST_F(SaveCli, ReduceWritesTheSaveTypes) {
  // The first preset is kept in the palette and becomes the transparent colour.
  ASSERT_EQ(Run("reduce full.bmp r.png --type 7 --colors 16 --preset 123456 --preset FFFFFF"), 0) << err_;
  EXPECT_NE(out_.find("r.gif"), std::string::npos) << out_;
  const auto gif = File("r.gif");
  // Makes sure that the index byte at 787 can be read. The size also relies on a full 256-entry
  // table, which is written although only 16 colours were asked for.
  ASSERT_GT(gif.size(), 13u + 768u + 8u);
  EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
  const std::uint8_t index = gif[13 + 768 + 6];
  // The GIF table starts at byte 13 and stores red, green, blue, the reverse of RgbQuad. Index 2,
  // for example, would have its red at byte 19.
  EXPECT_EQ(gif[13 + 3 * index], 0x12);
  EXPECT_EQ(gif[13 + 3 * index + 1], 0x34);
  EXPECT_EQ(gif[13 + 3 * index + 2], 0x56);

  ASSERT_EQ(Run("reduce full.bmp r.gif --bits 4"), 0) << err_;
  // Byte 10 holds the screen descriptor's flags. The low three bits of 0xF3 are 3, which means
  // 2^(3+1) = 16 entries, and the top bit says that the table is present.
  EXPECT_EQ(File("r.gif")[10], 0xF3);  // a 16-entry table

  // A reduced image is a palette image: no JPEG.
  EXPECT_EQ(Run("reduce full.bmp r.jpg"), 1);
  EXPECT_NE(err_.find("can be saved as JPEG"), std::string::npos) << err_;
  EXPECT_EQ(Run("reduce full.bmp r.gif --type 11"), 2);

  fs::create_directory(dir_.file("shared"));
  ASSERT_EQ(Run("reduce --shared-palette --out-dir shared --type 6 full.bmp palette.bmp"), 0) << err_;
  // Type 6 has no control extension, so the image descriptor starts right after the colour table,
  // at 781. Its byte 9 holds the flags, where 0x40 means interlaced.
  EXPECT_EQ(File("shared/full.gif")[13 + 768 + 9], 0x40);
  EXPECT_EQ(File("shared/palette.gif")[13 + 768 + 9], 0x40);
  ASSERT_EQ(Run("reduce --shared-palette --out-dir shared --type 9 full.bmp palette.bmp"), 0) << err_;
  // Byte 25 of a PNG is the colour type: 8 bytes of signature, 8 of chunk length and name, 8 of
  // width and height, 1 of bit depth. The value 3 means palette.
  EXPECT_EQ(File("shared/full.png")[25], 3);  // palette PNGs
  EXPECT_EQ(File("shared/palette.png")[25], 3);
  ASSERT_EQ(Run("reduce full.bmp r.png --colors 64"), 0) << err_;
  EXPECT_EQ(File("r.png")[25], 3);
  // With neither --type nor an output name, the source's name is kept and a bitmap is written.
  ASSERT_EQ(Run("reduce --shared-palette --out-dir shared full.bmp"), 0) << err_;
  EXPECT_EQ(File("shared/full.bmp")[0], 'B');
}

}  // namespace
}  // namespace huetrim
