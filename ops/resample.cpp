#include "ops/resample.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace huetrim {
namespace {

// What ResampleDib needs to know of a source image, after checking that its
// blocks hold what the header announces.
struct Source {
  const std::uint8_t* info = nullptr;
  std::size_t infoBytes = 0;
  BitmapInfoHeader header{};
  const RgbQuad* table = nullptr;
  std::uint32_t entries = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
};

bool CheckSource(const BlockLock& info, const BlockLock& bits, Source& s) {
  if (!info || !bits || info.size() < kInfoHeaderSize) {
    return false;
  }
  std::memcpy(&s.header, info.data(), sizeof s.header);
  const BitmapInfoHeader& h = s.header;
  if (h.biSize < kInfoHeaderSize || h.biWidth < 1 || h.biHeight < 1 || h.biCompression != kBiRgb) {
    return false;
  }
  if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8 && h.biBitCount != 24) {
    return false;
  }
  s.entries = ColourEntries(h);
  const std::uint64_t infoNeeded = static_cast<std::uint64_t>(h.biSize) + 4ull * s.entries;
  if (h.biBitCount == 24) {
    if (info.size() < h.biSize) {
      return false;
    }
  } else if (info.size() < infoNeeded) {
    return false;
  }
  const std::uint64_t stride = RowStride(h.biWidth, h.biBitCount);
  if (stride * static_cast<std::uint64_t>(h.biHeight) > bits.size()) {
    return false;
  }
  s.info = info.bytes();
  s.infoBytes = info.size();
  s.table = reinterpret_cast<const RgbQuad*>(info.bytes() + h.biSize);
  s.pixels = bits.bytes();
  s.stride = static_cast<std::size_t>(stride);
  return true;
}

// Calls the progress callback as both methods do: after every
// (height div 50 + 1)-th row, and (1, 1, 0) at the end.
class RowProgress {
 public:
  RowProgress(FileProgressCallback callback, std::int32_t height)
      : callback_(callback), height_(height), every_(height / 50 + 1) {}
  void afterRow(std::int32_t row) const {
    if (callback_ != nullptr && row % every_ == 0) {
      callback_(row, height_, 0);
    }
  }
  void finished() const {
    if (callback_ != nullptr) {
      callback_(1, 1, 0);
    }
  }

 private:
  FileProgressCallback callback_;
  std::int32_t height_;
  std::int32_t every_;
};

// ⌊index × source ÷ destination⌋ without overflow for 32-bit lengths.
std::uint32_t NearestIndex(std::uint64_t index, std::uint64_t source, std::uint64_t destination) {
  return static_cast<std::uint32_t>(index * source / destination);
}

void ResampleNearest(const Source& s, std::int32_t width, std::int32_t height, std::uint8_t* out, std::size_t outStride,
                     const RowProgress& progress) {
  const auto sw = static_cast<std::uint64_t>(s.header.biWidth);
  const auto sh = static_cast<std::uint64_t>(s.header.biHeight);
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(width));
  for (std::int32_t c = 0; c < width; ++c) {
    columns[static_cast<std::size_t>(c)] =
        NearestIndex(static_cast<std::uint64_t>(c), sw, static_cast<std::uint64_t>(width));
  }
  std::uint32_t previousSource = std::numeric_limits<std::uint32_t>::max();
  for (std::int32_t r = 0; r < height; ++r) {
    const std::uint32_t sr = NearestIndex(static_cast<std::uint64_t>(r), sh, static_cast<std::uint64_t>(height));
    std::uint8_t* dst = out + static_cast<std::size_t>(r) * outStride;
    if (sr == previousSource) {
      // The same source row as the row before: the result is the same too.
      std::memcpy(dst, dst - outStride, outStride);
    } else {
      const std::uint8_t* src = s.pixels + static_cast<std::size_t>(sr) * s.stride;
      switch (s.header.biBitCount) {
        case 24:
          for (std::int32_t c = 0; c < width; ++c) {
            const std::uint8_t* p = src + 3 * static_cast<std::size_t>(columns[static_cast<std::size_t>(c)]);
            std::uint8_t* q = dst + 3 * static_cast<std::size_t>(c);
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
          }
          break;
        case 8:
          for (std::int32_t c = 0; c < width; ++c) {
            dst[c] = src[columns[static_cast<std::size_t>(c)]];
          }
          break;
        case 4:
          for (std::int32_t c = 0; c < width; ++c) {
            const std::uint32_t sx = columns[static_cast<std::size_t>(c)];
            const std::uint8_t b = src[sx >> 1];
            const std::uint8_t nibble = (sx & 1) != 0 ? (b & 0x0F) : (b >> 4);
            if ((c & 1) == 0) {
              dst[c >> 1] = static_cast<std::uint8_t>(nibble << 4);
            } else {
              dst[c >> 1] |= nibble;
            }
          }
          break;
        default:  // 1 bit
          for (std::int32_t c = 0; c < width; ++c) {
            const std::uint32_t sx = columns[static_cast<std::size_t>(c)];
            const unsigned bit = (src[sx >> 3] >> (7 - (sx & 7))) & 1u;
            const auto value = static_cast<std::uint8_t>(bit << (7 - (c & 7)));
            if ((c & 7) == 0) {
              dst[c >> 3] = value;
            } else {
              dst[c >> 3] |= value;
            }
          }
          break;
      }
      previousSource = sr;
    }
    progress.afterRow(r);
  }
}

