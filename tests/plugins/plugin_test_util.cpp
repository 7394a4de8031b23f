/*
 * Builds plug-in paths and small test images, and reads them back for the plug-in tests. MakeImage
 * fills the colour table and then stores each pixel through SetPixel; Pixel is its inverse, so
 * both must agree on bit order within a byte. Each accessor takes its own lock and drops it on
 * return, which lets tests check that a command leaves the lock counts at zero.
 */
#include "tests/plugins/plugin_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace huetrim::test {

std::string ShippedPlugin(const std::string& file) {
  return std::string(HUETRIM_BINARY_DIR) + "/lib/huetrim/plugins/" + file;
}

std::string FakePlugin(const std::string& file) {
  return std::string(HUETRIM_BINARY_DIR) + "/tests/plugins/fakes/" + file;
}

RetouchPlugin HostWith(const std::string& path) {
  RetouchPlugin host;
  EXPECT_TRUE(host.Examine(path));
  // at(0) throws when Examine left no slot, so the message's unchecked [0] is reached only when a
  // slot exists.
  EXPECT_EQ(host.librarySlots().at(0).state, RetouchLibrarySlot::State::Accepted)
      << path << ": " << host.librarySlots()[0].loadError;
  return host;
}

DibImage MakeImage(std::int32_t width, std::int32_t height, std::uint16_t bits,
                   std::uint32_t (*value)(std::int32_t r, std::int32_t c)) {
  DibImage image = DibImage::create(width, height, bits);
  {
    DibLock lock(image);
    for (std::uint32_t i = 0; i < lock.entries(); ++i) {
      lock.table()[i] = RgbQuad{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                static_cast<std::uint8_t>(i / 2), 0};
    }
  }
  // Keeps the value within the depth: 4 bits give 0xF. SetPixel relies on this at 4 bits, where a
  // larger value would spill into the neighbouring pixel.
  const std::uint32_t mask = bits == 24 ? 0xFFFFFFu : (1u << bits) - 1;
  for (std::int32_t r = 0; r < height; ++r) {
    for (std::int32_t c = 0; c < width; ++c) {
      SetPixel(image, r, c, value(r, c) & mask);
    }
  }
  return image;
}

std::uint32_t Pixel(const DibImage& image, std::int32_t r, std::int32_t c) {
  DibLock lock(image);
  const std::uint8_t* row = lock.row(r);
  switch (lock.header().biBitCount) {
    case 1:
      // The leftmost pixel is the highest bit: column 10 is in byte 1, shifted down by 5.
      return (row[c / 8] >> (7 - c % 8)) & 1u;
    case 4:
      return c % 2 == 0 ? row[c / 2] >> 4 : row[c / 2] & 15u;
    case 8:
      return row[c];
    default:
      return row[3 * c] | row[3 * c + 1] << 8 | static_cast<std::uint32_t>(row[3 * c + 2]) << 16;
  }
}

void SetPixel(DibImage& image, std::int32_t r, std::int32_t c, std::uint32_t value) {
  DibLock lock(image);
  std::uint8_t* row = lock.row(r);
  switch (lock.header().biBitCount) {
    case 1:
      row[c / 8] = static_cast<std::uint8_t>((row[c / 8] & ~(0x80u >> (c % 8))) | (value & 1u) << (7 - c % 8));
      break;
    case 4:
      row[c / 2] =
          static_cast<std::uint8_t>(c % 2 == 0 ? (row[c / 2] & 0x0F) | value << 4 : (row[c / 2] & 0xF0) | value);
      break;
    case 8:
      row[c] = static_cast<std::uint8_t>(value);
      break;
    default:
      row[3 * c] = static_cast<std::uint8_t>(value);
      row[3 * c + 1] = static_cast<std::uint8_t>(value >> 8);
      row[3 * c + 2] = static_cast<std::uint8_t>(value >> 16);
      break;
  }
}

BitmapInfoHeader Header(const DibImage& image) {
  BitmapInfoHeader h;
  DibLock lock(image);
  std::memcpy(&h, &lock.header(), sizeof h);
  return h;
}

std::vector<std::uint8_t> Bytes(HGLOBAL block) {
  BlockLock lock(block);
  // The vector is filled before the lock is released, and covers the whole block, row padding
  // included.
  return {lock.bytes(), lock.bytes() + lock.size()};
}

}  // namespace huetrim::test
