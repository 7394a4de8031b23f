/*
 * Checks the run-length encoder and the bitmap writer byte by byte, and again by reading their
 * output back. Tests build a DibImage from literal bytes with ImageWith, pass it to EncodeRle or
 * WriteBmpFile, and compare raw memory through Contents or whole files through ReadFile. The
 * copying tests start from a file on disk instead: ReadBmpFileInfo reads the headers from an open
 * descriptor, and WriteBmpFileCopying then takes the pixels from the same descriptor, which stays
 * open until the copy has returned.
 */
#include "files/bmp_writer.h"

#include "image/bmp_reader.h"
#include "tests/image/bmp_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace huetrim {
namespace {

using testing::BmpFileLayout;
using testing::Bytes;
using testing::Get32;
using testing::MakeBmp;
using testing::RampTable;

// A pair of the given geometry whose pixel block is exactly block (a full
// table for 1, 4 and 8 bits).
DibImage ImageWith(std::int32_t width, std::int32_t height, std::uint16_t bits, const Bytes& block) {
  DibImage image = DibImage::create(width, height, bits);
  DibLock lock(image);
  // The block includes row padding: 2x2 at 8 bits needs 8 bytes, since each 2-byte row fills 4.
  EXPECT_EQ(lock.pixelBytes(), block.size());
  std::memcpy(lock.pixels(), block.data(), block.size());
  for (std::uint32_t i = 0; i < lock.entries(); ++i) {
    lock.table()[i] = RgbQuad{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2), 0};
  }
  return image;
}

// Returns a copy of the info block (header and colour table) or of the pixel block, so that
// callers can blank fields before comparing without touching the image.
Bytes Contents(const DibImage& image, bool info) {
  BlockLock lock(info ? image.info() : image.bits());
  return Bytes(lock.bytes(), lock.bytes() + lock.size());
}

// The process id keeps test processes running at the same time apart. No folder is created, which
// the missing-dir case relies on.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("huetrim_writer_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Reads up to the end of the data without asking for a size first, so it also works on a pipe,
// where it returns once the writing end is closed.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 24-bit bitmap file of the given size with varied pixels.
Bytes Picture24(std::int32_t width, std::int32_t height) {
  BmpFileLayout l;
  l.bitCount = 24;
  l.width = width;
  l.height = height;
  l.pixels.resize(static_cast<std::size_t>((width * 3 + 3) / 4 * 4 * height));
  for (std::size_t i = 0; i < l.pixels.size(); ++i) {
    l.pixels[i] = static_cast<std::uint8_t>(i * 7);
  }
  return MakeBmp(l);
}

