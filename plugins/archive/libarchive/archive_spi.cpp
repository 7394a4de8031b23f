// Archive plug-in over libarchive: zip, 7z, tar (plain or compressed with
// gzip, bzip2 or xz), lzh/lha, cab and rar, plus a single gzip, bzip2 or xz
// compressed file, which shows as one member named "data".
//
// A member's position is its index among the archive's entries in reading
// order (every entry counted, folders included, from 0); GetFile reads the
// archive again up to that entry. In file form an archive that does not open
// at offset 0 is tried at offset 128 (behind a MacBinary header). Members are only ever extracted into
// memory blocks: nothing is written to disk, so names with folders, "..",
// absolute paths or odd bytes are harmless here and are listed as stored
// (converted to CP932, control bytes replaced by "_").
//
// libarchive (with libxml2, ICU and its decompressors behind it) is opened
// on the first archive, not when the plug-in is loaded (lazy_library.h).
#include "plugins/import/common/lazy_library.h"
#include "plugins/import/common/spi_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 has the shared object name below");
constexpr const char* kLibArchive = "libarchive.so.13";

// clang-format off
#define HUETRIM_LIBARCHIVE_CALLS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_mtime) \
  X(archive_entry_mtime_is_set) \
  X(archive_entry_pathname) \
  X(archive_entry_pathname_utf8) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_filter_count) \
  X(archive_format) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open1) \
  X(archive_read_open_memory) \
  X(archive_read_set_callback_data) \
  X(archive_read_set_read_callback) \
  X(archive_read_set_seek_callback) \
  X(archive_read_set_skip_callback) \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_lzma) \
  X(archive_read_support_filter_xz) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_cab) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_lha) \
  X(archive_read_support_format_rar) \
  X(archive_read_support_format_rar5) \
  X(archive_read_support_format_raw) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip) \
  X(archive_set_error)
// clang-format on

// The libarchive functions this plug-in calls, looked up on the first
// archive (the entry points check Lib().loaded() first); released when the
// plug-in is unloaded.
SPI_LAZY_LIBRARY(LibArchive, kLibArchive, HUETRIM_LIBARCHIVE_CALLS)

// The program takes each pattern into a 32-byte buffer, so every pattern
// stays within 31 bytes; the kinds are split into several file types.
const char* const kInfo[] = {SUSIE_VERSION_ARCHIVE,
                             "Archive plug-in for Hue Trimmer (libarchive: zip, 7z, tar, lzh, cab, rar)",
                             "*.zip;*.7z",
                             "ZIP/7-Zip",
                             "*.tar;*.tgz;*.tbz2;*.txz",
                             "tar",
                             "*.gz;*.bz2;*.xz",
                             "Compressed",
                             "*.lzh;*.lha",
                             "LZH",
                             "*.cab",
                             "CAB",
                             "*.rar",
                             "RAR"};

// Listings stop after this many members; the program offers the first 16.
constexpr std::size_t kMaxMembers = 4096;
// Members larger than this are not extracted. The fuzzing build sets a lower
// limit, so that its memory limit catches real faults rather than members of
// a size we accept.
#ifndef HUETRIM_SPI_MAX_MEMBER_BYTES
#define HUETRIM_SPI_MAX_MEMBER_BYTES (std::uint64_t{1} << 30)
#endif
constexpr std::uint64_t kMaxMemberBytes = HUETRIM_SPI_MAX_MEMBER_BYTES;

bool StartsWith(const std::uint8_t* p, std::size_t n, const char* sig, std::size_t len) {
  return n >= len && std::memcmp(p, sig, len) == 0;
}

bool Compressed(const std::uint8_t* h, std::size_t n) {
  return StartsWith(h, n, "\x1F\x8B", 2) || StartsWith(h, n, "BZh", 3) ||
         StartsWith(h, n,
                    "\xFD"
                    "7zXZ\0",
                    6);
}

