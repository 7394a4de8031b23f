// Our import plug-ins through the host: each format opens with the pixels a
// decode by QImage (or the source picture) gives, densities carry over, and
// broken or hostile files are refused cleanly.
#include "fixtures.h"

#include "files/png_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <webp/encode.h>
#include <webp/mux.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cstring>

namespace huetrim::test {
namespace {

// Pairs what the host made of a file with what Qt makes of the same bytes. The reference stays a
// null QImage when Qt can't decode them, so a test that leans on it for pixels has to know the
// file is one Qt reads.
struct Opened {
  LoadResult result;
  QImage reference;  // QImage's decode of the same bytes
};

// The bytes take the whole route through a real file on disk, because LoadFile works from a path.
// The folder is removed when this function returns, so what is handed back must not need the file
// any more. Qt's decode comes from memory and its success is not checked here.
Opened Open(const std::string& name, const std::string& bytes) {
  TempFolder dir;
  const std::string path = dir.file(name);
  WriteBytes(path, bytes);
  Opened opened{LoadFile(RealPlugins(), path), QImage()};
  opened.reference.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return opened;
}

// The picture laid over white as our plug-ins do it.
QImage OverWhite(const QImage& source) {
  const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
  QImage out(argb.size(), QImage::Format_RGB888);
  for (int y = 0; y < argb.height(); ++y) {
    for (int x = 0; x < argb.width(); ++x) {
      const QRgb c = argb.pixel(x, y);
      const int a = qAlpha(c);
      // Adding 127 before the division rounds to the nearest value: v = 200 at a = 127 gives
      // (25400 + 32640 + 127) / 255 = 228. An alpha of 0 gives 255 and an alpha of 255 gives v
      // back, so opaque pictures pass through unchanged.
      auto over = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
      out.setPixel(x, y, qRgb(over(qRed(c)), over(qGreen(c)), over(qBlue(c))));
    }
  }
  return out;
}

// The temporary lock lasts until the end of the return statement, long enough to copy the number
// out of the header.
std::uint32_t ColoursUsed(const DibImage& image) {
  return DibLock(image).header().biClrUsed;
}
int BitCount(const DibImage& image) {
  return DibLock(image).header().biBitCount;
}

// Since 37 is odd, i * 37 % 256 differs for each i below 256, so no two entries share a colour and
// a wrong index shows up as a wrong pixel.
QImage Indexed(int width, int height, int colours) {
  QImage image(width, height, QImage::Format_Indexed8);
  image.setColorCount(colours);
  for (int i = 0; i < colours; ++i) {
    image.setColor(i, qRgb(i * 37 % 256, 255 - i * 11 % 256, i * 5 % 256));
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The factor 3 shifts each row against the one above. The highest index before the remainder
      // is (width - 1) + 3 * (height - 1): 13 by 9 with 40 colours reaches only 36, so entries 37
      // to 39 stay unused while the palette case still expects a table of 40.
      image.setPixel(x, y, static_cast<uint>((x + 3 * y) % colours));
    }
  }
  return image;
}

TEST(ImportPlugins, PngKindsMatchQImage) {
  const QImage rgb = Pattern(37, 23);
  QImage alpha(19, 7, QImage::Format_ARGB32);
  for (int y = 0; y < alpha.height(); ++y) {
    for (int x = 0; x < alpha.width(); ++x) {
      // Alpha cycles through 0, 127 and 254 by column, so fully clear, half clear and nearly
      // opaque pixels are all blended, and no pixel is fully opaque.
      alpha.setPixel(x, y, qRgba(200, x * 13, y * 30, (x % 3) * 127));
    }
  }
  QImage deep(11, 5, QImage::Format_RGBX64);
  for (int y = 0; y < deep.height(); ++y) {
    for (int x = 0; x < deep.width(); ++x) {
      // Multiplying by 257 repeats an 8-bit value in both bytes of the 16-bit one, 20 becoming
      // 0x1414. Reducing the sample to 8 bits is then exact however it is rounded, and the
      // comparison needs no tolerance.
      deep.setPixelColor(x, y,
                         QColor::fromRgba64(static_cast<quint16>(x * 20 * 257), static_cast<quint16>(y * 50 * 257),
                                            static_cast<quint16>(77 * 257)));
    }
  }
  // Six by four pixels reach indices 0 to 14 before the remainder, so all five entries occur, the
  // transparent ones included. Blending can happen in the table alone: entry 2, (200, 100, 0) at
  // alpha 90, becomes (236, 200, 165).
  QImage seeThrough = Indexed(6, 4, 5);
  seeThrough.setColor(1, qRgba(0, 0, 255, 0));
  seeThrough.setColor(2, qRgba(200, 100, 0, 90));
  struct Case {
    const char* what;
    QImage image;
    int bitCount;
    std::uint32_t colours;  // biClrUsed
  };
  // The expected depth is that of the DIB and not of the file: a 1-bit PNG is expected as 8 bits
  // with two entries, grey with a full table of 256, and 16-bit samples as plain 24 bits.
  const Case cases[] = {
      {"24-bit", rgb, 24, 0},
      {"palette", Indexed(13, 9, 40), 8, 40},
      {"grey", rgb.convertToFormat(QImage::Format_Grayscale8), 8, 256},
      {"1-bit", rgb.convertToFormat(QImage::Format_Mono), 8, 2},
      {"16-bit", deep, 24, 0},
      {"alpha", alpha, 24, 0},
      {"palette with transparent entries", seeThrough, 8, 5},
  };
  for (const Case& c : cases) {
    const Opened opened = Open("picture.png", Encode(c.image, "PNG"));
    ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << c.what << ": " << opened.result.error;
    EXPECT_EQ(BitCount(opened.result.image), c.bitCount) << c.what;
    EXPECT_EQ(ColoursUsed(opened.result.image), c.colours) << c.what;
    // Alpha is laid over white; opaque pictures are left as they are.
    EXPECT_TRUE(SamePixels(opened.result.image, OverWhite(opened.reference))) << c.what;
  }
}

// A PNG of 8-bit RGB or RGBA rows, row y filtered with filter filters[y % n],
// the image data split over two IDAT chunks, a text chunk before them.
std::string FilteredPng(int width, int height, int channels, const std::vector<int>& filters) {
  // A row here has no padding, unlike a DIB row: PNG rows are packed, so the row above lies
  // exactly stride bytes back.
  const auto stride = static_cast<std::size_t>(width * channels);
  std::vector<std::uint8_t> raw(stride * static_cast<std::size_t>(height));
  // The fixed seed makes the same bytes on each run, so a failure can be repeated. The sum peaks
  // at 199 + 31 = 230 and does not wrap.
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Smooth with noise, so every predictor gets both signs and ties.
    raw[i] = static_cast<std::uint8_t>((i / 3) % 200 + ((seed >> 16) & 31));
  }
  QByteArray data;
  for (int y = 0; y < height; ++y) {
    const int filter = filters[static_cast<std::size_t>(y) % filters.size()];
    data.append(static_cast<char>(filter));
    const std::uint8_t* row = raw.data() + stride * static_cast<std::size_t>(y);
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // PNG predicts from the neighbours' unfiltered bytes, so all three are read from raw and not
      // from data. The left neighbour is the same channel one pixel back, hence the step of
      // channels bytes; neighbours outside the picture count as 0.
      const int a = i >= static_cast<std::size_t>(channels) ? row[i - static_cast<std::size_t>(channels)] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c =
          up != nullptr && i >= static_cast<std::size_t>(channels) ? up[i - static_cast<std::size_t>(channels)] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // The order of the tests settles ties as PNG demands: a before b before c. With a = 13, b =
      // 4, c = 10, p is 7 and the distances are 6, 3 and 3, so b wins over c. Another order would
      // write a file that decoders read differently.
      const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      // A filter number outside 1 to 4 predicts 0, so the row is stored as it is. This lets a
      // caller ask for an invalid type such as 5 and still get a well-formed stream around it.
      const int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth : 0;
      // The cast keeps the difference modulo 256: a byte of 5 predicted as 9 is stored as 252, and
      // 252 + 9 wraps back to 5 when decoded.
      data.append(static_cast<char>(row[i] - predictor));
    }
  }
  const QByteArray compressed = qCompress(data).mid(4);  // a zlib stream after a length
  // Numbers in a PNG are big-endian, so the high byte goes out first. The length counts the body
  // alone, while the CRC covers type and body but not the length.
  auto chunk = [](const std::string& type, const std::string& body) {
    std::string out;
    for (int k = 3; k >= 0; --k) {
      out += static_cast<char>((body.size() >> (8 * k)) & 255);
    }
    out += type + body;
    const std::uint32_t crc = Crc32(type + body);
    for (int k = 3; k >= 0; --k) {
      out += static_cast<char>((crc >> (8 * k)) & 255);
    }
    return out;
  };
  std::string header;
  for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}) {
    for (int k = 3; k >= 0; --k) {
      header += static_cast<char>((v >> (8 * k)) & 255);
    }
  }
  // Bit depth 8, then colour type 6 for RGBA or 2 for RGB, then zero for compression, filter
  // method and interlace. The braces make a string of these five characters.
  header += std::string{8, static_cast<char>(channels == 4 ? 6 : 2), 0, 0, 0};
  const std::string stream(compressed.constData(), static_cast<std::size_t>(compressed.size()));
  // The cut falls at whatever byte is in the middle, so a reader has to carry its decompression
  // state from one chunk into the next.
  const std::size_t half = stream.size() / 2;
  // Both literals are given with their lengths. The text body holds a zero byte after the keyword,
  // and without the 10 (7 + 1 + 2) the string would end there.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("tEXt", std::string("Comment\0hi", 10)) +
         chunk("IDAT", stream.substr(0, half)) + chunk("IDAT", stream.substr(half)) + chunk("IEND", "");
}

