/*
 * Checks the GIF writer at three levels: exact bytes for tiny images, the stream of variable-width
 * codes, and whole pictures decoded again by giflib. Encode produces a file in memory and
 * ImageData cuts out its data sub-blocks, which are compared with known bytes or unpacked by
 * ReadCodes as a decoder would do it. WriteGifFile covers the route through disk, where
 * StreamLines shows rows in stored order and the round trip compares de-interlaced pixels and
 * colours with the source image.
 */
#include "files/gif_writer.h"

#include "save_fixtures.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace huetrim {
namespace {

using test::IndexedImage;
using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const DibImage& image, bool interlace = false, std::int16_t transparent = -1,
             FileProgressCallback progress = nullptr) {
  Bytes out;
  EXPECT_TRUE(EncodeGif(out, interlace, transparent, image.info(), image.bits(), progress));
  return out;
}

// The image data (minimum code size excluded) up to the trailer.
Bytes ImageData(const Bytes& file, int bits, bool transparent) {
  // The parts skipped are 13 bytes of signature and screen descriptor, 3 per colour, 8 for the
  // control extension if present, 10 of image descriptor and 1 for the minimum code size. At 8
  // bits without transparency the data starts at 13 + 768 + 10 + 1 = 792.
  const std::size_t start = 13 + 3 * (std::size_t{1} << bits) + (transparent ? 8 : 0) + 10 + 1;
  return {file.begin() + static_cast<std::ptrdiff_t>(start), file.end() - 1};
}

TEST(GifWriter, OnePixelFileIsExact) {
  DibImage image = IndexedImage(8, 1, {{0}});
  {
    DibLock lock(image);
    lock.table()[0] = RgbQuad{3, 2, 1, 0};  // blue, green, red
    // The last entry checks that the table is written to its end. Its fourth byte, 0x99, must not
    // reach the file, which stores only red, green and blue, in the reverse of the order in
    // memory.
    lock.table()[255] = RgbQuad{0x30, 0x20, 0x10, 0x99};
  }
  Bytes expected = {'G', 'I', 'F', '8', '7', 'a', 0x01, 0x00, 0x01, 0x00, 0xF7, 0x00, 0x00};
  Bytes table(768, 0);
  table[0] = 1, table[1] = 2, table[2] = 3;
  table[765] = 0x10, table[766] = 0x20, table[767] = 0x30;
  expected.insert(expected.end(), table.begin(), table.end());
  // After the 10-byte image descriptor come the minimum code size 8 and a sub-block of 4 bytes.
  // They hold the 9-bit codes 256 (clear), 0 (the pixel) and 257 (end), lowest bit first: 27 bits,
  // so 4 bytes. A zero length and the trailer 0x3B close the file, giving 13 + 768 + 18 = 799
  // bytes.
  for (std::uint8_t b : {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00, 0x3B}) {
    expected.push_back(b);
  }
  Bytes file = Encode(image);
  EXPECT_EQ(file.size(), 799u);
  EXPECT_EQ(file, expected);
}

// A 1-bit image has minCodeSize 2, not 1, so its clear code is 4 and its end code 5. data includes
// the sub-block length in front and the zero terminator.
struct DataCase {
  const char* name;
  DibImage (*make)();
  int bits;
  std::uint8_t minCodeSize;
  Bytes data;
};

class GifImageData : public ::testing::TestWithParam<int> {};

const std::vector<DataCase>& DataCases() {
  static const std::vector<DataCase> cases = {
      // codes 16, 1, 18, 1, 2, 21, 2, 17 in 5 bits
      {"4x2",
       [] {
         return IndexedImage(4, 4, {{1, 1, 1, 1}, {2, 2, 2, 2}});
       },
       4,
       4,
       {0x05, 0x30, 0xC8, 0x20, 0xAA, 0x88, 0x00}},
      // codes 4, 0, 6, 7 in 3 bits, then 6, 5 in 4 bits
      {"8x1",
       [] {
         return IndexedImage(1, 8, {{0, 0, 0, 0, 0, 0, 0, 0}});
       },
       1,
       2,
       {0x03, 0x84, 0x6F, 0x05, 0x00}},
      // more code bytes than twice the pixel block: the buffer has to grow
      {"24x1",
       [] { return IndexedImage(1, 24, {{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}}); },
       1,
       2,
       {0x07, 0x04, 0x12, 0x86, 0x9A, 0xD7, 0xEB, 0x0A, 0x00}},
  };
  return cases;
}

