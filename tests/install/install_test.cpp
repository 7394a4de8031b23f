// The installed tree end to end: the build is installed to a temporary
// prefix once, and the programs are run from there, as a user runs them, with
// empty settings (so every folder is the program's own) and no display.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

// Installs the build once for the whole suite; each test then launches programs as child processes
// through Start, which hands the exit status and both output streams back in a RunResult. The
// tests share one temporary root, with separate folders for the prefix, the settings, the runtime
// files and the work files. Pictures pass between test and program through the work folder, under
// names that differ from test to test, so the tests need no order among themselves. They do need
// the suite set-up to have succeeded.
struct RunResult {
  // Stays -1 when the program could not be started, ran out of time or crashed. A normal exit on
  // Unix gives 0 to 255, so -1 cannot be mistaken for one.
  int status = -1;
  QString out;
  // Also carries Start's own message when the child did not start or timed out.
  QString err;
};

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: Path dereferences root_, and Prefix, Work and Program are built on Path.
    root_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root_->isValid());
    for (const char* dir : {"prefix", "config", "run", "work"}) {
      ASSERT_TRUE(QDir(root_->path()).mkdir(QString::fromLatin1(dir)));
    }
    // The XDG base directory specification asks for a runtime folder that only its owner can
    // access (0700), which a plain mkdir under a common umask does not give.
    QFile::setPermissions(Path("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The --prefix option overrides the install prefix that the build was configured with, so the
    // files land in the temporary folder and the system is left alone.
    const RunResult install =
        Start(QStringLiteral(HUETRIM_CMAKE_COMMAND),
              {QStringLiteral("--install"), QStringLiteral(HUETRIM_BINARY_DIR), QStringLiteral("--prefix"), Prefix()});
    ASSERT_EQ(install.status, 0) << install.out.toStdString() << install.err.toStdString();
  }
  // Destroying the QTemporaryDir removes the folder with all its contents, at the end of the suite
  // rather than at program exit.
  static void TearDownTestSuite() { root_.reset(); }

  static QString Path(const char* name) { return root_->filePath(QString::fromLatin1(name)); }
  static QString Prefix() { return Path("prefix"); }
  // Start makes this same folder the child's working directory, so a test can pass a bare file
  // name to a program and open the same file here through Work.
  static QString Work(const QString& name) { return Path("work") + QLatin1Char('/') + name; }
  static QString Program(const char* name) { return Prefix() + QStringLiteral("/bin/") + QString::fromLatin1(name); }

  // Runs a program with empty settings, a private remote-control folder and
  // no display; a run that does not end within the time is killed.
  static RunResult Start(const QString& program, const QStringList& args, int timeoutMs = 120000) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the caller's desktop session out of the run. QT_QPA_PLATFORM goes too, so that a
    // platform set in the caller's environment does not decide how the programs start.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("run"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(Path("work"));
    process.start(program, args);
    RunResult run;
    if (!process.waitForStarted(10000)) {
      run.err = QStringLiteral("cannot start ") + program;
      return run;
    }
    // While waiting, QProcess also moves the child's output into its own buffers, so a child that
    // prints a lot does not block on a full pipe.
    if (!process.waitForFinished(timeoutMs)) {
      process.kill();
      // The second wait lets the killed child be reaped before the QProcess is destroyed. On this
      // path the output is not collected and the status stays -1.
      process.waitForFinished(5000);
      run.err = QStringLiteral("time-out: ") + program;
      return run;
    }
    // exitCode is meaningful only after a normal exit; a crash is mapped to -1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
  }

  static std::unique_ptr<QTemporaryDir> root_;
};

std::unique_ptr<QTemporaryDir> InstalledTree::root_;

// Every file under the prefix, relative to it.
std::set<std::string> InstalledFiles(const QString& prefix) {
  std::set<std::string> files;
  // Without the Hidden filter dot files are not listed, and without FollowSymlinks linked folders
  // are not entered.
  QDirIterator it(prefix, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    files.insert(QDir(prefix).relativeFilePath(it.next()).toStdString());
  }
  return files;
}

// A 64 × 48 picture of smooth gradients: thousands of colours, so that a
// reduction has work to do.
QImage Gradient() {
  QImage image(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // The largest components are 63 * 4 = 252, 47 * 5 = 235 and (63 + 47) * 2 = 220, so none
      // overflows a byte. Red depends on x alone and green on y alone, which gives each of the
      // 3072 pixels a colour of its own.
      image.setPixel(x, y, qRgb(x * 4, y * 5, (x + y) * 2));
    }
  }
  return image;
}

