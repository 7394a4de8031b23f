// dither.hrp: turns an image into a black-and-white 1-bit image by ordered
// dithering of its brightness with the 8 x 8 Bayer matrix.
//
// Brightness in thousandths is 299 R + 587 G + 114 B (0 … 255 000); its level
// is brightness / 3900 (0 … 65). A pixel becomes white when its level is at
// least the matrix threshold of its position, so level 0 is black
// everywhere, levels 64 and 65 white everywhere and a level k between them
// white on k of the 64 pixels of every 8 x 8 block.
#include <huetrim/retouch.h>

#include <cstdint>
#include <cstring>

namespace {

using Header = HueTrimBitmapInfoHeader;

constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kOutInfoSize = kHeaderSize + 2 * 4;

// Threshold of column x, row y (rows in storage order) is kBayer[x % 8][y % 8].
constexpr std::uint8_t kBayer[8][8] = {
    {1, 33, 9, 41, 3, 35, 11, 43},    {49, 17, 57, 25, 51, 19, 59, 27}, {13, 45, 5, 37, 15, 47, 7, 39},
    {61, 29, 53, 21, 63, 31, 55, 23}, {4, 36, 12, 44, 2, 34, 10, 42},   {52, 20, 60, 28, 50, 18, 58, 26},
    {16, 48, 8, 40, 14, 46, 6, 38},   {64, 32, 56, 24, 62, 30, 54, 22},
};

std::uint64_t Stride(std::int64_t width, std::uint32_t bits) {
  return HueTrimRowStride(width, bits);
}

std::uint32_t Level(std::uint32_t blue, std::uint32_t green, std::uint32_t red) {
  return (299 * red + 587 * green + 114 * blue) / 3900;
}

struct Pending {
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  ~Pending() {
    GlobalFree(info);
    GlobalFree(bits);
  }
};

std::int32_t Dither(HGLOBAL* sourceInfo, HGLOBAL* sourceBits, HGLOBAL* newInfo, HGLOBAL* newBits) {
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
  const unsigned bits = h.biBitCount;
  // Only uncompressed images of these depths cross the interface; anything
  // else is refused rather than read as something it is not.
  if (h.biCompression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24)) {
    return HRP_REFUSED;
  }
  const std::int64_t w = h.biWidth > 0 ? h.biWidth : 0;
  const std::int64_t ht = h.biHeight > 0 ? h.biHeight : 0;
  const std::uint64_t srcStride = Stride(w, bits);
  const std::uint64_t dstStride = Stride(w, 1);
  if (GlobalSize(srcBits) < srcStride * static_cast<std::uint64_t>(ht) ||
      dstStride * static_cast<std::uint64_t>(ht) > 0xFFFFFFFFu) {
    return HRP_REFUSED;
  }

  Header out = h;
  out.biBitCount = 1;
  out.biSizeImage = static_cast<std::uint32_t>(dstStride * static_cast<std::uint64_t>(ht));
  out.biClrUsed = 0;
  out.biClrImportant = 0;

  Pending result;
  result.info = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kOutInfoSize);
  // Zero-filled, so the row padding of the result is always 0.
  result.bits = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, out.biSizeImage);
  if (result.info == nullptr || result.bits == nullptr) {
    return HRP_REFUSED;
  }
  auto* info = static_cast<std::uint8_t*>(GlobalLock(result.info));
  if (info == nullptr) {
    return HRP_REFUSED;
  }
  std::memcpy(info, &out, kHeaderSize);
  static constexpr std::uint8_t kTable[8] = {0, 0, 0, 0, 255, 255, 255, 0};  // black, white
  std::memcpy(info + kHeaderSize, kTable, sizeof kTable);
  GlobalUnlock(result.info);

  const auto* srcTable = static_cast<const std::uint8_t*>(GlobalLock(srcInfo)) + kHeaderSize;
  // Entries that are really in the block; an index past them counts as black.
  const std::uint64_t tableEntries = (infoSize - kHeaderSize) / 4;
  const auto* src = static_cast<const std::uint8_t*>(GlobalLock(srcBits));
  auto* dst = static_cast<std::uint8_t*>(GlobalLock(result.bits));
  for (std::int64_t y = 0; y < ht; ++y) {
    const std::uint8_t* s = src + static_cast<std::uint64_t>(y) * srcStride;
    std::uint8_t* d = dst + static_cast<std::uint64_t>(y) * dstStride;
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint32_t level = 0;
      if (bits == 24) {
        level = Level(s[3 * x], s[3 * x + 1], s[3 * x + 2]);
      } else {
        std::uint32_t index = 0;
        if (bits == 1) {
          index = (s[x / 8] >> (7 - x % 8)) & 1u;
        } else if (bits == 4) {
          index = x % 2 == 0 ? s[x / 2] >> 4 : s[x / 2] & 0x0Fu;
        } else {
          index = s[x];
        }
        if (index < tableEntries) {
          const std::uint8_t* e = srcTable + 4 * index;
          level = Level(e[0], e[1], e[2]);
        }
      }
      if (level >= kBayer[x % 8][y % 8]) {
        d[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
  }
  GlobalUnlock(result.bits);
  GlobalUnlock(srcBits);
  GlobalUnlock(srcInfo);

  *newInfo = result.info;
  *newBits = result.bits;
  result.info = nullptr;
  result.bits = nullptr;
  return HRP_OK;
}

constexpr const char kVersion[] = HRP_INTERFACE_VERSION;
// "ディザ２値化プラグイン ver 1.2"
constexpr const char kDescription[] =
    "\x83\x66\x83\x42\x83\x55\x82\x51\x92\x6C\x89\xBB\x83\x76\x83\x89\x83\x4F\x83\x43\x83\x93"
    " ver 1.2";
constexpr const char kCaption[] = "\x83\x66\x83\x42\x83\x55\x82\x51\x92\x6C\x89\xBB";  // "ディザ２値化"

}  // namespace

extern "C" {

HRP_API int32_t GETPLUGININFO(int32_t index, char* buffer, int32_t size) {
  switch (index) {
    case 0:
      return HrpCopyText(kVersion, buffer, size);
    case 1:
      return HrpCopyText(kDescription, buffer, size);
    case 2:
    case 4:
      return HrpCopyText(kCaption, buffer, size);
    case 3:
      return 1;
    default:
      return 0;
  }
}

HRP_API int32_t DITHERS(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Dither(si, sb, ni, nb);
}

HRP_EXPORT_INFO(GETPLUGININFO)
HRP_EXPORT_COMMAND(2, DITHERS)

}  // extern "C"
