// huetrim-cli reduce, run as a user would: results, exit codes and messages.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"
#include "quant/session.h"
#include "quant/system_colours.h"
#include "quant_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace huetrim {
namespace {

namespace fs = std::filesystem;
using testing::Make24;
using testing::Rgb;

class ReduceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("huetrim_reduce_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Save(const std::string& name, const DibImage& image) const {
    EXPECT_TRUE(WriteBmpFile(Path(name), image, false));
    return Path(name);
  }

  int Run(const std::string& args) {
    const std::string command =
        std::string("'") + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' reduce " + args + " 2>'" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(Path("err.txt"));
    err_ = std::string(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static DibImage Load(const std::string& path) {
    DibReadResult r = ReadBmpFile(path);
    EXPECT_TRUE(r) << path;
    return std::move(r.image);
  }

  // Pixels and colour table of two palette images are the same.
  static void ExpectSamePicture(const DibImage& a, const DibImage& b) {
    DibLock la(a), lb(b);
    ASSERT_EQ(la.header().biBitCount, lb.header().biBitCount);
    ASSERT_EQ(la.pixelBytes(), lb.pixelBytes());
    EXPECT_EQ(std::memcmp(la.pixels(), lb.pixels(), la.pixelBytes()), 0);
    EXPECT_EQ(std::memcmp(la.table(), lb.table(), 4u << la.header().biBitCount), 0);
  }

  fs::path dir_;
  std::string err_;
};

DibImage Picture(int seed) {
  return Make24(37, 23, [seed](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 11),
               static_cast<std::uint8_t>((x * y + seed) % 256)};
  });
}

TEST_F(ReduceCli, GivesTheEngineResultWithTheDefaultsAndTheOptions) {
  const DibImage image = Picture(0);
  const std::string in = Save("in.bmp", image);
  struct Case {
    std::string options;
    int outBits, precision, colours, memoryKb;
    bool dither;
  };
  const Case cases[] = {
      {"", 8, 7, 256, 4096, false},
      {"--bits 4 --dither", 4, 7, 256, 4096, true},
      {"--precision 5 --colors 40 --memsize 64", 8, 5, 40, 64, false},
      {"--precision=8 --colors=200 --dither --memsize 32", 8, 8, 200, 32, true},  // falls back to 5 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Run("'" + in + "' '" + Path("out.bmp") + "' " + c.options), 0) << err_;
    DibImage want;
    ASSERT_TRUE(QtsQuantize(image.info(), image.bits(), c.outBits, c.precision, static_cast<std::uint16_t>(c.colours),
                            static_cast<std::uint16_t>(c.memoryKb), c.dither, nullptr, nullptr, want));
    ExpectSamePicture(Load(Path("out.bmp")), want);
  }
}

TEST_F(ReduceCli, PresetsInOrderThenTheSystemColours) {
  const std::string in = Save("in.bmp", Picture(3));
  ASSERT_EQ(
      Run("'" + in + "' '" + Path("out.bmp") + "' --precision 8 --preset 123456 --preset=#ABCDEF --system-colours"), 0)
      << err_;
  const DibImage out = Load(Path("out.bmp"));
  EXPECT_EQ(testing::TableColour(out, 0), (Rgb{0x12, 0x34, 0x56}));
  EXPECT_EQ(testing::TableColour(out, 1), (Rgb{0xAB, 0xCD, 0xEF}));
  for (int i = 0; i < 20; ++i) {
    const SystemColour c = SystemColourTable[static_cast<std::size_t>(i)];
    EXPECT_EQ(testing::TableColour(out, 2 + i), (Rgb{c.red, c.green, c.blue})) << i;
  }
}

TEST_F(ReduceCli, BadArgumentsRefusedInputsAndFailedReductions) {
  const std::string in = Save("in.bmp", Picture(1));
  const std::string out = Path("out.bmp");
  const std::string junk = Path("junk.bmp");
  std::ofstream(junk) << "not a bitmap";
  // 1024 grid cells: too many for 1 KB even at 4 bits.
  const std::string many =
      Save("many.bmp", Make24(32, 32, [](int x, int y) {
             const int k = y * 32 + x;
             return Rgb{static_cast<std::uint8_t>((k >> 8) << 4), static_cast<std::uint8_t>(((k >> 4) & 15) << 4),
                        static_cast<std::uint8_t>((k & 15) << 4)};
           }));
  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"'" + in + "'", 2},
      {"'" + in + "' '" + out + "' --bits 5", 2},
      {"'" + in + "' '" + out + "' --precision 9", 2},
      {"'" + in + "' '" + out + "' --colors 0", 2},
      {"'" + in + "' '" + out + "' --preset 12345G", 2},
      {"'" + in + "' '" + out + "' --frobnicate", 2},
      {"'" + in + "' '" + out + "' --out-dir /tmp", 2},
      {"--shared-palette '" + in + "'", 2},
      {"'" + Path("missing.bmp") + "' '" + out + "'", 1},
      {"'" + junk + "' '" + out + "'", 1},
      {"'" + many + "' '" + out + "' --memsize 1 --precision 8", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.status);
    // One line (a usage error adds the hint line) and no result file.
    EXPECT_FALSE(err_.empty());
    EXPECT_LE(std::count(err_.begin(), err_.end(), '\n'), 2);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(ReduceCli, SharedPaletteGivesTheSessionResults) {
  const DibImage a = Picture(0), b = Picture(90);
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "out");
  const std::string inA = Save("a/one.bmp", a), inB = Save("b/two.bmp", b);
  ASSERT_EQ(Run("--shared-palette --out-dir '" + Path("out") + "' --colors 64 --dither '" + inA + "' '" + inB + "'"), 0)
      << err_;
  ASSERT_TRUE(QtsInit(8, 7, 64, 4096, true, nullptr, nullptr));
  ASSERT_TRUE(QtsCount(a.info(), a.bits()));
  ASSERT_TRUE(QtsCount(b.info(), b.bits()));
  ASSERT_TRUE(QtsReduce());
  DibImage wantA, wantB;
  ASSERT_TRUE(QtsMap(a.info(), a.bits(), wantA));
  ASSERT_TRUE(QtsMap(b.info(), b.bits(), wantB));
  QtsFree();
  ExpectSamePicture(Load(Path("out/one.bmp")), wantA);
  ExpectSamePicture(Load(Path("out/two.bmp")), wantB);

  // Two inputs of one name, or an output that would replace an input.
  fs::copy_file(inA, Path("b/one.bmp"));
  EXPECT_EQ(Run("--shared-palette --out-dir '" + Path("out") + "' '" + inA + "' '" + Path("b/one.bmp") + "'"), 2);
  EXPECT_EQ(Run("--shared-palette --out-dir '" + Path("a") + "' '" + inA + "'"), 2);
  EXPECT_EQ(Load(inA).empty(), false);
}

}  // namespace
}  // namespace huetrim
