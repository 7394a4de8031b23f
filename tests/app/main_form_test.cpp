// The main window with a document: opening, caption, zoom, fitting, undo,
// clipboard, the text view, image information and closing.
#include "app/main_form.h"
#include "app/about_form.h"
#include "app/desktop.h"
#include "app/help_window.h"
#include "app/settings_store.h"
#include "app/splash_window.h"
#include "files/arc_form.h"
#include "files/data_form.h"
#include "files/image_info.h"
#include "fixtures.h"
#include "ops/clrarg_form.h"
#include "ops/retouch_host.h"
#include "platform/prompt.h"
#include "quant/preset_form.h"
#include "quant/status_form.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

#include <cstring>
#include <memory>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

// The clipboard takes ownership of the QMimeData it is given, so the unique_ptr lets go of it in
// the same call. Keeping it in the unique_ptr would delete it a second time.
void PutOnClipboard(const QString& mime, const QByteArray& bytes) {
  auto data = std::make_unique<QMimeData>();
  data->setData(mime, bytes);
  QApplication::clipboard()->setMimeData(data.release());
}

// The lock is tested before the header is read. An image that cannot be locked gives -1, which
// matches no width expected in these tests, so the comparison fails instead of reading through a
// bad pointer.
std::int32_t Width(const DibImage& image) {
  DibLock lock(image);
  return lock ? lock.header().biWidth : -1;
}

}  // namespace

// QObject has to stay the first base class, because moc requires it. The private slots run as
// separate tests, and a slot named like another with _data appended supplies that test's rows.
class MainFormTest : public QObject, private testing_fixtures::WindowTestFixture {
  Q_OBJECT

 private slots:
  // Runs before each test and each data row. The clipboard belongs to the whole process, so
  // without the clearing a picture left by a copy or paste test could enable MnPaste in
  // startsEmpty.
  void init() {
    startTest();
    QApplication::clipboard()->clear();
  }
  void cleanup() { endTest(); }

  void startsEmpty() {
    TMainForm form;
    QCOMPARE(form.windowTitle(), QString("HueTrimmer  (無題)"));
    // The form holds MnRetouch and MnDisp as menus, yet the search is for a QAction, so their menu
    // actions must carry these object names too. A renamed object shows up here as a null item,
    // with the name in the message.
    for (const char* name :
         {"MnSave", "MnSaveas", "MnPrint", "MnCopy", "MnPreset", "MnUndo", "MnPaste", "MnRetouch", "MnDisp"}) {
      QAction* item = form.findChild<QAction*>(name);
      QVERIFY2(item != nullptr, name);
      QVERIFY2(!item->isEnabled(), name);
    }
    QVERIFY(form.MnLoad->isEnabled());
    QVERIFY(form.MnExit->isEnabled());
    QCOMPARE(form.MnUndo->shortcut(), QKeySequence("Ctrl+Z"));
    QCOMPARE(form.MnPaste->text(), QString("張り付け(&V)"));
    QVERIFY(form.Memo->isHidden());
    // Never more than half the screen at start: 512 × 384 on 800 × 600.
    const QRect screen = form.screen()->geometry();
    QCOMPARE(form.size(), QSize(std::min(512, screen.width() / 2), std::min(384, screen.height() / 2)));
  }

