// huetrim-remote: drives an instance of the program through its remote
// control, one command after another, for shell scripts.
//
//   huetrim-remote [--program PATH] [--attach HANDLE] [--handle HANDLE]
//                  [--timeout SECONDS] COMMAND...
//
// Without --attach it starts "huetrim /R:<its own handle>" and waits for the
// ready notice; with --attach it drives the instance of that handle, which
// must have been started with /R: and the handle given by --handle. Each
// command is sent when the notice of the one before has come; one line per
// notice, "ok" or "failed". Exit status 0 when every notice said success, 1
// after the first that said failure (the rest is not sent), 2 on a time-out,
// an instance that went away or bad arguments. An instance started here
// never outlives the client: whatever ends the client (the script's end, a
// failure, a time-out, SIGINT, SIGTERM, SIGHUP) ends it too.
#include "platform/remote_channel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace huetrim {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitError = 2;

const char kUsage[] =
    "usage: huetrim-remote [--program PATH] [--attach HANDLE] [--handle HANDLE] [--timeout SECONDS] COMMAND...\n"
    "commands:\n"
    "  open FILE                      open an image\n"
    "  save [FILE] [--type 1-10]      save (without --type in the configured format)\n"
    "  reduce                         reduce the colours\n"
    "  session-open | count | palette | map | session-close\n"
    "                                 one palette for several images: open a session, count the\n"
    "                                 current image, make the palette, map the current image, close\n"
    "  resize speed|quality ratio|pixels H V\n"
    "                                 ratios in 1/6400 (6400 = 100 %), sizes in pixels, 0 ... 65535\n"
    "  retouch N                      run retouch command N\n"
    "  close                          close the instance and wait until it has gone\n"
    "  raw CODE [LPARAM]              send any code and wait for its notice\n"
    "  wait                           wait for one more notice (an open with automatic\n"
    "                                 reduction answers twice)\n";

const char kUsageLine[] =
    "usage: huetrim-remote [--program PATH] [--attach HANDLE] [--handle HANDLE] [--timeout SECONDS] COMMAND...\n"
    "(huetrim-remote --help lists the commands)\n";

const char kOptions[] =
    "options:\n"
    "  --program PATH                 the program to start (default: huetrim beside this one)\n"
    "  --attach HANDLE                drive the running instance of HANDLE instead of starting one\n"
    "  --handle HANDLE                the handle this client listens under (default: its process id)\n"
    "  --timeout SECONDS              how long to wait for each answer (default: 60)\n"
    "  -h, --help                     show this help and exit\n"
    "  --version                      show the version and exit\n"
    "Each answer is printed as one line, \"ok\" or \"failed\". Exit status: 0 all succeeded,\n"
    "1 a command failed, 2 a time-out, an instance that went away or bad arguments.\n"
    "An instance started by huetrim-remote (without --attach) ends with it, however it ends:\n"
    "it is closed without saving, and terminated when it does not close within a few seconds.\n";

enum class StepKind { Send, Wait, Close };

struct Step {
  StepKind kind = StepKind::Send;
  RemoteMessage message;
};

