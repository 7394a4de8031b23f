// The conformance bitmaps in tests/data/bmpsuite: good files inside the image model
// read with the expected pixels, files outside it are refused, questionable
// and bad files are read or refused cleanly, and what is read survives being
// written and read again.
#include "files/bmp_writer.h"
#include "image/bmp_reader.h"
#include "tests/image/bmpsuite_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <map>
#include <string>

namespace huetrim {
namespace {

namespace fs = std::filesystem;

using testing_bmpsuite::Colour;
using testing_bmpsuite::Suite;

// Expands run-length data in place, because Colour indexes plain rows. An unreadable file is
// recorded as a failure without ending the test, and the caller gets an empty image.
DibImage ReadExpanded(const fs::path& file) {
  DibReadResult r = ReadBmpFile(file.string());
  if (!r) {
    ADD_FAILURE() << file << ": " << BmpErrorText(r.error);
    return {};
  }
  // A failed expansion is only recorded; the image is still returned. The move is needed because
  // r.image is a member, so returning it by name would ask for a copy.
  EXPECT_TRUE(DecodeRle(r.image));
  return std::move(r.image);
}

// The sizes are asserted first, so the loops, bounded by want, stay inside the image. A failed
// ASSERT leaves only this function, and the calling test goes on with its next file.
void ExpectPicture(const DibImage& image, const QImage& want) {
  DibLock lock(image);
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock.header().biWidth, want.width());
  ASSERT_EQ(lock.header().biHeight, want.height());
  int wrong = 0;
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      // Colour gives opaque values, so the alpha byte of want is filled before comparing. Each
      // mismatch raises wrong but only the first three are printed: ten bad pixels give three
      // coordinates and a final count of 10.
      if (Colour(lock, x, y) != (want.pixel(x, y) | 0xFF000000u) && ++wrong <= 3) {
        ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(BmpSuite, GoodFilesInsideTheModelShowTheExpectedPictures) {
  const std::map<std::string, std::string> expected = testing_bmpsuite::GoodFilesInsideTheModel();
  for (const auto& [bmp, png] : expected) {
    SCOPED_TRACE(bmp);
    const QImage want(QString::fromStdString((Suite() / "expected" / (png + ".png")).string()));
    ASSERT_FALSE(want.isNull()) << png;
    ExpectPicture(ReadExpanded(Suite() / "g" / (bmp + ".bmp")), want);
  }
  // pal8os2 shows the same picture as pal8, so only headerSize tells that a 12-byte header was
  // read.
  EXPECT_EQ(ReadBmpFile((Suite() / "g" / "pal8os2.bmp").string()).headerSize, 12u);
}

TEST(BmpSuite, GoodFilesOutsideTheModelAreRefused) {
  const std::map<std::string, BmpError> outside = {
      {"pal8topdown", BmpError::Dimensions}, {"pal8v4", BmpError::HeaderSize},  {"pal8v5", BmpError::HeaderSize},
      {"rgb16", BmpError::BitCount},         {"rgb16-565", BmpError::BitCount}, {"rgb16-565pal", BmpError::BitCount},
      {"rgb16bfdef", BmpError::BitCount},    {"rgb32", BmpError::BitCount},     {"rgb32bf", BmpError::BitCount},
      {"rgb32bfdef", BmpError::BitCount},
  };
  // The exact error is compared, so a file turned away for another reason fails here.
  for (const auto& [bmp, error] : outside) {
    const DibReadResult r = ReadBmpFile((Suite() / "g" / (bmp + ".bmp")).string());
    EXPECT_EQ(r.error, error) << bmp;
  }
  // For these two any error will do.
  for (const char* embedded : {"rgb24jpeg", "rgb24png"}) {
    EXPECT_FALSE(ReadBmpFile((Suite() / "q" / (std::string(embedded) + ".bmp")).string())) << embedded;
  }
}

// Every file of the folder is read and expanded or refused; run under the
// sanitizers this shows no read or write outside a block and no leak.
TEST(BmpSuite, QuestionableAndBadFilesAreReadOrRefusedCleanly) {
  // Both counts must end above zero, so neither empty folders nor a reader that refuses everything
  // can pass.
  int read = 0;
  int refused = 0;
  for (const char* folder : {"q", "b"}) {
    for (const auto& entry : fs::directory_iterator(Suite() / folder)) {
      DibReadResult r = ReadBmpFile(entry.path().string());
      if (!r) {
        // CannotOpen would mean that the contents were never judged.
        EXPECT_NE(r.error, BmpError::CannotOpen) << entry.path();
        EXPECT_TRUE(r.image.empty());
        ++refused;
        continue;
      }
      ++read;
      ASSERT_TRUE(DecodeRle(r.image)) << entry.path();
      DibLock lock(r.image);
      ASSERT_TRUE(lock);
      EXPECT_EQ(lock.header().biCompression, kBiRgb);
      // Expanded rows need stride times height bytes. A negative height would become a huge number
      // in the cast and fail here too.
      EXPECT_GE(lock.pixelBytes(), lock.stride() * static_cast<std::size_t>(lock.header().biHeight)) << entry.path();
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

// The process id keeps test runs going on at the same time from overwriting each other's files.
fs::path TempFile(const std::string& name) {
  return fs::temp_directory_path() / ("huetrim_suite_" + std::to_string(::getpid()) + "_" + name);
}

TEST(BmpSuite, FilesReadBackTheSameAfterWriting) {
  const fs::path plainPath = TempFile("plain.bmp");
  const fs::path rlePath = TempFile("rle.bmp");
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(Suite() / "g")) {
    DibReadResult first = ReadBmpFile(entry.path().string());
    if (!first) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    ASSERT_TRUE(DecodeRle(first.image));
    ++checked;

    ASSERT_TRUE(WriteBmpFile(plainPath.string(), first.image, false));
    DibReadResult plain = ReadBmpFile(plainPath.string());
    ASSERT_TRUE(plain);
    // Holds for pal8os2 as well: it is read with a 12-byte header and written with a 40-byte one.
    EXPECT_EQ(plain.headerSize, 40u);
    {
      BlockLock a(first.image.info());
      BlockLock b(plain.image.info());
      // Sizes come first so that memcmp stays inside both blocks.
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);  // header and table
      BlockLock pa(first.image.bits());
      BlockLock pb(plain.image.bits());
      ASSERT_EQ(pa.size(), pb.size());
      EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size()), 0);
    }

    ASSERT_TRUE(WriteBmpFile(rlePath.string(), first.image, true));
    DibReadResult rle = ReadBmpFile(rlePath.string());
    ASSERT_TRUE(rle);
    const std::uint16_t bits = DibLock(first.image).header().biBitCount;
    // Asking for compression changes only 8 and 4 bit images; those of 1 and 24 bits are still
    // written as plain rows.
    EXPECT_EQ(DibLock(rle.image).header().biCompression, bits == 8 ? kBiRle8 : bits == 4 ? kBiRle4 : kBiRgb);
    ASSERT_TRUE(DecodeRle(rle.image));
    DibLock a(first.image);
    DibLock b(rle.image);
    for (int y = 0; y < a.header().biHeight; ++y) {
      for (int x = 0; x < a.header().biWidth; ++x) {
        ASSERT_EQ(Colour(a, x, y), Colour(b, x, y)) << x << "," << y;
      }
    }
  }
  // The table of good files has 17 entries. Since unreadable files are skipped above, this bound
  // catches a reader that starts refusing some of them.
  EXPECT_GE(checked, 17);
  fs::remove(plainPath);
  fs::remove(rlePath);
}

}  // namespace
}  // namespace huetrim