// The defaults describe a file that could not be opened or read. Check decoded before trusting the
// other fields: the size is filled in even when the picture has no colour map.
struct GifFacts {
  bool decoded = false;
  int width = 0;
  int height = 0;
  int colours = 0;  // the distinct colours of the pixels
  bool interlaced = false;
  int transparent = -1;  // the transparent index of the first frame
};

// Decodes a GIF with giflib.
GifFacts ReadGif(const QString& path) {
  GifFacts facts;
  int error = 0;
  // The temporary from encodeName lives until the end of this statement, long enough for the call.
  GifFileType* gif = DGifOpenFileName(QFile::encodeName(path).constData(), &error);
  if (gif == nullptr) {
    return facts;
  }
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1) {
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's local colour map takes precedence over the global one. A GIF may have neither, and
    // then decoded stays false and the loop below does not run.
    const ColorMapObject* map = frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    facts.decoded = map != nullptr;
    facts.width = frame.ImageDesc.Width;
    facts.height = frame.ImageDesc.Height;
    std::set<std::uint32_t> colours;
    const std::size_t pixels = std::size_t(facts.width) * std::size_t(facts.height);
    for (std::size_t i = 0; map != nullptr && i < pixels; ++i) {
      const GifByteType index = frame.RasterBits[i];
      // An index beyond the map has no colour; it is skipped rather than read out of bounds.
      if (index < map->ColorCount) {
        const GifColorType& c = map->Colors[index];
        // Packs the colour as 0xRRGGBB, so (1, 2, 3) becomes 0x010203. The set therefore counts
        // colours that pixels really use: unused map entries do not count, and two entries of
        // equal colour count once.
        colours.insert(std::uint32_t(c.Red) << 16 | std::uint32_t(c.Green) << 8 | c.Blue);
      }
    }
    facts.colours = static_cast<int>(colours.size());
    facts.interlaced = frame.ImageDesc.Interlace;
    GraphicsControlBlock control;
    // Fails for a frame without a graphics control block, which leaves -1. giflib also reports -1
    // when the block marks no transparent index, so 0 or more means that one is marked.
    if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK) {
      facts.transparent = control.TransparentColor;
    }
  }
  // Closing frees the frame and the maps, so the facts are copied out beforehand. This is reached
  // after a failed read as well.
  DGifCloseFile(gif, &error);
  return facts;
}

TEST_F(InstalledTree, HoldsTheProgramsPlugInsHelpAndDesktopEntryAndNoTestBuilds) {
  const std::set<std::string> files = InstalledFiles(Prefix());
  for (const char* expected :
       {"bin/huetrim", "bin/huetrim-cli", "bin/huetrim-remote", "share/huetrim/help/huetrim.html",
        "share/huetrim/help/huetrim.en.html", "share/huetrim/translations/huetrim_en.qm",
        "share/applications/huetrim.desktop", "share/icons/hicolor/scalable/apps/huetrim.svg",
        "share/icons/hicolor/48x48/apps/huetrim.png", "share/icons/hicolor/256x256/apps/huetrim.png",
        "include/huetrim/globalmem.h", "include/huetrim/retouch.h", "include/huetrim/susie.h"}) {
    // Checks presence only, so further files may be installed without failing here; the plug-in
    // folder below is compared exactly.
    EXPECT_TRUE(files.count(expected)) << expected;
  }
  std::set<std::string> plugins;
  for (const std::string& file : files) {
    if (file.starts_with("lib/huetrim/plugins/")) {
      // The folder prefix is 20 characters long, so "lib/huetrim/plugins/png.spi" leaves
      // "png.spi".
      plugins.insert(file.substr(20));
    }
    // The paths are relative to the prefix, so a temporary folder whose own name contains one of
    // these words does no harm.
    EXPECT_EQ(file.find("test"), std::string::npos) << file;
    EXPECT_EQ(file.find("fake"), std::string::npos) << file;
  }
  const std::set<std::string> shipped = {"rotate.hrp", "dither.hrp", "png.spi", "jpeg.spi",   "gif.spi",
                                         "tiff.spi",   "webp.spi",   "bmp.spi", "archive.spi"};
  // Equality works both ways: a missing plug-in fails, and so does an additional one until it is
  // added to the list.
  EXPECT_EQ(plugins, shipped);

  QFile entry(Prefix() + QStringLiteral("/share/applications/huetrim.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // Matching from line break to line break covers the whole line. The quoted path must lie in the
  // prefix given to the install command.
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + Program("huetrim") + QStringLiteral("\" %F\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=huetrim\n")));
  for (const char* type : {"image/bmp", "image/png", "image/jpeg", "image/gif", "image/tiff", "image/webp",
                           "application/zip", "application/x-7z-compressed", "application/x-lha"}) {
    // The semicolon ends a list item in a desktop entry, so a longer type that merely begins alike
    // does not match.
    EXPECT_TRUE(text.contains(QString::fromLatin1(type) + QLatin1Char(';'))) << type;
  }
}

