#include "plugins/import/png/png_fast.h"

#include "plugins/import/common/spi_support.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pngfast {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool Is(const std::uint8_t* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

// An ancillary chunk (its CRC checked) that the picture does not depend on.
// libpng reading one passes over whatever it holds: it treats a broken
// ancillary chunk as a warning, not as an error. A transparent colour
// (tRNS) changes the picture, so it is libpng's to apply.
bool PassOver(const std::uint8_t* type) {
  return (type[0] & 0x20) != 0 && !Is(type, "tRNS");
}

#if defined(__SSE2__)
// Rows filtered with Sub, Average or Paeth, a pixel at a time with its
// channels side by side in 16-bit lanes: the pixel before is the only thing
// a pixel waits for. Pixels are
// loaded and stored four bytes at a time, also when they have three: the
// byte after a row (the next row's filter byte, or a row's spare byte) is
// read but never used, and the byte written after a pixel is the next
// pixel's place or, after the last, the spare byte of dst.
inline __m128i PaethPredictor(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i cOverB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(cOverB, c), _mm_andnot_si128(cOverB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

// The new left neighbour a for the None, Sub, Up and Average filters, from
// the filtered bytes x, the old left neighbour a and the bytes above b, as
// 16-bit lanes. Paeth has forms of its own per instruction set.
template <int FILTER>
[[gnu::always_inline]] inline __m128i UndoPlainFilter(__m128i x, __m128i a, __m128i b) {
  static_assert(FILTER >= 0 && FILTER <= 3);
  const __m128i low = _mm_set1_epi16(0xFF);
  if constexpr (FILTER == 0) {
    return x;
  } else if constexpr (FILTER == 1) {
    return _mm_and_si128(_mm_add_epi16(x, a), low);
  } else if constexpr (FILTER == 2) {
    return _mm_and_si128(_mm_add_epi16(x, b), low);
  } else {
    return _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), low);
  }
}

template <int BPP, int FILTER>
void PixelRow(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  auto load = [&](const std::uint8_t* p) {
    std::int32_t v = 0;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  __m128i a = zero, c = zero;
  for (std::size_t i = 0; i < n; i += BPP) {
    const __m128i x = load(src + i);
    if constexpr (FILTER == 1) {  // Sub
      a = UndoPlainFilter<1>(x, a, zero);
    } else if constexpr (FILTER == 3) {  // Average
      a = UndoPlainFilter<3>(x, a, load(prev + i));
    } else {
      a = _mm_and_si128(_mm_add_epi16(x, PaethPredictor(a, load(prev + i), c)), low);
      c = load(prev + i);
    }
    const std::int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(a, zero));
    std::memcpy(dst + i, &out, 4);
  }
}

// Rows of 3-byte pixels unfiltered straight into blue, green, red order: a
// filter works on each channel apart, so swapping the channels of the
// filtered bytes and predicting from rows already swapped gives the same
// bytes as unfiltering first and swapping after. The last pixel of a row
// is read from prev and written with three bytes, as the rows of a bitmap
// have nothing to spare after them.
template <int FILTER>
void BgrRow(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  auto load = [&](const std::uint8_t* p, std::size_t n) {
    std::int32_t v = 0;
    std::memcpy(&v, p, n);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  __m128i a = zero, c = zero;
  auto pixel = [&](__m128i filtered, __m128i b) {
    const __m128i x = _mm_shufflelo_epi16(filtered, _MM_SHUFFLE(3, 0, 1, 2));
    if constexpr (FILTER <= 3) {
      a = UndoPlainFilter<FILTER>(x, a, b);
    } else {
      a = _mm_and_si128(_mm_add_epi16(x, PaethPredictor(a, b, c)), low);
      c = b;
    }
    return _mm_cvtsi128_si32(_mm_packus_epi16(a, zero));
  };
  constexpr bool kAbove = FILTER >= 2;
  const std::size_t last = 3 * (std::size_t{width} - 1);
  for (std::size_t i = 0; i < last; i += 3) {
    const std::int32_t out = pixel(load(src + i, 4), kAbove ? load(prev + i, 4) : zero);
    std::memcpy(dst + i, &out, 4);
  }
  const std::int32_t out = pixel(load(src + last, 4), kAbove ? load(prev + last, 3) : zero);
  std::memcpy(dst + last, &out, 3);
}

// BgrRow<1, 3 or 4> for processors with AVX2: one instruction each for the
// absolute values and the choices, and the three-operand forms without
// copies, shorten the chain of steps from one pixel to the next, which is
// what a Sub, Average or Paeth row waits on (a third less time than SSE2).
template <int FILTER>
__attribute__((target("avx2"), always_inline)) inline void PixelAvx2(__m128i x, __m128i& a, __m128i b, __m128i& c) {
  if constexpr (FILTER <= 3) {
    a = UndoPlainFilter<FILTER>(x, a, b);
  } else {
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_abs_epi16(bc);
    const __m128i pb = _mm_abs_epi16(ac);
    const __m128i pc = _mm_abs_epi16(_mm_add_epi16(bc, ac));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i bOrC = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
    a = _mm_and_si128(_mm_add_epi16(x, _mm_blendv_epi8(a, bOrC, notA)), low);
    c = b;
  }
}

__attribute__((target("avx2"), always_inline)) inline __m128i WidenAvx2(std::int32_t v) {
  return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(v));
}