bool Recognise(const std::uint8_t* h, std::size_t n) {
  const bool zip =
      StartsWith(h, n, "PK\x03\x04", 4) || StartsWith(h, n, "PK\x05\x06", 4) || StartsWith(h, n, "PK\x07\x08", 4);
  const bool sevenZip = StartsWith(h, n, "7z\xBC\xAF\x27\x1C", 6);
  const bool rar = StartsWith(h, n, "Rar!\x1A\x07", 6);
  const bool cab = StartsWith(h, n, "MSCF", 4);
  const bool lha = n >= 7 && h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-';
  const bool tar = n >= 262 && std::memcmp(h + 257, "ustar", 5) == 0;
  return zip || sevenZip || rar || cab || lha || tar || Compressed(h, n);
}

// Reading a file from an offset on, with seeking (zip and 7z read their
// directories from the end).
struct FileInput {
  int fd = -1;
  std::int64_t base = 0;
  std::int64_t size = 0;  // bytes from base to the end
  std::int64_t pos = 0;
  std::array<std::uint8_t, 65536> buffer{};
  ~FileInput() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

la_ssize_t ReadFile(archive* a, void* client, const void** out) {
  auto* in = static_cast<FileInput*>(client);
  const std::int64_t left = in->size - in->pos;
  if (left <= 0) {
    return 0;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, in->buffer.size()));
  for (;;) {
    const ssize_t r = pread(in->fd, in->buffer.data(), want, in->base + in->pos);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      Lib().archive_set_error(a, errno, "read error");
      return -1;
    }
    in->pos += r;
    *out = in->buffer.data();
    return r;
  }
}

la_int64_t SeekFile(archive*, void* client, la_int64_t offset, int whence) {
  auto* in = static_cast<FileInput*>(client);
  std::int64_t target = offset;
  if (whence == SEEK_CUR) {
    target += in->pos;
  } else if (whence == SEEK_END) {
    target += in->size;
  }
  if (target < 0) {
    return ARCHIVE_FATAL;
  }
  in->pos = std::min(target, in->size);
  return in->pos;
}

la_int64_t SkipFile(archive*, void* client, la_int64_t request) {
  auto* in = static_cast<FileInput*>(client);
  const std::int64_t step = std::max<std::int64_t>(0, std::min<std::int64_t>(request, in->size - in->pos));
  in->pos += step;
  return step;
}

class Reader {
 public:
  Reader() : a_(Lib().archive_read_new()) {
    if (a_ == nullptr) {
      return;
    }
    // Only in-process decompressors: no filter that would start a program.
    Lib().archive_read_support_filter_gzip(a_);
    Lib().archive_read_support_filter_bzip2(a_);
    Lib().archive_read_support_filter_xz(a_);
    Lib().archive_read_support_filter_lzma(a_);
    Lib().archive_read_support_format_zip(a_);
    Lib().archive_read_support_format_7zip(a_);
    Lib().archive_read_support_format_tar(a_);
    Lib().archive_read_support_format_gnutar(a_);
    Lib().archive_read_support_format_lha(a_);
    Lib().archive_read_support_format_cab(a_);
    Lib().archive_read_support_format_rar(a_);
    Lib().archive_read_support_format_rar5(a_);
    Lib().archive_read_support_format_raw(a_);
  }
  ~Reader() {
    if (a_ != nullptr) {
      Lib().archive_read_free(a_);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the archive of a file from offset on; a SUSIE_ result.
  std::int32_t OpenFile(const char* name, std::int64_t offset) {
    if (a_ == nullptr) {
      return SUSIE_NO_MEMORY;
    }
    file_.fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file_.fd < 0 || fstat(file_.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return SUSIE_READ_ERROR;
    }
    if (offset < 0 || offset > st.st_size) {
      return SUSIE_BROKEN_DATA;
    }
    file_.base = offset;
    file_.size = st.st_size - offset;
    Lib().archive_read_set_read_callback(a_, ReadFile);
    Lib().archive_read_set_seek_callback(a_, SeekFile);
    Lib().archive_read_set_skip_callback(a_, SkipFile);
    Lib().archive_read_set_callback_data(a_, &file_);
    return Lib().archive_read_open1(a_) == ARCHIVE_OK ? SUSIE_SUCCESS : SUSIE_UNKNOWN_FORMAT;
  }

  std::int32_t OpenMemory(const void* data, std::size_t size) {
    if (a_ == nullptr) {
      return SUSIE_NO_MEMORY;
    }
    return Lib().archive_read_open_memory(a_, data, size) == ARCHIVE_OK ? SUSIE_SUCCESS : SUSIE_UNKNOWN_FORMAT;
  }

  // The next entry, or nullptr at the end or on an error (ok tells which).
  archive_entry* Next(bool& ok) {
    archive_entry* entry = nullptr;
    const int r = Lib().archive_read_next_header(a_, &entry);
    ok = r == ARCHIVE_EOF;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return nullptr;
    }
    // The raw format takes any data; it is only wanted behind a decompressor.
    if ((Lib().archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW &&
        Lib().archive_filter_count(a_) < 2) {
      ok = false;
      return nullptr;
    }
    return entry;
  }

  [[nodiscard]] archive* get() const { return a_; }

  [[nodiscard]] const char* Method() const {
    switch (Lib().archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) {
      case ARCHIVE_FORMAT_ZIP:
        return "zip";
      case ARCHIVE_FORMAT_7ZIP:
        return "7z";
      case ARCHIVE_FORMAT_TAR:
        return "tar";
      case ARCHIVE_FORMAT_LHA:
        return "lha";
      case ARCHIVE_FORMAT_CAB:
        return "cab";
      case ARCHIVE_FORMAT_RAR:
      case ARCHIVE_FORMAT_RAR_V5:
        return "rar";
      default:
        return "data";
    }
  }

 private:
  archive* a_;
  FileInput file_;
};

// Member names in CP932. UTF-8 names are converted (a character CP932 lacks
// becomes "?"); names libarchive cannot give as UTF-8 are kept as stored.
std::string ToCp932(const char* utf8) {
  std::string out;
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return utf8;
  }
  std::string in(utf8);
  char* src = in.data();
  std::size_t srcLeft = in.size();
  std::array<char, 256> chunk{};
  while (srcLeft > 0) {
    char* dst = chunk.data();
    std::size_t dstLeft = chunk.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(chunk.data(), static_cast<std::size_t>(dst - chunk.data()));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Skip one UTF-8 sequence that has no CP932 form (or is broken).
      out.push_back('?');
      std::size_t skip = 1;
      while (skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) {
        ++skip;
      }
      src += skip;
      srcLeft -= skip;
    }
  }
  iconv_close(cd);
  return out;
}

