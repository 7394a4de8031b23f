#include "ops/retouch_host.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace huetrim {

namespace {

bool HasHrpExtension(const std::string& name) {
  constexpr std::string_view ext = ".hrp";
  if (name.size() <= ext.size()) {
    return false;
  }
  return std::equal(ext.begin(), ext.end(), name.end() - static_cast<std::ptrdiff_t>(ext.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Asks the information function for a text entry with the host's 128-byte
// buffer. The buffer is zeroed first and its last byte forced to 0, so a
// library that writes no terminator cannot make the host read past it.
std::string AskText(HrpGetPluginInfo info, std::int32_t index) {
  char buffer[HRP_INFO_BUFFER_SIZE] = {};
  info(index, buffer, HRP_INFO_BUFFER_SIZE);
  buffer[HRP_INFO_BUFFER_SIZE - 1] = '\0';
  return std::string(buffer);
}

std::string OrdinalName(unsigned ordinal) {
  return "hrp_ordinal_" + std::to_string(ordinal);
}

// A usable image: uncompressed, a depth the program handles, a positive size
// and blocks large enough for the header, the table and every row.
bool UsableImage(HGLOBAL info, HGLOBAL bits) {
  DibLock lock(info, bits);
  if (!lock) {
    return false;
  }
  const BitmapInfoHeader& h = lock.header();
  const unsigned b = h.biBitCount;
  if (h.biCompression != kBiRgb || (b != 1 && b != 4 && b != 8 && b != 24) || h.biWidth <= 0 || h.biHeight <= 0) {
    return false;
  }
  return lock.pixelBytes() >= RowStride(h.biWidth, b) * static_cast<std::uint64_t>(h.biHeight);
}

}  // namespace

std::string DecodeCp932(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return bytes;
  }
  std::string out;
  std::string in = bytes;
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char chunk[256];
  while (inLeft > 0) {
    char* outPtr = chunk;
    std::size_t outLeft = sizeof chunk;
    const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        continue;
      }
      // An invalid or cut-off sequence: show one "?" and go on after its
      // first byte.
      out.push_back('?');
      ++inPtr;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

void RetouchPlugin::Discover(const std::string& directory, const RetouchStatusCallback& status) {
  *this = RetouchPlugin();
  if (directory.empty()) {
    return;
  }
  std::string dir = directory;
  if (dir.back() != '/') {
    dir.push_back('/');
  }
  // A relative folder would load code from wherever the program was
  // started; a folder others can write would load what they put there.
  if (TrustVerdict folder = CheckPluginFolder(dir); !folder) {
    skipped_.push_back(std::move(folder));
    return;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (HasHrpExtension(name)) {
      names.push_back(std::move(name));
    }
  }
  // Name order, so that every instance started on the same folder numbers
  // its commands alike.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!Examine(dir + name, status)) {
      break;
    }
  }
}

bool RetouchPlugin::Examine(const std::string& path, const RetouchStatusCallback& status) {
  if (slots_.size() >= kMaxLibraries || commandCount_ >= kMaxCommands) {
    return false;
  }
  RetouchLibrarySlot& slot = slots_.emplace_back();
  libraries_.emplace_back();
  slot.path = path;

  if (TrustVerdict trust = CheckPluginFile(path); !trust) {
    slot.state = RetouchLibrarySlot::State::Untrusted;
    slot.trust = trust;
    skipped_.push_back(std::move(trust));
    return true;
  }
  SharedLibrary library = SharedLibrary::open(path, &slot.loadError);
  if (!library) {
    slot.state = RetouchLibrarySlot::State::NotLoaded;
    return true;
  }
  auto info = library.function<HrpGetPluginInfo>(HRP_ORDINAL_NAME(1));
  if (info == nullptr) {
    slot.state = RetouchLibrarySlot::State::NoInfo;
    return true;  // the library is closed again: the slot holds nothing
  }
  const std::string version = AskText(info, HRP_INFO_VERSION);
  slot.version = DecodeCp932(version);
  libraries_.back() = std::move(library);
  if (version != HRP_INTERFACE_VERSION) {
    slot.state = RetouchLibrarySlot::State::WrongVersion;
    return true;
  }
  slot.state = RetouchLibrarySlot::State::Accepted;
  slot.description = DecodeCp932(AskText(info, HRP_INFO_DESCRIPTION));
  pluginList_ += slot.description + "\r\n";

  char unused[HRP_INFO_BUFFER_SIZE] = {};
  const auto count = static_cast<std::uint16_t>(info(HRP_INFO_COMMAND_COUNT, unused, HRP_INFO_BUFFER_SIZE));
  slot.reportedCommands = count;

  RetouchMenuEntry entry;
  entry.submenu = count != 1;
  if (entry.submenu) {
    entry.caption = DecodeCp932(AskText(info, HRP_INFO_SUBMENU));
  }
  const SharedLibrary& held = libraries_.back();
  for (std::uint32_t i = 1; i <= count && commandCount_ < kMaxCommands; ++i) {
    ++commandCount_;
    RetouchMenuItem item;
    item.number = commandCount_;
    item.caption = DecodeCp932(AskText(info, static_cast<std::int32_t>(HRP_INFO_FIRST_COMMAND - 1 + i)));
    if (status) {
      status(item.caption);
    }
    commands_[commandCount_] = held.function<RetouchCommand>(OrdinalName(i + 1).c_str());
    item.available = commands_[commandCount_] != nullptr;
    entry.items.push_back(std::move(item));
  }
  if (!entry.submenu && !entry.items.empty()) {
    entry.caption = entry.items.front().caption;
  }
  slot.menuEntry = static_cast<int>(menu_.size());
  menu_.push_back(std::move(entry));
  return true;
}

RetouchCommand RetouchPlugin::command(std::uint16_t number) const noexcept {
  if (number < 1 || number > commandCount_) {
    return nullptr;
  }
  return commands_[number];
}

RetouchResult RunRetouchCommand(const RetouchPlugin& host, std::uint16_t number, const DibImage& current) {
  RetouchResult result;
  if (number < 1 || number > host.commandCount()) {
    result.error = RetouchError::NoSuchCommand;
    return result;
  }
  const RetouchCommand command = host.command(number);
  if (command == nullptr) {
    result.error = RetouchError::MissingEntry;
    return result;
  }
  if (current.empty()) {
    result.error = RetouchError::NoImage;
    return result;
  }
  // The command gets copies of the handles, so nothing it writes there can
  // reach the caller's image.
  HGLOBAL sourceInfo = current.info();
  HGLOBAL sourceBits = current.bits();
  HGLOBAL newInfo = nullptr;
  HGLOBAL newBits = nullptr;
  if (command(0, &sourceInfo, &sourceBits, &newInfo, &newBits, 0, 0) != HRP_OK) {
    // A refusal allocates nothing; the output variables are not looked at.
    result.error = RetouchError::Refused;
    return result;
  }
  const bool fresh = newInfo != nullptr && newBits != nullptr && newInfo != newBits && newInfo != current.info() &&
                     newInfo != current.bits() && newBits != current.info() && newBits != current.bits();
  if (!fresh) {
    // Only blocks that are new can be taken over; the caller's own must not
    // gain a second owner.
    if (newInfo != current.info() && newInfo != current.bits()) {
      GlobalFree(newInfo);
    }
    if (newBits != newInfo && newBits != current.info() && newBits != current.bits()) {
      GlobalFree(newBits);
    }
    result.error = RetouchError::BadResult;
    return result;
  }
  DibImage image(newInfo, newBits);
  if (!UsableImage(image.info(), image.bits())) {
    result.error = RetouchError::BadResult;
    return result;  // image frees the blocks
  }
  result.image = std::move(image);
  return result;
}

std::string PluginListText(const std::string& importList, const RetouchPlugin& host) {
  return importList + host.pluginList();
}

std::string DefaultPluginDirectory(const std::string& executablePath) {
  // Without a known program path there is no folder to offer: the current
  // directory is never searched for code to load.
  if (executablePath.empty()) {
    return {};
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::absolute(executablePath, ec);
  if (ec) {
    return {};
  }
  const std::filesystem::path folder = exe.parent_path();
  return (folder / ".." / "lib" / "huetrim" / "plugins").lexically_normal().string() + "/";
}

std::string ProgramPluginDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return DefaultPluginDirectory(ec ? std::string() : exe.string());
}

std::string ResolvePluginDirectory(const std::string& setting, const std::string& executablePath) {
  return setting.empty() ? DefaultPluginDirectory(executablePath) : setting;
}

}  // namespace huetrim