// One sampling window of the quality method along one axis: at most two
// source pixels with their overlaps in sixteenths, and the window's length.
struct Tap {
  std::uint32_t first;
  std::uint32_t second;  // equal to first when only one pixel is overlapped
  std::uint32_t firstWeight;
  std::uint32_t secondWeight;
  std::uint32_t length;
};

// The windows of one axis: the destination cell's centre in sixteenths,
// its fraction pushed away from the middle of the source pixel, and a
// one-pixel window around it cut at the picture's edges.
std::vector<Tap> BuildTaps(std::uint32_t source, std::uint32_t destination) {
  static constexpr std::array<std::int64_t, 16> kSharpened = {0, 0, 0, 1, 2, 4, 5, 7, 8, 9, 11, 12, 14, 15, 15, 15};
  std::vector<Tap> taps(destination);
  const std::int64_t limit = 16 * static_cast<std::int64_t>(source);
  std::int64_t previousEnd = 0;
  for (std::uint32_t k = 0; k < destination; ++k) {
    // ⌊16 × (k + 1) × S ÷ D⌋, split so that no product leaves 64 bits.
    const std::uint64_t product = static_cast<std::uint64_t>(k + 1) * source;
    const auto end =
        static_cast<std::int64_t>(16 * (product / destination) + 16 * (product % destination) / destination);
    const std::int64_t middle = (previousEnd + end) / 2;
    const std::int64_t fraction = middle % 16;
    const std::int64_t centre = middle - fraction + kSharpened[static_cast<std::size_t>(fraction)];
    const std::int64_t x0 = std::max<std::int64_t>(centre - 8, 0);
    const std::int64_t x1 = std::min<std::int64_t>(centre + 8, limit);
    Tap& t = taps[k];
    t.first = static_cast<std::uint32_t>(x0 / 16);
    const std::int64_t firstEnd = 16 * static_cast<std::int64_t>(t.first) + 16;
    if (x1 > firstEnd) {
      t.second = t.first + 1;
      t.firstWeight = static_cast<std::uint32_t>(firstEnd - x0);
      t.secondWeight = static_cast<std::uint32_t>(x1 - firstEnd);
    } else {
      t.second = t.first;
      t.firstWeight = static_cast<std::uint32_t>(x1 - x0);
      t.secondWeight = 0;
    }
    t.length = static_cast<std::uint32_t>(x1 - x0);
    previousEnd = end;
  }
  return taps;
}

// Turns one source row into blue, green, red values, one 16-bit lane each,
// with one spare lane at the end so that four lanes can be read from the
// last pixel.
class RowColours {
 public:
  explicit RowColours(const Source& s) : s_(s), lanes_(3 * static_cast<std::size_t>(s.header.biWidth) + 4) {
    if (s.header.biBitCount != 24) {
      // Indices beyond a short table read black rather than past the block.
      std::array<RgbQuad, 256> palette{};
      std::memcpy(palette.data(), s.table, 4 * std::min<std::size_t>(s.entries, palette.size()));
      for (std::size_t i = 0; i < palette.size(); ++i) {
        palette_[3 * i] = palette[i].rgbBlue;
        palette_[3 * i + 1] = palette[i].rgbGreen;
        palette_[3 * i + 2] = palette[i].rgbRed;
      }
    }
  }

