/*
 * Turns the figures of a bitmap header into the texts of the information dialog: sizes with a
 * unit, resolutions per inch and a format named after the source header size. Both scaling
 * functions round through one integer helper, so no floating point is involved. The overload that
 * takes an image measures its run-length encoded size first, then hands over to the overload that
 * fills in the texts.
 */
#include "files/image_info.h"

#include "files/bmp_writer.h"

namespace huetrim {

namespace {

// n ÷ unit to the nearest whole number, an exact half to the even neighbour.
std::uint64_t RoundedQuotient(std::uint64_t n, std::uint64_t unit) {
  std::uint64_t q = n / unit;
  const std::uint64_t r = n % unit;
  // Doubling the remainder keeps the test for a half exact: 2560 over 1024 leaves q 2 and r 512, a
  // tie that stays at the even 2, while 1536 leaves q 1 and goes up to 2.
  if (r * 2 > unit || (r * 2 == unit && (q & 1) != 0)) {
    ++q;
  }
  return q;
}

}  // namespace

std::string FormatSize(std::uint64_t bytes) {
  if (bytes < 1024) {
    return std::to_string(bytes) + "B";
  }
  if (bytes < 1048576) {
    return std::to_string(RoundedQuotient(bytes, 1024)) + "KB";
  }
  return std::to_string(RoundedQuotient(bytes, 1048576)) + "MB";
}

std::int64_t PixelsPerInch(std::int32_t pixelsPerMetre) {
  // ppm × 254 / 10000, exactly; the halves that decimal resolutions produce
  // (63.5 for 2500) are exact, so integer arithmetic gives the true nearest.
  const std::int64_t scaled = static_cast<std::int64_t>(pixelsPerMetre) * 254;
  // The helper takes unsigned values, so the sign is set aside and put back: -2500 gives -64, the
  // mirror of 2500.
  const bool negative = scaled < 0;
  const auto magnitude = static_cast<std::uint64_t>(negative ? -scaled : scaled);
  const auto rounded = static_cast<std::int64_t>(RoundedQuotient(magnitude, 10000));
  return negative ? -rounded : rounded;
}

bool ImageInfoShowsRleSize(const BitmapInfoHeader& header) {
  return header.biCompression == kBiRgb && (header.biBitCount == 4 || header.biBitCount == 8);
}

std::vector<std::string> ImageInfoText::lines() const {
  return {"Format：" + format.value_or(""),
          "Width：" + width,
          "Height：" + height,
          "BitCount：" + bitCount,
          std::string("Compress：") + (compressed ? "Yes" : "No"),
          "SizeImage：" + sizeImage,
          "(Compressed)：" + sizeImageCompressed,
          "XpixelsPerInch：" + xPixelsPerInch,
          "YpixelsPerInch：" + yPixelsPerInch};
}

ImageInfoText ImageInfoLines(const BitmapInfoHeader& header, std::uint32_t sourceHeaderSize,
                             std::optional<std::uint64_t> rleSize) {
  ImageInfoText text;
  switch (sourceHeaderSize) {
    case 12:
      text.format = "OS/2(12)";
      break;
    case 40:
      text.format = "Windows";
      break;
    case 64:
      text.format = "OS/2(64)";
      break;
    default:
      break;
  }
  text.width = std::to_string(header.biWidth);
  text.height = std::to_string(header.biHeight);
  text.bitCount = std::to_string(header.biBitCount);
  text.compressed = header.biCompression != 0;
  text.sizeImage = FormatSize(header.biSizeImage);
  text.compressedEnabled = ImageInfoShowsRleSize(header);
  // Both conditions count: a size passed for a header that shows none is ignored, and a missing
  // size leaves the text empty although the label is enabled.
  if (text.compressedEnabled && rleSize) {
    text.sizeImageCompressed = FormatSize(*rleSize);
  }
  text.xPixelsPerInch = std::to_string(PixelsPerInch(header.biXPelsPerMeter));
  text.yPixelsPerInch = std::to_string(PixelsPerInch(header.biYPelsPerMeter));
  return text;
}

ImageInfoText ImageInfoLines(const BitmapInfoHeader& header, std::uint32_t sourceHeaderSize, const DibImage& image) {
  std::optional<std::uint64_t> rleSize;
  if (ImageInfoShowsRleSize(header)) {
    DibImage encoded;
    // Any result other than kRleEncoded leaves rleSize empty, so no figure is shown.
    if (EncodeRle(image, encoded) == kRleEncoded) {
      rleSize = DibLock(encoded).header().biSizeImage;
    }
  }
  return ImageInfoLines(header, sourceHeaderSize, rleSize);
}

}  // namespace huetrim
