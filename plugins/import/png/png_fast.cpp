#include "plugins/import/png/png_fast.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <new>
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
// byte after a row of the buffer (the next filter byte or row, or the spare
// byte at the end) is read but never used, and the byte written after a
// pixel is the next pixel's place or, after the last, a byte of this row's
// filtered data that has been read already.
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
      a = _mm_and_si128(_mm_add_epi16(x, a), low);
    } else if constexpr (FILTER == 3) {  // Average
      a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, load(prev + i)), 1)), low);
    } else {
      a = _mm_and_si128(_mm_add_epi16(x, PaethPredictor(a, load(prev + i), c)), low);
      c = load(prev + i);
    }
    const std::int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(a, zero));
    std::memcpy(dst + i, &out, 4);
  }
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
#endif

// Undoes the filter of one row from src into dst; prev is the unfiltered row
// above (zeros for the first). dst may lie before src in the same buffer
// (the row moves down over the filter bytes): each byte is read before
// anything is written over it. False for an unknown filter type.
template <int BPP>
bool Unfilter(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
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

}  // namespace

Outcome Decode(const std::uint8_t* data, std::size_t size, bool (*allowed)(std::uint64_t, std::uint64_t),
               Picture& picture) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) {
    return Outcome::other;
  }
  // Walks the chunks up to the end of the first run of IDAT chunks.
  std::size_t pos = 8;
  bool header = false;
  bool densitySeen = false;
  std::size_t idatStart = 0;  // offset of the first IDAT chunk
  std::size_t idatBytes = 0;
  std::size_t idatEnd = 0;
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
    if (libdeflate_crc32(0, type, length + 4) != Be32(body + length)) {
      return Outcome::other;
    }
    if (!header) {
      if (!Is(type, "IHDR") || length != 13) {
        return Outcome::other;
      }
      picture.width = Be32(body);
      picture.height = Be32(body + 4);
      const int depth = body[8], colour = body[9];
      if (picture.width == 0 || picture.height == 0 || picture.width > 0x7FFFFFFFu || picture.height > 0x7FFFFFFFu ||
          depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return Outcome::other;
      }
      picture.channels = colour == 6 ? 4 : 3;
      header = true;
    } else if (Is(type, "IDAT")) {
      if (idatStart == 0) {
        idatStart = pos;
      }
      idatBytes += length;
    } else if (idatStart != 0) {
      idatEnd = pos;  // the run of image data is over
      break;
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
      picture.xPerMetre = Be32(body);
      picture.yPerMetre = Be32(body + 4);
      picture.perMetre = body[8] == 1;
    }
    pos += 12 + std::size_t{length};
    if (pos == size) {
      if (idatStart == 0) {
        return Outcome::other;
      }
      idatEnd = pos;
      break;
    }
  }
  if (!allowed(picture.width, picture.height)) {
    return Outcome::tooLarge;
  }

  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels);
  const std::size_t inflated = (rowBytes + 1) * picture.height;
  // The image data in one piece: inflated where they lie when there is one
  // IDAT chunk, else gathered first.
  std::vector<std::uint8_t> gathered;
  const std::uint8_t* stream = data + idatStart + 8;
  if (idatBytes != Be32(data + idatStart)) {
    try {
      gathered.resize(idatBytes);
    } catch (const std::bad_alloc&) {
      return Outcome::noMemory;
    }
    std::size_t at = 0;
    for (std::size_t p = idatStart; p < idatEnd;) {
      const std::uint32_t length = Be32(data + p);
      std::memcpy(gathered.data() + at, data + p + 8, length);
      at += length;
      p += 12 + std::size_t{length};
    }
    stream = gathered.data();
  }
  // One byte more than the picture needs: image data that inflate to more
  // than the picture go the slow way, where libpng decides about them.
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[inflated + 1]);
  if (!raw) {
    return Outcome::noMemory;
  }
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (inflater == nullptr) {
    return Outcome::noMemory;
  }
  std::size_t produced = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress(inflater, stream, idatBytes, raw.get(), inflated + 1, &produced);
  libdeflate_free_decompressor(inflater);
  gathered = {};
  if (result != LIBDEFLATE_SUCCESS || produced != inflated) {
    return Outcome::other;
  }

  // Unfiltered rows move down over their filter bytes, in place.
  std::vector<std::uint8_t> zeros(rowBytes + 1, 0);  // + 1: pixels are read four bytes at a time
  const std::uint8_t* prev = zeros.data();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* const in = raw.get() + static_cast<std::size_t>(y) * (rowBytes + 1);
    const int filter = in[0];
    std::uint8_t* const out = raw.get() + static_cast<std::size_t>(y) * rowBytes;
    const bool known = picture.channels == 3 ? Unfilter<3>(filter, out, in + 1, prev, rowBytes)
                                             : Unfilter<4>(filter, out, in + 1, prev, rowBytes);
    if (!known) {
      return Outcome::other;
    }
    prev = out;
  }
  picture.pixels = std::move(raw);
  return Outcome::decoded;
}

}  // namespace pngfast