TEST_P(GifImageData, MatchesKnownCodes) {
  const DataCase& c = DataCases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  Bytes file = Encode(c.make());
  // The high four bits are the same at every depth, and the low three give the table size as a
  // power of two less one: 3 for 16 colours.
  EXPECT_EQ(file[10], 0xF0 | (c.bits - 1));
  EXPECT_EQ(file[13 + 3 * (1u << c.bits) + 10], c.minCodeSize);
  EXPECT_EQ(ImageData(file, c.bits, false), c.data);
  EXPECT_EQ(file.back(), 0x3B);
}

// The parameter is an index into DataCases, so the range has to grow with that list or an added
// case will not run.
INSTANTIATE_TEST_SUITE_P(Examples, GifImageData, ::testing::Range(0, 3));

TEST(GifWriter, TransparentIndexWritesControlExtension) {
  DibImage image = IndexedImage(4, 2, {{3, 1}});
  Bytes file = Encode(image, false, 3);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'G', 'I', 'F', '8', '9', 'a'}));
  // A control extension makes the signature 89a and sits between the 16-entry table and the image
  // descriptor, whose 0x2C is the ninth byte compared. The fourth byte, 0x01, says a transparent
  // index is given, and the seventh is that index.
  const std::size_t gce = 13 + 3 * 16;
  EXPECT_EQ(Bytes(file.begin() + gce, file.begin() + gce + 9), (Bytes{0x21, 0xF9, 0x04, 0x01, 0, 0, 0x03, 0, 0x2C}));
}

// Stream order of rows, through the progress calls and through the order in
// which a decoder meets them.
std::vector<std::int32_t> g_calls;
// Calls are collected in a global that outlives a single test, so it has to be cleared before each
// use. The expected total ties this callback to a picture of 10 rows.
std::int32_t RecordProgress(std::int32_t done, std::int32_t total, std::int32_t reserved) {
  EXPECT_EQ(total, 10);
  EXPECT_EQ(reserved, 0);
  g_calls.push_back(done);
  return 1;  // ignored
}

// Reads raw GIF image lines in stream order (no de-interlacing).
std::vector<Bytes> StreamLines(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr);
  std::vector<Bytes> lines;
  GifRecordType type;
  while (gif != nullptr && DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      EXPECT_EQ(DGifGetImageDesc(gif), GIF_OK);
      for (int y = 0; y < gif->Image.Height; ++y) {
        Bytes line(static_cast<std::size_t>(gif->Image.Width));
        EXPECT_EQ(DGifGetLine(gif, line.data(), gif->Image.Width), GIF_OK);
        lines.push_back(line);
      }
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      DGifGetExtension(gif, &code, &ext);
      // An extension's sub-blocks have to be read to the end, marked by a null pointer, before the
      // next record can be asked for.
      while (ext != nullptr) {
        DGifGetExtensionNext(gif, &ext);
      }
    }
  }
  if (gif != nullptr) {
    DGifCloseFile(gif, &error);
  }
  return lines;
}