TEST(ImportPlugins, PngFiltersOfColourRowsMatchQImage) {
  // The lists repeat down the 12 rows. Those starting with 4, 3 or 2 use a filter that looks at
  // the row above on the very first row, where there is none.
  for (int channels : {3, 4}) {
    for (const std::vector<int>& filters :
         {std::vector<int>{0, 1, 2, 3, 4}, std::vector<int>{4}, std::vector<int>{3, 1}, std::vector<int>{2, 4, 0}}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels, first filter " << filters[0]);
      const Opened opened = Open("filters.png", FilteredPng(33, 12, channels, filters));
      ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
      ASSERT_FALSE(opened.reference.isNull());
      EXPECT_TRUE(SamePixels(opened.result.image, OverWhite(opened.reference)));
    }
  }
  // A row with an unknown filter type is broken, as libpng says.
  std::string bad = FilteredPng(8, 4, 3, {0});
  const Opened good = Open("fine.png", bad);
  // The undamaged file has to load first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(good.result.outcome, LoadOutcome::Image);
  {
    // Rebuild with filter 5 in the second row: the same stream with one byte changed.
    const std::string broken = FilteredPng(8, 4, 3, {0, 5});
    // The list repeats, so rows 1 and 3 of the four carry type 5. Checksums are computed over the
    // finished stream and are right, which leaves the filter type as the only reason for a
    // refusal.
    const Opened opened = Open("badfilter.png", broken);
    EXPECT_EQ(opened.result.outcome, LoadOutcome::Failure);
  }
  // A damaged CRC of the image data is refused as before.
  bad[bad.size() - 12 - 1] ^= 0x55;
  // The closing IEND chunk takes 12 bytes (length, type and CRC, no body), so the byte just before
  // it is the last CRC byte of the second IDAT chunk. The compressed data itself is intact.
  EXPECT_EQ(Open("badcrc.png", bad).result.outcome, LoadOutcome::Failure);
}