TEST(RleEncoder, EncodesRowsIntoPackets) {
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::int32_t width, height;
    Bytes block;
    Bytes want;
  };
  // A packet is a count and a value, or 0, a count of at least 3 and the literals, padded to an
  // even length. 0 0 ends a row, and 0 1 ends the bitmap in place of the last row's 0 0. In the
  // first case 5 5 5 becomes 03 05, then 1 2 3 becomes 00 03 01 02 03 and a pad byte, then 7 7
  // becomes 02 07. At 4 bits counts are in pixels, two to a byte, so 00 04 is followed by only two
  // bytes.
  const Case cases[] = {
      {"run, absolute run with pad, run",
       8,
       8,
       1,
       {5, 5, 5, 1, 2, 3, 7, 7},
       {0x03, 0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x02, 0x07, 0x00, 0x01}},
      {"two rows, differing pair as two runs",
       8,
       2,
       2,
       {1, 2, 0, 0, 3, 3, 0, 0},
       {0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x02, 0x03, 0x00, 0x01}},
      {"last byte of the block counts as differing", 8, 4, 1, {1, 2, 3, 4}, {0x00, 0x04, 1, 2, 3, 4, 0x00, 0x01}},
      {"a padding byte equal to the last pixel ends the literal",
       8,
       3,
       1,
       {1, 2, 3, 3},
       {0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x00, 0x01}},
      {"the same row with other padding", 8, 3, 1, {1, 2, 3, 0}, {0x00, 0x03, 1, 2, 3, 0x00, 0x00, 0x01}},
      {"rle4 halving limit", 4, 16, 1, Bytes(8, 0x11), {0x08, 0x11, 0x04, 0x11, 0x02, 0x11, 0x02, 0x11, 0x00, 0x01}},
      {"rle4 odd width encodes the padding nibble",
       4,
       5,
       1,
       {0x12, 0x12, 0x10, 0x00},
       {0x02, 0x12, 0x02, 0x12, 0x02, 0x10, 0x00, 0x01}},
      {"rle4 absolute run of bytes",
       4,
       8,
       1,
       {0x12, 0x34, 0x56, 0x78},
       {0x00, 0x04, 0x12, 0x34, 0x02, 0x56, 0x02, 0x78, 0x00, 0x01}},
  };
  // The two three-pixel cases differ only in the padding byte after the row. A 3 there pairs with
  // the last pixel and leaves 1 2, too short for a literal packet, so three single packets follow;
  // a 0 there keeps the literal whole. In the halving case 16 equal pixels come out as 8 + 4 + 2 +
  // 2, and at width 5 the packets cover 2 + 2 + 2 pixels, one more than the row shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DibImage image = ImageWith(c.width, c.height, c.bits, c.block);
    DibImage encoded;
    ASSERT_EQ(EncodeRle(image, encoded), kRleEncoded);
    EXPECT_EQ(Contents(encoded, false), c.want);
    DibLock lock(encoded);
    EXPECT_EQ(lock.header().biCompression, c.bits == 8 ? kBiRle8 : kBiRle4);
    EXPECT_EQ(lock.header().biSizeImage, c.want.size());
    // The rest of the info block is copied whole; the source is unchanged.
    Bytes info = Contents(encoded, true);
    Bytes original = Contents(image, true);
    // Bytes 16 to 23 are biCompression and biSizeImage, which encoding changes and which were
    // checked above, so both sides are blanked there.
    std::memset(&info[16], 0, 8);
    std::memset(&original[16], 0, 8);
    EXPECT_EQ(info, original);
    EXPECT_EQ(Contents(image, false), c.block);
  }
}

TEST(RleEncoder, LongRunsAreSplitAt255) {
  const DibImage image = ImageWith(300, 1, 8, Bytes(300, 9));
  DibImage encoded;
  ASSERT_EQ(EncodeRle(image, encoded), kRleEncoded);
  EXPECT_EQ(Contents(encoded, false), (Bytes{0xFF, 0x09, 0x2D, 0x09, 0x00, 0x01}));

  // 300 differing bytes: an absolute run of 255, then one of 45 with a pad.
  Bytes ramp(300);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::uint8_t>(i);
  }
  ASSERT_EQ(EncodeRle(ImageWith(300, 1, 8, ramp), encoded), kRleEncoded);
  const Bytes stream = Contents(encoded, false);
  // The first record takes 2 + 255 + 1 = 258 bytes because an odd number of literals gets a pad
  // byte. The second therefore starts at 258 with its count at 259, and the last 2 bytes end the
  // bitmap.
  ASSERT_EQ(stream.size(), 2 + 255 + 1 + 2 + 45 + 1 + 2);
  EXPECT_EQ(stream[1], 255);
  EXPECT_EQ(stream[258 + 1], 45);
}

TEST(RleEncoder, RefusesOtherDepthsWithoutAllocating) {
  // The refusals have different codes: 1 and 24 bits give kRleNotPalette, although a 1-bit image
  // has a colour table, while an empty or already encoded image gives kRleFailed. The output stays
  // empty either way.
  for (std::uint16_t bits : {1, 24}) {
    DibImage encoded;
    EXPECT_EQ(EncodeRle(DibImage::create(4, 4, bits), encoded), kRleNotPalette);
    EXPECT_TRUE(encoded.empty());
  }
  DibImage encoded;
  EXPECT_EQ(EncodeRle(DibImage{}, encoded), kRleFailed);
  DibImage once;
  ASSERT_EQ(EncodeRle(DibImage::create(4, 4, 8), once), kRleEncoded);
  EXPECT_EQ(EncodeRle(once, encoded), kRleFailed);
  EXPECT_TRUE(encoded.empty());
}