TEST_F(InstalledTree, ProgramsAnswerHelpVersionAndUnknownOptionsWithoutADisplay) {
  struct Case {
    const char* program;
    const char* option;
    int status;
    const char* text;  // in standard output for 0, in standard error for 2
  };
  const QString version = QStringLiteral("(Hue Trimmer) " HUETRIM_VERSION "\n");
  const Case cases[] = {
      {"huetrim", "--help", 0, "Usage: huetrim [OPTION]... [FILE]..."},
      {"huetrim", "-h", 0, "--version"},
      {"huetrim", "--version", 0, "huetrim "},
      {"huetrim", "--frobnicate", 2, "Usage: huetrim"},
      {"huetrim", "--language=fr", 2, "unknown language 'fr'"},
      {"huetrim", "--language", 2, "needs ja or en"},
      {"huetrim-cli", "--help", 0, "usage: huetrim-cli COMMAND"},
      {"huetrim-cli", "--version", 0, "huetrim-cli "},
      {"huetrim-cli", "--frobnicate", 2, "usage: huetrim-cli"},
      {"huetrim-remote", "--help", 0, "usage: huetrim-remote"},
      {"huetrim-remote", "--version", 0, "huetrim-remote "},
      {"huetrim-remote", "--frobnicate", 2, "usage: huetrim-remote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.option);
    // A program that ignored the option and kept running would be killed after 20 seconds and show
    // up as status -1.
    const RunResult run = Start(Program(c.program), {QString::fromLatin1(c.option)}, 20000);
    EXPECT_EQ(run.status, c.status) << run.err.toStdString();
    const QString& shown = c.status == 0 ? run.out : run.err;
    EXPECT_TRUE(shown.contains(QString::fromLatin1(c.text))) << shown.toStdString();
    if (std::string(c.option) == "--version") {
      EXPECT_TRUE(run.out.endsWith(version)) << run.out.toStdString();
    }
    if (c.status == 2) {
      EXPECT_LE(run.err.count(QLatin1Char('\n')), 3) << "a short usage, not the whole help";
    }
  }
}

// The command-line tool reduces a PNG read through the installed import
// plug-in straight to 16 colours and writes an interlaced GIF.
TEST_F(InstalledTree, CliReducesAPngThroughTheInstalledPlugInAndWritesAGif) {
  ASSERT_TRUE(Gradient().save(Work(QStringLiteral("cli.png"))));
  const QStringList step = {QStringLiteral("reduce"),   QStringLiteral("cli.png"), QStringLiteral("cli.gif"),
                            QStringLiteral("--colors"), QStringLiteral("16"),      QStringLiteral("--type"),
                            QStringLiteral("6")};
  const RunResult run = Start(Program("huetrim-cli"), step);
  ASSERT_EQ(run.status, 0) << run.err.toStdString();
  const GifFacts gif = ReadGif(Work(QStringLiteral("cli.gif")));
  ASSERT_TRUE(gif.decoded);
  EXPECT_EQ(gif.width, 64);
  EXPECT_EQ(gif.height, 48);
  // The upper limit is the requested count; the lower one catches a result that collapsed to a few
  // colours.
  EXPECT_GE(gif.colours, 8);
  EXPECT_LE(gif.colours, 16);
  EXPECT_TRUE(gif.interlaced);
}

// Plug-ins of other authors, compiled against the installed headers alone
// (the import example of the documentation and the C retouch example), work
// with the installed tool.
constexpr QFileDevice::Permissions kOwnerOnlyWrites =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

TEST_F(InstalledTree, PlugInsBuiltAgainstTheInstalledHeadersAloneRunInTheInstalledTool) {
  ASSERT_TRUE(QDir(Path("work")).mkdir(QStringLiteral("own")));
  const QString own = Work(QStringLiteral("own/"));
  const struct {
    const char* source;
    const char* library;
  } plugins[] = {{"/docs/examples/ppm_spi.c", "ppm.spi"}, {"/tests/plugins/c_plugin.c", "invert.hrp"}};
  for (const auto& plugin : plugins) {
    // The installed include folder is the only one added to the search path, so a public header
    // that needs a header left out of the installation fails the compilation. With hidden
    // visibility, the plug-in's entry points must be exported explicitly.
    const RunResult cc =
        Start(QStringLiteral(HUETRIM_C_COMPILER),
              {QStringLiteral("-std=c99"), QStringLiteral("-Wall"), QStringLiteral("-Werror"),
               QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-fvisibility=hidden"),
               QStringLiteral("-I") + Prefix() + QStringLiteral("/include"), QStringLiteral("-o"),
               own + QString::fromLatin1(plugin.library),
               QStringLiteral(HUETRIM_SOURCE_DIR) + QString::fromLatin1(plugin.source)});
    ASSERT_EQ(cc.status, 0) << plugin.source << ": " << cc.err.toStdString();
    // Whatever the umask: a plug-in that others can write is not loaded.
    ASSERT_TRUE(QFile::setPermissions(own + QString::fromLatin1(plugin.library), kOwnerOnlyWrites));
  }
  // The folder gets the same mode: others may enter it, but only the owner can add or replace
  // files.
  ASSERT_TRUE(QFile::setPermissions(own, kOwnerOnlyWrites));

  // A 5 × 3 PPM: odd width, so the bitmap rows are padded.
  const QImage picture = Gradient().copy(0, 0, 5, 3);
  // A binary PPM has a text header followed by three bytes per pixel without row padding, here 5 *
  // 3 * 3 = 45 bytes.
  QByteArray ppm = "P6\n5 3\n255\n";
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const QRgb c = picture.pixel(x, y);
      ppm.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    }
  }
  QFile file(Work(QStringLiteral("own.ppm")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(ppm) == ppm.size());
  // Flushes the buffered bytes to disk before the child process reads the file.
  file.close();

  const QString cli = Program("huetrim-cli");
  // ppm.spi is not among the installed plug-ins, so the tool has to be pointed at the folder just
  // built.
  RunResult run = Start(cli, {QStringLiteral("convert"), QStringLiteral("own.ppm"), QStringLiteral("own.bmp"),
                              QStringLiteral("--plugins"), own});
  ASSERT_EQ(run.status, 0) << run.err.toStdString();
  run = Start(cli, {QStringLiteral("retouch"), own + QStringLiteral("invert.hrp"), QStringLiteral("1"),
                    QStringLiteral("own.bmp"), QStringLiteral("inverted.bmp")});
  ASSERT_EQ(run.status, 0) << run.err.toStdString();

  const QImage read(Work(QStringLiteral("own.bmp")));
  const QImage inverted(Work(QStringLiteral("inverted.bmp")));
  // An unreadable file gives a null image of size 0 × 0, so these checks stop the test before the
  // pixel loop reads out of range.
  ASSERT_EQ(read.size(), QSize(5, 3));
  ASSERT_EQ(inverted.size(), QSize(5, 3));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const QRgb c = picture.pixel(x, y);
      EXPECT_EQ(read.pixel(x, y), c) << x << "," << y;
      // For example, pixel (4, 2) is (16, 10, 12) and must come back as (239, 245, 243). As the
      // channels differ, swapped channels or flipped rows would show.
      EXPECT_EQ(inverted.pixel(x, y), qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c))) << x << "," << y;
    }
  }
}

