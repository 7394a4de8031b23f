/*
 * Finds a reader for a file or a block of memory and turns its answer into one result: an image,
 * an archive listing, a text or an error. LoadFile tries the built-in bitmap reader first for
 * names ending in .bmp; LoadViaPlugins sorts out text names and then asks the plug-ins in table
 * order. The first plug-in that accepts the data settles the outcome, even if it then fails.
 * LoadArchiveMember extracts a member of a listing into memory and sends it through LoadViaPlugins
 * again, so an archive inside an archive is listed in turn.
 */
#include "files/load_chain.h"
#include "platform/file_descriptor.h"

#include "image/bmp_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace huetrim {

namespace {

// A MacBinary file has 128 bytes in front of the data proper, so data refused at offset 0 are
// offered once more from here.
constexpr std::int64_t kMacBinaryHeader = 128;

// Either kind of slash ends the directory part, and a name that ends in one gives an empty string.
std::string BaseName(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which bytes above 0x7F would be where
  // char is signed; hence the unsigned parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

LoadResult Failed(std::string reason) {
  LoadResult result;
  result.error = std::move(reason);
  return result;
}

// Only the low 16 bits count, so an answer of 0x10000 is a refusal.
bool Accepted(std::int32_t answer) {
  return (answer & 0xFFFF) != 0;
}

// IsSupported on a file at offset 0 and then at 128; the offset that was
// accepted, or -1. A descriptor too large to pass as one is replaced by the
// head of the file in memory, which plug-ins read the same way.
std::int64_t AskFile(const SusiePlugin& plugin, const std::string& name, int fd) {
  for (const std::int64_t offset : {std::int64_t{0}, kMacBinaryHeader}) {
    // The plug-in gets the bare descriptor and no offset, so the file position carries the offset
    // and has to be set before each question; an earlier call may have moved it.
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return -1;
    }
    std::int32_t answer = 0;
    if (static_cast<unsigned>(fd) < SUSIE_FD_LIMIT) {
      answer = plugin.IsSupported(name.c_str(), static_cast<std::uintptr_t>(fd));
    } else {
      // Zero-filled, so that a file ending early shows zeros for the bytes pread could not supply.
      std::array<std::uint8_t, SUSIE_HEAD_BYTES> head{};
      if (pread(fd, head.data(), head.size(), static_cast<off_t>(offset)) < 0) {
        return -1;
      }
      answer = plugin.IsSupported(name.c_str(), reinterpret_cast<std::uintptr_t>(head.data()));
    }
    if (Accepted(answer)) {
      return offset;
    }
  }
  return -1;
}

// IsSupported on bytes in memory at offset 0 and then at 128. Plug-ins may
// read SUSIE_HEAD_BYTES from the address they are given, so data shorter
// than that are passed as a zero-padded copy.
std::int64_t AskMemory(const SusiePlugin& plugin, const std::string& name, const std::uint8_t* data, std::size_t size) {
  for (const std::int64_t offset : {std::int64_t{0}, kMacBinaryHeader}) {
    const std::size_t at = static_cast<std::size_t>(offset);
    std::array<std::uint8_t, SUSIE_HEAD_BYTES> head{};
    const std::uint8_t* address = head.data();
    // With 100 bytes of data neither branch runs at offset 128, and the plug-in sees only zeros.
    // It may accept even those, which is why FromBlock compares the offset with the size
    // afterwards.
    if (at < size && size - at >= SUSIE_HEAD_BYTES) {
      address = data + at;
    } else if (at < size) {
      std::memcpy(head.data(), data + at, size - at);
    }
    if (Accepted(plugin.IsSupported(name.c_str(), reinterpret_cast<std::uintptr_t>(address)))) {
      return offset;
    }
  }
  return -1;
}

std::uint32_t Read32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Copied bytewise because a record inside the block need not be aligned for a 32-bit read.
  std::memcpy(&v, p, 4);
  return v;
}

// The records of a listing block, at most kArchiveMembers, up to the end
// record or the end of the block.
std::vector<ArchiveMember> ReadMembers(HGLOBAL listing) {
  std::vector<ArchiveMember> members;
  BlockLock lock(listing);
  if (!lock) {
    return members;
  }
  // The division drops an incomplete record at the end of the block, so the fields read below lie
  // inside it.
  const std::size_t count = lock.size() / sizeof(SusieMemberRecord);
  for (std::size_t i = 0; i < count && members.size() < kArchiveMembers; ++i) {
    const std::uint8_t* record = lock.bytes() + i * sizeof(SusieMemberRecord);
    if (record[0] == 0) {
      break;
    }
    const char* name = reinterpret_cast<const char*>(record + offsetof(SusieMemberRecord, fileName));
    ArchiveMember member;
    // A name that fills its field may lack a terminator, so the length is bounded by the field.
    // The raw bytes are kept beside the decoded form because LoadArchiveMember passes the raw name
    // down the chain and uses the decoded one for messages and the document name.
    member.name.assign(name, strnlen(name, sizeof(SusieMemberRecord::fileName)));
    member.displayName = DecodeCp932(member.name);
    member.position = Read32(record + offsetof(SusieMemberRecord, position));
    member.size = Read32(record + offsetof(SusieMemberRecord, size));
    members.push_back(std::move(member));
  }
  return members;
}