// One pixel: UP bytes read from the row above (three for the last pixel of
// a three-byte row, which has nothing after it), OUT bytes written.
template <int FILTER, int BPP, int UP, int OUT>
__attribute__((target("avx2"), always_inline)) inline void StepAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                                    const std::uint8_t* prev, __m128i& a, __m128i& c) {
  std::int32_t in = 0, up = 0;
  std::memcpy(&in, src, 4);
  if constexpr (FILTER >= 2) {
    std::memcpy(&up, prev, UP);
  }
  __m128i x = WidenAvx2(in);
  if constexpr (BPP == 3) {
    x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 0, 1, 2));
  }
  PixelAvx2<FILTER>(x, a, WidenAvx2(up), c);
  const std::int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
  std::memcpy(dst, &out, OUT);
}

// BPP 3: BgrRow's work, the channels swapped and the last pixel written
// with three bytes. BPP 4: PixelRow's, in place order, dst with a spare byte.
template <int FILTER, int BPP>
__attribute__((target("avx2"))) void RowAvx2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                                             std::uint32_t width) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  const std::size_t last = BPP * (std::size_t{width} - 1);
  for (std::size_t i = 0; i < last; i += BPP) {
    StepAvx2<FILTER, BPP, 4, 4>(dst + i, src + i, prev + i, a, c);
  }
  StepAvx2<FILTER, BPP, BPP == 3 ? 3 : 4, BPP>(dst + last, src + last, prev + last, a, c);
}

template <int FILTER>
void BgrRowAvx2(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::uint32_t width) {
  RowAvx2<FILTER, 3>(dst, src, prev, width);
}

// Two 3-byte rows at once, the second some pixels behind the first: what the
// second row reads from above is the first row's pixels already written, and
// the two chains of steps, each pixel waiting on the one before it, overlap.
// The second row keeps kPairLag pixels back, so that it reads what the first
// wrote once the stores are done (a load of bytes from two stores still in
// flight waits for both).
constexpr std::size_t kPairLag = 16;