// The visible pixels of row y as indices.
std::vector<int> Row(const DibLock& lock, std::int32_t y) {
  std::vector<int> out;
  const std::uint8_t* row = lock.row(y);
  for (std::int32_t x = 0; x < lock.header().biWidth; ++x) {
    out.push_back(lock.header().biBitCount == 8 ? row[x] : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15));
  }
  return out;
}

TEST(RleEncoder, DecodingTheStreamGivesThePixelsBack) {
  std::mt19937 random(7);
  for (std::uint16_t bits : {4, 8}) {
    for (std::int32_t width : {1, 2, 3, 5, 8, 17, 255, 256, 257, 600}) {
      DibImage image = DibImage::create(width, 3, bits);
      {
        DibLock lock(image);
        // Runs of random length mixed with noise, so every packet kind shows up.
        std::uint8_t value = 0;
        // Padding bytes are filled too, because they can influence the packets chosen. At 4 bits
        // the base value is 0x00, 0x11 or 0x22, a pair of equal pixels; adding 1 makes an unequal
        // pair such as 0x12.
        for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
          if (random() % 4 == 0) {
            value = static_cast<std::uint8_t>(random() % (bits == 4 ? 3 : 256) * (bits == 4 ? 0x11 : 1) +
                                              (random() % 3 == 0 ? 1 : 0));
          }
          lock.pixels()[i] = value;
        }
      }
      DibImage encoded;
      ASSERT_EQ(EncodeRle(image, encoded), kRleEncoded);
      ASSERT_TRUE(DecodeRle(encoded));
      DibLock a(image);
      DibLock b(encoded);
      for (std::int32_t y = 0; y < 3; ++y) {
        // Only visible pixels are compared: the stream need not carry the padding, so decoding
        // cannot be expected to restore it.
        ASSERT_EQ(Row(a, y), Row(b, y)) << bits << " bits, width " << width << ", row " << y;
      }
    }
  }
}

TEST(BmpWriter, WritesHeadersTablesAndPixels) {
  struct Case {
    const char* what;
    DibImage image;
    bool compress;
    std::size_t fileSize;
    std::uint32_t offBits;
    std::uint32_t compression;
    std::uint32_t sizeImage;  // as written
  };
  const Bytes example = {5, 5, 5, 1, 2, 3, 7, 7};
  DibImage sixteen = ImageWith(2, 2, 8, Bytes(8, 3));
  { DibLock(sixteen).header().biClrUsed = 16; }  // the info block is longer than it needs to be then
  // The pixel offset is 14 bytes of file header, 40 of info header and 4 per table entry: 14 + 40
  // + 1024 = 1078 for 256 entries, but 118 when biClrUsed says 16, although the block in memory
  // has room for more. Asking for compression at 24 bits or 1 bit still succeeds and writes plain
  // rows.
  Case cases[] = {
      {"8-bit 2x2, full table", ImageWith(2, 2, 8, Bytes(8, 1)), false, 1086, 1078, 0, 0},
      {"8-bit with 16 entries", std::move(sixteen), false, 14 + 40 + 64 + 8, 118, 0, 0},
      {"RLE8 example", ImageWith(8, 1, 8, example), true, 1090, 1078, 1, 12},
      {"24 bits stays plain", ImageWith(2, 1, 24, Bytes(8, 0x40)), true, 14 + 40 + 8, 54, 0, 0},
      {"1 bit stays plain", ImageWith(9, 2, 1, Bytes(8, 0x80)), true, 14 + 48 + 8, 62, 0, 0},
  };
  const std::string path = TempPath("layout.bmp");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBmpFile(path, c.image, c.compress));
    const Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), c.fileSize);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(Get32(file, 2), c.fileSize);
    EXPECT_EQ(Get32(file, 6), 0u);
    EXPECT_EQ(Get32(file, 10), c.offBits);
    EXPECT_EQ(Get32(file, 14), 40u);
    // The info header starts at 14, so biCompression (16) lands at 30 and biSizeImage (20) at 34.
    EXPECT_EQ(Get32(file, 30), c.compression);
    EXPECT_EQ(Get32(file, 34), c.sizeImage);
    // The rest is the pair's header, table and pixels as it holds them.
    const Bytes info = Contents(c.image, true);
    EXPECT_TRUE(std::equal(info.begin() + 36, info.begin() + 40, file.begin() + 14 + 36));
    EXPECT_TRUE(std::equal(info.begin() + 40, info.begin() + (c.offBits - 14), file.begin() + 54));
    // A compressed file holds the packet stream, which cannot match the plain rows in memory.
    if (c.compression == 0) {
      const Bytes pixels = Contents(c.image, false);
      EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), file.begin() + c.offBits));
    }
  }
  std::remove(path.c_str());
}

