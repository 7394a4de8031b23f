// Shared helpers of huetrim-cli's subcommands: argument parsing, error lines
// and exit codes, and reading and writing bitmaps with a clear message when a
// file is refused.
#pragma once

#include "image/bmp_reader.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace huetrim {
class RowReceiver;
}  // namespace huetrim

namespace huetrim::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // an input was refused or an output could not be written
inline constexpr int kExitUsage = 2;    // bad arguments

// The arguments of a subcommand (everything after its name).
using Arguments = std::vector<std::string>;

// A subcommand: the function gets the arguments after the name and returns
// the exit status.
struct Command {
  const char* name;
  int (*run)(const Arguments& args);
  const char* help;  // one line: the arguments and what it does
};

// Parsed options: positional arguments in order, flags ("--rle") and options
// with a value ("--colours 16" or "--colours=16").
struct Options {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;

  [[nodiscard]] bool has(const std::string& flag) const { return flags.count(flag) != 0; }
  [[nodiscard]] std::optional<std::string> value(const std::string& name) const;
  // The option's value as a whole number in [low, high]; fallback when it is
  // absent. An unparsable or out-of-range value prints a usage error and gives
  // none.
  [[nodiscard]] std::optional<long> integer(const std::string& command, const std::string& name, long fallback,
                                            long low, long high) const;
};

// Splits args by the flags and value options a command knows. Anything else
// that starts with "--" is an error: a usage line is printed and none is
// returned. "--" ends the options. minPositional/maxPositional bound the
// number of positional arguments.
std::optional<Options> ParseOptions(const std::string& command, const Arguments& args,
                                    const std::set<std::string>& flags, const std::set<std::string>& valueOptions,
                                    std::size_t minPositional, std::size_t maxPositional);

// "huetrim-cli: message" on standard error.
void PrintError(std::string_view message);

// Prints "huetrim-cli COMMAND: message" and a hint, returns kExitUsage.
int UsageError(std::string_view command, std::string_view message);

// Prints "huetrim-cli: FILE: reason" and returns kExitRefused.
int Refused(std::string_view file, std::string_view reason);

// Prints the line for a file the reader refused and returns kExitRefused.
int RefusedRead(std::string_view file, const DibReadResult& result);

// Whether path ends in ".bmp", without regard to case.
bool IsBitmapName(const std::string& path);

// Reads a bitmap file and expands RLE. On failure prints the refusal line and
// gives none.
std::optional<DibReadResult> LoadBitmap(const std::string& path);

// Writes a bitmap file, RLE-compressed when compress is set and the image has
// 4 or 8 bits. On failure prints the line and returns false.
bool SaveBitmap(const std::string& path, const DibImage& image, bool compress);

// The options of every subcommand that reads an image: --plugins DIR (the
// import and archive plug-ins' folder; default the program's own) and
// --member N (the member of an archive, from 0; default 0).
extern const std::set<std::string> kInputOptions;

// Reads any input: a ".bmp" file by the bitmap reader, anything else through
// the import and archive plug-ins; from an archive (also one inside another)
// member --member N. RLE is expanded unless expandRle is false. On failure
// prints the refusal line and gives none.
// rows, when given, is told about the rows of a picture that an import
// plug-in decodes, as they become final.
std::optional<DibReadResult> LoadInput(const std::string& command, const std::string& path, const Options& options,
                                       bool expandRle = true, RowReceiver* rows = nullptr);

// Lists the import and archive plug-ins found in dir (a SusieDir setting:
// empty means the program's own folder) with their versions and file types.
void PrintImportPlugins(const std::string& dir);

// A folder named on the command line: a relative one is taken from the
// current directory, as the user meant it; empty stays empty (the
// program's own plug-in folder).
std::string CommandLineFolder(const std::string& given);

}  // namespace huetrim::cli