template <int F1, int F2>
__attribute__((target("avx2"))) void BgrPairAvx2(std::uint8_t* dst1, const std::uint8_t* src1,
                                                 const std::uint8_t* prev1, std::uint8_t* dst2,
                                                 const std::uint8_t* src2, std::uint32_t width) {
  __m128i a1 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
  __m128i a2 = _mm_setzero_si128(), c2 = _mm_setzero_si128();
  const std::size_t n = width;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    StepAvx2<F1, 3, 4, 4>(dst1 + 3 * p, src1 + 3 * p, prev1 + 3 * p, a1, c1);
    if (p >= kPairLag) {
      const std::size_t q = p - kPairLag;
      StepAvx2<F2, 3, 4, 4>(dst2 + 3 * q, src2 + 3 * q, dst1 + 3 * q, a2, c2);
    }
  }
  const std::size_t last = 3 * (n - 1);
  StepAvx2<F1, 3, 3, 3>(dst1 + last, src1 + last, prev1 + last, a1, c1);
  for (std::size_t q = n - 1 > kPairLag ? n - 1 - kPairLag : 0; q + 1 < n; ++q) {
    StepAvx2<F2, 3, 4, 4>(dst2 + 3 * q, src2 + 3 * q, dst1 + 3 * q, a2, c2);
  }
  StepAvx2<F2, 3, 3, 3>(dst2 + last, src2 + last, dst1 + last, a2, c2);
}

using BgrPair = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, const std::uint8_t*,
                         std::uint32_t);

template <int F1, std::size_t... F2>
constexpr std::array<BgrPair, 5> PairsAfter(std::index_sequence<F2...>) {
  return {BgrPairAvx2<F1, static_cast<int>(F2)>...};
}

template <std::size_t... F1>
constexpr std::array<std::array<BgrPair, 5>, 5> AllPairs(std::index_sequence<F1...>) {
  return {PairsAfter<static_cast<int>(F1)>(std::make_index_sequence<5>())...};
}

// The tests build the SSE2 forms alone as well, to check them on any machine.
#ifdef HUETRIM_PNG_FAST_SSE2_ONLY
const bool kHaveAvx2 = false;
#else
// Asked while the plug-in's statics are set up, so the processor is looked
// at first, whatever order the constructors run in.
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

constexpr bool kFusedBgr = true;

bool UnfilterBgr(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                 std::uint32_t width) {
  using Row = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t);
  static const Row kSse2[5] = {BgrRow<0>, BgrRow<1>, BgrRow<2>, BgrRow<3>, BgrRow<4>};
  static const Row kAvx2[5] = {BgrRow<0>, BgrRowAvx2<1>, BgrRow<2>, BgrRowAvx2<3>, BgrRowAvx2<4>};
  if (filter < 0 || filter > 4) {
    return false;
  }
  (kHaveAvx2 ? kAvx2 : kSse2)[filter](dst, src, prev, width);
  return true;
}

// Two rows, the second below the first, when the processor has AVX2; false
// otherwise or for an unknown filter type (the caller then does the rows one
// at a time, which also finds the unknown type).
bool UnfilterBgrPair(int filter1, int filter2, std::uint8_t* dst1, const std::uint8_t* src1, const std::uint8_t* prev1,
                     std::uint8_t* dst2, const std::uint8_t* src2, std::uint32_t width) {
  static constexpr auto kPairs = AllPairs(std::make_index_sequence<5>());
  if (!kHaveAvx2 || filter1 < 0 || filter1 > 4 || filter2 < 0 || filter2 > 4) {
    return false;
  }
  kPairs[static_cast<std::size_t>(filter1)][static_cast<std::size_t>(filter2)](dst1, src1, prev1, dst2, src2, width);
  return true;
}

// Lays RGBA pixels over white into blue, green, red, two at a time, as
// spi::OverWhite does (t / 255 for t <= 65152 is (t + 1 + (t >> 8)) >> 8).
// Each pixel is stored with four bytes, the fourth the next pixel's place,
// so the last pixels are left to the caller; returns how many were done.
std::uint32_t OverWhitePairs(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  std::uint32_t x = 0;
  for (; x + 2 < width; x += 2) {
    const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * x)), zero);
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(v, a), _mm_mullo_epi16(_mm_sub_epi16(full, a), full)),
                                    _mm_set1_epi16(127));
    const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), _mm_srli_epi16(t, 8)), 8);
    const __m128i bgr = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
    const __m128i bytes = _mm_packus_epi16(bgr, zero);
    const std::int32_t first = _mm_cvtsi128_si32(bytes);
    const std::int32_t second = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
    std::memcpy(out + 3 * x, &first, 4);
    std::memcpy(out + 3 * x + 3, &second, 4);
  }
  return x;
}

