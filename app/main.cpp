// Hue Trimmer: the program entry.
#include "app/language.h"
#include "app/main_form.h"
#include "app/resources.h"
#include "app/settings_store.h"
#include "app/splash_window.h"
#include "files/output_file.h"
#include "ops/opt_form.h"
#include "ops/print_form.h"
#include "platform/prompt.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace {

const char kUsageLine[] = "Usage: huetrim [OPTION]... [FILE]...\n";

const char kHelp[] =
    "Usage: huetrim [OPTION]... [FILE]...\n"
    "Reduce the colours of a picture to an optimised palette of up to 256 colours,\n"
    "and save it as a bitmap, a GIF or a JPEG.\n"
    "\n"
    "The first FILE opens in this window; every further FILE opens in a window of\n"
    "its own. Bitmaps are read by the program, other pictures and archives by the\n"
    "import and archive plug-ins.\n"
    "\n"
    "  ARCHIVE /N         open member N (from 0) of ARCHIVE without asking\n"
    "  /R:HANDLE          run under the remote control of HANDLE (huetrim-remote\n"
    "                     starts the program this way)\n"
    "      --language LANG  the interface's language, ja or en (without it: the\n"
    "                     setting Language, else Japanese for a Japanese, C or\n"
    "                     POSIX locale and English for any other)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "  --                 every argument after this one is a file\n"
    "\n"
    "Qt's own options (-platform NAME, -style NAME, -reverse ...) are passed on to Qt.\n"
    "Settings are kept in $XDG_CONFIG_HOME/Tessel/HueTrimmer.conf (~/.config when unset).\n"
    "Plug-ins are loaded from <program folder>/../lib/huetrim/plugins unless the\n"
    "settings name another folder.\n";

// Qt's own command-line options, which QApplication takes out of the
// argument list itself; the ones of the first list take a value.
bool IsQtOption(std::string_view name, bool& takesValue) {
  static constexpr std::string_view withValue[] = {"platform",
                                                   "platformpluginpath",
                                                   "platformtheme",
                                                   "plugin",
                                                   "qwindowgeometry",
                                                   "geometry",
                                                   "qwindowicon",
                                                   "qwindowtitle",
                                                   "title",
                                                   "display",
                                                   "name",
                                                   "style",
                                                   "stylesheet",
                                                   "session",
                                                   "qmljsdebugger"};
  static constexpr std::string_view flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
  const std::size_t equals = name.find('=');
  const bool inlineValue = equals != std::string_view::npos;
  if (inlineValue) {
    name = name.substr(0, equals);
  }
  for (std::string_view option : withValue) {
    if (name == option) {
      takesValue = !inlineValue;
      return true;
    }
  }
  for (std::string_view option : flags) {
    if (name == option && !inlineValue) {
      takesValue = false;
      return true;
    }
  }
  return false;
}

bool FileExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Looks at the command line before anything of the window is built, so that
// --help and --version work without a display. Gives the exit status when the
// program is to end here. A parameter that names an existing file, and every
// parameter starting with "/" (a switch such as "/R:"), is left to the window.
// A --language value is stored in language.
std::optional<int> HandleOptions(int argc, char** argv, QString& language) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    if (arg.size() < 2 || arg.front() != '-' || FileExists(argv[i])) {
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("huetrim (Hue Trimmer) %s\n", HUETRIM_VERSION);
      return 0;
    }
    if (arg == "--language" || arg.starts_with("--language=")) {
      const bool inlineValue = arg != "--language";
      if (!inlineValue && i + 1 >= argc) {
        std::fputs("huetrim: option '--language' needs ja or en\n", stderr);
        std::fputs(kUsageLine, stderr);
        return 2;
      }
      const std::string_view value = inlineValue ? arg.substr(std::strlen("--language=")) : argv[++i];
      language = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
      if (!huetrim::ParseLanguage(language)) {
        std::fprintf(stderr, "huetrim: unknown language '%s' (use ja or en)\n", language.toLocal8Bit().constData());
        std::fputs(kUsageLine, stderr);
        return 2;
      }
      continue;
    }
    bool takesValue = false;
    const std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (IsQtOption(name, takesValue)) {
      i += takesValue ? 1 : 0;
      continue;
    }
    std::fprintf(stderr, "huetrim: unknown option '%s'\n", argv[i]);
    std::fputs(kUsageLine, stderr);
    std::fputs("Try 'huetrim --help' for more information.\n", stderr);
    return 2;
  }
  return std::nullopt;
}

// The arguments without --language and its value, which HandleOptions took.
QStringList WithoutLanguageOption(QStringList arguments) {
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    if (arguments.at(i) == QLatin1String("--")) {
      break;
    }
    if (arguments.at(i) == QLatin1String("--language")) {
      arguments.remove(i, std::min<qsizetype>(2, arguments.size() - i));
      --i;
    } else if (arguments.at(i).startsWith(QLatin1String("--language="))) {
      arguments.remove(i);
      --i;
    }
  }
  return arguments;
}

// Errors the platform raises inside a command end that command with a
// message instead of ending the program.
class HueTrimmerApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      huetrim::Prompt(huetrim::PromptIcon::Error, QString::fromLocal8Bit(e.what()));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  huetrim::EndSavesCleanlyOnSignals();
  QString languageOption;
  if (const std::optional<int> status = HandleOptions(argc, argv, languageOption)) {
    return *status;
  }
  HueTrimmerApplication app(argc, argv);
  // Every text of every window is set when the window is built, so the
  // language is settled first.
  huetrim::SetLanguageOption(languageOption);
  {
    const huetrim::SettingsStore settings(huetrim::SettingsStore::ProgramFile());
    huetrim::InstallLanguage(huetrim::ChooseLanguage(languageOption, settings.ReadString(QStringLiteral("Language")),
                                                     huetrim::MessagesLocaleName()),
                             QCoreApplication::applicationDirPath());
  }
  huetrim::InitResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/huetrim/huetrim.png")));
  QGuiApplication::setDesktopFileName(QStringLiteral("huetrim"));

  huetrim::TSplashWindow splash;
  splash.show();
  splash.repaint();
  QApplication::processEvents();

  QApplication::setApplicationName(QStringLiteral("Hue Trimmer"));

  huetrim::TMainForm form(&splash);
  huetrim::TOptForm::Install(form);
  huetrim::TPrintForm::Install(form);
  form.show();

  QStringList arguments = WithoutLanguageOption(QApplication::arguments());
  arguments.removeFirst();
  arguments.removeOne(QStringLiteral("--"));
  // The remote-control socket opens with the command line's handling, so a
  // command that comes early finds the controller's handle already known.
  QTimer::singleShot(0, &form, [&form, arguments] {
    form.OpenRemoteChannel();
    form.AppIdle(arguments);
  });
  return QApplication::exec();
}
