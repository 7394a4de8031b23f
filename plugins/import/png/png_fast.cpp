#include "plugins/import/png/png_fast.h"

#include <libdeflate.h>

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

inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;  // |p - a| with p = a + b - c
  const int pb = a > c ? a - c : c - a;
  const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filter of one row in place; prev is the unfiltered row above
// (zeros for the first). False for an unknown filter type.
template <int BPP>
bool Unfilter(int filter, std::uint8_t* __restrict row, const std::uint8_t* __restrict prev, std::size_t n) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = BPP; i < n; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - BPP]);
      }
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      }
      return true;
    case 3:
      for (std::size_t i = 0; i < BPP; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
      }
      for (std::size_t i = BPP; i < n; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - BPP] + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < BPP; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);  // Paeth(0, b, 0) = b
      }
      for (std::size_t i = BPP; i < n; i += BPP) {
        // The channels of a pixel depend only on the pixel before: BPP
        // independent chains, written out so the compiler interleaves them.
        for (int k = 0; k < BPP; ++k) {
          row[i + k] = static_cast<std::uint8_t>(row[i + k] + Paeth(row[i + k - BPP], prev[i + k], prev[i + k - BPP]));
        }
      }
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

  // Unfiltered rows are moved down over their filter bytes, in place.
  std::vector<std::uint8_t> zeros(rowBytes, 0);
  const std::uint8_t* prev = zeros.data();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* const in = raw.get() + static_cast<std::size_t>(y) * (rowBytes + 1);
    const int filter = in[0];
    std::uint8_t* const out = raw.get() + static_cast<std::size_t>(y) * rowBytes;
    std::memmove(out, in + 1, rowBytes);
    const bool known = picture.channels == 3 ? Unfilter<3>(filter, out, prev, rowBytes)
                                             : Unfilter<4>(filter, out, prev, rowBytes);
    if (!known) {
      return Outcome::other;
    }
    prev = out;
  }
  picture.pixels = std::move(raw);
  return Outcome::decoded;
}

}  // namespace pngfast
