// The PNG writer: what libpng and Qt read back from its files (depth, table,
// transparency, resolution and every pixel), and what it refuses.
#include "files/png_writer.h"
#include "files/save_image.h"
#include "quant/parallel.h"
#include "quant/session.h"

#include "save_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <QImage>

#include <sys/resource.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace huetrim {
namespace {

// A PNG as libpng decodes it, one byte per index or three per colour.
struct DecodedPng {
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  bool hasPhys = false;
  png_uint_32 xPerMetre = 0, yPerMetre = 0;
  std::vector<std::vector<png_byte>> rows;  // from the top
};

struct ReadState {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

void ReadFromVector(png_structp png, png_bytep out, png_size_t n) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (n > state->bytes->size() - state->at) {
    png_error(png, "truncated");
  }
  std::memcpy(out, state->bytes->data() + state->at, n);
  state->at += n;
}

void Decode(const std::vector<std::uint8_t>& bytes, DecodedPng& d) {
  ReadState state{&bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    d.ok = false;
    return;
  }
  png_set_read_fn(png, &state, ReadFromVector);
  png_read_info(png, info);
  png_get_IHDR(png, info, &d.width, &d.height, &d.depth, &d.colourType, nullptr, nullptr, nullptr);
  png_colorp palette = nullptr;
  int paletteSize = 0;
  if (png_get_PLTE(png, info, &palette, &paletteSize) != 0) {
    d.palette.assign(palette, palette + paletteSize);
  }
  png_bytep alpha = nullptr;
  int alphaSize = 0;
  if (png_get_tRNS(png, info, &alpha, &alphaSize, nullptr) != 0) {
    d.alpha.assign(alpha, alpha + alphaSize);
  }
  int unit = 0;
  d.hasPhys = png_get_pHYs(png, info, &d.xPerMetre, &d.yPerMetre, &unit) != 0 && unit == PNG_RESOLUTION_METER;
  png_set_packing(png);
  png_read_update_info(png, info);
  d.rows.assign(d.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto& row : d.rows) {
    png_read_row(png, row.data(), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  d.ok = true;
}

// A palette image of the given depth with `entries` colours in its table,
// each pixel an index below `used`.
DibImage PaletteImage(std::uint16_t bits, std::int32_t width, std::int32_t height, std::uint32_t entries,
                      std::uint32_t used) {
  DibImage image = DibImage::create(width, height, bits);
  DibLock lock(image);
  lock.header().biClrUsed = entries;
  lock.header().biXPelsPerMeter = 3779;
  lock.header().biYPelsPerMeter = 2835;
  for (std::uint32_t i = 0; i < entries; ++i) {
    lock.table()[i] = RgbQuad{static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i),
                              static_cast<std::uint8_t>(i * 31), 0};
  }
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      test::SetPixel(lock, x, y, static_cast<std::uint32_t>(x * 3 + y * 5) % used);
    }
  }
  return image;
}

std::uint32_t IndexAt(const DibLock& lock, std::int32_t x, std::int32_t yFromTop) {
  const std::uint8_t* row = lock.row(lock.header().biHeight - 1 - yFromTop);
  switch (lock.header().biBitCount) {
    case 1:
      return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4:
      return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0Fu;
    default:
      return row[x];
  }
}

