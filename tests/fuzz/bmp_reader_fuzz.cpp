// Any bytes as a bitmap file and as a packed bitmap: read, and expand RLE.
// The sanitizers report any access outside a block and any leak. The same
// bytes read as a file (from memory, through a memfd) must give exactly what
// reading them from memory gives.
#include "image/bmp_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Expanding allocates stride × height bytes whatever the stream's length; a
// few bytes can ask for gigabytes, which is allowed but slows fuzzing to a
// crawl, so such headers are only read.
constexpr std::size_t kExpandLimit = std::size_t{64} << 20;

void Check(huetrim::DibReadResult result) {
  if (!result) {
    if (!result.image.empty()) {
      std::abort();
    }
    return;
  }
  bool rle = false;
  std::size_t full = 0;
  {
    const huetrim::DibLock lock(result.image);
    if (!lock) {
      std::abort();
    }
    rle = lock.header().biCompression != huetrim::kBiRgb;
    full = lock.stride() * static_cast<std::size_t>(lock.header().biHeight);
    if (!rle && lock.pixelBytes() < full) {
      std::abort();  // a plain image always holds every row
    }
  }
  if (rle && full <= kExpandLimit) {
    if (!huetrim::DecodeRle(result.image)) {
      std::abort();
    }
    huetrim::DibLock expanded(result.image);
    if (expanded.header().biCompression != huetrim::kBiRgb || expanded.pixelBytes() != full) {
      std::abort();
    }
  }
}

bool SameBlock(HGLOBAL a, HGLOBAL b) {
  return GlobalSize(a) == GlobalSize(b) &&
         (GlobalSize(a) == 0 || std::memcmp(HueTrimGlobalData(a), HueTrimGlobalData(b), GlobalSize(a)) == 0);
}

void CompareWithFile(const std::uint8_t* data, std::size_t size, const huetrim::DibReadResult& fromMemory) {
  static const int fd = memfd_create("bmp", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return;
  }
  const huetrim::DibReadResult fromFile = huetrim::ReadBmpFile("/proc/self/fd/" + std::to_string(fd));
  if (fromFile.error != fromMemory.error || (fromMemory && fromFile.headerSize != fromMemory.headerSize) ||
      !SameBlock(fromFile.image.info(), fromMemory.image.info()) ||
      !SameBlock(fromFile.image.bits(), fromMemory.image.bits())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    huetrim::DibReadResult fromMemory = huetrim::DibFromBmpImage(data, size);
    CompareWithFile(data, size, fromMemory);
    Check(std::move(fromMemory));
  }
  Check(huetrim::DibFromPacked(data, size));
  if (size > 64) {
    // A packed header with its pixels somewhere else in the input.
    Check(huetrim::DibFromPacked(data, 64, data + 64, size - 64));
  }
  return 0;
}
