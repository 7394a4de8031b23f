// File-system failures of the GIF, JPEG and PNG writers: reported with the
// system's reason, never thrown, and no half-written file left behind.
#include "files/gif_writer.h"
#include "files/jpeg_writer.h"
#include "files/png_writer.h"

#include "save_fixtures.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace huetrim {
namespace {

struct Writer {
  const char* name;
  std::uint16_t bits;
  WriteResult (*write)(const std::string& path, const DibImage& image);
};

const Writer kWriters[] = {
    {"gif", 8,
     [](const std::string& path, const DibImage& image) {
       return WriteGifFile(path, false, -1, image.info(), image.bits());
     }},
    {"jpeg", 24,
     [](const std::string& path, const DibImage& image) {
       return SaveJpeg(path, true, 95, image.info(), image.bits());
     }},
    {"png", 8,
     [](const std::string& path, const DibImage& image) { return WritePngFile(path, -1, image.info(), image.bits()); }},
};

// Noise compresses badly, so every writer makes a file of well over 64 KiB.
DibImage NoisyImage(std::uint16_t bits) {
  DibImage image = DibImage::create(300, 300, bits);
  DibLock lock(image);
  test::Noise noise(3);
  for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
    lock.pixels()[i] = static_cast<std::uint8_t>(noise.next());
  }
  return image;
}

class WriteErrors : public ::testing::TestWithParam<int> {
 protected:
  const Writer& writer() const { return kWriters[GetParam()]; }
};

TEST_P(WriteErrors, ReplacesAnExistingLargerFile) {
  test::TempDir dir;
  const std::string path = dir.file("out");
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(400000, 'x');
  }
  DibImage image = NoisyImage(writer().bits);
  ASSERT_TRUE(writer().write(path, image));
  const auto bytes = test::ReadAll(path);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_LT(bytes.size(), 400000u);
  EXPECT_NE(bytes[0], 'x');
}

TEST_P(WriteErrors, CannotCreate) {
  test::TempDir dir;
  DibImage image = NoisyImage(writer().bits);

  WriteResult missing = writer().write(dir.file("no/such/folder/out"), image);
  EXPECT_EQ(missing.status, WriteStatus::FileError);
  EXPECT_EQ(missing.reason, std::strerror(ENOENT));

  std::filesystem::create_directory(dir.file("folder"));
  WriteResult folder = writer().write(dir.file("folder"), image);
  EXPECT_EQ(folder.status, WriteStatus::FileError);
  EXPECT_EQ(folder.reason, std::strerror(EISDIR));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));

  if (geteuid() != 0) {  // the superuser may write a read-only file
    const std::string readOnly = dir.file("ro");
    { std::ofstream(readOnly) << "keep"; }
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
    WriteResult denied = writer().write(readOnly, image);
    EXPECT_EQ(denied.status, WriteStatus::FileError);
    EXPECT_EQ(denied.reason, std::strerror(EACCES));
    EXPECT_EQ(test::ReadAll(readOnly).size(), 4u);
  }
}

TEST_P(WriteErrors, FullDevice) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  DibImage image = NoisyImage(writer().bits);
  WriteResult full = writer().write("/dev/full", image);
  EXPECT_EQ(full.status, WriteStatus::FileError);
  EXPECT_EQ(full.reason, std::strerror(ENOSPC));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));  // a device is never removed
}

// A file-size limit makes the write fail part way, like a disk that fills.
TEST_P(WriteErrors, HalfWrittenFileIsRemoved) {
  test::TempDir dir;
  const std::string path = dir.file("big");
  DibImage image = NoisyImage(writer().bits);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  WriteResult result = writer().write(path, image);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(result.status, WriteStatus::FileError);
  EXPECT_EQ(result.reason, std::strerror(EFBIG));
  EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteErrors, ::testing::Range(0, static_cast<int>(std::size(kWriters))),
                         [](const ::testing::TestParamInfo<int>& param) { return kWriters[param.param].name; });

}  // namespace
}  // namespace huetrim
