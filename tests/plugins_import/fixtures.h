// Fixtures for the plug-in host tests: files made with QImage or the codec
// libraries themselves, archives made with libarchive's writer, and pixel
// comparisons of a DibImage with a QImage.
#pragma once

#include "files/load_chain.h"
#include "files/plugin_host.h"
#include "image/dib.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace huetrim::test {

// A folder under /tmp that is removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }  // ends with "/"
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

// The plug-ins this build made, discovered once.
const PluginTable& RealPlugins();

// A picture with a different colour in every pixel of a small area.
QImage Pattern(int width, int height);

// The picture encoded by Qt's writer ("PNG", "JPG").
std::string Encode(const QImage& image, const char* format, int quality = -1);

// A GIF of one frame (giflib): indices row by row from the top.
std::string GifBytes(int width, int height, const std::vector<QRgb>& palette, const std::vector<std::uint8_t>& indices,
                     int transparent, int background, bool interlace);

// A TIFF (libtiff): 24-bit RGB when palette is empty, else 8-bit palette.
std::string TiffBytes(const QImage& rgb);
std::string TiffPaletteBytes(int width, int height, const std::vector<QRgb>& palette,
                             const std::vector<std::uint8_t>& indices);

// A lossless WebP (libwebp).
std::string WebpBytes(const QImage& image);

// A 24-bit bitmap file of the picture.
std::string BmpBytes(const QImage& image);

// An archive (libarchive writer): format "zip", "7z", "tar" or "raw" (one
// compressed file), filter "",
// "gzip", "bzip2" or "xz"; members in order.
std::string ArchiveBytes(const std::string& format, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& members);

// An LHA archive (level 0 headers, stored members): libarchive reads this
// kind but cannot write it.
std::string LhaBytes(const std::vector<std::pair<std::string, std::string>>& members);

// The colour of pixel (x, y), y counted from the top.
QRgb PixelAt(const DibImage& image, int x, int y);

// Every pixel of the image within tolerance of the expected picture's.
::testing::AssertionResult SamePixels(const DibImage& image, const QImage& expected, int tolerance = 0);

// The CRC of PNG chunks.
std::uint32_t Crc32(const std::string& bytes);

// The PNG with one bit of its image data's Adler-32 turned over (the last
// IDAT's CRC made to match), so that the stream fails only at its end.
std::string WithBadAdler(std::string png);
// The PNG with the CRC of its IDAT chunk number index (from 0) damaged.
std::string WithBadIdatCrc(std::string png, int index);

}  // namespace huetrim::test
