// libFuzzer target over one of our plug-ins, compiled in: import plug-ins
// get IsSupported, GetPictureInfo and GetPicture on memory input, and every
// picture they hand over is checked against the image model; the archive
// plug-in lists the input and extracts each listed member from memory.
#include <huetrim/globalmem.h>
#include <huetrim/susie.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
std::int32_t IsSupported(const char* name, std::uintptr_t fdOrAddress);
#ifdef HUETRIM_FUZZ_ARCHIVE
std::int32_t GetArchiveInfo(const char* source, std::intptr_t len, std::uint32_t flags, HGLOBAL* listing);
std::int32_t GetFile(const char* source, std::intptr_t len, HGLOBAL* member, std::uint32_t flags,
                     SusieProgressCallback progress, std::intptr_t data);
#else
std::int32_t GetPictureInfo(const char* source, std::intptr_t len, std::uint32_t flags, SusiePictureRecord* record);
std::int32_t GetPicture(const char* source, std::intptr_t len, std::uint32_t flags, HGLOBAL* info, HGLOBAL* pixels,
                        SusieProgressCallback progress, std::intptr_t data);
#endif
}

namespace {

// A delivered picture must fit the blocks it came in.
[[maybe_unused]] void CheckPicture(HGLOBAL info, HGLOBAL bits) {
  if (GlobalSize(info) < 40) {
    std::abort();
  }
  const auto* h = static_cast<const std::uint8_t*>(GlobalLock(info));
  std::int32_t width = 0, height = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t colours = 0;
  std::memcpy(&width, h + 4, 4);
  std::memcpy(&height, h + 8, 4);
  std::memcpy(&bitCount, h + 14, 2);
  std::memcpy(&colours, h + 32, 4);
  GlobalUnlock(info);
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
  if (width <= 0 || height <= 0 || (bitCount != 8 && bitCount != 24) || colours > 256 ||
      GlobalSize(info) < 40 + 4 * static_cast<std::uint64_t>(colours) ||
      GlobalSize(bits) < stride * static_cast<std::uint64_t>(height)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> head(SUSIE_HEAD_BYTES, 0);
  std::memcpy(head.data(), data, size < head.size() ? size : head.size());
  IsSupported("fuzz", reinterpret_cast<std::uintptr_t>(head.data()));
  // A copy of its own, so that reads past the end are caught.
  std::vector<std::uint8_t> input(data, data + size);
  const char* source = reinterpret_cast<const char*>(input.data());
  const auto len = static_cast<std::intptr_t>(size);
#ifdef HUETRIM_FUZZ_ARCHIVE
  HGLOBAL listing = nullptr;
  if (size > 0 && GetArchiveInfo(source, len, SUSIE_SOURCE_MEMORY, &listing) == SUSIE_SUCCESS) {
    const std::size_t count = GlobalSize(listing) / sizeof(SusieMemberRecord);
    const auto* records = static_cast<const SusieMemberRecord*>(GlobalLock(listing));
    for (std::size_t i = 0; i < count && i < 16 && records[i].method[0] != 0; ++i) {
      HGLOBAL member = nullptr;
      if (GetFile(source + records[i].position, static_cast<std::intptr_t>(records[i].size), &member,
                  SUSIE_OUTPUT_MEMORY | SUSIE_SOURCE_MEMORY, nullptr, 0) == SUSIE_SUCCESS) {
        GlobalFree(member);
      }
    }
    GlobalUnlock(listing);
    GlobalFree(listing);
  }
#else
  SusiePictureRecord record{};
  GetPictureInfo(source, len, SUSIE_SOURCE_MEMORY, &record);
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  if (GetPicture(source, len, SUSIE_SOURCE_MEMORY, &info, &bits, nullptr, 0) == SUSIE_SUCCESS) {
    CheckPicture(info, bits);
    GlobalFree(info);
    GlobalFree(bits);
  }
#endif
  return 0;
}