class ArgumentError {
 public:
  explicit ArgumentError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::optional<std::uint64_t> ParseNumber(const QString& text) {
  bool ok = false;
  const qulonglong value = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                               ? text.mid(2).toULongLong(&ok, 16)
                               : (!text.isEmpty() && text.front().isDigit() ? text.toULongLong(&ok, 10) : 0);
  if (!ok) {
    return std::nullopt;
  }
  return value;
}

std::uint32_t Number(const QString& text, std::uint64_t max, const char* what) {
  const std::optional<std::uint64_t> value = ParseNumber(text);
  if (!value || *value > max) {
    throw ArgumentError(std::string("bad ") + what + ": " + text.toStdString());
  }
  return static_cast<std::uint32_t>(*value);
}

// The full path of a file name as an atom's text.
std::string AtomOf(const QString& fileName) {
  const std::string path = QFileInfo(fileName).absoluteFilePath().toUtf8().toStdString();
  if (path.size() > kAtomMaxLength) {
    throw ArgumentError("file name longer than 255 bytes: " + path);
  }
  if (path.find('\0') != std::string::npos) {
    throw ArgumentError("file name holds a zero byte");
  }
  return path;
}

bool IsCommandWord(const QString& word) {
  static const QStringList words = {
      QStringLiteral("open"),   QStringLiteral("save"),    QStringLiteral("reduce"), QStringLiteral("session-open"),
      QStringLiteral("count"),  QStringLiteral("palette"), QStringLiteral("map"),    QStringLiteral("session-close"),
      QStringLiteral("resize"), QStringLiteral("retouch"), QStringLiteral("close"),  QStringLiteral("raw"),
      QStringLiteral("wait")};
  return words.contains(word);
}

std::vector<Step> ParseCommands(const QStringList& args) {
  std::vector<Step> steps;
  qsizetype i = 0;
  auto next = [&](const char* what) -> QString {
    if (i >= args.size()) {
      throw ArgumentError(std::string("missing ") + what);
    }
    return args.at(i++);
  };
  auto send = [&](std::uint32_t code, std::uint32_t lParam = 0, std::optional<std::string> atom = std::nullopt) {
    steps.push_back({StepKind::Send, {code, lParam, std::move(atom)}});
  };
  while (i < args.size()) {
    const QString word = args.at(i++);
    if (word == QLatin1String("open")) {
      send(rcOpen, kAtomParam, AtomOf(next("file name after open")));
    } else if (word == QLatin1String("save")) {
      std::optional<std::string> atom;
      std::uint32_t type = 0;
      while (i < args.size()) {
        const QString a = args.at(i);
        if (a == QLatin1String("--type")) {
          ++i;
          type = Number(next("file type after --type"), 10, "file type");
          if (type == 0) {
            throw ArgumentError("bad file type: 0");
          }
        } else if (!atom && !IsCommandWord(a) && !a.startsWith(QLatin1String("--"))) {
          atom = AtomOf(a);
          ++i;
        } else {
          break;
        }
      }
      send(rcSave + type, atom ? kAtomParam : 0, atom);
    } else if (word == QLatin1String("reduce")) {
      send(rcReduce);
    } else if (word == QLatin1String("session-open")) {
      send(rcSessionOpen);
    } else if (word == QLatin1String("count")) {
      send(rcSessionCount);
    } else if (word == QLatin1String("palette")) {
      send(rcSessionReduce);
    } else if (word == QLatin1String("map")) {
      send(rcSessionMap);
    } else if (word == QLatin1String("session-close")) {
      send(rcSessionClose);
    } else if (word == QLatin1String("resize")) {
      const QString method = next("speed or quality");
      const QString base = next("ratio or pixels");
      if ((method != QLatin1String("speed") && method != QLatin1String("quality")) ||
          (base != QLatin1String("ratio") && base != QLatin1String("pixels"))) {
        throw ArgumentError("resize takes speed|quality ratio|pixels H V");
      }
      const std::uint32_t h = Number(next("horizontal value"), 0xFFFF, "horizontal value");
      const std::uint32_t v = Number(next("vertical value"), 0xFFFF, "vertical value");
      const std::uint32_t code =
          (method == QLatin1String("quality") ? 1u : 0u) + (base == QLatin1String("pixels") ? 2u : 0u);
      send(rcResize + code, h << 16 | v);
    } else if (word == QLatin1String("retouch")) {
      const std::uint32_t n = Number(next("command number"), 0x7FFF, "command number");
      if (n == 0) {
        throw ArgumentError("bad command number: 0");
      }
      send(n);
    } else if (word == QLatin1String("close")) {
      steps.push_back({StepKind::Close, {rcClose, 0, std::nullopt}});
    } else if (word == QLatin1String("raw")) {
      const std::uint32_t code = Number(next("code"), 0xFFFFFFFFull, "code");
      std::uint32_t lParam = 0;
      if (i < args.size() && ParseNumber(args.at(i))) {
        lParam = Number(args.at(i++), 0xFFFFFFFFull, "lParam");
      }
      send(code, lParam);
    } else if (word == QLatin1String("wait")) {
      steps.push_back({StepKind::Wait, {}});
    } else {
      throw ArgumentError("unknown command: " + word.toStdString());
    }
  }
  if (steps.empty()) {
    throw ArgumentError("no command given");
  }
  return steps;
}

// The signal that asked this client to stop (SIGINT, SIGTERM, SIGHUP), 0
// while none has come.
volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) {
  g_stopSignal = signal;
}