TEST(ImportPlugins, JpegColourAndGreyMatchQImage) {
  for (const QImage& image : {Pattern(40, 24), Pattern(40, 24).convertToFormat(QImage::Format_Grayscale8)}) {
    const Opened opened = Open("photo.jpg", Encode(image, "JPG", 90));
    ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
    const bool grey = image.format() == QImage::Format_Grayscale8;
    EXPECT_EQ(BitCount(opened.result.image), grey ? 8 : 24);
    EXPECT_EQ(ColoursUsed(opened.result.image), grey ? 256u : 0u);
    // JPEG loses detail, so the picture is held against Qt's decode and not against the source.
    // The tolerance of 2 leaves room for two decoders rounding differently.
    EXPECT_TRUE(SamePixels(opened.result.image, opened.reference, 2));
  }
  QByteArray progressive;
  QBuffer buffer(&progressive);
  // The buffer has to be open before the writer uses it. The progressive array fills behind it and
  // is read only after write has succeeded.
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "JPG");
  writer.setProgressiveScanWrite(true);
  ASSERT_TRUE(writer.write(Pattern(33, 17)));
  const Opened opened = Open("progressive.jpg", progressive.toStdString());
  ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
  EXPECT_TRUE(SamePixels(opened.result.image, opened.reference, 2));
}