TEST(GifWriter, InterlacedRowOrderAndProgress) {
  DibImage image = DibImage::create(3, 10, 8);
  {
    DibLock lock(image);
    for (std::int32_t y = 0; y < 10; ++y) {
      for (std::int32_t x = 0; x < 3; ++x) {
        test::SetPixel(lock, x, y, static_cast<std::uint32_t>(y * 10 + x));
      }
    }
  }
  test::TempDir dir;
  g_calls.clear();
  ASSERT_TRUE(WriteGifFile(dir.file("i.gif"), true, -1, image.info(), image.bits(), RecordProgress));
  EXPECT_EQ(g_calls, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::vector<Bytes> lines = StreamLines(dir.file("i.gif"));
  ASSERT_EQ(lines.size(), 10u);
  // Four passes over 10 rows: every 8th from 0 (0, 8), every 8th from 4 (4), every 4th from 2 (2,
  // 6) and every 2nd from 1 (1, 3, 5, 7, 9). Pixels hold y * 10 + x, so a line that begins with 80
  // is row 8. Progress counts the lines done, not these row numbers.
  const int order[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(lines[static_cast<std::size_t>(k)][0], order[k] * 10) << "stream line " << k;
  }
}

// An 8-bit image one row high whose code stream is exactly 255 bytes long.
TEST(GifWriter, StreamOfExactlyOneFullSubBlock) {
  for (std::int32_t width = 150; width < 400; ++width) {
    DibImage image = DibImage::create(width, 1, 8);
    {
      DibLock lock(image);
      // The noise starts again from 7 for each width, so a wider image adds pixels to the same row
      // and the stream lengthens in small steps towards 255 bytes.
      test::Noise noise(7);
      for (std::int32_t x = 0; x < width; ++x) {
        test::SetPixel(lock, x, 0, noise.next() & 0xFF);
      }
    }
    Bytes data = ImageData(Encode(image), 8, false);
    // One length byte, 255 code bytes and the terminator. A stream of 256 would give 259 bytes
    // instead, with the second block's length, 1, at index 256.
    if (data.size() == 1 + 255 + 1) {
      EXPECT_EQ(data.front(), 255);
      EXPECT_EQ(data.back(), 0);
      return;
    }
    // Past 255 bytes the stream must be split into a full block and a rest.
    if (data.size() > 257) {
      ASSERT_EQ(data.front(), 255);
      ASSERT_EQ(data[256], data.size() - 258);
    }
  }
  FAIL() << "no width gave a 255-byte stream";
}

// Reads the codes of a stream as a decoder does, tracking the width from the
// table size, and returns each code with the width it was read at and the
// decoder's next free code before it.
struct ReadCode {
  int code;
  int width;
  int next;
};

// Sub-blocks are joined first, as codes may straddle them, and bits are then taken lowest first.
// The first code after a clear adds no table entry; each later one does, and the width grows when
// next reaches the power of two. For the 8x1 example (m = 2), 4, 0, 6 and 7 are read at 3 bits;
// next goes from 6 to 8 over the last two, so 6 and 5 are read at 4 bits.
std::vector<ReadCode> ReadCodes(const Bytes& data, int m) {
  Bytes raw;
  for (std::size_t i = 0; i < data.size() && data[i] != 0;) {
    raw.insert(raw.end(), data.begin() + static_cast<std::ptrdiff_t>(i + 1),
               data.begin() + static_cast<std::ptrdiff_t>(i + 1 + data[i]));
    i += 1 + data[i];
  }
  std::vector<ReadCode> codes;
  const int clear = 1 << m;
  int width = m + 1;
  int next = clear + 2;
  bool first = true;
  std::size_t bit = 0;
  while (bit + static_cast<std::size_t>(width) <= raw.size() * 8) {
    int code = 0;
    for (int b = 0; b < width; ++b, ++bit) {
      code |= ((raw[bit / 8] >> (bit % 8)) & 1) << b;
    }
    codes.push_back({code, width, next});
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (code == clear + 1) {
      break;
    }
    // Once all 4096 codes are in use the table stays as it is and codes remain 12 bits wide until
    // a clear.
    if (!first && next < 4096) {
      ++next;
      if (next == (1 << width) && width < 12) {
        ++width;
      }
    }
    first = false;
  }
  return codes;
}

TEST(GifWriter, FullTableIsClearedAtTheLastCode) {
  const std::int32_t w = 256;
  const std::int32_t h = 64;
  DibImage image = DibImage::create(w, h, 8);
  {
    DibLock lock(image);
    test::Noise noise(99);
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        test::SetPixel(lock, x, y, noise.next() & 0xFF);
      }
    }
  }
  std::vector<ReadCode> codes = ReadCodes(ImageData(Encode(image), 8, false), 8);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front().code, 256);
  EXPECT_EQ(codes.back().code, 257);
  int clears = 0;
  for (std::size_t i = 1; i < codes.size(); ++i) {
    if (codes[i].code == 256) {
      ++clears;
      // A clear must come exactly when the decoder's table is full, still 12 bits wide, and the
      // code after it must be back at 9 bits. Clearing at another moment would show up in next.
      // The opening clear is left out by starting at index 1.
      EXPECT_EQ(codes[i].width, 12);
      EXPECT_EQ(codes[i].next, 4096) << "clear at code " << i;
      ASSERT_LT(i + 1, codes.size());
      EXPECT_EQ(codes[i + 1].width, 9);
    }
  }
  EXPECT_GE(clears, 2);
}

// Every kind of GIF we write decodes with giflib to the same indices and
// colour table.
struct RoundTrip {
  std::uint16_t bits;
  bool interlace;
  std::int32_t width;
  std::int32_t height;
  std::uint32_t entries;  // biClrUsed; 0 means a full table
  std::int16_t transparent;
};

class GifRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(GifRoundTrip, DecodesToTheSameImage) {
  const RoundTrip c = GetParam();
  DibImage image = DibImage::create(c.width, c.height, c.bits);
  const std::uint32_t tableSize = 1u << c.bits;
  const std::uint32_t entries = c.entries == 0 ? tableSize : c.entries;
  if (c.entries != 0) {
    // A shorter table: rebuild the info block with room for only its entries.
    BitmapInfoHeader header = DibLock(image).header();
    header.biClrUsed = c.entries;
    // The block gets room for exactly the stated entries, so with 16 of them only 64 bytes of
    // colours follow the header. The table is filled further down, once the image owns this block.
    GlobalBlock info = GlobalBlock::allocate(kInfoHeaderSize + 4 * c.entries, true);
    std::memcpy(GlobalLock(info.get()), &header, sizeof header);
    GlobalUnlock(info.get());
    image.replaceInfo(std::move(info));
  }
  {
    DibLock lock(image);
    test::Noise noise(c.bits * 1000u + static_cast<std::uint32_t>(c.width));
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint32_t v = noise.next();
      lock.table()[i] = RgbQuad{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), 0};
    }
    for (std::int32_t y = 0; y < c.height; ++y) {
      for (std::int32_t x = 0; x < c.width; ++x) {
        // Runs and noise, so that strings of many lengths occur.
        const std::uint32_t v = (y % 3 == 0) ? static_cast<std::uint32_t>(x / 5) : noise.next();
        // The remainder keeps each index inside the table, which matters when only 16 of 256
        // entries exist.
        test::SetPixel(lock, x, y, v % entries);
      }
    }
  }
  test::TempDir dir;
  const std::string path = dir.file("r.gif");
  ASSERT_TRUE(WriteGifFile(path, c.interlace, c.transparent, image.info(), image.bits()));

  int error = 0;
  // The deleter closes the file even when an assertion leaves the test early. Being declared after
  // dir, it also runs before the folder object is destroyed.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpenFileName(path.c_str(), &error), [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif.get()), GIF_OK);
  ASSERT_EQ(gif->ImageCount, 1);
  EXPECT_EQ(gif->SWidth, c.width);
  EXPECT_EQ(gif->SHeight, c.height);
  const SavedImage& frame = gif->SavedImages[0];
  EXPECT_EQ(frame.ImageDesc.Interlace, c.interlace);
  ASSERT_NE(gif->SColorMap, nullptr);
  ASSERT_EQ(gif->SColorMap->ColorCount, static_cast<int>(tableSize));

  DibLock lock(image);
  for (std::uint32_t i = 0; i < tableSize; ++i) {
    const GifColorType& got = gif->SColorMap->Colors[i];
    const RgbQuad want = i < entries ? lock.table()[i] : RgbQuad{0, 0, 0, 0};
    ASSERT_EQ(got.Red, want.rgbRed) << i;
    ASSERT_EQ(got.Green, want.rgbGreen) << i;
    ASSERT_EQ(got.Blue, want.rgbBlue) << i;
  }
  GraphicsControlBlock gcb{};
  const bool hasGcb = DGifSavedExtensionToGCB(gif.get(), 0, &gcb) == GIF_OK && frame.ExtensionBlockCount > 0;
  EXPECT_EQ(hasGcb, c.transparent != -1);
  if (hasGcb) {
    EXPECT_EQ(gcb.TransparentColor, c.transparent);
  }

  int mismatches = 0;
  for (std::int32_t y = 0; y < c.height; ++y) {
    for (std::int32_t x = 0; x < c.width; ++x) {
      const std::uint8_t* row = lock.row(c.height - 1 - y);
      std::uint32_t want = c.bits == 8   ? row[x]
                           : c.bits == 4 ? (x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4)
                                         : (row[x / 8] >> (7 - x % 8)) & 1;
      mismatches += frame.RasterBits[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                                     static_cast<std::size_t>(x)] != want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GifRoundTrip,
                         ::testing::Values(RoundTrip{1, false, 37, 23, 0, -1}, RoundTrip{1, true, 37, 23, 0, 1},
                                           RoundTrip{4, false, 41, 19, 0, -1}, RoundTrip{4, true, 41, 19, 0, 7},
                                           RoundTrip{8, false, 301, 150, 0, -1}, RoundTrip{8, true, 301, 150, 0, 200},
                                           // table of 16 entries at 8 bits: the rest is written black
                                           RoundTrip{8, false, 64, 9, 16, -1},
                                           // two rows: interlacing passes that find no rows
                                           RoundTrip{4, true, 5, 2, 0, -1}));

TEST(GifWriter, RefusesAnImageItCannotHold) {
  test::TempDir dir;
  DibImage full = DibImage::create(4, 4, 24);
  WriteResult result = WriteGifFile(dir.file("f.gif"), false, -1, full.info(), full.bits());
  EXPECT_EQ(result.status, WriteStatus::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(dir.file("f.gif")));

  // GIF stores its sizes in 16 bits, so 65535 is the widest possible; this image is one pixel
  // over, though its depth is fine.
  DibImage wide = DibImage::create(65536, 1, 1);
  EXPECT_EQ(WriteGifFile(dir.file("w.gif"), false, -1, wide.info(), wide.bits()).status, WriteStatus::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.gif")));
}

}  // namespace
}  // namespace huetrim