// A Sub, Average or Paeth row of four-byte pixels in the AVX2 form; false
// when that form is not to be had for it.
bool RgbaRowAvx2(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                 std::uint32_t width) {
  using Row = void (*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t);
  static const Row kAvx2[5] = {nullptr, RowAvx2<1, 4>, nullptr, RowAvx2<3, 4>, RowAvx2<4, 4>};
  if (!kHaveAvx2 || filter < 0 || filter > 4 || kAvx2[filter] == nullptr) {
    return false;
  }
  kAvx2[filter](dst, src, prev, width);
  return true;
}
#else
inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;  // |p - a| with p = a + b - c
  const int pb = a > c ? a - c : c - a;
  const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

template <int BPP, int FILTER>
void PixelRow(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= BPP ? dst[i - BPP] : 0;
    const int c = i >= BPP ? prev[i - BPP] : 0;
    const int predictor = FILTER == 1 ? a : FILTER == 3 ? (a + prev[i]) >> 1 : Paeth(a, prev[i], c);
    dst[i] = static_cast<std::uint8_t>(src[i] + predictor);
  }
}

constexpr bool kFusedBgr = false;

bool UnfilterBgrPair(int, int, std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                     const std::uint8_t*, std::uint32_t) {
  return false;
}

bool UnfilterBgr(int, std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t) {
  return false;
}

bool RgbaRowAvx2(int, std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t) {
  return false;
}

std::uint32_t OverWhitePairs(const std::uint8_t*, std::uint8_t*, std::uint32_t) {
  return 0;
}
#endif

// Undoes the filter of one row from src into dst; prev is the unfiltered row
// above (zeros for the first). Each of the three rows has a spare byte after
// its n bytes. False for an unknown filter type.
template <int BPP>
bool Unfilter(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
  if (BPP == 4 && RgbaRowAvx2(filter, dst, src, prev, static_cast<std::uint32_t>(n / 4))) {
    return true;
  }
  switch (filter) {
    case 0:
      std::memmove(dst, src, n);
      return true;
    case 1:
      PixelRow<BPP, 1>(dst, src, prev, n);
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
      }
      return true;
    case 3:
      PixelRow<BPP, 3>(dst, src, prev, n);
      return true;
    case 4:
      PixelRow<BPP, 4>(dst, src, prev, n);
      return true;
    default:
      return false;
  }
}

// The image data as they lie in the file: the bodies of the IDAT chunks.
struct Span {
  const std::uint8_t* data;
  std::uint32_t size;
};

// One zlib stream over the IDAT bodies, inflated a piece at a time. The
// inflater reads the deflate data alone: the two-byte zlib header is checked
// here before anything is inflated, and the Adler-32 of the inflated bytes is
// left to the caller, who works over each band anyway while the next is being
// inflated (Bands::Run); the stored sum after the stream is kept for it.
class Inflater {
 public:
  explicit Inflater(std::vector<Span> spans) : spans_(std::move(spans)) {}

  bool Init() {
    state_.reset(new (std::nothrow) inflate_state);
    if (!state_) {
      return false;
    }
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
    return true;
  }

  [[nodiscard]] const std::vector<Span>& Spans() const { return spans_; }