  void helpTopics() {
    TMainForm form;
    form.MnTopic->trigger();
    QTextBrowser* help = form.helpWindow();
    QVERIFY(help != nullptr);
    QVERIFY(help->isVisible());
    QCOMPARE(help->source().fileName(), QString("huetrim.html"));
    QVERIFY(help->source().fragment().isEmpty());  // the finder starts at the list of topics
    QVERIFY(help->toPlainText().contains("Hue Trimmer"));
    // Every context number the dialogs open has its anchor.
    QFile file(help->source().toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    for (int n :
         {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 40, 41, 42, 61}) {
      QVERIFY2(html.contains(QString("name=\"context-%1\"").arg(n)), qPrintable(QString::number(n)));
    }
    // Every link of the guide leads to a topic of it, every picture is there,
    // and the windows' own topics (F1) exist.
    QStringList names;
    for (const QRegularExpressionMatch& m : QRegularExpression("name=\"([^\"]+)\"").globalMatch(html)) {
      names << m.captured(1);
    }
    // Runs after the anchors have been gathered into names, since a link may point forward to a
    // topic further down the page.
    for (const QRegularExpressionMatch& m : QRegularExpression("href=\"#([^\"]+)\"").globalMatch(html)) {
      QVERIFY2(names.contains(m.captured(1)), qPrintable(m.captured(1)));
    }
    for (const QRegularExpressionMatch& m : QRegularExpression("src=\"([^\"]+)\"").globalMatch(html)) {
      QVERIFY2(QFileInfo::exists(QFileInfo(file).dir().filePath(m.captured(1))), qPrintable(m.captured(1)));
    }
    for (const char* topic : {"archive", "image-info", "status-window"}) {
      QVERIFY2(names.contains(topic), topic);
    }
    // The same dialog leads to two topics. Its help button opens context-1, while F1 with the
    // focus on BtnUnInst opens context-61, so the focused control decides the topic for the key.
    // Both reuse the help window already open, which is why the old pointer still serves.
    form.AboutForm->BtnHelp->click();
    QCOMPARE(help->source().fragment(), QString("context-1"));
    form.AboutForm->BtnUnInst->setFocus();
    QTest::keyClick(form.AboutForm, Qt::Key_F1);
    QCOMPARE(help->source().fragment(), QString("context-61"));
  }

  void formatSizes_data() {
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<QString>("text");
    // The rows sit on both sides of a change of unit. The unit follows the byte count before
    // rounding: 1048575 is one byte short of 1 MB, so it stays in KB, and 1023.999 is rounded to
    // 1024KB.
    QTest::newRow("1023") << 1023ull << "1023B";
    QTest::newRow("1024") << 1024ull << "1KB";
    QTest::newRow("1048575") << 1048575ull << "1024KB";
    QTest::newRow("1048576") << 1048576ull << "1MB";
  }
  void formatSizes() {
    QFETCH(qulonglong, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(FormatSize(bytes)), text);
  }

  void openBitmapSetsCaptionAndMenus() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("photo.bmp"), WindowsFile(640, 480, 8, 0, 0, 0))));
    // The size counts the picture in memory with its table: 640 × 480 bytes of pixels, 1024 of
    // table and 40 of header make 308264 bytes, or 301.04 KB, shown as 301KB.
    QCOMPARE(form.windowTitle(), QString("HueTrimmer photo.bmp(640x480x8) 301KB"));
    QCOMPARE(form.document().name, path("photo.bmp"));
    QVERIFY(form.MnCopy->isEnabled());
    QVERIFY(form.MnDisp->menuAction()->isEnabled());
    QVERIFY(form.MnRetouch->menuAction()->isEnabled());
    QVERIFY(!form.MnUndo->isEnabled());
    QVERIFY(form.StatusPanel0->text().isEmpty());
    QVERIFY(form.StatusPanel1->text().isEmpty());
    // A file without a resolution takes the screen's.
    const std::int32_t ppm = form.logicalDpiX() * 10000 / 254;
    // Dots per inch become pixels per metre by dividing by 0.0254, written as × 10000 / 254 to
    // stay in whole numbers. At 96 dpi that is 960000 / 254 = 3779, with the fraction dropped, so
    // the form must truncate in the same way.
    QCOMPARE(form.document().header().biXPelsPerMeter, ppm);
    QCOMPARE(form.document().header().biYPelsPerMeter, ppm);
    QVERIFY(!form.displayBitmap().isNull());
  }

  void missingFileAndRefusedFile() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("a.bmp"), WindowsFile(4, 4, 24))));
    // The width stands for the whole picture in the checks below: as long as it still reads 4, the
    // failed openings have not replaced the document.
    const std::int32_t before = Width(form.document().current());
    QVERIFY(!form.LoadImage(path("gone.bmp")));
    QCOMPARE(prompter_->beeps, std::vector<BeepKind>{BeepKind::Exclamation});
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].text, QString("ﾌｧｲﾙが有りません"));
    QCOMPARE(form.document().name, path("a.bmp"));  // a missing file changes nothing

    // A file the reader refuses keeps the image but the document loses its name.
    QVERIFY(!form.LoadImage(WriteFile(path("bad.bmp"), QByteArray("XX not a bitmap"))));
    QCOMPARE(Width(form.document().current()), before);
    QVERIFY(form.document().name.isEmpty());
    // The count is still 1 from the missing file, so a file with an unknown signature is refused
    // without a message of its own.
    QCOMPARE(prompter_->asked.size(), std::size_t{1});

    // A picture above the bound of 2^30 pixels (here a small RLE file that
    // declares 60000 x 60000) is refused with the reason.
    QByteArray bomb = WindowsFile(4, 4, 8);
    // Offsets in the whole file, where the info header follows 14 bytes of file header: 18 is the
    // width, 22 the height and 30 the compression, with 1 for RLE8. 60000 × 60000 is 3.6 billion
    // pixels, above 2^30 and also above what a signed 32-bit product can hold.
    Put32(bomb, 18, 60000);
    Put32(bomb, 22, 60000);
    Put32(bomb, 30, 1);
    QVERIFY(!form.LoadImage(WriteFile(path("bomb.bmp"), bomb)));
    QCOMPARE(Width(form.document().current()), before);
    QCOMPARE(prompter_->asked.size(), std::size_t{2});
    QCOMPARE(prompter_->asked[1].icon, PromptIcon::Error);
    QCOMPARE(prompter_->asked[1].text, QString("bomb.bmp: 画像が大きすぎます(2^30画素まで)"));
  }

  void zoomSizes() {
    // The setting must be stored before the form is built. The next check finds 75 in it with no
    // other call in between, so the constructor is what reads it.
    store("InitMag=75\n");
    TMainForm form;
    QCOMPARE(form.copies().initialZoom, 75);
    QVERIFY(form.LoadImage(WriteFile(path("z.bmp"), WindowsFile(101, 33, 24))));
    // 75 % of 101 × 33 is 75.75 × 24.75. Loading gives 75 × 24, and choosing the same zoom from
    // the menu gives 76 × 25, so the same percentage can stand for two box sizes.
    QCOMPARE(form.PBox->size(), QSize(75, 24));  // installing truncates
    QVERIFY(form.Mn75->isChecked());
    form.Mn75->trigger();
    QCOMPARE(form.PBox->size(), QSize(76, 25));  // the zoom menu rounds up
    form.Mn200->trigger();
    QCOMPARE(form.PBox->size(), QSize(202, 66));
    QVERIFY(form.Mn200->isChecked());
    QVERIFY(!form.Mn75->isChecked());
    // A zoom that no menu item stands for must leave them all unchecked, the earlier 200 %
    // included.
    form.SetZoom(33);
    for (QAction* a : {form.Mn25, form.Mn50, form.Mn75, form.Mn100, form.Mn150, form.Mn200, form.Mn400}) {
      QVERIFY(!a->isChecked());
    }
  }

  void fitWindow_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("clippedRight");
    QTest::newRow("small image") << 100 << 100 << false;
    // The row presumes a screen narrower than 3000 pixels. At 50 pixels high the picture is also
    // below the minimum height, so the window is cut in width and padded in height at once.
    QTest::newRow("wider than the screen") << 3000 << 50 << true;
  }
  void fitWindow() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, clippedRight);
    TMainForm form;
    form.show();
    // The window manager's frame is known only once the window is on screen. Before that
    // frameGeometry() equals geometry(), and the frame would be missing from the sums below.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.LoadImage(WriteFile(path("f.bmp"), WindowsFile(width, height, 24))));
    // Outer sizes, frame included; above the client area lie the caption and the menu bar.
    const QRect outer = form.frameGeometry();
    const int top = form.geometry().top() - outer.top() + form.menuBar()->sizeHint().height();
    const QRect area = form.screen()->availableGeometry();
    if (!clippedRight) {
      // At least 256 pixels, and never narrower than the menus and caption.
      QCOMPARE(outer.width(), std::max(256, form.MinimumFitWidth() + outer.width() - form.width()));
      QCOMPARE(outer.height(), 256 + top);
    } else {
      const int scroll = form.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &form);
      // The window reaches exactly to the right edge of the available area. Since the picture then
      // scrolls sideways, the height gains the scroll bar's extent and one pixel on top of the
      // 256.
      QCOMPARE(outer.left() + outer.width(), area.left() + area.width());
      QCOMPARE(outer.height(), 256 + scroll + 1 + top);
    }
  }

  void smallPictureKeepsEveryMenuAndTheCaption() {
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A picture of 16 pixels with a long name: the menus and the caption, not the picture, have to
    // set the width.
    QVERIFY(form.LoadImage(WriteFile(path("a-rather-long-file-name.bmp"), WindowsFile(16, 16, 8))));
    QApplication::processEvents();
    // No menu hides behind the menu bar's extension button.
    QMenuBar* bar = form.menuBar();
    auto* extension = bar->findChild<QWidget*>(QStringLiteral("qt_menubar_ext_button"));
    // Qt creates this button itself and may not have done so yet, so a missing button counts as
    // well as a hidden one.
    QVERIFY(extension == nullptr || extension->isHidden());
    for (QAction* menu : bar->actions()) {
      QVERIFY2(bar->rect().contains(bar->actionGeometry(menu)), qPrintable(menu->text()));
    }
    // The caption's width is measured in the form's own font and without the window buttons, so
    // this is a lower limit, not the exact width needed.
    QVERIFY(form.width() >= form.fontMetrics().horizontalAdvance(form.windowTitle()));
  }

  void fitBringsTheWholeWindowOnScreen_data() {
    QTest::addColumn<QPoint>("start");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // The start lies 60 pixels from the right edge. A fitted window is at least 256 pixels wide,
    // so even this small picture would run off the screen if the window were not moved.
    QTest::newRow("small picture near the right edge") << QPoint(-60, 40) << 16 << 16;
    QTest::newRow("big picture low on the screen") << QPoint(40, -120) << 2560 << 1600;
  }
  void fitBringsTheWholeWindowOnScreen() {
    QFETCH(QPoint, start);
    QFETCH(int, width);
    QFETCH(int, height);
    TMainForm form;
    const QRect area = form.screen()->availableGeometry();
    // Negative coordinates count from the right or bottom edge.
    form.move(start.x() < 0 ? area.right() + start.x() : start.x(),
              start.y() < 0 ? area.bottom() + start.y() : start.y());
    // The first fit comes before the window is shown, as with a picture named
    // on the command line.
    QVERIFY(form.LoadImage(WriteFile(path("big.bmp"), WindowsFile(width, height, 8))));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // An exposed window may still have moves and resizes under way with the window manager, so the
    // frame is read after a short wait.
    QTest::qWait(200);
    QVERIFY2(area.contains(form.frameGeometry()), qPrintable(QString("%1,%2 %3x%4")
                                                                 .arg(form.frameGeometry().x())
                                                                 .arg(form.frameGeometry().y())
                                                                 .arg(form.frameGeometry().width())
                                                                 .arg(form.frameGeometry().height())));
    // Both figures are in the form's own coordinates. bottom() is the last row inside the bar, so
    // it may be at most height() - 1 if the whole bar is to show.
    QVERIFY(form.StatusBar->geometry().bottom() < form.height());
  }

  void windowsCentredOnTheScreen() {
    TMainForm form;
    // The main window is put in the corner so that a form centred on its parent instead of the
    // screen would be found out.
    form.move(0, 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect area = form.screen()->availableGeometry();
    // The list's type is written out because the forms have different classes, from which the
    // compiler could not deduce a common element type.
    for (QWidget* w : std::initializer_list<QWidget*>{form.StatusForm, form.PresetForm, form.ArcForm, form.DataForm}) {
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w));
      const QPoint off = w->frameGeometry().center() - area.center();
      // The distance is the horizontal and vertical offset added together. The four pixels leave
      // room for halves lost when an odd size is centred.
      QVERIFY2(off.manhattanLength() <= 4, qPrintable(w->objectName()));
      w->hide();
    }
  }

  void helpIsNotBlockedByAModalDialog() {
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    HelpWindow* help = form.helpWindow();
    // Small on purpose: the page must be longer than the window, or there would be nothing for
    // Page Down to scroll.
    help->resize(200, 200);
    QDialog dialog(&form);
    dialog.setProperty("helpContext", 61);
    dialog.resize(120, 80);
    bool scrolled = false;
    QString topLine;
    // exec() below does not return until the dialog closes, so the steps are queued first and run
    // inside its event loop. What they find is kept in topLine and scrolled and checked after
    // exec() has returned.
    QTimer::singleShot(0, &dialog, [&] {
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      QTest::keyClick(&dialog, Qt::Key_F1);  // F1 anywhere in the dialog: its topic
      QVERIFY(QTest::qWaitForWindowExposed(help));
      // The topic's heading at the top, though it is the last on the page.
      topLine = help->cursorForPosition(QPoint(4, 4)).block().text();
      // Keys reach the help window through the window system while the dialog
      // is modal.
      help->verticalScrollBar()->setValue(0);
      QTest::keyClick(help->windowHandle(), Qt::Key_PageDown);
      scrolled = help->verticalScrollBar()->value() > 0;
      dialog.reject();
    });
    dialog.exec();
    QVERIFY(topLine.contains(QString("ﾚｼﾞｽﾄﾘの破棄")));
    QVERIFY(scrolled);
    // It opened beside the dialog, not over it.
    QVERIFY(!help->frameGeometry().intersects(dialog.frameGeometry()));
  }

  void f1InTheMainWindowOpensTheContents() {
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::keyClick(&form, Qt::Key_F1);
    QVERIFY(form.helpWindow()->isVisible());
    QVERIFY(form.helpWindow()->source().fragment().isEmpty());
  }

  void commitAndUndoTwice() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("u.bmp"), WindowsFile(10, 8, 8))));
    // Any earlier undo copy goes first, so the 10 pixel picture that comes back below can only be
    // the one this commit replaced.
    form.DiscardUndo();
    form.CommitImage(DibImage::create(20, 8, 24));
    form.SetModified(true);
    QVERIFY(form.MnUndo->isEnabled());
    QCOMPARE(form.document().header().biBitCount, std::uint16_t{24});
    QVERIFY(form.windowTitle().contains("(20x8x24)"));
    // Undo exchanges the current picture with the undo copy. After the commit they are 20 and 10
    // pixels wide, after the first undo 10 and 20, after the second 20 and 10 again. So a second
    // undo acts as a redo and the item stays enabled.
    form.MnUndo->trigger();
    QCOMPARE(Width(form.document().current()), 10);
    QCOMPARE(form.document().header().biBitCount, std::uint16_t{8});
    QVERIFY(form.windowTitle().contains("(10x8x8)"));
    form.MnUndo->trigger();
    QCOMPARE(Width(form.document().current()), 20);
    QCOMPARE(Width(form.document().undoCopy()), 10);
    QVERIFY(form.document().modified);  // undo leaves the flag alone
    QVERIFY(form.MnUndo->isEnabled());
  }

  void retouchPluginsInOperationsMenu() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("r.bmp"), WindowsFile(10, 3, 8))));
    QMenu* rotate = nullptr;
    QAction* dither = nullptr;
    // The entries are found by their captions, not by position, so others may come before or
    // between them. The rotations are sought as a submenu, the dither entry as a plain item.
    for (QAction* a : form.MnRetouch->actions()) {
      if (a->menu() != nullptr && a->text() == QString("回転反転")) {
        rotate = a->menu();
      } else if (a->text() == QString("ディザ２値化")) {
        dither = a;
      }
    }
    QVERIFY(rotate != nullptr);
    QVERIFY(dither != nullptr);
    QStringList captions;
    for (QAction* a : rotate->actions()) {
      captions << a->text();
    }
    QCOMPARE(captions, QStringList({"左回転", "右回転", "上下反転", "左右反転"}));

    // Entry 0 is the left rotation, as the captions just compared show. The picture is 10 × 3, so
    // a quarter turn makes the width 3; a square one would not show the turn.
    rotate->actions().at(0)->trigger();
    QCOMPARE(Width(form.document().current()), 3);
    QCOMPARE(Width(form.document().undoCopy()), 10);
    QVERIFY(form.document().modified);
    QVERIFY(form.MnUndo->isEnabled());
    form.MnUndo->trigger();
    QCOMPARE(Width(form.document().current()), 10);

    dither->trigger();
    QCOMPARE(form.document().header().biBitCount, std::uint16_t{1});
  }

  void resizeCommitsAndRefusalKeepsUndo() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("s.bmp"), WindowsFile(10, 8, 24))));
    QVERIFY(form.ResizeImage(3200, 3200, 1));  // 50 %, quality method
    // 3200 stands for 50 %, so 6400 is full size: 10 × 3200 / 6400 = 5 and 8 becomes 4. In the
    // refused call below, 1 / 6400 of 10 pixels rounds to 0.
    QCOMPARE(Width(form.document().current()), 5);
    QCOMPARE(Width(form.document().undoCopy()), 10);
    QVERIFY(form.document().modified);
    QVERIFY(form.windowTitle().contains("(5x4x24)"));

    // A size that rounds to 0 pixels changes nothing and says why.
    QVERIFY(!form.ResizeImage(1, 1, 0));
    QCOMPARE(Width(form.document().current()), 5);
    // The undo copy is still the one from the first resize. A refused size must be turned down
    // before the commit, or undo would no longer lead back to the 10 pixel picture.
    QCOMPARE(Width(form.document().undoCopy()), 10);
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QVERIFY(form.StatusPanel0->text().isEmpty());
  }

  void colourAdjustmentAcceptedMarksModified() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), WindowsFile(16, 4, 24))));
    // QByteArray copies the bytes, so the snapshot stays as it was after the unlock, even if the
    // adjustment changes the same memory block in place.
    const QByteArray before(static_cast<const char*>(GlobalLock(form.document().current().bits())),
                            static_cast<int>(GlobalSize(form.document().current().bits())));
    GlobalUnlock(form.document().current().bits());
    // Queued before the menu item is triggered, because the dialog holds up trigger() until it is
    // closed. The click on BtnOk both accepts the new gamma and lets the test go on.
    QTimer::singleShot(0, [&form] {
      auto* gamma = form.ClrArgForm->findChild<QSlider*>("TBGamma");
      QVERIFY(gamma != nullptr);
      gamma->setValue(200);
      form.ClrArgForm->findChild<QPushButton*>("BtnOk")->click();
    });
    form.MnColArg->trigger();
    const QByteArray after(static_cast<const char*>(GlobalLock(form.document().current().bits())),
                           static_cast<int>(GlobalSize(form.document().current().bits())));
    GlobalUnlock(form.document().current().bits());
    QVERIFY(before != after);
    QVERIFY(form.document().modified);
    // Unlike the retouch operations and resizing, the accepted adjustment marks the picture as
    // modified without leaving an undo copy.
    QVERIFY(!form.document().hasUndo());
  }

  void copyCarriesTableAndClearsModified() {
    TMainForm form;
    form.show();
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), WindowsFile(7, 3, 8, 16))));
    form.SetModified(true);
    form.MnCopy->trigger();
    QVERIFY(!form.document().modified);
    const QByteArray packed = QApplication::clipboard()->mimeData()->data("application/x-dib");
    const QByteArray expected = Packed(7, 3, 8, 16);
    // 40 bytes of header, 16 table entries of 4 bytes, and 3 rows of 7 pixels padded to 8 bytes:
    // 40 + 64 + 24 = 128. A full table of 256 entries would break this sum.
    QCOMPARE(packed.size(), 40 + 16 * 4 + 8 * 3);
    QCOMPARE(packed.mid(40), expected.mid(40));  // 16 table entries, then the pixels
    // The picture is also offered in the general image form, for programs that do not know the
    // packed one.
    QVERIFY(QApplication::clipboard()->mimeData()->hasImage());
    // Copying counts as keeping the picture: closing asks nothing.
    QVERIFY(form.close());
    QVERIFY(prompter_->asked.empty());
  }

  void pastePackedBitmaps() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("p.bmp"), WindowsFile(4, 4, 24))));
    // Gives the document an undo copy, so that the paste can be seen to drop it.
    form.CommitImage(DibImage::create(5, 5, 24));

    // 9 × 2 pixels with a table of 16 colours, a horizontal resolution of 3780 and none
    // vertically.
    const QByteArray eightBit = Packed(9, 2, 8, 16, 3780, 0);
    PutOnClipboard("application/x-dib", eightBit);
    form.UpdatePasteItem();
    QVERIFY(form.MnPaste->isEnabled());
    form.MnPaste->trigger();
    QVERIFY(!form.document().hasUndo());
    QVERIFY(!form.MnUndo->isEnabled());
    QVERIFY(form.document().name.isEmpty());
    {
      DibLock lock(form.document().current());
      QVERIFY(static_cast<bool>(lock));
      QCOMPARE(lock.header().biClrUsed, 16u);
      // The header and 16 entries of 4 bytes: the table keeps its short length and is not filled
      // up to 256 entries. The pixels compared next are 2 rows of 9 bytes, each padded to 12.
      QCOMPARE(GlobalSize(form.document().current().info()), std::size_t{40 + 64});
      QCOMPARE(std::memcmp(lock.pixels(), eightBit.constData() + 40 + 64, 12 * 2), 0);
    }
    QCOMPARE(form.document().header().biXPelsPerMeter, 3780);
    QCOMPARE(form.document().header().biYPelsPerMeter, 3780);  // a missing vertical figure takes the horizontal

    PutOnClipboard("application/x-dib", Packed(200, 100, 24));
    form.MnPaste->trigger();
    // The name is empty after a paste, so the caption goes straight to the dimensions. 200 pixels
    // of 3 bytes make rows of 600 bytes; 100 rows and the header come to 60040 bytes, or 58.6 KB,
    // rounded to 59KB.
    QCOMPARE(form.windowTitle(), QString("HueTrimmer (200x100x24) 59KB"));

    // Something that is not a packed bitmap: only the undo copy goes.
    form.CommitImage(DibImage::create(3, 3, 24));
    // The length is given because the bytes contain zeros, at which a plain string would end. The
    // first four bytes, read as the header size, say 7, which no bitmap header has.
    PutOnClipboard("application/x-dib", QByteArray("\x07\x00\x00\x00garbage", 11));
    form.MnPaste->trigger();
    QCOMPARE(Width(form.document().current()), 3);
    QVERIFY(!form.document().hasUndo());
    QVERIFY(!form.MnUndo->isEnabled());
  }

  void pasteAnotherProgramsPicture() {
    TMainForm form;
    QImage picture(6, 2, QImage::Format_RGB32);
    // One colour all over, so the first pixel in memory has the same value whether the rows are
    // stored from the top or from the bottom.
    picture.fill(qRgb(10, 20, 30));
    QApplication::clipboard()->setImage(picture);
    form.UpdatePasteItem();
    QVERIFY(form.MnPaste->isEnabled());
    form.MnPaste->trigger();
    DibLock lock(form.document().current());
    QVERIFY(static_cast<bool>(lock));
    QCOMPARE(lock.header().biWidth, 6);
    QCOMPARE(lock.header().biBitCount, std::uint16_t{24});
    QCOMPARE(int(lock.pixels()[0]), 30);  // blue first
    QCOMPARE(int(lock.pixels()[2]), 10);
  }

  void textFilesAndBitmapAfterText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("text");
    // The ending alone decides, in either case of letters: notes.docx holds plain text here and is
    // shown as text. readme.text is not on the list, so it goes to the picture reader, which
    // refuses it and leaves the old picture in place.
    QTest::newRow("readme.TXT") << "readme.TXT" << true;
    QTest::newRow("notes.docx") << "notes.docx" << true;
    QTest::newRow("list.hed") << "list.hed" << true;
    QTest::newRow("readme.text") << "readme.text" << false;
  }
  void textFilesAndBitmapAfterText() {
    QFETCH(QString, name);
    QFETCH(bool, text);
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("a.bmp"), WindowsFile(4, 4, 8))));
    // LoadImage returns false for a text file as well, since no picture was opened. The result
    // alone does not tell a shown text from a refused file; the checks below do.
    QVERIFY(!form.LoadImage(WriteFile(path(name), "第一行\nline two\n")));
    // isHidden() is used because the form itself is not shown here: isVisible() would be false for
    // Memo in either case.
    QCOMPARE(!form.Memo->isHidden(), text);
    QCOMPARE(!form.MnDisp->menuAction()->isEnabled(), text);
    QCOMPARE(!form.MnCopy->isEnabled(), text);
    if (text) {
      QCOMPARE(form.windowTitle(), name);
      QCOMPARE(form.Memo->toPlainText(), QString("第一行\nline two\n"));
      QVERIFY(form.displayBitmap().isNull());
    }
    // Opening a bitmap has to undo the whole text view: hide and empty Memo, enable the menus and
    // build the display bitmap again.
    QVERIFY(form.LoadImage(path("a.bmp")));
    QVERIFY(form.Memo->isHidden());
    QVERIFY(form.Memo->toPlainText().isEmpty());
    QVERIFY(form.MnDisp->menuAction()->isEnabled());
    QVERIFY(!form.displayBitmap().isNull());
  }

  void imageInformation() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("os2.bmp"), Os2File(8, 2))));
    TDataForm* data = form.DataForm;
    auto showAndClose = [&] {
      // The information dialog holds up trigger(), so its closing is queued beforehand. The labels
      // keep their text afterwards and can be read once it is closed.
      QTimer::singleShot(0, data, [data] { data->accept(); });
      form.MnData->trigger();
    };
    showAndClose();
    QCOMPARE(data->windowTitle(), QString("画像情報"));
    QCOMPARE(data->LblFormat->text(), QString("Format：OS/2(12)"));
    QCOMPARE(data->LblWidth->text(), QString("Width：8"));
    QCOMPARE(data->Lblbitcount->text(), QString("BitCount：8"));
    QCOMPARE(data->LblCompress->text(), QString("Compress：No"));
    QCOMPARE(data->LblSizeImage->text(), QString("SizeImage：16B"));
    QVERIFY(data->LblSizeImageC->isEnabled());
    QVERIFY(data->LblSizeImageC->text().startsWith("(Compressed)："));
    QVERIFY(data->LblSizeImageC->text().endsWith("B"));

    // The committed picture does not come from the file, so the dialog must now describe a Windows
    // bitmap and disable the compressed size, which it took from the OS/2 file before.
    form.DiscardUndo();
    form.CommitImage(DibImage::create(3, 3, 24));
    showAndClose();
    QCOMPARE(data->LblFormat->text(), QString("Format：Windows"));
    QCOMPARE(data->LblSizeImageC->text(), QString("(Compressed)："));
    QVERIFY(!data->LblSizeImageC->isEnabled());
  }

  void compressedFileIsExpanded() {
    QByteArray packed = Packed(8, 1, 8, 0, 2834, 2834);
    const QByteArray stream("\x03\x05\x00\x03\x01\x02\x03\x00\x00\x01", 10);
    packed = packed.left(40 + 1024) + stream;
    // Offsets in the packed bitmap, which has no file header, so they are 14 lower than in a whole
    // file: the compression at 16 here is at 30 there.
    Put32(packed, 16, 1);   // RLE8
    Put32(packed, 20, 10);  // the stream's length
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("r.bmp"), BmpFile(packed, 1024))));
    {
      DibLock lock(form.document().current());
      // The document holds the expanded picture and no longer counts as compressed, while the
      // dialog below still reports the compression and the 10 bytes of the file. The two must be
      // kept apart.
      QCOMPARE(lock.header().biCompression, 0u);
      QCOMPARE(QByteArray(reinterpret_cast<const char*>(lock.pixels()), 6), QByteArray("\x05\x05\x05\x01\x02\x03", 6));
    }
    // The information shows the file as it was read.
    TDataForm* data = form.DataForm;
    QTimer::singleShot(0, data, [data] { data->accept(); });
    form.MnData->trigger();
    QCOMPARE(data->LblCompress->text(), QString("Compress：Yes"));
    QCOMPARE(data->LblSizeImage->text(), QString("SizeImage：10B"));
    QVERIFY(!data->LblSizeImageC->isEnabled());
    // 2834 pixels per metre × 0.0254 is 71.98, so the figure is rounded to 72, not cut to 71.
    QCOMPARE(data->LblXPM->text(), QString("XpixelsPerInch：72"));
  }

  void closeQuestion_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closes");
    QTest::newRow("cancel keeps the window") << QByteArray() << int(PromptAnswer::Cancel) << true << false;
    QTest::newRow("no closes") << QByteArray() << int(PromptAnswer::No) << true << true;
    QTest::newRow("yes then cancelling the save dialog stays")
        << QByteArray() << int(PromptAnswer::Yes) << true << false;
    // With SaveChk=0 the question is not put at all. Cancel is set as the answer because it would
    // keep the window open if it were asked after all.
    QTest::newRow("question switched off") << QByteArray("SaveChk=0\n") << int(PromptAnswer::Cancel) << false << true;
  }
  void closeQuestion() {
    QFETCH(QByteArray, stored);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, closes);
    store(stored);
    TMainForm form;
    form.show();
    QVERIFY(form.LoadImage(WriteFile(path("m.bmp"), WindowsFile(4, 4, 8))));
    form.SetModified(true);
    // An empty name stands for a cancelled save dialog. In the row that answers Yes nothing gets
    // saved, so the window has to stay and the picture remains modified.
    Desktop::saveFile = [](QWidget*, SaveDialogRequest&) { return QString(); };
    prompter_->answers = {static_cast<PromptAnswer>(answer)};
    QCOMPARE(form.close(), closes);
    QCOMPARE(!prompter_->asked.empty(), asked);
    if (asked) {
      QCOMPARE(prompter_->asked[0].text, QString("変更されています\r\nセーブしますか？"));
      QCOMPARE(prompter_->asked[0].buttons, PromptButtons::YesNoCancel);
      QCOMPARE(prompter_->beeps, std::vector<BeepKind>{BeepKind::Default});
    }
    // close() hides the form but does not destroy it, so the document can still be read. Whenever
    // the window closes the flag is cleared, also when the answer was No.
    QCOMPARE(form.document().modified, !closes);
  }

  void pluginFoldersOthersCanWriteAreNotSearched() {
    // Retouch plug-ins from "./", the folder the program was started in;
    // import plug-ins from a folder everybody can write. Each holds a
    // plug-in that leaves a marker when it is loaded.
    const QString here = path("start");
    const QString open = path("open");
    QVERIFY(QDir().mkpath(here) && QDir().mkpath(open));
    QVERIFY(QFile::copy(HUETRIM_BINARY_DIR "/tests/plugins/fakes/fake_marker.hrp", here + "/marker.hrp"));
    QVERIFY(QFile::copy(HUETRIM_BINARY_DIR "/tests/plugins_import/fakes/fake_marker_spi.spi", open + "/marker.spi"));
    // Gives everybody the right to write, which is what the form has to notice about this folder.
    QVERIFY(QFile::setPermissions(open, QFile::Permissions(0x7777)));
    const QString marker = path("loaded.marker");
    qputenv("HUETRIM_TEST_MARKER", marker.toUtf8());
    store("PlugInDir=./\nSusieDir=" + open.toUtf8() + "/\n");
    const QString before = QDir::currentPath();
    // Makes "./" lead to the folder with the marker plug-in. Without this the marker would be
    // absent because nothing was found, not because the folder was refused.
    QDir::setCurrent(here);
    {
      TSplashWindow splash;
      TMainForm form(&splash);
      // The form has searched its folders by now. The old folder is set again before the first
      // check, because a failing check leaves the function at once and later tests would run in
      // the wrong place.
      QDir::setCurrent(before);
      QVERIFY(!QFileInfo::exists(marker));
      QCOMPARE(form.retouchPlugins()->libraryCount(), std::uint16_t{0});
      const QString foreign = "Plug-inを読み込みません:" + open + "/ (他のﾕｰｻﾞｰが書き込めます)";
      const QString relative = "Plug-inを読み込みません:./ (相対ﾊﾟｽのﾌｫﾙﾀﾞは検索しません)";
      QCOMPARE(form.skippedPluginList, foreign + "\r\n" + relative + "\r\n");
      // The splash window shows the notice about the import folder, while the list above and the
      // message below hold both. The list ends its lines with "\r\n", the message with "\n".
      QCOMPARE(splash.findChild<QLabel*>("Status")->text(), foreign);
      form.MnAboutP->trigger();
      QCOMPARE(prompter_->asked.size(), std::size_t{1});
      QVERIFY2(prompter_->asked[0].text.endsWith(foreign + "\n" + relative + "\n"),
               qPrintable(prompter_->asked[0].text));
    }
    qunsetenv("HUETRIM_TEST_MARKER");
  }

  void openDialogWithSeveralFiles() {
    store("FilterIndex=2\nSusieDir=/nonexistent-plugin-folder/\n");  // the bitmap filter alone
    TMainForm form;
    const QString a = WriteFile(path("a.bmp"), WindowsFile(4, 4, 8));
    // A space and a semicolon in the names: both files must reach the new instance as one argument
    // each, with no shell or list separator splitting them.
    const QString b = path("b b.bmp");
    const QString c = path("c;rm.bmp");
    OpenDialogRequest seen;
    Desktop::openFiles = [&](QWidget*, OpenDialogRequest& request) {
      // The request is copied before its filter index is changed, so seen keeps what the form
      // asked for (2), while the changed value (1) has to come back into openFilterIndex.
      seen = request;
      request.filterIndex = 1;
      return QStringList{a, b, c};
    };
    QList<QStringList> started;
    Desktop::startInstance = [&](const QString& program, const QStringList& arguments) {
      started.append(QStringList{program} + arguments);
      return true;
    };
    form.MnLoad->trigger();
    QCOMPARE(seen.title, QString("画像の読み込み"));
    QCOMPARE(seen.filter, QString("Bitmap(1-24bit)|*.bmp;*.rle|All Files|*.*|すべての画像|*.bmp;*.rle"));
    QCOMPARE(seen.filterIndex, 2);
    QCOMPARE(seen.defaultSuffix, QString("bmp"));
    QVERIFY(seen.multiple);
    QCOMPARE(form.openFilterIndex, 1);
    QCOMPARE(form.document().name, a);
    const QString self = QCoreApplication::applicationFilePath();
    // The first file is opened in this window, and each further one starts an instance of the
    // program with that file as its single argument.
    QCOMPARE(started, (QList<QStringList>{{self, b}, {self, c}}));
    // The filter string alternates descriptions and patterns between bars. For Qt each pair
    // becomes one entry, the semicolons turn into spaces and *.* into *, which also matches names
    // without a dot.
    QCOMPARE(QtNameFilters(seen.filter),
             (QStringList{"Bitmap(1-24bit) (*.bmp *.rle)", "All Files (*)", "すべての画像 (*.bmp *.rle)"}));

    // A cancelled dialog opens nothing; a modified image is asked about first.
    form.SetModified(true);
    prompter_->answers = {PromptAnswer::Cancel};
    bool shown = false;
    Desktop::openFiles = [&](QWidget*, OpenDialogRequest&) {
      shown = true;
      return QStringList{};
    };
    form.MnLoad->trigger();
    QVERIFY(!shown);
    QVERIFY(form.document().modified);
  }

  void commandLine() {
    TMainForm form;
    const QString a = WriteFile(path("a.bmp"), WindowsFile(4, 4, 8));
    QList<QStringList> started;
    Desktop::startInstance = [&](const QString&, const QStringList& arguments) {
      started.append(arguments);
      return true;
    };
    // The first name is opened here and the next goes to a new instance, while "/X" is passed over
    // as a switch. b.bmp does not exist, so it is handed on without being checked here.
    form.AppIdle({a, "/X", path("b.bmp")});
    QCOMPARE(form.document().name, a);
    QCOMPARE(started, (QList<QStringList>{{path("b.bmp")}}));
    QVERIFY(IsCommandSwitch("/R:1234"));
    QVERIFY(IsCommandSwitch("/3"));
    // Where absolute paths begin with a slash, as switches do, the slash alone cannot decide.
    // Taking this path for a switch would mean that a picture named on the command line is not
    // opened.
    QVERIFY(!IsCommandSwitch(a));
    QVERIFY(!IsCommandSwitch("relative.bmp"));
  }
};

// Creates the QApplication that widgets need and runs the slots. The .moc file has to be included
// after it because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
