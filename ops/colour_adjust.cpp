/*
 * Computes a levels-and-gamma adjustment of a bitmap and the helper values its dialog needs: the
 * gamma text and the curve points. ComputeAdjustment locks the two blocks, checks the header,
 * folds the settings into one lookup table per component and hands over to the palette or the
 * pixel path by bit depth. Both paths work on a fresh copy of the one block they change, so the
 * source stays intact and a failure at any step returns an empty result. ApplyAdjustment later
 * moves that copy into the image.
 */
#include "ops/colour_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace huetrim {

// Needs a gamma other than 0, because it divides by it. Entry 0 keeps the 0 it gets from
// initialisation. With gamma 200 the exponent is 0.5, so entry 64 becomes 256 × √0.25 = 128.
GammaTable BuildGammaTable(int gamma) {
  GammaTable table{};
  const double exponent = 100.0 / static_cast<double>(gamma);
  for (int i = 1; i <= 256; ++i) {
    // nearbyint rounds ties to even in the default rounding mode.
    table[static_cast<std::size_t>(i)] =
        static_cast<std::uint16_t>(std::nearbyint(256.0 * std::pow(static_cast<double>(i) / 256.0, exponent)));
  }
  return table;
}

// The two end tests also guard the division: when inLow is not below inHigh, every value meets one
// of them and the divisor is never 0 or negative. Example with input 50 to 200, output 0 to 255
// and gamma 100: v = 100 gives t = 12800 / 150 = 85, e = 85 and the result 85 × 255 / 256 = 84. An
// outLow above outHigh is allowed and inverts the component.
int MapLevel(const LevelSettings& s, const GammaTable& table, int v) {
  if (v <= s.inLow) {
    return s.outLow;
  }
  if (v >= s.inHigh) {
    return s.outHigh;
  }
  const int t = (256 * (v - s.inLow)) / (s.inHigh - s.inLow);
  const int e = table[static_cast<std::size_t>(t)];
  return s.outLow + (e * (s.outHigh - s.outLow)) / 256;
}

namespace {

// Settings held to their ranges, so that no table index or result byte can
// leave its bounds.
LevelSettings Clamped(const LevelSettings& s) {
  return {std::clamp(s.outLow, 0, 255), std::clamp(s.outHigh, 0, 255), std::clamp(s.inLow, 0, 255),
          std::clamp(s.inHigh, 0, 255), std::clamp(s.gamma, kGammaMin, kGammaMax)};
}

}  // namespace

ColourAdjuster::ColourAdjuster(const AdjustSettings& raw) {
  AdjustSettings settings;
  std::array<GammaTable, 4> tables;
  for (std::size_t k = 0; k < 4; ++k) {
    // Clamping has to come before the table is built, since a gamma of 0 would divide by zero
    // there.
    settings[k] = Clamped(raw[k]);
    tables[k] = BuildGammaTable(settings[k].gamma);
  }
  for (int v = 0; v < 256; ++v) {
    // The result of channel 0 is itself within 0 to 255, so it can serve as the input of the three
    // component channels.
    const int all = MapLevel(settings[0], tables[0], v);
    const auto i = static_cast<std::size_t>(v);
    red_[i] = static_cast<std::uint8_t>(MapLevel(settings[1], tables[1], all));
    green_[i] = static_cast<std::uint8_t>(MapLevel(settings[2], tables[2], all));
    blue_[i] = static_cast<std::uint8_t>(MapLevel(settings[3], tables[3], all));
  }
}

namespace {

// Steps a progress bar of the given maximum by (maximum + 31) div 32 after
// every item whose number (from 1) is a multiple of that step.
class StepProgress {
 public:
  // A height of 600 gives a step of 631 / 32 = 19 and 31 reports, the last at 589; a 16-colour
  // table gives a step of 1. The callback is held by reference and must outlive this object.
  StepProgress(const AdjustProgress& progress, std::int32_t maximum)
      : progress_(progress), maximum_(maximum), step_((maximum + 31) / 32) {}
  void after(std::int32_t number) {
    if (progress_ && step_ > 0 && number % step_ == 0) {
      position_ += step_;
      progress_(position_, maximum_);
    }
  }