// GetArchiveInfo and the first members; the listing takes over memory.
LoadResult ListArchive(const PluginTable& table, std::size_t slot, const std::string& name, std::int64_t offset,
                       GlobalBlock memory) {
  const SusiePlugin& plugin = table.entries[slot];
  HGLOBAL handle = nullptr;
  std::int32_t answer = 0;
  // For a source in memory the first two arguments are the address and the bytes left from there;
  // for a file they are the path and the offset.
  if (memory) {
    BlockLock lock(memory.get());
    answer = plugin.GetArchiveInfo(reinterpret_cast<const char*>(lock.bytes() + offset),
                                   static_cast<std::intptr_t>(lock.size() - static_cast<std::size_t>(offset)),
                                   SUSIE_SOURCE_MEMORY, &handle);
  } else {
    answer = plugin.GetArchiveInfo(name.c_str(), static_cast<std::intptr_t>(offset), SUSIE_SOURCE_FILE, &handle);
  }
  if ((answer & 0xFFFF) != 0 || handle == nullptr) {
    return Failed("the archive plug-in " + plugin.fileName + " reported error " + std::to_string(answer));
  }
  GlobalBlock listingBlock(handle);
  LoadResult result;
  result.archive.members = ReadMembers(listingBlock.get());
  if (result.archive.members.empty()) {
    return Failed("the archive has no members");
  }
  result.outcome = LoadOutcome::Archive;
  // These four fields let LoadArchiveMember go back to the same plug-in with the same archive. The
  // slot is an index, so a listing fits only a table whose entries stand in the same places.
  result.archive.slot = slot;
  result.archive.archiveName = name;
  result.archive.offset = offset;
  result.archive.memory = std::move(memory);
  return result;
}

// Bridges the plug-in's callback to the receiver object: the pointer given to SetRowSink comes
// back as the first argument.
void TellReceiver(void* receiver, const HuetrimRowEvent* event) {
  static_cast<RowReceiver*>(receiver)->rows(*event);
}

// GetPicture and GetPictureInfo of an import plug-in, the picture checked. A
// plug-in that remembers the record of the picture it just returned is asked
// for that instead of reading the source a second time.
LoadResult Decode(const SusiePlugin& plugin, const char* source, std::intptr_t len, std::uint32_t flags,
                  const LoadHooks& hooks) {
  // decoding(true) and decoding(false) enclose both plug-in calls; keep returns out of the stretch
  // between them, or the caller never hears the end.
  if (hooks.decoding) {
    hooks.decoding(true);
  }
  HGLOBAL info = nullptr;
  HGLOBAL bits = nullptr;
  const bool telling = hooks.rows != nullptr && plugin.SetRowSink != nullptr;
  if (telling) {
    plugin.SetRowSink(TellReceiver, hooks.rows);
  }
  const std::int32_t answer = plugin.GetPicture(source, len, flags, &info, &bits, hooks.progress, 0);
  // The sink is removed before the error checks, so the plug-in keeps no pointer to the receiver
  // whatever the answer was, and returned() runs after the last row.
  if (telling) {
    plugin.SetRowSink(nullptr, nullptr);
    hooks.rows->returned();
  }
  // Room beyond the record's 26 bytes, in case a plug-in writes more.
  struct {
    SusiePictureRecord record;
    std::uint8_t slack[38];
  } picture{};
  bool haveInfo = false;
  if ((answer & 0xFFFF) == 0) {
    // A missing record is no error: haveInfo stays false and the picture is kept, with its
    // resolution set to 0 below.
    haveInfo = plugin.LastPictureInfo != nullptr && plugin.LastPictureInfo(&picture.record) == SUSIE_SUCCESS;
    if (!haveInfo) {
      haveInfo = (plugin.GetPictureInfo(source, len, flags, &picture.record) & 0xFFFF) == 0;
    }
  }
  if (hooks.decoding) {
    hooks.decoding(false);
  }
  if ((answer & 0xFFFF) != 0) {
    return Failed("the import plug-in " + plugin.fileName + " reported error " + std::to_string(answer));
  }
  // Tested before DibImage is given the handles, which it takes as two separate blocks. Two null
  // handles pass here and are left to CheckPluginPicture.
  if (info != nullptr && info == bits) {
    return Failed("the import plug-in " + plugin.fileName + " returned one block for both halves of the picture");
  }
  LoadResult result;
  result.image = DibImage(info, bits);
  const std::string problem = CheckPluginPicture(info, bits);
  if (!problem.empty()) {
    return Failed("the import plug-in " + plugin.fileName + " returned a broken picture: " + problem);
  }
  std::uint16_t xDpi = 0;
  std::uint16_t yDpi = 0;
  if (haveInfo) {
    // The horizontal and vertical resolution are taken from bytes 16 and 18 of the record.
    std::memcpy(&xDpi, reinterpret_cast<const std::uint8_t*>(&picture.record) + 16, 2);
    std::memcpy(&yDpi, reinterpret_cast<const std::uint8_t*>(&picture.record) + 18, 2);
  }
  DibLock lock(result.image);
  // Dots per inch become pixels per metre, rounded down: 72 gives 720000 / 254 = 2834, which
  // PixelsPerInch turns back into 72. The largest input, 65535, gives a product of 655350000,
  // still within 32 bits. Whatever the plug-in wrote into these two fields is overwritten.
  lock.header().biXPelsPerMeter = static_cast<std::int32_t>(std::uint32_t{xDpi} * 10000 / 254);
  lock.header().biYPelsPerMeter = static_cast<std::int32_t>(std::uint32_t{yDpi} * 10000 / 254);
  result.outcome = LoadOutcome::Image;
  return result;
}

