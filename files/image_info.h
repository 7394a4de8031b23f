// The size text of the caption and the lines of the image information dialog.
#pragma once

#include "image/dib.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace huetrim {

// "1023B", "1KB", "1024KB", "1MB": bytes below 1024 as they are, else the
// nearest whole number of kilobytes or megabytes (an exact half goes to the
// even neighbour), with no space before the unit.
std::string FormatSize(std::uint64_t bytes);

// Pixels per metre to pixels per inch: × 2.54 × 0.01, to the nearest whole
// number, an exact half going to the even neighbour (2500 → 64).
std::int64_t PixelsPerInch(std::int32_t pixelsPerMetre);

// Whether the dialog shows a compressed figure: an uncompressed 4- or 8-bit
// image.
bool ImageInfoShowsRleSize(const BitmapInfoHeader& header);

// The figures of the image information dialog, top to bottom, without their
// captions: the dialog puts its own before them.
struct ImageInfoText {
  // "Windows", "OS/2(12)" or "OS/2(64)"; none for any other source header
  // size (the label keeps what it showed).
  std::optional<std::string> format;
  std::string width;
  std::string height;
  std::string bitCount;
  bool compressed = false;
  std::string sizeImage;
  std::string sizeImageCompressed;  // empty when there is no figure
  bool compressedEnabled = false;   // the compressed label is drawn grey when false
  std::string xPixelsPerInch;
  std::string yPixelsPerInch;

  // The lines with the dialog's untranslated captions ("Format：Windows",
  // "Width：8", …, "Compress：No", …), as the command line tool prints them;
  // an unknown format gives "Format：".
  [[nodiscard]] std::vector<std::string> lines() const;
};

// The texts for a header record, the header size it was read with (12, 40 or
// 64) and the RLE-compressed size (used only when ImageInfoShowsRleSize).
ImageInfoText ImageInfoLines(const BitmapInfoHeader& header, std::uint32_t sourceHeaderSize,
                             std::optional<std::uint64_t> rleSize);

// The same for the current image: its RLE size is measured by encoding it.
ImageInfoText ImageInfoLines(const BitmapInfoHeader& header, std::uint32_t sourceHeaderSize, const DibImage& image);

}  // namespace huetrim
