// The conformance bitmaps through the whole load of a ".bmp" file: the
// reader, and bmp.spi for what the reader leaves out. Every good file opens
// with its expected picture (laid over white where it has alpha); the
// questionable and bad ones open or are refused cleanly.
#include "fixtures.h"

#include "image/bmp_reader.h"
#include "tests/image/bmpsuite_support.h"

#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <map>
#include <string>

namespace huetrim::test {
namespace {

namespace fs = std::filesystem;

using testing_bmpsuite::Colour;
using testing_bmpsuite::Suite;

// The expected picture laid over white, as the plug-ins deliver alpha.
QRgb OverWhite(QRgb c) {
  const int a = qAlpha(c);
  auto over = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
  return qRgb(over(qRed(c)), over(qGreen(c)), over(qBlue(c)));
}

// tolerance bounds each channel of each pixel; meanTolerance, when given,
// bounds the average difference (for lossy pictures, whose edges ring).
::testing::AssertionResult ShowsPicture(LoadResult loaded, const std::string& expected, int tolerance,
                                        double meanTolerance = -1) {
  if (loaded.outcome != LoadOutcome::Image) {
    return ::testing::AssertionFailure() << "not opened: " << loaded.error;
  }
  if (!DecodeRle(loaded.image)) {  // as the load command does next
    return ::testing::AssertionFailure() << "RLE not expanded";
  }
  QImage want(QString::fromStdString((Suite() / "expected" / (expected + ".png")).string()));
  if (want.isNull()) {
    return ::testing::AssertionFailure() << "no expected picture " << expected;
  }
  want = want.convertToFormat(QImage::Format_ARGB32);
  DibLock lock(loaded.image);
  if (!lock || lock.header().biWidth != want.width() || lock.header().biHeight != want.height()) {
    return ::testing::AssertionFailure() << "size differs from " << expected;
  }
  double total = 0;
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      const QRgb got = Colour(lock, x, y);
      const QRgb w = OverWhite(want.pixel(x, y));
      total += std::abs(qRed(got) - qRed(w)) + std::abs(qGreen(got) - qGreen(w)) + std::abs(qBlue(got) - qBlue(w));
      if (std::abs(qRed(got) - qRed(w)) > tolerance || std::abs(qGreen(got) - qGreen(w)) > tolerance ||
          std::abs(qBlue(got) - qBlue(w)) > tolerance) {
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " is " << std::hex << got << ", expected " << w;
      }
    }
  }
  const double mean = total / (3.0 * want.width() * want.height());
  if (meanTolerance >= 0 && mean > meanTolerance) {
    return ::testing::AssertionFailure() << "mean difference " << mean;
  }
  return ::testing::AssertionSuccess();
}

TEST(BmpSuiteLoad, EveryGoodFileShowsItsPicture) {
  // file → expected picture; the reader takes the files inside its model,
  // bmp.spi those added here.
  std::map<std::string, std::string> good = testing_bmpsuite::GoodFilesInsideTheModel();
  good.insert({
      // outside the reader's model
      {"pal8topdown", "pal8"},
      {"pal8v4", "pal8"},
      {"pal8v5", "pal8"},
      {"rgb16", "rgb16"},
      {"rgb16-565", "rgb16-565"},
      {"rgb16-565pal", "rgb16-565"},
      {"rgb16bfdef", "rgb16"},
      {"rgb32", "rgb24"},
      {"rgb32bf", "rgb24"},
      {"rgb32bfdef", "rgb24"},
  });
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(Suite() / "g")) {
    ++files;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const auto it = good.find(name);
    ASSERT_NE(it, good.end()) << "a good file without its expected picture";
    EXPECT_TRUE(ShowsPicture(LoadFile(RealPlugins(), entry.path().string()), it->second, 0));
  }
  EXPECT_EQ(files, good.size());
}

TEST(BmpSuiteLoad, QuestionableFilesThatBmpSpiReads) {
  struct Case {
    const char* file;
    const char* expected;
    int tolerance;
    double meanTolerance = -1;
  };
  const Case cases[] = {
      {"pal2", "pal2", 0},
      {"pal2color", "pal2color", 0},
      {"pal8os2v2-16", "pal8", 0},
      {"rgb16-231", "rgb16-231", 0},
      {"rgb16-3103", "rgb16-3103", 0},
      {"rgb32-7187", "rgb32-7187", 0},
      {"rgb32h52", "rgb24", 0},
      {"rgba16-4444", "rgba16-4444", 1},
      {"rgba16-5551", "rgba16-5551", 1},
      {"rgba16-1924", "rgba16-1924", 1},
      {"rgba32-1", "rgba32", 1},
      {"rgba32-2", "rgba32", 1},
      {"rgba32abf", "rgba32", 1},
      {"rgba32h56", "rgba32", 1},
      {"rgba32-1010102", "rgba32-1010102", 1},
      {"rgba32-61754", "rgba32-61754", 1},
      {"rgba32-81284", "rgba32-81284", 1},
      {"rgb24png", "rgb24", 0},
      {"rgb24jpeg", "rgb24", 255, 4.0},  // lossy: rings at the sharp edges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = Suite() / "q" / (std::string(c.file) + ".bmp");
    EXPECT_TRUE(ShowsPicture(LoadFile(RealPlugins(), path.string()), c.expected, c.tolerance, c.meanTolerance));
  }
}

