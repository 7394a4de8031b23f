// What the tests of the conformance bitmaps share: where the set lives in the
// source tree, and the colour of one pixel of a loaded picture.
#pragma once

#include "image/dib.h"

#include <QColor>
#include <filesystem>
#include <map>
#include <string>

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

// The good files inside the image model, each with the expected picture it
// shows (file names without ".bmp" and ".png").
inline std::map<std::string, std::string> GoodFilesInsideTheModel() {
  return {
      {"pal1", "pal1"},
      {"pal1bg", "pal1bg"},
      {"pal1wb", "pal1"},
      {"pal4", "pal4"},
      {"pal4gs", "pal4gs"},
      {"pal4rle", "pal4"},
      {"pal8-0", "pal8"},
      {"pal8", "pal8"},
      {"pal8gs", "pal8gs"},
      {"pal8os2", "pal8"},
      {"pal8rle", "pal8"},
      {"pal8w124", "pal8w124"},
      {"pal8w125", "pal8w125"},
      {"pal8w126", "pal8w126"},
      {"rgb24", "rgb24"},
      {"rgb24pal", "rgb24"},
      {"pal8nonsquare", "pal8nonsquare-e"},
  };
}

}  // namespace huetrim::testing_bmpsuite