TEST(ImportPlugins, GifFirstFrameWithTransparencyOnTheBackground) {
  const std::vector<QRgb> palette = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(9, 9, 9)};
  const int width = 10, height = 9;
  std::vector<std::uint8_t> indices;
  for (int i = 0; i < width * height; ++i) {
    // Ten columns and four indices make even rows start at index 0 and odd rows at 2, so an
    // interlaced file whose rows are left in stored order (0, 8, 4, ...) doesn't match.
    indices.push_back(static_cast<std::uint8_t>(i % 4));
  }
  for (const bool interlace : {false, true}) {
    // Index 3 is transparent; the background is entry 1 (green).
    const Opened opened = Open("anim.gif", GifBytes(width, height, palette, indices, 3, 1, interlace));
    ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
    EXPECT_EQ(BitCount(opened.result.image), 8);
    // The table is expected at its full 256 entries although the file's palette has only four.
    EXPECT_EQ(ColoursUsed(opened.result.image), 256u);
    // Qt leaves transparent pixels clear, while the plug-in is expected to show the background
    // colour there. Those pixels are filled in with entry 1 before the comparison.
    QImage expected = opened.reference.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (qAlpha(expected.pixel(x, y)) == 0) {
          expected.setPixel(x, y, palette[1]);
        }
      }
    }
    // Pixel (3, 0) has index 3. This makes sure Qt really saw transparency; without it the loop
    // above would replace nothing and the test would pass without covering it.
    EXPECT_EQ(qAlpha(opened.reference.convertToFormat(QImage::Format_ARGB32).pixel(3, 0)), 0);
    EXPECT_TRUE(SamePixels(opened.result.image, expected)) << "interlace " << interlace;
  }
}

TEST(ImportPlugins, TiffAndWebpGiveTheSourcePixels) {
  const QImage source = Pattern(21, 13);
  const Opened tiff = Open("scan.tif", TiffBytes(source));
  ASSERT_EQ(tiff.result.outcome, LoadOutcome::Image) << tiff.result.error;
  EXPECT_EQ(BitCount(tiff.result.image), 24);
  EXPECT_TRUE(SamePixels(tiff.result.image, source));
  // 300 by 150 dots per inch.
  EXPECT_EQ(DibLock(tiff.result.image).header().biXPelsPerMeter, 11811);
  // 150 / 0.0254 is 5905.5, and the expected value is cut down, not rounded up. Different
  // densities across and down also show if the two are swapped.
  EXPECT_EQ(DibLock(tiff.result.image).header().biYPelsPerMeter, 5905);

  // libtiff writes the directory after the pixel data: in a file this large
  // the density is found only by reading past the first part.
  QImage noise(400, 300, QImage::Format_RGB888);
  std::uint32_t seed = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1103515245u + 12345u;
      noise.setPixel(x, y, qRgb(static_cast<int>(seed >> 24), static_cast<int>((seed >> 16) & 0xFF), x & 0xFF));
    }
  }
  const std::string big = TiffBytes(noise);
  // The raw pixels come to 400 * 300 * 3 = 360,000 bytes. The check guards the premise of this
  // part: should the fixture ever shrink below 262,144 bytes, the test fails here instead of
  // quietly covering less.
  ASSERT_GT(big.size(), std::size_t{1} << 18);
  const Opened large = Open("large.tif", big);
  ASSERT_EQ(large.result.outcome, LoadOutcome::Image) << large.result.error;
  EXPECT_TRUE(SamePixels(large.result.image, noise));
  EXPECT_EQ(DibLock(large.result.image).header().biXPelsPerMeter, 11811);

  const QImage indexed = Indexed(9, 6, 20);
  const QList<QRgb> table = indexed.colorTable();
  const std::vector<QRgb> palette(table.begin(), table.end());
  std::vector<std::uint8_t> indices;
  for (int y = 0; y < indexed.height(); ++y) {
    for (int x = 0; x < indexed.width(); ++x) {
      indices.push_back(static_cast<std::uint8_t>(indexed.pixelIndex(x, y)));
    }
  }
  const Opened tiffPalette = Open("map.tiff", TiffPaletteBytes(9, 6, palette, indices));
  ASSERT_EQ(tiffPalette.result.outcome, LoadOutcome::Image) << tiffPalette.result.error;
  EXPECT_EQ(BitCount(tiffPalette.result.image), 8);
  // An 8-bit TIFF colour map has 256 entries whatever the picture uses, so the 20 colours given
  // here still come back in a table of 256.
  EXPECT_EQ(ColoursUsed(tiffPalette.result.image), 256u);
  EXPECT_TRUE(SamePixels(tiffPalette.result.image, indexed));

  const Opened webp = Open("web.webp", WebpBytes(source));
  ASSERT_EQ(webp.result.outcome, LoadOutcome::Image) << webp.result.error;
  EXPECT_EQ(BitCount(webp.result.image), 24);
  EXPECT_TRUE(SamePixels(webp.result.image, source));
}