  const std::uint16_t* row(std::uint32_t y) {
    const std::uint8_t* src = s_.pixels + static_cast<std::size_t>(y) * s_.stride;
    const int bits = s_.header.biBitCount;
    const auto width = static_cast<std::size_t>(s_.header.biWidth);
    std::uint16_t* out = lanes_.data();
    if (bits == 24) {
      for (std::size_t i = 0; i < 3 * width; ++i) {
        out[i] = src[i];
      }
      return out;
    }
    for (std::size_t x = 0; x < width; ++x) {
      unsigned index;
      if (bits == 8) {
        index = src[x];
      } else if (bits == 4) {
        index = (x & 1) != 0 ? (src[x >> 1] & 0x0Fu) : (src[x >> 1] >> 4);
      } else {
        index = (src[x >> 3] >> (7 - (x & 7))) & 1u;
      }
      const std::uint16_t* colour = palette_.data() + 3 * index;
      out[3 * x] = colour[0];
      out[3 * x + 1] = colour[1];
      out[3 * x + 2] = colour[2];
    }
    return out;
  }

 private:
  const Source& s_;
  std::array<std::uint16_t, 3 * 256> palette_{};
  std::vector<std::uint16_t> lanes_;
};

// Exact division of n < 2^16 by d ≤ 256 as (n × R) >> 32 with
// R = ⌊2^32 ÷ d⌋ + 1: the error term n × (R × d − 2^32) stays below 2^24,
// far under the 2^32 that would change the quotient.
std::uint64_t Reciprocal(std::uint32_t d) {
  return (std::uint64_t{1} << 32) / d + 1;
}

// A horizontal window as the inner loop reads it: the byte offsets of its
// two source pixels in a row of blue, green, red bytes, and their overlaps.
struct ColumnTap {
  std::uint32_t offset0;
  std::uint32_t offset1;
  std::uint16_t weight0;
  std::uint16_t weight1;
};

