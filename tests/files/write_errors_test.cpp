// File-system failures of every writer: reported with the system's reason,
// never thrown; the previous file stays as it was and no half-written or
// temporary file is left behind. And what replacing a file keeps: its
// permission bits, the symbolic links to it, a device or a pipe.
#include "files/bmp_writer.h"
#include "files/gif_writer.h"
#include "files/jpeg_writer.h"
#include "files/output_file.h"
#include "files/png_writer.h"
#include "quant/parallel.h"
#include "quant/session.h"

#include "save_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

namespace huetrim {
namespace {

struct Writer {
  const char* name;
  std::uint16_t bits;
  WriteResult (*write)(const std::string& path, const DibImage& image);
};

const Writer kWriters[] = {
    {"bmp", 8, [](const std::string& path, const DibImage& image) { return WriteBmpFile(path, image, false); }},
    {"rle", 8, [](const std::string& path, const DibImage& image) { return WriteBmpFile(path, image, true); }},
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

// The names in a folder.
std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Text(const std::string& path) {
  const auto bytes = test::ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs write under a file-size limit of 4 KiB, so that it fails part way
// like a disk that fills.
WriteResult WriteWithSizeLimit(const std::function<WriteResult()>& write) {
  rlimit saved{};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  WriteResult result = write();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  return result;
}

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

TEST_P(WriteErrors, FailurePartWayKeepsThePreviousFileAndLeavesNothing) {
  test::TempDir dir;
  const std::string fresh = dir.file("fresh");
  const std::string existing = dir.file("existing");
  WriteText(existing, "previous picture");
  DibImage image = NoisyImage(writer().bits);

  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    WriteResult result = WriteWithSizeLimit([&] { return writer().write(path, image); });
    EXPECT_EQ(result.status, WriteStatus::FileError);
    EXPECT_EQ(result.reason, std::strerror(EFBIG));
  }
  EXPECT_EQ(Text(existing), "previous picture");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"existing"});
}

TEST_P(WriteErrors, ReplacingKeepsTheModeAndTheLinks) {
  test::TempDir dir;
  DibImage image = NoisyImage(writer().bits);
  const std::string target = dir.file("target");
  WriteText(target, "previous picture");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink("target", dir.file("link"));
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink("../link", dir.file("sub/chain"));       // a link to a link, relative
  std::filesystem::create_symlink(dir.file("new"), dir.file("dangling"));  // to a file not there yet
  const std::string other = dir.file("other");
  WriteText(other, "another picture");
  std::filesystem::create_hard_link(other, dir.file("second name"));

  ASSERT_TRUE(writer().write(dir.file("sub/chain"), image));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("sub/chain")));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(Text(target), "previous picture");
  EXPECT_GT(st.st_size, 1000);

  ASSERT_TRUE(writer().write(dir.file("dangling"), image));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling")));
  EXPECT_EQ(test::ReadAll(dir.file("new")), test::ReadAll(target));
  // A new file gets the mode the process's umask allows, as with open(2).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A file of two names: the one written gets the new file, the other name
  // keeps the previous one.
  ASSERT_TRUE(writer().write(other, image));
  EXPECT_EQ(Text(dir.file("second name")), "another picture");
  EXPECT_EQ(test::ReadAll(other), test::ReadAll(target));

  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"dangling", "link", "new", "other", "second name", "sub", "target"}));
  EXPECT_EQ(Names(dir.file("sub")), std::set<std::string>{"chain"});
}

TEST_P(WriteErrors, APipeIsWrittenInPlace) {
  test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = test::ReadAll(fifo); });
  DibImage image = NoisyImage(writer().bits);
  const WriteResult result = writer().write(fifo, image);
  reader.join();
  EXPECT_TRUE(result) << result.reason;
  EXPECT_GT(received.size(), 1000u);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"pipe"});

  // A link to a device is followed to it, and the link stays.
  if (std::filesystem::exists("/dev/full")) {
    std::filesystem::create_symlink("/dev/full", dir.file("full"));
    const WriteResult full = writer().write(dir.file("full"), image);
    EXPECT_EQ(full.reason, std::strerror(ENOSPC));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("full")));
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteErrors, ::testing::Range(0, static_cast<int>(std::size(kWriters))),
                         [](const ::testing::TestParamInfo<int>& param) { return kWriters[param.param].name; });