// The signals only set the flag; every wait below looks at it at least ten
// times a second, so the client can end the instance it started before it
// goes.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  // A reader of the answers that has gone (a pipe into head) must not end
  // the client before it has ended its instance.
  ::signal(SIGPIPE, SIG_IGN);
}

// Whether the process of a handle still runs (an instance's handle is its
// process id); handles that cannot be process ids count as running. A
// process that has ended but is not reaped yet has gone.
bool Alive(std::uint32_t handle) {
  if (handle == 0 || handle > 0x7FFFFFFFu) {
    return true;
  }
  if (::kill(static_cast<pid_t>(handle), 0) != 0 && errno != EPERM) {
    return false;
  }
  if (std::FILE* stat = std::fopen(("/proc/" + std::to_string(handle) + "/stat").c_str(), "r")) {
    char line[512] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // "pid (name) S …": the state follows the last ")".
    const char* close = std::strrchr(line, ')');
    if (n > 0 && close != nullptr && close[1] == ' ' && close[2] == 'Z') {
      return false;
    }
  }
  return true;
}

class Client {
 public:
  Client(RemoteChannel& channel, int timeoutMs) : channel_(channel), timeoutMs_(timeoutMs) {}

  // The next notice from the instance (any sender when it is not known
  // yet). Nothing on a time-out, when the instance has gone or when a stop
  // signal came.
  std::optional<bool> notice(std::optional<std::uint32_t> watched) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    while (std::chrono::steady_clock::now() < deadline && g_stopSignal == 0) {
      const std::optional<RemoteMessage> m = channel_.wait(100);
      if (m) {
        const bool isNotice = m->wParam == kNoticeSuccess || m->wParam == kNoticeFailure;
        if (isNotice && (!instance_ || m->lParam == *instance_)) {
          if (!instance_) {
            instance_ = m->lParam;
          }
          return m->wParam == kNoticeSuccess;
        }
        continue;  // broadcasts and strangers' messages are not ours
      }
      const std::optional<std::uint32_t> process = instance_ ? instance_ : watched;
      if (process && !Alive(*process)) {
        gone_ = true;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool waitGone() { return waitGone(*instance_, timeoutMs_, true); }

  // Waits up to timeoutMs for the process of handle to end; a stop signal
  // cuts the wait short when interruptible.
  bool waitGone(std::uint32_t handle, int timeoutMs, bool interruptible) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline && !(interruptible && g_stopSignal != 0)) {
      if (!Alive(handle)) {
        return true;
      }
      channel_.wait(50);
    }
    return !Alive(handle);
  }

  std::optional<std::uint32_t> instance_;
  bool gone_ = false;

 private:
  RemoteChannel& channel_;
  int timeoutMs_;
};

const char* Stopped() {
  return g_stopSignal == SIGINT ? "interrupted" : "stopped by a signal";
}

// Starts the instance (unless attach) and runs the steps. started receives
// the process id of an instance started here, as soon as there is one.
int Drive(const QString& program, std::optional<std::uint32_t> attach, std::uint32_t own,
          const std::vector<Step>& steps, RemoteChannel& channel, Client& client,
          std::optional<std::uint32_t>& started) {
  if (attach) {
    client.instance_ = *attach;
  } else {
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("/R:%1").arg(own)});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.value(QStringLiteral("DISPLAY")).isEmpty() &&
        environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()) {
      environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    process.setProcessEnvironment(environment);
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
      std::fprintf(stderr, "huetrim-remote: cannot start %s\n", program.toLocal8Bit().constData());
      return kExitError;
    }
    started = static_cast<std::uint32_t>(pid);
    const std::optional<bool> ready = client.notice(*started);
    if (!ready) {
      std::fprintf(stderr, "huetrim-remote: %s\n",
                   g_stopSignal != 0 ? Stopped()
                   : client.gone_    ? "the program ended before it was ready"
                                     : "no ready notice (time-out)");
      return kExitError;
    }
  }

  for (const Step& step : steps) {
    if (g_stopSignal != 0) {
      std::fprintf(stderr, "huetrim-remote: %s\n", Stopped());
      return kExitError;
    }
    if (step.kind != StepKind::Wait && !channel.post(*client.instance_, step.message)) {
      std::fprintf(stderr, "huetrim-remote: instance %u does not answer\n", *client.instance_);
      return kExitError;
    }
    if (step.kind == StepKind::Close) {
      if (!client.waitGone()) {
        std::fprintf(stderr, "huetrim-remote: %s\n",
                     g_stopSignal != 0 ? Stopped() : "the instance did not close (time-out)");
        return kExitError;
      }
      std::puts("ok");
      std::fflush(stdout);
      continue;
    }
    const std::optional<bool> result = client.notice(std::nullopt);
    if (!result) {
      std::fprintf(stderr, "huetrim-remote: %s\n",
                   g_stopSignal != 0 ? Stopped()
                   : client.gone_    ? "the instance has gone"
                                     : "no notice (time-out)");
      return kExitError;
    }
    std::puts(*result ? "ok" : "failed");
    std::fflush(stdout);
    if (!*result) {
      return kExitFailed;
    }
  }
  return 0;
}

