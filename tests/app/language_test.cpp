// The interface's language: the choice from option, setting and locale, the
// translators it installs, and every window and dialog read in English and in
// Japanese.
#include "app/language.h"
#include "app/help_window.h"
#include "app/main_form.h"
#include "files/data_form.h"
#include "fixtures.h"
#include "ops/opt_form.h"
#include "ops/print_form.h"
#include "quant/status_form.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

// Kana, CJK ideographs and punctuation, and the full- and half-width forms
// (the half-width katakana and the full-width colon of the captions).
bool HasJapanese(const QString& text) {
  // One matching character is enough, so a text that mixes English and Japanese counts as
  // Japanese. The test looks at single UTF-16 units; an ideograph outside the basic plane arrives
  // as two surrogates and matches none of the ranges.
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x3000 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
        (u >= 0xFF00 && u <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

// The items the retouch plug-ins add to the menu: their captions are the
// plug-ins' own.
bool IsPluginAction(const QAction* action) {
  // The digits are required: "MnRetouch3" is a plug-in's item, but the menu "MnRetouch" itself
  // belongs to the program and is still checked.
  static const QRegularExpression item(QStringLiteral("^MnRetouch\\d+$"));
  if (item.match(action->objectName()).hasMatch()) {
    return true;
  }
  // A submenu placed directly under the retouch menu also counts as a plug-in's, whatever its
  // object name is.
  const QMenu* sub = action->menu();
  return sub != nullptr && sub->parentWidget() != nullptr && sub->parentWidget()->objectName() == "MnRetouch";
}

// One text with the class and object name of its owner, so a failure message can tell which
// control to look at.
struct Text {
  QString where;
  QString text;
};

// Every text a user can read in a window: titles, labels, buttons, group
// boxes, tabs, list entries, menus and tips. Line edits are left out: they
// hold folder and file names.
std::vector<Text> TextsOf(QWidget* window) {
  std::vector<Text> texts;
  // Empty texts are dropped here, so callers can pass on every property without testing it.
  auto add = [&texts](const QObject* o, const QString& text) {
    if (!text.isEmpty()) {
      texts.push_back({o->metaObject()->className() + QStringLiteral(" ") + o->objectName(), text});
    }
  };
  add(window, window->windowTitle());
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  // findChildren leaves out the window itself, whose own tips would be missed without this. The
  // search is recursive, so the contents of dialogs owned by the window are read here as well as
  // in their own visit, whereas their titles are read only in their own visit.
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    add(w, w->toolTip());
    add(w, w->statusTip());
    add(w, w->whatsThis());
    if (auto* label = qobject_cast<QLabel*>(w)) {
      add(w, label->text());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      add(w, button->text());
    } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
      add(w, box->title());
    } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) {
        add(w, tabs->tabText(i));
      }
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < combo->count(); ++i) {
        add(w, combo->itemText(i));
      }
    } else if (auto* menu = qobject_cast<QMenu*>(w)) {
      // A menu's title is the caption of its menu action, so the plug-in test is made on that
      // action.
      if (!IsPluginAction(menu->menuAction())) {
        add(w, menu->title());
      }
    }
  }
  for (QAction* a : window->findChildren<QAction*>()) {
    if (!IsPluginAction(a)) {
      add(a, a->text());
      // When no tip is set, QAction derives one from its text. A tip equal to the text without its
      // ampersand is therefore passed as empty, which keeps one caption from being listed twice.
      add(a, a->toolTip() == QString(a->text()).remove(QLatin1Char('&')) ? QString() : a->toolTip());
    }
  }
  return texts;
}

// The room a control needs for its text in the current style and font.
int NeededWidth(QWidget* w) {
  // Gives 0 for a control that makes no demand on width, which Clipped takes as nothing to check.
  if (auto* push = qobject_cast<QPushButton*>(w)) {
    // The text with the button's margin and frame, as the common style
    // counts them; a style's wish for wider buttons is not clipping.
    QStyleOptionButton option;
    option.initFrom(push);
    // TextShowMnemonic keeps the ampersand out of the measurement, as it is drawn as an underline
    // and not as a character. A text 60 pixels wide with a margin of 6 and a frame of 2 then needs
    // 60 + 6 + 4 = 70.
    const int text = push->fontMetrics().size(Qt::TextShowMnemonic, push->text()).width();
    return text + push->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, push) +
           2 * push->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, push);
  }
  if (qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w) != nullptr) {
    return w->sizeHint().width();
  }
  // A wrapping label can break its text over more lines, so its width proves nothing and it is
  // left out along with empty labels.
  if (auto* label = qobject_cast<QLabel*>(w)) {
    return label->wordWrap() || label->text().isEmpty() ? 0 : label->minimumSizeHint().width();
  }
  if (qobject_cast<QGroupBox*>(w) != nullptr || qobject_cast<QComboBox*>(w) != nullptr) {
    return w->minimumSizeHint().width();
  }
  return 0;
}