bool LeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Copies text into a zero-terminated field, cut at a character boundary.
void PutText(char* field, std::size_t room, const std::string& text) {
  std::size_t n = 0;
  while (n < text.size()) {
    const std::size_t width = LeadByte(static_cast<unsigned char>(text[n])) ? 2 : 1;
    if (n + width > room - 1 || n + width > text.size()) {
      break;
    }
    n += width;
  }
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

// The member's name in CP932. libarchive gives it as UTF-8 when it can; in a
// process without a UTF-8 locale it may only give the stored bytes, which
// are taken as UTF-8 when they read as such (CP932 names rarely do) and kept
// as they are otherwise.
std::string MemberName(archive_entry* entry) {
  std::string name;
  if (const char* utf8 = Lib().archive_entry_pathname_utf8(entry)) {
    name = ToCp932(utf8);
  } else if (const char* stored = Lib().archive_entry_pathname(entry)) {
    name = stored;
    if (ValidUtf8(name)) {
      name = ToCp932(name.c_str());
    }
  }
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      c = '_';
    }
  }
  return name.empty() ? std::string("data") : name;
}

void FillMember(SusieMemberRecord& record, const char* method, std::uint32_t index, archive_entry* entry) {
  std::memset(&record, 0, sizeof record);
  std::strncpy(reinterpret_cast<char*>(record.method), method, sizeof record.method - 1);
  record.position = index;
  if (Lib().archive_entry_size_is_set(entry) != 0 && Lib().archive_entry_size(entry) >= 0) {
    record.size = static_cast<std::uint32_t>(std::min<la_int64_t>(Lib().archive_entry_size(entry), 0xFFFFFFFF));
  }
  if (Lib().archive_entry_mtime_is_set(entry) != 0) {
    record.timestamp = static_cast<std::int32_t>(Lib().archive_entry_mtime(entry));
  }
  const std::string name = MemberName(entry);
  // A name too long for the field keeps its last part, which is what a
  // document is named after.
  const std::size_t slash = name.find_last_of('/');
  if (name.size() < sizeof record.fileName || slash == std::string::npos) {
    PutText(record.fileName, sizeof record.fileName, name);
  } else {
    PutText(record.fileName, sizeof record.fileName, name.substr(slash + 1));
  }
  if (slash != std::string::npos) {
    PutText(record.path, sizeof record.path, name.substr(0, slash + 1));
  }
}

