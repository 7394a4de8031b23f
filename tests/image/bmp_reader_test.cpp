/*
 * Builds small bitmap files in memory with MakeBmp, feeds them to the reader and compares the
 * header, colour table and pixel bytes it returns with wanted values. Reading from memory is the
 * reference: the same bytes read through a temporary file, or in parts through BmpPartReader, must
 * give equal blocks or the same error. The RLE tests go one step further and expand the image that
 * was read. Progress callbacks take three numbers and no pointer of the caller's, so the tests
 * share state with them through the globals gCalls and gShrinking. Temporary file names carry the
 * process id, which keeps test processes running at the same time apart.
 */
#include "image/bmp_reader.h"

#include "tests/image/bmp_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace huetrim {
namespace {

using testing::BmpFileLayout;
using testing::Bytes;
using testing::MakeBmp;
using testing::RampTable;

DibReadResult Read(const Bytes& file) {
  return DibFromBmpImage(file.data(), file.size());
}

// Writes the bytes to a file and reads it with ReadBmpFile.
DibReadResult ReadThroughFile(const Bytes& file) {
  // The name is the same on each call in a process, so a call overwrites what an earlier one may
  // have left; two calls must not overlap.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("huetrim_reader_" + std::to_string(::getpid()) + "_through.bmp"))
          .string();
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file. A named stream still open at the next line could leave ReadBmpFile with a partly written
  // file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  DibReadResult result = ReadBmpFile(path);
  std::remove(path.c_str());
  return result;
}

// Copies the whole block, row padding included, so comparing two results checks their sizes as
// well as their bytes. The lock ends on return, and the copy outlives it.
Bytes PixelBlock(const DibImage& image) {
  BlockLock lock(image.bits());
  return Bytes(lock.bytes(), lock.bytes() + lock.size());
}

// The header and the colour table behind it, as one run of bytes: 40 bytes plus 4 for each table
// entry.
Bytes InfoBlock(const DibImage& image) {
  BlockLock lock(image.info());
  return Bytes(lock.bytes(), lock.bytes() + lock.size());
}

// A 12-byte header holds no colour count, image size or resolution, so the values expected for
// those fields are ones the reader must supply itself.
TEST(BmpReader, Os2CoreHeaderBecomesInfoHeaderWithWidenedTable) {
  BmpFileLayout s;
  s.headerSize = 12;
  s.width = 3;
  s.height = 2;
  s.table = RampTable(256, 3);
  // Three 8-bit pixels fill 3 bytes and a row is rounded up to a multiple of 4, so each row ends
  // in one padding byte: 4 × 2 rows gives the biSizeImage of 8 below.
  s.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  const DibReadResult r = Read(MakeBmp(s));
  ASSERT_TRUE(r) << BmpErrorText(r.error);
  EXPECT_EQ(r.headerSize, 12u);
  DibLock lock(r.image);
  const BitmapInfoHeader& h = lock.header();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 3);
  EXPECT_EQ(h.biHeight, 2);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 8);
  EXPECT_EQ(h.biClrUsed, 256u);
  EXPECT_EQ(h.biSizeImage, 8u);
  // MakeBmp writes its default resolution of 2835 into the longer headers but has no place for it
  // here, so zero is wanted.
  EXPECT_EQ(h.biXPelsPerMeter, 0);
  EXPECT_EQ(GlobalSize(r.image.info()), 40u + 1024u);
  // Entry 255 checks the wrap of the ramp as well: its bytes are 255, 0, 1. The fourth byte does
  // not exist in a 3-byte entry and must come out as 0.
  for (int i : {0, 1, 128, 255}) {
    const RgbQuad q = lock.table()[i];
    EXPECT_EQ(std::make_tuple(q.rgbBlue, q.rgbGreen, q.rgbRed, q.rgbReserved),
              std::make_tuple(std::uint8_t(i), std::uint8_t(i + 1), std::uint8_t(i + 2), std::uint8_t(0)));
  }
  EXPECT_EQ(PixelBlock(r.image), s.pixels);
}