// Controls whose text does not fit: narrower than the text needs, or
// reaching out of their parent.
QStringList Clipped(QWidget* window) {
  QStringList clipped;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Hidden controls are passed over, and nested windows are too, since VisitWindows shows and
    // visits those on their own.
    if (!w->isVisible() || w->isWindow()) {
      continue;
    }
    const QString name = w->metaObject()->className() + QStringLiteral(" ") + w->objectName();
    const int needed = NeededWidth(w);
    if (needed > w->width()) {
      clipped << QStringLiteral("%1 is %2 wide for %3").arg(name).arg(w->width()).arg(needed);
    }
    // A child's geometry is given in its parent's coordinates, so it can be compared directly with
    // the parent's own rectangle. Every widget reached here is a descendant of the window and
    // therefore has a parent.
    if (needed > 0 && !w->parentWidget()->rect().contains(w->geometry())) {
      clipped << QStringLiteral("%1 reaches out of its parent").arg(name);
    }
  }
  return clipped;
}

}  // namespace

// The installed translators, the current language, the language option and the environment belong
// to the whole process, so each test sets what it needs and has to leave it as found. The one
// value handed from one step to a later test is untranslated_, which initTestCase fills and the
// Japanese test compares with.
class LanguageTest : public QObject, public WindowTestFixture {
  Q_OBJECT

  // The main window with a picture and every dialog it owns, each shown
  // once as the user would see it; called with every window.
  QStringList untranslated_;

  // Builds one string per text, such as "QPushButton BtnStop: 中止", in the order of the visit. Two
  // collections made under different translators can thus be compared as whole lists.
  QStringList CollectTexts() {
    QStringList all;
    VisitWindows([&all](QWidget* window) {
      for (const Text& t : TextsOf(window)) {
        all << t.where + ": " + t.text;
      }
    });
    return all;
  }

