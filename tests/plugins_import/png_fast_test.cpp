// The PNG plug-in's quick way against libpng on the same bytes: every filter,
// widths around the vector steps, pictures large enough for the second
// thread, image data cut into many chunks; and the files it must leave to
// libpng, a stop request and the pixel limit.
#include "plugins/import/png/png_fast.h"
#include "plugins/import/common/spi_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The same cases for the build with the SSE2 forms alone.
#ifdef HUETRIM_PNG_FAST_SSE2_ONLY
#define PNG_QUICK_WAY PngQuickWaySse2
#else
#define PNG_QUICK_WAY PngQuickWay
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& out, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
}

void Chunk(Bytes& out, const char* type, const Bytes& body) {
  Put32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  Put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

struct Picture {
  std::uint32_t width, height;
  int channels;               // 3 or 4
  std::vector<int> filters;   // row y gets filters[y % size]
  std::size_t idatBytes = 0;  // the stream cut into chunks of this size (0: one chunk)
};

// Photo-like rows: smooth ramps with noise, so every predictor meets both
// signs, ties and wrap-around.
Bytes Pixels(const Picture& s) {
  Bytes raw(std::size_t{s.width} * s.height * static_cast<std::size_t>(s.channels));
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t x = (i / static_cast<std::size_t>(s.channels)) % s.width;
    const std::size_t y = i / (std::size_t{s.width} * static_cast<std::size_t>(s.channels));
    raw[i] = static_cast<std::uint8_t>(x * 3 + y * 5 + (i % static_cast<std::size_t>(s.channels)) * 70 +
                                       ((seed >> 16) % 23));
  }
  return raw;
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The filtered rows of the picture, each after its filter byte.
Bytes Filtered(const Picture& s, const Bytes& raw) {
  const std::size_t stride = std::size_t{s.width} * static_cast<std::size_t>(s.channels);
  const auto bpp = static_cast<std::size_t>(s.channels);
  Bytes out;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    const int filter = s.filters[y % s.filters.size()];
    out.push_back(static_cast<std::uint8_t>(filter));
    const std::uint8_t* row = raw.data() + stride * y;
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = up != nullptr && i >= bpp ? up[i - bpp] : 0;
      const int predictor = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? Paeth(a, b, c)
                                          : 0;
      out.push_back(static_cast<std::uint8_t>(row[i] - predictor));
    }
  }
  return out;
}

Bytes Deflated(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

Bytes Png(const Picture& s, const Bytes& stream, const Bytes& before = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes header;
  Put32(header, s.width);
  Put32(header, s.height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(s.channels == 4 ? 6 : 2), 0, 0, 0});
  Chunk(out, "IHDR", header);
  out.insert(out.end(), before.begin(), before.end());
  const std::size_t piece = s.idatBytes == 0 ? stream.size() : s.idatBytes;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    Chunk(out, "IDAT",
          Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece))));
  }
  Chunk(out, "IEND", {});
  return out;
}

Bytes Png(const Picture& s) {
  return Png(s, Deflated(Filtered(s, Pixels(s))));
}

// Collects the rows; can ask to stop after a given row.
class Rows final : public pngfast::Target {
 public:
  bool Start(const pngfast::Header& header) override {
    header_ = header;
    ++starts;
    pixels.assign(std::size_t{header.width} * 3 * header.height, 0);
    return true;
  }
  std::uint8_t* Row(std::uint32_t y) override { return pixels.data() + std::size_t{header_.width} * 3 * y; }
  bool RowDone(std::uint32_t done) override {
    EXPECT_EQ(done, rows + 1);
    rows = done;
    return done == stopAfter;
  }

  Bytes pixels;
  std::uint32_t rows = 0;
  std::uint32_t stopAfter = 0;
  int starts = 0;

 private:
  pngfast::Header header_;
};

bool Allowed(std::uint64_t width, std::uint64_t height) {
  return width * height <= 16u << 20;
}

// libpng's reading of the same file, as the plug-in's 24-bit rows: blue,
// green, red, alpha laid over white.
Bytes LibpngRows(const Bytes& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    return {};
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
    return {};
  }
  const std::size_t pixels = std::size_t{image.width} * image.height;
  const std::size_t n = alpha ? 4 : 3;
  Bytes bgr(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned a = alpha ? rgb[n * i + 3] : 255u;
    for (std::size_t k = 0; k < 3; ++k) {
      bgr[3 * i + k] = spi::OverWhite(rgb[n * i + 2 - k], a);
    }
  }
  return bgr;
}