TEST(ImportPlugins, AnimatedWebpGivesItsFirstFrame) {
  const QImage first = Pattern(12, 10).convertToFormat(QImage::Format_RGBA8888);
  // Scaling a 10 by 12 pattern to 12 by 10 gives a second frame of the right size with other
  // pixels, so returning the wrong frame fails the comparison.
  const QImage second = Pattern(10, 12).scaled(12, 10).convertToFormat(QImage::Format_RGBA8888);
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(12, 10, &options);
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  // Lossless coding, with the picture kept as ARGB below instead of YUV, is what allows an exact
  // comparison at the end.
  config.lossless = 1;
  int timestamp = 0;
  for (const QImage* frame : {&first, &second}) {
    WebPPicture picture;
    ASSERT_TRUE(WebPPictureInit(&picture));
    picture.use_argb = 1;
    picture.width = 12;
    picture.height = 10;
    WebPPictureImportRGBA(&picture, frame->constBits(), static_cast<int>(frame->bytesPerLine()));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    // The import allocates pixel memory for each picture, so each one is freed before the next
    // round makes a new one.
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame tells the encoder that no more follow. Its timestamp, 200 by now, ends the second
  // frame, which began at 100. It must come before the assembly.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  ASSERT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  // The bytes are copied out first, because clearing data frees the memory they sit in.
  const std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  const Opened opened = Open("anim.webp", bytes);
  ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
  EXPECT_TRUE(SamePixels(opened.result.image, first));
}

// What our PNG writer makes, png.spi reads back: the same table, the same
// index in every pixel and the same resolution; a transparent entry comes
// back laid over white, as every transparent PNG does.
TEST(ImportPlugins, PngWriterOutputReadsBackUnchanged) {
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::uint32_t entries;  // 0 for 24 bits
    std::int16_t transparent;
  };
  const Case cases[] = {
      {"two colours (1 bit)", 8, 2, -1},    {"three colours (2 bits)", 8, 3, -1}, {"16 colours (4 bits)", 8, 16, -1},
      {"200 colours (8 bits)", 8, 200, -1}, {"full colour", 24, 0, -1},           {"transparent entry 2", 8, 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source is 8 bits deep even for two colours. The narrower depths named in the cases exist
    // only inside the PNG, and reading has to bring back 8 bits and the same indices.
    DibImage source = DibImage::create(29, 7, c.bits);
    {
      // The block ends this lock before the encoder asks the source for its header and pixels.
      DibLock lock(source);
      lock.header().biClrUsed = c.entries;
      lock.header().biXPelsPerMeter = lock.header().biYPelsPerMeter = 3779;
      for (std::uint32_t i = 0; i < c.entries; ++i) {
        // The first member, i, keeps all entries distinct even where 3 * i + 1 wraps, as at i =
        // 85, where 256 becomes 0.
        lock.table()[i] = RgbQuad{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(3 * i + 1), 200, 0};
      }
      for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
        // The remainder keeps each index inside the table. The loop also fills the padding at the
        // row ends, which the comparison below leaves out.
        lock.pixels()[i] = static_cast<std::uint8_t>(c.entries == 0 ? i * 7 : i * 5 % c.entries);
      }
    }
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(EncodePng(png, c.transparent, source.info(), source.bits()));
    const Opened opened = Open("ours.png", std::string(png.begin(), png.end()));
    ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
    DibLock got(opened.result.image);
    DibLock want(source);
    ASSERT_EQ(got.header().biBitCount, c.bits);
    EXPECT_EQ(got.header().biClrUsed, c.entries);
    EXPECT_EQ(got.header().biXPelsPerMeter, 3779);
    for (std::uint32_t i = 0; i < c.entries; ++i) {
      const RgbQuad& g = got.table()[i];
      // Only the colour of the transparent entry may change; the pixels that use it must keep
      // their index, which the row comparison checks.
      const RgbQuad w = static_cast<std::int16_t>(i) == c.transparent ? RgbQuad{255, 255, 255, 0} : want.table()[i];
      EXPECT_TRUE(g.rgbRed == w.rgbRed && g.rgbGreen == w.rgbGreen && g.rgbBlue == w.rgbBlue) << "entry " << i;
    }
    // DIB rows are padded to a multiple of four bytes, 29 to 32 and 87 to 88. The padding isn't
    // part of a PNG, so only the picture bytes are compared.
    const std::size_t rowBytes = c.bits == 24 ? 3 * 29 : 29;
    for (std::int32_t y = 0; y < 7; ++y) {
      ASSERT_EQ(std::memcmp(got.row(y), want.row(y), rowBytes), 0) << "row " << y;
    }
  }
}

