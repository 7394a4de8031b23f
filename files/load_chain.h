// Reading a file or a memory block through the import and archive plug-ins:
// the plug-in chain, the archive member listing and the member load, and the
// checks every picture a plug-in hands over must pass.
//
// Qt-free. The window adds what needs a screen: the open dialog, the archive
// chooser, the text view, status texts and installing the image.
#pragma once

#include "files/plugin_host.h"
#include "image/bmp_reader.h"
#include "image/dib.h"
#include "image/progress.h"
#include "platform/memory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace huetrim {

enum class LoadOutcome {
  Failure,  // nothing was read; error says why
  Image,    // image holds the new pair
  Text,     // a text file: show it instead of the image
  Archive,  // an archive plug-in accepted the data: choose from archive
};

// The archive chooser shows at most this many members.
inline constexpr std::size_t kArchiveMembers = 16;

struct ArchiveMember {
  std::string name;         // as the plug-in gives it (CP932 bytes, folders included)
  std::string displayName;  // the same in UTF-8, for the list box
  std::uint32_t position = 0;
  std::uint32_t size = 0;
};

// An archive that an archive plug-in accepted, with its first members.
// Move-only: an archive that was itself a member owns its bytes here.
struct ArchiveListing {
  std::size_t slot = 0;                // index into PluginTable::entries
  std::string archiveName;             // the file's path, or the member name of an archive held in memory
  std::int64_t offset = 0;             // from a file: 0, or 128 behind a MacBinary header
  GlobalBlock memory;                  // from memory: the archive's bytes; empty from a file
  std::vector<ArchiveMember> members;  // at most kArchiveMembers, in the archive's order

  [[nodiscard]] bool inMemory() const noexcept { return static_cast<bool>(memory); }
};

struct LoadResult {
  LoadOutcome outcome = LoadOutcome::Failure;
  DibImage image;
  // The source header size (12, 40 or 64) when the bitmap reader read the
  // picture; 0 when a plug-in did.
  std::uint32_t headerSize = 0;
  // For a member of an archive: the member's name without folders (UTF-8),
  // the document's name from now on. Empty otherwise.
  std::string documentName;
  // Text outcome: from a memory block, its bytes; from a file, empty (the
  // window reads the file itself).
  std::string text;
  bool textInMemory = false;
  // Archive outcome.
  ArchiveListing archive;
  // A short English reason on failure, for the command line tool.
  std::string error;
  // A plug-in accepted the file (so a failure is its own, not "no plug-in").
  bool claimed = false;

  explicit operator bool() const noexcept { return outcome != LoadOutcome::Failure; }
};

// Takes the rows of a picture while an import plug-in that offers it
// (HuetrimSetRowSink, include/huetrim/susie.h) is still decoding the rest.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  // One of the plug-in's row events, on the thread that decodes.
  virtual void rows(const HuetrimRowEvent& event) noexcept = 0;
  // GetPicture has returned (either way): once this returns, the receiver
  // reads none of the rows it was told about, so the load may free them.
  virtual void returned() noexcept = 0;
};

struct LoadHooks {
  // Handed to import plug-ins' GetPicture (the status bar's percentage).
  FileProgressCallback progress = nullptr;
  // Told true when an import plug-in starts decoding and false after, for
  // the window's status panel 0.
  std::function<void(bool decoding)> decoding;
  // Told about the rows of the picture as the plug-in decodes it, when the
  // plug-in offers that; may be null.
  RowReceiver* rows = nullptr;
};

// True when the first four characters of the name's extension, in lower
// case and with the dot, are ".doc", ".txt" or ".hed".
bool IsTextName(const std::string& name);

// A member name (UTF-8) as a document name: without folders (either slash),
// control characters replaced by "_", and never empty, "." or "..".
std::string DocumentNameOf(const std::string& memberName);

// Checks a pair a plug-in handed over against the image model: live blocks,
// a 40-byte header, width and height above 0, 1, 4, 8 or 24 bits (RLE only
// with 8 or 4 bits), at most 256 colour entries and an info block that holds
// them, a pixel block of at least stride × height bytes (uncompressed) and
// of at least biSizeImage bytes. Fills in a biSizeImage of 0. Returns an
// empty text when the pair passes, else the reason.
std::string CheckPluginPicture(HGLOBAL info, HGLOBAL bits);

// The plug-in chain. From a file (block empty): each import and archive
// plug-in in slot order is asked with IsSupported at offset 0 and then 128;
// the first that accepts decides. From a block (an archive member; name is
// the member's name): the same on the block's bytes, and a block no plug-in
// accepts goes to the bitmap reader. Takes over the block.
LoadResult LoadViaPlugins(const PluginTable& table, const std::string& name, GlobalBlock block = {},
                          const LoadHooks& hooks = {});

// Extracts member index of a listing and reads it through the chain again
// (a member that is an archive gives another Archive outcome). An index
// outside the listing fails.
LoadResult LoadArchiveMember(const PluginTable& table, const ArchiveListing& listing, std::size_t index,
                             const LoadHooks& hooks = {});

// The reader's refusals that say the file is a bitmap of a kind outside the
// image model (a header of another size, a depth other than 1, 4, 8 and 24,
// top-down rows, bit fields or an embedded picture), not a broken one.
bool OutsideReaderModel(BmpError error);

// The whole load of a named file as the program does it: a name whose
// extension is ".bmp" (in any case) goes to the bitmap reader, any other to
// the plug-in chain. A ".bmp" that the reader refuses as outside its model
// is then offered to the plug-in chain; when no plug-in takes it, the
// reader's reason is the error.
LoadResult LoadFile(const PluginTable& table, const std::string& path, const LoadHooks& hooks = {});

}  // namespace huetrim
