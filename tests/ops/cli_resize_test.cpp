// Runs huetrim-cli resize as a user would.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"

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

// Resizes a small bitmap by starting the tool through the shell, then judges it by exit status,
// error text and the file written. Each test gets its own folder, named after the process and the
// test, so parallel runs do not collide. Run may be called repeatedly on the same input, but an
// earlier out.bmp stays until it is removed.
class CliResize : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("huetrim_resize_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    DibImage image = DibImage::create(4, 3, 8);
    {
      DibLock lock(image);
      for (int i = 0; i < 256; ++i) {
        lock.table()[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 0};
      }
      for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
        // Rows of four 8-bit pixels need no padding, so there are 12 bytes and the largest value
        // is 220.
        lock.pixels()[i] = static_cast<std::uint8_t>(i * 20);
      }
    }
    ASSERT_TRUE(WriteBmpFile(Path("in.bmp"), image, false));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  int Run(const std::string& args) {
    // The paths are quoted, while args is left bare so that the shell splits it into options.
    const std::string command = std::string("'") + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' resize '" + Path("in.bmp") +
                                "' '" + Path("out.bmp") + "' " + args + " 2>'" + Path("err.txt") + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(Path("err.txt"));
    err_ = std::string(std::istreambuf_iterator<char>(in), {});
    // system returns a wait status, not an exit code; death by a signal becomes -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string err_;
};

TEST_F(CliResize, ResizesByPercentRatioAndSize) {
  struct Case {
    const char* args;
    int width, height, bits;
  };
  // The source is 4 × 3. Ratio 3200 12800 gives 2 × 6, so 6400 stands for the original size. The
  // quality method writes 24 bits, speed keeps 8.
  for (const Case& c : {Case{"--method quality --percent 50", 2, 2, 24},  // 2 × 1.5 → 2, ties to even
                        Case{"--method speed --ratio 3200 12800", 2, 6, 8}, Case{"--size 7 5 --method speed", 7, 5, 8},
                        Case{"--method quality --percent 1000", 40, 30, 24}}) {
    // Ensures that the file read below comes from this run.
    fs::remove(Path("out.bmp"));
    ASSERT_EQ(Run(c.args), 0) << c.args << ": " << err_;
    const DibReadResult read = ReadBmpFile(Path("out.bmp"));
    ASSERT_TRUE(read) << c.args;
    DibLock lock(read.image);
    EXPECT_EQ(lock.header().biWidth, c.width) << c.args;
    EXPECT_EQ(lock.header().biHeight, c.height) << c.args;
    EXPECT_EQ(lock.header().biBitCount, c.bits) << c.args;
  }
}

TEST_F(CliResize, RefusesZeroSizesAndBadArguments) {
  EXPECT_EQ(Run("--method speed --percent 10"), 1);  // 0.4 × 4 rounds to 0
  EXPECT_NE(err_.find("would be 0 pixels"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(Path("out.bmp")));
  // Status 2 marks arguments that are missing, malformed, out of range or contradictory; status 1
  // above marks a well-formed request whose result would be empty.
  for (const char* args :
       {"--percent 50", "--method fast --percent 50", "--method speed", "--method speed --size 0x 3",
        "--method speed --size 70000 3", "--method speed --percent 50 --size 3 3", "--method speed --ratio 1"}) {
    EXPECT_EQ(Run(args), 2) << args;
  }
}

}  // namespace
}  // namespace huetrim