// How long an instance gets to close after the close message, and then to
// end after SIGTERM.
constexpr int kCloseGraceMs = 3000;
constexpr int kTermGraceMs = 2000;

// Ends an instance this client started, whatever state the script left it
// in: first the close message that discards changes without asking, then
// SIGTERM, and SIGKILL when even that does not end it.
void EndInstance(RemoteChannel& channel, Client& client, std::uint32_t pid) {
  if (!Alive(pid)) {
    return;
  }
  // The instance answers under its process id; before its ready notice the
  // handle is not known yet, and the process id is what it will use.
  channel.post(client.instance_.value_or(pid), {rcCloseDiscard, 0, std::nullopt});
  if (client.waitGone(pid, kCloseGraceMs, false)) {
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (client.waitGone(pid, kTermGraceMs, false)) {
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int Run(const QStringList& all) {
  QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/huetrim");
  std::optional<std::uint32_t> attach;
  std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  int timeoutMs = 60000;
  std::vector<Step> steps;
  try {
    qsizetype i = 0;
    auto value = [&](const char* option) -> QString {
      if (i + 1 >= all.size()) {
        throw ArgumentError(std::string("missing value after ") + option);
      }
      i += 2;
      return all.at(i - 1);
    };
    while (i < all.size() && (all.at(i).startsWith(QLatin1String("--")) || all.at(i) == QLatin1String("-h"))) {
      const QString option = all.at(i);
      if (option == QLatin1String("--program")) {
        program = value("--program");
      } else if (option == QLatin1String("--attach")) {
        attach = Number(value("--attach"), 0xFFFFFFFFull, "handle");
      } else if (option == QLatin1String("--handle")) {
        own = Number(value("--handle"), 0xFFFFFFFFull, "handle");
      } else if (option == QLatin1String("--timeout")) {
        const std::uint32_t seconds = Number(value("--timeout"), 86400, "time-out");
        if (seconds == 0) {
          throw ArgumentError("bad time-out: 0");
        }
        timeoutMs = static_cast<int>(seconds) * 1000;
      } else if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
        std::fputs(kUsage, stdout);
        std::fputs(kOptions, stdout);
        return 0;
      } else if (option == QLatin1String("--version")) {
        std::printf("huetrim-remote (Hue Trimmer) %s\n", HUETRIM_VERSION);
        return 0;
      } else {
        throw ArgumentError("unknown option: " + option.toStdString());
      }
    }
    steps = ParseCommands(all.mid(i));
  } catch (const ArgumentError& e) {
    std::fprintf(stderr, "huetrim-remote: %s\n%s", e.text().c_str(), kUsageLine);
    return kExitError;
  }

  RemoteChannel channel;
  std::string error;
  if (!channel.open(own, &error)) {
    // The error names the rendezvous folder when that is what cannot be used.
    std::fprintf(stderr, "huetrim-remote: %s\n", error.c_str());
    return kExitError;
  }
  Client client(channel, timeoutMs);
  CatchStopSignals();

  // The instance this client started, which must not outlive it.
  std::optional<std::uint32_t> started;
  const int status = Drive(program, attach, own, steps, channel, client, started);
  if (started) {
    EndInstance(channel, client, *started);
  }
  if (g_stopSignal != 0) {
    // Stopped by a signal: end as the signal would have ended it.
    const int signal = g_stopSignal;
    channel.close();  // its socket goes with it
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  return status;
}

}  // namespace
}  // namespace huetrim

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();
  return huetrim::Run(arguments);
}
