// A small import plug-in for the host's tests. It accepts data that begin
// with "FAKE" and hands over the picture named by the next byte, good or
// broken in one particular way. Compile-time switches give it another
// version text or leave an entry point out.
#include "plugins/import/common/spi_support.h"

#include <atomic>
#include <cstring>

#ifndef FAKE_VERSION
#define FAKE_VERSION "00IN"
#endif
#ifndef FAKE_NAME
#define FAKE_NAME "FAKE"
#endif

namespace {

std::atomic<std::int32_t> threadLimit{0};

// The description is one literal joined from two; the parentheses say so.
const char* const kInfo[] = {FAKE_VERSION, ("Fake plug-in " FAKE_NAME), "*.fake", FAKE_NAME};

bool Recognise(const std::uint8_t* head, std::size_t n) {
  return n >= 4 && std::memcmp(head, "FAKE", 4) == 0;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}

// A 2 × 2 picture: 24-bit unless the kind asks for something else.
std::int32_t Make(char kind, HGLOBAL* info, HGLOBAL* bits) {
  std::uint32_t headerSize = 40, colours = 0, infoBytes = 40, bitsBytes = 16;
  std::int32_t height = 2;
  std::uint16_t bitCount = 24;
  switch (kind) {
    case 'G':  // good
      break;
    case 'T':  // top-down rows
      height = -2;
      break;
    case 'D':  // 32 bits per pixel
      bitCount = 32;
      break;
    case 'C':  // a colour table longer than its block
      bitCount = 8;
      colours = 200;
      infoBytes = 40 + 4 * 16;
      break;
    case 'P':  // a pixel block shorter than its rows
      bitsBytes = 10;
      break;
    case 'H':  // an OS/2 header size
      headerSize = 12;
      break;
    case 'N':  // success without a pixel block
      bitsBytes = 0;
      break;
    case 'L':  // every pixel byte the thread limit the host last set
      break;
    default:
      return SUSIE_BROKEN_DATA;
  }
  HGLOBAL i = GlobalAlloc(GHND, infoBytes);
  auto* h = static_cast<std::uint8_t*>(GlobalLock(i));
  Put32(h, headerSize);
  Put32(h + 4, 2);
  Put32(h + 8, static_cast<std::uint32_t>(height));
  h[12] = 1;
  std::memcpy(h + 14, &bitCount, 2);
  Put32(h + 32, colours);
  GlobalUnlock(i);
  *info = i;
  if (kind != 'N') {
    HGLOBAL b = GlobalAlloc(GHND, bitsBytes);
    std::memset(GlobalLock(b), kind == 'L' ? threadLimit.load() : 0x40, bitsBytes);
    GlobalUnlock(b);
    *bits = b;
  }
  return SUSIE_SUCCESS;
}

[[maybe_unused]] std::int32_t Decode(const spi::Source& src, SusiePictureRecord* record, HGLOBAL* info, HGLOBAL* bits,
                                     SusieProgressCallback) {
  if (!Recognise(src.data, src.size) || src.size < 5) {
    return SUSIE_UNKNOWN_FORMAT;
  }
  if (record != nullptr) {
    spi::FillRecord(record, 2, 2, 0, 0, 24);
    return SUSIE_SUCCESS;
  }
  return src.data[4] == 'E' ? SUSIE_BROKEN_DATA : Make(static_cast<char>(src.data[4]), info, bits);
}

}  // namespace

#ifdef FAKE_NO_GETPICTURE
// Leaves GetPicture out: only the information functions are exported.
extern "C" {
SUSIE_EXPORT std::int32_t GetPluginInfo(std::int32_t number, char* buffer, std::int32_t length) {
  return spi::InfoText(kInfo, 4, number, buffer, length);
}
SUSIE_EXPORT std::int32_t IsSupported(const char*, std::uintptr_t) {
  return 1;
}
SUSIE_EXPORT std::int32_t GetPictureInfo(const char*, std::intptr_t, std::uint32_t, SusiePictureRecord*) {
  return SUSIE_NOT_IMPLEMENTED;
}
}
#else
SPI_IMPORT_EXPORTS(kInfo, Recognise, Decode)
extern "C" SUSIE_EXPORT void HuetrimSetThreadLimit(std::int32_t threads) {
  threadLimit.store(threads);
}
#endif