// A save under way when the process is asked to end: the signal handler's
// clean-up removes the temporary file, and the previous file stays.
TEST(OutputFile, RemoveUnfinishedLeavesThePreviousFile) {
  test::TempDir dir;
  const std::string path = dir.file("old.gif");
  WriteText(path, "previous picture");
  OutputFile file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file.write("new", 3));
  EXPECT_EQ(Names(dir.path()).size(), 2u);  // the target and the temporary file
  OutputFile::RemoveUnfinished();
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"old.gif"});
  EXPECT_EQ(Text(path), "previous picture");
  EXPECT_FALSE(file.close());  // its file is gone
  EXPECT_EQ(Text(path), "previous picture");
}

// A file copied onto itself: the previous file's pages are let go while it
// is still read, and every byte comes through all the same.
TEST(OutputFile, CopyingAFileOverItselfKeepsEveryByte) {
  test::TempDir dir;
  const std::string path = dir.file("self.bmp");
  std::string bytes(3 << 20, '\0');
  test::Noise noise(5);
  for (char& c : bytes) {
    c = static_cast<char>(noise.next());
  }
  WriteText(path, bytes);
  const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  OutputFile file(path);
  ASSERT_TRUE(file.ok());
  bool sourceEnded = false;
  EXPECT_TRUE(file.copyFrom(source, 0, bytes.size(), sourceEnded)) << file.reason();
  EXPECT_TRUE(file.close()) << file.reason();
  ::close(source);
  EXPECT_FALSE(sourceEnded);
  EXPECT_TRUE(Text(path) == bytes);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"self.bmp"});
}

// Space reserved for the file's size: the file has exactly what was
// written, also where less came than was reserved, and a failing write
// under a reservation still keeps the previous file.
TEST(OutputFile, AReservationLeavesTheSizeToTheWrites) {
  test::TempDir dir;
  const std::string path = dir.file("reserved.bmp");
  WriteText(path, "previous picture");
  for (const std::size_t reserved : {std::size_t{11}, std::size_t{1} << 20}) {
    SCOPED_TRACE(reserved);
    OutputFile file(path);
    ASSERT_TRUE(file.ok());
    file.reserve(reserved);
    ASSERT_TRUE(file.write("new picture", 11));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(Text(path), "new picture");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 64 * 1024);  // no space kept past the end
  }
  const WriteResult failed = WriteWithSizeLimit([&] { return WriteBmpFile(path, NoisyImage(8), false); });
  EXPECT_EQ(failed.reason, std::strerror(EFBIG));
  EXPECT_EQ(Text(path), "new picture");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"reserved.bmp"});
}

// A file that replaces another reaches the disk before the rename, so the
// target holds the old or the new picture whenever the machine stops; a new
// name has nothing to lose and is left to the kernel's write-back. A file
// that appears at the target while the new one is written counts as one to
// replace.
TEST(OutputFile, FlushesOnlyWhatReplacesAFile) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool existsBefore;
    bool appearsMeanwhile;
    std::uint64_t flushes;
  };
  for (const Case& c :
       {Case{"new.bmp", false, false, 0}, Case{"old.bmp", true, false, 1}, Case{"raced.bmp", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (c.existsBefore) {
      WriteText(path, "previous picture");
    }
    const std::uint64_t before = output_file_testing::Flushes();
    OutputFile file(path);
    ASSERT_TRUE(file.ok());
    if (c.appearsMeanwhile) {
      WriteText(path, "someone else's picture");
    }
    ASSERT_TRUE(file.write("new picture", 11));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(output_file_testing::Flushes() - before, c.flushes);
    EXPECT_EQ(Text(path), "new picture");
  }
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"new.bmp", "old.bmp", "raced.bmp"}));
}

// A noisy photograph reduced by the engine, with the progress given (which
// may stop it); empty when stopped.
DibImage ReducedPhoto(bool dither, std::uint16_t bits, ProgressCallback progress = nullptr) {
  static const DibImage photo = [] {
    DibImage image = DibImage::create(1500, 900, 24);
    DibLock lock(image);
    test::Noise noise(3);
    for (std::int32_t y = 0; y < 900; ++y) {
      for (std::size_t i = 0; i < 1500 * 3; ++i) {
        lock.row(y)[i] = static_cast<std::uint8_t>(i / 7 + static_cast<std::size_t>(y) + noise.next() % 16);
      }
    }
    return image;
  }();
  DibImage result;
  QtsQuantize(photo.info(), photo.bits(), bits, 6, 256, 4096, dither, nullptr, progress, result, {});
  return result;
}