TEST(ImportPlugins, DensitiesBecomePixelsPerMetre) {
  QImage at72 = Pattern(4, 4);
  at72.setDotsPerMeterX(2835);  // 72 dots per inch
  at72.setDotsPerMeterY(2835);
  QImage at96 = Pattern(4, 4);
  at96.setDotsPerMeterX(3780);
  at96.setDotsPerMeterY(3780);
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t perMetre;
  };
  // The expected numbers are whole dots per inch turned into metres and cut: 72 / 0.0254 = 2834.6
  // gives 2834 and 96 / 0.0254 = 3779.5 gives 3779. They are therefore one less than what Qt wrote
  // into the files.
  const Case cases[] = {
      {"a.png", Encode(at72, "PNG"), 2834},
      {"b.png", Encode(at96, "PNG"), 3779},
      {"c.gif", GifBytes(2, 2, {qRgb(1, 2, 3)}, {0, 0, 0, 0}, -1, 0, false), 0},  // GIF has no density
  };
  for (const Case& c : cases) {
    const Opened opened = Open(c.name, c.bytes);
    ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << c.name;
    EXPECT_EQ(DibLock(opened.result.image).header().biXPelsPerMeter, c.perMetre) << c.name;
    EXPECT_EQ(DibLock(opened.result.image).header().biYPelsPerMeter, c.perMetre) << c.name;
  }
}

// The progress hook takes a plain function, which can't capture anything, so the count lives in a
// global. A test has to set it to zero before loading.
int gProgressCalls = 0;
std::int32_t CountProgress(std::int32_t done, std::int32_t total, std::int32_t) {
  EXPECT_GT(total, 0);
  EXPECT_LE(done, total);
  ++gProgressCalls;
  return 0;
}

TEST(ImportPlugins, StatusAndProgressWhileDecoding) {
  TempFolder dir;
  WriteBytes(dir.file("tall.png"), Encode(Pattern(3, 600), "PNG"));
  std::vector<bool> status;
  LoadHooks hooks;
  hooks.progress = CountProgress;
  hooks.decoding = [&status](bool decoding) { status.push_back(decoding); };
  gProgressCalls = 0;
  const LoadResult result = LoadFile(RealPlugins(), dir.file("tall.png"), hooks);
  ASSERT_EQ(result.outcome, LoadOutcome::Image) << result.error;
  EXPECT_GE(gProgressCalls, 2);
  // Exactly one start and one end, in that order: a missing end or a repeated start fails as well.
  EXPECT_EQ(status, (std::vector<bool>{true, false}));
}

