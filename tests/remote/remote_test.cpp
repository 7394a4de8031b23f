// Remote control end to end: the real program started offscreen with a
// settings folder and a rendezvous folder of its own, driven through
// huetrim-remote or, where a test needs to see every datagram, through a
// channel of its own.
#include "platform/remote_channel.h"
#include "tests/app/fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

using namespace huetrim;
using testing_fixtures::Put32;
using testing_fixtures::WindowsFile;
using testing_fixtures::WriteFile;

namespace {

// HUETRIM_BINARY_DIR has to be a string literal, because it is joined to "/bin/" at compile time.
// The closing slash lets callers append a program name directly.
const QString kBin = QStringLiteral(HUETRIM_BINARY_DIR "/bin/");

// What one run of the client left behind. exitCode stays -1 when the client had to be killed, so
// it matches none of the codes 0, 1 and 2 that the tests expect.
struct RemoteRun {
  int exitCode = -1;
  QStringList lines;
};

// A 24-bit picture whose colours depend on seed.
QByteArray Picture(int width, int height, int seed) {
  QByteArray file = WindowsFile(width, height, 24);
  // Rows of a bitmap are padded to a multiple of four bytes. A width of 10 needs 30 bytes of
  // pixels: (240 + 31) / 32 * 4 = 32.
  const int stride = (width * 24 + 31) / 32 * 4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixels begin after the 14-byte file header and the 40-byte info header, as a 24-bit file
      // has no colour table here. For width 64 the pixel x=2, y=1 lies at 54 + 192 + 6 = 252.
      const int at = 54 + y * stride + 3 * x;
      // The mask lets the values wrap round, so any size and seed gives valid bytes. The seed
      // shifts each channel by a different amount, which gives the test pictures different
      // colours.
      file[at] = static_cast<char>((x * 4 + seed * 40) & 0xFF);
      file[at + 1] = static_cast<char>((y * 5 + seed * 17) & 0xFF);
      file[at + 2] = static_cast<char>(((x + y) * 3 + seed * 90) & 0xFF);
    }
  }
  return file;
}

// A file that cannot be opened reads as empty, so the signature checks in the tests fail on a
// missing file without a separate test for existence.
QByteArray Slurp(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a little-endian number; the four bytes from at must lie inside b. The bytes 40 00 00 00
// (hex) give 64.
std::uint32_t Le32(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    // The cast to an unsigned byte comes first, because a plain char of 0x80 or more could be
    // negative and would set all the higher bits.
    v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  }
  return v;
}

// Whether a process runs; one that has ended but is not reaped yet (its
// parent, init here, takes its time) does not.
bool Running(std::uint32_t pid) {
  // Signal 0 delivers nothing; the call only reports whether the process can be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return false;
  }
  const QByteArray stat = Slurp(QStringLiteral("/proc/%1/stat").arg(pid));
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is searched for. The state letter follows after one space: in "12 (huetrim) Z 1"
  // the parenthesis is at 11 and the state at 13.
  const qsizetype close = stat.lastIndexOf(')');
  // Without a readable stat entry the answer of kill() stands and the process counts as running.
  return close < 0 || stat.mid(close + 2, 1) != "Z";
}

// Turns the name of a socket file into a handle. A name that is not a decimal number gives 0,
// which instances() skips.
std::uint32_t Handles(const QString& name) {
  bool ok = false;
  const std::uint32_t v = name.toUInt(&ok);
  return ok ? v : 0;
}

}  // namespace

// Each test gets a fresh folder, environment and settings from init(), and cleanup() ends whatever
// still runs. Scripted tests go through remote(); the others call openChannel() first, because the
// channel's handle goes on the program's command line, then startProgram(), and read the answers
// with notice(). An instance's handle is its process id, so one number serves for posting to it,
// finding its socket and killing it. Settings have to be written before the program starts.
class RemoteTest : public QObject {
  Q_OBJECT

 private:
  // Holds every file of the current test and is removed with them, so instances must be ended
  // before it is reset.
  std::unique_ptr<QTemporaryDir> dir_;
  // Reaches only the processes started by the test; the test's own environment is changed
  // separately in init().
  QProcessEnvironment env_;
  std::unique_ptr<RemoteChannel> channel_;  // the test's own, for direct driving

  QString path(const QString& name) const { return dir_->filePath(name); }
  // Lies below the XDG_RUNTIME_DIR that init() sets, so instances of a user's own session are
  // never seen or killed by the tests.
  QString folder() const { return path(QStringLiteral("run/huetrim-rcmsg")); }

  // body is appended below the section header, so it must consist of whole "Key=value" lines, each
  // with its line feed.
  void settings(const QByteArray& body) {
    QDir().mkpath(path(QStringLiteral("config/Tessel")));
    WriteFile(path(QStringLiteral("config/Tessel/HueTrimmer.conf")), "[HueTrimmer]\nOutput=8\n" + body);
  }

