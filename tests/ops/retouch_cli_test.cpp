// huetrim-cli retouch and plugins, run as a user would run them.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"
#include "tests/plugins/plugin_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace huetrim::test {
namespace {

namespace fs = std::filesystem;

// One finished run: the exit code, and stdout and stderr merged in the order they arrived. The
// tests stream output into their assertions, so a failure shows the tool's own message.
struct CliRun {
  int status;
  std::string output;
};

// The command goes through the shell, which splits arguments at blanks, so callers pass paths
// without blanks or shell characters. popen gives back only stdout; the redirection brings the
// error messages along.
CliRun Cli(const std::string& arguments) {
  const std::string command = std::string(HUETRIM_BINARY_DIR) + "/bin/huetrim-cli " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) {
    output.append(chunk.data(), n);
  }
  // release() takes the stream away from the unique_ptr first; its deleter would otherwise call
  // pclose a second time on the same stream.
  const int status = pclose(pipe.release());
  return {WEXITSTATUS(status), output};
}

TEST(RetouchCli, RunsACommandOnABitmapFile) {
  const fs::path dir = fs::temp_directory_path() / ("huetrim-retouch-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.bmp").string(), out = (dir / "out.bmp").string();
  // Each pixel gets its own value, 0 to 9, so a single comparison shows where a pixel came from.
  DibImage source =
      MakeImage(5, 2, 24, [](std::int32_t r, std::int32_t c) { return static_cast<std::uint32_t>(r * 5 + c); });
  ASSERT_TRUE(WriteBmpFile(in, source, false));

  const std::string rotate = ShippedPlugin("rotate.hrp");
  // With one library loaded the number counts within that library: 2 is its second command, the
  // right turn.
  CliRun run = Cli("retouch " + rotate + " 2 " + in + " " + out);
  ASSERT_EQ(run.status, 0) << run.output;
  DibReadResult read = ReadBmpFile(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(Header(read.image).biWidth, 2);
  EXPECT_EQ(Header(read.image).biHeight, 5);
  // Rows count from the bottom, so row 4 is the top one of the five rows in the result.
  EXPECT_EQ(Pixel(read.image, 4, 0), Pixel(source, 0, 0));  // a right turn takes the bottom-left pixel to the top-left

  // The library has four commands. A number beyond them exits with 2, while a plug-in that refuses
  // or has another interface version exits with 1.
  EXPECT_EQ(Cli("retouch " + rotate + " 5 " + in + " " + out).status, 2);
  EXPECT_EQ(Cli("retouch " + FakePlugin("fake_refuse.hrp") + " 1 " + in + " " + out).status, 1);
  EXPECT_EQ(Cli("retouch " + FakePlugin("fake_v0001.hrp") + " 1 " + in + " " + out).status, 1);
  fs::remove_all(dir);
}

TEST(RetouchCli, ListsThePluginsOfAFolder) {
  CliRun run = Cli("plugins " + std::string(HUETRIM_BINARY_DIR) + "/lib/huetrim/plugins/");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("2 libraries, 5 commands"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("rotate.hrp: accepted, version \"0000\""), std::string::npos) << run.output;
  // Numbers run on across the libraries in file name order: dither.hrp takes 1, so the first
  // command of rotate.hrp is listed as 2.
  EXPECT_NE(run.output.find("  [回転反転]\n    2 左回転\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("    1 ディザ２値化\n"), std::string::npos) << run.output;
}

TEST(RetouchCli, SaysWhichPluginsItSkippedAndWhy) {
  const fs::path dir = fs::temp_directory_path() / ("huetrim-retouch-trust-" + std::to_string(::getpid()));
  fs::create_directories(dir / "open");
  fs::permissions(dir, fs::perms::owner_all);
  fs::copy_file(FakePlugin("fake_marker.hrp"), dir / "open" / "marker.hrp");
  // Set after creation because the umask limits the mode a new folder gets; the message below
  // quotes exactly 0777.
  fs::permissions(dir / "open", fs::perms::all);
  // The child process inherits the variable, and the marker plug-in creates this file if it is
  // ever loaded.
  const std::string marker = (dir / "loaded.marker").string();
  ::setenv("HUETRIM_TEST_MARKER", marker.c_str(), 1);
  const std::string open = (dir / "open").string();

  // The folder as a whole, for the retouch and the import plug-ins alike.
  CliRun run = Cli("plugins " + open);
  // A skipped folder is reported but is not a failure of the listing, so the exit code stays 0.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("skipped: " + open + "/: writable by other users (mode 0777), not loaded"),
            std::string::npos)
      << run.output;
  // A picture no plug-in reads names the plug-in folder that was skipped.
  std::ofstream((dir / "x.png").string()) << "not read by anything here";
  run = Cli("info " + (dir / "x.png").string() + " --plugins " + open);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("plug-in skipped: " + open + "/: writable by other users"), std::string::npos)
      << run.output;
  // One file of a folder; running its command is refused with the reason.
  fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The folder is back to 0750 by now, so only the write bit on the file itself can cause the
  // skip.
  fs::permissions(dir / "open" / "marker.hrp", fs::perms::group_write, fs::perm_options::add);
  run = Cli("plugins " + open);
  // The path is expected twice: once as the entry of the listing and once inside the reason.
  EXPECT_NE(run.output.find(open + "/marker.hrp: skipped: " + open + "/marker.hrp: writable by other users"),
            std::string::npos)
      << run.output;
  // The test creates neither bitmap, yet the message must be about the plug-in.
  run = Cli("retouch " + open + "/marker.hrp 1 in.bmp out.bmp");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("marker.hrp: writable by other users"), std::string::npos) << run.output;
  // Looked at once after all four runs, since a load in any of them would have left the file.
  EXPECT_FALSE(fs::exists(marker));
  ::unsetenv("HUETRIM_TEST_MARKER");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace huetrim::test