TEST(PngWriter, PaletteImagesKeepTheirTableAtTheSmallestDepth) {
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::uint32_t entries, used;
    int depth;
  };
  const Case cases[] = {
      {"1-bit", 1, 2, 2, 1},
      {"4-bit, full table", 4, 16, 16, 4},
      {"4-bit, three colours", 4, 3, 3, 2},
      {"8-bit, full table", 8, 256, 256, 8},
      {"8-bit, 256 entries of which 40 used", 8, 256, 40, 8},
      {"8-bit, 16 entries", 8, 16, 16, 4},
      {"8-bit, 17 entries", 8, 17, 17, 8},
      {"8-bit, two entries", 8, 2, 2, 1},
      {"8-bit, one entry", 8, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Odd widths put the last pixel of a packed row in the middle of a byte.
    const DibImage image = PaletteImage(c.bits, 13, 5, c.entries, c.used);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
    DecodedPng d;
    Decode(bytes, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.colourType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(d.depth, c.depth);
    EXPECT_TRUE(d.alpha.empty());
    ASSERT_EQ(d.palette.size(), c.entries);
    DibLock lock(image);
    for (std::uint32_t i = 0; i < c.entries; ++i) {
      EXPECT_EQ(d.palette[i].red, lock.table()[i].rgbRed);
      EXPECT_EQ(d.palette[i].green, lock.table()[i].rgbGreen);
      EXPECT_EQ(d.palette[i].blue, lock.table()[i].rgbBlue);
    }
    ASSERT_EQ(d.width, 13u);
    ASSERT_EQ(d.height, 5u);
    for (std::int32_t y = 0; y < 5; ++y) {
      for (std::int32_t x = 0; x < 13; ++x) {
        ASSERT_EQ(d.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], IndexAt(lock, x, y))
            << x << "," << y;
      }
    }
    EXPECT_TRUE(d.hasPhys);
    EXPECT_EQ(d.xPerMetre, 3779u);
    EXPECT_EQ(d.yPerMetre, 2835u);
  }
}

TEST(PngWriter, FullColourImagesBecomeRgb) {
  DibImage image = DibImage::create(7, 3, 24);
  {
    DibLock lock(image);
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 7; ++x) {
        test::SetPixel(lock, x, y, static_cast<std::uint32_t>(0x102030 * (x + 1) + 0x050301 * y) & 0xFFFFFF);
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
  DecodedPng d;
  Decode(bytes, d);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.colourType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(d.depth, 8);
  EXPECT_FALSE(d.hasPhys);  // the image has no resolution
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 7; ++x) {
      const std::uint32_t want =
          (0x102030u * static_cast<std::uint32_t>(x + 1) + 0x050301u * static_cast<std::uint32_t>(y)) & 0xFFFFFF;
      const std::uint32_t got = (d.rows[y][3 * x] << 16) | (d.rows[y][3 * x + 1] << 8) | d.rows[y][3 * x + 2];
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
}

TEST(PngWriter, TransparentIndexGetsZeroAlphaAndTheOthersStayOpaque) {
  const DibImage image = PaletteImage(8, 9, 4, 200, 200);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodePng(bytes, 12, image.info(), image.bits()));
  DecodedPng d;
  Decode(bytes, d);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.alpha.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(d.alpha[i], 255);
  }
  EXPECT_EQ(d.alpha[12], 0);
}

TEST(PngWriter, PixelsPastTheTableGetBlackEntries) {
  // A broken table (2 entries, pixels up to 5) must still make a PNG that
  // every decoder reads: the table grows to the highest index.
  const DibImage image = PaletteImage(8, 6, 2, 6, 6);  // indices up to 5
  DibLock(image).header().biClrUsed = 2;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
  DecodedPng d;
  Decode(bytes, d);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.palette.size(), 6u);
  EXPECT_EQ(d.depth, 4);
  EXPECT_EQ(d.palette[5].red, 0);
  EXPECT_EQ(d.palette[5].green, 0);
}

TEST(PngWriter, RefusesWhatItCannotWriteAndLeavesNoFile) {
  test::TempDir dir;
  const DibImage full = DibImage::create(4, 4, 24);
  const std::string path = dir.file("x.png");
  const WriteResult transparent = WritePngFile(path, 0, full.info(), full.bits());
  EXPECT_EQ(transparent.status, WriteStatus::Unsupported);
  DibImage rle = PaletteImage(8, 4, 4, 16, 16);
  DibLock(rle).header().biCompression = 1;
  EXPECT_EQ(WritePngFile(path, -1, rle.info(), rle.bits()).status, WriteStatus::Unsupported);
  EXPECT_EQ(WritePngFile(path, -1, nullptr, nullptr).status, WriteStatus::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The save command's type 10 refuses a 24-bit image for its depth.
  const SaveResult saved = SaveImageFile(path, kPngTransparent, full);
  EXPECT_EQ(saved.status, SaveStatus::WrongDepth);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PngWriter, QtReadsTheSameColours) {
  test::TempDir dir;
  for (const std::uint16_t bits : {1, 4, 8}) {
    SCOPED_TRACE(bits);
    const DibImage image = PaletteImage(bits, 11, 6, bits == 1 ? 2 : 12, bits == 1 ? 2 : 12);
    const std::string path = dir.file(std::string("p").append(std::to_string(bits)).append(".png"));
    ASSERT_TRUE(SaveImageFile(path, kPngTransparent, image));
    QImage read(QString::fromStdString(path));
    ASSERT_FALSE(read.isNull());
    const std::int16_t transparent = TransparentIndex(image.info(), image.bits(), {});
    DibLock lock(image);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 11; ++x) {
        const std::uint32_t index = IndexAt(lock, x, y);
        const RgbQuad& c = lock.table()[index];
        const QRgb got = read.pixel(x, y);
        ASSERT_EQ(qAlpha(got), static_cast<int>(index) == transparent ? 0 : 255) << x << "," << y;
        if (qAlpha(got) == 255) {
          ASSERT_EQ(got, qRgb(c.rgbRed, c.rgbGreen, c.rgbBlue)) << x << "," << y;
        }
      }
    }
  }
}

