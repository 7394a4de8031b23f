/*
 * Checks how the Qt interface presents the retouch plug-ins: the entries added to a menu, the
 * about box, and the cursor and messages around a command. Libraries are loaded with Examine one
 * after another, so command numbers follow the order of those calls. A ScriptedPrompter created
 * before the call under test records boxes and beeps, so the tests can inspect them without a
 * user.
 */
#include "ops/retouch_menu.h"
#include "platform/prompt.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QtTest>

#include <filesystem>

using namespace huetrim;

namespace {

std::string Built(const std::string& relative) {
  return std::string(HUETRIM_BINARY_DIR) + "/" + relative;
}

}  // namespace

class RetouchMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void fillsTheOperationsMenu() {
    // Loading order fixes the numbers: rotate has 1 to 4, the empty library none, dither 5, and
    // the library with missing entries 6 to 8.
    RetouchPlugin host;
    QVERIFY(host.Examine(Built("lib/huetrim/plugins/rotate.hrp")));
    QVERIFY(host.Examine(Built("tests/plugins/fakes/fake_empty.hrp")));
    QVERIFY(host.Examine(Built("lib/huetrim/plugins/dither.hrp")));
    QVERIFY(host.Examine(Built("tests/plugins/fakes/fake_missing.hrp")));

    QMenu menu(QStringLiteral("操作(&R)"));
    // Stands for the program's own entries, which must stay in front of the plug-ins.
    menu.addAction(QStringLiteral("減色(&Q)"));
    std::vector<int> chosen;
    FillRetouchMenu(&menu, host, [&](int number) { chosen.push_back(number); });

    const QList<QAction*> top = menu.actions();
    // The action that was there before and one entry for each of the four libraries, the empty one
    // included.
    QCOMPARE(top.size(), 5);
    QCOMPARE(top[0]->text(), QStringLiteral("減色(&Q)"));
    QMenu* rotate = top[1]->menu();
    QVERIFY(rotate != nullptr);
    QCOMPARE(rotate->title(), QStringLiteral("回転反転"));
    QStringList captions;
    for (QAction* a : rotate->actions()) {
      captions << a->text();
    }
    QCOMPARE(captions, (QStringList{"左回転", "右回転", "上下反転", "左右反転"}));
    // The action carries the command number as its data, here 4 for the item at index 3.
    QCOMPARE(rotate->actions()[3]->data().toInt(), 4);
    QVERIFY(top[2]->menu() != nullptr);
    QCOMPARE(top[2]->menu()->title(), QStringLiteral("Empty"));
    QVERIFY(top[2]->menu()->actions().isEmpty());
    QCOMPARE(top[3]->menu(), nullptr);
    QCOMPARE(top[3]->text(), QStringLiteral("ディザ２値化"));
    QCOMPARE(top[3]->data().toInt(), 5);
    QCOMPARE(top[3]->objectName(), QStringLiteral("MnRetouch5"));

    QMenu* gappy = top[4]->menu();
    QVERIFY(gappy != nullptr);
    QVERIFY(gappy->actions()[0]->isEnabled());
    // A command without an entry point is shown greyed out, not left out.
    QVERIFY(!gappy->actions()[1]->isEnabled());

    // Triggered out of menu order, to show that each action passes on its own number and not its
    // position.
    top[3]->trigger();
    rotate->actions()[1]->trigger();
    QCOMPARE(chosen, (std::vector<int>{5, 2}));
  }

  void aboutBoxListsImportThenRetouchPlugins() {
    RetouchPlugin host;
    QVERIFY(host.Examine(Built("lib/huetrim/plugins/rotate.hrp")));
    ScriptedPrompter prompter;
    ShowPluginAbout(QStringLiteral("Susie one\r\n"), host);
    QCOMPARE(prompter.asked.size(), size_t{1});
    QCOMPARE(prompter.asked[0].caption, QStringLiteral("ﾌﾟﾗｸﾞｲﾝについて"));
    QCOMPARE(prompter.asked[0].buttons, PromptButtons::Ok);
    // The list uses CR LF between lines; the box must get plain line feeds.
    QCOMPARE(prompter.asked[0].text, QStringLiteral("Susie one\n回転反転プラグイン Ver1.0\n"));
  }

  void runsWithTheCursorAndReportsRefusals() {
    RetouchPlugin host;
    QVERIFY(host.Examine(Built("lib/huetrim/plugins/rotate.hrp")));
    QVERIFY(host.Examine(Built("tests/plugins/fakes/fake_refuse.hrp")));
    DibImage image = DibImage::create(3, 2, 8);
    ScriptedPrompter prompter;
    RetouchResult turned = RunRetouchCommandWithCursor(host, 1, image);
    QVERIFY(bool(turned));
    // The cursor override must be gone once the command returns, or the whole program would keep
    // the busy cursor.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // Command 5 belongs to the refusing library. The last argument set to true suppresses the beep
    // that the same refusal gives below.
    QVERIFY(!RunRetouchCommandWithCursor(host, 5, image, true));
    QVERIFY(prompter.beeps.empty());
    QVERIFY(!RunRetouchCommandWithCursor(host, 5, image));
    QCOMPARE(prompter.beeps.size(), size_t{1});
    // No command has number 6. That fails without a beep or a box, so the count stays at 1.
    QVERIFY(!RunRetouchCommandWithCursor(host, 6, image));
    QCOMPARE(prompter.beeps.size(), size_t{1});
    QVERIFY(prompter.asked.empty());
  }

  void failuresAreReported() {
    ScriptedPrompter prompter;
    // Success reports nothing, a refusal only beeps, and a bad result opens a warning; the single
    // beep counted below comes from the refusal.
    ReportRetouchFailure(RetouchError::None);
    ReportRetouchFailure(RetouchError::Refused);
    QCOMPARE(prompter.beeps.size(), size_t{1});
    QVERIFY(prompter.asked.empty());
    ReportRetouchFailure(RetouchError::BadResult);
    QCOMPARE(prompter.asked.size(), size_t{1});
    QCOMPARE(prompter.asked[0].icon, PromptIcon::Warning);
  }
};

// Creates a QApplication, which the menus and the override cursor need.
QTEST_MAIN(RetouchMenuTest)
#include "retouch_menu_test.moc"
