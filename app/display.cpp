#include "app/display.h"

#include <cstring>

namespace huetrim {

QImage DisplayImage(const DibImage& image) {
  DibLock lock(image);
  if (!lock) {
    return {};
  }
  const BitmapInfoHeader& h = lock.header();
  const int w = h.biWidth;
  const int ht = h.biHeight;
  if (w <= 0 || ht <= 0 || lock.pixelBytes() < lock.stride() * static_cast<std::size_t>(ht)) {
    return {};
  }
  if (h.biBitCount == 24) {
    QImage out(w, ht, QImage::Format_RGB888);
    for (int y = 0; y < ht; ++y) {
      const std::uint8_t* src = lock.row(ht - 1 - y);
      std::uint8_t* dst = out.scanLine(y);
      for (int x = 0; x < w; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    }
    return out;
  }
  const QImage::Format format = h.biBitCount == 1   ? QImage::Format_Mono
                                : h.biBitCount == 8 ? QImage::Format_Indexed8
                                                    : QImage::Format_Indexed8;
  if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8) {
    return {};
  }
  QImage out(w, ht, format);
  QList<QRgb> colours(1 << h.biBitCount, qRgb(0, 0, 0));
  const std::uint32_t n = std::min<std::uint32_t>(lock.entries(), static_cast<std::uint32_t>(colours.size()));
  for (std::uint32_t i = 0; i < n; ++i) {
    const RgbQuad& q = lock.table()[i];
    colours[static_cast<qsizetype>(i)] = qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
  }
  out.setColorTable(colours);
  for (int y = 0; y < ht; ++y) {
    const std::uint8_t* src = lock.row(ht - 1 - y);
    std::uint8_t* dst = out.scanLine(y);
    if (h.biBitCount == 1) {
      std::memcpy(dst, src, static_cast<std::size_t>((w + 7) / 8));
    } else if (h.biBitCount == 8) {
      std::memcpy(dst, src, static_cast<std::size_t>(w));
    } else {
      for (int x = 0; x < w; ++x) {
        dst[x] = (x % 2 == 0) ? (src[x / 2] >> 4) : (src[x / 2] & 0x0F);
      }
    }
  }
  return out;
}

QPixmap DisplayPixmap(const DibImage& image) {
  const QImage picture = DisplayImage(image);
  return picture.isNull() ? QPixmap() : QPixmap::fromImage(picture);
}

DibImage DibFromPicture(const QImage& picture) {
  if (picture.isNull()) {
    return {};
  }
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
  DibImage image = DibImage::create(rgb.width(), rgb.height(), 24);
  DibLock lock(image);
  if (!lock) {
    return {};
  }
  const int ht = rgb.height();
  for (int y = 0; y < ht; ++y) {
    const std::uint8_t* src = rgb.constScanLine(y);
    std::uint8_t* dst = lock.row(ht - 1 - y);
    for (int x = 0; x < rgb.width(); ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
  return image;
}

}  // namespace huetrim