// bmp.spi takes only what the reader leaves out: a bitmap inside the model
// under another name is not claimed (so an archive member falls back to the
// reader as before), and without the plug-in a V5 bitmap keeps the reader's
// reason.
TEST(BmpSuiteLoad, TheReaderKeepsItsFilesAndItsReasons) {
  TempFolder dir;
  const std::string plain = dir.file("plain.dib");
  fs::copy_file(Suite() / "g" / "pal8.bmp", plain);
  const LoadResult notClaimed = LoadFile(RealPlugins(), plain);
  EXPECT_EQ(notClaimed.outcome, LoadOutcome::Failure);

  const std::string v5 = (Suite() / "g" / "pal8v5.bmp").string();
  const LoadResult withoutPlugins = LoadFile(PluginTable{}, v5);
  EXPECT_EQ(withoutPlugins.outcome, LoadOutcome::Failure);
  EXPECT_EQ(withoutPlugins.error, BmpErrorText(BmpError::HeaderSize));
  // Cut short, the plug-in takes it and says what is wrong.
  const std::string cut = dir.file("cut.bmp");
  WriteBytes(cut, ReadBytes(v5).substr(0, 2000));
  const LoadResult broken = LoadFile(RealPlugins(), cut);
  EXPECT_EQ(broken.outcome, LoadOutcome::Failure);
  EXPECT_NE(broken.error.find("bmp.spi"), std::string::npos) << broken.error;
  const LoadResult withPlugins = LoadFile(RealPlugins(), v5);
  EXPECT_EQ(withPlugins.outcome, LoadOutcome::Image);
  EXPECT_EQ(withPlugins.headerSize, 0u);  // read by a plug-in
  EXPECT_EQ(DibLock(withPlugins.image).header().biBitCount, 8);
  EXPECT_EQ(DibLock(withPlugins.image).header().biClrUsed, 252u);
}

// Run under the sanitizers, this is where out-of-bounds reads and leaks of
// either reader would show.
TEST(BmpSuiteLoad, QuestionableAndBadFilesOpenOrAreRefusedCleanly) {
  for (const char* folder : {"q", "b"}) {
    for (const auto& entry : fs::directory_iterator(Suite() / folder)) {
      SCOPED_TRACE(entry.path().string());
      const LoadResult loaded = LoadFile(RealPlugins(), entry.path().string());
      if (loaded.outcome == LoadOutcome::Image) {
        DibLock lock(loaded.image);
        ASSERT_TRUE(lock);
        EXPECT_GT(lock.header().biWidth, 0);
        EXPECT_GT(lock.header().biHeight, 0);
      } else {
        EXPECT_EQ(loaded.outcome, LoadOutcome::Failure);
        EXPECT_FALSE(loaded.error.empty());
      }
    }
  }
}

// The same as a file with a V5 header (124 bytes): the 40-byte header
// followed by zeros, the pixels moved back by as much.
std::string WithV5Header(const std::string& bytes) {
  std::string out = bytes.substr(0, 54) + std::string(124 - 40, '\0') + bytes.substr(54);
  auto put32 = [&out](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
  };
  const auto le32 = [&bytes](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, le32(10) + (124 - 40));
  put32(14, 124);
  return out;
}

// RLE pixels behind a V5 header (as image editors write them) come through
// bmp.spi with the reader's picture.
TEST(BmpSuiteLoad, RleWithAV5HeaderShowsItsPicture) {
  TempFolder dir;
  for (const auto& [bmp, png] : {std::pair{"pal8rle", "pal8"}, std::pair{"pal4rle", "pal4"}}) {
    SCOPED_TRACE(bmp);
    const std::string path = dir.file(std::string(bmp) + "-v5.bmp");
    WriteBytes(path, WithV5Header(ReadBytes((Suite() / "g" / (std::string(bmp) + ".bmp")).string())));
    const LoadResult loaded = LoadFile(RealPlugins(), path);
    EXPECT_EQ(loaded.headerSize, 0u);  // not the reader
    EXPECT_TRUE(ShowsPicture(LoadFile(RealPlugins(), path), png, 0));
  }
}

// Every file bmp.spi reads, cut short at a range of lengths: refused (or, cut
// after the pixels, read) without reading past what is there.
TEST(BmpSuiteLoad, FilesCutShortAreRefusedCleanly) {
  TempFolder dir;
  const std::string cut = dir.file("cut.bmp");
  for (const char* folder : {"g", "q"}) {
    for (const auto& entry : fs::directory_iterator(Suite() / folder)) {
      const std::string bytes = ReadBytes(entry.path().string());
      const DibReadResult read = DibFromBmpImage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      if (read || !OutsideReaderModel(read.error)) {
        continue;  // the reader's own files
      }
      SCOPED_TRACE(entry.path().string());
      for (const std::size_t length : {std::size_t{2}, std::size_t{20}, std::size_t{60}, std::size_t{130},
                                       std::size_t{200}, bytes.size() / 2, bytes.size() - 1}) {
        if (length >= bytes.size()) {
          continue;
        }
        WriteBytes(cut, bytes.substr(0, length));
        const LoadResult loaded = LoadFile(RealPlugins(), cut);
        EXPECT_TRUE(loaded.outcome == LoadOutcome::Failure || loaded.outcome == LoadOutcome::Image) << length;
      }
    }
  }
}

}  // namespace
}  // namespace huetrim::test