// The image data of a PNG file: its IDAT chunks joined and inflated (at
// most limit bytes). ok when every chunk's CRC is right and the zlib stream
// (its Adler-32 included) ends exactly at the end of the data.
std::vector<std::uint8_t> InflatedImageData(const std::vector<std::uint8_t>& png, std::size_t limit, bool& ok) {
  ok = png.size() >= 8;
  std::vector<std::uint8_t> deflated;
  for (std::size_t at = 8; ok && at < png.size();) {
    ok = png.size() - at >= 12;
    if (!ok) {
      break;
    }
    const std::size_t length =
        (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) | (std::size_t{png[at + 2]} << 8) | png[at + 3];
    ok = png.size() - at - 12 >= length;
    if (!ok) {
      break;
    }
    const std::uint8_t* type = png.data() + at + 4;
    const std::uint8_t* crc = type + 4 + length;
    const uLong want = crc32_z(0, type, 4 + length);
    ok = want == ((uLong{crc[0]} << 24) | (uLong{crc[1]} << 16) | (uLong{crc[2]} << 8) | crc[3]);
    if (std::memcmp(type, "IDAT", 4) == 0) {
      deflated.insert(deflated.end(), type + 4, type + 4 + length);
    }
    at += 12 + length;
  }
  std::vector<std::uint8_t> inflated(limit);
  z_stream z{};
  ok = ok && inflateInit(&z) == Z_OK;
  if (ok) {
    z.next_in = deflated.data();
    z.avail_in = static_cast<uInt>(deflated.size());
    z.next_out = inflated.data();
    z.avail_out = static_cast<uInt>(inflated.size());
    ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
    inflated.resize(inflated.size() - z.avail_out);
    inflateEnd(&z);
  }
  return inflated;
}

// Image data of over half a megabyte is compressed in pieces on several
// threads: noisy pieces with the fast compressor, flat ones again with
// zlib's best level, and rows repacked to the PNG's depth where a piece
// begins or ends. The pieces must join into one stream that decodes to
// every pixel, in chunks that all check out; the file holds what EncodePng
// makes.
TEST(PngWriter, PiecesJoinIntoOneStream) {
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::uint32_t entries;
    std::int32_t width;
    int depth;
  };
  const Case cases[] = {
      {"8-bit", 8, 256, 1001, 8},
      {"8-bit, 16 colours", 8, 16, 1001, 4},
      {"4-bit, 3 colours", 4, 3, 2001, 2},
      {"1-bit", 1, 2, 4001, 1},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t height = 1200;
    DibImage image = DibImage::create(c.width, height, c.bits);
    {
      DibLock lock(image);
      lock.header().biClrUsed = c.entries;
      test::Noise noise(7);
      for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < c.width; ++x) {
          const std::uint32_t v = y < height / 2 ? static_cast<std::uint32_t>(x / 50 + y / 40) : noise.next();
          test::SetPixel(lock, x, y, v % c.entries);
        }
      }
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
    if (c.bits == 8 && c.depth == 8) {
      EXPECT_LT(bytes.size(), 700000u);  // the noisy half does not compress
    }
    const std::size_t rowBytes = (static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.depth) + 7) / 8;
    const std::size_t dataBytes = static_cast<std::size_t>(height) * (rowBytes + 1);
    bool ok = false;
    EXPECT_EQ(InflatedImageData(bytes, dataBytes + 1, ok).size(), dataBytes);
    EXPECT_TRUE(ok);
    DecodedPng d;
    Decode(bytes, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.depth, c.depth);
    DibLock lock(image);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < c.width; ++x) {
        ASSERT_EQ(d.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], IndexAt(lock, x, y))
            << x << "," << y;
      }
    }
    const std::string path = dir.file("pieces.png");
    ASSERT_TRUE(WritePngFile(path, -1, image.info(), image.bits()));
    EXPECT_EQ(test::ReadAll(path), bytes);
  }
}

