/*
 * Shared groundwork for the commands: it sorts arguments into options, reports problems on
 * standard error, and loads and saves bitmaps. ParseOptions fills an Options object, from which
 * value and integer then read. A failed parse, load or save has already printed its message when
 * it returns empty or false, so the caller only has to end with the matching exit code.
 */
#include "tools/cli/cli.h"

#include "files/bmp_writer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace huetrim::cli {

std::optional<std::string> Options::value(const std::string& name) const {
  const auto it = values.find(name);
  if (it == values.end()) {
    return std::nullopt;
  }
  return it->second;
}

// An absent option gives the fallback, which is not checked against the range. An empty result
// means the usage error is already printed.
std::optional<long> Options::integer(const std::string& command, const std::string& name, long fallback, long low,
                                     long high) const {
  const auto text = value(name);
  if (!text) {
    return fallback;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like an error.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text->c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at the x and is refused.
  if (text->empty() || *end != '\0' || errno != 0 || number < low || number > high) {
    UsageError(command, name + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return std::nullopt;
  }
  return number;
}

std::optional<Options> ParseOptions(const std::string& command, const Arguments& args,
                                    const std::set<std::string>& flags, const std::set<std::string>& valueOptions,
                                    std::size_t minPositional, std::size_t maxPositional) {
  Options options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single dash, as in "-x", does not make an option. After a bare "--" everything is
    // positional, so a file name may begin with dashes.
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      options.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // "--type=3" gives the name "--type"; without an equals sign substr returns the whole
    // argument.
    const std::string name = arg.substr(0, equals);
    if (valueOptions.count(name) != 0) {
      if (equals != std::string::npos) {
        options.values[name] = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument as it stands, even one that begins with dashes, and skips it in
        // the loop. A repeated option keeps its last value.
        options.values[name] = args[++i];
      } else {
        UsageError(command, name + " needs a value");
        return std::nullopt;
      }
    } else if (flags.count(name) != 0 && equals == std::string::npos) {
      options.flags.insert(name);
    } else {
      UsageError(command, "unknown option " + arg);
      return std::nullopt;
    }
  }
  if (options.positional.size() < minPositional) {
    UsageError(command, "missing arguments");
    return std::nullopt;
  }
  if (options.positional.size() > maxPositional) {
    UsageError(command, "too many arguments");
    return std::nullopt;
  }
  return options;
}

void PrintError(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed along.
  std::fprintf(stderr, "huetrim-cli: %.*s\n", static_cast<int>(message.size()), message.data());
}

int UsageError(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "huetrim-cli %.*s: %.*s\n(huetrim-cli help shows the commands and their arguments)\n",
               static_cast<int>(command.size()), command.data(), static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

int Refused(std::string_view file, std::string_view reason) {
  std::fprintf(stderr, "huetrim-cli: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<int>(reason.size()), reason.data());
  return kExitRefused;
}

int RefusedRead(std::string_view file, const DibReadResult& result) {
  std::string reason = BmpErrorText(result.error);
  if (result.systemError != 0) {
    reason += " (";
    reason += std::strerror(result.systemError);
    reason += ")";
  }
  return Refused(file, reason);
}

bool IsBitmapName(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) {
    // tolower is undefined for negative values, which bytes above 127 can be as plain char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext == ".bmp";
}

std::optional<DibReadResult> LoadBitmap(const std::string& path) {
  DibReadResult result = ReadBmpFile(path);
  if (!result) {
    RefusedRead(path, result);
    return std::nullopt;
  }
  // Expands run-length data here, so callers work on plain pixels.
  if (!DecodeRle(result.image)) {
    Refused(path, "the compressed pixel data could not be expanded (out of memory)");
    return std::nullopt;
  }
  return result;
}

bool SaveBitmap(const std::string& path, const DibImage& image, bool compress) {
  const WriteResult written = WriteBmpFile(path, image, compress);
  if (!written) {
    Refused(path, "cannot write: " + written.reason);
    return false;
  }
  return true;
}

}  // namespace huetrim::cli
