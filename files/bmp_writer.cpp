#include "files/bmp_writer.h"

#include "quant/mapping.h"
#include "quant/parallel.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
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

namespace {

// A plain bitmap file opened ahead of its save, whose pixel rows a thread of
// its own writes as the pixel pass maps them (PrepareBmpWrite). The pass's
// workers map rows in several places at once, so each stretch of rows goes
// to its place in the file as soon as it is mapped (neighbours together),
// and its write-back starts at once; the save writes any rows left and then
// the headers at the start.
class RowsWriter final : public MappedRowsObserver {
 public:
  RowsWriter(const std::string& path, std::int32_t width, std::int32_t height, int bits)
      : path_(path),
        file_(path),
        width_(width),
        height_(height),
        bits_(bits),
        stride_(RowStride(width, static_cast<std::uint16_t>(bits))),
        headBytes_(14 + kInfoHeaderSize + 4 * (std::uint64_t{1} << bits)),
        mapped_(static_cast<std::size_t>(height)),
        written_(static_cast<std::size_t>(height), 0) {
    file_.reserve(headBytes_ + stride_ * static_cast<std::uint64_t>(height));
  }

  ~RowsWriter() { end(); }
  RowsWriter(const RowsWriter&) = delete;
  RowsWriter& operator=(const RowsWriter&) = delete;

  // Has the pixel pass tell its rows here and starts the thread.
  void start() {
    if (!file_.ok()) {
      return;
    }
    registration_.attach(this);
    try {
      writer_ = std::jthread([this] { writeAhead(); });
    } catch (const std::system_error&) {
      // No thread: the save writes every row.
    }
  }

  // Stops telling rows here and joins the thread once it has written every
  // row told before.
  void end() noexcept {
    registration_.detach();
    closed_.store(true);
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_all();
    if (writer_.joinable()) {
      writer_.join();
    }
  }

  // Writes the save of path whose header, pixels and head are these into
  // the file, when it was made for those very rows (or none were told yet),
  // and puts it in the target's place; none when it was not or its file
  // failed (the target is untouched then), else the outcome.
  std::optional<WriteResult> save(const std::string& path, const BitmapInfoHeader& header, const std::uint8_t* pixels,
                                  const FileHead& head) {
    const std::uint8_t* told = output_.load(std::memory_order_acquire);
    if (path != path_ || header.biWidth != width_ || header.biHeight != height_ || header.biBitCount != bits_ ||
        header.biCompression != kBiRgb || head.bytes.size() != headBytes_ ||
        head.dataSize != stride_ * static_cast<std::uint64_t>(height_) || (told != nullptr && told != pixels)) {
      return std::nullopt;
    }
    end();
    if (spoiled_.load() || !file_.ok()) {
      // A file that failed (on opening or on a write) is given up too: the
      // save then tries afresh and reports what the file system says now.
      return std::nullopt;
    }
    // The rows the thread did not write (all of them when it was not told
    // any), then the head.
    bool ok = true;
    for (std::int32_t row = 0; ok && row < height_;) {
      std::int32_t end = row;
      while (end < height_ && written_[static_cast<std::size_t>(end)] == 0) {
        ++end;
      }
      ok = end == row || writeRows(pixels, row, end);
      row = end;
      while (row < height_ && written_[static_cast<std::size_t>(row)] != 0) {
        ++row;
      }
    }
    ok = ok && file_.writeAt(0, head.bytes.data(), head.bytes.size()) && file_.close();
    return ok ? WriteResult::written() : WriteResult::fileError(file_.reason());
  }

  void rowsMapped(const std::uint8_t* output, std::int32_t width, std::int32_t height, int bits, std::int32_t first,
                  std::int32_t last) noexcept override {
    const std::uint8_t* expected = nullptr;
    if (width != width_ || height != height_ || bits != bits_ || first < 1 || last < first || last > height ||
        (!output_.compare_exchange_strong(expected, output) && expected != output)) {
      return;
    }
    mapped_[static_cast<std::size_t>(first - 1)].store(last, std::memory_order_release);
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_all();
  }

  void passEnded(const std::uint8_t* output, bool complete) noexcept override {
    const std::uint8_t* told = output_.load(std::memory_order_acquire);
    if (told != nullptr && told != output) {
      return;
    }
    if (!complete) {
      // The rows may go once this returns: the thread finishes the piece it
      // is writing and stops, and no save takes what it wrote.
      spoiled_.store(true);
      while (busy_.load()) {
        busy_.wait(true);
      }
    }
    ended_.store(true);
    events_.fetch_add(1, std::memory_order_release);
    events_.notify_all();
  }