// Records what an import plug-in tells about the rows while it decodes: each
// row as it was when told final, and whether what was told went void.
class RowRecorder final : public RowReceiver {
 public:
  void rows(const HuetrimRowEvent& event) noexcept override {
    // A new start forgets the rows of the previous one but leaves voided as it was and raises
    // starts, so toldTheRowsOf still rejects a recording with a void or a second start in it.
    if (event.kind == HUETRIM_ROWS_START) {
      starts += 1;
      pixels = event.pixels;
      width = event.width;
      height = event.height;
      final = 0;
      told.assign(static_cast<std::size_t>(height), std::string());
    } else if (event.kind == HUETRIM_ROWS_FINAL) {
      // rowsFromTop counts rows, so it is one past the last final row, and it has to grow with
      // each event. An EXPECT doesn't stop the function, which is why the loop below also checks y
      // against height.
      EXPECT_GT(event.rowsFromTop, final);
      EXPECT_LE(event.rowsFromTop, height);
      const std::size_t stride = RowStride(width, 24);
      for (std::int32_t y = final; y < event.rowsFromTop && y < height; ++y) {
        // The DIB is stored bottom-up: row 0 from the top of a 700-row picture lies at 699 *
        // stride. The bytes are copied now so that a later change to a row already told final can
        // be found.
        const std::uint8_t* row = pixels + static_cast<std::size_t>(height - 1 - y) * stride;
        told[static_cast<std::size_t>(y)].assign(reinterpret_cast<const char*>(row),
                                                 3 * static_cast<std::size_t>(width));
      }
      final = std::max(final, event.rowsFromTop);
    } else {
      EXPECT_EQ(event.kind, HUETRIM_ROWS_VOID);
      voided = true;
    }
  }
  void returned() noexcept override { returns += 1; }

  // Every row was told final with the bytes the picture handed over holds.
  ::testing::AssertionResult toldTheRowsOf(const DibImage& image) const {
    const DibLock lock(image);
    // The address must match too: the image handed over has to use the very buffer announced at
    // the start, not a copy of it.
    if (starts != 1 || voided || final != height || lock.pixels() != pixels) {
      return ::testing::AssertionFailure()
             << "starts " << starts << ", voided " << voided << ", rows " << final << " of " << height;
    }
    for (std::int32_t y = 0; y < height; ++y) {
      // The row index of the lock counts from the bottom, while told counts from the top.
      const std::uint8_t* row = lock.row(height - 1 - y);
      if (told[static_cast<std::size_t>(y)] !=
          std::string(reinterpret_cast<const char*>(row), 3 * static_cast<std::size_t>(width))) {
        return ::testing::AssertionFailure() << "row " << y << " changed after it was told final";
      }
    }
    return ::testing::AssertionSuccess();
  }

  int starts = 0;
  int returns = 0;
  bool voided = false;
  // Not owned. Rows are read through it only during an event; afterwards only the address is
  // compared, so it may outlive its buffer.
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t final = 0;
  std::vector<std::string> told;
};

TEST(ImportPlugins, RowsAreToldFinalWhileThePngIsDecoded) {
  TempFolder dir;
  const QImage source = Pattern(300, 700);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"RGB", Encode(source, "PNG")},
      {"RGBA", Encode(source.convertToFormat(QImage::Format_ARGB32), "PNG")},
      {"filtered in two IDAT chunks", FilteredPng(300, 700, 3, {0, 1, 2, 3, 4})},
      {"a stream that fails at its end", WithBadAdler(FilteredPng(300, 700, 3, {1, 4}))},
      {"a bad CRC in the first IDAT chunk", WithBadIdatCrc(FilteredPng(300, 700, 3, {1, 4}), 0)},
      {"a bad CRC in the last IDAT chunk", WithBadIdatCrc(FilteredPng(300, 700, 3, {1, 4}), 1)},
      {"palette (read by libpng)", Encode(Indexed(300, 700, 20), "PNG")},
      {"cut in the middle", Encode(source, "PNG").substr(0, 20000)},
  };
  for (const Case& c : cases) {
    WriteBytes(dir.file("in.png"), c.bytes);
    RowRecorder recorder;
    LoadHooks hooks;
    hooks.rows = &recorder;
    const LoadResult result = LoadFile(RealPlugins(), dir.file("in.png"), hooks);
    // The receiver is expected to hear of the return exactly once for each load, also when the
    // file is refused.
    EXPECT_EQ(recorder.returns, 1) << c.what;
    // Rows count as told only if they were announced and not taken back. In that case the load
    // must succeed and the image must hold those same bytes.
    const bool told = recorder.starts > 0 && !recorder.voided;
    if (told) {
      ASSERT_EQ(result.outcome, LoadOutcome::Image) << c.what << ": " << result.error;
      EXPECT_TRUE(recorder.toldTheRowsOf(result.image)) << c.what;
    }
    // The label picks the expectations, so renaming a case without changing these comparisons
    // moves it to the last branch, which checks much less.
    const std::string what = c.what;
    if (what == "RGB" || what == "RGBA" || what == "filtered in two IDAT chunks") {
      EXPECT_TRUE(told) << c.what;
    } else if (what == "a stream that fails at its end" || what == "a bad CRC in the last IDAT chunk") {
      // Rows were told before the check failed; then they were voided, and
      // libpng's reading refused the file.
      EXPECT_GT(recorder.final, 0) << c.what;
      EXPECT_TRUE(recorder.voided) << c.what;
      EXPECT_EQ(result.outcome, LoadOutcome::Failure) << c.what;
    } else if (what == "a bad CRC in the first IDAT chunk") {
      EXPECT_FALSE(told) << c.what;
      EXPECT_EQ(result.outcome, LoadOutcome::Failure) << c.what;
    } else {
      // Either nothing was announced or it was voided. The outcome of the load is left open here.
      EXPECT_FALSE(told) << c.what;
    }
  }
}

