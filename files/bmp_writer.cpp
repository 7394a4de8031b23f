#include "files/bmp_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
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

// Writes the file's head and then the pixels, in order, and finishes the file.
WriteResult WriteHeadAndPixels(OutputFile& file, const FileHead& head, const std::uint8_t* pixels) {
  // The pixels go to the file straight from the block, without a copy.
  const bool ok = file.ok() && file.write(head.bytes.data(), head.bytes.size()) &&
                  file.write(pixels, static_cast<std::size_t>(head.dataSize)) && file.close();
  if (!ok) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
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
  OutputFile file(path);
  return WriteHeadAndPixels(file, head, lock.pixels());
}

BmpRowsWriter::BmpRowsWriter(const std::string& path, std::int32_t width, std::int32_t height, int bitCount)
    : path_(path) {
  BitmapInfoHeader header{};
  header.biBitCount = static_cast<std::uint16_t>(bitCount);
  pixelOffset_ = 14 + kInfoHeaderSize + 4 * std::uint64_t{ColourEntries(header)};
  pixelBytes_ = width > 0 && height > 0
                    ? RowStride(width, static_cast<std::uint32_t>(bitCount)) * static_cast<std::uint64_t>(height)
                    : 0;
  file_.emplace(path_);
  if (file_->ok()) {
    try {
      writer_ = std::thread([this] { writeHandedOver(); });
    } catch (const std::system_error&) {
      // No thread to be had: the rows are written as they are handed over.
    }
  }
}

BmpRowsWriter::~BmpRowsWriter() {
  stopWriting();
}

void BmpRowsWriter::writePixels(std::uint64_t offset, const std::uint8_t* data, std::size_t bytes) noexcept {
  if (offset + bytes > pixelBytes_) {
    return;  // not a range of this picture: finish() writes the rows
  }
  const Range range{offset, data, bytes};
  if (writer_.joinable()) {
    try {
      std::lock_guard lock(mutex_);
      queue_.push_back(range);
    } catch (...) {
      return;  // no memory for the queue: finish() writes the rows
    }
    handedOver_.notify_one();
    return;
  }
  write(range);
}

void BmpRowsWriter::write(const Range& range) noexcept {
  if (file_->writeAt(pixelOffset_ + range.offset, range.data, range.bytes)) {
    written_.fetch_add(range.bytes, std::memory_order_relaxed);
  }
}

void BmpRowsWriter::writeHandedOver() {
  std::vector<Range> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      handedOver_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        return;
      }
      batch.swap(queue_);
    }
    // Neighbouring ranges that came together go to the file in one piece.
    std::sort(batch.begin(), batch.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    Range piece = batch.front();
    for (std::size_t i = 1; i < batch.size(); ++i) {
      const Range& next = batch[i];
      if (next.offset == piece.offset + piece.bytes && next.data == piece.data + piece.bytes) {
        piece.bytes += next.bytes;
      } else {
        write(piece);
        piece = next;
      }
    }
    write(piece);
    batch.clear();
  }
}

void BmpRowsWriter::stopWriting() noexcept {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    handedOver_.notify_one();
    writer_.join();
  }
}

WriteResult BmpRowsWriter::finish(const DibImage& image) {
  stopWriting();  // what was handed over is written first
  const WriteResult result = complete(image);
  file_.reset();  // removes the temporary file unless it was put in place
  return result;
}

WriteResult BmpRowsWriter::complete(const DibImage& image) {
  DibLock lock(image);
  if (!lock) {
    return WriteResult::unsupported("not a valid image");
  }
  const FileHead head = MakeHead(lock.header(), reinterpret_cast<const std::uint8_t*>(lock.table()), lock.pixelBytes());
  if (head.refusal) {
    return *head.refusal;
  }
  if (lock.header().biCompression == kBiRgb && head.bytes.size() == pixelOffset_ && head.dataSize == pixelBytes_ &&
      written_.load() == pixelBytes_) {
    // Every row is in place (the ranges never overlap): the head completes it.
    OutputFile& file = *file_;
    if (!file.writeAt(0, head.bytes.data(), head.bytes.size()) || !file.close()) {
      return WriteResult::fileError(file.reason());
    }
    return WriteResult::written();
  }
  if (head.bytes.size() != pixelOffset_ || head.dataSize != pixelBytes_) {
    // Another layout than the one the rows were placed for: a fresh file.
    file_.reset();
    file_.emplace(path_);
  }
  // Some rows (or none) written: all of them again, in order from the start.
  return WriteHeadAndPixels(*file_, head, lock.pixels());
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
  const bool ok = file.ok() && file.write(head.bytes.data(), head.bytes.size()) &&
                  file.copyFrom(source, pixelOffset, head.dataSize, sourceEnded) && file.close();
  if (!ok) {
    return WriteResult::fileError(file.reason());
  }
  return WriteResult::written();
}

}  // namespace huetrim
