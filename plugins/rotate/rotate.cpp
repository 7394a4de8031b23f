// rotate.hrp: quarter turns to the left and right, upside-down flip and
// left-right mirror of 1-, 4-, 8- and 24-bit images.
//
// Every command copies the source info block (header and colour table) into
// a new block, allocates a zero-filled pixel block and moves the pixels into
// it. Pixels of 1 and 4 bits are ORed into the zeroed result, so every
// destination bit is set from exactly one source pixel and the row padding
// stays 0.
#include <huetrim/retouch.h>

#include <cstdint>
#include <cstring>

namespace {

using Header = HueTrimBitmapInfoHeader;

constexpr std::size_t kHeaderSize = 40;

std::uint64_t Stride(std::int64_t width, std::uint32_t bits) {
  return HueTrimRowStride(width, bits);
}

// Reads pixel c of a row as a value of bits bits (24-bit pixels as one
// number, blue in the low byte).
std::uint32_t GetPixel(const std::uint8_t* row, std::int64_t c, unsigned bits) {
  switch (bits) {
    case 1:
      return (row[c / 8] >> (7 - c % 8)) & 1u;
    case 4:
      return c % 2 == 0 ? row[c / 2] >> 4 : row[c / 2] & 0x0Fu;
    case 8:
      return row[c];
    default:
      return row[3 * c] | (row[3 * c + 1] << 8) | (static_cast<std::uint32_t>(row[3 * c + 2]) << 16);
  }
}

// Places a value read by GetPixel at pixel c of a zero-filled row.
void PutPixel(std::uint8_t* row, std::int64_t c, unsigned bits, std::uint32_t v) {
  switch (bits) {
    case 1:
      row[c / 8] |= static_cast<std::uint8_t>(v << (7 - c % 8));
      break;
    case 4:
      row[c / 2] |= static_cast<std::uint8_t>(c % 2 == 0 ? v << 4 : v);
      break;
    case 8:
      row[c] = static_cast<std::uint8_t>(v);
      break;
    default:
      row[3 * c] = static_cast<std::uint8_t>(v);
      row[3 * c + 1] = static_cast<std::uint8_t>(v >> 8);
      row[3 * c + 2] = static_cast<std::uint8_t>(v >> 16);
      break;
  }
}

bool MovesPixels(unsigned bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24;
}

enum class Op { Left, Right, Flip, Mirror };

// Frees the blocks it holds unless they were handed on.
struct Pending {
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  ~Pending() {
    GlobalFree(info);
    GlobalFree(bits);
  }
};

std::int32_t Run(Op op, HGLOBAL* sourceInfo, HGLOBAL* sourceBits, HGLOBAL* newInfo, HGLOBAL* newBits) {
  if (sourceInfo == nullptr || sourceBits == nullptr || newInfo == nullptr || newBits == nullptr) {
    return HRP_REFUSED;
  }
  const HGLOBAL srcInfo = *sourceInfo;
  const HGLOBAL srcBits = *sourceBits;
  const std::size_t infoSize = GlobalSize(srcInfo);
  if (infoSize < kHeaderSize) {
    return HRP_REFUSED;
  }
  Header h;
  std::memcpy(&h, GlobalLock(srcInfo), kHeaderSize);
  GlobalUnlock(srcInfo);
  if (h.biCompression != 0) {
    return HRP_REFUSED;
  }
  const std::int64_t w = h.biWidth > 0 ? h.biWidth : 0;
  const std::int64_t ht = h.biHeight > 0 ? h.biHeight : 0;
  const unsigned bits = h.biBitCount;
  const std::uint64_t srcStride = Stride(w, bits);
  // The source rows must all be there; a short block would be read past its end.
  if (GlobalSize(srcBits) < srcStride * static_cast<std::uint64_t>(ht)) {
    return HRP_REFUSED;
  }
  const bool turn = op == Op::Left || op == Op::Right;
  const std::uint64_t dstStride = turn ? Stride(ht, bits) : srcStride;
  const std::uint64_t dstRows = turn ? static_cast<std::uint64_t>(w) : static_cast<std::uint64_t>(ht);

  Pending out;
  out.info = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, infoSize);
  out.bits = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<std::size_t>(dstStride * dstRows));
  if (out.info == nullptr || out.bits == nullptr) {
    return HRP_REFUSED;
  }

  auto* info = static_cast<std::uint8_t*>(GlobalLock(out.info));
  std::memcpy(info, GlobalLock(srcInfo), infoSize);
  GlobalUnlock(srcInfo);
  if (turn) {
    Header t = h;
    t.biWidth = h.biHeight;
    t.biHeight = h.biWidth;
    t.biSizeImage = 0;
    std::memcpy(info, &t, kHeaderSize);
  }
  GlobalUnlock(out.info);

  const auto* src = static_cast<const std::uint8_t*>(GlobalLock(srcBits));
  auto* dst = static_cast<std::uint8_t*>(GlobalLock(out.bits));
  if (op == Op::Flip) {
    // Whole rows, padding included, so every bit depth is handled.
    for (std::int64_t r = 0; r < ht; ++r) {
      std::memcpy(dst + static_cast<std::uint64_t>(ht - 1 - r) * srcStride,
                  src + static_cast<std::uint64_t>(r) * srcStride, srcStride);
    }
  } else if (MovesPixels(bits)) {
    for (std::int64_t r = 0; r < ht; ++r) {
      const std::uint8_t* srow = src + static_cast<std::uint64_t>(r) * srcStride;
      for (std::int64_t c = 0; c < w; ++c) {
        const std::uint32_t v = GetPixel(srow, c, bits);
        switch (op) {
          case Op::Left:  // (r, c) -> (row c, column H - 1 - r)
            PutPixel(dst + static_cast<std::uint64_t>(c) * dstStride, ht - 1 - r, bits, v);
            break;
          case Op::Right:  // (r, c) -> (row W - 1 - c, column r)
            PutPixel(dst + static_cast<std::uint64_t>(w - 1 - c) * dstStride, r, bits, v);
            break;
          default:  // mirror: (r, c) -> (r, W - 1 - c)
            PutPixel(dst + static_cast<std::uint64_t>(r) * dstStride, w - 1 - c, bits, v);
            break;
        }
      }
    }
  }
  GlobalUnlock(out.bits);
  GlobalUnlock(srcBits);

  *newInfo = out.info;
  *newBits = out.bits;
  out.info = nullptr;
  out.bits = nullptr;
  return HRP_OK;
}

