/*
 * Turns a plug-in folder setting into a PluginTable. DiscoverPlugins resolves and checks the
 * folder, lists its ".spi" files in sorted order and has LoadOne turn them into slots, empty ones
 * included. A slot counts as used only once it owns its library, and LoadOne hands that over as
 * its very last step, so a plug-in rejected on the way adds nothing to the list text or the file
 * types. The table's methods then build the two dialog filter forms from the collected types and
 * pass a thread limit to the loaded plug-ins.
 */
#include "files/plugin_host.h"

#include <dirent.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace huetrim {

// Converts through a 512-byte chunk that is appended to the result on each round. Without a
// converter, ASCII bytes are kept and the others become "?" one by one, so the pair 0x83 0x41
// gives "?A".
std::string DecodeCp932(std::string_view bytes) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char c : bytes) {
      out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    }
    return out;
  }
  std::string in(bytes);
  char* src = in.data();
  std::size_t left = in.size();
  std::array<char, 512> chunk{};
  while (left > 0) {
    char* dst = chunk.data();
    std::size_t room = chunk.size();
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(chunk.data(), static_cast<std::size_t>(dst - chunk.data()));
    // E2BIG only means that the chunk is full: iconv has already moved src and left on, and the
    // next round continues there. After other errors one byte is skipped by hand, since the loop
    // would otherwise meet the same byte forever.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out.push_back('?');  // a byte that does not decode, or a cut-off pair
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

// Starts from the running executable, so the working directory plays no part: /opt/x/bin/huetrim
// gives /opt/x/lib/huetrim/plugins/. The ".." is folded in the text alone, without asking the file
// system.
std::string DefaultPluginDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) {
    return {};
  }
  return (exe.parent_path() / ".." / "lib" / "huetrim" / "plugins").lexically_normal().string() + "/";
}

std::string ResolvePluginDir(const std::string& susieDir) {
  if (susieDir.empty()) {
    return DefaultPluginDir();
  }
  if (susieDir.front() != '/') {
    return {};
  }
  // SpiFiles and LoadOne append file names directly to the folder, so they depend on this closing
  // slash.
  return susieDir.back() == '/' ? susieDir : susieDir + "/";
}

namespace {

bool HasSpiExtension(const std::string& name) {
  if (name.size() < 4) {
    return false;
  }
  std::string ext = name.substr(name.size() - 4);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".spi";
}

// The ".spi" files of a folder in byte order of their names.
std::vector<std::string> SpiFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder named
    // "x.spi" is not.
    if (HasSpiExtension(name) && stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  closedir(d);
  // readdir promises no order. Sorting makes it repeatable which files get the limited slots and
  // in what order their types appear.
  std::sort(names.begin(), names.end());
  return names;
}

// One information text; empty with ok false when the plug-in has no such
// number (a result of 0 or less, read as a signed 16-bit value).
std::string InfoText(SusieGetPluginInfo info, std::int32_t number, std::int32_t length, bool& ok) {
  // One byte more than the plug-in is told, zeroed, so that a text that
  // fills the buffer without its terminator still ends.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
  const std::int32_t result = info(number, buffer.data(), length);
  // Only the low 16 bits count: 0x0000FFFF reads as -1 and means failure, whatever the upper half
  // holds.
  ok = static_cast<std::int16_t>(result) > 0;
  if (!ok) {
    return {};
  }
  return std::string(buffer.data(), strnlen(buffer.data(), static_cast<std::size_t>(length)));
}

// A plug-in that answers type after type without end stops here.
constexpr std::int32_t kMaxFileTypes = 256;

SusiePlugin LoadOne(const std::string& dir, const std::string& fileName) {
  SusiePlugin plugin;
  plugin.fileName = fileName;
  // This check has to come before the open, because loading a shared library can already run code
  // in it.
  plugin.trust = CheckPluginFile(dir + fileName);
  if (!plugin.trust) {
    return plugin;
  }
  SharedLibrary library = SharedLibrary::open(dir + fileName);
  if (!library) {
    return plugin;
  }
  auto info = reinterpret_cast<SusieGetPluginInfo>(library.symbol("GetPluginInfo"));
  if (info == nullptr) {
    return plugin;
  }
  bool ok = false;
  // ok is not looked at here: a failed call gives an empty text, which matches neither version and
  // ends in the last branch.
  const std::string version = InfoText(info, 0, 128, ok);
  if (version == SUSIE_VERSION_IMPORT) {
    plugin.kind = PluginKind::Import;
  } else if (version == SUSIE_VERSION_ARCHIVE) {
    plugin.kind = PluginKind::Archive;
  } else {
    return plugin;
  }
  // The entry points are looked up before the plug-in's texts are taken, so
  // that a plug-in that cannot be used adds no file types to the dialog.
  plugin.IsSupported = reinterpret_cast<SusieIsSupported>(library.symbol("IsSupported"));
  bool complete = plugin.IsSupported != nullptr;
  if (plugin.kind == PluginKind::Import) {
    plugin.GetPicture = reinterpret_cast<SusieGetPicture>(library.symbol("GetPicture"));
    plugin.GetPictureInfo = reinterpret_cast<SusieGetPictureInfo>(library.symbol("GetPictureInfo"));
    complete = complete && plugin.GetPicture != nullptr && plugin.GetPictureInfo != nullptr;
  } else {
    plugin.GetArchiveInfo = reinterpret_cast<SusieGetArchiveInfo>(library.symbol("GetArchiveInfo"));
    plugin.GetFile = reinterpret_cast<SusieGetFile>(library.symbol("GetFile"));
    complete = complete && plugin.GetArchiveInfo != nullptr && plugin.GetFile != nullptr;
  }
  if (!complete) {
    // plugin already holds entry points at this stage. A fresh slot with just the name keeps them
    // out of the table.
    SusiePlugin unused;
    unused.fileName = fileName;
    return unused;
  }
  // These lookups may give null without rejecting the plug-in, so callers must test the pointers
  // first, as LimitThreads does.
  plugin.SetThreadLimit = reinterpret_cast<SusieSetThreadLimit>(library.symbol("HuetrimSetThreadLimit"));
  if (plugin.kind == PluginKind::Import) {
    plugin.SetRowSink = reinterpret_cast<SusieSetRowSink>(library.symbol("HuetrimSetRowSink"));
    plugin.LastPictureInfo = reinterpret_cast<SusieLastPictureInfo>(library.symbol("HuetrimLastPictureInfo"));
  }
  plugin.version = version;
  plugin.description = DecodeCp932(InfoText(info, 1, 128, ok));
  for (std::int32_t n = 0; n < kMaxFileTypes; ++n) {
    // Names have odd numbers and patterns the even ones before them: n = 0 asks for 3 and 2, n = 1
    // for 5 and 4. The name is asked for first, and its absence ends the list.
    const std::string name = InfoText(info, 2 * n + 3, 32, ok);
    if (!ok) {
      break;
    }
    const std::string pattern = InfoText(info, 2 * n + 2, 32, ok);
    plugin.types.push_back({DecodeCp932(name), DecodeCp932(pattern)});
  }
  plugin.library = std::move(library);
  return plugin;
}

}  // namespace

