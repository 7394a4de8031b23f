// huetrim-cli retouch PLUGIN.hrp N IN OUT: loads one retouch plug-in library
// through the program's own host, runs its command N on a bitmap file and
// writes the result as a plain bitmap.
// huetrim-cli plugins [DIR]: lists the retouch libraries that discovery finds
// in DIR (default: the program's own plug-in folder) with their version
// answers, their commands and the commands' global numbers.
#include "ops/retouch_host.h"
#include "tools/cli/cli.h"

#include <cstdio>
#include <string>

namespace huetrim::cli {

namespace {

// The phrases are written to follow the library's path and a colon, as both commands below print
// them. The switch has no default, so the last return serves only values outside the enumeration.
const char* StateText(const RetouchLibrarySlot& slot) {
  switch (slot.state) {
    case RetouchLibrarySlot::State::NotLoaded:
      return "does not load";
    case RetouchLibrarySlot::State::NoInfo:
      return "has no information function";
    case RetouchLibrarySlot::State::WrongVersion:
      return "answers another interface version";
    case RetouchLibrarySlot::State::Accepted:
      return "accepted";
    case RetouchLibrarySlot::State::Untrusted:
      return "skipped";
  }
  return "";
}

const char* ErrorText(RetouchError error) {
  switch (error) {
    case RetouchError::None:
      return "";
    case RetouchError::NoSuchCommand:
      return "no such command";
    case RetouchError::MissingEntry:
      return "the plug-in does not export this command";
    case RetouchError::NoImage:
      return "no image";
    case RetouchError::Refused:
      return "the command refused the image";
    case RetouchError::BadResult:
      return "the command gave no usable image";
  }
  return "";
}

}  // namespace

// The checks run from cheap to costly: the plug-in, then the command number, then the input image.
// The output is written only after the command has given a usable result.
int RunRetouch(const Arguments& args) {
  // Exactly four positional arguments are asked for, which is what lets the code below index 0 to
  // 3 without further checks.
  const auto options = ParseOptions("retouch", args, {}, kInputOptions, 4, 4);
  if (!options) {
    return kExitUsage;
  }
  const std::string& plugin = options->positional[0];
  RetouchPlugin host;
  host.Examine(plugin);
  // front() needs at least one slot, so this must come after Examine.
  const RetouchLibrarySlot& slot = host.librarySlots().front();
  if (slot.state == RetouchLibrarySlot::State::NotLoaded) {
    PrintError(slot.loadError);  // the loader's message names the file
    return kExitRefused;
  }
  if (slot.state == RetouchLibrarySlot::State::Untrusted) {
    PrintError(TrustProblemText(slot.trust));  // names the file or folder
    return kExitRefused;
  }
  // The states left here have no message of their own in the slot, so the general phrase is
  // printed with the plug-in's name.
  if (slot.state != RetouchLibrarySlot::State::Accepted) {
    return Refused(plugin, StateText(slot));
  }
  // stol stops at the first character it cannot use and reports the count in used, so "3x" gives 3
  // with used 1 against a length of 2 and is refused. Text without a number throws and leaves
  // number at 0, which the lower bound catches even for an empty argument, where used and the
  // length are both 0.
  std::size_t used = 0;
  long number = 0;
  try {
    number = std::stol(options->positional[1], &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The range must be settled before the cast to 16 bits further down, where 65537 would otherwise
  // turn into command 1.
  if (used != options->positional[1].size() || number < 1 || number > host.commandCount()) {
    return UsageError("retouch", "N must be a command number from 1 to " + std::to_string(host.commandCount()));
  }
  const auto read = LoadInput("retouch", options->positional[2], *options);
  if (!read) {
    return kExitRefused;
  }
  RetouchResult result = RunRetouchCommand(host, static_cast<std::uint16_t>(number), read->image);
  if (!result) {
    return Refused(options->positional[2], ErrorText(result.error));
  }
  return SaveBitmap(options->positional[3], result.image, false) ? kExitOk : kExitRefused;
}

// Lists every slot, including libraries that were not accepted, and returns success even if none
// was found.
int RunPlugins(const Arguments& args) {
  const auto options = ParseOptions("plugins", args, {}, {"--plugins"}, 0, 1);
  if (!options) {
    return kExitUsage;
  }
  // A positional DIR wins over --plugins; with neither, given stays empty and the program's own
  // folder is used.
  const std::string given =
      options->positional.empty() ? options->value("--plugins").value_or("") : options->positional[0];
  const std::string dir = given.empty() ? ProgramPluginDirectory() : CommandLineFolder(given);
  RetouchPlugin host;
  host.Discover(dir);
  std::printf("%s: %u libraries, %u commands\n", dir.c_str(), host.libraryCount(), host.commandCount());
  // With no slots the loop below prints nothing, so the first skipped entry is shown to explain
  // the empty list.
  if (host.librarySlots().empty() && !host.skipped().empty()) {
    std::printf("skipped: %s\n", TrustProblemText(host.skipped().front()).c_str());
  }
  for (const RetouchLibrarySlot& slot : host.librarySlots()) {
    std::printf("%s: %s", slot.path.c_str(), StateText(slot));
    if (slot.state == RetouchLibrarySlot::State::Untrusted) {
      std::printf(": %s", TrustProblemText(slot.trust).c_str());
    }
    if (slot.state == RetouchLibrarySlot::State::Accepted || slot.state == RetouchLibrarySlot::State::WrongVersion) {
      std::printf(", version \"%s\"", slot.version.c_str());
    }
    std::printf("\n");
    // The menu lookup below relies on this: menuEntry is used as an index only for accepted
    // libraries.
    if (slot.state != RetouchLibrarySlot::State::Accepted) {
      continue;
    }
    std::printf("  %s\n", slot.description.c_str());
    const RetouchMenuEntry& entry = host.menu()[static_cast<std::size_t>(slot.menuEntry)];
    if (entry.submenu) {
      std::printf("  [%s]\n", entry.caption.c_str());
    }
    for (const RetouchMenuItem& item : entry.items) {
      std::printf("  %3u %s%s\n", item.number, item.caption.c_str(), item.available ? "" : " (missing)");
    }
  }
  // Passes the folder as typed, not the resolved dir, so it is empty when the user named none.
  PrintImportPlugins(given);
  return kExitOk;
}

}  // namespace huetrim::cli
