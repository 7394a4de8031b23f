// The settings dialog: filling from the store and the main window, what
// 了解 applies, what 保存 writes, the directory fields and the restart notice.
#include "ops/opt_form.h"
#include "app/help_window.h"
#include "app/main_form.h"
#include "app/settings_store.h"
#include "ops/radio_group.h"
#include "platform/prompt.h"
#include "quant/parallel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace huetrim;

// Tests the dialog against a real main window and a real settings file in a temporary folder. A
// typical test writes the file with store(), builds both windows with start(), changes controls,
// presses a button through runWith() and then compares the main window's copies or the file.
// Whatever a test needs from the file has to be written before start(), because the values are
// read while the windows are built.
class OptFormTest : public QObject {
  Q_OBJECT

 private:
  // Members are destroyed in reverse order, so the dialog goes before the main window it points
  // to, and the folder goes last.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<ScriptedPrompter> prompter_;
  std::unique_ptr<TMainForm> main_;
  std::unique_ptr<TOptForm> form_;

  // The store as an earlier run left it; Output 8 keeps the legacy import
  // out of the way.
  void store(const QByteArray& body) {
    const QString path = SettingsStore::ProgramFile();
    // The temporary folder starts empty and QFile does not create folders, so the path has to be
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failure here returns from this helper only; the calling test carries on but is already
    // marked as failed.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The section header comes first so that the keys of the body, one per line, fall into it.
    // Opening for writing truncates, so a second call replaces the earlier settings.
    f.write("[HueTrimmer]\nOutput=8\n" + body);
  }
  // Program start: the main window, then the dialog.
  void start() {
    // The old dialog must go before the main window is replaced, because it was built with a
    // pointer to that window. Calling start() a second time in a test stands for the next program
    // run, which knows only what was saved.
    form_.reset();
    main_ = std::make_unique<TMainForm>();
    form_ = std::make_unique<TOptForm>(main_.get());
  }
  template <typename T>
  T* control(const char* name) {
    // Searches the current dialog, so start() has to come first, and pointers fetched earlier are
    // stale after another start().
    T* c = form_->findChild<T*>(QLatin1String(name));
    if (c == nullptr) {
      qFatal("no control %s", name);
    }
    return c;
  }
  // Opens the dialog through the menu command and presses a button in it.
  void runWith(const char* button) {
    // The click is queued before the command runs, because the command does not return until the
    // dialog closes. The timer fires once the dialog's own event loop is running. The button has
    // to be one that closes the dialog, or the call would never come back.
    QTimer::singleShot(0, form_.get(),
                       [this, button] { QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton); });
    form_->MnConfigClick();
  }
  // Sends the focus loss that the Tab key would cause. The reason matters: the directory fields
  // ignore a loss caused by switching windows.
  void leave(QLineEdit* edit) {
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(edit, &out);
  }
  QString stored(const char* name) {
    // A new store is opened for every read, so the value comes from the file and not from
    // something the windows still hold.
    SettingsStore s(SettingsStore::ProgramFile());
    return s.ReadString(QLatin1String(name));
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Moves the configuration folder into the temporary one before any path is asked for, so the
    // tests neither read nor overwrite the settings of the user who runs them.
    qputenv("XDG_CONFIG_HOME", dir_->path().toUtf8());
    // Installed before the windows are built, so messages and beeps are recorded from the start
    // and no real message box waits for a click.
    prompter_ = std::make_unique<ScriptedPrompter>();
  }
  void cleanup() {
    // Same order as in start(): the dialog first, then its main window.
    form_.reset();
    main_.reset();
    prompter_.reset();
    // A replaced file chooser holds references to local variables of the finished test, so it must
    // not stay in place for the next one.
    OptDesktop::Reset();
  }

  void fillsFromStoreAndWindow() {
    store(
        "Quantify=5\nQnum=100\nRGQnum=1\nSEQnum=77\nInitMag=150\nDither=1\nMemsize=8192\nFilterIndex=2\n"
        "AutoQuant=1\nSysClr=1\nSaveChk=0\nStatusBar=0\nSusieDir=/opt/spi/\nPlugInDir=/opt/hrp/\n"
        "JPEGQuality=40\n");
    start();
    // The stored bit count becomes a position in the group: 4 bits is item 0 and 8 bits is item 1.
    QCOMPARE(control<RadioGroup>("RGOutf")->itemIndex(), 1);
    QCOMPARE(control<RadioGroup>("RGQnum")->itemIndex(), 1);
    // The free count is filled in even though another item of the group is chosen.
    QCOMPARE(control<QSpinBox>("SEQnum")->value(), 77);
    QCOMPARE(control<QComboBox>("CBQBits")->currentText(), QStringLiteral("5"));
    QCOMPARE(control<QSpinBox>("SEMem")->value(), 8192);
    QVERIFY(control<QCheckBox>("CBDither")->isChecked());
    QVERIFY(control<QCheckBox>("CBSysClr")->isChecked());
    QVERIFY(control<QCheckBox>("CBQuant")->isChecked());
    QVERIFY(!control<QCheckBox>("CBSave")->isChecked());
    QVERIFY(!control<QCheckBox>("CBStatusBar")->isChecked());
    QCOMPARE(control<QLineEdit>("EdSusie")->text(), QStringLiteral("/opt/spi/"));
    QCOMPARE(control<QLineEdit>("EdPlugin")->text(), QStringLiteral("/opt/hrp/"));
    QCOMPARE(control<QComboBox>("CBMag")->currentText(), QStringLiteral("150"));
    QCOMPARE(form_->JpegQuality(), 40);
    QVERIFY(form_->AutoQuant());
    // One file type per description of the open dialog's filter.
    auto* ext = control<QComboBox>("CBExt");
    // The filter string alternates description and pattern, separated by bars, so half the number
    // of pieces is the number of file types.
    QCOMPARE(ext->count(), static_cast<int>(main_->openFilter.split('|').size() / 2));
    QCOMPARE(ext->itemText(0), QStringLiteral("Bitmap(1-24bit)"));
    QCOMPARE(ext->itemText(ext->count() - 2), QStringLiteral("All Files"));
    QCOMPARE(ext->itemText(ext->count() - 1), QStringLiteral("すべての画像"));
    // Stored filter numbers start at 1 and list positions at 0, so FilterIndex=2 selects entry 1.
    QCOMPARE(ext->currentIndex(), 1);
  }

  void outputFormatRoundTrip() {
    store("ExtraCommand=1\n");
    start();
    auto* formats = control<QComboBox>("CBOutForm");
    // With the extra commands switched on the list is complete, and a type number is its position
    // plus one: entry 2 is stored as 3 and entry 9 as 10.
    QCOMPARE(formats->count(), 10);
    formats->setCurrentIndex(formats->findText(QStringLiteral("JPEG(Normal)")));
    QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
    QCOMPARE(stored("OutFormat"), QStringLiteral("3"));

    // A fresh pair of windows has to find the choice again from the file alone.
    start();
    QCOMPARE(control<QComboBox>("CBOutForm")->currentIndex(), 2);
    QCOMPARE(control<QComboBox>("CBOutForm")->currentText(), QStringLiteral("JPEG(Normal)"));
    QCOMPARE(form_->OutputFormat(), 3);

    control<QComboBox>("CBOutForm")->setCurrentIndex(9);
    QCOMPARE(control<QComboBox>("CBOutForm")->currentText(), QStringLiteral("透過PNG"));
    QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
    QCOMPARE(stored("OutFormat"), QStringLiteral("10"));
  }

  // The short list offers the PNG types after the JPEG ones; their entries
  // stand for the type numbers 9 and 10, and a stored PNG type stays chosen.
  void shortListOffersThePngTypes() {
    store("OutFormat=9\n");
    start();
    auto* formats = control<QComboBox>("CBOutForm");
    // Six entries stand for the types 1 to 4, 9 and 10. Position plus one therefore holds for the
    // first four only, and entry 5 must give 10, not 6.
    QCOMPARE(formats->count(), 6);
    QCOMPARE(formats->currentText(), QStringLiteral("PNG"));
    QCOMPARE(form_->OutputFormat(), 9);
    formats->setCurrentIndex(5);
    QCOMPARE(form_->OutputFormat(), 10);
    QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
    QCOMPARE(stored("OutFormat"), QStringLiteral("10"));
    runWith("BtnOk");
    // OK passes on the type number, not the list position, as the save dialog's filter number.
    QCOMPARE(main_->saveFilterIndex, 10);
  }

  void withoutExtraCommandsFourFormatsFromTheFirst() {
    store("OutFormat=3\n");
    start();
    auto* formats = control<QComboBox>("CBOutForm");
    QCOMPARE(formats->count(), 6);
    QCOMPARE(formats->itemText(3), QStringLiteral("JPEG(Progressive)"));
    // In the short list a stored JPEG type is not taken over, unlike a stored PNG type: the choice
    // starts at the first entry.
    QCOMPARE(formats->currentText(), QStringLiteral("Windows BMP(非圧縮)"));
    // Set to another value beforehand, so the 1 found afterwards can only have come from OK.
    main_->saveFilterIndex = 3;
    runWith("BtnOk");
    QCOMPARE(main_->saveFilterIndex, 1);
  }

  // Each row gives the output group's item, the count group's item and the free count, then the
  // bits and colour count expected after OK. Count items 0, 1 and 2 mean 16, 256 and the free
  // number. Four output bits can address 16 colours, so larger counts are cut to 16 and smaller
  // ones are kept.
  void colourCountOnOk_data() {
    QTest::addColumn<int>("outf");
    QTest::addColumn<int>("qnum");
    QTest::addColumn<int>("free");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("count");
    QTest::newRow("256 at 4 bits is 16") << 0 << 1 << 200 << 4 << 16;
    QTest::newRow("free 200 at 4 bits is 16") << 0 << 2 << 200 << 4 << 16;
    QTest::newRow("free 8 at 4 bits") << 0 << 2 << 8 << 4 << 8;
    QTest::newRow("16 at 8 bits") << 1 << 0 << 200 << 8 << 16;
    QTest::newRow("free 200 at 8 bits") << 1 << 2 << 200 << 8 << 200;
  }
  void colourCountOnOk() {
    QFETCH(int, outf);
    QFETCH(int, qnum);
    QFETCH(int, free);
    QFETCH(int, bits);
    QFETCH(int, count);
    start();
    control<RadioGroup>("RGOutf")->setItemIndex(outf);
    control<RadioGroup>("RGQnum")->setItemIndex(qnum);
    control<QSpinBox>("SEQnum")->setValue(free);
    // The precision list starts at 4 bits, so entry 2 stands for the 6 checked below.
    control<QComboBox>("CBQBits")->setCurrentIndex(2);
    runWith("BtnOk");
    QCOMPARE(static_cast<int>(main_->copies().outputBits), bits);
    QCOMPARE(main_->copies().colourCount, count);
    QCOMPARE(static_cast<int>(main_->copies().precisionBits), 6);
  }

  void clickingTheFreeCountChoosesIt() {
    start();
    // Starts from another item, so the move to item 2 has to come from the click on the number
    // field.
    control<RadioGroup>("RGQnum")->setItemIndex(0);
    QTest::mouseClick(control<QSpinBox>("SEQnum"), Qt::LeftButton);
    QCOMPARE(control<RadioGroup>("RGQnum")->itemIndex(), 2);
  }

  void saveWritesEveryValueWithTheCountInUse() {
    start();
    // The count in use before anything is changed. It is what saving has to write for Qnum, as
    // long as OK has not been pressed.
    QCOMPARE(main_->copies().colourCount, 256);
    control<RadioGroup>("RGOutf")->setItemIndex(0);
    control<RadioGroup>("RGQnum")->setItemIndex(2);
    // Twelve lies below the 16 colours of 4-bit output, so it reaches the copies uncut after OK.
    control<QSpinBox>("SEQnum")->setValue(12);
    control<QComboBox>("CBQBits")->setCurrentIndex(4);
    control<QSpinBox>("SEMem")->setValue(1000);
    control<QCheckBox>("CBDither")->setChecked(true);
    control<QCheckBox>("CBSysClr")->setChecked(true);
    control<QCheckBox>("CBQuant")->setChecked(true);
    control<QCheckBox>("CBSave")->setChecked(false);
    control<QCheckBox>("CBStatusBar")->setChecked(false);
    control<QComboBox>("CBExt")->setCurrentIndex(1);
    control<QComboBox>("CBOutForm")->setCurrentIndex(3);
    control<QComboBox>("CBMag")->setCurrentIndex(control<QComboBox>("CBMag")->findText("200"));
    control<QLineEdit>("EdSusie")->setText(QStringLiteral("/opt/spi/"));
    control<QLineEdit>("EdPlugin")->setText(QStringLiteral("/opt/hrp/"));
    control<QSlider>("TBJPGQuality")->setValue(90);

    // Saving leaves the dialog open, so both clicks fit into one callback and the second one ends
    // MnConfigClick().
    QTimer::singleShot(0, form_.get(), [this] {
      QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
      QTest::mouseClick(control<QPushButton>("Btncancel"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    // Saving confirms itself with one message and one beep; cancelling adds neither.
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].text, QStringLiteral("環境を保存しました"));
    QCOMPARE(prompter_->asked[0].icon, PromptIcon::Information);
    QCOMPARE(prompter_->beeps.size(), std::size_t{1});

    // Values are compared as the text in the file. Positions have been turned back into meanings:
    // output item 0 is "4", file type entry 1 is "2" and output type entry 3 is "4".
    const std::pair<const char*, QString> expected[] = {
        {"Path", QCoreApplication::applicationFilePath()},
        {"DataDir", QDir::currentPath()},
        {"Output", "4"},
        {"Quantify", "8"},
        {"Qnum", "256"},  // still the count in use, not the dialog's choice
        {"RGQnum", "2"},
        {"SEQnum", "12"},
        {"Dither", "1"},
        {"Memsize", "1000"},
        {"FilterIndex", "2"},
        {"OutFormat", "4"},
        {"InitMag", "200"},
        {"AutoQuant", "1"},
        {"SaveChk", "0"},
        {"SysClr", "1"},
        {"StatusBar", "0"},
        {"SusieDir", "/opt/spi/"},
        {"PlugInDir", "/opt/hrp/"},
        {"JPEGQuality", "90"},
    };
    for (const auto& [name, value] : expected) {
      QCOMPARE(stored(name), value);
    }
    // 取消 applied nothing.
    QCOMPARE(static_cast<int>(main_->copies().outputBits), 8);

    // After 了解 the count in use is the new one, and 保存 writes it.
    runWith("BtnOk");
    // Cancelling left the controls as they were set, so reopening and pressing OK applies the 12
    // without entering it again.
    QCOMPARE(main_->copies().colourCount, 12);
    QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
    QCOMPARE(stored("Qnum"), QStringLiteral("12"));
  }

  // The third column tells whether leaving the field counts as touching the directory. A filled
  // field counts even if its text does not change; an empty one gets no separator and does not
  // count.
  void directoryFieldGetsItsSeparator_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("touched");
    QTest::newRow("folder") << "/opt/plugins"
                            << "/opt/plugins/" << true;
    QTest::newRow("already ending") << "/opt/plugins/"
                                    << "/opt/plugins/" << true;
    QTest::newRow("empty") << ""
                           << "" << false;
  }
  void directoryFieldGetsItsSeparator() {
    QFETCH(QString, typed);
    QFETCH(QString, after);
    QFETCH(bool, touched);
    start();
    // Showing clears the touched flag, so it has to happen before the fields are left.
    form_->show();
    for (const char* name : {"EdSusie", "EdPlugin"}) {
      auto* edit = control<QLineEdit>(name);
      edit->setText(typed);
      QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);  // another window activated
      QCoreApplication::sendEvent(edit, &away);
      // Switching to another window is not the end of typing, so the text must still be as
      // entered. Only the second focus loss completes it.
      QCOMPARE(edit->text(), typed);
      leave(edit);
      QCOMPARE(edit->text(), after);
    }
    // Checked after both fields, since they share this one flag.
    QCOMPARE(form_->directoryTouched(), touched);
    form_->hide();
  }

  void restartNotice() {
    const QString withSave = QStringLiteral(
        "プラグインのディレクトリの変更は，保存後，再起動しないと\n\r有効になりませんのでご注意下さい。");
    const QString afterSave =
        QStringLiteral("プラグインのディレクトリの変更は，再起動しないと\n\r有効になりませんのでご注意下さい。");
    // The wording depends only on whether the settings have been saved in this showing, so both
    // forms can be asked for without opening the dialog.
    QCOMPARE(TOptForm::RestartNotice(false), withSave);
    QCOMPARE(TOptForm::RestartNotice(true), afterSave);

    store("PlugInDir=/opt/hrp/\n");
    start();
    // Merely leaving a filled field.
    QTimer::singleShot(0, form_.get(), [this] {
      leave(control<QLineEdit>("EdPlugin"));
      QTest::mouseClick(control<QPushButton>("BtnOk"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    // The path is the same as before, yet leaving the filled field is enough to bring up the
    // notice on OK.
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].text, withSave);
    QCOMPARE(prompter_->asked[0].icon, PromptIcon::Information);

    // After 保存 the words "保存後，" go.
    prompter_->asked.clear();
    QTimer::singleShot(0, form_.get(), [this] {
      // The field is empty at this point, so the first leaving does nothing. It counts only after
      // the text is set, when it is left again.
      leave(control<QLineEdit>("EdSusie"));
      control<QLineEdit>("EdSusie")->setText(QStringLiteral("/x"));
      leave(control<QLineEdit>("EdSusie"));
      QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
      QTest::mouseClick(control<QPushButton>("BtnOk"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    // The first message is the confirmation of saving, so the notice is the second one.
    QCOMPARE(prompter_->asked.size(), std::size_t{2});
    QCOMPARE(prompter_->asked[1].text, afterSave);

    // Each showing starts without the flags: no notice now.
    prompter_->asked.clear();
    runWith("BtnOk");
    QVERIFY(prompter_->asked.empty());
  }

  void browseTakesTheChosenFolder() {
    start();
    PluginFileRequest seen;
    QString answer = QStringLiteral("/usr/lib/huetrim/spi/ifjpeg.spi");
    // Stands in for the file dialog. Request and answer are captured by reference, so the test can
    // read what was asked and change the reply between clicks.
    OptDesktop::chooseFile = [&seen, &answer](QWidget*, const PluginFileRequest& r) {
      seen = r;
      return answer;
    };
    QTest::mouseClick(control<QPushButton>("BtnSusie"), Qt::LeftButton);
    // The user picks a plugin file, but only its folder goes into the field, with the separator at
    // the end. The bare file name is put back into the request.
    QCOMPARE(seen.title, QStringLiteral("ディレクトリの指定"));
    QCOMPARE(seen.filter, QStringLiteral("Susie Plugin(*.spi)|*.spi"));
    QCOMPARE(seen.fileName, QStringLiteral("ifjpeg.spi"));
    QCOMPARE(control<QLineEdit>("EdSusie")->text(), QStringLiteral("/usr/lib/huetrim/spi/"));
    // Choosing a folder by the button counts as a change just like typing one, so the restart
    // notice applies here too.
    QVERIFY(form_->directoryTouched());

    // A file directly in the root folder: the folder part is already the separator, and no second
    // one may be added.
    answer = QStringLiteral("/dither.hrp");
    QTest::mouseClick(control<QPushButton>("BtnPlugin"), Qt::LeftButton);
    QCOMPARE(seen.filter, QStringLiteral("Retouch Plugin(*.hrp)|*.hrp"));
    QCOMPARE(seen.fileName, QStringLiteral("dither.hrp"));
    QCOMPARE(control<QLineEdit>("EdPlugin")->text(), QStringLiteral("/"));

    // Cancelled: the field keeps its text.
    answer.clear();
    // An empty answer stands for a cancelled file dialog.
    QTest::mouseClick(control<QPushButton>("BtnPlugin"), Qt::LeftButton);
    QCOMPARE(control<QLineEdit>("EdPlugin")->text(), QStringLiteral("/"));
  }

  void qualityOptionsAreReadSavedAndApplied() {
    store("Dither=1\nDitherMethod=1\nRefine=1\n");
    start();
    // The main window has these values right after the start, before the dialog is opened or
    // confirmed.
    QCOMPARE(main_->copies().ditherMethod, 1);
    QVERIFY(main_->copies().refine);
    auto* method = control<QComboBox>("CBDitherMethod");
    QCOMPARE(method->currentIndex(), 1);
    QVERIFY(method->isEnabled());
    QVERIFY(control<QCheckBox>("CBRefine")->isChecked());
    // The method is a choice of the dithering.
    control<QCheckBox>("CBDither")->setChecked(false);
    QVERIFY(!method->isEnabled());
    control<QCheckBox>("CBDither")->setChecked(true);
    // The choice is made after dithering is switched on again, while the list can be used.
    method->setCurrentIndex(0);
    control<QCheckBox>("CBRefine")->setChecked(false);
    // Saving comes first, because OK closes the dialog. The file then shows what saving wrote and
    // the copies show what OK applied.
    QTimer::singleShot(0, form_.get(), [this] {
      QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
      QTest::mouseClick(control<QPushButton>("BtnOk"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    QCOMPARE(stored("DitherMethod"), QStringLiteral("0"));
    QCOMPARE(stored("Refine"), QStringLiteral("0"));
    QCOMPARE(main_->copies().ditherMethod, 0);
    QVERIFY(!main_->copies().refine);
  }

  // The thread count: read at start, shown with 0 as automatic, saved, and
  // applied to the engine by 了解.
  void threadsAreReadSavedAndApplied() {
    store("Threads=3\n");
    start();
    // The stored count reaches the engine during the start, without OK.
    QCOMPARE(EngineThreads(), 3);
    auto* threads = control<QSpinBox>("SEThreads");
    QCOMPARE(threads->value(), 3);
    // Zero is a valid choice, shown as a word in place of the number.
    threads->setValue(0);
    QCOMPARE(threads->text(), QStringLiteral("自動"));
    QTimer::singleShot(0, form_.get(), [this] {
      QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
      QTest::mouseClick(control<QPushButton>("BtnOk"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    QCOMPARE(stored("Threads"), QStringLiteral("0"));
    // The file keeps the 0, while the engine gets an actual number worked out for this machine.
    QCOMPARE(EngineThreads(), AutomaticThreads());
    // The thread count belongs to the engine and not to the windows, so cleanup() does not undo
    // it. It is set to 1 here so that later tests do not depend on this one.
    SetEngineThreads(1);
  }

  void unknownDitherMethodIsTheOrderedDither() {
    store("Dither=1\nDitherMethod=7\n");
    start();
    // A number outside the known methods must become 0 in the main window as well as in the
    // dialog, so that the two agree.
    QCOMPARE(main_->copies().ditherMethod, 0);
    QCOMPARE(control<QComboBox>("CBDitherMethod")->currentIndex(), 0);
  }

  // F1 on a control opens that control's topic of the guide.
  void f1OpensTheControlsTopic_data() {
    // The first column is the object name of the control that has the focus, the second the part
    // of the guide's address after the hash sign. The two dithering controls share one topic.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("topic");
    QTest::newRow("dithering") << QString("CBDither") << QString("context-17");
    QTest::newRow("dither method") << QString("CBDitherMethod") << QString("context-17");
    QTest::newRow("refined palette") << QString("CBRefine") << QString("context-26");
    QTest::newRow("threads") << QString("SEThreads") << QString("context-27");
    QTest::newRow("output type") << QString("CBOutForm") << QString("context-22");
  }
  void f1OpensTheControlsTopic() {
    QFETCH(QString, control);
    QFETCH(QString, topic);
    store("Dither=1\n");  // the method can take the focus only with dithering
    start();
    // The fetched string hides the member function control(), so the widget is looked up directly.
    QWidget* widget = form_->findChild<QWidget*>(control);
    QVERIFY(widget != nullptr);
    widget->setFocus();
    // The key goes to the dialog and not to the control, so the dialog has to work out the topic
    // from whichever widget has the focus.
    QTest::keyClick(form_.get(), Qt::Key_F1);
    QVERIFY(main_->helpWindow() != nullptr);
    QCOMPARE(main_->helpWindow()->source().fragment(), topic);
  }

  void cancelKeepsTheLiveControls() {
    store("AutoQuant=1\nJPEGQuality=60\n");
    start();
    QVERIFY(form_->AutoQuant());
    // Changes one control of each kind, two that are read directly and one that needs OK, and then
    // cancels.
    QTimer::singleShot(0, form_.get(), [this] {
      control<QCheckBox>("CBQuant")->setChecked(false);
      control<QSlider>("TBJPGQuality")->setValue(20);
      control<QCheckBox>("CBDither")->setChecked(true);
      QTest::mouseClick(control<QPushButton>("Btncancel"), Qt::LeftButton);
    });
    form_->MnConfigClick();
    // These two getters read the controls themselves, so a change counts at once, even after
    // cancelling. Dithering is different: it is copied to the main window by OK alone.
    QVERIFY(!form_->AutoQuant());
    QCOMPARE(form_->JpegQuality(), 20);
    QVERIFY(!main_->copies().dithering);  // not applied
    // The controls keep what was left in them for the next opening.
    QVERIFY(control<QCheckBox>("CBDither")->isChecked());
  }

  void statusBarResizesTheWindow() {
    start();
    main_->resize(500, 400);
    QStatusBar* bar = main_->StatusBar;
    // The main window is never shown here, so isVisible() would be false in either state.
    // isHidden() tells only whether the bar itself was hidden.
    QVERIFY(!bar->isHidden());
    // Measured from the size hint, because the expected window height has to be known before the
    // bar is hidden.
    const int barHeight = bar->sizeHint().height();
    QVERIFY(barHeight > 0);

    control<QCheckBox>("CBStatusBar")->setChecked(false);
    runWith("BtnOk");
    QVERIFY(bar->isHidden());
    // The window shrinks by the height of the bar, so the picture area keeps its size; showing the
    // bar again has to restore exactly 400.
    QCOMPARE(main_->height(), 400 - barHeight);

    control<QCheckBox>("CBStatusBar")->setChecked(true);
    runWith("BtnOk");
    QVERIFY(!bar->isHidden());
    QCOMPARE(main_->height(), 400);
    // Unchanged: no resize.
    runWith("BtnOk");
    QCOMPARE(main_->height(), 400);
  }

  void installAttachesTheMenuCommand() {
    main_ = std::make_unique<TMainForm>();
    QVERIFY(!main_->MnConfig->isEnabled());
    // Install() makes the main window the dialog's parent, so Qt deletes the two together. For
    // that reason the pointer is not put into form_, which would delete it too.
    TOptForm* opt = TOptForm::Install(*main_);
    QCOMPARE(opt->parent(), main_.get());
    QVERIFY(main_->MnConfig->isEnabled());
    // The hook must be set before it can be called; after that it follows the check box at once,
    // without OK.
    QVERIFY(main_->autoQuant && !main_->autoQuant());
    opt->CBQuant->setChecked(true);
    QVERIFY(main_->autoQuant());
    // Saving reads the JPEG quality and the output format from the dialog.
    opt->findChild<QSlider*>("TBJPGQuality")->setValue(33);
    QCOMPARE(main_->JpegQuality(), 33);
    QCOMPARE(main_->OutFormat(), opt->OutputFormat());
  }

  void tabFollowsTheScreenAndEntersGroupsAtTheChecked() {
    // Selects the free count, so that the second group is entered at item 2, with the number field
    // next to it.
    store("RGQnum=2\n");
    start();
    QStringList visited;
    QTimer::singleShot(0, form_.get(), [this, &visited] {
      // Tab moves the focus only in an active window, so the walk waits for that first.
      QVERIFY(QTest::qWaitForWindowActive(form_.get()));
      QWidget* focus = form_->focusWidget();
      // Tab goes round in a circle, so the walk needs a limit; 40 steps are more than the twelve
      // stops expected below.
      for (int i = 0; i < 40 && focus != nullptr; ++i) {
        // A spin box's line edit stands for the spin box.
        QWidget* named = focus;
        while (named != nullptr && named->objectName().isEmpty()) {
          named = named->parentWidget();
        }
        // Consecutive repeats are recorded once, since several inner widgets can lead to the same
        // named control.
        if (named != nullptr && (visited.isEmpty() || visited.back() != named->objectName())) {
          visited << named->objectName();
        }
        QTest::keyClick(focus, Qt::Key_Tab);
        focus = form_->focusWidget();
      }
      form_->reject();
    });
    form_->MnConfigClick();
    // The first page in reading order, the groups entered at their checked
    // items, then the buttons from left to right.
    const QStringList expected = {"RGOutf1",  "RGQnum2",      "SEQnum", "CBQBits",   "SEMem",   "CBSysClr",
                                  "CBDither", "TBJPGQuality", "BtnOk",  "Btncancel", "BtnSave", "BtnHelp"};
    // Looks for the expected names in this order but allows others in between. The index moves on
    // only at a match, so it reaches the end of the list only if each name was found after the one
    // before it.
    qsizetype at = 0;
    for (const QString& name : visited) {
      if (at < expected.size() && name == expected[at]) {
        ++at;
      }
    }
    QVERIFY2(at == expected.size(), qPrintable(visited.join(' ')));
    // A group is a single stop, so its unchecked items must not appear anywhere in the walk.
    for (const char* unchecked : {"RGOutf0", "RGQnum0", "RGQnum1"}) {
      QVERIFY2(!visited.contains(unchecked), unchecked);
    }
  }

  void zoomOutsideTheListIsKept() {
    store("InitMag=30\n");
    start();
    // The list has no entry for 30, so nothing is selected. OK and saving must then keep the value
    // in use and not derive one from the empty selection.
    QCOMPARE(control<QComboBox>("CBMag")->currentIndex(), -1);
    runWith("BtnOk");
    QCOMPARE(main_->copies().initialZoom, 30);
    QTest::mouseClick(control<QPushButton>("BtnSave"), Qt::LeftButton);
    QCOMPARE(stored("InitMag"), QStringLiteral("30"));
  }
};

// The application object made here is also what lets the dialogs run their own event loops in the
// tests.
QTEST_MAIN(OptFormTest)
#include "opt_form_test.moc"
