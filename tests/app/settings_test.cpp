// The settings store and the settings side of the main window: reading,
// legacy import, the hidden exit switch and discarding the store.
#include "app/about_form.h"
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "platform/prompt.h"
#include "quant/parallel.h"
#include "tests/app/fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace huetrim;

// Every test works on a settings folder of its own. init points XDG_CONFIG_HOME at a new temporary
// folder, a test writes the program's or the legacy file there, and then reads it through
// SettingsStore or by building a TMainForm. The order matters: the window reads its settings while
// it is constructed, so the file has to be in place before that.
class SettingsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  QString root() const { return dir_->path(); }
  // Creates the folders above the file, replaces what the file held and puts the group heading
  // before the body, so a caller passes only the entries. A QVERIFY that fails here returns from
  // this helper and marks the test as failed.
  void writeIni(const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[HueTrimmer]\n" + body);
  }
  QStringList filesUnderRoot() const {
    QStringList found;
    // Hidden files and subfolders are included, so a stray file anywhere below the root is found.
    QDirIterator it(root(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      found << it.next();
    }
    return found;
  }

 private slots:
  void init() {
    // Assigning the new folder destroys the previous one together with its files, so no test sees
    // the settings of another.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("XDG_CONFIG_HOME", root().toUtf8());
    Desktop::Reset();
  }
  void cleanup() { Desktop::Reset(); }

  void locations() {
    // The program's file lies in a subfolder of the configuration folder, the legacy file directly
    // in it.
    QCOMPARE(SettingsStore::ProgramFile(), root() + "/Tessel/HueTrimmer.conf");
    QCOMPARE(SettingsStore::LegacyFile(), root() + "/Huetrim.ini");
  }

  void integerTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("decimal") << "32" << 32;
    QTest::newRow("hexadecimal") << "0x20" << 32;
    QTest::newRow("upper-case hex") << "0XfF" << 255;
    // Eight hexadecimal digits are taken as a 32-bit pattern, so all bits set reads as -1. The
    // decimal number below does not fit into 32 bits and is refused.
    QTest::newRow("all bits") << "0xFFFFFFFF" << -1;
    QTest::newRow("negative") << "-5" << -5;
    QTest::newRow("letters") << "abc" << 4096;
    QTest::newRow("trailing letters") << "12abc" << 4096;
    QTest::newRow("empty") << "" << 4096;
    QTest::newRow("bare 0x") << "0x" << 4096;
    QTest::newRow("too wide for 32 bits") << "99999999999" << 4096;
  }
  void integerTexts() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    SettingsStore store(SettingsStore::ProgramFile());
    store.WriteString("Memsize", text);
    // 4096 is the default passed in, so that value in the table means the text was refused as a
    // whole: "12abc" does not count as 12. ReadInteger applies no range, as -5 shows.
    QCOMPARE(store.ReadInteger("Memsize", 4096), expected);
  }

  void booleansAndMissingValues() {
    SettingsStore store(SettingsStore::ProgramFile());
    // Nothing has been stored yet, so these three reads return their defaults.
    QCOMPARE(store.ReadBool("SaveChk", true), true);
    QCOMPARE(store.ReadInteger("Qnum", 256), 256);
    QCOMPARE(store.ReadString("DataDir", "x"), QString("x"));
    store.WriteString("Dither", "2");
    // A stored number other than 0 counts as true, not just 1.
    QCOMPARE(store.ReadBool("Dither", false), true);
    store.WriteBool("Dither", false);
    QCOMPARE(store.ReadString("Dither"), QString("0"));
    QCOMPARE(store.ReadBool("Dither", true), false);
    // The comma and the spaces matter: an INI reader may take a comma as a list separator, but the
    // path has to come back as one string.
    store.WriteString("SusieDir", "/opt/susie, plug-ins/");
    QCOMPARE(store.ReadString("SusieDir"), QString("/opt/susie, plug-ins/"));
  }

  void namesIgnoreCase() {
    writeIni(SettingsStore::ProgramFile(), "filterindex=3\n");
    SettingsStore store(SettingsStore::ProgramFile());
    QCOMPARE(store.ReadInteger("FilterIndex", 1), 3);
    store.WriteInteger("Filterindex", 2);
    QCOMPARE(store.ReadInteger("FILTERINDEX", 1), 2);
    // The file is read past the store to see its real keys. Writing under another spelling must
    // replace the old entry; a second key would leave two values for one setting.
    QSettings raw(SettingsStore::ProgramFile(), QSettings::IniFormat);
    raw.beginGroup("HueTrimmer");
    QCOMPARE(raw.childKeys(), QStringList{"Filterindex"});
  }

  void startReadsStoredValues() {
    writeIni(SettingsStore::ProgramFile(),
             "Output=4\nQnum=0x20\nDither=2\nMemsize=abc\nQuantify=5\nInitMag=-3\nStatusBar=0\nFilterIndex=2\n");
    TMainForm form;
    const MainSettings& s = form.copies();
    QCOMPARE(s.outputBits, std::uint8_t{4});
    QCOMPARE(s.colourCount, 32);
    QCOMPARE(s.dithering, true);
    QCOMPARE(s.memoryBudget, std::uint16_t{4096});
    QCOMPARE(s.precisionBits, std::uint8_t{5});
    QCOMPARE(s.initialZoom, 100);  // a zoom that is not positive counts as 100
    QCOMPARE(form.openFilterIndex, 2);
    // The window is not shown, so isVisible would be false in any case. isVisibleTo tells whether
    // the bar would appear together with the form.
    QVERIFY(!form.StatusBar->isVisibleTo(&form));
  }

  void numbersAreTakenInRange_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("used");
    // Counts and sizes are held to the nearest end of their range ...
    QTest::newRow("Qnum below") << "Qnum"
                                << "-5" << 1;
    QTest::newRow("Qnum above") << "Qnum"
                                << "300" << 256;
    QTest::newRow("Qnum in range") << "Qnum"
                                   << "0x20" << 32;
    QTest::newRow("Memsize below") << "Memsize"
                                   << "-1" << 32;
    // The budget is held in 16 bits, where 65536 would become 0. It is limited to 32768 before it
    // gets there.
    QTest::newRow("Memsize above") << "Memsize"
                                   << "65536" << 32768;
    QTest::newRow("Quantify above") << "Quantify"
                                    << "12" << 8;
    QTest::newRow("Quantify below") << "Quantify"
                                    << "0" << 4;
    QTest::newRow("SEQnum above") << "SEQnum"
                                  << "1000" << 256;
    QTest::newRow("JPEGQuality below") << "JPEGQuality"
                                       << "0" << 1;
    // The text reads as -1, so it is raised to the lower end, 1, and not cut to the upper end.
    QTest::newRow("JPEGQuality all bits") << "JPEGQuality"
                                          << "0xFFFFFFFF" << 1;
    // ... a choice among numbered items that is not one of them is the default.
    QTest::newRow("Output 3") << "Output"
                              << "3" << 8;
    QTest::newRow("Output 4") << "Output"
                              << "4" << 4;
    QTest::newRow("Output 16") << "Output"
                               << "16" << 8;
    QTest::newRow("OutFormat 99") << "OutFormat"
                                  << "99" << 1;
    QTest::newRow("OutFormat 0") << "OutFormat"
                                 << "0" << 1;
    QTest::newRow("OutFormat last") << "OutFormat"
                                    << "8" << 8;
    QTest::newRow("InitMag 1000") << "InitMag"
                                  << "1000" << 100;
    QTest::newRow("InitMag 30") << "InitMag"
                                << "30" << 30;
    QTest::newRow("InitMag 400") << "InitMag"
                                 << "400" << 400;
    QTest::newRow("RGQnum 7") << "RGQnum"
                              << "7" << 2;
    QTest::newRow("FilterIndex 0") << "FilterIndex"
                                   << "0" << 1;
    // A text that is no number has no nearest end, so the default is used.
    QTest::newRow("not a number") << "Memsize"
                                  << "lots" << 4096;
    // The range is found whatever the case of the name: 99999 comes down to 32768 here too.
    QTest::newRow("name in another case") << "memSIZE"
                                          << "99999" << 32768;
  }
  void numbersAreTakenInRange() {
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QFETCH(int, used);
    SettingsStore store(SettingsStore::ProgramFile());
    store.WriteString(name, stored);
    // ReadSetting is given no default. It finds the default and the permitted values by the name,
    // unlike ReadInteger above.
    QCOMPARE(store.ReadSetting(name), used);
  }

  void handEditedStoreStillReduces() {
    // Each of these alone used to make every reduction (or save) fail.
    writeIni(SettingsStore::ProgramFile(), "Output=3\nQnum=-5\nMemsize=-1\nOutFormat=99\nQuantify=99\n");
    // Declared before the window, so it is destroyed after it and records whatever the window asks
    // during its whole life.
    ScriptedPrompter prompter;
    TMainForm form;
    const MainSettings& s = form.copies();
    QCOMPARE(s.outputBits, std::uint8_t{8});
    // -5 colours are raised to 1, the lowest count, and the reduction below still has to work with
    // it.
    QCOMPARE(s.colourCount, 1);
    QCOMPARE(s.memoryBudget, std::uint16_t{32});
    QCOMPARE(s.precisionBits, std::uint8_t{8});
    QCOMPARE(form.saveFilterIndex, 1);
    const QString picture = root() + "/p.bmp";
    QFile f(picture);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(testing_fixtures::WindowsFile(16, 8, 24));
    // Closed before the load, so that all bytes are in the file when the window reads it.
    f.close();
    QVERIFY(form.LoadImage(picture));
    // A real reduction is run with the corrected values. It must succeed without a message, and it
    // works without a sender.
    QVERIFY(form.MnQuantClick(nullptr));
    QVERIFY(prompter.asked.empty());
  }

  void threadsSettingSetsTheEngine() {
    struct Case {
      const char* stored;
      int threads;
    };
    // Without an entry, with 0 or with a negative number the engine chooses the count itself. 3
    // and 1 are used as they are, and 1000 is cut to kMaxEngineThreads.
    for (const Case c : {Case{nullptr, AutomaticThreads()}, Case{"0", AutomaticThreads()}, Case{"3", 3}, Case{"1", 1},
                         Case{"-5", AutomaticThreads()}, Case{"1000", kMaxEngineThreads}}) {
      writeIni(SettingsStore::ProgramFile(), c.stored == nullptr ? "Output=8\n" : QByteArray("Threads=") + c.stored);
      TMainForm form;
      QCOMPARE(EngineThreads(), c.threads);
    }
    // The thread count belongs to the engine and not to the window, so it outlives the forms above
    // and is set back for the tests that follow.
    SetEngineThreads(1);
  }

  void firstStartWritesNothing() {
    {
      ScriptedPrompter prompter;
      TMainForm form;
      const MainSettings& s = form.copies();
      QCOMPARE(s.outputBits, std::uint8_t{8});
      QCOMPARE(s.precisionBits, std::uint8_t{7});
      QCOMPARE(s.colourCount, 256);
      QCOMPARE(s.saveConfirmation, true);
      QCOMPARE(s.memoryBudget, std::uint16_t{4096});
      QCOMPARE(form.saveFilterIndex, 1);
      form.show();
      // Closing an empty, unchanged window succeeds and asks nothing.
      QVERIFY(form.close());
      QVERIFY(prompter.asked.empty());
    }
    QCOMPARE(filesUnderRoot(), QStringList{});
  }

  void legacyImport() {
    // Output is what makes the legacy file count as one to import. The other three entries show a
    // number, a switch and a path being carried over.
    writeIni(SettingsStore::LegacyFile(), "Output=4\nQnum=16\nSaveChk=0\nSusieDir=/opt/spi/\n");
    {
      TMainForm form;
      QCOMPARE(form.copies().outputBits, std::uint8_t{8});  // the imported value counts from the next start
      QCOMPARE(form.copies().colourCount, 16);
      QCOMPARE(form.copies().saveConfirmation, false);
    }
    // The import moves the settings: the old file is gone once the values are in the program's
    // store.
    QVERIFY(!QFile::exists(SettingsStore::LegacyFile()));
    SettingsStore store(SettingsStore::ProgramFile());
    QCOMPARE(store.ReadString("Output"), QString("4"));
    QCOMPARE(store.ReadString("Qnum"), QString("16"));
    // Quantify and StatusBar were not in the legacy file. The import stores their defaults, so the
    // new file holds more than was brought over.
    QCOMPARE(store.ReadString("Quantify"), QString("7"));
    QCOMPARE(store.ReadString("SusieDir"), QString("/opt/spi/"));
    QCOMPARE(store.ReadString("StatusBar"), QString("1"));
    // A second window stands for the next start and reads the imported value from the store.
    TMainForm next;
    QCOMPARE(next.copies().outputBits, std::uint8_t{4});
  }

  void legacyWithoutOutputIsLeftAlone() {
    writeIni(SettingsStore::LegacyFile(), "Qnum=16\n");
    {
      TMainForm form;
      // The 16 in the file is ignored: without Output nothing is taken over, and neither file is
      // changed or created.
      QCOMPARE(form.copies().colourCount, 256);
    }
    QVERIFY(QFile::exists(SettingsStore::LegacyFile()));
    QVERIFY(!QFile::exists(SettingsStore::ProgramFile()));
  }

  void saveTypeAndExtraCommand_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("types");
    // Both lists end with the two PNG types.
    QTest::newRow("short list, JPEG") << QByteArray("OutFormat=3\n") << 1 << 6;
    QTest::newRow("short list, RLE") << QByteArray("OutFormat=2\n") << 2 << 6;
    // Type 10 stays 10 although the short list has only 6 entries, so saveFilterIndex holds a type
    // number and not a position in the list.
    QTest::newRow("short list, transparent PNG") << QByteArray("OutFormat=10\n") << 10 << 6;
    // The same stored 3 gives 1 in the short list, which does not offer that type under its
    // number, and stays 3 in the full one.
    QTest::newRow("full list, JPEG") << QByteArray("OutFormat=3\nExtraCommand=1\n") << 3 << 10;
    QTest::newRow("full list, PNG") << QByteArray("OutFormat=9\nExtraCommand=1\n") << 9 << 10;
  }
  void saveTypeAndExtraCommand() {
    QFETCH(QByteArray, stored);
    QFETCH(int, index);
    QFETCH(int, types);
    writeIni(SettingsStore::ProgramFile(), "Output=8\n" + stored);
    TMainForm form;
    QCOMPARE(form.saveFilterIndex, index);
    // The separators stand between the parts, so 11 of them make 12 parts, a description and a
    // pattern for each of 6 types.
    QCOMPARE(form.saveFilter.count('|') + 1, 2 * types);
    QVERIFY(form.saveFilter.startsWith("Windows BMP(非圧縮)|*.bmp|Windows BMP(RLE圧縮)|*bmp|JPEG(Normal)|*.jpg"));
    QVERIFY(form.saveFilter.endsWith("|PNG|*.png|透過PNG|*.png"));
  }

  void exitWithCtrlShift_data() {
    QTest::addColumn<int>("held");
    QTest::addColumn<bool>("written");
    QTest::newRow("ctrl and shift") << int(Qt::ControlModifier | Qt::ShiftModifier) << true;
    QTest::newRow("shift only") << int(Qt::ShiftModifier) << false;
    QTest::newRow("nothing") << int(Qt::NoModifier) << false;
  }
  void exitWithCtrlShift() {
    QFETCH(int, held);
    QFETCH(bool, written);
    // The keys are simulated through the hook. held is copied into the function, so it does not
    // refer to a local of the test.
    Desktop::modifiers = [held] { return Qt::KeyboardModifiers(held); };
    ScriptedPrompter prompter;
    TMainForm form;
    form.show();
    form.MnExit->trigger();
    QVERIFY(!form.isVisible());
    SettingsStore store(SettingsStore::ProgramFile());
    // Exists is checked as well as the value, because an entry written as 0 would read the same as
    // none.
    QCOMPARE(store.Exists("ExtraCommand"), written);
    QCOMPARE(store.ReadBool("ExtraCommand", false), written);
    QCOMPARE(prompter.beeps.size(), written ? std::size_t{1} : std::size_t{0});
    // front needs at least one beep, and without both keys the list is empty.
    if (written) {
      QCOMPARE(prompter.beeps.front(), BeepKind::Exclamation);
    }
  }

  void discardStore_data() {
    QTest::addColumn<bool>("otherProduct");
    QTest::newRow("alone") << false;
    QTest::newRow("beside another product") << true;
  }
  // The About window's button is pressed twice, answered first with no and then with yes. Only the
  // second click may delete the store, and the folder around it goes only when nothing else is in
  // it.
  void discardStore() {
    QFETCH(bool, otherProduct);
    writeIni(SettingsStore::ProgramFile(), "Output=8\nQnum=16\n");
    const QString other = root() + "/Tessel/OtherProduct.conf";
    if (otherProduct) {
      writeIni(other, "A=1\n");
    }
    ScriptedPrompter prompter;
    TMainForm form;
    TAboutForm* about = form.AboutForm;
    QVERIFY(about != nullptr);
    QCOMPARE(about->windowTitle(), QString("HueTrimmer について"));

    prompter.answers = {PromptAnswer::No};
    // Looked up by its object name here and through the member below, so both must lead to the
    // same button.
    about->findChild<QPushButton*>("BtnUnInst")->click();
    QVERIFY(QFile::exists(SettingsStore::ProgramFile()));
    QVERIFY(about->BtnUnInst->isEnabled());

    prompter.answers = {PromptAnswer::Yes};
    about->BtnUnInst->click();
    QVERIFY(!QFile::exists(SettingsStore::ProgramFile()));
    QCOMPARE(QFile::exists(other), otherProduct);
    QCOMPARE(QDir(root() + "/Tessel").exists(), otherProduct);
    // The store is gone, so the button cannot be used again.
    QVERIFY(!about->BtnUnInst->isEnabled());
    // The refused question, the accepted one and the report that the store was discarded make
    // three. The report is therefore at index 2.
    QCOMPARE(prompter.asked.size(), std::size_t{3});
    QCOMPARE(prompter.asked[0].text, QString("レジストリ情報を破棄しますか？"));
    QCOMPARE(prompter.asked[0].caption, QString("レジストリの破棄"));
    QCOMPARE(prompter.asked[0].buttons, PromptButtons::YesNo);
    QVERIFY(prompter.asked[0].defaultAnswer == PromptAnswer::No);  // Enter keeps the settings
    QCOMPARE(prompter.asked[2].text, QString("レジストリ情報を破棄しました"));
    QCOMPARE(prompter.beeps, std::vector<BeepKind>{BeepKind::Default});
    QCOMPARE(form.copies().colourCount, 16);  // the running program keeps its copies
  }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
