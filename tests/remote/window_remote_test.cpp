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
#include "quant/status_form.h"
#include "tests/app/fixtures.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

// Reads the width from the header under a lock. An image that cannot be locked gives -1, which
// none of the expected widths equals, so the comparison fails instead of a missing header being
// read.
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

// Windows and channels live in one process here but still meet through sockets in the runtime
// folder that init sets. A posted message therefore takes effect only once the event loop runs,
// while a direct AppMessage call is handled before it returns. That difference decides which tests
// must wait. Each window or channel open at the same time needs a handle of its own.
class WindowRemoteTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  // Tests queue replies in its answers and count the questions in asked. A test that queues none
  // can still check that no question, or just one, came up.
  std::unique_ptr<ScriptedPrompter> prompter_;
  // Arguments of the instances the window asked for, appended in the order of the calls; no
  // process is started.
  QStringList started_;
  QString path(const QString& name) const { return dir_->filePath(name); }

  // Calls the handler directly, with no drag needed. The event keeps only a pointer to the mime
  // data, so both stay on this stack until the handler returns. A failed QVERIFY leaves just this
  // helper, and the calling test carries on with its own checks.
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
    // Lets work that the handler may have queued run before the caller looks at the result.
    QApplication::processEvents();
  }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Both variables must be set before a test builds its form, so that settings and sockets land
    // in this test's folder and not in the user's.
    qputenv("XDG_CONFIG_HOME", dir_->filePath("config").toUtf8());
    QDir().mkpath(path(QStringLiteral("run")));
    // Mode 0700, the access the XDG convention asks for in a runtime folder.
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("run")).toUtf8());
    prompter_ = std::make_unique<ScriptedPrompter>();
    started_.clear();
    // The Desktop hooks are static, so a Shift override from one test could reach the next. Reset
    // therefore runs here, before the new hook is installed, and again in cleanup, since this hook
    // captures the test object.
    Desktop::Reset();
    Desktop::startInstance = [this](const QString&, const QStringList& args) {
      started_ << args;
      return true;
    };
    // The two widths, 16 and 12, let later checks tell which picture is loaded.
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
  // The first local file is meant for this window and has to pass the save question; the rest go
  // to new instances without a question. From b.bmp, 12 wide, Cancel keeps width 12 and No loads
  // a.bmp with 16. The file "c d.bmp" is not created by init, and the space in its name must
  // survive the trip through the URL as a single argument.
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
    // Stands in for the keyboard: from here on the window sees Shift as held.
    Desktop::modifiers = [] { return Qt::KeyboardModifiers(Qt::ShiftModifier); };

    // Retouch command 1 with Shift: sent to everyone, run here on arrival.
    form.MnRetouchClick(1);
    // No undo step yet, because the click only sent the command. The window's own copy waits for
    // the event loop, which QTRY_VERIFY keeps running below.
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
    // Width in the upper 16 bits and height in the lower: 8 by 4 gives 0x00080004, half of the 16
    // by 8 picture.
    QCOMPARE(resize->lParam, (8u << 16) | 4u);
    QTRY_COMPARE(Width(form.document().current()), 8);
  }

  // A handle is decimal, or hexadecimal after a dollar sign, and must fit 32 unsigned bits:
  // 4294967295 is the last one taken. Refused text leaves remote control off and the handle at 0.
  void controllerHandles_data() {
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<uint>("handle");
    QTest::newRow("decimal") << "/R:1234" << true << true << 1234u;
    QTest::newRow("lower case, hexadecimal") << "/r:$ff" << true << true << 255u;
    QTest::newRow("largest") << "/R:4294967295" << true << true << 4294967295u;
    QTest::newRow("largest hexadecimal") << "/R:$FFFFFFFF" << true << true << 4294967295u;
    // Accepted as a switch, yet it must not turn remote control on.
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
    // A new form for each row, so that no handle is left over from an earlier one.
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
    // False means that nothing was reduced by the click itself; the work waits for the window's
    // own copy of the broadcast.
    QVERIFY(!form.MnQuantClick(form.MnQuant));
    QVERIFY(!form.document().hasUndo());
    const std::optional<RemoteMessage> m = other.wait(2000);
    QVERIFY(m.has_value());
    QCOMPARE(m->wParam, 0x8300u);
    QTRY_VERIFY(form.document().hasUndo());  // reduced when the broadcast came back
    DibLock lock(form.document().current());
    // The picture was loaded with 24 bits per pixel, so 8 proves that the reduction ran.
    QCOMPARE(lock.header().biBitCount, std::uint16_t{8});
  }

  void sessionTakesSystemColoursForItsCopyOnly() {
    TMainForm form;
    form.copies().useSystemColours = true;
    // A reference to the form's own block, so anything the session wrote into it would show up
    // here.
    PresetList& presets = form.presetColours().block();
    presets.palNumEntries = 3;
    // Each opening must see the 3 presets and add 20 system colours to its copy, giving 23. The
    // second round catches a leak: had the first one written its result back, this one would start
    // from 23 instead of 3.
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
    // The optional starts empty, so the comparison below tells three cases apart: empty if no
    // event got through during the count, true if the window stayed enabled, false as required.
    QTimer::singleShot(0, &form, [&] { enabledDuring = form.isEnabled(); });
    form.AppMessage({0x8302, 0, std::nullopt});
    QCOMPARE(enabledDuring, std::optional<bool>(false));
    QVERIFY(form.isEnabled());
    form.AppMessage({0x8305, 0, std::nullopt});
  }

  // Commands go straight to AppMessage, so each one is dropped or run by the time the call returns
  // and the width can be checked at once.
  void commandsThatAreDropped() {
    TMainForm form;
    QVERIFY(form.OpenRemoteChannel(500003));
    RemoteChannel controller;
    QVERIFY(controller.open(500004));
    // 7 * 65536 + 10 * 4096 + 1 * 256 + 2 * 16 + 7 = 500007. The second switch below replaces this
    // handle, so the notices go to 500004.
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/r:$7A127")));  // 500007 in hexadecimal
    QCOMPARE(form.controllerHandle(), 500007u);
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/R:500004")));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    // Takes the load's notice out of the way; otherwise the later check for silence would find it.
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);  // the load's notice

    form.setEnabled(false);  // as while a reduction runs
    // 3200 in both halves asks for half size, so running it would turn width 16 into 8.
    form.AppMessage({0x8401, (3200u << 16) | 3200u, std::nullopt});
    form.setEnabled(true);
    QCOMPARE(Width(form.document().current()), 16);
    // A dropped command is not answered at all, not even with a failure notice.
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
    // The notice carries the handle of the window that answers, not the controller's.
    QCOMPARE(n->lParam, 500003u);
  }

  void commandsThatArriveWhileBusyNeverRunLater() {
    TMainForm form;
    form.show();
    QVERIFY(form.OpenRemoteChannel(500021));
    RemoteChannel controller;
    QVERIFY(controller.open(500022));
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/R:500022")));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);
    // The two commands leave different traces: this one would make the width 8, the other would
    // load b.bmp with width 12 and change the document's name.
    const RemoteMessage half{0x8401, (3200u << 16) | 3200u, std::nullopt};
    const RemoteMessage open{0x8000, kAtomParam, path(QStringLiteral("b.bmp")).toStdString()};
    std::vector<RemoteMessage> notices;
    // Connected after the load's notice was taken, so the list starts empty and counts just the
    // answers to what follows.
    connect(&controller, &RemoteChannel::messageReceived, &form, [&](const RemoteMessage& m) { notices.push_back(m); });
    // Something that must not happen gives no condition to wait for, so the event loop simply runs
    // for 300 ms and the state is checked afterwards.
    auto settle = [] { QTest::qWait(300); };

    // Sent while the window is disabled (as during a reduction) and only
    // read once it is enabled again.
    form.setEnabled(false);
    QVERIFY(controller.post(500021, half));
    QVERIFY(controller.post(500021, open));
    form.setEnabled(true);
    settle();

    // Sent while a message box blocks the window, just before it closes.
    QTimer::singleShot(0, &form, [&] {
      QVERIFY(controller.post(500021, half));
      QApplication::activeModalWidget()->close();
    });
    QMessageBox box(&form);
    box.exec();
    settle();
    QCOMPARE(Width(form.document().current()), 16);
    QVERIFY(notices.empty());

    // Sent while a reduction the controller asked for runs: at its first
    // steps and at its end, after the last step that lets events through.
    int steps = 0;
    const QMetaObject::Connection during =
        connect(form.StatusForm, &TStatusForm::progressed, &form, [&](int phase, int) {
          if (++steps <= 5 || phase == qpFinish) {
            QVERIFY(controller.post(500021, half));
            QVERIFY(controller.post(500021, open));
          }
        });
    QVERIFY(controller.post(500021, {rcReduce, 0, std::nullopt}));
    QTRY_VERIFY(form.document().hasUndo());
    // Stops the posting before the final checks, so a later reduction could not send more
    // commands.
    disconnect(during);
    settle();
    // Proves that the reduction went on past the five steps at which commands were sent.
    QVERIFY(steps > 5);
    QCOMPARE(notices.size(), std::size_t{1});  // the reduction's, and nothing after it
    QCOMPARE(notices[0].wParam, kNoticeSuccess);
    // A reduction keeps the width, so 16 and the unchanged name show that neither posted command
    // ran.
    QCOMPARE(Width(form.document().current()), 16);
    QCOMPARE(form.document().name, path(QStringLiteral("a.bmp")));

    // The next command, sent after the answer, runs.
    QVERIFY(controller.post(500021, half));
    QTRY_COMPARE(Width(form.document().current()), 8);
  }

  void unreadableAtomsAndRefusedSessionsAreAnsweredWithFailure() {
    TMainForm form;
    QVERIFY(form.OpenRemoteChannel(500031));
    RemoteChannel controller;
    QVERIFY(controller.open(500032));
    QVERIFY(form.CommandLineSwitch(QStringLiteral("/R:500032")));
    QVERIFY(form.LoadImage(path(QStringLiteral("a.bmp"))));
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);
    const QString out = path(QStringLiteral("out"));
    // For each of the three codes the text is flagged as unreadable and left out. The window must
    // answer with failure rather than act on a missing or shortened name.
    for (const std::uint32_t code : {0x8000u, 0x8101u, 0x8401u}) {
      RemoteMessage m{code, kAtomParam, std::nullopt};
      m.atomUnreadable = true;  // as the channel delivers "…/out\0x.bmp"
      form.AppMessage(m);
      const std::optional<RemoteMessage> n = controller.wait(2000);
      QVERIFY(n.has_value());
      QCOMPARE(n->wParam, kNoticeFailure);
    }
    // A save under the name as it reads up to the zero byte would have created this file.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral(".bmp")));
    QCOMPARE(Width(form.document().current()), 16);

    // The same through the socket.
    std::vector<std::uint8_t> datagram =
        EncodeRemoteMessage({0x8000, kAtomParam, path(QStringLiteral("b.bmp")).toStdString() + "?x"});
    // The datagram ends with the text, so the second byte from the end is the question mark. With
    // a zero there the text reads as b.bmp up to the zero, and that file exists: using the
    // shortened name would load it and change the width to 12.
    datagram[datagram.size() - 2] = 0;
    const int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket = SocketPath(form.remoteChannel()->folder(), 500031);
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    QCOMPARE(::sendto(raw, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
             static_cast<ssize_t>(datagram.size()));
    ::close(raw);
    // The event loop does not run between sending and this line, so the spy is in place before the
    // window can read the datagram and answer.
    QSignalSpy answers(&controller, &RemoteChannel::messageReceived);
    QTRY_COMPARE(answers.count(), 1);
    QCOMPARE(answers.at(0).at(0).value<RemoteMessage>().wParam, kNoticeFailure);
    QCOMPARE(Width(form.document().current()), 16);

    // A session the engine refuses to open (an output depth other than 4
    // or 8) is answered with failure.
    form.copies().outputBits = 3;
    form.AppMessage({0x8301, 0, std::nullopt});
    QCOMPARE(controller.wait(2000)->wParam, kNoticeFailure);
    // The same command succeeds once the depth is valid, so a refused session does not block the
    // next one.
    form.copies().outputBits = 8;
    form.AppMessage({0x8301, 0, std::nullopt});
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);
    form.AppMessage({0x8305, 0, std::nullopt});
    QCOMPARE(controller.wait(2000)->wParam, kNoticeSuccess);
  }

  void aRendezvousFolderThatCannotBeUsedIsShown() {
    const QString run = path(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(run + QStringLiteral("/huetrim-rcmsg")));
    // Qt keeps owner, user, group and others in separate hexadecimal digits, so 0x7755 becomes the
    // Unix mode 0755. Group and others can enter the folder, and the channel must refuse it.
    QVERIFY(QFile::setPermissions(run + QStringLiteral("/huetrim-rcmsg"), QFile::Permissions(0x7755)));
    TMainForm form;
    QVERIFY(!form.OpenRemoteChannel(500041));
    QVERIFY2(form.remoteProblem().contains(run + QStringLiteral("/huetrim-rcmsg has mode 0755")),
             qPrintable(form.remoteProblem()));
    const QLabel* shown = form.StatusBar->findChild<QLabel*>(QStringLiteral("RemoteStatus"));
    QVERIFY(shown != nullptr);
    // The label names only the folder; the reason with its mode is left to the tooltip.
    QCOMPARE(shown->text(), QStringLiteral("ﾘﾓｰﾄ制御は使えません: ") + run + QStringLiteral("/huetrim-rcmsg"));
    QCOMPARE(shown->toolTip(), form.remoteProblem());
  }
};

// Creates the QApplication the widgets need and runs the slots, with init and cleanup around each
// data row.
QTEST_MAIN(WindowRemoteTest)
#include "window_remote_test.moc"