  // Builds a fresh main window for each call, so its texts come from the translators installed at
  // that time. By default a failed QVERIFY leaves just this helper: the test is marked as failed,
  // but the caller goes on with whatever was visited so far.
  template <typename Visit>
  void VisitWindows(Visit visit) {
    TMainForm form;
    TOptForm::Install(form);
    TPrintForm::Install(form);
    // Four-digit figures in the image information.
    QVERIFY(form.LoadImage(WriteFile(path("picture.bmp"), WindowsFile(1200, 1000, 8, 0, 39370, 39370))));
    form.DataForm->Fill(form.document().header(), form.document().current());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    visit(&form);
    // The dialogs the window owns, and the windows of their own such as help.
    QList<QWidget*> windows = form.findChildren<QWidget*>();
    // The application's list of top-level widgets adds windows that the main form does not own. It
    // also holds the form and its dialogs again; the contains test drops the repeated dialogs, and
    // the loop below skips the form, which has already been visited.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!windows.contains(w)) {
        windows << w;
      }
    }
    for (QWidget* w : windows) {
      // Popup menus are windows too, but their texts are already read through the form's menus and
      // actions, so they are not shown here.
      if (w != &form && w->isWindow() && qobject_cast<QMenu*>(w) == nullptr) {
        w->show();
        // Lets the show and layout events run before the visit, which relies on final sizes and on
        // the controls being visible.
        QCoreApplication::processEvents();
        visit(w);
        w->hide();
      }
    }
  }

 private slots:
  // Before any translator: the texts exactly as the sources give them.
  void initTestCase() {
    // QTest runs this before the first init(), so the fixture has to be set up and taken down by
    // hand. The settings are the same as init() writes, which keeps the windows comparable with
    // those of the later tests.
    startTest();
    store("");
    untranslated_ = CollectTexts();
    endTest();
  }

  void init() {
    // The order matters: startTest creates the temporary folder and points the configuration
    // there, and store then writes the settings file.
    startTest();
    store("");
  }
  void cleanup() {
    // Runs after a failed test as well, so an English test that stops halfway does not pass its
    // translators on to the next one.
    InstallLanguage(Language::Japanese, QCoreApplication::applicationDirPath());
    endTest();
  }

  // The rows cover the order of precedence: the option beats the setting, and the setting beats
  // the locale. An empty string stands for a source that is not given.
  void choice_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Japanese locale") << ""
                                     << ""
                                     << "ja_JP.UTF-8"
                                     << "ja";
    QTest::newRow("unset locale") << ""
                                  << ""
                                  << ""
                                  << "ja";
    // C, C.UTF-8 and POSIX name no human language, so they are expected to behave like an unset
    // locale and give Japanese, whereas a real foreign locale such as de_DE gives English.
    QTest::newRow("C") << ""
                       << ""
                       << "C"
                       << "ja";
    QTest::newRow("C.UTF-8") << ""
                             << ""
                             << "C.UTF-8"
                             << "ja";
    QTest::newRow("POSIX") << ""
                           << ""
                           << "POSIX"
                           << "ja";
    QTest::newRow("English locale") << ""
                                    << ""
                                    << "en_GB.UTF-8"
                                    << "en";
    QTest::newRow("German locale") << ""
                                   << ""
                                   << "de_DE@euro"
                                   << "en";
    QTest::newRow("setting beats locale") << ""
                                          << "en"
                                          << "ja_JP.UTF-8"
                                          << "en";
    // Spaces around the setting and its letter case are ignored; the French locale, which alone
    // would give English, shows that the setting was really used.
    QTest::newRow("setting ja") << ""
                                << " JA "
                                << "fr_FR"
                                << "ja";
    // A setting that is neither language is passed over and does not count as an error, so the
    // locale decides, and fr_FR leads to English.
    QTest::newRow("unknown setting is automatic") << ""
                                                  << "fr"
                                                  << "fr_FR"
                                                  << "en";
    QTest::newRow("option beats setting") << "ja"
                                          << "en"
                                          << "en_US"
                                          << "ja";
    QTest::newRow("option in any case") << "EN"
                                        << ""
                                        << "C"
                                        << "en";
  }
  void choice() {
    QFETCH(QString, option);
    QFETCH(QString, setting);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(LanguageCode(ChooseLanguage(option, setting, locale)), expected);
  }

  void messagesLocaleFollowsPosixPrecedence() {
    const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
    // An empty LC_ALL counts as unset, so LC_MESSAGES is next in line and wins over LANG. Once
    // LC_ALL is C, it beats both.
    qputenv("LC_ALL", "");
    qputenv("LC_MESSAGES", "de_DE.UTF-8");
    qputenv("LANG", "ja_JP.UTF-8");
    QCOMPARE(MessagesLocaleName(), QString("de_DE.UTF-8"));
    qputenv("LC_ALL", "C");
    QCOMPARE(MessagesLocaleName(), QString("C"));
    // A variable that was unset comes back as an empty one, which the rule tested above treats in
    // the same way.
    qputenv("LC_ALL", saved[0]);
    qputenv("LC_MESSAGES", saved[1]);
    qputenv("LANG", saved[2]);
  }

  void startedInstancesGetTheCommandLinesLanguage() {
    const QStringList files{"a.bmp", "/2"};
    // Without a language option the arguments pass through unchanged. With one, the option and its
    // value go in front of the files.
    QCOMPARE(InstanceArguments(files), files);
    SetLanguageOption("en");
    QCOMPARE(InstanceArguments(files), QStringList({"--language", "en", "a.bmp", "/2"}));
    // The option is kept for the whole process, so it is cleared again for the tests that follow.
    SetLanguageOption({});
  }

  void translationsFolderInstalledAndInBuildTree() {
    QTemporaryDir prefix;
    QVERIFY(QDir(prefix.path()).mkpath("bin"));
    const QString bin = prefix.filePath("bin");
    // There is no share folder yet, so the layout is taken for a build tree, with the translations
    // beside the program. Creating share/huetrim/translations next to bin turns the same path into
    // an installed layout.
    QCOMPARE(TranslationsFolder(bin), bin + "/translations");
    QVERIFY(QDir(prefix.path()).mkpath("share/huetrim/translations"));
    // The expected path is made canonical because the temporary folder may itself be reached
    // through a symbolic link.
    QCOMPARE(TranslationsFolder(bin), QFileInfo(prefix.filePath("share/huetrim/translations")).canonicalFilePath());
  }

  void englishHelpGuideWithJapaneseFallback() {
    QTemporaryDir build;
    const QString bin = build.path();
    // The English guide does not exist yet, so the Japanese file name is the answer. Once the
    // English file is written it is chosen for English, while Japanese keeps its own guide.
    QCOMPARE(HelpWindow::HelpFileFor(bin, Language::English), bin + "/huetrim.html");
    WriteFile(bin + "/huetrim.en.html", "<html></html>");
    QCOMPARE(HelpWindow::HelpFileFor(bin, Language::English), bin + "/huetrim.en.html");
    QCOMPARE(HelpWindow::HelpFileFor(bin, Language::Japanese), bin + "/huetrim.html");
  }

  // Both guides answer the same context anchors, so every help button finds
  // its topic in either language.
  void guidesHaveTheSameAnchors() {
    auto anchors = [](const QString& file) {
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) {
        // QVERIFY returns without a value and cannot be used in a lambda that returns a set, so an
        // unreadable guide ends the whole run.
        qFatal("cannot read %s", qPrintable(file));
      }
      QSet<QString> found;
      // Takes the value of every id or name attribute written in double quotes, on whatever
      // element it stands.
      static const QRegularExpression anchor(QStringLiteral("\\b(?:id|name)\\s*=\\s*\"([^\"]+)\""));
      auto it = anchor.globalMatch(QString::fromUtf8(f.readAll()));
      while (it.hasNext()) {
        found.insert(it.next().captured(1));
      }
      return found;
    };
    const QSet<QString> japanese = anchors(HUETRIM_SOURCE_DIR "/help/huetrim.html");
    const QSet<QString> english = anchors(HUETRIM_SOURCE_DIR "/help/huetrim.en.html");
    // Two empty sets would pass the comparisons below, so the guide must have yielded some anchors
    // first.
    QVERIFY(!japanese.isEmpty());
    // Both directions are needed to find an anchor missing from either guide. subtract changes the
    // set it is called on, hence the copies.
    QCOMPARE(QSet<QString>(english).subtract(japanese), QSet<QString>());
    QCOMPARE(QSet<QString>(japanese).subtract(english), QSet<QString>());
  }

  // Qt's standard buttons and dialogs speak the interface's language.
  void standardButtonsFollowTheLanguage() {
    QCOMPARE(InstallLanguage(Language::Japanese, QCoreApplication::applicationDirPath()), Language::Japanese);
    QDialogButtonBox japanese(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
    // Tested with contains because the Japanese caption may also carry an accelerator such as
    // "(&Y)".
    QVERIFY2(japanese.button(QDialogButtonBox::Yes)->text().contains(QStringLiteral("はい")),
             qPrintable(japanese.button(QDialogButtonBox::Yes)->text()));
    QVERIFY(japanese.button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("キャンセル")));
    QFileDialog files;
    // A native file dialog would have no Qt label to find, so Qt's own dialog is asked for.
    files.setOption(QFileDialog::DontUseNativeDialog);
    const auto* lookIn = files.findChild<QLabel*>("lookInLabel");
    QVERIFY(lookIn != nullptr);
    QVERIFY2(HasJapanese(lookIn->text()), qPrintable(lookIn->text()));

    QCOMPARE(InstallLanguage(Language::English, QCoreApplication::applicationDirPath()), Language::English);
    QCOMPARE(CurrentLanguage(), Language::English);
    QDialogButtonBox english(QDialogButtonBox::Yes | QDialogButtonBox::Cancel);
    QCOMPARE(english.button(QDialogButtonBox::Yes)->text(), QString("&Yes"));
    QCOMPARE(english.button(QDialogButtonBox::Cancel)->text(), QString("Cancel"));
  }

  void missingEnglishTranslationLeavesJapanese() {
    QTemporaryDir empty;
    // InstallLanguage returns the language really in effect and not the one asked for. With no
    // translation in the folder that is Japanese, and the menu then shows its source text.
    QCOMPARE(InstallLanguage(Language::English, empty.path()), Language::Japanese);
    QCOMPARE(CurrentLanguage(), Language::Japanese);
    TMainForm form;
    QCOMPARE(form.menuBar()->actions().front()->text(), QString("ﾌｧｲﾙ(&F)"));
  }

  void englishWindowsShowNoJapaneseAndNothingClipped() {
    QCOMPARE(InstallLanguage(Language::English, QCoreApplication::applicationDirPath()), Language::English);
    {
      // Help opens the English guide.
      HelpWindow help;
      help.ShowContents();
      QVERIFY(help.source().fileName() == "huetrim.en.html");
      QVERIFY2(!HasJapanese(help.toPlainText()), qPrintable(help.toPlainText().left(200)));
    }
    QStringList japanese;
    QStringList clipped;
    // Findings are gathered over all windows and asserted afterwards, so one failing run lists
    // every Japanese text and every clipped control.
    VisitWindows([&](QWidget* window) {
      for (const Text& t : TextsOf(window)) {
        if (HasJapanese(t.text)) {
          japanese << t.where + ": " + t.text;
        }
      }
      clipped << Clipped(window);
    });
    // Setting this variable prints all the texts for reading through. It comes before the
    // assertions, so it also works in a run that is about to fail.
    if (qEnvironmentVariableIsSet("HUETRIM_DUMP_TEXTS")) {
      VisitWindows([](QWidget* window) {
        for (const Text& t : TextsOf(window)) {
          qInfo("%s: %s", qPrintable(t.where), qPrintable(t.text));
        }
      });
    }
    QVERIFY2(japanese.isEmpty(), qPrintable(japanese.join('\n')));
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));

    TMainForm form;
    QStringList menus;
    for (QAction* a : form.menuBar()->actions()) {
      menus << a->text();
    }
    QCOMPARE(menus, QStringList({"&File", "&Edit", "&Image", "&View", "&Options", "&Help"}));

    // Within the menu bar and each menu no two English accelerators clash.
    auto mnemonics = [](const QList<QAction*>& actions) {
      QStringList clashes;
      QSet<QChar> seen;
      for (const QAction* a : actions) {
        // The character after the first ampersand is the accelerator. Texts without one, or with
        // the ampersand at the end, are skipped, and lower case makes "F" and "f" clash.
        const qsizetype amp = a->text().indexOf(QLatin1Char('&'));
        if (IsPluginAction(a) || amp < 0 || amp + 1 >= a->text().size()) {
          continue;
        }
        const QChar key = a->text().at(amp + 1).toLower();
        if (seen.contains(key)) {
          clashes << a->text();
        }
        seen.insert(key);
      }
      return clashes;
    };
    QStringList clashes = mnemonics(form.menuBar()->actions());
    // Each menu gets a set of its own, because the same letter may be used again in a different
    // menu.
    for (const QMenu* menu : form.findChildren<QMenu*>()) {
      clashes << mnemonics(menu->actions());
    }
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(", ")));

    // The status window's figures fit beside the longest captions.
    const TStatusForm status;
    // The figures are the widest expected: six digits of used colours, "256K" as the longest short
    // form for 4 to 8 bits of precision, and the eight characters to which FormatElapsed cuts a
    // time. The labels hold bare captions here because no run has started.
    for (const auto& [name, figures] : {std::pair{"Lblused", " 999999/256K"}, std::pair{"Lblmemper", "100%"},
                                        std::pair{"Lblnowtime", "99:59:59"}, std::pair{"LblTotaltime", "99:59:59"}}) {
      const auto* label = status.findChild<QLabel*>(name);
      QVERIFY2(label->fontMetrics().horizontalAdvance(label->text() + figures) <= label->contentsRect().width(), name);
    }

    // Status panel 0 holds the longest of the activity texts.
    const QLabel* panel = form.findChild<QLabel*>("StatusPanel0");
    // The activity texts are measured as literals in the panel's font, so none of the operations
    // has to run. A longer activity text has to be added to this list to be covered.
    for (const char* activity :
         {"Loading...", "Resizing...", "Compressing JPEG...", "Compressing GIF...", "Compressing PNG..."}) {
      QVERIFY2(panel->fontMetrics().horizontalAdvance(activity) <= panel->contentsRect().width(), activity);
    }
  }

  // With Japanese, the windows read exactly the texts of the sources, as
  // they did before any translator was installed: Qt's Japanese translation
  // changes none of ours.
  void japaneseWindowsReadTheSourceTexts() {
    QCOMPARE(InstallLanguage(Language::Japanese, QCoreApplication::applicationDirPath()), Language::Japanese);
    const QStringList japanese = CollectTexts();
    // An empty baseline would mean that initTestCase collected nothing to compare with.
    QVERIFY(!untranslated_.isEmpty());
    // Comparing the lists as a whole also catches a text that has gone missing, appeared or moved,
    // as well as one that was changed.
    QCOMPARE(japanese, untranslated_);

    TMainForm form;
    QStringList menus;
    for (QAction* a : form.menuBar()->actions()) {
      menus << a->text();
    }
    QCOMPARE(menus, QStringList({"ﾌｧｲﾙ(&F)", "編集(&E)", "操作(&R)", "表示(&D)", "ｵﾌﾟｼｮﾝ(&O)", "ﾍﾙﾌﾟ(&H)"}));
    // Two lists that both lacked a dialog would still be equal, so these two entries prove that
    // the walk reached the status window and the options dialog.
    QVERIFY(japanese.contains("QPushButton BtnStop: 中止"));
    QVERIFY(japanese.contains("huetrim::TOptForm OptForm: 設定"));
  }
};

QTEST_MAIN(LanguageTest)
#include "language_test.moc"
