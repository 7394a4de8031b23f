// Runs huetrim-cli as a user would and checks its output, files and exit codes.
#include "image/bmp_reader.h"
#include "tests/image/bmp_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace huetrim {
namespace {

namespace fs = std::filesystem;
using testing::BmpFileLayout;
using testing::Bytes;
using testing::MakeBmp;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("huetrim_cli_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Path(name);
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the tool with the arguments (quoted by the caller where needed);
  // keeps standard output and standard error.
  int Run(const std::string& args) {
    const std::string command = std::string("'") + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' " + args + " >'" +
                                Path("out.txt") + "' 2>'" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    out_ = Slurp(Path("out.txt"));
    err_ = Slurp(Path("err.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string out_;
  std::string err_;
};

Bytes EightByOne(std::uint32_t headerSize) {
  BmpFileLayout s;
  s.headerSize = headerSize;
  s.width = 8;
  s.height = 1;
  s.xPelsPerMeter = 2500;
  s.yPelsPerMeter = 11811;
  s.table = testing::RampTable(256, headerSize == 12 ? 3 : 4);
  s.pixels = {5, 5, 5, 1, 2, 3, 7, 7};
  return MakeBmp(s);
}

TEST_F(Cli, InfoPrintsTheDialogLines) {
  const std::string file = Write("a.bmp", EightByOne(40));
  ASSERT_EQ(Run("info '" + file + "'"), 0) << err_;
  EXPECT_EQ(out_,
            "Format：Windows\nWidth：8\nHeight：1\nBitCount：8\nCompress：No\nSizeImage：8B\n(Compressed)：12B\n"
            "XpixelsPerInch：64\nYpixelsPerInch：300\n");
  EXPECT_EQ(err_, "");

  ASSERT_EQ(Run("info '" + Write("os2.bmp", EightByOne(12)) + "'"), 0) << err_;
  EXPECT_EQ(out_.substr(0, out_.find('\n')), "Format：OS/2(12)");
  EXPECT_NE(out_.find("XpixelsPerInch：0\n"), std::string::npos);  // a core header has no resolution
}

TEST_F(Cli, ConvertWritesPlainOrCompressed) {
  const std::string in = Write("in.bmp", EightByOne(64));
  const std::string rle = Path("rle.bmp");
  ASSERT_EQ(Run("convert '" + in + "' '" + rle + "' --rle"), 0) << err_;
  ASSERT_EQ(Run("info '" + rle + "'"), 0);
  EXPECT_NE(out_.find("Compress：Yes\nSizeImage：12B\n(Compressed)：\n"), std::string::npos) << out_;
  EXPECT_EQ(fs::file_size(rle), 1090u);

  const std::string plain = Path("plain.bmp");
  ASSERT_EQ(Run("convert '" + rle + "' '" + plain + "'"), 0) << err_;
  EXPECT_EQ(fs::file_size(plain), 14u + 40 + 1024 + 8);
  DibReadResult back = ReadBmpFile(plain);
  ASSERT_TRUE(back);
  const Bytes want = {5, 5, 5, 1, 2, 3, 7, 7};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), DibLock(back.image).pixels()));
}

TEST_F(Cli, RefusalsAndBadArguments) {
  Bytes v5 = EightByOne(40);
  v5[14] = 124;
  const std::string refused = Write("v5.bmp", v5);
  const std::string out = Path("never.bmp");
  EXPECT_EQ(Run("convert '" + refused + "' '" + out + "'"), 1);
  EXPECT_EQ(err_, "huetrim-cli: " + refused + ": unsupported header size (only 12, 40 and 64 bytes are read)\n");
  EXPECT_FALSE(fs::exists(out));

  Bytes cut = EightByOne(40);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(Run("info '" + Write("cut.bmp", cut) + "'"), 1);
  EXPECT_NE(err_.find("cut.bmp: truncated"), std::string::npos) << err_;
  EXPECT_EQ(out_, "");

  EXPECT_EQ(Run("info '" + Path("missing.bmp") + "'"), 1);
  EXPECT_NE(err_.find("missing.bmp: cannot open the file (No such file or directory)"), std::string::npos) << err_;

  const std::string good = Write("good.bmp", EightByOne(40));
  EXPECT_EQ(Run("convert '" + good + "' '" + Path("no-dir/x.bmp") + "'"), 1);
  EXPECT_NE(err_.find("x.bmp: cannot write: No such file or directory"), std::string::npos) << err_;

  for (const std::string args : {"", "frobnicate", "info", "info a b", "convert a", "convert a b --fast"}) {
    EXPECT_EQ(Run(args), 2) << args;
    EXPECT_NE(err_, "") << args;
  }
  EXPECT_EQ(Run("help"), 0);
  EXPECT_NE(out_.find("convert"), std::string::npos);
}

}  // namespace
}  // namespace huetrim