// MakeBmp leaves the last 24 of the 64 header bytes zero. A reader that took the table straight
// after the first 40 would pick up those zeros instead of the ramp.
TEST(BmpReader, Os2V2HeaderTakesItsTableAfterSixtyFourBytes) {
  BmpFileLayout s;
  s.headerSize = 64;
  s.bitCount = 4;
  s.clrUsed = 3;
  s.table = RampTable(3, 4);
  s.pixels = {0x20, 0, 0, 0};
  const DibReadResult r = Read(MakeBmp(s));
  ASSERT_TRUE(r) << BmpErrorText(r.error);
  EXPECT_EQ(r.headerSize, 64u);
  const Bytes info = InfoBlock(r.image);
  // The result has the 40-byte form whatever the file had: 64 bytes of header shrink to 40,
  // followed by three entries of 4 bytes, 52 in all.
  ASSERT_EQ(info.size(), 40u + 12u);
  EXPECT_EQ(testing::Get32(info, 0), 40u);
  EXPECT_EQ(Bytes(info.begin() + 40, info.end()), s.table);  // reserved bytes copied as they are
  EXPECT_EQ(PixelBlock(r.image), s.pixels);
}

TEST(BmpReader, TableLengthAndImageSizeRules) {
  struct Case {
    std::uint16_t bits;
    std::int32_t width;
    std::uint32_t clrUsed;
    std::uint32_t wantClrUsed;
    std::size_t wantInfo;
    std::uint32_t wantSizeImage;  // for a height of 2 and biSizeImage 0 in the file
  };
  // Row bytes are (width × bits + 31) / 32 × 4 in whole numbers. For 33 one-bit pixels that is 64
  // / 32 × 4 = 8, and two rows make 16; for three 4-bit pixels it is 43 / 32 × 4 = 4, and two rows
  // make 8.
  const Case cases[] = {
      {24, 2, 0, 0, 40, 16},                              // no table, no palette
      {4, 3, 0, 16, 40 + 64, 8},                          // 0 becomes 2^4
      {1, 33, 0, 2, 48, 16},                              // 33 one-bit pixels take 8 bytes a row
      {8, 5, 16, 16, 40 + 64, 16}, {24, 1, 2, 2, 48, 8},  // a 24-bit file may carry a table; it is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width));
    BmpFileLayout s;
    s.bitCount = c.bits;
    s.width = c.width;
    s.height = 2;
    s.clrUsed = c.clrUsed;
    // The file carries as many entries as the result should have, so the 4-bit case with clrUsed 0
    // still brings its 16 entries, while the first 24-bit case brings none.
    s.table = RampTable(c.wantClrUsed != 0 ? c.wantClrUsed : (c.bits == 24 ? 0 : 1u << c.bits), 4);
    s.pixels = Bytes(c.wantSizeImage, 0xA5);
    const DibReadResult r = Read(MakeBmp(s));
    ASSERT_TRUE(r) << BmpErrorText(r.error);
    DibLock lock(r.image);
    EXPECT_EQ(lock.header().biClrUsed, c.wantClrUsed);
    EXPECT_EQ(GlobalSize(r.image.info()), c.wantInfo);
    EXPECT_EQ(lock.header().biSizeImage, c.wantSizeImage);
    EXPECT_EQ(lock.pixelBytes(), c.wantSizeImage);
  }
}