// The archives most recently listed from memory, newest first, so that the
// memory form of GetFile (archive address plus position) finds its archive.
struct Listed {
  const std::uint8_t* base;
  std::size_t size;
};
std::mutex gListedLock;
std::vector<Listed> gListed;

void Remember(const std::uint8_t* base, std::size_t size) {
  const std::lock_guard<std::mutex> lock(gListedLock);
  std::erase_if(gListed, [&](const Listed& l) { return l.base == base; });
  gListed.insert(gListed.begin(), Listed{base, size});
  if (gListed.size() > 8) {
    gListed.pop_back();
  }
}

bool Recall(const std::uint8_t* address, Listed& found) {
  const std::lock_guard<std::mutex> lock(gListedLock);
  for (const Listed& l : gListed) {
    if (address >= l.base && address < l.base + l.size) {
      found = l;
      return true;
    }
  }
  return false;
}

std::int32_t List(Reader& reader, HGLOBAL* listing) {
  std::vector<SusieMemberRecord> records;
  bool ok = false;
  std::uint32_t index = 0;
  while (records.size() < kMaxMembers) {
    archive_entry* entry = reader.Next(ok);
    if (entry == nullptr) {
      break;
    }
    if (Lib().archive_entry_filetype(entry) == AE_IFREG) {
      records.emplace_back();
      FillMember(records.back(), reader.Method(), index, entry);
    }
    if (index == 0xFFFFFFFF) {
      break;
    }
    ++index;
  }
  // A damaged archive still lists the members before the damage.
  if (records.empty()) {
    return ok ? SUSIE_BROKEN_DATA : SUSIE_UNKNOWN_FORMAT;
  }
  HGLOBAL block = GlobalAlloc(GHND, (records.size() + 1) * sizeof(SusieMemberRecord));
  if (block == nullptr) {
    return SUSIE_NO_MEMORY;
  }
  std::memcpy(GlobalLock(block), records.data(), records.size() * sizeof(SusieMemberRecord));
  GlobalUnlock(block);
  *listing = block;
  return SUSIE_SUCCESS;
}

std::int32_t Extract(Reader& reader, std::uint32_t position, HGLOBAL* member, SusieProgressCallback progress) {
  bool ok = false;
  archive_entry* entry = nullptr;
  for (std::uint32_t index = 0;; ++index) {
    entry = reader.Next(ok);
    if (entry == nullptr) {
      return SUSIE_BROKEN_DATA;
    }
    if (index == position) {
      break;
    }
  }
  if (Lib().archive_entry_filetype(entry) != AE_IFREG) {
    return SUSIE_BROKEN_DATA;
  }
  const bool sized = Lib().archive_entry_size_is_set(entry) != 0 && Lib().archive_entry_size(entry) >= 0;
  const std::uint64_t declared = sized ? static_cast<std::uint64_t>(Lib().archive_entry_size(entry)) : 0;
  if (declared > kMaxMemberBytes) {
    return SUSIE_TOO_LARGE;
  }
  std::vector<std::uint8_t> data;
  try {
    data.reserve(static_cast<std::size_t>(declared));
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
      const la_ssize_t r = Lib().archive_read_data(reader.get(), chunk.data(), chunk.size());
      if (r < 0) {
        return SUSIE_BROKEN_DATA;  // damaged, encrypted or unsupported
      }
      if (r == 0) {
        break;
      }
      if (data.size() + static_cast<std::size_t>(r) > kMaxMemberBytes) {
        return SUSIE_TOO_LARGE;
      }
      data.insert(data.end(), chunk.data(), chunk.data() + r);
      if (sized && declared > 0 &&
          spi::Stop(progress, static_cast<std::uint32_t>(data.size() >> 10),
                    static_cast<std::uint32_t>((declared >> 10) + 1))) {
        return SUSIE_ABORTED;
      }
    }
  } catch (const std::bad_alloc&) {
    return SUSIE_NO_MEMORY;
  }
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, data.size());
  if (block == nullptr) {
    return SUSIE_NO_MEMORY;
  }
  if (!data.empty()) {
    std::memcpy(GlobalLock(block), data.data(), data.size());
    GlobalUnlock(block);
  }
  *member = block;
  return SUSIE_SUCCESS;
}

}  // namespace