void ResampleQuality(const Source& s, std::int32_t width, std::int32_t height, std::uint8_t* out, std::size_t outStride,
                     const RowProgress& progress) {
  const std::vector<Tap> xs =
      BuildTaps(static_cast<std::uint32_t>(s.header.biWidth), static_cast<std::uint32_t>(width));
  const std::vector<Tap> ys =
      BuildTaps(static_cast<std::uint32_t>(s.header.biHeight), static_cast<std::uint32_t>(height));
  const auto w = static_cast<std::size_t>(width);
  std::vector<ColumnTap> columns(w);
  for (std::size_t k = 0; k < w; ++k) {
    columns[k] = {3 * xs[k].first, 3 * xs[k].second, static_cast<std::uint16_t>(xs[k].firstWeight),
                  static_cast<std::uint16_t>(xs[k].secondWeight)};
  }
  // Columns whose window is a whole source pixel wide: [fullFirst, fullEnd).
  // The window centres never decrease, so only windows at the two ends can be
  // cut.
  std::size_t fullFirst = 0;
  while (fullFirst < w && xs[fullFirst].length != 16) {
    ++fullFirst;
  }
  std::size_t fullEnd = w;
  while (fullEnd > fullFirst && xs[fullEnd - 1].length != 16) {
    --fullEnd;
  }
  RowColours colours(s);

  // Horizontal sums (colour × horizontal overlap, at most 16 × 255) of the
  // two source rows most recently needed, kept because neighbouring
  // destination rows share source rows when enlarging. One spare lane each,
  // for the four-lane stores below.
  std::array<std::vector<std::uint16_t>, 2> sums{std::vector<std::uint16_t>(3 * w + 4),
                                                 std::vector<std::uint16_t>(3 * w + 4)};
  std::array<std::uint32_t, 2> sumRow{std::numeric_limits<std::uint32_t>::max(),
                                      std::numeric_limits<std::uint32_t>::max()};
  // Returns the sums of source row y, computing them into a slot that does
  // not hold row keep.
  auto horizontal = [&](std::uint32_t y, std::uint32_t keep) -> const std::uint16_t* {
    for (std::size_t i = 0; i < 2; ++i) {
      if (sumRow[i] == y) {
        return sums[i].data();
      }
    }
    const std::size_t slot = sumRow[0] == keep ? 1 : 0;
    std::uint16_t* h = sums[slot].data();
    const std::uint16_t* src = colours.row(y);
    const ColumnTap* tap = columns.data();
    for (std::size_t k = 0; k < w; ++k, ++tap, h += 3) {
      // Four 16-bit lanes at once in a 64-bit word: blue, green, red and one
      // lane more, which the next column overwrites. A lane times a weight
      // of at most 16 stays below 2^16, so no lane carries into the next.
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, src + tap->offset0, sizeof a);
      std::memcpy(&b, src + tap->offset1, sizeof b);
      const std::uint64_t sum = a * tap->weight0 + b * tap->weight1;
      std::memcpy(h, &sum, sizeof sum);
    }
    sumRow[slot] = y;
    return sums[slot].data();
  };

  // Reciprocals of the window areas for the current window height, for the
  // columns and rows at the edges whose windows are cut.
  std::vector<std::uint64_t> reciprocal(w);
  std::uint32_t reciprocalHeight = 0;

  for (std::int32_t l = 0; l < height; ++l) {
    const Tap& ty = ys[static_cast<std::size_t>(l)];
    std::uint8_t* dst = out + static_cast<std::size_t>(l) * outStride;
    const std::uint16_t* h0 = horizontal(ty.first, ty.second);
    const std::uint16_t* h1 = ty.secondWeight == 0 ? h0 : horizontal(ty.second, ty.first);
    const auto wy0 = static_cast<std::uint16_t>(ty.firstWeight);
    const auto wy1 = static_cast<std::uint16_t>(ty.secondWeight);
    // The weighted sum wy0 × h0 + wy1 × h1 is at most 16 × 16 × 255 and so
    // fits in 16 bits.
    std::size_t from = 0;
    std::size_t to = 0;
    if (ty.length == 16) {
      // Whole windows: the area is 256.
      from = 3 * fullFirst;
      to = 3 * fullEnd;
      for (std::size_t i = from; i < to; ++i) {
        const auto n = static_cast<std::uint16_t>(wy0 * h0[i] + wy1 * h1[i]);
        dst[i] = static_cast<std::uint8_t>(n >> 8);
      }
    }
    if (from > 0 || to < 3 * w) {
      // Windows cut at an edge: divide by their own area.
      if (ty.length != reciprocalHeight) {
        for (std::size_t k = 0; k < w; ++k) {
          const std::uint32_t area = xs[k].length * ty.length;
          reciprocal[k] = Reciprocal(area == 0 ? 1 : area);
        }
        reciprocalHeight = ty.length;
      }
      auto cut = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const std::uint32_t n = static_cast<std::uint32_t>(wy0 * h0[i]) + static_cast<std::uint32_t>(wy1 * h1[i]);
          dst[i] = static_cast<std::uint8_t>((n * reciprocal[i / 3]) >> 32);
        }
      };
      if (from < to) {
        cut(0, from);
        cut(to, 3 * w);
      } else {
        cut(0, 3 * w);
      }
    }
    progress.afterRow(l);
  }
}

}  // namespace

