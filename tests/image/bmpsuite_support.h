// What the tests of the conformance bitmaps share: where the set lives in the
// source tree, and the colour of one pixel of a loaded picture.
#pragma once

#include "image/dib.h"

#include <QColor>
#include <filesystem>

namespace huetrim::testing_bmpsuite {

inline std::filesystem::path Suite() {
  return std::filesystem::path(HUETRIM_SOURCE_DIR) / "tests" / "data" / "bmpsuite";
}

// The colour of picture pixel (x, y), y counted from the top, at any depth a
// load gives; an index past the colour table reads as black.
inline QRgb Colour(const DibLock& lock, int x, int y) {
  const BitmapInfoHeader& h = lock.header();
  const std::uint8_t* row = lock.row(h.biHeight - 1 - y);
  if (h.biBitCount == 24) {
    return qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
  }
  unsigned index = 0;
  switch (h.biBitCount) {
    case 1:
      index = (row[x / 8] >> (7 - x % 8)) & 1;
      break;
    case 4:
      index = x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15;
      break;
    default:
      index = row[x];
  }
  if (index >= lock.entries()) {
    return qRgb(0, 0, 0);
  }
  const RgbQuad& q = lock.table()[index];
  return qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

}  // namespace huetrim::testing_bmpsuite