// A block made ready ahead goes to the next palette save it is large enough
// for (a shallower picture of the same size too) and changes no byte; one
// too small is left where it is. The saved picture's data (2.2 MB) is more
// than the smallest block holds on any number of cores.
TEST(PngWriter, APreparedBlockServesTheSaveItFitsWithTheSameBytes) {
  struct Case {
    const char* what;
    std::int32_t width, height;  // prepared for, at 8 bits
    int threads;                 // the engine's while preparing
    std::uint16_t bits;          // saved
    bool taken;
  };
  const Case cases[] = {
      {"the same picture", 2001, 1100, 3, 8, true},
      {"the same size, 4 bits", 2001, 1100, 1, 4, true},
      {"the same size, 1 bit", 2001, 1100, 5, 1, true},
      {"a smaller picture", 200, 100, 1, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t colours = 1u << c.bits;
    const DibImage image = PaletteImage(c.bits, 2001, 1100, colours, colours);
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(EncodePng(plain, -1, image.info(), image.bits()));
    SetEngineThreads(c.threads);
    PreparePngWrite(c.width, c.height, 8);
    SetEngineThreads(1);
    const std::size_t prepared = png_writer_testing::PreparedBytes();
    EXPECT_GT(prepared, 0u);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
    EXPECT_EQ(bytes, plain);
    EXPECT_EQ(png_writer_testing::PreparedBytes(), c.taken ? 0u : prepared);
  }
  // The small block left over serves a small save.
  const DibImage small = PaletteImage(8, 200, 100, 256, 256);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodePng(bytes, -1, small.info(), small.bits()));
  EXPECT_EQ(png_writer_testing::PreparedBytes(), 0u);
}

// With the engine on several threads, the cores it leaves idle compress
// pieces while the pixel pass maps their rows; the save takes the rest. The
// file is the same as one made after the pass, for dithered and plain
// results; and nothing made from a pass that was stopped is used.
TEST(PngWriter, PiecesCompressedWhileThePixelsAreMappedGiveTheSameFile) {
  DibImage photo = DibImage::create(1500, 900, 24);
  {
    DibLock lock(photo);
    test::Noise noise(3);
    for (std::int32_t y = 0; y < 900; ++y) {
      for (std::size_t i = 0; i < 1500 * 3; ++i) {
        lock.row(y)[i] = static_cast<std::uint8_t>(i / 7 + static_cast<std::size_t>(y) + noise.next() % 16);
      }
    }
  }
  const auto reduce = [&](bool dither, std::uint16_t bits, ProgressCallback progress) {
    DibImage result;
    QtsQuantize(photo.info(), photo.bits(), bits, 6, 256, 4096, dither, nullptr, progress, result, {});
    return result;
  };
  for (const bool dither : {false, true}) {
    for (const std::uint16_t bits : {8, 4}) {
      SCOPED_TRACE(std::to_string(bits) + (dither ? " bits, dithered" : " bits"));
      SetEngineThreads(2);
      const DibImage plain = reduce(dither, bits, nullptr);
      ASSERT_FALSE(plain.empty());
      std::vector<std::uint8_t> want;
      ASSERT_TRUE(EncodePng(want, -1, plain.info(), plain.bits()));
      PreparePngWrite(1500, 900, bits);
      const DibImage result = reduce(dither, bits, nullptr);
      SetEngineThreads(1);
      std::vector<std::uint8_t> got;
      ASSERT_TRUE(EncodePng(got, -1, result.info(), result.bits()));
      EXPECT_EQ(got, want);
    }
  }
  // A pass stopped half way: its result goes, and the next picture of the
  // same size (which may lie where it lay) is compressed afresh.
  SetEngineThreads(2);
  PreparePngWrite(1500, 900, 8);
  EXPECT_TRUE(reduce(false, 8,
                     [](std::int32_t phase, std::int32_t done, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
                       return phase == qpConvert && done > 300 ? 1 : 0;
                     })
                  .empty());
  const DibImage after = reduce(true, 8, nullptr);
  SetEngineThreads(1);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(EncodePng(got, -1, after.info(), after.bits()));
  DecodedPng d;
  Decode(got, d);
  ASSERT_TRUE(d.ok);
  DibLock lock(after);
  for (std::int32_t y = 0; y < 900; y += 7) {
    for (std::int32_t x = 0; x < 1500; x += 3) {
      ASSERT_EQ(d.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], IndexAt(lock, x, y)) << x << "," << y;
    }
  }
}

