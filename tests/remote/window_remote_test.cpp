// The main window's side of remote control, in process: dropped files,
// broadcasts with Shift held, and the commands it drops.
#include "app/desktop.h"
#include "app/main_form.h"
#include "ops/resize_form.h"
#include "ops/retouch_host.h"
#include "platform/prompt.h"
#include "platform/remote_channel.h"
#include "quant/preset_colours.h"
#include "quant/session.h"
#include "tests/app/fixtures.h"

#include <QApplication>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

std::int32_t Width(const DibImage& image) {
  DibLock lock(image);
  return lock ? lock.header().biWidth : -1;
}

// Hands the drop straight to the window's handler.
class DropTarget : public TMainForm {
 public:
  using TMainForm::dropEvent;
};

}  // namespace

class WindowRemoteTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<ScriptedPrompter> prompter_;
  QStringList started_;
  QString path(const QString& name) const { return dir_->filePath(name); }

  void drop(DropTarget& form, const QStringList& files) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : files) {
      urls << QUrl::fromLocalFile(f);
    }
    urls << QUrl(QStringLiteral("https://example.org/remote.bmp"));  // not a local file: left out
    data.setUrls(urls);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    form.dropEvent(&event);
    QVERIFY(event.isAccepted());
    QApplication::processEvents();
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("XDG_CONFIG_HOME", dir_->filePath("config").toUtf8());
    QDir().mkpath(path(QStringLiteral("run")));
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("run")).toUtf8());
    prompter_ = std::make_unique<ScriptedPrompter>();
    started_.clear();
    Desktop::Reset();
    Desktop::startInstance = [this](const QString&, const QStringList& args) {
      started_ << args;
      return true;
    };
    WriteFile(path(QStringLiteral("a.bmp")), WindowsFile(16, 8, 24));
    WriteFile(path(QStringLiteral("b.bmp")), WindowsFile(12, 6, 8));
  }
  void cleanup() {
    prompter_.reset();
    Desktop::Reset();
  }

  void droppedFiles_data() {
    QTest::addColumn<PromptAnswer>("answer");
    QTest::addColumn<bool>("opened");
    QTest::newRow("save question cancelled") << PromptAnswer::Cancel << false;
    QTest::newRow("not saved") << PromptAnswer::No << true;
  }
  void droppedFiles() {
    QFETCH(PromptAnswer, answer);
    QFETCH(bool, opened);
    DropTarget form;
    QVERIFY(form.LoadImage(path(QStringLiteral("b.bmp"))));
    form.SetModified(true);
    prompter_->answers = {answer};
    drop(form, {path(QStringLiteral("a.bmp")), path(QStringLiteral("b.bmp")), path(QStringLiteral("c d.bmp"))});
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(Width(form.document().current()), opened ? 16 : 12);
    // The others open in new instances either way, one file each.
    QCOMPARE(started_, (QStringList{path(QStringLiteral("b.bmp")), path(QStringLiteral("c d.bmp"))}));
  }

  void shiftBroadcastsRetouchAndJointResize() {
    TMainForm form;
    QVERIFY(form.OpenRemoteChannel(500001));
    RemoteChannel other;  // another instance
    QVERIFY(other.open(500002));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    QVERIFY(form.retouchPlugins() != nullptr && form.retouchPlugins()->commandCount() >= 1);
    Desktop::modifiers = [] { return Qt::KeyboardModifiers(Qt::ShiftModifier); };

    // Retouch command 1 with Shift: sent to everyone, run here on arrival.
    form.MnRetouchClick(1);
    QVERIFY(!form.document().hasUndo());
    const std::optional<RemoteMessage> retouch = other.wait(2000);
    QVERIFY(retouch.has_value());
    QCOMPARE(retouch->wParam, 1u);
    QCOMPARE(retouch->lParam, 0u);
    QTRY_VERIFY(form.document().hasUndo());

    // "一斉変換" is ticked from Shift at the opening; 50 % by speed.
    QTimer::singleShot(0, form.ResizeForm, [&form] {
      QVERIFY(form.ResizeForm->joint());
      form.ResizeForm->setBase(1);
      form.ResizeForm->findChild<QSpinBox*>(QStringLiteral("SEWidth"))->setValue(8);
      form.ResizeForm->findChild<QSpinBox*>(QStringLiteral("SEHeight"))->setValue(4);
      form.ResizeForm->accept();
    });
    form.MnResizeClick(0);
    const std::optional<RemoteMessage> resize = other.wait(2000);
    QVERIFY(resize.has_value());
    QCOMPARE(resize->wParam, 0x8402u);
    QCOMPARE(resize->lParam, (8u << 16) | 4u);
    QTRY_COMPARE(Width(form.document().current()), 8);
  }

  void controllerHandles_data() {
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<uint>("handle");
    QTest::newRow("decimal") << "/R:1234" << true << true << 1234u;
    QTest::newRow("lower case, hexadecimal") << "/r:$ff" << true << true << 255u;
    QTest::newRow("largest") << "/R:4294967295" << true << true << 4294967295u;
    QTest::newRow("largest hexadecimal") << "/R:$FFFFFFFF" << true << true << 4294967295u;
    QTest::newRow("other switch") << "/3" << true << false << 0u;
    QTest::newRow("too large") << "/R:4294967296" << false << false << 0u;
    QTest::newRow("empty") << "/R:" << false << false << 0u;
    QTest::newRow("dollar only") << "/R:$" << false << false << 0u;
    QTest::newRow("letters") << "/R:12x" << false << false << 0u;
    QTest::newRow("sign") << "/R:+5" << false << false << 0u;
  }
  void controllerHandles() {
    QFETCH(QString, parameter);
    QFETCH(bool, accepted);
    QFETCH(bool, remote);
    QFETCH(uint, handle);
    TMainForm form;
    QCOMPARE(form.CommandLineSwitch(parameter), accepted);
    QCOMPARE(form.underRemoteControl(), remote);
    QCOMPARE(form.controllerHandle(), handle);
    // The conversion error is the one message of a refused handle.
    QCOMPARE(prompter_->asked.size(), std::size_t{accepted ? 0u : 1u});
  }

  void shiftBroadcastsTheReduction() {
    TMainForm form;
    QVERIFY(form.OpenRemoteChannel(500011));
    RemoteChannel other;
    QVERIFY(other.open(500012));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    Desktop::modifiers = [] { return Qt::KeyboardModifiers(Qt::ShiftModifier); };
    QVERIFY(!form.MnQuantClick(form.MnQuant));
    QVERIFY(!form.document().hasUndo());
    const std::optional<RemoteMessage> m = other.wait(2000);
    QVERIFY(m.has_value());
    QCOMPARE(m->wParam, 0x8300u);
    QTRY_VERIFY(form.document().hasUndo());  // reduced when the broadcast came back
    DibLock lock(form.document().current());
    QCOMPARE(lock.header().biBitCount, std::uint16_t{8});
  }

  void sessionTakesSystemColoursForItsCopyOnly() {
    TMainForm form;
    form.copies().useSystemColours = true;
    PresetList& presets = form.presetColours().block();
    presets.palNumEntries = 3;
    for (int i = 0; i < 2; ++i) {
      form.AppMessage({0x8301, 0, std::nullopt});
      QCOMPARE(presets.palNumEntries, std::uint16_t{3});
      QCOMPARE(TheQuantiserSession().presetCount, 23);
    }
    form.AppMessage({0x8305, 0, std::nullopt});
  }

  void windowIsDisabledWhileTheEngineCounts() {
    TMainForm form;
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    form.AppMessage({0x8301, 0, std::nullopt});
    // The status window lets events through during the count; a load then
    // would free the blocks being counted.
    std::optional<bool> enabledDuring;
    QTimer::singleShot(0, &form, [&] { enabledDuring = form.isEnabled(); });
    form.AppMessage({0x8302, 0, std::nullopt});
    QCOMPARE(enabledDuring, std::optional<bool>(false));
    QVERIFY(form.isEnabled());
    form.AppMessage({0x8305, 0, std::nullopt});
  }

  void commandsThatAreDropped() {
    TMainForm form;
    QVERIFY(form.OpenRemoteChannel(500003));
    RemoteChannel controller;
    QVERIFY(controller.open(500004));
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/r:$7A127")));  // 500007 in hexadecimal
    QCOMPARE(form.controllerHandle(), 500007u);
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/R:500004")));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);  // the load's notice

    form.setEnabled(false);  // as while a reduction runs
    form.AppMessage({0x8401, (3200u << 16) | 3200u, std::nullopt});
    form.setEnabled(true);
    QCOMPARE(Width(form.document().current()), 16);
    QVERIFY(!controller.wait(200));

    // A message box is open: dropped as well. The command after it runs.
    QTimer::singleShot(0, &form, [&form] {
      form.AppMessage({0x8401, (3200u << 16) | 3200u, std::nullopt});
      QApplication::activeModalWidget()->close();
    });
    QMessageBox box(&form);
    box.exec();
    QCOMPARE(Width(form.document().current()), 16);
    form.AppMessage({0x8401, (3200u << 16) | 3200u, std::nullopt});
    QCOMPARE(Width(form.document().current()), 8);
    const std::optional<RemoteMessage> n = controller.wait(2000);
    QVERIFY(n.has_value());
    QCOMPARE(n->wParam, kNoticeSuccess);
    QCOMPARE(n->lParam, 500003u);
  }
};

QTEST_MAIN(WindowRemoteTest)
#include "window_remote_test.moc"