  // True when the stream starts with a zlib header libpng takes: the deflate
  // method, a window of at most 32 KiB, the header's check holding and no
  // preset dictionary.
  bool HeaderHolds() {
    std::uint8_t head[2] = {};
    if (!Take(head, 2)) {
      return false;
    }
    return (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && (head[0] * 256 + head[1]) % 31 == 0 && (head[1] & 0x20) == 0;
  }

  // Fills out with the next n bytes of the stream; false when the stream is
  // broken or ends before them.
  bool Fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::size_t{1} << 30));
      inflate_state& s = *state_;
      s.next_out = out;
      s.avail_out = piece;
      while (s.avail_out > 0) {
        if (s.block_state == ISAL_BLOCK_FINISH || !Step()) {
          return false;
        }
      }
      out += piece;
      n -= piece;
    }
    return true;
  }

  // True when the deflate data end here and are followed by the four bytes
  // of the stored checksum, which end the image data; the sum is then kept
  // for StoredSum.
  bool AtEnd() {
    inflate_state& s = *state_;
    std::uint8_t spare = 0;
    s.next_out = &spare;
    s.avail_out = 1;
    while (s.block_state != ISAL_BLOCK_FINISH) {
      if (!Step() || s.avail_out == 0) {
        return false;  // broken, or more data than the picture holds
      }
    }
    // The inflater's bit buffer holds the rest of the last deflate byte and
    // then whole bytes after the deflate data, the first of the sum.
    if (s.read_in_length < 0 || s.tmp_in_size != 0) {
      return false;
    }
    std::uint8_t sum[4] = {};
    std::size_t got = 0;
    std::uint64_t bits = s.read_in >> (s.read_in_length % 8);
    for (std::int32_t left = s.read_in_length / 8; left > 0; --left, bits >>= 8) {
      if (got == sizeof sum) {
        return false;  // more bytes than the sum
      }
      sum[got++] = static_cast<std::uint8_t>(bits);
    }
    if (!Take(sum + got, sizeof sum - got) || s.avail_in != 0) {
      return false;
    }
    for (std::size_t k = next_; k < spans_.size(); ++k) {
      if (spans_[k].size != 0) {
        return false;  // image data after the stream
      }
    }
    storedSum_ = Be32(sum);
    return true;
  }

  // The Adler-32 stored after the stream, once AtEnd held.
  [[nodiscard]] std::uint32_t StoredSum() const { return storedSum_; }

 private:
  // One call of the inflater, given the next chunk's body when the last is
  // used up; false when the stream is broken or no step forward is possible.
  bool Step() {
    inflate_state& s = *state_;
    if (s.avail_in == 0 && next_ < spans_.size()) {
      s.next_in = const_cast<std::uint8_t*>(spans_[next_].data);
      s.avail_in = spans_[next_].size;
      ++next_;
    }
    const std::uint32_t in = s.avail_in, out = s.avail_out;
    const std::uint32_t finished = s.block_state == ISAL_BLOCK_FINISH;
    if (isal_inflate(&s) != ISAL_DECOMP_OK) {
      return false;
    }
    return s.avail_in != in || s.avail_out != out || (s.block_state == ISAL_BLOCK_FINISH) != (finished != 0);
  }

  // The next n bytes of the image data as they lie, past the inflater (the
  // zlib header and sum, which chunks may split anywhere); false when the
  // image data end first.
  bool Take(std::uint8_t* out, std::size_t n) {
    inflate_state& s = *state_;
    while (n > 0) {
      if (s.avail_in == 0) {
        if (next_ == spans_.size()) {
          return false;
        }
        s.next_in = const_cast<std::uint8_t*>(spans_[next_].data);
        s.avail_in = spans_[next_].size;
        ++next_;
        continue;
      }
      *out++ = *s.next_in++;
      --s.avail_in;
      --n;
    }
    return true;
  }

  std::vector<Span> spans_;
  std::size_t next_ = 0;
  std::unique_ptr<inflate_state> state_;
  std::uint32_t storedSum_ = 0;
};

// The CRCs of the IDAT chunks, checked a share at a time by the thread that
// unfilters, while the inflater works on the same chunks: a bad CRC is found
// before the picture is handed over, without holding up the inflating. A
// chunk inflated before its CRC is checked does no harm: the inflater judges
// hostile data with or without a sound CRC.
class ChunkCrcs {
 public:
  explicit ChunkCrcs(const std::vector<Span>& spans) : spans_(spans) {
    for (const Span& span : spans_) {
      total_ += std::size_t{span.size} + 4;
    }
  }