// Pieces that compress well are done again with zlib, and the smaller
// result is kept: a picture of a few flat colours and of stripes one pixel
// wide comes out about as small as zlib's best level makes its rows.
TEST(PngWriter, FewColoursCompressAboutAsWellAsZlibsBest) {
  DibImage image = DibImage::create(1000, 1200, 8);
  {
    DibLock lock(image);
    lock.header().biClrUsed = 16;
    for (std::int32_t y = 0; y < 1200; ++y) {
      for (std::int32_t x = 0; x < 1000; ++x) {
        lock.row(y)[x] = static_cast<std::uint8_t>(y < 600 ? (x / 50 + y / 40) % 7 : 8 + (x + y / 3) % 2);
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodePng(bytes, -1, image.info(), image.bits()));
  bool ok = false;
  const std::vector<std::uint8_t> data = InflatedImageData(bytes, 700000, ok);
  ASSERT_TRUE(ok);
  uLongf best = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> zlib(best);
  ASSERT_EQ(compress2(zlib.data(), &best, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  EXPECT_LT(bytes.size(), best + best / 4 + 1000) << "zlib's best: " << best;
}

// The first chunks of a large palette image go to the file while the last
// are still being compressed. A write that fails there (here: a file-size
// limit, like a disk that fills) ends the save with the system's reason,
// keeps the previous file and leaves nothing behind.
TEST(PngWriter, AWriteFailingWhileCompressingKeepsThePreviousFile) {
  DibImage image = DibImage::create(1000, 1200, 8);
  {
    DibLock lock(image);
    test::Noise noise(5);
    for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
      lock.pixels()[i] = static_cast<std::uint8_t>(noise.next());
    }
  }
  test::TempDir dir;
  const std::string existing = dir.file("existing.png");
  { std::ofstream(existing, std::ios::binary) << "previous picture"; }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 200000;  // past the header and the first chunk
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const WriteResult fresh = WritePngFile(dir.file("fresh.png"), -1, image.info(), image.bits());
  const WriteResult replacing = WritePngFile(existing, -1, image.info(), image.bits());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  for (const WriteResult& result : {fresh, replacing}) {
    EXPECT_EQ(result.status, WriteStatus::FileError);
    EXPECT_EQ(result.reason, std::strerror(EFBIG));
  }
  const std::vector<std::uint8_t> kept = test::ReadAll(existing);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous picture");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Progress comes from the calling thread as the compressed pieces finish:
// rising, over the image's height, ending with all rows done.
TEST(PngWriter, ProgressRisesToTheHeight) {
  static std::vector<std::pair<std::int32_t, std::int32_t>> calls;
  for (const std::uint16_t bits : {8, 24}) {
    SCOPED_TRACE(bits);
    calls.clear();
    const DibImage image = bits == 8 ? PaletteImage(8, 900, 700, 256, 256) : DibImage::create(30, 700, 24);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(
        EncodePng(bytes, -1, image.info(), image.bits(), [](std::int32_t done, std::int32_t total, std::int32_t) {
          calls.emplace_back(done, total);
          return 0;
        }));
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, 700);
      EXPECT_TRUE(i == 0 || calls[i].first >= calls[i - 1].first);
    }
    EXPECT_EQ(calls.back().first, 700);
  }
}

}  // namespace
}  // namespace huetrim
