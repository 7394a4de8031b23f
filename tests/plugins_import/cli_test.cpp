// huetrim-cli reading its inputs through the import and archive plug-ins.
#include "fixtures.h"
#include "image/bmp_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace huetrim::test {
namespace {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// environment: assignments put in front of the command ("NAME=value").
CliRun Cli(const TempFolder& dir, const std::string& args, const std::string& environment = "") {
  const std::string command = environment + " '" + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' " + args + " >'" +
                              dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(dir.file("out.txt")), ReadBytes(dir.file("err.txt"))};
}

// A bitmap outside the reader's model comes through bmp.spi for convert and
// reduce; without the plug-in the reader's reason is the refusal.
TEST(CliInput, BitmapsOutsideTheReaderGoThroughThePlugins) {
  TempFolder dir;
  WriteBytes(dir.file("v4.bmp"), ReadBytes(std::string(HUETRIM_SOURCE_DIR) + "/tests/data/bmpsuite/g/pal8v4.bmp"));
  for (const std::string command : {"convert", "reduce"}) {
    const CliRun run = Cli(dir, command + " '" + dir.file("v4.bmp") + "' '" + dir.file("out.png") + "'");
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    EXPECT_EQ(ReadBytes(dir.file("out.png")).substr(1, 3), "PNG") << command;
  }
  const CliRun noPlugins =
      Cli(dir, "convert '" + dir.file("v4.bmp") + "' '" + dir.file("x.png") + "' --plugins '" + dir.path() + "'");
  EXPECT_EQ(noPlugins.status, 1);
  EXPECT_NE(noPlugins.err.find(BmpErrorText(BmpError::HeaderSize)), std::string::npos) << noPlugins.err;
}

TEST(CliInput, ConvertsPluginFormatsAndArchiveMembers) {
  TempFolder dir;
  const QImage first = Pattern(5, 4);
  const QImage second = Pattern(7, 3);
  WriteBytes(dir.file("in.png"), Encode(first, "PNG"));
  WriteBytes(
      dir.file("two.zip"),
      ArchiveBytes("zip", "", {{"a/first.png", Encode(first, "PNG")}, {"b/second.gif.webp", WebpBytes(second)}}));
  struct Case {
    std::string args;
    const QImage* expected;
  };
  const Case cases[] = {
      {"convert '" + dir.file("in.png") + "' '" + dir.file("out.bmp") + "'", &first},
      {"convert '" + dir.file("two.zip") + "' '" + dir.file("out.bmp") + "' --member 1", &second},
      {"convert --member=0 '" + dir.file("two.zip") + "' '" + dir.file("out.bmp") + "'", &first},
      {"resize '" + dir.file("two.zip") + "' '" + dir.file("out.bmp") + "' --member 1 --method speed --percent 100",
       &second},
  };
  for (const Case& c : cases) {
    const CliRun run = Cli(dir, c.args);
    ASSERT_EQ(run.status, 0) << c.args << "\n" << run.err;
    const DibReadResult written = ReadBmpFile(dir.file("out.bmp"));
    ASSERT_TRUE(written) << c.args;
    EXPECT_TRUE(SamePixels(written.image, *c.expected)) << c.args;
  }
  const CliRun outside = Cli(dir, "convert '" + dir.file("two.zip") + "' '" + dir.file("x.bmp") + "' --member 2");
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("2 members"), std::string::npos) << outside.err;
  const CliRun noPlugins =
      Cli(dir, "convert '" + dir.file("in.png") + "' '" + dir.file("x.bmp") + "' --plugins '" + dir.path() + "'");
  EXPECT_EQ(noPlugins.status, 1);
  EXPECT_NE(noPlugins.err.find("in.png: no plug-in reads this file"), std::string::npos) << noPlugins.err;

  const CliRun info = Cli(dir, "info '" + dir.file("in.png") + "'");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.rfind("Format：Windows\nWidth：5\nHeight：4\nBitCount：24\n", 0), 0u) << info.out;
}

TEST(CliInput, PluginsListsImportAndArchivePlugins) {
  TempFolder dir;
  const CliRun run = Cli(dir, "plugins");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("png.spi: import plug-in, version \"00IN\"\n  PNG import plug-in for Hue Trimmer (libpng"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  PNG: *.png\n"), std::string::npos);
  EXPECT_NE(run.out.find("archive.spi: archive plug-in, version \"00AM\""), std::string::npos);
  EXPECT_NE(run.out.find("  LZH: *.lzh;*.lha\n"), std::string::npos);
}

// A PNG is counted for the reduction while it is decoded when the engine
// runs on several threads, and after the load with one: the files are the
// same either way, also when the PNG's stream fails only after every row was
// handed over, and for a PNG inside an archive.
TEST(CliInput, APngCountedWhileDecodedReducesAsOneCountedAfter) {
  TempFolder dir;
  const std::string png = Encode(Pattern(1100, 600), "PNG");
  WriteBytes(dir.file("in.png"), png);
  WriteBytes(dir.file("bad.png"), WithBadAdler(png));
  WriteBytes(dir.file("in.zip"), ArchiveBytes("zip", "", {{"in.png", png}}));
  for (const std::string input : {"in.png", "bad.png", "in.zip"}) {
    SCOPED_TRACE(input);
    const CliRun one = Cli(dir, "reduce '" + dir.file(input) + "' '" + dir.file("one.bmp") + "' --threads 1");
    for (const std::string threads : {"", "--threads 2", "--threads 3", "--threads 8"}) {
      std::remove(dir.file("out.bmp").c_str());
      const CliRun run = Cli(dir, "reduce '" + dir.file(input) + "' '" + dir.file("out.bmp") + "' " + threads);
      EXPECT_EQ(run.status, one.status) << threads << ": " << run.err;
      EXPECT_EQ(ReadBytes(dir.file("out.bmp")), one.status == 0 ? ReadBytes(dir.file("one.bmp")) : "") << threads;
    }
  }
}

// Every plug-in is loaded at start, but archive.spi and tiff.spi open their
// libraries (and the long tails of libraries behind them) only when a file
// of theirs is read.
TEST(CliInput, HeavyCodecLibrariesAreLoadedOnlyForTheirFiles) {
  TempFolder dir;
  const QImage picture = Pattern(5, 4);
  WriteBytes(dir.file("in.png"), Encode(picture, "PNG"));
  WriteBytes(dir.file("in.tif"), TiffBytes(picture));
  WriteBytes(dir.file("one.zip"), ArchiveBytes("zip", "", {{"in.png", Encode(picture, "PNG")}}));
  struct Case {
    std::string file;
    bool libarchive, libtiff;
  };
  for (const Case& c : {Case{"in.png", false, false}, Case{"one.zip", true, false}, Case{"in.tif", false, true}}) {
    SCOPED_TRACE(c.file);
    const CliRun run = Cli(dir, "info '" + dir.file(c.file) + "'", "LD_DEBUG=files");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("archive.spi"), std::string::npos) << "the plug-ins themselves are loaded";
    EXPECT_NE(run.err.find("tiff.spi"), std::string::npos);
    EXPECT_EQ(run.err.find("libarchive.so") != std::string::npos, c.libarchive);
    EXPECT_EQ(run.err.find("libtiff.so") != std::string::npos, c.libtiff);
  }
}

}  // namespace
}  // namespace huetrim::test