 private:
  const AdjustProgress& progress_;
  std::int32_t maximum_;
  std::int32_t step_;
  std::int32_t position_ = 0;
};

AdjustResult AdjustPalette(const BlockLock& info, const BitmapInfoHeader& h, const ColourAdjuster& adjuster,
                           const AdjustProgress& progress) {
  const std::uint32_t n = ColourEntries(h);
  // The sum is formed in 64 bits, so that large header values cannot wrap round and pass the test.
  if (static_cast<std::uint64_t>(h.biSize) + 4ull * n > info.size()) {
    return {};
  }
  AdjustResult result;
  result.palette = true;
  result.block = GlobalBlock::copyOf(info.data(), info.size());
  if (!result.block) {
    return {};
  }
  BlockLock lock(result.block.get());
  if (!lock) {
    return {};
  }
  // The colour table starts biSize bytes into the block, so a header longer than the basic one is
  // stepped over and copied unchanged.
  auto* table = reinterpret_cast<RgbQuad*>(lock.bytes() + h.biSize);
  StepProgress steps(progress, static_cast<std::int32_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    RgbQuad& q = table[i];
    q.rgbRed = adjuster.red(q.rgbRed);
    q.rgbGreen = adjuster.green(q.rgbGreen);
    q.rgbBlue = adjuster.blue(q.rgbBlue);
    steps.after(static_cast<std::int32_t>(i + 1));
  }
  return result;
}

AdjustResult AdjustPixels(const BlockLock& bits, const BitmapInfoHeader& h, const ColourAdjuster& adjuster,
                          const AdjustProgress& progress) {
  // Rows are counted upwards from 0, so a negative height is refused here, before the casts below
  // could turn it into a huge unsigned number.
  if (h.biWidth < 1 || h.biHeight < 1 || h.biCompression != kBiRgb) {
    return {};
  }
  const std::uint64_t stride = RowStride(h.biWidth, 24);
  if (stride * static_cast<std::uint64_t>(h.biHeight) > bits.size()) {
    return {};
  }
  AdjustResult result;
  // A copy of the whole block, so that the row padding and anything after
  // the last row stay as they were.
  result.block = GlobalBlock::copyOf(bits.data(), bits.size());
  if (!result.block) {
    return {};
  }
  BlockLock lock(result.block.get());
  if (!lock) {
    return {};
  }
  // The last input colour and its result: runs of equal pixels are mapped
  // once.
  std::uint8_t lastIn[3] = {0, 0, 0};
  // Starts as the true result for black, so the remembered pair is valid before the first pixel is
  // read.
  std::uint8_t lastOut[3] = {adjuster.blue(0), adjuster.green(0), adjuster.red(0)};
  StepProgress steps(progress, h.biHeight);
  const auto width = static_cast<std::size_t>(h.biWidth);
  for (std::int32_t y = 0; y < h.biHeight; ++y) {
    std::uint8_t* p = lock.bytes() + static_cast<std::size_t>(y) * stride;
    for (std::size_t x = 0; x < width; ++x, p += 3) {
      // lastIn holds the colour as read, not as written; the pixel is overwritten only after this
      // comparison. The pair carries over from one row to the next.
      if (p[0] != lastIn[0] || p[1] != lastIn[1] || p[2] != lastIn[2]) {
        lastIn[0] = p[0];
        lastIn[1] = p[1];
        lastIn[2] = p[2];
        lastOut[0] = adjuster.blue(p[0]);
        lastOut[1] = adjuster.green(p[1]);
        lastOut[2] = adjuster.red(p[2]);
      }
      p[0] = lastOut[0];
      p[1] = lastOut[1];
      p[2] = lastOut[2];
    }
    steps.after(y + 1);
  }
  return result;
}

}  // namespace