  // Runs one script through the client and blocks until it ends. Without --attach the client
  // starts an instance of its own and ends it again, so two calls share no open image.
  RemoteRun remote(const QStringList& args, int timeoutSeconds = 60) {
    QProcess p;
    p.setProcessEnvironment(env_);
    // Error text goes straight to the test's log, which leaves standard output with nothing but
    // the answer lines.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(kBin + QStringLiteral("huetrim-remote"),
            QStringList{QStringLiteral("--timeout"), QString::number(timeoutSeconds)} + args);
    RemoteRun run;
    // The time-out counts for one answer, not for the script, and there cannot be more commands
    // than arguments. Two arguments at 60 seconds allow 60 * 4 + 30 = 270 seconds, so the client's
    // own time-out comes first and this one catches only a client that hangs.
    if (!p.waitForFinished(1000 * (timeoutSeconds * static_cast<int>(args.size() + 2) + 30))) {
      p.kill();
      p.waitForFinished();
      return run;
    }
    run.exitCode = p.exitCode();
    // Skipping empty parts drops the piece after the last line feed, so the number of lines is the
    // number of answers.
    run.lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
  }

  // Instances running now: the sockets in the rendezvous folder other than
  // the test's own.
  std::set<std::uint32_t> instances() const {
    std::set<std::uint32_t> found;
    // QDir::System is needed for sockets to be listed, since Qt does not count them as ordinary
    // files.
    for (const QString& name : QDir(folder()).entryList(QDir::System | QDir::Files)) {
      const std::uint32_t h = Handles(name);
      // A socket file can outlive its process, so the process has to be running too. A client that
      // is still running counts as well, because its own socket is also named by its process id.
      if (h != 0 && (!channel_ || h != channel_->handle()) && Running(h)) {
        found.insert(h);
      }
    }
    return found;
  }

  static QStringList commandLine(std::uint32_t pid) {
    // The kernel separates the arguments with zero bytes, so the text is split there; the first
    // part is the program.
    QByteArray raw = Slurp(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QStringList parts = QString::fromLocal8Bit(raw).split(QChar(0), Qt::SkipEmptyParts);
    return parts;
  }

  // Starts the program itself with the given command line.
  qint64 startProgram(const QStringList& args) {
    QProcess p;
    p.setProgram(kBin + QStringLiteral("huetrim"));
    p.setArguments(args);
    p.setProcessEnvironment(env_);
    qint64 pid = 0;
    // The program is detached, so it outlives the local QProcess and has to be ended by close or
    // by cleanup(). A failed start gives 0.
    return p.startDetached(&pid) ? pid : 0;
  }

  // The next notice from sender within the time, or nothing.
  std::optional<bool> notice(std::uint32_t sender, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      // Short waits keep the total close to ms. Messages from other senders and those that are not
      // notices are taken off the queue and dropped.
      const std::optional<RemoteMessage> m = channel_->wait(50);
      if (m && m->lParam == sender && (m->wParam == kNoticeSuccess || m->wParam == kNoticeFailure)) {
        return m->wParam == kNoticeSuccess;
      }
    }
    return std::nullopt;
  }

  void openChannel() {
    channel_ = std::make_unique<RemoteChannel>();
    // Linux process ids stay far below 900000000, so this handle cannot be that of an instance.
    // QVERIFY returns only from this helper; the calling test goes on after a failure.
    QVERIFY(channel_->open(900000000u + static_cast<std::uint32_t>(::getpid())));
  }

  // Waits only until enough instances are there. A test that must rule out surplus ones has to
  // check the exact set afterwards.
  void waitForInstances(std::size_t n) { QTRY_VERIFY_WITH_TIMEOUT(instances().size() >= n, 60000); }

 private slots:
  // Runs before each test function and again before each of its data rows, so rows share no files
  // or settings.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(path(QStringLiteral("run"))));
    // A runtime folder must belong to its user alone, mode 0700, while mkpath() leaves the mode to
    // the umask.
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // env_ does not affect this process, so the variable is set here as well, before a test opens
    // a channel of its own.
    qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("run")).toUtf8());
    settings("SaveChk=0\n");
    // The sizes matter: the resize rows and several header checks count on 64 x 48 for a.bmp and
    // on a width of 40 for b.bmp.
    WriteFile(path(QStringLiteral("a.bmp")), Picture(64, 48, 1));
    WriteFile(path(QStringLiteral("b.bmp")), Picture(40, 30, 2));
    WriteFile(path(QStringLiteral("c.bmp")), Picture(20, 10, 3));
  }

  void cleanup() {
    // Every instance a test left running is ended by its process id.
    for (const std::uint32_t pid : instances()) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Both go after the loop above, because instances() lists a folder inside dir_ and compares
    // with the channel's handle.
    channel_.reset();
    dir_.reset();
  }

  // Two ways to the same palette image: the single reduce command, and a palette session that
  // counts colours, builds the palette and maps the image to it.
  void savesEveryType_data() {
    QTest::addColumn<QStringList>("toPalette");
    QTest::newRow("reduce") << QStringList{QStringLiteral("reduce")};
    QTest::newRow("palette session") << QStringList{QStringLiteral("session-open"), QStringLiteral("count"),
                                                    QStringLiteral("palette"), QStringLiteral("map"),
                                                    QStringLiteral("session-close")};
  }
  void savesEveryType() {
    QFETCH(QStringList, toPalette);
    const QString a = path(QStringLiteral("a.bmp"));
    QStringList args{QStringLiteral("open"), a};
    // JPEG takes the full-colour image, the others the palette image.
    for (const char* type : {"3", "4"}) {
      // The name has no extension, yet the file is looked up below as out3.jpg. The type decides
      // the extension, and the later ".x" names are replaced in the same way.
      args << QStringLiteral("save") << path(QStringLiteral("out%1").arg(QLatin1String(type)))
           << QStringLiteral("--type") << QLatin1String(type);
    }
    // PNG takes either.
    args << QStringLiteral("save") << path(QStringLiteral("full.x")) << QStringLiteral("--type") << QStringLiteral("9");
    // This has to follow the full-colour saves, because from here on the open image has a palette.
    args << toPalette;
    for (const char* type : {"1", "2", "5", "6", "7", "8", "9", "10"}) {
      args << QStringLiteral("save") << path(QStringLiteral("out%1.x").arg(QLatin1String(type)))
           << QStringLiteral("--type") << QLatin1String(type);
    }
    args << QStringLiteral("close");
    const RemoteRun run = remote(args);
    QCOMPARE(run.exitCode, 0);
    // Each command prints one line. There are 2 + 1 + 8 = 11 saves, the steps of toPalette, and
    // open and close: 14 lines for reduce, 18 for the session.
    QCOMPARE(run.lines.size(), args.count(QStringLiteral("--type")) + toPalette.size() + 2);

    QVERIFY(Slurp(path(QStringLiteral("out3.jpg"))).startsWith("\xFF\xD8\xFF"));
    QVERIFY(Slurp(path(QStringLiteral("out4.jpg"))).startsWith("\xFF\xD8\xFF"));
    const QByteArray plain = Slurp(path(QStringLiteral("out1.bmp")));
    QVERIFY(plain.startsWith("BM"));
    // The bit depth is a 16-bit field at offset 28, so the mask removes the low half of the
    // compression field that follows at 30. Compression 0 means plain rows.
    QCOMPARE(Le32(plain, 28) & 0xFFFF, 8u);
    QCOMPARE(Le32(plain, 30), 0u);
    QCOMPARE(Le32(Slurp(path(QStringLiteral("out2.bmp"))), 30), 1u);  // RLE8
    QVERIFY(Slurp(path(QStringLiteral("out5.gif"))).startsWith("GIF87a"));
    QVERIFY(Slurp(path(QStringLiteral("out6.gif"))).startsWith("GIF87a"));
    QVERIFY(Slurp(path(QStringLiteral("out7.gif"))).startsWith("GIF89a"));
    QVERIFY(Slurp(path(QStringLiteral("out8.gif"))).startsWith("GIF89a"));
    const QByteArray png = Slurp(path(QStringLiteral("out9.png")));
    const QByteArray transparent = Slurp(path(QStringLiteral("out10.png")));
    const QByteArray full = Slurp(path(QStringLiteral("full.png")));
    for (const QByteArray* file : {&png, &transparent, &full}) {
      QVERIFY(file->startsWith("\x89PNG\r\n\x1A\n"));
    }
    // Offset 25 is the colour type: 8 bytes of signature, 4 of chunk length, 4 of chunk name, 4
    // each for width and height, and 1 for the bit depth come before it.
    QCOMPARE(png.at(25), '\x03');   // palette colour type
    QCOMPARE(full.at(25), '\x02');  // RGB
    // The transparency chunk is what tells type 10 from type 9; both write a palette image.
    QVERIFY(!png.contains("tRNS"));
    QVERIFY(transparent.contains("tRNS"));
  }

  void configuredPngFormat() {
    // OutFormat applies to a save without --type, as in both scripts below.
    settings("SaveChk=0\nOutFormat=10\n");
    const RemoteRun run = remote({QStringLiteral("open"), path(QStringLiteral("a.bmp")), QStringLiteral("save"),
                                  path(QStringLiteral("full.png")), QStringLiteral("reduce"), QStringLiteral("save"),
                                  path(QStringLiteral("conf.bmp")), QStringLiteral("close")});
    // Type 10 refuses the full-colour image and writes the reduced one.
    QCOMPARE(run.exitCode, 1);
    // Two lines for five commands: after the failed save the client sends nothing more, so the
    // reduce never happens and a second run is needed.
    QCOMPARE(run.lines, (QStringList{"ok", "failed"}));
    QVERIFY(!QFile::exists(path(QStringLiteral("full.png"))));
    const RemoteRun reduced =
        remote({QStringLiteral("open"), path(QStringLiteral("a.bmp")), QStringLiteral("reduce"), QStringLiteral("save"),
                path(QStringLiteral("conf.bmp")), QStringLiteral("close")});
    QCOMPARE(reduced.exitCode, 0);
    // The script asked for conf.bmp, but the configured type sets the extension.
    QVERIFY(Slurp(path(QStringLiteral("conf.png"))).contains("tRNS"));
  }

  void configuredFormatAndWrongDepth() {
    settings("SaveChk=0\nOutFormat=2\n");
    const RemoteRun run =
        remote({QStringLiteral("open"), path(QStringLiteral("a.bmp")), QStringLiteral("save"),
                path(QStringLiteral("conf.bmp")), QStringLiteral("save"), path(QStringLiteral("x.gif")),
                QStringLiteral("--type"), QStringLiteral("5"), QStringLiteral("close")});
    // A full-colour image cannot be a GIF: that save says failure and the
    // rest is not sent.
    QCOMPARE(run.exitCode, 1);
    // The first save succeeds because type 2 from the settings accepts a full-colour image; only
    // the explicit type 5 refuses it.
    QCOMPARE(run.lines, (QStringList{"ok", "ok", "failed"}));
    QVERIFY(Slurp(path(QStringLiteral("conf.bmp"))).startsWith("BM"));
    QVERIFY(!QFile::exists(path(QStringLiteral("x.gif"))));
  }

  void saveWithAnAtomWithoutName() {
    // The image is shrunk to 5 x 5 before the raw save, so that a save over the opened file would
    // show as a width of 5 instead of 64.
    const RemoteRun run =
        remote({"open", path("a.bmp"), "resize", "speed", "pixels", "5", "5", "raw", "0x8101", "0xC000", "close"});
    QCOMPARE(run.lines, (QStringList{"ok", "ok", "failed"}));
    QCOMPARE(Le32(Slurp(path(QStringLiteral("a.bmp"))), 18), 64u);  // the opened file is left alone
  }

  void sharedPalette() {
    const QString a = path(QStringLiteral("a.bmp"));
    const QString b = path(QStringLiteral("b.bmp"));
    // Both pictures are counted before the palette is built, so it covers the colours of both.
    // Each has to be opened again for its mapping, since only one image is open at a time.
    const RemoteRun run = remote({"session-open",
                                  "open",
                                  a,
                                  "count",
                                  "open",
                                  b,
                                  "count",
                                  "palette",
                                  "open",
                                  a,
                                  "map",
                                  "save",
                                  path("a8.bmp"),
                                  "--type",
                                  "1",
                                  "open",
                                  b,
                                  "map",
                                  "save",
                                  path("b8.bmp"),
                                  "--type",
                                  "1",
                                  "session-close",
                                  "close"});
    QCOMPARE(run.exitCode, 0);
    const QByteArray a8 = Slurp(path(QStringLiteral("a8.bmp")));
    const QByteArray b8 = Slurp(path(QStringLiteral("b8.bmp")));
    QCOMPARE(Le32(a8, 28) & 0xFFFF, 8u);
    QCOMPARE(Le32(b8, 18), 40u);  // each keeps its own size
    // An 8-bit bitmap keeps 256 colours of 4 bytes, 1024 in all, right behind the 54 header bytes.
    QCOMPARE(a8.mid(54, 1024), b8.mid(54, 1024));
    // Two palettes of nothing but zeros would be equal as well, so that case is ruled out.
    QVERIFY(a8.mid(54, 1024) != QByteArray(1024, '\0'));
  }

  void resize_data() {
    QTest::addColumn<QStringList>("request");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Ratios are given in units where 6400 is 100 %. For the 64 x 48 picture 3200 gives 64 * 3200
    // / 6400 = 32 and 1600 gives 48 * 1600 / 6400 = 12; in the next row 9600 gives 96 and 72.
    QTest::newRow("speed, ratio 50 % x 25 %") << QStringList{"speed", "ratio", "3200", "1600"} << 32 << 12;
    QTest::newRow("quality, ratio 150 %") << QStringList{"quality", "ratio", "9600", "9600"} << 96 << 72;
    QTest::newRow("speed, pixels") << QStringList{"speed", "pixels", "10", "7"} << 10 << 7;
    QTest::newRow("quality, pixels") << QStringList{"quality", "pixels", "33", "5"} << 33 << 5;
    // An expected width of 0 marks a row that has to fail.
    QTest::newRow("zero width fails") << QStringList{"speed", "pixels", "0", "7"} << 0 << 0;
  }
  void resize() {
    QFETCH(QStringList, request);
    QFETCH(int, width);
    QFETCH(int, height);
    const RemoteRun run = remote(QStringList{"open", path("a.bmp"), "resize"} + request +
                                 QStringList{"save", path("r.bmp"), "--type", "1", "close"});
    if (width == 0) {
      QCOMPARE(run.exitCode, 1);
      // One line for open and one for the refused resize; the save is not sent, so there is no
      // file to look at.
      QCOMPARE(run.lines, (QStringList{"ok", "failed"}));
      return;
    }
    QCOMPARE(run.exitCode, 0);
    const QByteArray out = Slurp(path(QStringLiteral("r.bmp")));
    // The info header holds the width at offset 18 and the height at 22.
    QCOMPARE(static_cast<int>(Le32(out, 18)), width);
    QCOMPARE(static_cast<int>(Le32(out, 22)), height);
  }

  void retouch() {
    // Command 1 is the first plug-in's, in name order: the dither plug-in's
    // black-and-white image.
    const RemoteRun run =
        remote({"open", path("a.bmp"), "retouch", "1", "save", path("d.bmp"), "--type", "1", "close"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(Le32(Slurp(path(QStringLiteral("d.bmp"))), 28) & 0xFFFF, 1u);
  }

  void attachToARunningInstance() {
    // The base differs from the one in openChannel() by more than any Linux process id, so the two
    // ranges cannot meet.
    const std::uint32_t own = 910000000u + static_cast<std::uint32_t>(::getpid());
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:%1").arg(own)}));
    // Nobody listens at own yet, so there is no ready notice to wait for; the instance's socket
    // shows that it has started.
    QTRY_VERIFY_WITH_TIMEOUT(instances().count(h) == 1, 60000);
    const QStringList attach{"--attach", QString::number(h), "--handle", QString::number(own)};
    // The script has no close. An instance that was only attached to must stay, with its image,
    // for the next client.
    RemoteRun run = remote(attach + QStringList{"open", path("a.bmp")});
    QCOMPARE(run.exitCode, 0);
    run = remote(attach + QStringList{"save", path("att.bmp"), "--type", "1", "close"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, (QStringList{"ok", "ok"}));
    QVERIFY(Slurp(path(QStringLiteral("att.bmp"))).startsWith("BM"));
    // Checked without waiting: the client may not return from close before the instance is gone.
    QVERIFY(instances().empty());
  }

  void openFailures() {
    // lParam 0, a file that is not there, a folder: each answers 0.
    for (const QStringList& command :
         {QStringList{"raw", "0x8000"}, QStringList{"open", path("none.bmp")}, QStringList{"open", dir_->path()}}) {
      const RemoteRun run = remote(command + QStringList{"close"});
      QCOMPARE(run.exitCode, 1);
      // Only one line, so the close behind the failed command was not sent and the client had to
      // end the instance by itself.
      QCOMPARE(run.lines, QStringList{"failed"});
      QTRY_VERIFY_WITH_TIMEOUT(instances().empty(), 20000);  // the client closed what it started
    }
  }

  void commandsWithoutNotice() {
    openChannel();
    const qint64 pid = startProgram({QStringLiteral("/R:%1").arg(channel_->handle())});
    const auto h = static_cast<std::uint32_t>(pid);
    // The first notice after the start says that the program is ready; commands are posted only
    // after it.
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    // Without an image: the image commands and retouch numbers are ignored;
    // codes outside the table and notices always are.
    for (const std::uint32_t code : {0x8101u, 0x8300u, 0x8302u, 0x8304u, 0x8400u, 1u, 0x8109u, 0x8306u, 0x9000u,
                                     0x7FFFu, kNoticeSuccess, kNoticeFailure}) {
      QVERIFY(channel_->post(h, {code, 0, std::nullopt}));
    }
    // One stretch of silence covers all the codes posted above, as a notice for any of them would
    // arrive within it.
    QVERIFY(!notice(h, 1500));
    // Commands that need no image still answer.
    QVERIFY(channel_->post(h, {rcSessionOpen, 0, std::nullopt}));
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcSessionClose, 0, std::nullopt}));
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));
  }

  void closeAsksWhenModified_data() {
    QTest::addColumn<bool>("saveCheck");
    QTest::newRow("SaveChk on") << true;
    QTest::newRow("SaveChk off") << false;
  }
  void closeAsksWhenModified() {
    QFETCH(bool, saveCheck);
    settings(saveCheck ? "SaveChk=1\n" : "SaveChk=0\n");
    openChannel();
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:%1").arg(channel_->handle())}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcOpen, kAtomParam, path(QStringLiteral("a.bmp")).toStdString()}));
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));
    // The number carries two 16-bit sizes, here 0x00080008.
    QVERIFY(channel_->post(h, {rcResize + 2, (8u << 16) | 8u, std::nullopt}));  // now modified
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcClose, 0, std::nullopt}));
    if (saveCheck) {
      // The save question is up: the instance stays and takes no commands.
      QVERIFY(channel_->post(h, {rcSessionOpen, 0, std::nullopt}));
      QVERIFY(!notice(h, 2000));
      QCOMPARE(instances().count(h), std::size_t{1});
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(instances().empty(), 30000);
    }
  }

  void commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("openedHere");
    QTest::addColumn<QStringList>("startedWith");
    // The position of the switch decides. A file before it is opened in the started instance, with
    // any further one in an instance of its own; a file after it goes to a new instance. %1 stands
    // for the handle in decimal, %2 in hexadecimal after a dollar sign.
    QTest::newRow("/R: a.bmp") << QStringList{"/R:%1", "a.bmp"} << false << QStringList{"a.bmp"};
    QTest::newRow("a.bmp /R:") << QStringList{"a.bmp", "/R:%1"} << true << QStringList{};
    QTest::newRow("a b c /r:$hex") << QStringList{"a.bmp", "b.bmp", "c.bmp", "/r:$%2"} << true
                                   << QStringList{"b.bmp", "c.bmp"};
  }
  void commandLine() {
    QFETCH(QStringList, args);
    QFETCH(bool, openedHere);
    QFETCH(QStringList, startedWith);
    openChannel();
    for (QString& a : args) {
      if (a.startsWith(QLatin1Char('/'))) {
        a.replace(QLatin1String("%1"), QString::number(channel_->handle()));
        // Base 16 without a prefix: 900000000 becomes 35a4e900, and the row supplies the "$".
        a.replace(QLatin1String("%2"), QString::number(channel_->handle(), 16));
      } else {
        a = path(a);
      }
    }
    const auto h = static_cast<std::uint32_t>(startProgram(args));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    // The ready notice says nothing about the other instances, which need time of their own to
    // appear. The last row waits for 1 + 2 = 3.
    waitForInstances(1 + static_cast<std::size_t>(startedWith.size()));
    QStringList others;
    for (const std::uint32_t pid : instances()) {
      if (pid != h) {
        const QStringList line = commandLine(pid);
        QCOMPARE(line.size(), 2);  // the program and one file, no switch
        others << QFileInfo(line.at(1)).fileName();
      }
    }
    // The set is ordered by process id, not by file name, so the names are sorted before the
    // comparison.
    others.sort();
    QCOMPARE(others, startedWith);
    // Saving answers only when an image is open here.
    QVERIFY(channel_->post(h, {rcSaveType1, kAtomParam, path(QStringLiteral("here.bmp")).toStdString()}));
    // Where silence is expected the wait is short, because it is always used up in full.
    QCOMPARE(notice(h, openedHere ? 30000 : 1500), openedHere ? std::optional<bool>(true) : std::nullopt);
  }

  void handleThatIsNotANumber() {
    openChannel();
    // The conversion error stops the command line: no ready notice, and
    // the file after it is not opened in a new instance.
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:12x"), path("a.bmp")}));
    // No notice will come, so the socket is the only sign that the program is up.
    QTRY_VERIFY_WITH_TIMEOUT(instances().count(h) == 1, 60000);
    QVERIFY(!notice(h, 1500));
    // Checked after the silent wait, which gives a second instance time to show itself.
    QCOMPARE(instances().size(), std::size_t{1});
  }

  void autoQuantGivesTwoNotices() {
    settings("SaveChk=0\nAutoQuant=1\n");
    // Opening answers once for the loaded file and once for the automatic reduction. "wait" takes
    // the second notice, so that the save is not sent before the reduction is done.
    const RemoteRun run = remote({"open", path("a.bmp"), "wait", "save", path("q.bmp"), "--type", "1", "close"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, (QStringList{"ok", "ok", "ok", "ok"}));
    QCOMPARE(Le32(Slurp(path(QStringLiteral("q.bmp"))), 28) & 0xFFFF, 8u);
  }

  void commandsDuringAReductionAreDropped() {
    // The picture is this large so that the reduction is still running when the next command
    // arrives.
    WriteFile(path(QStringLiteral("big.bmp")), Picture(1200, 900, 4));
    settings("SaveChk=0\nQuantify=8\nDither=1\n");
    openChannel();
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:%1").arg(channel_->handle())}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcOpen, kAtomParam, path(QStringLiteral("big.bmp")).toStdString()}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcReduce, 0, std::nullopt}));
    QVERIFY(channel_->post(h, {rcSessionOpen, 0, std::nullopt}));  // would answer -1 at once
    QCOMPARE(notice(h, 120000), std::optional<bool>(true));        // the reduction's
    // The notice above could have come from either command; only the silence after it shows that
    // the second one was dropped.
    QVERIFY(!notice(h, 1500));
  }

  void commandsSentDuringAReductionNeverRunAfterIt() {
    WriteFile(path(QStringLiteral("big.bmp")), Picture(1200, 900, 4));
    settings("SaveChk=0\nQuantify=8\nDither=1\n");
    openChannel();
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:%1").arg(channel_->handle())}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcOpen, kAtomParam, path(QStringLiteral("big.bmp")).toStdString()}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    // Commands keep coming for as long as the reduction runs, up to the
    // moment its answer is here.
    QVERIFY(channel_->post(h, {rcReduce, 0, std::nullopt}));
    // Saves under names of their own, one after another, until the answer
    // is here. Only the last can have been sent after the answer (while it
    // was on its way to this side), and only it may run.
    auto late = [&](int n) { return path(QStringLiteral("late-%1.bmp").arg(n)); };
    std::optional<bool> reduced;
    int sent = 0;
    QElapsedTimer t;
    t.start();
    while (!reduced && t.elapsed() < 120000) {
      // The counter goes up with each save, so every one has its own file name and a save that ran
      // can be recognised afterwards.
      QVERIFY(channel_->post(h, {rcSaveType1, kAtomParam, late(sent++).toStdString()}));
      // The short wait sets the pace: a save goes out about every three milliseconds while the
      // answer is awaited.
      const std::optional<RemoteMessage> m = channel_->wait(3);
      if (m && m->lParam == h) {
        reduced = m->wParam == kNoticeSuccess;
      }
    }
    QCOMPARE(reduced, std::optional<bool>(true));
    // With only a few saves sent, the reduction would have been too short for the test to mean
    // anything.
    QVERIFY(sent > 10);
    // One more notice can only belong to the last save; the line after it makes sure that there is
    // no further one.
    const bool lastRan = notice(h, 2000).has_value();
    QVERIFY(!notice(h, 1000));
    for (int n = 0; n < sent - 1; ++n) {
      QVERIFY2(!QFile::exists(late(n)), qPrintable(late(n)));
    }
    // File and notice have to agree: either the last save ran and answered, or it did neither.
    QCOMPARE(QFile::exists(late(sent - 1)), lastRan);
    // The reduced picture is still the one open.
    QVERIFY(channel_->post(h, {rcSaveType1, kAtomParam, path(QStringLiteral("after.bmp")).toStdString()}));
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));
    const QByteArray after = Slurp(path(QStringLiteral("after.bmp")));
    QCOMPARE(Le32(after, 18), 1200u);
    QCOMPARE(Le32(after, 28) & 0xFFFF, 8u);
  }

  // How the client ends when it is stopped in the middle of a script.
  void clientStoppedMidScriptLeavesNoInstance_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM during a reduction") << int(SIGTERM);
    QTest::newRow("SIGINT during a reduction") << int(SIGINT);
  }
  void clientStoppedMidScriptLeavesNoInstance() {
    QFETCH(int, signal);
    WriteFile(path(QStringLiteral("big.bmp")), Picture(1200, 900, 4));
    // The save question is on and the image will be modified: ending the
    // instance must not wait for anybody's answer.
    settings("SaveChk=1\nQuantify=8\nDither=1\n");
    // The client is started directly, because remote() blocks until it ends and this test has to
    // signal it halfway.
    QProcess client;
    client.setProcessEnvironment(env_);
    client.start(
        kBin + QStringLiteral("huetrim-remote"),
        {QStringLiteral("open"), path(QStringLiteral("big.bmp")), QStringLiteral("resize"), QStringLiteral("speed"),
         QStringLiteral("ratio"), QStringLiteral("6400"), QStringLiteral("6400"), QStringLiteral("reduce"),
         QStringLiteral("raw"), QStringLiteral("0x9000"),  // never answered: the client is still there
         QStringLiteral("save"), path(QStringLiteral("never.bmp")), QStringLiteral("close")});
    // The first "ok" belongs to open. The second condition ends the wait early if the client has
    // already quit, and the checks below then fail at once.
    QTRY_VERIFY_WITH_TIMEOUT(client.readAllStandardOutput().count("ok") > 0 || client.state() != QProcess::Running,
                             60000);
    const auto others = [&] {
      std::set<std::uint32_t> found = instances();
      // While it runs, the client's socket passes for an instance, since it is named by a live
      // process id.
      found.erase(static_cast<std::uint32_t>(client.processId()));  // the client's own socket
      return found;
    };
    QTRY_VERIFY_WITH_TIMEOUT(others().size() == 1, 10000);
    QTest::qWait(200);  // into the reduction, or waiting for an answer that never comes
    QCOMPARE(client.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(client.processId()), signal);
    QVERIFY(client.waitForFinished(20000));
    // QProcess reports death by a signal as CrashExit. The client has to clean up and then still
    // end by the signal, not return an exit code.
    QCOMPARE(client.exitStatus(), QProcess::CrashExit);  // ended by the signal, as asked
    // No waiting here: the instance must already be gone when the client ends, although its image
    // is modified and SaveChk is on.
    QVERIFY(instances().empty());
    QVERIFY(!QFile::exists(path(QStringLiteral("never.bmp"))));
  }

  void clientEndsTheInstanceItStartedHoweverItEnds() {
    settings("SaveChk=1\n");
    // The script ends without close (the image modified); a command fails;
    // a time-out.
    RemoteRun run = remote({"open", path("a.bmp"), "resize", "speed", "pixels", "8", "8"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, (QStringList{"ok", "ok"}));
    QVERIFY(instances().empty());
    run = remote({"open", path("none.bmp"), "reduce"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(instances().empty());
    // With a time-out of 1 second the unanswered code ends the script. It exits with 2 instead of
    // the 1 of a failed command, and prints no line for it.
    run = remote({"open", path("a.bmp"), "raw", "0x9000", "close"}, 1);  // a code nobody answers
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.lines, QStringList{"ok"});
    QVERIFY(instances().empty());
  }

  void unusableRendezvousFolderIsNamed() {
    QVERIFY(QDir().mkpath(folder()));
    // Qt keeps one hexadecimal digit each for owner, current user, group and others, so 0x7755 is
    // mode 0755 on disk.
    QVERIFY(QFile::setPermissions(folder(), QFile::Permissions(0x7755)));
    QProcess client;
    client.setProcessEnvironment(env_);
    // Any valid command will do, since the client has to stop at the folder. It is started
    // directly because remote() passes the error text on to the log, and here it is needed for the
    // comparison.
    client.start(kBin + QStringLiteral("huetrim-remote"), {QStringLiteral("reduce")});
    QVERIFY(client.waitForFinished(30000));
    QCOMPARE(client.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(client.readAllStandardError());
    QVERIFY2(error.contains("the remote-control folder " + folder() + " has mode 0755; it must be 0700"),
             qPrintable(error));
  }

  void survivesRandomDatagrams() {
    openChannel();
    const auto h = static_cast<std::uint32_t>(startProgram({QStringLiteral("/R:%1").arg(channel_->handle())}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
    QVERIFY(channel_->post(h, {rcOpen, kAtomParam, path(QStringLiteral("c.bmp")).toStdString()}));
    QCOMPARE(notice(h, 30000), std::optional<bool>(true));

    // A plain socket is used because the datagrams are to have any length and content, including
    // ones too short for a message.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string target = SocketPath(channel_->folder(), h);
    // One byte fewer is copied, so the zero that addr{} put at the end stays.
    std::strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
    // The fixed seed gives the same datagrams on every run, so a failure can be repeated.
    QRandomGenerator random(20261220);
    // Codes of the table except close and save (which would write files
    // under random names), and any number at all.
    const std::uint32_t codes[] = {1,      2,      3,      4,      5,      6,      0x8000, 0x8300, 0x8301,
                                   0x8302, 0x8303, 0x8304, 0x8305, 0x8400, 0x8401, 0x8402, 0x8403};
    for (int i = 0; i < 3000; ++i) {
      // bounded() excludes its limit, so lengths run from 0 to 299 and empty datagrams are among
      // them.
      QByteArray d(static_cast<int>(random.bounded(300)), '\0');
      for (char& c : d) {
        c = static_cast<char>(random.bounded(256));
      }
      // Four random bytes would hardly ever form a code of the table, so about half of the
      // datagrams long enough get one.
      if (d.size() >= 8 && random.bounded(2) == 0) {
        const std::uint32_t code = codes[random.bounded(static_cast<int>(std::size(codes)))];
        Put32(d, 0, code);
        if (code >= 0x8400) {
          // Both halves stay below 64, which keeps the numbers sent with these codes small.
          Put32(d, 4, random.bounded(64u) << 16 | random.bounded(64u));
        }
      }
      // The code is read back from the finished datagram, because random bytes can form a close or
      // a save too. Fewer than four bytes hold no code and count as 0.
      const std::uint32_t code = d.size() >= 4 ? Le32(d, 0) : 0;
      // A close would end the instance before the remaining datagrams and the final check.
      if (code == rcClose || code == rcCloseDiscard || (code >= rcSave && code <= rcSave + 10)) {
        continue;
      }
      // EAGAIN means that the receiver's queue is full, so the datagram is tried again for up to
      // 1000 rounds of a millisecond; any other error gives it up. Notices are read meanwhile so
      // that this side's queue does not fill up.
      for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::sendto(fd, d.constData(), static_cast<std::size_t>(d.size()), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&addr), sizeof addr) >= 0 ||
            errno != EAGAIN) {
          break;
        }
        while (channel_->receive()) {
        }
        QThread::msleep(1);
      }
      while (channel_->receive()) {  // notices of the commands that ran
      }
    }
    ::close(fd);
    // Reads until nothing has come for 1.5 seconds. A notice left over from the random commands
    // would otherwise be taken for the answer to the command below.
    while (channel_->wait(1500)) {
    }
    QVERIFY(channel_->post(h, {rcSessionOpen, 0, std::nullopt}));
    QCOMPARE(notice(h, 60000), std::optional<bool>(true));
  }

  // Each list breaks one rule, such as a missing path, a type above 10, a ratio that does not fit
  // 16 bits (70000 is more than 65535) or a path of 301 characters. The last one puts a second
  // --timeout behind the one that remote() adds.
  void badArguments() {
    for (const QStringList& args :
         {QStringList{}, QStringList{"frobnicate"}, QStringList{"open"}, QStringList{"save", "--type", "11"},
          QStringList{"resize", "speed", "ratio", "70000", "1"}, QStringList{"retouch", "0"},
          QStringList{"open", "/" + QString(300, QLatin1Char('x'))}, QStringList{"--timeout", "0", "reduce"}}) {
      QCOMPARE(remote(args).exitCode, 2);
    }
    // A refused command line must leave no instance behind.
    QVERIFY(instances().empty());
  }
};

// The test process itself needs no display; only the programs it starts use the offscreen
// platform. The include after this line is needed because a class with Q_OBJECT is defined in a
// source file.
QTEST_GUILESS_MAIN(RemoteTest)
#include "remote_test.moc"