TEST(PNG_QUICK_WAY, GivesLibpngsBytes) {
  const std::vector<int> all = {0, 1, 2, 3, 4};
  // Every ordered pair of filters on the rows that are undone two at a time
  // (rows 0 and 1, 2 and 3, … of a band).
  std::vector<int> pairs;
  for (const int first : all) {
    for (const int second : all) {
      pairs.push_back(first);
      pairs.push_back(second);
    }
  }
  const Picture cases[] = {// Widths around the four-byte loads and the last pixel of a row.
                           {1, 7, 3, all},
                           {2, 6, 3, all},
                           {3, 5, 4, all},
                           {5, 9, 3, {4}},
                           {16, 4, 4, {4, 3}},
                           {33, 11, 3, {3, 1}},
                           {257, 10, 3, {2, 4, 0}},
                           // The image data cut into chunks of one and of seven bytes.
                           {19, 13, 3, all, 1},
                           {23, 9, 4, all, 7},
                           // Large enough for the second thread and many bands, Paeth and
                           // Average rows as photographs mostly have them.
                           {1024, 400, 3, {4, 4, 3, 1, 4, 2, 0, 3}, 8192},
                           {700, 333, 4, all, 65536},
                           {1, 300000, 3, all},
                           // Two rows at a time, narrower and wider than the second row's lag.
                           {9, 50, 3, pairs},
                           {40, 50, 3, pairs}};
  for (const Picture& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << ", " << s.channels << " channels");
    const Bytes file = Png(s);
    Rows rows;
    ASSERT_EQ(pngfast::Decode(file.data(), file.size(), Allowed, rows), pngfast::Outcome::decoded);
    EXPECT_EQ(rows.rows, s.height);
    const Bytes reference = LibpngRows(file);
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(rows.pixels == reference);
  }
}

TEST(PNG_QUICK_WAY, LeavesDoubtfulFilesToLibpng) {
  // Both sizes: one band on the calling thread, and bands on the second.
  for (const Picture& s : {Picture{40, 30, 3, {0, 4}}, Picture{800, 600, 3, {4, 3}, 30000}}) {
    SCOPED_TRACE(s.width);
    const Bytes filtered = Filtered(s, Pixels(s));
    const Bytes stream = Deflated(filtered);
    Bytes badSum = stream;
    badSum.back() ^= 1;  // the zlib checksum
    Bytes extra = filtered;
    extra.push_back(0);
    Bytes badFilter = filtered;
    badFilter[(s.height - 1) * (std::size_t{s.width} * 3 + 1)] = 5;  // the last row's filter
    Bytes trailing = stream;
    trailing.push_back(0);
    // zlib headers libpng refuses: another method, a window over 32 KiB, a
    // header check that fails, a preset dictionary (its id before the data).
    Bytes otherMethod = stream;
    otherMethod[0] = 0x79;
    otherMethod[1] = static_cast<std::uint8_t>(otherMethod[1] - (0x7900 + otherMethod[1]) % 31);
    Bytes wideWindow = stream;
    wideWindow[0] = 0x88;
    wideWindow[1] = static_cast<std::uint8_t>(31 - (0x8800 % 31));
    Bytes badHeaderCheck = stream;
    badHeaderCheck[1] ^= 1;
    Bytes dictionary = stream;
    dictionary[1] = static_cast<std::uint8_t>(0x20 | (31 - (0x7820 % 31)));
    dictionary.insert(dictionary.begin() + 2, {0, 0, 0, 1});
    // The header and the sum split between chunks of one byte (the small
    // picture's) still check.
    Picture splitChunks = s;
    splitChunks.idatBytes = s.width < 100 ? 1 : s.idatBytes;
    Bytes ancillaryText;
    Chunk(ancillaryText, "tEXt", {'a', 0, 'b'});
    Bytes transparent;
    Chunk(transparent, "tRNS", {0, 1, 0, 2, 0, 3});
    const std::pair<const char*, Bytes> refused[] = {
        {"bad checksum", Png(s, badSum)},
        {"short stream", Png(s, Bytes(stream.begin(), stream.end() - 9))},
        {"more data than the picture", Png(s, Deflated(extra))},
        {"less data than the picture", Png(s, Deflated(Bytes(filtered.begin(), filtered.end() - 1)))},
        {"unknown filter", Png(s, Deflated(badFilter))},
        {"bytes after the stream", Png(s, trailing)},
        {"transparent colour", Png(s, stream, transparent)},
        {"another method", Png(s, otherMethod)},
        {"window over 32 KiB", Png(s, wideWindow)},
        {"bad header check", Png(s, badHeaderCheck)},
        {"preset dictionary", Png(s, dictionary)},
        {"bad checksum in split chunks", Png(splitChunks, badSum)},
    };
    for (const auto& [what, file] : refused) {
      Rows rows;
      EXPECT_EQ(pngfast::Decode(file.data(), file.size(), Allowed, rows), pngfast::Outcome::other) << what;
    }
    // libpng refuses these headers as well: leaving them to it changes no
    // outcome.
    for (const Bytes& header : {otherMethod, wideWindow, badHeaderCheck, dictionary}) {
      EXPECT_TRUE(LibpngRows(Png(s, header)).empty());
    }
    // A text chunk before the image data changes nothing.
    const Bytes withText = Png(s, stream, ancillaryText);
    Rows rows;
    EXPECT_EQ(pngfast::Decode(withText.data(), withText.size(), Allowed, rows), pngfast::Outcome::decoded);
    const Bytes split = Png(splitChunks, stream);
    Rows splitRows;
    EXPECT_EQ(pngfast::Decode(split.data(), split.size(), Allowed, splitRows), pngfast::Outcome::decoded);
    // A damaged CRC of a chunk before the image data is seen before anything
    // is allocated.
    Bytes badCrc = withText;
    badCrc[8 + 25 + 12 + 3 - 1] ^= 0x40;  // the text chunk's last CRC byte
    Rows untouched;
    EXPECT_EQ(pngfast::Decode(badCrc.data(), badCrc.size(), Allowed, untouched), pngfast::Outcome::other);
    EXPECT_EQ(untouched.starts, 0);
  }
}

