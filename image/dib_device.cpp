/*
 * Converts between the bottom-up bitmap pair and Qt's top-down QImage, in both directions. Each
 * conversion settles on a pixel format first, then sets up the colour table, and finally copies
 * row by row in reverse order, because the two sides may pad their rows differently.
 */
#include "image/dib_device.h"

#include <algorithm>
#include <cstring>

namespace huetrim {

QList<QRgb> DibPalette(const DibLock& lock) {
  if (!lock) {
    return {};
  }
  const std::uint32_t n = lock.entries();
  if (n < 1 || n > 256) {
    return {};
  }
  QList<QRgb> palette;
  palette.reserve(static_cast<qsizetype>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const RgbQuad& q = lock.table()[i];
    palette.push_back(qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue));
  }
  return palette;
}

QList<QRgb> DibPalette(const DibImage& image) {
  // The temporary lock lasts until the call returns, and the palette holds copies, so nothing
  // points into the block afterwards.
  return DibPalette(DibLock(image));
}

QImage DibToDevice(const DibImage& image) {
  const DibLock lock(image);
  if (!lock) {
    return {};
  }
  const BitmapInfoHeader& h = lock.header();
  const std::uint16_t bits = h.biBitCount;
  if (h.biCompression != kBiRgb || h.biWidth <= 0 || h.biHeight <= 0 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 24)) {
    return {};
  }
  const std::size_t stride = lock.stride();
  // DibLock vouches only for the info block, so this keeps the row loop from reading past the
  // pixels.
  if (stride * static_cast<std::size_t>(h.biHeight) > lock.pixelBytes()) {
    return {};
  }
  const int width = h.biWidth;
  const int height = h.biHeight;

  QImage picture;
  if (bits == 24) {
    // BGR888 has the bitmap's own byte order, so 24-bit rows can be copied unchanged.
    picture = QImage(width, height, QImage::Format_BGR888);
  } else {
    // Mono also puts the leftmost pixel in the highest bit. 4-bit pixels are widened to one byte
    // each, as Indexed8 needs.
    picture = QImage(width, height, bits == 1 ? QImage::Format_Mono : QImage::Format_Indexed8);
    if (!picture.isNull()) {
      QList<QRgb> colours;
      // A table may be longer or shorter than the indices can reach: 300 entries at 8 bits are cut
      // to 256, while 2 entries at 4 bits are followed by 14 black ones.
      const std::uint32_t n = std::min<std::uint32_t>(lock.entries(), 1u << bits);
      for (std::uint32_t i = 0; i < n; ++i) {
        const RgbQuad& q = lock.table()[i];
        colours.push_back(qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue));
      }
      while (colours.size() < (1 << bits)) {
        colours.push_back(qRgb(0, 0, 0));
      }
      picture.setColorTable(colours);
    }
  }
  if (picture.isNull()) {
    return {};
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* from = lock.row(height - 1 - y);
    std::uint8_t* to = picture.scanLine(y);
    if (bits == 4) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t b = from[x / 2];
        // The high half of a byte is the left pixel: 0x3A gives 3, then 10.
        to[x] = (x & 1) == 0 ? static_cast<std::uint8_t>(b >> 4) : static_cast<std::uint8_t>(b & 0x0F);
      }
    } else {
      // Only the bytes that hold pixels are copied, without padding: 10 pixels at 1 bit take 2
      // bytes, 5 pixels at 24 bits take 15 of the 16 stored.
      const std::size_t rowBytes =
          bits == 1 ? (static_cast<std::size_t>(width) + 7) / 8 : static_cast<std::size_t>(width) * (bits / 8);
      std::memcpy(to, from, rowBytes);
    }
  }
  // A resolution of zero or less is skipped, which leaves QImage's default in place.
  if (h.biXPelsPerMeter > 0) {
    picture.setDotsPerMeterX(h.biXPelsPerMeter);
  }
  if (h.biYPelsPerMeter > 0) {
    picture.setDotsPerMeterY(h.biYPelsPerMeter);
  }
  return picture;
}

DibImage DibFromQImage(const QImage& picture) {
  if (picture.isNull()) {
    return {};
  }
  const bool indexed = (picture.format() == QImage::Format_Indexed8 || picture.format() == QImage::Format_Mono ||
                        picture.format() == QImage::Format_MonoLSB) &&
                       picture.colorCount() > 0 && picture.colorCount() <= 256;
  // One-bit pictures become Indexed8 too, so just two layouts remain below, one byte or three
  // bytes per pixel.
  const QImage source = picture.convertToFormat(indexed ? QImage::Format_Indexed8 : QImage::Format_BGR888);
  if (source.isNull()) {
    return {};
  }
  DibImage image = DibImage::create(source.width(), source.height(), indexed ? 8 : 24);
  if (image.empty()) {
    return {};
  }
  const DibLock lock(image);
  BitmapInfoHeader& h = lock.header();
  h.biXPelsPerMeter = source.dotsPerMeterX();
  h.biYPelsPerMeter = source.dotsPerMeterY();
  if (indexed) {
    const QList<QRgb> colours = source.colorTable();
    // The new table has 256 zeroed entries, so those beyond the source's colours stay black.
    for (qsizetype i = 0; i < colours.size() && i < 256; ++i) {
      lock.table()[i] =
          RgbQuad{static_cast<std::uint8_t>(qBlue(colours[i])), static_cast<std::uint8_t>(qGreen(colours[i])),
                  static_cast<std::uint8_t>(qRed(colours[i])), 0};
    }
  }
  const auto rowBytes = static_cast<std::size_t>(source.width()) * (indexed ? 1 : 3);
  for (int y = 0; y < source.height(); ++y) {
    // The row padding is not written here and keeps the zeros from create.
    std::memcpy(lock.row(source.height() - 1 - y), source.constScanLine(y), rowBytes);
  }
  return image;
}

}  // namespace huetrim