  // Checks until about share of the total chunk bytes are done.
  void CheckUpTo(std::size_t share) {
    while (ok_ && next_ < spans_.size() && done_ < share) {
      const Span& span = spans_[next_];
      // A chunk's CRC covers its type, the four bytes before its body.
      const std::uint8_t* from = span.data - 4;
      const std::size_t length = std::size_t{span.size} + 4;
      const std::size_t piece = std::min(length - at_, std::max<std::size_t>(share - done_, kMinPiece));
      crc_ = crc32_gzip_refl(crc_, from + at_, piece);
      at_ += piece;
      done_ += piece;
      if (at_ == length) {
        ok_ = crc_ == Be32(span.data + span.size);
        crc_ = 0;
        at_ = 0;
        ++next_;
      }
    }
  }

  // True when every chunk's CRC holds.
  bool AllHold() {
    CheckUpTo(total_);
    return ok_;
  }

  [[nodiscard]] std::size_t Total() const { return total_; }

 private:
  // Not worth a call for less.
  static constexpr std::size_t kMinPiece = 4096;

  const std::vector<Span>& spans_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::size_t next_ = 0;  // the chunk being checked
  std::size_t at_ = 0;    // bytes of it done
  std::uint32_t crc_ = 0;
  bool ok_ = true;
};

// Rows from the top in bands: the inflater fills a band, the rows of a band
// are summed, unfiltered and handed to the target. Large pictures inflate on
// a second thread, a few bands ahead of the unfiltering, which also checks the
// chunks' CRCs a share per band.
class Bands {
 public:
  static constexpr std::size_t kBandBytes = std::size_t{128} << 10;
  static constexpr std::uint32_t kRing = 4;  // bands in flight
  // Smaller pictures are not worth a thread.
  static constexpr std::size_t kThreadFrom = std::size_t{1} << 20;
  static constexpr std::size_t kRingLimit = std::size_t{16} << 20;

