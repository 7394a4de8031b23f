// Reading any input for huetrim-cli's subcommands: bitmaps by the bitmap
// reader, everything else through the import and archive plug-ins, found as
// the program finds them. Also the import/archive part of "plugins".
#include "files/load_chain.h"
#include "files/plugin_host.h"
#include "quant/parallel.h"
#include "tools/cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>

namespace huetrim::cli {

const std::set<std::string> kInputOptions = {"--plugins", "--member"};

namespace {

// Archives inside archives are opened this many levels deep at most.
constexpr int kMaxNesting = 8;

// The plug-ins of a folder, discovered once and kept loaded until the
// process ends: closing them (and the codec libraries behind them) after
// each read would cost about a millisecond on the way to the result, and
// several inputs read from one folder share them.
const PluginTable& PluginsOf(const std::string& folder) {
  static std::map<std::string, PluginTable> tables;
  const auto [entry, fresh] = tables.try_emplace(folder);
  if (fresh) {
    entry->second = DiscoverPlugins(folder);
  }
  return entry->second;
}

}  // namespace

std::string CommandLineFolder(const std::string& given) {
  if (given.empty() || given.front() == '/') {
    return given;
  }
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(given, ec).string();
  return ec ? given : absolute;
}

std::optional<DibReadResult> LoadInput(const std::string& command, const std::string& path, const Options& options,
                                       bool expandRle, RowReceiver* rows) {
  const auto member = options.integer(command, "--member", 0, 0, static_cast<long>(kArchiveMembers) - 1);
  if (!member) {
    return std::nullopt;
  }
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  DibReadResult bitmap;
  if (ext == ".bmp") {
    bitmap = ReadBmpFile(path);
    if (!bitmap && !OutsideReaderModel(bitmap.error)) {
      RefusedRead(path, bitmap);
      return std::nullopt;
    }
    if (bitmap) {
      if (expandRle && !DecodeRle(bitmap.image)) {
        Refused(path, "the compressed pixel data could not be expanded (out of memory)");
        return std::nullopt;
      }
      return bitmap;
    }
    // A bitmap outside the reader's model goes to the import plug-ins, as
    // the program's load does.
  }
  const PluginTable& table = PluginsOf(CommandLineFolder(options.value("--plugins").value_or("")));
  if (options.value("--threads")) {
    // The engine's thread count bounds the plug-ins' own threads too.
    table.LimitThreads(EngineThreads());
  }
  LoadHooks hooks;
  hooks.rows = rows;
  LoadResult loaded = LoadViaPlugins(table, path, {}, hooks);
  if (ext == ".bmp" && loaded.outcome != LoadOutcome::Image && !loaded.claimed) {
    RefusedRead(path, bitmap);  // the reader's reason says more than "no plug-in"
    return std::nullopt;
  }
  std::string name = path;
  for (int depth = 0; loaded.outcome == LoadOutcome::Archive && depth < kMaxNesting; ++depth) {
    const std::size_t index = static_cast<std::size_t>(*member);
    if (index >= loaded.archive.members.size()) {
      Refused(name, "the archive has " + std::to_string(loaded.archive.members.size()) + " members to choose from; " +
                        "--member " + std::to_string(index) + " is not one of them");
      return std::nullopt;
    }
    name = path + ":" + loaded.archive.members[index].displayName;
    const ArchiveListing listing = std::move(loaded.archive);
    loaded = LoadArchiveMember(table, listing, index, hooks);
  }
  if (loaded.outcome == LoadOutcome::Text) {
    Refused(name, "a text file, not an image");
    return std::nullopt;
  }
  if (loaded.outcome != LoadOutcome::Image) {
    Refused(name, loaded.error.empty() ? std::string("cannot be read") : loaded.error);
    // A plug-in that was not loaded may be the one that reads it.
    for (const TrustVerdict& skipped : table.skipped) {
      PrintError("plug-in skipped: " + TrustProblemText(skipped));
    }
    return std::nullopt;
  }
  DibReadResult result;
  const BitmapInfoHeader header = DibLock(loaded.image).header();
  // A picture from a plug-in keeps the header size of its own record, 40.
  result.headerSize = loaded.headerSize != 0 ? loaded.headerSize : header.biSize;
  result.image = std::move(loaded.image);
  if (expandRle && !DecodeRle(result.image)) {
    Refused(name, "the compressed pixel data could not be expanded (out of memory)");
    return std::nullopt;
  }
  return result;
}

void PrintImportPlugins(const std::string& dir) {
  const std::string folder = CommandLineFolder(dir);
  const PluginTable table = DiscoverPlugins(folder);
  std::printf("%s: %zu import and archive plug-in files\n", ResolvePluginDir(folder).c_str(), table.entries.size());
  if (table.entries.empty() && !table.skipped.empty()) {
    std::printf("skipped: %s\n", TrustProblemText(table.skipped.front()).c_str());
  }
  for (const SusiePlugin& plugin : table.entries) {
    if (!plugin.trust) {
      std::printf("%s: skipped: %s\n", plugin.fileName.c_str(), TrustProblemText(plugin.trust).c_str());
      continue;
    }
    if (!plugin.used()) {
      std::printf("%s: not used (does not load, lacks an entry point or answers another version)\n",
                  plugin.fileName.c_str());
      continue;
    }
    std::printf("%s: %s plug-in, version \"%s\"\n  %s\n", plugin.fileName.c_str(),
                plugin.kind == PluginKind::Import ? "import" : "archive", plugin.version.c_str(),
                plugin.description.c_str());
    for (const PluginFileType& type : plugin.types) {
      std::printf("  %s: %s\n", type.name.c_str(), type.pattern.c_str());
    }
  }
}

}  // namespace huetrim::cli