LoadResult FromFile(const PluginTable& table, const std::string& name, const LoadHooks& hooks) {
  FileDescriptor fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Failed(std::string("cannot open the file (") + std::strerror(errno) + ")");
  }
  for (std::size_t slot = 0; slot < table.entries.size(); ++slot) {
    const SusiePlugin& plugin = table.entries[slot];
    if (!plugin.used()) {
      continue;
    }
    // The descriptor serves only this question; the plug-in that accepts is then given the path
    // and the offset.
    const std::int64_t offset = AskFile(plugin, name, fd.get());
    if (offset < 0) {
      continue;
    }
    LoadResult result =
        plugin.kind == PluginKind::Archive
            ? ListArchive(table, slot, name, offset, {})
            : Decode(plugin, name.c_str(), static_cast<std::intptr_t>(offset), SUSIE_SOURCE_FILE, hooks);
    // Set for a failure too: LoadFile then returns the plug-in's reason instead of the bitmap
    // reader's.
    result.claimed = true;
    return result;
  }
  return Failed("no plug-in reads this file");
}

LoadResult FromBlock(const PluginTable& table, const std::string& name, GlobalBlock block, const LoadHooks& hooks) {
  std::size_t size = 0;
  const std::uint8_t* data = nullptr;
  {
    BlockLock lock(block.get());
    if (!lock) {
      return Failed("the member could not be read");
    }
    // The bytes of a block do not move while it lives, so the address stays
    // good after the lock ends.
    data = lock.bytes();
    size = lock.size();
  }
  for (std::size_t slot = 0; slot < table.entries.size(); ++slot) {
    const SusiePlugin& plugin = table.entries[slot];
    if (!plugin.used()) {
      continue;
    }
    const std::int64_t offset = AskMemory(plugin, name, data, size);
    if (offset < 0) {
      continue;
    }
    // Reached when a plug-in accepted the zero-padded head although no data lie at that offset.
    // Going on would hand over an address past the data, and for a size below the offset the
    // subtraction would wrap.
    if (static_cast<std::size_t>(offset) >= size) {
      return Failed("the member is too short");
    }
    if (plugin.kind == PluginKind::Archive) {
      // The block moves into the listing, because later extractions read from it; data must not be
      // used after this point.
      return ListArchive(table, slot, name, offset, std::move(block));
    }
    // Held until Decode has returned, since the plug-in reads directly from the block.
    const BlockLock lock(block.get());
    return Decode(plugin, reinterpret_cast<const char*>(data + offset),
                  static_cast<std::intptr_t>(size - static_cast<std::size_t>(offset)), SUSIE_SOURCE_MEMORY, hooks);
  }
  // The last resort for bytes no plug-in accepted, whatever the member is called; LoadFile, in
  // contrast, goes by the extension.
  DibReadResult bitmap = DibFromBmpImage(data, size);
  if (!bitmap) {
    return Failed(std::string("no plug-in reads the member, and it is not a bitmap (") + BmpErrorText(bitmap.error) +
                  ")");
  }
  LoadResult result;
  result.outcome = LoadOutcome::Image;
  result.image = std::move(bitmap.image);
  result.headerSize = bitmap.headerSize;
  return result;
}

}  // namespace