  Bands(const Header& header, Inflater& inflater)
      : header_(header),
        inflater_(inflater),
        crcs_(inflater.Spans()),
        rowBytes_(static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.channels)),
        rowsPerBand_(
            static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / (rowBytes_ + 1), 1, header.height))),
        bandCount_((header.height + rowsPerBand_ - 1) / rowsPerBand_) {}

  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;

  ~Bands() {
    if (worker_.joinable()) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
      }
      changed_.notify_all();
      worker_.join();
    }
  }

  Outcome Run(Target& target, bool secondThread) {
    const std::size_t total = (rowBytes_ + 1) * header_.height;
    // Rows so wide that a few bands would be a large block are inflated
    // here, one band at a time.
    const std::size_t fits = kRingLimit / BandStride();
    const std::uint32_t ring =
        secondThread && total >= kThreadFrom && fits >= 2 ? std::min<std::size_t>({kRing, bandCount_, fits}) : 1;
    try {
      // A spare byte after each band and row, read by the four-byte loads.
      ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(ring * (BandStride() + 1) + 1);
      above_ = std::make_unique<std::uint8_t[]>(rowBytes_ + 1);
      if (!Fused()) {
        row_ = std::make_unique<std::uint8_t[]>(rowBytes_ + 1);
      }
    } catch (const std::bad_alloc&) {
      return Outcome::noMemory;
    }
    ringSize_ = ring;
    if (ring > 1) {
      try {
        worker_ = std::thread([this] { Produce(); });
      } catch (const std::system_error&) {
        ringSize_ = 1;  // no thread to be had: inflate here
      }
    }
    std::uint32_t adler = 1;
    for (std::uint32_t band = 0; band < bandCount_; ++band) {
      crcs_.CheckUpTo(crcs_.Total() / bandCount_ * band);
      const std::uint8_t* rows = worker_.joinable() ? Await(band) : FillHere(band);
      if (rows == nullptr) {
        return Outcome::other;
      }
      adler = isal_adler32(adler, rows, static_cast<std::uint64_t>(RowsOf(band)) * (rowBytes_ + 1));
      const Outcome outcome = Deliver(band, rows, target);
      if (worker_.joinable()) {
        Release(band);
      }
      if (outcome != Outcome::decoded) {
        return outcome;
      }
    }
    bool ended = false;
    if (worker_.joinable()) {
      worker_.join();
      ended = producerOk_;
    } else {
      ended = inflater_.AtEnd();
    }
    return ended && inflater_.StoredSum() == adler && crcs_.AllHold() ? Outcome::decoded : Outcome::other;
  }

 private:
  // RGB rows go straight into the target; RGBA rows through row_.
  [[nodiscard]] bool Fused() const { return kFusedBgr && header_.channels == 3; }
  [[nodiscard]] std::size_t BandStride() const { return static_cast<std::size_t>(rowsPerBand_) * (rowBytes_ + 1); }
  [[nodiscard]] std::uint8_t* Slot(std::uint32_t band) const {
    return ring_.get() + (band % ringSize_) * (BandStride() + 1);
  }
  [[nodiscard]] std::uint32_t RowsOf(std::uint32_t band) const {
    return std::min(rowsPerBand_, header_.height - band * rowsPerBand_);
  }

  bool FillBand(std::uint32_t band) {
    return inflater_.Fill(Slot(band), static_cast<std::size_t>(RowsOf(band)) * (rowBytes_ + 1));
  }

  const std::uint8_t* FillHere(std::uint32_t band) { return FillBand(band) ? Slot(band) : nullptr; }

  // The second thread: fills the bands in turn while there is room in the
  // ring, then checks the end of the stream.
  void Produce() {
    bool ok = true;
    for (std::uint32_t band = 0; band < bandCount_ && ok; ++band) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || band - released_ < ringSize_; });
        if (quit_) {
          return;
        }
      }
      ok = FillBand(band);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
          filled_ = band + 1;
        } else {
          broken_ = true;
        }
      }
      changed_.notify_all();
    }
    producerOk_ = ok && inflater_.AtEnd();
  }

  // The rows of a band once the second thread has filled it; nullptr when
  // the stream broke first.
  const std::uint8_t* Await(std::uint32_t band) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return broken_ || filled_ > band; });
    return filled_ > band ? Slot(band) : nullptr;
  }

  void Release(std::uint32_t band) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = band + 1;
    }
    changed_.notify_all();
  }

  // Unfilters the rows of a band and writes them to the target.
  Outcome Deliver(std::uint32_t band, const std::uint8_t* rows, Target& target) {
    const std::uint32_t first = band * rowsPerBand_;
    for (std::uint32_t i = 0; i < RowsOf(band); ++i) {
      const std::uint8_t* in = rows + static_cast<std::size_t>(i) * (rowBytes_ + 1);
      const std::uint32_t y = first + i;
      if (Fused()) {
        // Straight into the target's row, from its row above; two rows at
        // once where the band has them.
        const std::uint8_t* above = y == 0 ? above_.get() : target.Row(y - 1);
        const std::uint8_t* next = in + rowBytes_ + 1;
        if (i + 1 < RowsOf(band) &&
            UnfilterBgrPair(in[0], next[0], target.Row(y), in + 1, above, target.Row(y + 1), next + 1, header_.width)) {
          if (target.RowDone(y + 1)) {
            return Outcome::stopped;
          }
          ++i;
          if (target.RowDone(y + 2)) {
            return Outcome::stopped;
          }
          continue;
        }
        if (!UnfilterBgr(in[0], target.Row(y), in + 1, above, header_.width)) {
          return Outcome::other;
        }
        if (target.RowDone(y + 1)) {
          return Outcome::stopped;
        }
        continue;
      }
      const bool known = header_.channels == 3 ? Unfilter<3>(in[0], row_.get(), in + 1, above_.get(), rowBytes_)
                                               : Unfilter<4>(in[0], row_.get(), in + 1, above_.get(), rowBytes_);
      if (!known) {
        return Outcome::other;
      }
      WriteBgr(row_.get(), target.Row(y));
      if (target.RowDone(y + 1)) {
        return Outcome::stopped;
      }
      std::swap(row_, above_);
    }
    return Outcome::decoded;
  }

  void WriteBgr(const std::uint8_t* in, std::uint8_t* out) const {
    const std::uint32_t width = header_.width;
    if (header_.channels == 3) {
      for (std::uint32_t x = 0; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    } else {
      for (std::uint32_t x = OverWhitePairs(in, out, width); x < width; ++x) {
        const unsigned a = in[4 * x + 3];
        out[3 * x] = spi::OverWhite(in[4 * x + 2], a);
        out[3 * x + 1] = spi::OverWhite(in[4 * x + 1], a);
        out[3 * x + 2] = spi::OverWhite(in[4 * x], a);
      }
    }
  }

  const Header header_;
  Inflater& inflater_;
  ChunkCrcs crcs_;
  const std::size_t rowBytes_;
  const std::uint32_t rowsPerBand_;
  const std::uint32_t bandCount_;
  std::uint32_t ringSize_ = 1;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::unique_ptr<std::uint8_t[]> above_;  // the unfiltered row above (zeros above the first)
  std::unique_ptr<std::uint8_t[]> row_;

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t filled_ = 0;    // bands the second thread has filled
  std::uint32_t released_ = 0;  // bands unfiltered, their room free again
  bool broken_ = false;
  bool quit_ = false;
  bool producerOk_ = false;  // read after the join
};

}  // namespace