// The program itself, started by the installed remote-control client on the
// offscreen platform: it opens the PNG through its plug-ins, reduces it and
// saves an interlaced transparent GIF, then closes.
TEST_F(InstalledTree, RemoteControlledProgramReducesAPngAndSavesATransparentGif) {
  ASSERT_TRUE(Gradient().save(Work(QStringLiteral("remote.png"))));
  const RunResult run = Start(
      Program("huetrim-remote"),
      {QStringLiteral("--timeout"), QStringLiteral("90"), QStringLiteral("open"), Work(QStringLiteral("remote.png")),
       QStringLiteral("reduce"), QStringLiteral("save"), Work(QStringLiteral("remote.bmp")), QStringLiteral("--type"),
       QStringLiteral("8"), QStringLiteral("close")},
      150000);
  ASSERT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
  // One line for each of the four commands open, reduce, save and close; --type is an option of
  // save and gets no line.
  EXPECT_EQ(run.out, QStringLiteral("ok\nok\nok\nok\n"));
  // The file type's extension replaces the one given.
  const GifFacts gif = ReadGif(Work(QStringLiteral("remote.gif")));
  ASSERT_TRUE(gif.decoded);
  EXPECT_EQ(gif.width, 64);
  EXPECT_EQ(gif.height, 48);
  EXPECT_TRUE(gif.interlaced);
  EXPECT_GE(gif.transparent, 0);
  // Reads the file with a second decoder, Qt's, so the result does not rest on giflib alone.
  const QImage decoded(Work(QStringLiteral("remote.gif")));
  EXPECT_EQ(decoded.size(), QSize(64, 48));
}

}  // namespace
