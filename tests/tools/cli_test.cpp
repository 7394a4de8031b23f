// Runs huetrim-cli as a user would and checks its output, files and exit codes.
#include "image/bmp_reader.h"
#include "tests/image/bmp_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
  // Without an import plug-in that takes it, the reader's reason; bmp.spi
  // takes it and finds it broken (the table and pixels are where a 40-byte
  // header puts them).
  fs::create_directory(Path("no-plugins"));
  EXPECT_EQ(Run("convert '" + refused + "' '" + out + "' --plugins '" + Path("no-plugins") + "'"), 1);
  EXPECT_EQ(err_, "huetrim-cli: " + refused + ": unsupported header size (only 12, 40 and 64 bytes are read)\n");
  EXPECT_EQ(Run("convert '" + refused + "' '" + out + "'"), 1);
  EXPECT_NE(err_.find("bmp.spi"), std::string::npos) << err_;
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

// About a kilobyte of RLE8 declaring 60000 x 60000 pixels: every command
// refuses it at once with the reason, and writes nothing.
TEST_F(Cli, APictureAboveTheBoundIsRefusedWithTheReason) {
  BmpFileLayout s;
  s.width = 60000;
  s.height = 60000;
  s.compression = 1;
  s.table = testing::RampTable(256, 4);
  s.pixels = {0xFF, 0x00, 0x00, 0x01};
  const std::string bomb = Write("bomb.bmp", MakeBmp(s));
  const std::string out = Path("out.bmp");
  for (const std::string& command :
       {"info '" + bomb + "'", "convert '" + bomb + "' '" + out + "'", "reduce '" + bomb + "' '" + out + "'",
        "resize '" + bomb + "' '" + out + "' --method speed --percent 50"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command), 1);
    EXPECT_EQ(err_, "huetrim-cli: " + bomb + ": image too large (more than 2^30 pixels)\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

// The input is cut short by another program while it is being read (a test
// library shrinks it right after the program's first read of it): a read
// error and exit status 1, never a signal.
TEST_F(Cli, AnInputThatShrinksWhileItIsReadIsAReadError) {
  BmpFileLayout small;
  small.width = 300;
  small.height = 200;
  small.bitCount = 24;
  small.pixels = Bytes(300 * 3 * 200, 0x40);
  BmpFileLayout large = small;  // 12 MB: its pixels are read in parts side by side
  large.width = 2048;
  large.height = 2048;
  large.pixels = Bytes(2048 * 3 * 2048, 0x40);
  const std::string out = Path("out.bmp");
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The test library comes before the sanitizer's runtime in the list of
  // libraries, which the sanitizer would otherwise refuse.
  const std::string environment = std::string("env LD_PRELOAD='") + HUETRIM_SHRINK_PRELOAD + "' ASAN_OPTIONS='" +
                                  (asan != nullptr ? std::string(asan) + ":" : "") +
                                  "verify_asan_link_order=0' HUETRIM_SHRINK_SIZE=1000 ";
  const std::pair<std::string, const BmpFileLayout*> cases[] = {
      {"info", &small}, {"convert", &small}, {"reduce", &small}, {"resize", &small}, {"reduce", &large}};
  for (const auto& [command, layout] : cases) {
    SCOPED_TRACE(command + " " + std::to_string(layout->width));
    const std::string in = Write("in.bmp", MakeBmp(*layout));
    std::string args = command + " '" + in + "'";
    if (command != "info") {
      args += " '" + out + "'";
    }
    if (command == "resize") {
      args += " --method speed --percent 50";
    }
    const std::string run = "HUETRIM_SHRINK_PATH='" + in + "' '" + HUETRIM_BINARY_DIR + "/bin/huetrim-cli' " + args;
    EXPECT_EQ(std::system((environment + run + " 2>'" + Path("err.txt") + "'").c_str()), 1 << 8);
    err_ = Slurp(Path("err.txt"));
    EXPECT_EQ(err_, "huetrim-cli: " + in + ": read error (Input/output error)\n");
    EXPECT_EQ(fs::file_size(in), 1000u);  // the test library did cut it
    EXPECT_FALSE(fs::exists(out));
  }
}

// SIGTERM or SIGINT while a large picture is being saved: the program ends by
// the signal, the previous file is as it was and no temporary file is left.
TEST_F(Cli, EndingTheProgramDuringASaveKeepsThePreviousFile) {
  BmpFileLayout s;
  s.width = 4000;
  s.height = 3000;
  s.bitCount = 24;
  s.pixels.resize(4000 * 3 * 3000);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) {
    s.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  }
  const std::string in = Write("in.bmp", MakeBmp(s));
  s.pixels.clear();
  const std::string out = Path("out.jpg");
  std::ofstream(out) << "previous picture";
  const std::string cli = std::string(HUETRIM_BINARY_DIR) + "/bin/huetrim-cli";

  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {cli, "convert", in, out, "--type", "3"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait until the save has begun (a file beside the two, or the target
    // itself changed), then ask the program to end.
    bool saving = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!saving && std::chrono::steady_clock::now() < deadline) {
      saving = std::distance(fs::directory_iterator(dir_), fs::directory_iterator()) > 2 ||
               fs::file_size(out) != std::string("previous picture").size();
      ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the save ended before it could be interrupted";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(saving);
    ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(Slurp(out), "previous picture");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"in.bmp", "out.jpg"}));
  }
}

}  // namespace
}  // namespace huetrim