AdjustResult ComputeAdjustment(HGLOBAL info, HGLOBAL bits, const AdjustSettings& settings,
                               const AdjustProgress& progress) {
  BlockLock infoLock(info);
  BlockLock bitsLock(bits);
  // The size is tested before the header is copied out of the block.
  if (!infoLock || !bitsLock || infoLock.size() < kInfoHeaderSize) {
    return {};
  }
  BitmapInfoHeader h{};
  std::memcpy(&h, infoLock.data(), sizeof h);
  // A smaller biSize would place the colour table inside the header fields.
  if (h.biSize < kInfoHeaderSize) {
    return {};
  }
  const ColourAdjuster adjuster(settings);
  if (h.biBitCount == 24) {
    return AdjustPixels(bitsLock, h, adjuster, progress);
  }
  if (h.biBitCount == 1 || h.biBitCount == 4 || h.biBitCount == 8) {
    return AdjustPalette(infoLock, h, adjuster, progress);
  }
  return {};
}

// Takes the block out of the result, so a result can be applied only once.
bool ApplyAdjustment(DibImage& image, AdjustResult&& result) {
  if (!result) {
    return false;
  }
  if (result.palette) {
    image.replaceInfo(std::move(result.block));
  } else {
    image.replaceBits(std::move(result.block));
  }
  return true;
}

// Accepts digits with at most one point: ".5" is 50, "5." is 500 and "2.359" is 235. A sign, a
// space, a comma, a lone point or an empty text gives nothing. "0" is a number and is raised to
// the minimum of 10.
std::optional<int> ParseGammaText(std::string_view text) {
  // Read in decimal, so that "1.15" is 115 and not the 114.999… of a binary
  // fraction.
  std::int64_t whole = 0;
  int hundredths = 0;
  int decimals = 0;
  bool digits = false;
  bool point = false;
  for (const char ch : text) {
    if (ch == '.') {
      if (point) {
        return std::nullopt;
      }
      point = true;
    } else if (ch >= '0' && ch <= '9') {
      digits = true;
      if (!point) {
        // The cap keeps a long run of digits from overflowing; it lies far above the largest
        // gamma, so the final clamp gives the same answer.
        whole = std::min<std::int64_t>(whole * 10 + (ch - '0'), 1'000'000);
      } else if (decimals < 2) {
        hundredths = hundredths * 10 + (ch - '0');
        ++decimals;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!digits) {
    return std::nullopt;
  }
  // A single decimal counts tenths: "1.5" has 5 here and needs 50.
  if (decimals == 1) {
    hundredths *= 10;
  }
  const std::int64_t value = whole * 100 + hundredths;
  return static_cast<int>(std::clamp<std::int64_t>(value, kGammaMin, kGammaMax));
}

std::string FormatGamma(int gamma) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d", gamma / 100, gamma % 100);
  return text;
}

// Expects settings already in range, with a gamma other than 0. In a 256 × 256 graph the initial
// settings give yLow 255, yHigh 0 and span 255; the point for i = 8 then lies at x = 127 and y =
// 255 - 128 = 127.
std::array<GraphPoint, 19> GraphCurve(const LevelSettings& s, int width, int height) {
  const int yLow = ((255 - s.outLow) * height) / 256;
  const int yHigh = ((255 - s.outHigh) * height) / 256;
  const int xLow = (s.inLow * width) / 256;
  const int span = ((s.inHigh - s.inLow) * width) / 256;
  const double exponent = 100.0 / static_cast<double>(s.gamma);
  std::array<GraphPoint, 19> points{};
  points[0] = {0, yLow};
  points[1] = {xLow, yLow};
  for (int i = 1; i <= 16; ++i) {
    const double rise = std::nearbyint(std::pow(i / 16.0, exponent) * static_cast<double>(yLow - yHigh));
    points[static_cast<std::size_t>(i + 1)] = {xLow + (i * span) / 16, yLow - static_cast<int>(rise)};
  }
  // The point for i = 16 already lies at yHigh, so this one adds the flat stretch above the input
  // high point.
  points[18] = {width, yHigh};
  return points;
}

}  // namespace huetrim
