// The host of retouch plug-ins: finds and loads the *.hrp libraries of the
// plug-in folder, keeps their command table and the items they add to the
// "操作(&R)" menu, and runs a command on an image.
//
// Qt-free. The window builds its menu from menu() (retouch_menu.h does that
// for a QMenu), shows the status texts of discovery in its splash window and
// commits the image that RunRetouchCommand returns to its document.
#pragma once

#include "image/dib.h"
#include "platform/library.h"
#include "platform/plugin_trust.h"

#include <huetrim/retouch.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace huetrim {

// One command item: its caption and its global command number (the item's
// Tag, 1 … 256). available is false when the library lacks the command's
// entry point; the window shows the item disabled and the host never calls it.
struct RetouchMenuItem {
  std::string caption;  // UTF-8
  std::uint16_t number = 0;
  bool available = true;
};

// What one accepted library adds at the end of the "操作(&R)" menu: a single
// item directly in the menu (a library with one command), or a submenu under
// caption holding the library's items (possibly none).
struct RetouchMenuEntry {
  bool submenu = false;
  std::string caption;  // the submenu's caption; for a single item its caption
  std::vector<RetouchMenuItem> items;
};

// One examined file, in the order discovery met them.
struct RetouchLibrarySlot {
  enum class State {
    NotLoaded,     // the file did not load as a library
    NoInfo,        // it exports no information function (ordinal 1)
    WrongVersion,  // its interface version is not "0000"; the library stays loaded
    Accepted,
    Untrusted,  // not loaded: others can write the file or its folder (see trust)
  };
  std::string path;
  State state = State::NotLoaded;
  std::string loadError;    // the loader's message for NotLoaded
  TrustVerdict trust;       // why an Untrusted file was not loaded
  std::string version;      // answer to index 0 (UTF-8)
  std::string description;  // answer to index 1 (UTF-8), for accepted libraries
  std::uint16_t reportedCommands = 0;
  int menuEntry = -1;  // index into menu() for accepted libraries
};

// Called with each command caption (UTF-8) as discovery installs it; the
// window words the splash window's status line.
using RetouchStatusCallback = std::function<void(const std::string& caption)>;

class RetouchPlugin {
 public:
  static constexpr std::size_t kMaxLibraries = 256;
  static constexpr std::size_t kMaxCommands = 256;

  RetouchPlugin() = default;
  RetouchPlugin(const RetouchPlugin&) = delete;
  RetouchPlugin& operator=(const RetouchPlugin&) = delete;
  RetouchPlugin(RetouchPlugin&&) noexcept = default;
  RetouchPlugin& operator=(RetouchPlugin&&) noexcept = default;
  ~RetouchPlugin() = default;  // unloads every library

  // Examines the *.hrp files of directory (which ends with "/"; one is
  // added when it does not) in name order, as long as fewer than 256 files
  // were examined and fewer than 256 commands registered. Starts from empty
  // tables. A missing or unreadable directory finds nothing. A relative
  // directory, or one that other users can write, is not searched at all
  // (see skipped()).
  void Discover(const std::string& directory, const RetouchStatusCallback& status = {});

  // Examines one library file as discovery does, appending to the tables.
  // A file that other users can write (or that lies in a folder they can
  // write) takes a slot but is not loaded. False when the tables are full
  // and the file was not examined.
  bool Examine(const std::string& path, const RetouchStatusCallback& status = {});

  // Files examined (slots used) and commands registered.
  [[nodiscard]] std::uint16_t libraryCount() const noexcept { return static_cast<std::uint16_t>(slots_.size()); }
  [[nodiscard]] std::uint16_t commandCount() const noexcept { return commandCount_; }

  [[nodiscard]] const std::vector<RetouchLibrarySlot>& librarySlots() const noexcept { return slots_; }
  [[nodiscard]] const std::vector<RetouchMenuEntry>& menu() const noexcept { return menu_; }
  // The folder or files that were not loaded because they cannot be trusted,
  // in the order met.
  [[nodiscard]] const std::vector<TrustVerdict>& skipped() const noexcept { return skipped_; }

  // One line per accepted library (its description), each ended by CR LF.
  [[nodiscard]] const std::string& pluginList() const noexcept { return pluginList_; }

  // The entry point of command number (1 … commandCount()); nullptr when out
  // of range or the library lacks it.
  [[nodiscard]] RetouchCommand command(std::uint16_t number) const noexcept;

 private:
  std::vector<RetouchLibrarySlot> slots_;
  std::vector<SharedLibrary> libraries_;  // parallel to slots_; empty where none is held
  std::vector<RetouchMenuEntry> menu_;
  std::array<RetouchCommand, kMaxCommands + 1> commands_{};  // index = global number
  std::uint16_t commandCount_ = 0;
  std::string pluginList_;
  std::vector<TrustVerdict> skipped_;
};

enum class RetouchError {
  None,
  NoSuchCommand,  // the number is not 1 … command count
  MissingEntry,   // the library does not export that command
  NoImage,        // there is no current image
  Refused,        // the command answered -1: it does not take this image
  BadResult,      // the command claimed success but gave no usable image
};

struct RetouchResult {
  RetouchError error = RetouchError::None;
  DibImage image;  // the new image on success, empty otherwise
  explicit operator bool() const noexcept { return error == RetouchError::None; }
};

// Runs command number on current, which is only read and stays the caller's.
// On success the result holds the new pair the command allocated, now the
// caller's: the window makes it the current image and keeps the old one as
// the undo copy. On any failure the image is empty and nothing else changed,
// so the document (and its undo copy) stays as it was.
RetouchResult RunRetouchCommand(const RetouchPlugin& host, std::uint16_t number, const DibImage& current);

// The plug-in list of "ﾌﾟﾗｸﾞｲﾝについて(&P)": the import plug-ins' list as
// given, then one line per accepted retouch library. Lines end with CR LF.
std::string PluginListText(const std::string& importList, const RetouchPlugin& host);

// The program's own plug-in folder, "<folder of executablePath>/../lib/huetrim/plugins/".
std::string DefaultPluginDirectory(const std::string& executablePath);
// The same for the running program.
std::string ProgramPluginDirectory();
// The folder to search for the setting PlugInDir: the setting as stored, or
// the program's own plug-in folder when it is empty (never the current
// directory). A relative setting is passed on as it is; Discover refuses it.
std::string ResolvePluginDirectory(const std::string& setting, const std::string& executablePath);

// CP932 bytes as UTF-8; a byte that does not decode becomes "?".
std::string DecodeCp932(const std::string& bytes);

}  // namespace huetrim
