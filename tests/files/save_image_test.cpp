/*
 * Checks the save layer from the choice of a file name to the bytes on disk. Small pictures built
 * in memory go through SaveImageFile into a temporary folder, and the files are read back and
 * compared at fixed offsets of the BMP and GIF formats. Refusals are checked by status and by the
 * folder staying empty, and file errors by the system's message. The progress test shares a global
 * list with the sink it installs, so it clears the list before each round and removes the sink
 * afterwards.
 */
#include "files/save_image.h"

#include "jpeg_reading.h"
#include "save_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace huetrim {
namespace {

struct NameCase {
  const char* name;
  int type;
  const char* expected;
};

TEST(SaveFileName, GivesTheTypesExtension) {
  const NameCase cases[] = {
      {"/img/photo.bmp", 1, "/img/photo.bmp"},   {"/img/photo.bmp", 2, "/img/photo.bmp"},
      {"/img/photo.bmp", 3, "/img/photo.jpg"},   {"/img/photo.bmp", 4, "/img/photo.jpg"},
      {"/img/photo.bmp", 5, "/img/photo.gif"},   {"/img/photo.bmp", 6, "/img/photo.gif"},
      {"/img/photo.bmp", 7, "/img/photo.gif"},   {"/img/photo.bmp", 8, "/img/photo.gif"},
      {"/img/photo", 3, "/img/photo.jpg"},        // no dot: appended
      {"photo.tar.gz", 5, "photo.tar.gif"},       // only the last dot
      {"/img.v2/photo", 1, "/img.v2/photo.bmp"},  // a dot in a folder is not an extension
      {"/img/photo.", 4, "/img/photo.jpg"},
  };
  for (const NameCase& c : cases) {
    // Wrapping the expected text in an optional compares the characters, and makes a missing name
    // a mismatch.
    EXPECT_EQ(SaveFileName(c.name, c.type), std::optional<std::string>(c.expected)) << c.name << " " << c.type;
  }
  // A type outside 1 to 10 yields no name at all, not the name unchanged.
  EXPECT_EQ(SaveFileName("/img/photo.bmp", 0), std::nullopt);
  EXPECT_EQ(SaveFileName("/img/photo.bmp", 11), std::nullopt);
}

// Every entry but 5 and 9 has only a blue part, equal to its index, so the colour 200, 100, 50
// matches just those two. The top row starts with 1, so a lookup that read the wrong row would not
// return bottomLeft.
DibImage Indexed8(std::uint8_t bottomLeft) {
  DibImage image = DibImage::create(3, 2, 8);
  DibLock lock(image);
  lock.row(0)[0] = bottomLeft;  // the first byte of the pixel block
  lock.row(1)[0] = 1;
  for (int i = 0; i < 256; ++i) {
    lock.table()[i] = RgbQuad{static_cast<std::uint8_t>(i), 0, 0, 0};
  }
  // Entries 5 and 9 are both red 200, green 100, blue 50.
  lock.table()[5] = lock.table()[9] = RgbQuad{50, 100, 200, 0};
  return image;
}

TEST(TransparentIndex, PresetColourFirstElseFirstPixel) {
  DibImage image = Indexed8(12);
  const std::vector<PresetColour> none;
  // The second preset would match entry 7, so the result 5 shows both that the first preset
  // decides and that the lower of the equal entries 5 and 9 is taken.
  const std::vector<PresetColour> matching = {{200, 100, 50}, {0, 0, 7}};
  const std::vector<PresetColour> missing = {{1, 2, 3}};
  const std::vector<PresetColour> secondMatches = {{1, 2, 3}, {200, 100, 50}};
  EXPECT_EQ(TransparentIndex(image.info(), image.bits(), none), 12);
  EXPECT_EQ(TransparentIndex(image.info(), image.bits(), matching), 5);
  EXPECT_EQ(TransparentIndex(image.info(), image.bits(), missing), 12);
  EXPECT_EQ(TransparentIndex(image.info(), image.bits(), secondMatches), 12);  // only entry 0 counts

  // With 4 bits the left pixel is the high half of the byte: 0xA3 gives 0xA, not 3.
  DibImage four = test::IndexedImage(4, 2, {{0, 0}, {0xA, 0x3}});  // bottom row first byte 0xA3
  // With 1 bit the left pixel is the top bit: the bottom row's first byte is 0x80, which gives 1.
  // Nine pixels make the row spill into a second byte.
  DibImage one = test::IndexedImage(1, 9, {{0}, {1, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(TransparentIndex(four.info(), four.bits(), none), 0xA);
  EXPECT_EQ(TransparentIndex(one.info(), one.bits(), none), 1);
}

struct GifTypeCase {
  int type;
  const char* signature;
  bool interlaced;
  int transparent;  // -1: no control extension
};

TEST(SaveImageFile, GifTypes) {
  // The transparent index is 5, from the preset, and not 12, the first pixel, so the cases also
  // show that the presets in the options reach the writer.
  const GifTypeCase cases[] = {
      {5, "GIF87a", false, -1}, {6, "GIF87a", true, -1}, {7, "GIF89a", false, 5}, {8, "GIF89a", true, 5}};
  test::TempDir dir;
  DibImage image = Indexed8(12);
  const std::vector<PresetColour> presets = {{200, 100, 50}};
  SaveOptions options;
  options.presets = presets;
  for (const GifTypeCase& c : cases) {
    const std::string path = dir.file(std::string("t").append(std::to_string(c.type)).append(".gif"));
    ASSERT_TRUE(SaveImageFile(path, c.type, image, options)) << c.type;
    const auto bytes = test::ReadAll(path);
    // Leaves room for the longest header read below: 8 bytes of control extension and 10 of image
    // descriptor after the colour table.
    ASSERT_GT(bytes.size(), 13u + 768u + 18u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), c.signature);
    std::size_t at = 13 + 768;
    if (c.transparent >= 0) {
      EXPECT_EQ(bytes[at], 0x21);
      EXPECT_EQ(bytes[at + 6], c.transparent);
      // Steps over the control extension, so the image descriptor is looked for at 789 with
      // transparency and at 781 without.
      at += 8;
    }
    EXPECT_EQ(bytes[at], 0x2C);
    // After the separator come 8 bytes of position and size, then the flags. 0x40 is the interlace
    // bit; being the whole value, it also rules out a local colour table.
    EXPECT_EQ(bytes[at + 9], c.interlaced ? 0x40 : 0x00) << c.type;
  }
}

TEST(SaveImageFile, JpegTypes) {
  test::TempDir dir;
  DibImage image = DibImage::create(20, 10, 24);
  ASSERT_TRUE(SaveImageFile(dir.file("n.jpg"), 3, image));
  ASSERT_TRUE(SaveImageFile(dir.file("p.jpg"), 4, image));
  EXPECT_FALSE(test::MultiScan(dir.file("n.jpg")));
  EXPECT_TRUE(test::MultiScan(dir.file("p.jpg")));
}

TEST(SaveImageFile, RefusesTheWrongDepthWithoutWriting) {
  test::TempDir dir;
  DibImage palette = test::IndexedImage(4, 2, {{1, 2}});
  DibImage full = DibImage::create(2, 2, 24);

  SaveResult jpeg = SaveImageFile(dir.file("a.jpg"), 3, palette);
  EXPECT_EQ(jpeg.status, SaveStatus::WrongDepth);
  EXPECT_EQ(SaveImageFile(dir.file("a.jpg"), 4, palette).status, SaveStatus::WrongDepth);

  for (int type : {5, 6, 7, 8}) {
    SaveResult gif = SaveImageFile(dir.file("a.gif"), type, full);
    EXPECT_EQ(gif.status, SaveStatus::WrongDepth);
  }
  EXPECT_EQ(SaveImageFile(dir.file("a.x"), 0, full).status, SaveStatus::BadType);
  EXPECT_EQ(SaveImageFile(dir.file("a.x"), 11, full).status, SaveStatus::BadType);
  // One check for all the refusals above: neither a target nor a temporary file may have been
  // created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SaveImageFile, BitmapTypes) {
  struct Case {
    int type;
    std::uint16_t bits;
    std::uint32_t compression;  // biCompression in the file
  };
  // Type 2 compresses only 8 and 4 bits, each with its own code; 24 and 1 bits are written plain
  // under the same type.
  const Case cases[] = {{1, 8, kBiRgb}, {2, 8, kBiRle8}, {2, 4, kBiRle4}, {2, 24, kBiRgb}, {2, 1, kBiRgb}};
  test::TempDir dir;
  for (const Case& c : cases) {
    DibImage image = DibImage::create(6, 3, c.bits);
    const std::string path = dir.file("b.bmp");
    ASSERT_TRUE(SaveImageFile(path, c.type, image)) << c.type << " " << c.bits;
    const auto bytes = test::ReadAll(path);
    ASSERT_GE(bytes.size(), 54u);
    EXPECT_EQ(bytes[0], 'B');
    // biBitCount lies 14 bytes into the info header, which follows 14 bytes of file header. Its
    // low byte is enough for depths up to 24.
    EXPECT_EQ(bytes[28], c.bits);
    EXPECT_EQ(bytes[30], c.compression) << c.type << " " << c.bits;
  }
}

TEST(SaveImageFile, FileErrorCarriesTheSystemsReason) {
  test::TempDir dir;
  DibImage palette = test::IndexedImage(8, 2, {{1, 2}});
  DibImage full = DibImage::create(2, 2, 24);
  for (int type : {1, 2, 3, 4, 5, 8}) {
    // Types 3 and 4 need the 24-bit picture and the others the palette one; otherwise the depth
    // check would answer with WrongDepth and the file would never be tried.
    SaveResult result = SaveImageFile(dir.file("missing/a"), type, type == 3 || type == 4 ? full : palette);
    EXPECT_EQ(result.status, SaveStatus::Failed) << type;
    EXPECT_EQ(result.message, std::strerror(ENOENT)) << type;
  }
}

std::vector<std::string> g_texts;

TEST(FileProgress, ShowsThePercentageThroughTheSink) {
  // The percentage is cut, not rounded: 100 / 3 gives 33.
  EXPECT_EQ(ProgressText(1, 3), "33%");
  EXPECT_EQ(ProgressText(3, 3), "100%");
  EXPECT_EQ(ProgressText(0, 7), "0%");
  EXPECT_EQ(ProgressText(30000000, 30000000), "100%");  // done × 100 beyond 32 bits
  EXPECT_EQ(ProgressText(5, 0), "");

  g_texts.clear();
  SetProgressSink([](const std::string& text) { g_texts.push_back(text); });
  EXPECT_EQ(FileProgress(1, 2, 0), 0);
  EXPECT_EQ(FileProgress(1, 0, 0), 0);  // nothing to show
  EXPECT_EQ(FileProgress(2, 2, 0), 0);
  SetProgressSink({});
  EXPECT_EQ(FileProgress(1, 2, 0), 0);  // no sink: still fine
  // Only two texts arrive from four calls: a total of 0 makes an empty text, which is not passed
  // on, and the last call had no sink.
  EXPECT_EQ(g_texts, (std::vector<std::string>{"50%", "100%"}));

  // As the writers' callback.
  SetProgressSink([](const std::string& text) { g_texts.push_back(text); });
  g_texts.clear();
  test::TempDir dir;
  DibImage image = test::IndexedImage(8, 2, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  SaveOptions options;
  options.progress = FileProgress;
  // Four rows give four reports, one for each row. They rise evenly although an interlaced GIF of
  // this height stores its rows in the order 0, 2, 1, 3.
  ASSERT_TRUE(SaveImageFile(dir.file("p.gif"), 6, image, options));
  SetProgressSink({});
  EXPECT_EQ(g_texts, (std::vector<std::string>{"25%", "50%", "75%", "100%"}));
}

}  // namespace
}  // namespace huetrim
