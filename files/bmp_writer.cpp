#include "files/bmp_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace huetrim {

namespace {

void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

// Builds the RLE stream of a locked 4- or 8-bit pair. Rows are taken in the
// order the block holds them; no packet crosses the end of a row.
void EncodeRows(const DibLock& lock, std::vector<std::uint8_t>& out) {
  const BitmapInfoHeader& h = lock.header();
  const std::uint8_t* px = lock.pixels();
  const std::size_t end = lock.pixelBytes();
  const std::size_t stride = lock.stride();
  const std::size_t k = h.biBitCount == 4 ? 2 : 1;
  const std::size_t rowBytes =
      h.biBitCount == 4 ? (static_cast<std::size_t>(h.biWidth) + 1) / 2 : static_cast<std::size_t>(h.biWidth);
  const auto height = static_cast<std::size_t>(h.biHeight);

  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t base = row * stride;
    std::size_t s = 0;
    while (s < rowBytes) {
      std::size_t e = rowBytes - s;
      if (e >= 256) {
        e = 255;
      }
      e /= k;
      const std::size_t at = base + s;
      // A literal stretch ends before a pair of equal bytes. The byte after
      // the last one examined may lie in the padding or the next row; past
      // the end of the block it counts as different.
      std::size_t f = 0;
      while (f < e && (at + f + 1 >= end || px[at + f] != px[at + f + 1])) {
        ++f;
      }
      if (f * k > 2) {
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(f * k));
        out.insert(out.end(), px + at, px + at + f);
        if (f % 2 != 0) {
          out.push_back(0);
        }
      } else {
        f = 1;
        while (f < e && px[at + f] == px[at]) {
          ++f;
        }
        out.push_back(static_cast<std::uint8_t>(f * k));
        out.push_back(px[at]);
      }
      s += f;
    }
    out.push_back(0);
    out.push_back(row + 1 == height ? 1 : 0);
  }
}

}  // namespace

int EncodeRle(const DibImage& source, DibImage& encoded) {
  DibLock lock(source);
  if (!lock) {
    return kRleFailed;
  }
  const BitmapInfoHeader& h = lock.header();
  if (h.biBitCount != 4 && h.biBitCount != 8) {
    return kRleNotPalette;
  }
  if (h.biWidth <= 0 || h.biHeight <= 0 || h.biCompression != kBiRgb) {
    return kRleFailed;  // an encoded pair is not encoded again
  }
  const std::uint64_t fullSize = RowStride(h.biWidth, h.biBitCount) * static_cast<std::uint64_t>(h.biHeight);
  if (fullSize > lock.pixelBytes()) {
    return kRleFailed;  // the block does not hold every row
  }

  GlobalBlock info = GlobalBlock::duplicate(source.info());
  if (!info) {
    return kRleFailed;
  }
  std::vector<std::uint8_t> stream;
  try {
    stream.reserve(static_cast<std::size_t>(fullSize));
    EncodeRows(lock, stream);
  } catch (const std::bad_alloc&) {
    return kRleFailed;
  }
  if (stream.size() > std::numeric_limits<std::uint32_t>::max()) {
    return kRleFailed;
  }
  GlobalBlock bits = GlobalBlock::copyOf(stream.data(), stream.size());
  if (!bits) {
    return kRleFailed;
  }
  {
    BlockLock infoLock(info.get());
    auto* header = static_cast<BitmapInfoHeader*>(infoLock.data());
    header->biCompression = h.biBitCount == 4 ? kBiRle4 : kBiRle8;
    header->biSizeImage = static_cast<std::uint32_t>(stream.size());
  }
  encoded = DibImage(std::move(info), std::move(bits));
  return kRleEncoded;
}

namespace {

// The file header, info header and colour table of a bitmap file for a pair
// with this header and table (4-byte entries) and a pixel block of pixelBytes
// bytes, and how many of those bytes the file holds; a refusal instead when
// the pair cannot be written.
struct FileHead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t dataSize = 0;
  std::optional<WriteResult> refusal;
};

