// Small images and file helpers shared by the save tests.
#pragma once

#include "image/dib.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace huetrim::test {

// Sets pixel (x, y) of the picture, y counted from the top.
inline void SetPixel(const DibLock& lock, std::int32_t x, std::int32_t y, std::uint32_t value) {
  const BitmapInfoHeader& h = lock.header();
  std::uint8_t* row = lock.row(h.biHeight - 1 - y);
  switch (h.biBitCount) {
    case 1:
      row[x / 8] = static_cast<std::uint8_t>((row[x / 8] & ~(0x80 >> (x % 8))) | ((value & 1) << (7 - x % 8)));
      break;
    case 4:
      if (x % 2 == 0) {
        row[x / 2] = static_cast<std::uint8_t>((row[x / 2] & 0x0F) | (value << 4));
      } else {
        row[x / 2] = static_cast<std::uint8_t>((row[x / 2] & 0xF0) | (value & 0x0F));
      }
      break;
    case 8:
      row[x] = static_cast<std::uint8_t>(value);
      break;
    default:  // 24 bits: value is 0xRRGGBB
      row[3 * x] = static_cast<std::uint8_t>(value);
      row[3 * x + 1] = static_cast<std::uint8_t>(value >> 8);
      row[3 * x + 2] = static_cast<std::uint8_t>(value >> 16);
      break;
  }
}

// A palette image whose rows (top first) hold the given indices.
inline DibImage IndexedImage(std::uint16_t bits, std::int32_t width,
                             std::initializer_list<std::initializer_list<std::uint32_t>> rows) {
  DibImage image = DibImage::create(width, static_cast<std::int32_t>(rows.size()), bits);
  DibLock lock(image);
  std::int32_t y = 0;
  for (const auto& row : rows) {
    std::int32_t x = 0;
    for (std::uint32_t v : row) {
      SetPixel(lock, x++, y, v);
    }
    ++y;
  }
  return image;
}

// Deterministic noise for fixtures.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_;
};

inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "huetrim-save-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace huetrim::test