bool IsTextName(const std::string& name) {
  const std::string base = BaseName(name);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) {
    return false;
  }
  // At most three characters after the last dot count: "a.txt2" is cut to ".txt" and matches,
  // while "a.text" is cut to ".tex" and does not.
  const std::string ext = Lower(base.substr(dot, 4));
  return ext == ".doc" || ext == ".txt" || ext == ".hed";
}

// Reduces a member's name to a single file name that is never empty. Bytes from 0x80 up are kept,
// so multi-byte characters come through whole.
std::string DocumentNameOf(const std::string& memberName) {
  std::string name = BaseName(memberName);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      c = '_';
    }
  }
  // Cutting the directories can leave one of these, as "dir/.." does; none of them can name a
  // file.
  if (name.empty() || name == "." || name == "..") {
    return "member";
  }
  return name;
}

// Returns an empty string for a picture that passes, else the reason for refusing it. The order
// matters: handles are tested before their sizes are asked for, the info size before the header is
// copied, and dimensions and depth before ColourEntries and RowStride use them. A biSizeImage of 0
// is filled in, so the info block may be changed.
std::string CheckPluginPicture(HGLOBAL info, HGLOBAL bits) {
  if (!HueTrimGlobalValid(info) || !HueTrimGlobalValid(bits)) {
    return "not a pair of memory blocks";
  }
  const std::size_t infoSize = GlobalSize(info);
  const std::size_t bitsSize = GlobalSize(bits);
  if (infoSize < kInfoHeaderSize) {
    return "info block shorter than a header";
  }
  BlockLock lock(info);
  BitmapInfoHeader h{};
  std::memcpy(&h, lock.data(), sizeof h);
  if (h.biSize != kInfoHeaderSize) {
    return "header size " + std::to_string(h.biSize);
  }
  if (h.biWidth <= 0 || h.biHeight <= 0) {
    return "width or height not positive";
  }
  if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8 && h.biBitCount != 24) {
    return std::to_string(h.biBitCount) + " bits per pixel";
  }
  // Each run-length coding belongs to one depth; kBiRle8 with 4 bits per pixel falls through to
  // the compression error.
  const bool rle =
      (h.biCompression == kBiRle8 && h.biBitCount == 8) || (h.biCompression == kBiRle4 && h.biBitCount == 4);
  if (h.biCompression != kBiRgb && !rle) {
    return "compression " + std::to_string(h.biCompression);
  }
  const std::uint64_t entries = ColourEntries(h);
  if (entries > 256) {
    return std::to_string(entries) + " colour entries";
  }
  // Each colour takes 4 bytes, so a full table of 256 needs 1024 bytes after the header.
  if (infoSize < kInfoHeaderSize + 4 * entries) {
    return "colour table longer than its block";
  }
  const std::uint64_t pixelBytes = RowStride(h.biWidth, h.biBitCount) * static_cast<std::uint64_t>(h.biHeight);
  // Run-length data may well be shorter than the plain rows, so this test is for uncompressed
  // pictures only. The 32-bit limit keeps the cast of pixelBytes below from losing bits.
  if (!rle && (pixelBytes > bitsSize || pixelBytes > std::numeric_limits<std::uint32_t>::max())) {
    return "pixel block shorter than its rows";
  }
  if (h.biSizeImage > bitsSize) {
    return "biSizeImage beyond the pixel block";
  }
  // Gives later users of the header, such as the size line of ImageInfoLines, a real figure: the
  // bytes of all rows, or the whole block for run-length data, whose exact length is not known
  // here. Since h is a copy, the field is written back into the block.
  if (h.biSizeImage == 0) {
    h.biSizeImage = rle ? static_cast<std::uint32_t>(std::min<std::size_t>(bitsSize, 0xFFFFFFFFu))
                        : static_cast<std::uint32_t>(pixelBytes);
    std::memcpy(lock.bytes() + offsetof(BitmapInfoHeader, biSizeImage), &h.biSizeImage, 4);
  }
  return {};
}