// CP932 texts of the information function.
constexpr const char kVersion[] = HRP_INTERFACE_VERSION;
// "回転反転プラグイン Ver1.0"
constexpr const char kDescription[] =
    "\x89\xF1\x93\x5D\x94\xBD\x93\x5D\x83\x76\x83\x89\x83\x4F\x83\x43\x83\x93"
    " Ver1.0";
constexpr const char kSubmenu[] = "\x89\xF1\x93\x5D\x94\xBD\x93\x5D";  // "回転反転"
constexpr const char kRotLeft[] = "\x8D\xB6\x89\xF1\x93\x5D";          // "左回転"
constexpr const char kRotRight[] = "\x89\x45\x89\xF1\x93\x5D";         // "右回転"
constexpr const char kFlip[] = "\x8F\xE3\x89\xBA\x94\xBD\x93\x5D";     // "上下反転"
constexpr const char kMirror[] = "\x8D\xB6\x89\x45\x94\xBD\x93\x5D";   // "左右反転"

}  // namespace

extern "C" {

HRP_API int32_t GETPLUGININFO(int32_t index, char* buffer, int32_t size) {
  const char* text = nullptr;
  switch (index) {
    case 0:
      text = kVersion;
      break;
    case 1:
      text = kDescription;
      break;
    case 2:
      text = kSubmenu;
      break;
    case 3:
      return 4;
    case 4:
      text = kRotLeft;
      break;
    case 5:
      text = kRotRight;
      break;
    case 6:
      text = kFlip;
      break;
    case 7:
      text = kMirror;
      break;
    default:
      return 0;
  }
  return HrpCopyText(text, buffer, size);
}

HRP_API int32_t ROTLEFT(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(Op::Left, si, sb, ni, nb);
}

HRP_API int32_t ROTRIGHT(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(Op::Right, si, sb, ni, nb);
}

HRP_API int32_t FLIP(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(Op::Flip, si, sb, ni, nb);
}

HRP_API int32_t MIRROR(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(Op::Mirror, si, sb, ni, nb);
}

HRP_EXPORT_INFO(GETPLUGININFO)
HRP_EXPORT_COMMAND(2, ROTLEFT)
HRP_EXPORT_COMMAND(3, ROTRIGHT)
HRP_EXPORT_COMMAND(4, FLIP)
HRP_EXPORT_COMMAND(5, MIRROR)

}  // extern "C"