PluginTable DiscoverPlugins(const std::string& susieDir, const PluginStatusCallback& status) {
  PluginTable table;
  const std::string dir = ResolvePluginDir(susieDir);
  // A refused relative setting resolves to an empty dir, so the setting itself is checked then and
  // the verdict concerns what the user entered.
  const TrustVerdict folder = CheckPluginFolder(dir.empty() ? susieDir : dir);
  if (!folder) {
    // With an empty setting the program's own folder was meant, and its refusal is not listed as
    // skipped.
    if (!susieDir.empty()) {
      table.skipped.push_back(folder);
    }
    return table;
  }
  if (dir.empty()) {
    return table;
  }
  for (const std::string& name : SpiFiles(dir)) {
    // Empty slots count too: after 16 files that failed to load, a seventeenth is still not tried.
    if (table.entries.size() >= kPluginSlots) {
      break;
    }
    table.entries.push_back(LoadOne(dir, name));
    // The reference points into the vector and holds only until the next push_back, so it must not
    // be kept beyond this round.
    const SusiePlugin& plugin = table.entries.back();
    if (!plugin.trust) {
      table.skipped.push_back(plugin.trust);
    }
    if (!plugin.used()) {
      continue;
    }
    table.listText += plugin.description + "\r\n";
    for (const PluginFileType& type : plugin.types) {
      // The callback is optional, and calling an empty std::function would throw.
      if (status) {
        status(type.name);
      }
      table.fileTypes.push_back(type);
    }
  }
  return table;
}

std::string PluginTable::OpenDialogFilter() const {
  std::string filter(kBitmapFilter);
  for (const PluginFileType& type : fileTypes) {
    // Each pair brings its separator in front, so without plug-in types the two fixed pieces are
    // still joined by a single bar.
    filter += "|" + type.name + "|" + type.pattern;
  }
  filter += "|";
  filter += kAllFilesFilter;
  return filter;
}

void PluginTable::LimitThreads(int threads) const {
  for (const SusiePlugin& plugin : entries) {
    if (plugin.used() && plugin.SetThreadLimit != nullptr) {
      plugin.SetThreadLimit(threads);
    }
  }
}

std::vector<std::string> PluginTable::NameFilters() const {
  // Qt separates patterns by spaces inside brackets: "JPEG" with "*.jpg;*.jpeg" becomes "JPEG
  // (*.jpg *.jpeg)".
  auto qt = [](const std::string& name, const std::string& pattern) {
    std::string globs = pattern;
    std::replace(globs.begin(), globs.end(), ';', ' ');
    return name + " (" + globs + ")";
  };
  std::vector<std::string> filters;
  // Repeats the pair in kBitmapFilter, so the two must be changed together. An entry added to just
  // one list would shift the saved filter index.
  filters.push_back(qt("Bitmap(1-24bit)", "*.bmp;*.rle"));
  for (const PluginFileType& type : fileTypes) {
    filters.push_back(qt(type.name, type.pattern));
  }
  // "*.*" would leave out names without a dot here.
  filters.push_back(qt("All Files", "*"));
  return filters;
}

}  // namespace huetrim
