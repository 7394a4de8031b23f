// huetrim-cli: Hue Trimmer's headless tool. Every subcommand is a function in
// its own source file, declared and listed in the table below.
#include "files/output_file.h"
#include "tools/cli/cli.h"

#include <cstdio>
#include <cstring>

namespace huetrim::cli {

// Turns the first command-line word into a call of one subcommand and that call's result into the
// process's exit status. main answers the help and version words itself, rejects any other word
// that starts with a dash, and looks the rest up in a table that also supplies the help text. A
// subcommand gets only the words after its name and parses them itself, so its options have to
// follow the name.
int RunInfo(const Arguments& args);
int RunConvert(const Arguments& args);
int RunRetouch(const Arguments& args);
int RunPlugins(const Arguments& args);
int RunResize(const Arguments& args);
int RunReduce(const Arguments& args);

namespace {

// The order here is the order of the help list. Names are compared exactly, case included, and
// help is printed straight after the name, so continuation lines carry their own indentation.
const Command kCommands[] = {
    {"info", RunInfo, "FILE                 print the image information of a picture"},
    {"convert", RunConvert,
     "IN OUT [--rle] [--type 1-10] [--quality 1-100] [--preset RRGGBB]...\n"
     "                       read a picture and write it as type 1 bitmap, 2 RLE bitmap, 3 JPEG, 4 progressive\n"
     "                       JPEG, 5 GIF87a, 6 interlaced GIF87a, 7 GIF89a with a transparent colour (the first\n"
     "                       preset's, else the first pixel's), 8 the same interlaced; without --type the type\n"
     "                       follows OUT's extension (.bmp 1, .gif 5, .jpg/.jpeg 3); JPEG quality 75 by default"},
    {"retouch", RunRetouch, "PLUGIN.hrp N IN OUT.bmp  run command N of a retouch plug-in on a picture"},
    {"reduce", RunReduce,
     "IN OUT [--bits 4|8] [--precision 4-8] [--colors 1-256] [--memsize KB] [--dither[=ordered|diffusion]] "
     "[--refine] [--preset RRGGBB]... [--system-colours] [--threads N]  reduce the colours of a picture (--refine "
     "refines the palette, --dither=diffusion diffuses the error; --threads: the engine's threads, default one per "
     "available core, at most 16, fewer for pictures below 8 M pixels); --shared-palette --out-dir DIR IN... gives "
     "several pictures one palette; --type 1-10 and --quality 1-100 choose the output as for convert"},
    {"plugins", RunPlugins,
     "[DIR]             list the retouch, import and archive plug-ins found in DIR or the program's folder"},
    {"resize", RunResize,
     "IN OUT.bmp --method speed|quality (--percent P | --ratio H V | --size W H)  resize a picture "
     "(ratios in 1/6400 units)"},
};

const char kUsageLine[] = "usage: huetrim-cli COMMAND [ARGUMENTS] (huetrim-cli --help lists the commands)\n";

// The caller picks the stream: standard output when help was asked for, standard error when it
// accompanies a usage error.
void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: huetrim-cli COMMAND [ARGUMENTS]\n\ncommands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %s %s\n", command.name, command.help);
  }
  std::fprintf(to, "  help, --help         show this list\n");
  std::fprintf(to, "  --version            show the version\n");
  std::fprintf(to,
               "\nInputs other than .bmp files are read by the import and archive plug-ins;\n"
               "--plugins DIR picks their folder, --member N the member of an archive (from 0).\n");
}

}  // namespace

}  // namespace huetrim::cli

int main(int argc, char** argv) {
  using namespace huetrim::cli;
  // Comes before the dispatch so that it is in force before a subcommand can open an output file.
  huetrim::EndSavesCleanlyOnSignals();
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "help") == 0 || std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (std::strcmp(name, "--version") == 0) {
    std::printf("huetrim-cli (Hue Trimmer) %s\n", HUETRIM_VERSION);
    return kExitOk;
  }
  // Has to follow the help and version tests, whose words start with a dash too. An empty word
  // passes, since its first character is the terminating null, and ends as an unknown command.
  if (name[0] == '-') {
    std::fprintf(stderr, "huetrim-cli: unknown option '%s'\n%s", name, kUsageLine);
    return kExitUsage;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(name, command.name) == 0) {
      // argc is at least 2 here, so the range is valid and merely empty when nothing follows the
      // name. "huetrim-cli convert a.bmp b.gif --type 5" has argc 6 and passes four strings.
      const Arguments args(argv + 2, argv + argc);
      // Not every run returns here: a one-shot reduce may end the process itself after saving.
      return command.run(args);
    }
  }
  PrintError(std::string("unknown command ") + name);
  PrintUsage(stderr);
  return kExitUsage;
}
