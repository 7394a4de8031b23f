// The host of the import and archive plug-ins (*.spi, see
// include/huetrim/susie.h): finding and loading them once at start, their
// information texts, and the pieces of the open dialog's filter they add.
//
// Qt-free: the window passes its setting and a status-line callback and gets
// back a PluginTable that it keeps for the whole run.
#pragma once

#include "platform/library.h"
#include "platform/plugin_trust.h"

#include <huetrim/susie.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace huetrim {

enum class PluginKind { Import, Archive };

// One file type a plug-in reads, as its texts give it (UTF-8).
struct PluginFileType {
  std::string name;     // "PNG"
  std::string pattern;  // "*.png", "*.jpg;*.jpeg"
};

// One slot of the table. A slot whose library is empty is an empty slot: the
// file did not load, lacked an entry point or answered another version text,
// or was not loaded because others can write it (trust says so).
struct SusiePlugin {
  SharedLibrary library;
  TrustVerdict trust;
  PluginKind kind = PluginKind::Import;
  std::string fileName;     // "png.spi"
  std::string version;      // "00IN" or "00AM"
  std::string description;  // UTF-8
  std::vector<PluginFileType> types;
  SusieIsSupported IsSupported = nullptr;
  SusieGetPicture GetPicture = nullptr;
  SusieGetPictureInfo GetPictureInfo = nullptr;
  SusieGetArchiveInfo GetArchiveInfo = nullptr;
  SusieGetFile GetFile = nullptr;
  SusieSetThreadLimit SetThreadLimit = nullptr;    // optional
  SusieSetRowSink SetRowSink = nullptr;            // optional, import
  SusieLastPictureInfo LastPictureInfo = nullptr;  // optional, import

  [[nodiscard]] bool used() const noexcept { return static_cast<bool>(library); }
};

inline constexpr std::size_t kPluginSlots = 16;

// The first and last pieces of the open dialog's filter.
inline constexpr std::string_view kBitmapFilter = "Bitmap(1-24bit)|*.bmp;*.rle";
inline constexpr std::string_view kAllFilesFilter = "All Files|*.*";

struct PluginTable {
  // One entry per ".spi" file examined, empty slots included; at most 16.
  std::vector<SusiePlugin> entries;
  // The descriptions of the plug-ins in use, each followed by CR LF.
  std::string listText;
  // The file types of the plug-ins in use, in discovery order.
  std::vector<PluginFileType> fileTypes;
  // The folder or files not loaded because they cannot be trusted (a
  // relative folder, or one or a file that other users can write).
  std::vector<TrustVerdict> skipped;

  // "Bitmap(1-24bit)|*.bmp;*.rle|PNG|*.png|…|All Files|*.*": name and
  // pattern pairs separated by "|".
  [[nodiscard]] std::string OpenDialogFilter() const;
  // The same entries as QFileDialog name filters, in the same order:
  // "Bitmap(1-24bit) (*.bmp *.rle)", "PNG (*.png)", …, "All Files (*)". The
  // n-th entry of one list is the n-th pair of the other, so a saved filter
  // index means the same in both.
  [[nodiscard]] std::vector<std::string> NameFilters() const;

  // Tells the plug-ins in use that offer it how many threads they may use
  // for a call (1: the calling thread only; 0: as they like).
  void LimitThreads(int threads) const;
};

// Called with each file type's name (UTF-8) as it is installed, once per
// file type; the window words the splash window's status line and repaints.
using PluginStatusCallback = std::function<void(const std::string& typeName)>;

// The program's own plug-in folder: <executable dir>/../lib/huetrim/plugins/
// (the build tree has the same shape). Ends with "/"; empty when the
// executable's path cannot be had.
std::string DefaultPluginDir();

// The folder to search for a SusieDir setting: an empty setting means the
// program's own folder; a relative one is refused (empty result), because
// loading code from wherever the program was started is unsafe. Ends with
// "/" when not empty.
std::string ResolvePluginDir(const std::string& susieDir);

// Loads the plug-ins of a folder: the ".spi" files (the extension in any
// case), in byte order of their names, while fewer than 16 slots are taken.
// susieDir as the setting holds it (see ResolvePluginDir). A folder that
// other users can write is not searched; a file they can write takes its
// slot but is not loaded. Both are listed in the table's skipped.
PluginTable DiscoverPlugins(const std::string& susieDir, const PluginStatusCallback& status = {});

// CP932 bytes as UTF-8; a byte that does not decode becomes "?".
std::string DecodeCp932(std::string_view bytes);

}  // namespace huetrim