// The image data chunks' CRCs are checked while the rows are undone: a bad
// one, in the first, a middle or the last chunk, may be found after rows were
// written, and the file is still left to libpng, on one thread or two.
TEST(PNG_QUICK_WAY, LeavesImageDataWithABadCrcToLibpng) {
  const Picture s{800, 600, 3, {4, 3}, 30000};
  const Bytes good = Png(s);
  std::vector<std::size_t> crcEnds;  // where each IDAT chunk's CRC ends
  for (std::size_t pos = 8; pos + 12 <= good.size();) {
    const std::size_t length = (std::size_t{good[pos]} << 24) | (std::size_t{good[pos + 1]} << 16) |
                               (std::size_t{good[pos + 2]} << 8) | good[pos + 3];
    if (std::memcmp(good.data() + pos + 4, "IDAT", 4) == 0) {
      crcEnds.push_back(pos + 12 + length);
    }
    pos += 12 + length;
  }
  ASSERT_GE(crcEnds.size(), 3u);
  for (const bool secondThread : {true, false}) {
    for (const std::size_t chunk : {std::size_t{0}, crcEnds.size() / 2, crcEnds.size() - 1}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << (secondThread ? ", two threads" : ", one thread"));
      Bytes file = good;
      file[crcEnds[chunk] - 1] ^= 0x01;
      Rows rows;
      EXPECT_EQ(pngfast::Decode(file.data(), file.size(), Allowed, rows, secondThread), pngfast::Outcome::other);
      EXPECT_TRUE(LibpngRows(file).empty());
    }
  }
}

TEST(PNG_QUICK_WAY, StopsWhenAskedAndRefusesTooManyPixels) {
  const Picture s{900, 500, 3, {4, 1}, 20000};
  const Bytes file = Png(s);
  for (const std::uint32_t stop : {1u, 250u, 499u}) {
    Rows rows;
    rows.stopAfter = stop;
    EXPECT_EQ(pngfast::Decode(file.data(), file.size(), Allowed, rows), pngfast::Outcome::stopped);
    EXPECT_EQ(rows.rows, stop);
  }
  Rows rows;
  EXPECT_EQ(pngfast::Decode(
                file.data(), file.size(), [](std::uint64_t, std::uint64_t) { return false; }, rows),
            pngfast::Outcome::tooLarge);
  EXPECT_EQ(rows.starts, 0);
}

}  // namespace