 private:
  // Writes rows first … end - 1 (counted from 0 as stored) to their place,
  // in pieces of at most a megabyte, each one's write-back started once it
  // is written.
  bool writeRows(const std::uint8_t* rows, std::int32_t first, std::int32_t end) noexcept {
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    const std::uint64_t stop = static_cast<std::uint64_t>(end) * stride_;
    for (std::uint64_t at = static_cast<std::uint64_t>(first) * stride_; at < stop;) {
      const std::uint64_t bytes = std::min(kPiece, stop - at);
      if (!file_.writeAt(headBytes_ + at, rows + at, static_cast<std::size_t>(bytes))) {
        return false;
      }
      file_.startWriteBack(headBytes_ + at, bytes);
      at += bytes;
    }
    return true;
  }

  // Writes every stretch of rows mapped and not yet written, until all are,
  // the pass has ended with none left to write, or the file fails.
  void writeAhead() noexcept {
    std::int32_t left = height_;
    while (left > 0) {
      const std::uint32_t seen = events_.load(std::memory_order_acquire);
      if (spoiled_.load()) {
        return;
      }
      const std::uint8_t* rows = output_.load(std::memory_order_acquire);
      bool wrote = false;
      for (std::int32_t row = 0; row < height_;) {
        const std::int32_t last = mapped_[static_cast<std::size_t>(row)].load(std::memory_order_acquire);
        if (last == 0 || written_[static_cast<std::size_t>(row)] != 0) {
          row = last != 0 ? last : row + 1;
          continue;
        }
        // This stretch and the mapped ones that follow it, not yet written.
        std::int32_t end = last;
        for (std::int32_t next = 0;
             end < height_ && written_[static_cast<std::size_t>(end)] == 0 &&
             (next = mapped_[static_cast<std::size_t>(end)].load(std::memory_order_acquire)) != 0;) {
          end = next;
        }
        // The rows are read only while busy_ is set and the pass has not
        // been stopped (passEnded waits for the piece under way).
        busy_.store(true);
        const bool written = !spoiled_.load() && writeRows(rows, row, end);
        busy_.store(false);
        busy_.notify_all();
        if (!written) {
          return;  // stopped, or the file failed (the save tries afresh)
        }
        std::fill(written_.begin() + row, written_.begin() + end, std::uint8_t{1});
        left -= end - row;
        row = end;
        wrote = true;
      }
      if (!wrote && (ended_.load() || closed_.load())) {
        return;
      }
      if (!wrote) {
        events_.wait(seen, std::memory_order_acquire);
      }
    }
  }

  const std::string path_;
  OutputFile file_;
  const std::int32_t width_, height_;
  const int bits_;
  const std::uint64_t stride_;
  const std::uint64_t headBytes_;
  std::vector<std::atomic<std::int32_t>> mapped_;  // at a stretch's first row: its last, counted from 1
  std::vector<std::uint8_t> written_;              // rows the thread wrote; read once it is joined
  std::atomic<const std::uint8_t*> output_{nullptr};
  std::atomic<bool> spoiled_{false};  // the pass that told rows was stopped
  std::atomic<bool> ended_{false};    // the pass is over
  std::atomic<bool> closed_{false};   // the save (or a later preparation) takes over
  std::atomic<std::uint32_t> events_{0};
  std::atomic<bool> busy_{false};  // the thread is reading rows
  MappedRowsRegistration registration_;
  std::jthread writer_;
};

struct PreparedBmp {
  std::mutex mutex;
  std::unique_ptr<RowsWriter> writer;
};

PreparedBmp& ThePreparedBmp() {
  static PreparedBmp prepared;
  return prepared;
}

std::unique_ptr<RowsWriter> TakePreparedBmp() {
  PreparedBmp& prepared = ThePreparedBmp();
  std::lock_guard lock(prepared.mutex);
  return std::move(prepared.writer);
}

}  // namespace

void PrepareBmpWrite(const std::string& path, std::int32_t width, std::int32_t height, int bitCount) noexcept {
  if (width <= 0 || height <= 0 || (bitCount != 4 && bitCount != 8)) {
    return;
  }
  // A device or a pipe is opened by the save itself: opening a pipe waits
  // for its reader.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return;
  }
  try {
    TakePreparedBmp().reset();  // its thread ends before the new one is told rows
    if (EngineThreads() <= 1) {
      return;  // a pass on one thread tells no rows: the save does it all, as usual
    }
    auto made = std::make_unique<RowsWriter>(path, width, height, bitCount);
    made->start();
    PreparedBmp& prepared = ThePreparedBmp();
    std::lock_guard lock(prepared.mutex);
    prepared.writer = std::move(made);
  } catch (const std::bad_alloc&) {
  }
}

WriteResult WriteBmpFile(const std::string& path, const DibImage& image, bool compress) {
  std::unique_ptr<RowsWriter> prepared = TakePreparedBmp();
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
  if (prepared != nullptr) {
    if (auto saved = prepared->save(path, lock.header(), lock.pixels(), head)) {
      return *saved;
    }
  }
  prepared.reset();  // gives up its temporary file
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