TEST(BmpWriter, PlainAndCompressedFilesReadBackTheSame) {
  const std::string path = TempPath("round.bmp");
  const DibImage image = ImageWith(8, 1, 8, {5, 5, 5, 1, 2, 3, 7, 7});
  for (bool compress : {false, true}) {
    ASSERT_TRUE(WriteBmpFile(path, image, compress));
    DibReadResult back = ReadBmpFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(DibLock(back.image).header().biCompression, compress ? kBiRle8 : kBiRgb);
    // The reader hands back a compressed file still encoded. DecodeRle works in place and must
    // also return true for the plain image, so both passes share the checks below.
    ASSERT_TRUE(DecodeRle(back.image));
    EXPECT_EQ(Contents(back.image, false), Contents(image, false));
    Bytes info = Contents(back.image, true);
    Bytes original = Contents(image, true);
    testing::Put32(info, 32, 0);  // the reader states the table length that creation leaves at 0
    EXPECT_EQ(info, original);
  }
  std::remove(path.c_str());
}

TEST(BmpWriter, FailuresGiveTheReasonAndLeaveNoFile) {
  const DibImage image = ImageWith(2, 2, 8, Bytes(8, 1));
  const WriteResult noDir = WriteBmpFile(TempPath("missing-dir/out.bmp"), image, false);
  EXPECT_EQ(noDir.status, WriteStatus::FileError);
  EXPECT_EQ(noDir.reason, std::strerror(ENOENT));

  EXPECT_EQ(WriteBmpFile(TempPath("empty.bmp"), DibImage{}, false).status, WriteStatus::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(TempPath("empty.bmp")));

  // A device is written to but never removed.
  const WriteResult full = WriteBmpFile("/dev/full", image, false);
  EXPECT_EQ(full.status, WriteStatus::FileError);
  EXPECT_EQ(full.reason, std::strerror(ENOSPC));
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// A plain bitmap file written with its pixels copied from the file it was
// read from is byte for byte the file that reading it and writing the pair
// gives: every header size, depth, table form and row padding, and pixel
// data longer than its rows. A compressed file is left to the reading.
TEST(BmpWriter, CopyingThePixelsFromTheSourceWritesWhatReadingAndWritingDoes) {
  auto layout = [](std::uint32_t header, std::int32_t width, std::int32_t height, std::uint16_t bits,
                   std::size_t entries, std::size_t extra) {
    BmpFileLayout l;
    l.headerSize = header;
    l.width = width;
    l.height = height;
    l.bitCount = bits;
    l.table = RampTable(entries, header == 12 ? 3 : 4);
    // Rows are rounded up to 4 bytes: 7 pixels at 24 bits are 168 bits, (168 + 31) / 32 = 6 words,
    // so 24 bytes.
    const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    l.pixels.resize(stride * static_cast<std::size_t>(height) + extra);
    for (std::size_t i = 0; i < l.pixels.size(); ++i) {
      l.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    if (extra > 0) {
      l.sizeImage = static_cast<std::uint32_t>(l.pixels.size());
    }
    return l;
  };
  struct Case {
    const char* what;
    BmpFileLayout layout;
  };
  const Case cases[] = {
      {"24 bits, padded rows", layout(40, 7, 5, 24, 0, 0)},
      {"8 bits, full table", layout(40, 3, 2, 8, 256, 0)},
      {"4 bits, 64-byte header", layout(64, 5, 3, 4, 16, 0)},
      {"1 bit, 12-byte header, 3-byte entries", layout(12, 9, 4, 1, 2, 0)},
      {"8 bits, 12-byte header", layout(12, 2, 2, 8, 256, 0)},
      {"pixel data beyond the rows", layout(40, 4, 2, 24, 0, 10)},
  };
  const std::string source = TempPath("copy-source.bmp");
  const std::string viaMemory = TempPath("copy-memory.bmp");
  const std::string copied = TempPath("copy-kernel.bmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(source, MakeBmp(c.layout));
    DibReadResult read = ReadBmpFile(source);
    ASSERT_TRUE(read);
    ASSERT_TRUE(WriteBmpFile(viaMemory, read.image, false));

    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const BmpFileInfo part = ReadBmpFileInfo(fd);
    ASSERT_EQ(part.error, BmpError::None);
    EXPECT_FALSE(part.compressed);
    EXPECT_EQ(part.headerSize, read.headerSize);
    // Duplicating the info block leaves part.info in place for the copy call below.
    EXPECT_EQ(Contents(DibImage(GlobalBlock::duplicate(part.info.get()), {}), true), Contents(read.image, true));
    // Starts as true so that the check after the call proves it was set to false.
    bool ended = true;
    EXPECT_TRUE(WriteBmpFileCopying(copied, part.info.get(), fd, part.pixelOffset, part.pixelBytes, ended));
    EXPECT_FALSE(ended);
    ::close(fd);
    EXPECT_EQ(ReadFile(copied), ReadFile(viaMemory));
  }

  BmpFileLayout rle = layout(40, 8, 1, 8, 256, 0);
  rle.compression = kBiRle8;
  rle.pixels = {0x08, 0x05, 0x00, 0x01};
  rle.sizeImage = 4;
  WriteFile(source, MakeBmp(rle));
  const int fd = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ReadBmpFileInfo(fd).compressed);
  ::close(fd);
  for (const std::string& path : {source, viaMemory, copied}) {
    std::remove(path.c_str());
  }
}

// A source that shrinks after its header was read: the copy says so, the
// previous file stays as it was and no temporary file is left.
TEST(BmpWriter, ASourceThatShrinksDuringTheCopyKeepsThePreviousFile) {
  const std::string folder = TempPath("shrink");
  std::filesystem::create_directory(folder);
  const std::string source = folder + "/in.bmp";
  const std::string target = folder + "/out.bmp";
  WriteFile(source, Picture24(100, 100));
  std::ofstream(target) << "previous picture";
  const int fd = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const BmpFileInfo part = ReadBmpFileInfo(fd);
  ASSERT_EQ(part.error, BmpError::None);
  // The picture has 30000 bytes of pixels, so 1000 bytes of file leave far fewer than the
  // part.pixelBytes found in the headers a moment ago.
  ASSERT_EQ(::truncate(source.c_str(), 1000), 0);
  bool ended = false;
  const WriteResult written =
      WriteBmpFileCopying(target, part.info.get(), fd, part.pixelOffset, part.pixelBytes, ended);
  ::close(fd);
  // The status is the same FileError that a missing folder gives, so this flag is what tells the
  // caller that the source ran short.
  EXPECT_TRUE(ended);
  EXPECT_EQ(written.status, WriteStatus::FileError);
  const Bytes kept = ReadFile(target);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous picture");
  // Just in.bmp and out.bmp; a third entry would be a leftover temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator{}), 2);
  std::filesystem::remove_all(folder);
}

// A pipe cannot take a copy from file to file: the pixels pass through a
// buffer instead, and the reader gets the same bytes.
TEST(BmpWriter, CopyingIntoAPipeGivesTheSameBytes) {
  const std::string folder = TempPath("pipe");
  std::filesystem::create_directory(folder);
  const std::string source = folder + "/in.bmp";
  const std::string fifo = folder + "/pipe";
  const Bytes file = Picture24(300, 700);  // more than a pipe holds at once
  WriteFile(source, file);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  // Opening a pipe for writing waits for a reader, and a full pipe blocks the writer, so the
  // reading has to happen on another thread. It ends when the writer closes the pipe, and received
  // may be looked at only after the join.
  std::thread reader([&] { received = ReadFile(fifo); });
  const int fd = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const BmpFileInfo part = ReadBmpFileInfo(fd);
  bool ended = true;
  const WriteResult written = WriteBmpFileCopying(fifo, part.info.get(), fd, part.pixelOffset, part.pixelBytes, ended);
  ::close(fd);
  reader.join();
  EXPECT_TRUE(written) << written.reason;
  EXPECT_FALSE(ended);
  EXPECT_EQ(received, file);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace huetrim