extern "C" {

SUSIE_EXPORT std::int32_t GetPluginInfo(std::int32_t number, char* buffer, std::int32_t length) {
  return spi::InfoText(kInfo, static_cast<std::int32_t>(std::size(kInfo)), number, buffer, length);
}

SUSIE_EXPORT std::int32_t IsSupported(const char*, std::uintptr_t fdOrAddress) {
  std::uint8_t head[SUSIE_HEAD_BYTES];
  const std::size_t n = spi::ReadHead(fdOrAddress, head);
  return Recognise(head, n) ? 1 : 0;
}

SUSIE_EXPORT std::int32_t GetArchiveInfo(const char* source, std::intptr_t len, std::uint32_t flags, HGLOBAL* listing) {
  if (source == nullptr || listing == nullptr) {
    return SUSIE_INTERNAL_ERROR;
  }
  if (!Lib().loaded()) {
    return SUSIE_INTERNAL_ERROR;
  }
  try {
    Reader reader;
    std::int32_t opened = SUSIE_NOT_IMPLEMENTED;
    if ((flags & 0xFFu) == SUSIE_SOURCE_MEMORY) {
      if (len < 0) {
        return SUSIE_BROKEN_DATA;
      }
      opened = reader.OpenMemory(source, static_cast<std::size_t>(len));
      if (opened == SUSIE_SUCCESS) {
        Remember(reinterpret_cast<const std::uint8_t*>(source), static_cast<std::size_t>(len));
      }
    } else if ((flags & 0xFFu) == SUSIE_SOURCE_FILE) {
      opened = reader.OpenFile(source, len);
    }
    return opened != SUSIE_SUCCESS ? opened : List(reader, listing);
  } catch (...) {
    return SUSIE_INTERNAL_ERROR;
  }
}

SUSIE_EXPORT std::int32_t GetFile(const char* source, std::intptr_t len, HGLOBAL* member, std::uint32_t flags,
                                  SusieProgressCallback progress, std::intptr_t) {
  if (source == nullptr || member == nullptr) {
    return SUSIE_INTERNAL_ERROR;
  }
  if ((flags & SUSIE_OUTPUT_MEMORY) == 0) {
    return SUSIE_NOT_IMPLEMENTED;  // never writes to disk
  }
  if (!Lib().loaded()) {
    return SUSIE_INTERNAL_ERROR;
  }
  try {
    Reader reader;
    if ((flags & 0xFFu) == SUSIE_SOURCE_MEMORY) {
      Listed archive{};
      const auto* address = reinterpret_cast<const std::uint8_t*>(source);
      if (!Recall(address, archive)) {
        return SUSIE_BROKEN_DATA;
      }
      const std::int32_t opened = reader.OpenMemory(archive.base, archive.size);
      return opened != SUSIE_SUCCESS
                 ? opened
                 : Extract(reader, static_cast<std::uint32_t>(address - archive.base), member, progress);
    }
    if ((flags & 0xFFu) != SUSIE_SOURCE_FILE || len < 0 || len > 0xFFFFFFFF) {
      return SUSIE_NOT_IMPLEMENTED;
    }
    // The position does not carry the offset the archive was listed at: an
    // archive behind a 128-byte MacBinary header is found on the second try.
    const auto position = static_cast<std::uint32_t>(len);
    std::int32_t result = reader.OpenFile(source, 0);
    if (result == SUSIE_SUCCESS) {
      result = Extract(reader, position, member, progress);
    }
    if (result == SUSIE_UNKNOWN_FORMAT || result == SUSIE_BROKEN_DATA) {
      Reader behindHeader;
      if (behindHeader.OpenFile(source, 128) == SUSIE_SUCCESS &&
          Extract(behindHeader, position, member, progress) == SUSIE_SUCCESS) {
        return SUSIE_SUCCESS;
      }
    }
    return result;
  } catch (...) {
    return SUSIE_INTERNAL_ERROR;
  }
}

}  // extern "C"
