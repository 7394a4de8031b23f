/*
 * Builds the inputs the plug-in tests read and checks what comes back. The encoders turn a picture
 * or a list of members into the bytes of a whole file, held in a string: some libraries write
 * through callbacks that append to that string, TIFF goes by way of a temporary file, and BMP and
 * LHA are put together byte by byte. Two helpers then damage a finished PNG at a chosen place. On
 * the way back, pixels of a loaded bitmap are read as colours and compared with the source
 * picture.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gif_lib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <QBuffer>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace huetrim::test {

TempFolder::TempFolder() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/huetrim-spi-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
}

TempFolder::~TempFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Replaces what the file held before. The stream closes on return, so the bytes can be read back
// or handed to another process straight away.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened gives an empty string, not an error; the reduction test in
// cli_test.cpp relies on this when no output was written.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder is searched on the first call; later calls in the same process share that table.
const PluginTable& RealPlugins() {
  static const PluginTable table = DiscoverPlugins(HUETRIM_SPI_DIR);
  return table;
}

// Red grows from left to right and green from top to bottom, so a mirrored or shifted picture
// shows up in the comparison. At width 5 the reds are 0, 63, 127, 191 and 255. The max() keeps a
// picture one pixel wide or high from dividing by zero.
QImage Pattern(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y,
                     qRgb((x * 255) / std::max(1, width - 1), (y * 255) / std::max(1, height - 1), (x * y) % 256));
    }
  }
  return image;
}

std::string Encode(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return bytes.toStdString();
}

namespace {

// The string is the one given to EGifOpen as user data. Returning n tells giflib that every byte
// was taken; a smaller count would be a write error.
int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

std::string ReadAndRemove(const std::string& path) {
  std::string bytes = ReadBytes(path);
  std::remove(path.c_str());
  return bytes;
}

// As with the GIF callback, the client pointer is the output string, and the returned count
// reports the block as fully written.
la_ssize_t ArchiveWrite(archive*, void* client, const void* data, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// Indices hold one byte per pixel, row by row from the top, at least width times height of them.
// The palette may have at most 256 colours; entries it doesn't fill stay black. A negative
// transparent index leaves the graphics control extension out.
std::string GifBytes(int width, int height, const std::vector<QRgb>& palette, const std::vector<std::uint8_t>& indices,
                     int transparent, int background, bool interlace) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &error);
  std::vector<GifColorType> colours(256);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    colours[i] = {static_cast<GifByteType>(qRed(palette[i])), static_cast<GifByteType>(qGreen(palette[i])),
                  static_cast<GifByteType>(qBlue(palette[i]))};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  // Selects GIF89a, the version that defines the extension written below.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, background, map);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType extension[4];
    EGifGCBToExtension(&gcb, extension);
    // The extension has to come before the image descriptor, because it applies to the image that
    // follows it.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
  }
  EGifPutImageDesc(gif, 0, 0, width, height, interlace, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(width));
  // The four passes of GIF interlacing. With 10 rows they send 0 and 8, then 4, then 2 and 6, then
  // 1, 3, 5, 7 and 9, so each row is written once.
  const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlace ? 4 : 1); ++pass) {
    for (int y = interlace ? starts[pass] : 0; y < height; y += interlace ? steps[pass] : 1) {
      // EGifPutLine wants a writable line, so each row is copied out of the const indices.
      std::memcpy(line.data(), indices.data() + static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width));
      EGifPutLine(gif, line.data(), width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

std::string TiffBytes(const QImage& source) {
  const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  // The process number keeps test programs running at the same time from writing to each other's
  // file.
  const std::string path = "/tmp/huetrim-spi-tiff-" + std::to_string(::getpid()) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(rgb.width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rgb.height()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // The two resolutions differ, so a reader that swaps the axes can be told from one that doesn't.
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  for (int y = 0; y < rgb.height(); ++y) {
    TIFFWriteScanline(tif, const_cast<uchar*>(rgb.constScanLine(y)), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(tif);
  return ReadAndRemove(path);
}

std::string TiffPaletteBytes(int width, int height, const std::vector<QRgb>& palette,
                             const std::vector<std::uint8_t>& indices) {
  const std::string path = "/tmp/huetrim-spi-tiffp-" + std::to_string(::getpid()) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  std::vector<std::uint16_t> r(256), g(256), b(256);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    // TIFF colour maps have 16 bits per channel. Multiplying by 257 repeats the byte, so 255
    // becomes 65535 and 128 (0x80) becomes 0x8080.
    r[i] = static_cast<std::uint16_t>(qRed(palette[i]) * 257);
    g[i] = static_cast<std::uint16_t>(qGreen(palette[i]) * 257);
    b[i] = static_cast<std::uint16_t>(qBlue(palette[i]) * 257);
  }
  TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    std::memcpy(row.data(), indices.data() + static_cast<std::size_t>(y) * width, row.size());
    TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(tif);
  return ReadAndRemove(path);
}

std::string WebpBytes(const QImage& source) {
  const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGB(rgb.constBits(), rgb.width(), rgb.height(), static_cast<int>(rgb.bytesPerLine()), &out);
  // libwebp allocates the output itself, so it is copied before WebPFree releases it. The encoder
  // is given bytesPerLine because QImage pads its rows to four bytes.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string BmpBytes(const QImage& source) {
  const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  // Rows are padded to a multiple of four bytes: at width 5, 120 bits round up to 4 words, giving
  // 16 bytes for 15 bytes of pixels.
  const std::uint32_t stride = static_cast<std::uint32_t>((rgb.width() * 24 + 31) / 32 * 4);
  const std::uint32_t pixels = stride * static_cast<std::uint32_t>(rgb.height());
  std::string out(54 + pixels, '\0');
  // Copies the host's byte order, which must be little-endian to match the format. Fields not set
  // below stay zero from the string's construction, among them the compression, which means
  // uncompressed.
  auto put32 = [&out](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(rgb.width()));
  put32(22, static_cast<std::uint32_t>(rgb.height()));
  out[26] = 1;
  out[28] = 24;
  put32(34, pixels);
  for (int y = 0; y < rgb.height(); ++y) {
    // A positive height means bottom-up storage, so the top row of the picture goes last.
    char* row = out.data() + 54 + static_cast<std::size_t>(rgb.height() - 1 - y) * stride;
    for (int x = 0; x < rgb.width(); ++x) {
      const QRgb c = rgb.pixel(x, y);
      row[3 * x] = static_cast<char>(qBlue(c));
      row[3 * x + 1] = static_cast<char>(qGreen(c));
      row[3 * x + 2] = static_cast<char>(qRed(c));
    }
  }
  return out;
}

// An unknown or empty format gives a restricted pax tar, and an unknown or empty filter gives no
// compression. Members are written in the order given, so a member's number in a test is its place
// in the list.
std::string ArchiveBytes(const std::string& format, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else if (format == "7z") {
    archive_write_set_format_7zip(a);
  } else if (format == "raw") {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  if (filter == "gzip") {
    archive_write_add_filter_gzip(a);
  } else if (filter == "bzip2") {
    archive_write_add_filter_bzip2(a);
  } else if (filter == "xz") {
    archive_write_add_filter_xz(a);
  }
  // Format and filter must be chosen before this call, which ties the output to the string.
  archive_write_open(a, &out, nullptr, ArchiveWrite, nullptr);
  for (const auto& [name, bytes] : members) {
    archive_entry* entry = archive_entry_new();
    if (format == "zip") {
      archive_entry_set_pathname_utf8(entry, name.c_str());  // stored with the UTF-8 flag
    } else {
      archive_entry_set_pathname(entry, name.c_str());  // these writers want the locale's form
    }
    // The size belongs in the entry before its header is written, since the header records it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes what is still buffered and the archive's end, so the string is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An LHA archive (level 0 headers, stored members): libarchive reads this
// kind but cannot write it.
std::string LhaBytes(const std::vector<std::pair<std::string, std::string>>& members) {
  auto crc16 = [](const std::string& data) {
    std::uint16_t crc = 0;
    for (const char c : data) {
      crc ^= static_cast<unsigned char>(c);
      for (int k = 0; k < 8; ++k) {
        crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
      }
    }
    return crc;
  };
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return out;
  };
  std::string out;
  for (const auto& [name, data] : members) {
    // The size appears twice, packed and original, and both are equal because -lh0- stores the
    // data unchanged. The CRC covers the member's data, not the header.
    std::string header = "-lh0-" + le(static_cast<std::uint32_t>(data.size()), 4) +
                         le(static_cast<std::uint32_t>(data.size()), 4) + le(0x5A210000, 4) + '\x20' + '\0' +
                         static_cast<char>(name.size()) + name + le(crc16(data), 2);
    unsigned sum = 0;
    for (const char c : header) {
      sum += static_cast<unsigned char>(c);
    }
    // The size byte counts neither itself nor the checksum after it. The fixed fields take 22
    // bytes, so the name "a.txt" gives 27, and a name may have at most 233 bytes before the count
    // overflows its byte.
    out += static_cast<char>(header.size());
    out += static_cast<char>(sum & 0xFF);
    out += header + data;
  }
  // A header size of zero marks the end of the archive.
  out.push_back('\0');
  return out;
}

// x and y count from the top left and must lie inside the picture. Any depth other than 24 is read
// as one palette index per byte, so RLE data must be expanded first.
QRgb PixelAt(const DibImage& image, int x, int y) {
  DibLock lock(image);
  const BitmapInfoHeader& h = lock.header();
  // The rows are stored bottom-up, so the row number is turned over.
  const std::uint8_t* row = lock.row(h.biHeight - 1 - y);
  if (h.biBitCount == 24) {
    return qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
  }
  const std::uint8_t index = row[x];
  const RgbQuad& c = lock.table()[index];
  return qRgb(c.rgbRed, c.rgbGreen, c.rgbBlue);
}

::testing::AssertionResult SamePixels(const DibImage& image, const QImage& expected, int tolerance) {
  DibLock lock(image);
  if (!lock) {
    return ::testing::AssertionFailure() << "no image";
  }
  // The sizes must agree before the loop, as PixelAt doesn't check its coordinates.
  if (lock.header().biWidth != expected.width() || lock.header().biHeight != expected.height()) {
    return ::testing::AssertionFailure() << "size " << lock.header().biWidth << "x" << lock.header().biHeight
                                         << ", expected " << expected.width() << "x" << expected.height();
  }
  for (int y = 0; y < expected.height(); ++y) {
    for (int x = 0; x < expected.width(); ++x) {
      const QRgb got = PixelAt(image, x, y);
      const QRgb want = expected.pixel(x, y);
      if (std::abs(qRed(got) - qRed(want)) > tolerance || std::abs(qGreen(got) - qGreen(want)) > tolerance ||
          std::abs(qBlue(got) - qBlue(want)) > tolerance) {
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex << (got & 0xFFFFFF)
                                             << ", expected " << (want & 0xFFFFFF);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The CRC of PNG chunks.
std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char b : bytes) {
    crc ^= static_cast<unsigned char>(b);
    for (int k = 0; k < 8; ++k) {
      // The subtraction gives all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The PNG with one bit of its image data's Adler-32 turned over (the last
// IDAT's CRC made to match), so that the stream fails only at its end.
std::string WithBadAdler(std::string png) {
  const std::size_t type = png.rfind("IDAT");
  std::size_t length = 0;
  // The chunk's length is the four bytes before its type, highest first: 00 00 01 02 gives 258.
  for (std::size_t k = 4; k > 0; --k) {
    length = (length << 8) | static_cast<unsigned char>(png[type - k]);
  }
  // The Adler-32 closes the zlib stream, so its last byte is the last data byte of the final IDAT,
  // which must not be empty.
  png[type + 4 + length - 1] = static_cast<char>(png[type + 4 + length - 1] ^ 1);
  // A PNG chunk's CRC covers the type and the data but not the length, hence 4 + length bytes from
  // the type.
  const std::uint32_t crc = Crc32(png.substr(type, 4 + length));
  for (int k = 0; k < 4; ++k) {
    png[type + 4 + length + static_cast<std::size_t>(k)] = static_cast<char>(crc >> (24 - 8 * k));
  }
  return png;
}

// The PNG with the CRC of its IDAT chunk number index (from 0) damaged.
std::string WithBadIdatCrc(std::string png, int index) {
  // Starts after the 8-byte signature. Twelve bytes are the smallest chunk: length, type and CRC
  // without data.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(png[at])); };
    const std::size_t length = (byte(pos) << 24) | (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
    // The index counts down only at IDAT chunks, since the second test runs only when the first
    // holds. With fewer IDATs than asked for, the PNG comes back unchanged.
    if (png.compare(pos + 4, 4, "IDAT") == 0 && index-- == 0) {
      png[pos + 8 + length] ^= 0x10;
      break;
    }
    // Steps over the whole chunk: an IHDR at 8 with 13 data bytes puts the next one at 33.
    pos += 12 + length;
  }
  return png;
}

}  // namespace huetrim::test