Outcome Decode(const std::uint8_t* data, std::size_t size, bool (*allowed)(std::uint64_t, std::uint64_t),
               Target& target, bool secondThread) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) {
    return Outcome::other;
  }
  // Walks the chunks up to the end of the first run of IDAT chunks.
  Header header;
  std::vector<Span> spans;
  std::size_t pos = 8;
  bool headerSeen = false;
  bool densitySeen = false;
  for (;;) {
    if (size - pos < 12) {
      return Outcome::other;  // ends inside a chunk
    }
    const std::uint32_t length = Be32(data + pos);
    const std::uint8_t* type = data + pos + 4;
    if (length > 0x7FFFFFFFu || size - pos - 12 < length) {
      return Outcome::other;
    }
    const std::uint8_t* body = data + pos + 8;
    // The image data's CRCs are checked while they are inflated (ChunkCrcs).
    const bool imageData = headerSeen && Is(type, "IDAT");
    if (!imageData && crc32_gzip_refl(0, type, std::uint64_t{length} + 4) != Be32(body + length)) {
      return Outcome::other;
    }
    if (!headerSeen) {
      if (!Is(type, "IHDR") || length != 13) {
        return Outcome::other;
      }
      header.width = Be32(body);
      header.height = Be32(body + 4);
      const int depth = body[8], colour = body[9];
      if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFFu || header.height > 0x7FFFFFFFu ||
          depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return Outcome::other;
      }
      header.channels = colour == 6 ? 4 : 3;
      headerSeen = true;
    } else if (imageData) {
      try {
        spans.push_back({body, length});
      } catch (const std::bad_alloc&) {
        return Outcome::noMemory;
      }
    } else if (!spans.empty()) {
      break;  // the run of image data is over
    } else if (Is(type, "PLTE")) {
      // A suggested palette for a colour picture: libpng accepts a whole
      // number of entries, at most 256.
      if (length % 3 != 0 || length == 0 || length > 3 * 256) {
        return Outcome::other;
      }
    } else if (!PassOver(type)) {
      return Outcome::other;
    } else if (Is(type, "pHYs") && length == 9 && !densitySeen) {
      // libpng keeps the first, of the right length.
      densitySeen = true;
      header.xPerMetre = Be32(body);
      header.yPerMetre = Be32(body + 4);
      header.perMetre = body[8] == 1;
    }
    pos += 12 + std::size_t{length};
    if (pos == size) {
      if (spans.empty()) {
        return Outcome::other;
      }
      break;
    }
  }
  if (!allowed(header.width, header.height)) {
    return Outcome::tooLarge;
  }
  Inflater inflater(std::move(spans));
  if (!inflater.Init()) {
    return Outcome::noMemory;
  }
  if (!inflater.HeaderHolds()) {
    return Outcome::other;
  }
  if (!target.Start(header)) {
    return Outcome::noMemory;
  }
  Bands bands(header, inflater);
  return bands.Run(target, secondThread);
}

}  // namespace pngfast
