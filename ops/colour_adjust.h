// Colour adjustment: input and output levels and a gamma value, for all
// components together (channel 0) and for red, green and blue (channels 1 to
// 3). Every component goes through channel 0 and then through its own
// channel. Palette images are adjusted through their colour table,
// full-colour images pixel by pixel.
#pragma once

#include "image/dib.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace huetrim {

inline constexpr int kGammaMin = 10;
inline constexpr int kGammaMax = 800;
inline constexpr int kGammaInitial = 100;

// One channel's settings.
struct LevelSettings {
  int outLow = 0;             // A: result at or below the input low point
  int outHigh = 255;          // B: result at or above the input high point
  int inLow = 0;              // C: input black point
  int inHigh = 255;           // D: input white point
  int gamma = kGammaInitial;  // G: gamma × 100
  friend bool operator==(const LevelSettings&, const LevelSettings&) = default;
};

// Channel 0 is all components, 1 red, 2 green, 3 blue.
using AdjustSettings = std::array<LevelSettings, 4>;

// Entry 0 is 0; entry i (1 … 256) is round(256 × (i ÷ 256)^(100 ÷ G)),
// ties to even.
using GammaTable = std::array<std::uint16_t, 257>;
GammaTable BuildGammaTable(int gamma);

// Maps one component value (0 … 255) through one channel.
int MapLevel(const LevelSettings& settings, const GammaTable& table, int value);

// The four channels composed into one table per component, built from the
// settings when constructed.
class ColourAdjuster {
 public:
  explicit ColourAdjuster(const AdjustSettings& settings);
  [[nodiscard]] std::uint8_t blue(std::uint8_t v) const noexcept { return blue_[v]; }
  [[nodiscard]] std::uint8_t green(std::uint8_t v) const noexcept { return green_[v]; }
  [[nodiscard]] std::uint8_t red(std::uint8_t v) const noexcept { return red_[v]; }

 private:
  std::array<std::uint8_t, 256> blue_{};
  std::array<std::uint8_t, 256> green_{};
  std::array<std::uint8_t, 256> red_{};
};

// Progress of a computation: the new position of a bar whose maximum is
// given (the height for full colour, the colour count for palettes).
using AdjustProgress = std::function<void(std::int32_t position, std::int32_t maximum)>;

// A computed adjustment: a new info block (palette image: the header with the
// adjusted colour table) or a new pixel block (full colour), to be used with
// the image's other block.
struct AdjustResult {
  GlobalBlock block;
  bool palette = false;
  explicit operator bool() const noexcept { return static_cast<bool>(block); }
};

// Computes the adjustment of the image (info, bits), which is only read.
// Empty when the image is not an uncompressed 24-bit image or a 1-, 4- or
// 8-bit palette image whose blocks hold what its header announces, or when
// the memory cannot be had.
AdjustResult ComputeAdjustment(HGLOBAL info, HGLOBAL bits, const AdjustSettings& settings,
                               const AdjustProgress& progress = {});

// Puts the result's block into the image in place of the one it adjusts
// (which is freed). False, with the image unchanged, for an empty result.
bool ApplyAdjustment(DibImage& image, AdjustResult&& result);

// The gamma text of the dialog: a decimal number; × 100, further decimals cut
// off, limited to 10 … 800. Nothing for a text that is not a number.
std::optional<int> ParseGammaText(std::string_view text);
// G ÷ 100 with two decimals ("1.00").
std::string FormatGamma(int gamma);

// The curve of one channel in a graph of width × height pixels (y grows
// downwards): the start on the left edge, the end of the low flat part, 16
// points of the gamma curve and the end on the right edge.
struct GraphPoint {
  int x;
  int y;
};
std::array<GraphPoint, 19> GraphCurve(const LevelSettings& settings, int width, int height);

}  // namespace huetrim