FileHead MakeHead(BitmapInfoHeader header, const std::uint8_t* table, std::uint64_t pixelBytes) {
  FileHead head;
  if (header.biWidth <= 0 || header.biHeight <= 0) {
    head.refusal = WriteResult::unsupported("not a valid image");
    return head;
  }
  const std::uint64_t entries = ColourEntries(header);
  const std::uint64_t infoSize = kInfoHeaderSize + 4 * entries;
  head.dataSize = header.biSizeImage != 0
                      ? header.biSizeImage
                      : RowStride(header.biWidth, header.biBitCount) * static_cast<std::uint64_t>(header.biHeight);
  if (head.dataSize > pixelBytes) {
    head.refusal = WriteResult::unsupported("not a valid image (the pixel block is shorter than its header says)");
    return head;
  }
  const std::uint64_t fileSize = 14 + infoSize + head.dataSize;
  if (fileSize > std::numeric_limits<std::uint32_t>::max()) {
    head.refusal = WriteResult::unsupported("the image is too large for a bitmap file");
    return head;
  }
  if (header.biCompression == kBiRgb) {
    header.biSizeImage = 0;
  }

  try {
    head.bytes.resize(static_cast<std::size_t>(14 + infoSize));
  } catch (const std::bad_alloc&) {
    head.refusal = WriteResult::fileError(std::strerror(ENOMEM));
    return head;
  }
  std::uint8_t* const b = head.bytes.data();
  b[0] = 0x42;
  b[1] = 0x4D;
  PutLe32(b + 2, static_cast<std::uint32_t>(fileSize));
  PutLe32(b + 10, static_cast<std::uint32_t>(14 + infoSize));
  std::memcpy(b + 14, &header, sizeof header);
  if (entries > 0) {
    std::memcpy(b + 14 + kInfoHeaderSize, table, static_cast<std::size_t>(4 * entries));
  }
  return head;
}

}  // namespace

WriteResult WriteBmpFile(const std::string& path, const DibImage& image, bool compress) {
  DibImage encoded;
  const DibImage* written = &image;
  if (compress) {
    const int code = EncodeRle(image, encoded);
    if (code == kRleEncoded) {
      written = &encoded;
    } else if (code == kRleFailed) {
      return WriteResult::unsupported("the image could not be compressed (not a valid image, or out of memory)");
    }
  }

  DibLock lock(*written);
  if (!lock) {
    return WriteResult::unsupported("not a valid image");
  }
  const FileHead head = MakeHead(lock.header(), reinterpret_cast<const std::uint8_t*>(lock.table()), lock.pixelBytes());
  if (head.refusal) {
    return *head.refusal;
  }
  // The pixels go to the file straight from the block, without a copy.
  OutputFile file(path);
  file.reserve(head.bytes.size() + head.dataSize);
  const bool ok = file.ok() && file.write(head.bytes.data(), head.bytes.size()) &&
                  file.write(lock.pixels(), static_cast<std::size_t>(head.dataSize)) && file.close();
  if (!ok) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

WriteResult WriteBmpFileCopying(const std::string& path, HGLOBAL info, int source, std::uint64_t pixelOffset,
                                std::uint32_t pixelBytes, bool& sourceEnded) {
  sourceEnded = false;
  if (!HueTrimGlobalValid(info) || GlobalSize(info) < kInfoHeaderSize) {
    return WriteResult::unsupported("not a valid image");
  }
  const std::uint8_t* const data = HueTrimGlobalData(info);
  BitmapInfoHeader header{};
  std::memcpy(&header, data, sizeof header);
  if (header.biCompression != kBiRgb || GlobalSize(info) < kInfoHeaderSize + 4 * ColourEntries(header)) {
    return WriteResult::unsupported("not a valid image");
  }
  const FileHead head = MakeHead(header, data + kInfoHeaderSize, pixelBytes);
  if (head.refusal) {
    return *head.refusal;
  }
  OutputFile file(path);
  file.reserve(head.bytes.size() + head.dataSize);
  const bool ok = file.ok() && file.write(head.bytes.data(), head.bytes.size()) &&
                  file.copyFrom(source, pixelOffset, head.dataSize, sourceEnded) && file.close();
  if (!ok) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

}  // namespace huetrim