int ResampleDib(HGLOBAL info, HGLOBAL bits, std::int32_t width, std::int32_t height, int method,
                FileProgressCallback progress, HGLOBAL* newInfo, HGLOBAL* newBits) {
  if (width < 1 || height < 1 || (method != kResampleSpeed && method != kResampleQuality) || newInfo == nullptr ||
      newBits == nullptr) {
    return -1;
  }
  BlockLock infoLock(info);
  BlockLock bitsLock(bits);
  Source s;
  if (!CheckSource(infoLock, bitsLock, s)) {
    return -1;
  }
  const std::uint16_t outBits = method == kResampleSpeed ? s.header.biBitCount : std::uint16_t{24};
  const std::uint64_t outStride = RowStride(width, outBits);
  const std::uint64_t outBytes = outStride * static_cast<std::uint64_t>(height);
  if (outBytes > std::numeric_limits<std::size_t>::max() / 2) {
    return -1;
  }

  GlobalBlock outInfo;
  BitmapInfoHeader header = s.header;
  header.biWidth = width;
  header.biHeight = height;
  header.biSizeImage = 0;
  if (method == kResampleSpeed) {
    outInfo = GlobalBlock::copyOf(s.info, s.infoBytes);
  } else {
    header.biSize = static_cast<std::uint32_t>(kInfoHeaderSize);
    header.biBitCount = 24;
    header.biClrUsed = 0;
    outInfo = GlobalBlock::allocate(kInfoHeaderSize);
  }
  // Zero-filled so that the row padding is defined.
  GlobalBlock outPixels = GlobalBlock::allocate(static_cast<std::size_t>(outBytes), true);
  if (!outInfo || !outPixels) {
    return -1;
  }
  {
    BlockLock lock(outInfo.get());
    if (!lock) {
      return -1;
    }
    std::memcpy(lock.data(), &header, sizeof header);
  }

  try {
    const RowProgress rows(progress, height);
    BlockLock lock(outPixels.get());
    if (!lock) {
      return -1;
    }
    if (method == kResampleSpeed) {
      ResampleNearest(s, width, height, lock.bytes(), static_cast<std::size_t>(outStride), rows);
    } else {
      ResampleQuality(s, width, height, lock.bytes(), static_cast<std::size_t>(outStride), rows);
    }
    rows.finished();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  *newInfo = outInfo.release();
  *newBits = outPixels.release();
  return 0;
}

DibImage ResampleDib(const DibImage& source, std::int32_t width, std::int32_t height, int method,
                     FileProgressCallback progress) {
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  if (ResampleDib(source.info(), source.bits(), width, height, method, progress, &info, &bits) != 0) {
    return {};
  }
  return {info, bits};
}

ResizeRequest ResizeRequestFromDialog(int method, int base, std::int64_t widthPixels, std::int64_t heightPixels,
                                      std::int32_t startWidth, std::int32_t startHeight) {
  ResizeRequest request;
  request.code = method + 2 * base;
  if (base == 1) {
    request.horizontal = static_cast<std::uint32_t>(std::clamp<std::int64_t>(widthPixels, 0, kResizeValueMax));
    request.vertical = static_cast<std::uint32_t>(std::clamp<std::int64_t>(heightPixels, 0, kResizeValueMax));
  } else {
    request.horizontal = RelativeValue(widthPixels, startWidth);
    request.vertical = RelativeValue(heightPixels, startHeight);
  }
  return request;
}

const char* ResizeRefusalText(ResizeRefusal refusal) {
  switch (refusal) {
    case ResizeRefusal::None:
      return "";
    case ResizeRefusal::NoImage:
      return "there is no image";
    case ResizeRefusal::BadRequest:
      return "the resize request is not valid";
    case ResizeRefusal::ZeroSize:
      return "the resized width or height would be 0 pixels";
    case ResizeRefusal::Failed:
      return "not enough memory, or the image is damaged";
  }
  return "";
}

ResizeOutcome ResizeImage(const DibImage& current, std::uint32_t horizontal, std::uint32_t vertical, int code,
                          FileProgressCallback progress) {
  ResizeOutcome outcome;
  if (current.empty()) {
    outcome.refusal = ResizeRefusal::NoImage;
    return outcome;
  }
  if (code < 0 || code > 3) {
    outcome.refusal = ResizeRefusal::BadRequest;
    return outcome;
  }
  horizontal = std::min(horizontal, kResizeValueMax);
  vertical = std::min(vertical, kResizeValueMax);
  const int method = code % 2;
  std::int64_t width = horizontal;
  std::int64_t height = vertical;
  if (code <= 1) {
    BitmapInfoHeader header{};
    {
      BlockLock lock(current.info());
      if (!lock || lock.size() < kInfoHeaderSize) {
        outcome.refusal = ResizeRefusal::Failed;
        return outcome;
      }
      std::memcpy(&header, lock.data(), sizeof header);
    }
    width = ScaledLength(horizontal, header.biWidth);
    height = ScaledLength(vertical, header.biHeight);
  }
  if (width < 1 || height < 1) {
    outcome.refusal = ResizeRefusal::ZeroSize;
    return outcome;
  }
  outcome.width = static_cast<std::int32_t>(width);
  outcome.height = static_cast<std::int32_t>(height);
  outcome.image = ResampleDib(current, outcome.width, outcome.height, method, progress);
  if (outcome.image.empty()) {
    outcome.refusal = ResizeRefusal::Failed;
  }
  return outcome;
}

}  // namespace huetrim