// A bitmap save made ready ahead, whose rows a thread writes while the pixel
// pass maps them (in the order the pass's workers finish them), writes the
// same file as a save made after the pass: plain and dithered, 8 and 4 bits,
// over a file or as a new one, on one thread or several. A save that does
// not fit what was made ready, or follows a pass that was stopped, writes as
// usual and leaves no temporary file.
TEST(PreparedBitmapSave, WritesTheSameFileAsASaveAfterThePass) {
  test::TempDir dir;
  const std::string reference = dir.file("reference.bmp");
  const std::string path = dir.file("out.bmp");
  struct Case {
    bool dither;
    std::uint16_t bits;
    int threads;
    bool replacing;
  };
  for (const Case& c : {Case{false, 8, 3, true}, Case{true, 8, 2, false}, Case{false, 4, 4, false},
                        Case{true, 4, 3, true}, Case{false, 8, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.dither ? " bits, dithered, " : " bits, ") + std::to_string(c.threads) +
                 (c.replacing ? " threads, replacing" : " threads, new"));
    SetEngineThreads(c.threads);
    const DibImage plain = ReducedPhoto(c.dither, c.bits);
    ASSERT_FALSE(plain.empty());
    ASSERT_TRUE(WriteBmpFile(reference, plain, false));
    std::filesystem::remove(path);
    if (c.replacing) {
      WriteText(path, "previous picture");
    }
    PrepareBmpWrite(path, 1500, 900, c.bits);
    const DibImage result = ReducedPhoto(c.dither, c.bits);
    SetEngineThreads(1);
    EXPECT_EQ(Text(path), c.replacing ? "previous picture" : "");
    const WriteResult written = WriteBmpFile(path, result, false);
    ASSERT_TRUE(written) << written.reason;
    EXPECT_TRUE(test::ReadAll(path) == test::ReadAll(reference));
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"out.bmp", "reference.bmp"}));
  }

  // Made ready for another name, another size or a compressed save: given up.
  const DibImage result = ReducedPhoto(false, 8);
  ASSERT_TRUE(WriteBmpFile(reference, result, false));
  for (const auto& [target, width, compress] :
       {std::tuple{dir.file("other.bmp"), 1500, false}, std::tuple{path, 1499, false}, std::tuple{path, 1500, true}}) {
    SCOPED_TRACE(target + " " + std::to_string(width) + (compress ? " compressed" : ""));
    PrepareBmpWrite(target, width, 900, 8);
    ASSERT_TRUE(WriteBmpFile(path, result, compress));
    ASSERT_TRUE(WriteBmpFile(path, result, false));
    EXPECT_TRUE(test::ReadAll(path) == test::ReadAll(reference));
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"out.bmp", "reference.bmp"}));
  }

  // A pass stopped half way: what was written of it goes, and the next
  // picture of the same size is saved afresh.
  SetEngineThreads(3);
  PrepareBmpWrite(path, 1500, 900, 8);
  EXPECT_TRUE(ReducedPhoto(false, 8,
                           [](std::int32_t phase, std::int32_t done, std::int32_t, std::int32_t, std::int32_t,
                              std::int32_t) { return phase == qpConvert && done > 300 ? 1 : 0; })
                  .empty());
  const DibImage after = ReducedPhoto(true, 8);
  SetEngineThreads(1);
  ASSERT_TRUE(WriteBmpFile(reference, after, false));
  ASSERT_TRUE(WriteBmpFile(path, after, false));
  EXPECT_TRUE(test::ReadAll(path) == test::ReadAll(reference));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"out.bmp", "reference.bmp"}));
}

// A prepared save whose file fails part way (here at a file-size limit)
// reports the system's reason and keeps the previous file.
TEST(PreparedBitmapSave, AFailingFileKeepsThePreviousOne) {
  test::TempDir dir;
  const std::string path = dir.file("out.bmp");
  WriteText(path, "previous picture");
  const WriteResult failed = WriteWithSizeLimit([&] {
    SetEngineThreads(3);
    PrepareBmpWrite(path, 1500, 900, 8);
    const DibImage result = ReducedPhoto(false, 8);
    SetEngineThreads(1);
    return WriteBmpFile(path, result, false);
  });
  EXPECT_EQ(failed.status, WriteStatus::FileError);
  EXPECT_EQ(failed.reason, std::strerror(EFBIG));
  EXPECT_EQ(Text(path), "previous picture");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.bmp"});
}

}  // namespace
}  // namespace huetrim