TEST(ImportPlugins, APluginWithoutTheRowHandOverLoadsAsBefore) {
  TempFolder dir;
  WriteBytes(dir.file("in.fake"), "FAKEG");
  const PluginTable fakes = DiscoverPlugins(HUETRIM_FAKE_SPI_DIR);
  RowRecorder recorder;
  LoadHooks hooks;
  hooks.rows = &recorder;
  const LoadResult result = LoadFile(fakes, dir.file("in.fake"), hooks);
  ASSERT_EQ(result.outcome, LoadOutcome::Image) << result.error;
  EXPECT_EQ(recorder.starts, 0);
  // Unlike the loads above, not even the return is reported when the plug-in has no part in the
  // hand-over.
  EXPECT_EQ(recorder.returns, 0);
}

TEST(ImportPlugins, MacBinaryHeaderInFrontIsReadAtOffset128) {
  const QImage source = Pattern(7, 5);
  const Opened opened = Open("mac.png", std::string(128, '\0') + Encode(source, "PNG"));
  ASSERT_EQ(opened.result.outcome, LoadOutcome::Image) << opened.result.error;
  // Compared with the source because Qt looks for the PNG signature at offset 0, where this file
  // has only zeros.
  EXPECT_TRUE(SamePixels(opened.result.image, source));
}

TEST(ImportPlugins, BrokenAndHostileFilesAreRefused) {
  const QImage source = Pattern(64, 48);
  const std::pair<const char*, std::string> whole[] = {
      {"png", Encode(source, "PNG")},
      {"jpg", Encode(source, "JPG", 80)},
      {"gif", GifBytes(16, 16, {qRgb(0, 0, 0), qRgb(255, 255, 255)}, std::vector<std::uint8_t>(256, 1), -1, 0, false)},
      {"tif", TiffBytes(source)},
      {"webp", WebpBytes(source)},
  };
  for (const auto& [ext, bytes] : whole) {
    // Half a file usually leaves a good header with too little data. Sixteen bytes of a PNG end
    // right after the type of the first chunk, before its width.
    for (const std::size_t keep : {bytes.size() / 2, std::size_t{16}}) {
      const Opened opened = Open(std::string("cut.") + ext, bytes.substr(0, keep));
      EXPECT_EQ(opened.result.outcome, LoadOutcome::Failure) << ext << " cut to " << keep;
    }
  }
  // A PNG that claims 65536 × 65536 pixels is refused before anything that
  // size is allocated.
  std::string bomb = Encode(Pattern(1, 1), "PNG");
  // Width and height, each 0x00010000 in big-endian order. They sit at offset 16, after the 8-byte
  // signature and the chunk's length and type.
  const unsigned char huge[8] = {0, 1, 0, 0, 0, 1, 0, 0};
  bomb.replace(16, 8, reinterpret_cast<const char*>(huge), 8);
  // The CRC covers the 4 bytes of type and the 13 of body, from offset 12 up to 29, where the CRC
  // itself is stored. Renewing it means the refusal comes from the size and not from a checksum.
  const std::uint32_t crc = Crc32(bomb.substr(12, 17));
  const char crcBytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                            static_cast<char>(crc)};
  bomb.replace(29, 4, crcBytes, 4);
  const Opened opened = Open("bomb.png", bomb);
  EXPECT_EQ(opened.result.outcome, LoadOutcome::Failure);
  // The text pins down which refusal is meant; an outcome of Failure alone would also come from a
  // file rejected for another reason.
  EXPECT_NE(opened.result.error.find("error 7"), std::string::npos) << opened.result.error;
}

}  // namespace
}  // namespace huetrim::test