LoadResult LoadViaPlugins(const PluginTable& table, const std::string& name, GlobalBlock block,
                          const LoadHooks& hooks) {
  if (IsTextName(name)) {
    LoadResult result;
    result.outcome = LoadOutcome::Text;
    if (block) {
      BlockLock lock(block.get());
      if (lock) {
        result.text.assign(reinterpret_cast<const char*>(lock.bytes()), lock.size());
      }
      // Distinguishes an empty text held in memory from a file on disk, whose contents are not
      // read here.
      result.textInMemory = true;
    }
    return result;
  }
  // When there is a block, the name is not opened; it only accompanies the bytes to the plug-ins
  // and into a listing.
  return block ? FromBlock(table, name, std::move(block), hooks) : FromFile(table, name, hooks);
}

LoadResult LoadArchiveMember(const PluginTable& table, const ArchiveListing& listing, std::size_t index,
                             const LoadHooks& hooks) {
  if (index >= listing.members.size()) {
    return Failed("the archive has no member " + std::to_string(index));
  }
  // The slot was stored when the listing was made, while the table is passed in anew, so the entry
  // must be checked again before its functions are called.
  if (listing.slot >= table.entries.size() || !table.entries[listing.slot].used() ||
      table.entries[listing.slot].kind != PluginKind::Archive) {
    return Failed("the archive plug-in is not loaded");
  }
  const SusiePlugin& plugin = table.entries[listing.slot];
  const ArchiveMember& member = listing.members[index];
  HGLOBAL handle = nullptr;
  std::int32_t answer = 0;
  if (listing.inMemory()) {
    const BlockLock lock(listing.memory.get());
    // The archive's address plus the member's position, as the plug-in
    // interface passes it; only the plug-in gives that address meaning.
    const std::uintptr_t source =
        reinterpret_cast<std::uintptr_t>(lock.bytes()) + static_cast<std::uintptr_t>(listing.offset) + member.position;
    answer = plugin.GetFile(reinterpret_cast<const char*>(source), static_cast<std::intptr_t>(member.size), &handle,
                            SUSIE_OUTPUT_MEMORY | SUSIE_SOURCE_MEMORY, nullptr, 0);
  } else {
    // The second argument is the member's position here, where the call for memory passes its
    // size.
    answer = plugin.GetFile(listing.archiveName.c_str(), static_cast<std::intptr_t>(member.position), &handle,
                            SUSIE_OUTPUT_MEMORY | SUSIE_SOURCE_FILE, nullptr, 0);
  }
  if ((answer & 0xFF) != 0 || handle == nullptr) {
    return Failed("the archive plug-in " + plugin.fileName + " could not extract " + member.displayName + " (error " +
                  std::to_string(answer) + ")");
  }
  // The raw name decides whether the member is a text. documentName is set afterwards, on failed
  // results as well.
  LoadResult result = LoadViaPlugins(table, member.name, GlobalBlock(handle), hooks);
  result.documentName = DocumentNameOf(member.displayName);
  return result;
}

// Picks the errors after which LoadFile still asks the plug-ins; any other error ends the load
// with the reader's own message.
bool OutsideReaderModel(BmpError error) {
  return error == BmpError::HeaderSize || error == BmpError::BitCount || error == BmpError::Dimensions ||
         error == BmpError::Compression;
}

LoadResult LoadFile(const PluginTable& table, const std::string& path, const LoadHooks& hooks) {
  const std::string base = BaseName(path);
  const std::size_t dot = base.find_last_of('.');
  // The whole extension has to match, in either case: "A.BMP" is taken and "a.bmp2" is not.
  if (dot != std::string::npos && Lower(base.substr(dot)) == ".bmp") {
    if (hooks.decoding) {
      hooks.decoding(true);
    }
    DibReadResult bitmap = ReadBmpFile(path, hooks.progress);
    // Closed before the plug-ins are asked, because Decode makes its own pair of calls.
    if (hooks.decoding) {
      hooks.decoding(false);
    }
    if (!bitmap && OutsideReaderModel(bitmap.error)) {
      // A bitmap of a kind the reader leaves out (another header, depth,
      // coding or row order) may still be one an import plug-in reads.
      LoadResult viaPlugins = LoadViaPlugins(table, path, {}, hooks);
      if (viaPlugins.outcome == LoadOutcome::Image || viaPlugins.claimed) {
        return viaPlugins;  // read, or refused by the plug-in that took it, with its reason
      }
    }
    // Also reached when the plug-ins were asked and none took the file; the bitmap reader's reason
    // is then the one reported.
    if (!bitmap) {
      return Failed(BmpErrorText(bitmap.error));
    }
    LoadResult result;
    result.outcome = LoadOutcome::Image;
    result.image = std::move(bitmap.image);
    result.headerSize = bitmap.headerSize;
    return result;
  }
  return LoadViaPlugins(table, path, {}, hooks);
}

}  // namespace huetrim