TEST(BmpReader, PlainImageWithTooSmallSizeFieldStillHoldsEveryRow) {
  BmpFileLayout s;
  s.width = 4;
  s.height = 3;
  s.sizeImage = 4;  // the rows need 12
  s.table = RampTable(256, 4);
  s.pixels = Bytes(12, 7);
  const DibReadResult r = Read(MakeBmp(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(DibLock(r.image).header().biSizeImage, 12u);
  EXPECT_EQ(PixelBlock(r.image), s.pixels);

  // Eight bytes would satisfy the size field, which says 4, but not the three rows of 4. The
  // expected error shows that the rows decide, not the field.
  s.pixels.resize(8);  // and without them the file is truncated
  EXPECT_EQ(Read(MakeBmp(s)).error, BmpError::Truncated);
}

TEST(BmpReader, RefusesWhatItCannotRead) {
  // Starts from a file that reads well, two rows of 4 bytes with a full table, and lets the caller
  // change it. The error then comes from that change alone.
  const auto with = [](auto change) {
    BmpFileLayout s;
    s.width = 2;
    s.height = 2;
    s.table = RampTable(256, 4);
    s.pixels = Bytes(8, 1);
    change(s);
    return MakeBmp(s);
  };
  Bytes notBm = with([](BmpFileLayout&) {});
  notBm[0] = 'X';
  Bytes offBitsPastEnd = with([](BmpFileLayout&) {});
  testing::Put32(offBitsPastEnd, 10, static_cast<std::uint32_t>(offBitsPastEnd.size() + 1));
  Bytes shortPixels = with([](BmpFileLayout&) {});
  shortPixels.pop_back();
  // 1020 bytes are 255 entries, one short of the 256 that 8 bits need. The pixels go too, because
  // their 8 bytes would otherwise fill the missing entry and the table would fit inside the file.
  Bytes shortTable = with([](BmpFileLayout& s) {
    s.table.resize(1020);
    s.pixels.clear();
  });
  Bytes hugeTable = with([](BmpFileLayout& s) { s.clrUsed = 0xFFFFFFFF; });
  Bytes shortHeader = with([](BmpFileLayout&) {});
  // Thirty bytes are the 14-byte file header and 16 of the 40 info header bytes: the header's size
  // can be read, its later fields cannot.
  shortHeader.resize(30);

  // The large sizes also fix which check answers. 32768 × 32768 is exactly 2^30 pixels, so it
  // passes the pixel bound and fails for its missing rows, while one more row is over the bound. 1
  // × 0x40000000 at 24 bits is within the bound too, but its 4-byte rows add up to 2^32 bytes,
  // hence TooLarge.
  const std::vector<std::pair<Bytes, BmpError>> cases = {
      {notBm, BmpError::NotBmp},
      {Bytes{'B'}, BmpError::NotBmp},
      {Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, BmpError::Truncated},
      {shortHeader, BmpError::Truncated},
      {with([](BmpFileLayout& s) { s.headerSize = 108; }), BmpError::HeaderSize},
      {with([](BmpFileLayout& s) { s.headerSize = 124; }), BmpError::HeaderSize},
      {with([](BmpFileLayout& s) { s.headerSize = 16; }), BmpError::HeaderSize},
      {with([](BmpFileLayout& s) { s.bitCount = 16; }), BmpError::BitCount},
      {with([](BmpFileLayout& s) { s.bitCount = 32; }), BmpError::BitCount},
      {with([](BmpFileLayout& s) { s.bitCount = 0; }), BmpError::BitCount},
      {with([](BmpFileLayout& s) { s.width = 0; }), BmpError::Dimensions},
      {with([](BmpFileLayout& s) { s.height = -2; }), BmpError::Dimensions},  // top-down rows
      {with([](BmpFileLayout& s) { s.headerSize = 12, s.width = 0; }), BmpError::Dimensions},
      {with([](BmpFileLayout& s) { s.compression = 3; }), BmpError::Compression},  // bit fields
      {with([](BmpFileLayout& s) { s.compression = 4; }), BmpError::Compression},  // embedded JPEG
      {with([](BmpFileLayout& s) { s.compression = 2; }), BmpError::Compression},  // RLE4 at 8 bits
      {with([](BmpFileLayout& s) { s.width = 0x7FFFFFFF, s.height = 0x7FFFFFFF; }), BmpError::TooManyPixels},
      {with([](BmpFileLayout& s) { s.width = 0x40000000, s.height = 2, s.bitCount = 24; }), BmpError::TooManyPixels},
      {with([](BmpFileLayout& s) { s.width = 32768, s.height = 32769; }), BmpError::TooManyPixels},
      {with([](BmpFileLayout& s) { s.width = 32768, s.height = 32768; }), BmpError::Truncated},  // 2^30: allowed
      {with([](BmpFileLayout& s) { s.width = 1, s.height = 0x40000000, s.bitCount = 24; }), BmpError::TooLarge},
      {offBitsPastEnd, BmpError::Truncated},
      {shortPixels, BmpError::Truncated},
      {shortTable, BmpError::Truncated},
      {hugeTable, BmpError::Truncated},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const DibReadResult r = Read(cases[i].first);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, cases[i].second) << BmpErrorText(r.error);
    EXPECT_TRUE(r.image.empty());
    const DibReadResult fromFile = ReadThroughFile(cases[i].first);
    EXPECT_FALSE(fromFile);
    EXPECT_EQ(fromFile.error, cases[i].second);
  }
}

// Writes the bytes to a temporary file and returns its path.
std::string WrittenFile(const Bytes& file, const std::string& name) {
  // The caller removes the file. The name argument keeps files of one process apart.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("huetrim_reader_" + std::to_string(::getpid()) + "_" + name)).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  return path;
}

// Bytes in a 24-bit row with its padding: 2731 pixels need 8193 bytes and take 8196.
std::size_t RowStrideOf(std::int32_t width24) {
  return static_cast<std::size_t>(RowStride(width24, 24));
}

// The file reader reads each part straight into its block; the result is
// that of reading the whole file into memory, whatever the layout.
TEST(BmpReader, ReadingAFileGivesWhatReadingItsBytesGives) {
  BmpFileLayout plain;
  plain.width = 3;
  plain.height = 2;
  plain.bitCount = 24;
  plain.pixels = Bytes(24, 7);
  BmpFileLayout core;
  core.headerSize = 12;
  core.width = 5;
  core.height = 3;
  core.table = RampTable(256, 3);
  core.pixels = Bytes(24, 9);
  BmpFileLayout v2;
  v2.headerSize = 64;
  v2.bitCount = 4;
  v2.clrUsed = 3;
  v2.table = RampTable(3, 4);
  v2.pixels = {0x20, 0, 0, 0};
  BmpFileLayout rle;
  rle.width = 4;
  rle.height = 1;
  rle.compression = 1;
  rle.table = RampTable(256, 4);
  rle.pixels = Bytes{4, 2, 0, 1};
  Bytes trailing = MakeBmp(plain);
  trailing.resize(trailing.size() + 100, 0xEE);
  Bytes gap = MakeBmp(core);  // the pixels 6 bytes further on
  // The last 24 bytes are the pixels, so the filler lands between table and pixels; the offset
  // field must then grow by the same 6 or it would point at the filler.
  gap.insert(gap.end() - 24, 6, 0xDD);
  testing::Put32(gap, 10, testing::Get32(gap, 10) + 6);
  Bytes overlap = MakeBmp(rle);  // the pixel data start inside the colour table
  // Offset 62 is the third table entry, where MakeBmp had put the data at 14 + 40 + 1024 = 1078.
  // The same bytes then serve as colours and as pixel data.
  testing::Put32(overlap, 10, 14 + 40 + 8);
  BmpFileLayout large;  // about 16 MB, read in parts side by side
  large.width = 2731;
  large.height = 2048;
  large.bitCount = 24;
  large.pixels.resize(RowStrideOf(2731) * 2048);
  // The byte depends on its position, so a part read into the wrong place shows up; a constant
  // fill would hide it.
  for (std::size_t i = 0; i < large.pixels.size(); ++i) {
    large.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  const std::vector<Bytes> files = {MakeBmp(plain), MakeBmp(core), MakeBmp(v2), MakeBmp(rle),
                                    trailing,       gap,           overlap,     MakeBmp(large)};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const DibReadResult fromMemory = Read(files[i]);
    ASSERT_TRUE(fromMemory) << BmpErrorText(fromMemory.error);
    const DibReadResult fromFile = ReadThroughFile(files[i]);
    ASSERT_TRUE(fromFile) << BmpErrorText(fromFile.error);
    EXPECT_EQ(fromFile.headerSize, fromMemory.headerSize);
    EXPECT_EQ(InfoBlock(fromFile.image), InfoBlock(fromMemory.image));
    EXPECT_EQ(PixelBlock(fromFile.image), PixelBlock(fromMemory.image));

    // The same file read in parts of the caller's choosing, the last first.
    const std::string path = WrittenFile(files[i], "parts.bmp");
    BmpPartReader parts(path);
    ASSERT_EQ(parts.error(), BmpError::None);
    for (std::size_t end = parts.pixelBytes(); end > 0;) {
      // 4099 is no multiple of 4, so parts begin and end in the middle of rows. The test against
      // 4099 stops the unsigned subtraction from wrapping near the start; the part read last, at
      // offset 0, is the shorter remainder.
      const std::size_t from = end > 4099 ? end - 4099 : 0;
      ASSERT_TRUE(parts.read(from, end - from));
      end = from;
    }
    // The refused read must do no harm to what has been read: take() still hands over the complete
    // image afterwards.
    EXPECT_FALSE(parts.read(parts.pixelBytes(), 1));  // nothing beyond the pixels
    const DibReadResult fromParts = parts.take();
    std::remove(path.c_str());
    ASSERT_TRUE(fromParts);
    EXPECT_EQ(fromParts.headerSize, fromMemory.headerSize);
    EXPECT_EQ(InfoBlock(fromParts.image), InfoBlock(fromMemory.image));
    EXPECT_EQ(PixelBlock(fromParts.image), PixelBlock(fromMemory.image));
  }
}

// Opening a file to read in parts refuses what ReadBmpFile refuses, with
// the same error; a file that shrank after opening is a read error.
TEST(BmpReader, ReadingInPartsRefusesWhatReadingWholeRefuses) {
  BmpFileLayout plain;
  plain.width = 300;
  plain.height = 20;
  plain.bitCount = 24;
  plain.pixels = Bytes(RowStrideOf(300) * 20, 5);
  Bytes truncated = MakeBmp(plain);
  // One missing byte is enough: 20 rows of 900 bytes need 18000, and 17999 are left.
  truncated.pop_back();
  Bytes notBmp = MakeBmp(plain);
  notBmp[0] = 'X';
  for (const Bytes& file : {truncated, notBmp}) {
    const std::string path = WrittenFile(file, "refused.bmp");
    const DibReadResult whole = ReadBmpFile(path);
    BmpPartReader parts(path);
    std::remove(path.c_str());
    EXPECT_NE(parts.error(), BmpError::None);
    EXPECT_EQ(parts.error(), whole.error);
    EXPECT_FALSE(parts.take());
  }
  EXPECT_EQ(
      BmpPartReader((std::filesystem::temp_directory_path() / "huetrim_reader_no_such_file.bmp").string()).error(),
      BmpError::CannotOpen);

  const std::string path = WrittenFile(MakeBmp(plain), "shrinks.bmp");
  BmpPartReader parts(path);
  ASSERT_EQ(parts.error(), BmpError::None);
  // The file had 54 + 18000 bytes when it was opened, so the opening check passed. Of the 2000
  // left, 1946 are pixels: the first 1000 can be read, and the following 17000 cannot.
  ASSERT_EQ(::truncate(path.c_str(), 2000), 0);
  EXPECT_TRUE(parts.read(0, 1000));
  EXPECT_FALSE(parts.read(1000, parts.pixelBytes() - 1000));
  std::remove(path.c_str());
}

TEST(BmpReader, PackedBitmapPixelsFollowTheTableOrLieWhereGiven) {
  BmpFileLayout s;
  s.width = 2;
  s.height = 1;
  s.clrUsed = 2;
  s.table = RampTable(2, 4);
  s.pixels = {1, 0, 0, 0};
  const Bytes file = MakeBmp(s);
  // A packed bitmap has no 14-byte file header and so no pixel offset: 40 header bytes and 8 of
  // table come first, and the 4 pixel bytes follow directly.
  const std::uint8_t* packed = file.data() + 14;
  const std::size_t packedSize = file.size() - 14;

  DibReadResult r = DibFromPacked(packed, packedSize);
  ASSERT_TRUE(r);
  EXPECT_EQ(PixelBlock(r.image), s.pixels);
  EXPECT_EQ(DibFromPacked(packed, packedSize - 1).error, BmpError::Truncated);

  const Bytes elsewhere = {9, 9, 0, 0};
  // With a pixel pointer given, the first block ends after the table, and the pixel length is
  // checked against the second size: the row needs 4 bytes, so 3 are refused.
  r = DibFromPacked(packed, 40 + 8, elsewhere.data(), elsewhere.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(PixelBlock(r.image), elsewhere);
  EXPECT_EQ(DibFromPacked(packed, 40 + 8, elsewhere.data(), 3).error, BmpError::Truncated);
}

// The calls as they arrive. The list is shared by all reads, so it has to be cleared before each
// one that is compared.
std::vector<std::tuple<int, int, int>> gCalls;
std::int32_t RecordCall(std::int32_t done, std::int32_t total, std::int32_t reserved) {
  gCalls.emplace_back(done, total, reserved);
  return 1;  // asking to stop does not stop reading
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("huetrim_reader_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

TEST(BmpReader, ReadsFilesReportingEveryWholeChunk) {
  BmpFileLayout s;
  s.width = 100;
  s.height = 100;
  s.table = RampTable(256, 4);
  for (int i = 0; i < 10000; ++i) {
    s.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  }
  Bytes big = MakeBmp(s);
  // Chunks are counted over the whole file, not the pixels: this file reports three, while the one
  // of 11078 bytes with the same pixels reports none.
  big.resize(150000, 0xEE);  // trailing bytes after the pixels are allowed
  const Bytes small = MakeBmp(s);

  const std::string path = TempPath("chunks.bmp");
  for (const auto& [file, want] :
       {std::pair{big, std::vector<std::tuple<int, int, int>>{{1, 3, 0}, {2, 3, 0}, {3, 3, 0}}},
        std::pair{small, std::vector<std::tuple<int, int, int>>{}}}) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    gCalls.clear();
    const DibReadResult withCallback = ReadBmpFile(path, RecordCall);
    ASSERT_TRUE(withCallback);
    EXPECT_EQ(gCalls, want);
    EXPECT_EQ(PixelBlock(withCallback.image), s.pixels);
    const DibReadResult without = ReadBmpFile(path);
    ASSERT_TRUE(without);
    EXPECT_EQ(PixelBlock(without.image), s.pixels);
  }
  std::remove(path.c_str());

  const DibReadResult missing = ReadBmpFile(TempPath("missing.bmp"));
  EXPECT_EQ(missing.error, BmpError::CannotOpen);
  EXPECT_EQ(missing.systemError, ENOENT);
  // On Linux a directory can be opened read-only, so a successful open alone does not prove there
  // is a file to read.
  EXPECT_EQ(ReadBmpFile(std::filesystem::temp_directory_path().string()).error, BmpError::CannotOpen);
}

// An RLE file of the given stream, read and expanded.
DibImage Decoded(std::uint16_t bits, std::int32_t width, std::int32_t height, const Bytes& stream) {
  BmpFileLayout s;
  s.bitCount = bits;
  s.compression = bits == 8 ? kBiRle8 : kBiRle4;
  s.width = width;
  s.height = height;
  // The compressed length cannot be worked out from width and height, so the header has to state
  // it.
  s.sizeImage = static_cast<std::uint32_t>(stream.size());
  s.table = RampTable(1u << bits, 4);
  s.pixels = stream;
  DibReadResult r = Read(MakeBmp(s));
  // Expectations rather than assertions, since gtest's ASSERT macros need a function returning
  // void. Decoding goes on after a failure, and the caller checks for an empty image.
  EXPECT_TRUE(r) << BmpErrorText(r.error);
  EXPECT_TRUE(DecodeRle(r.image));
  // A member of a local object is not moved on return by itself, hence the explicit move.
  return std::move(r.image);
}

TEST(BmpReader, DecodesRunLengthStreams) {
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::int32_t width, height;
    Bytes stream;
    Bytes want;  // the whole expanded block
  };
  // In the delta case the first run fills bytes 0 and 1, end of line goes to row 1, and the delta
  // adds one column and one row, so the 9 lands at 2 × 4 + 1 = 9. In the run that overflows its
  // row, six bytes cover 0 to 5, padding included, without counting a row; the end of line then
  // goes to row 1, and byte 4 is overwritten with 2.
  const Case cases[] = {
      {"rle8 run, absolute run with pad",
       8,
       6,
       1,
       {0x03, 0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01},
       {5, 5, 5, 1, 2, 3, 0, 0}},
      {"rle4 odd run", 4, 5, 1, {0x05, 0x12, 0x00, 0x01}, {0x12, 0x12, 0x10, 0x00}},
      {"rle4 absolute runs of five and three",
       4,
       5,
       2,
       {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x03, 0x12, 0x30, 0x02, 0x45, 0x00, 0x01},
       {0x12, 0x34, 0x50, 0, 0x12, 0x34, 0x50, 0}},
      {"rle8 end of line and delta",
       8,
       4,
       3,
       {0x02, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00, 0x01},
       {7, 7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}},
      {"rle8 run goes on into the next row",
       8,
       2,
       2,
       {0x06, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01},
       {1, 1, 1, 1, 2, 1, 0, 0}},
      {"rle4 delta to odd x combines into the byte there",
       4,
       2,
       2,
       {0x09, 0xAB, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x01},
       {0xAB, 0xAB, 0xAB, 0xAB, 0xAC, 0, 0, 0}},
      {"run cut at the end of the block", 8, 4, 1, {0xFF, 0x05, 0x00, 0x01}, {5, 5, 5, 5}},
      {"absolute run cut at the end", 8, 4, 1, {0x00, 0x06, 1, 2, 3, 4, 5, 6, 0x00, 0x01}, {1, 2, 3, 4}},
      {"rle4 run cut at the end", 4, 1, 1, {0xFF, 0x12}, {0x12, 0x12, 0x12, 0x12}},
      {"no end-of-bitmap pair", 8, 4, 1, {0x02, 0x05}, {5, 5, 0, 0}},
      {"odd byte left over", 8, 4, 1, {0x02, 0x05, 0x03}, {5, 5, 0, 0}},
      {"stream ends inside an absolute run", 8, 4, 1, {0x00, 0x05, 0x01, 0x02}, {1, 2, 0, 0}},
      {"stream ends inside a delta", 8, 4, 1, {0x01, 0x03, 0x00, 0x02, 0x01}, {3, 0, 0, 0}},
      {"delta past the top", 8, 4, 1, {0x00, 0x02, 0x00, 0xFF, 0x01, 0x05, 0x00, 0x01}, {0, 0, 0, 0}},
      {"end of line past the top", 8, 4, 1, {0x00, 0x00, 0x00, 0x00, 0x02, 0x05}, {0, 0, 0, 0}},
  };
  // Cut or incomplete streams count as success here: Decoded expects DecodeRle to return true for
  // them, and pixels the stream does not reach stay 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DibImage image = Decoded(c.bits, c.width, c.height, c.stream);
    ASSERT_FALSE(image.empty());
    DibLock lock(image);
    EXPECT_EQ(lock.header().biCompression, kBiRgb);
    // Expanding must also rewrite the header: the size field held the stream's length and now has
    // to give that of the full rows.
    EXPECT_EQ(lock.header().biSizeImage, c.want.size());
    EXPECT_EQ(PixelBlock(image), c.want);
  }
}

// A file that shrinks between two read steps: a read error, nothing handed out.
std::string gShrinking;
// The progress call falls between two reads, after the file's length was accepted. Cutting the
// 149078 bytes to 60000 there makes a later read come up short.
std::int32_t ShrinkAfterFirstChunk(std::int32_t done, std::int32_t, std::int32_t) {
  if (done == 1) {
    EXPECT_EQ(::truncate(gShrinking.c_str(), 60000), 0);
  }
  return 0;
}

TEST(BmpReader, AFileThatShrinksWhileItIsReadIsAReadError) {
  BmpFileLayout s;
  s.width = 400;
  s.height = 370;
  s.bitCount = 8;
  s.table = RampTable(256, 4);
  s.pixels = Bytes(400 * 370, 3);  // about 149 000 bytes: three whole chunks
  const Bytes file = MakeBmp(s);
  // Set before reading starts, because the callback finds the file through this name.
  gShrinking = TempPath("shrinking.bmp");
  std::ofstream(gShrinking, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  const DibReadResult r = ReadBmpFile(gShrinking, ShrinkAfterFirstChunk);
  EXPECT_EQ(r.error, BmpError::ReadError);
  // Reaching the end of a file early sets no errno, so the reader has to supply a code of its own.
  EXPECT_EQ(r.systemError, EIO);
  EXPECT_TRUE(r.image.empty());
  std::remove(gShrinking.c_str());
}

// About a kilobyte of RLE8 that declares 60000 x 60000 pixels (3.6 GB of
// rows): refused from the header, before anything is allocated.
TEST(BmpReader, RefusesAPictureAboveTheBoundBeforeExpandingIt) {
  BmpFileLayout s;
  s.width = 60000;
  s.height = 60000;
  s.compression = kBiRle8;
  s.table = RampTable(256, 4);
  // A run and an end-of-bitmap pair, well formed in themselves, so that the declared size is the
  // reason for refusal. The whole file is 14 + 40 + 1024 + 4 = 1082 bytes.
  s.pixels = {0xFF, 0x01, 0x00, 0x01};
  const Bytes file = MakeBmp(s);
  EXPECT_LT(file.size(), 1100u);
  EXPECT_EQ(Read(file).error, BmpError::TooManyPixels);
  EXPECT_EQ(ReadThroughFile(file).error, BmpError::TooManyPixels);
  EXPECT_STREQ(BmpErrorText(BmpError::TooManyPixels), "image too large (more than 2^30 pixels)");

  // A compressed pair made elsewhere is held to the same bound when expanded.
  s.width = 32768;
  s.height = 32768;
  // 32768 × 32768 is exactly 2^30 and is accepted. Raising the height in the locked header
  // afterwards goes round the reader's check, which is why DecodeRle needs one of its own.
  DibReadResult atBound = Read(MakeBmp(s));
  ASSERT_TRUE(atBound);
  { DibLock(atBound.image).header().biHeight = 32769; }
  EXPECT_FALSE(DecodeRle(atBound.image));
  // A refused expansion leaves the image marked as compressed, so its header still matches its
  // data.
  EXPECT_EQ(DibLock(atBound.image).header().biCompression, kBiRle8);
}

TEST(BmpReader, DecodeLeavesOtherImagesAlone) {
  DibImage plain = DibImage::create(2, 2, 8);
  // The handle is kept to show that an uncompressed image keeps its very block: DecodeRle reports
  // success without replacing it.
  const HGLOBAL bits = plain.bits();
  EXPECT_TRUE(DecodeRle(plain));
  EXPECT_EQ(plain.bits(), bits);

  // RLE8 marked on a 4-bit image cannot be expanded.
  DibImage wrong = DibImage::create(2, 2, 4);
  { DibLock(wrong).header().biCompression = kBiRle8; }
  EXPECT_FALSE(DecodeRle(wrong));
  EXPECT_EQ(DibLock(wrong).header().biCompression, kBiRle8);

  DibImage empty;
  // An image without blocks gives false, unlike the plain image above, where there is merely
  // nothing to do.
  EXPECT_FALSE(DecodeRle(empty));
}

}  // namespace
}  // namespace huetrim
