// The print dialog and the print command against a PDF printer at 600 dpi:
// size and position modes, the preview, dragging, and the printed page read
// back through pdftoppm.
#include "ops/print_form.h"
#include "app/main_form.h"
#include "ops/print_layout.h"
#include "ops/radio_group.h"
#include "platform/prompt.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFocusEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <memory>

using namespace huetrim;

namespace {

// Stores the low bytes of v from offset at onwards, least significant first, as bitmap headers
// expect: 54 in four bytes becomes 54, 0, 0, 0. Callers size the array beforehand.
void Put(QByteArray& b, int at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// A 24-bit bitmap file: the upper half of the picture red, the lower half
// blue (rows are stored bottom-up).
QByteArray RedOverBlue(int width, int height, int pelsPerMetre) {
  // Bitmap rows are padded to a multiple of 4 bytes. A width of 5 has 15 bytes of pixels and gets
  // (120 + 31) / 32 * 4 = 16.
  const int stride = (width * 24 + 31) / 32 * 4;
  // The zero fill is relied on: the header fields not written below, the green bytes and the row
  // padding all keep it. A zero compression field marks the pixels as uncompressed.
  QByteArray f(54 + stride * height, '\0');
  f[0] = 'B';
  f[1] = 'M';
  Put(f, 2, static_cast<std::uint32_t>(f.size()), 4);
  Put(f, 10, 54, 4);
  Put(f, 14, 40, 4);
  Put(f, 18, static_cast<std::uint32_t>(width), 4);
  // A positive height declares the rows bottom-up, which the fill loop below depends on.
  Put(f, 22, static_cast<std::uint32_t>(height), 4);
  Put(f, 26, 1, 2);
  Put(f, 28, 24, 2);
  Put(f, 34, static_cast<std::uint32_t>(stride * height), 4);
  Put(f, 38, static_cast<std::uint32_t>(pelsPerMetre), 4);
  Put(f, 42, static_cast<std::uint32_t>(pelsPerMetre), 4);
  for (int y = 0; y < height; ++y) {
    // The division rounds down, so with an odd height the middle row is red: of 3 rows, one is
    // blue.
    const bool lowerHalf = y < height / 2;  // bottom-up: the first rows are the bottom
    for (int x = 0; x < width; ++x) {
      const int at = 54 + y * stride + x * 3;
      f[at] = static_cast<char>(lowerHalf ? 0xFF : 0);      // blue
      f[at + 2] = static_cast<char>(lowerHalf ? 0 : 0xFF);  // red
    }
  }
  return f;
}

}  // namespace

// Fixture for the dialog tests. Qt Test runs init() before and cleanup() after every test slot;
// most tests then call open() to build the window, dialog and printer, and show() when they depend
// on laid-out widgets. Child widgets are looked up by object name, so renaming one in the dialog
// makes findChild return null here.
class PrintFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<ScriptedPrompter> prompter_;
  std::unique_ptr<TMainForm> main_;
  // Built from a raw pointer to main_, so it has to go first. Being declared last, it is also
  // destroyed first if the fixture itself is torn down.
  std::unique_ptr<TPrintForm> form_;

  // A main window holding a width × height image, and the print dialog on a
  // 600 dpi PDF printer with A4 paper and 10 mm margins.
  void open(int width, int height, int pelsPerMetre = 3937) {
    const QString file = dir_->filePath(QStringLiteral("pic.bmp"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(RedOverBlue(width, height, pelsPerMetre));
    // Closing flushes the buffered bytes to disk before LoadImage reads the same path.
    f.close();
    main_ = std::make_unique<TMainForm>();
    QVERIFY(main_->LoadImage(file));
    form_ = std::make_unique<TPrintForm>(main_.get());
    // The dialog already exists when its printer is set up here, so widgets showing printer data
    // can be right only after a later refresh, such as the one expected from showing the dialog.
    QPrinter& p = form_->printer();
    p.setOutputFormat(QPrinter::PdfFormat);
    p.setOutputFileName(dir_->filePath(QStringLiteral("out.pdf")));
    p.setResolution(600);
    p.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                                QPageLayout::Millimeter));
  }
  void show() {
    form_->show();
    // Runs the event loop until the window system has exposed the window, so that geometry read
    // afterwards is that of a shown dialog.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }
  // The page in mm, from the printable area in dots.
  double pageWidthMm() const { return form_->pageWidth() * 25.4 / form_->resolution(); }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Set before any form is built, so that configuration paths derived from this variable lead
    // into the test's own temporary folder and not into the user's settings.
    qputenv("XDG_CONFIG_HOME", dir_->filePath(QStringLiteral("config")).toUtf8());
    // The tests do not pass the prompter to the form. They read its asked list afterwards to see
    // whether a message was raised.
    prompter_ = std::make_unique<ScriptedPrompter>();
  }
  void cleanup() {
    // The dialog goes before the main window it was given a pointer to. The temporary folder stays
    // until the next init() replaces dir_, so it outlives both.
    form_.reset();
    main_.reset();
    prompter_.reset();
    // Hooks are static and some tests install lambdas that capture their local variables by
    // reference. They must not remain in place once the test has returned.
    PrintDesktop::Reset();
  }

  void printerChooserSaysItChooses() {
    open(60, 30);
    PrintDesktop::Reset();
    QString title;
    QStringList buttons;
    // Queued before the click because BtnPrinterClick() blocks in the modal dialog. The timer
    // fires in that dialog's own event loop, while the captured locals are still alive.
    QTimer::singleShot(0, [&] {
      auto* chooser = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
      QVERIFY(chooser != nullptr);
      // Title and button texts are copied here because the chooser can be inspected only while it
      // is open.
      title = chooser->windowTitle();
      for (QPushButton* b : chooser->findChildren<QPushButton*>()) {
        buttons << b->text();
      }
      // Ends the modal loop; without it the click below would not return.
      chooser->reject();
    });
    form_->BtnPrinterClick();
    QCOMPARE(title, QStringLiteral("ﾌﾟﾘﾝﾀの選択"));
    QVERIFY2(buttons.contains(QStringLiteral("このﾌﾟﾘﾝﾀを使う(&U)")), qPrintable(buttons.join('|')));
    QVERIFY2(!buttons.contains(QStringLiteral("&Print")), qPrintable(buttons.join('|')));
  }

  void longPortKeepsTheDialogsSize() {
    open(600, 300);
    show();
    const QSize before = form_->size();
    // Nothing is printed in this test, so a file name of this length need not be one the file
    // system accepts.
    form_->printer().setOutputFileName(dir_->filePath(QString(300, QChar('x')) + ".pdf"));
    // Changing the printer object directly bypasses the dialog's own controls, so the refresh is
    // requested by hand.
    form_->RefreshPrinter();
    // Layout changes are posted as events. Growth caused by the long text would show up only after
    // they are processed.
    QApplication::processEvents();
    QCOMPARE(form_->size(), before);
    auto* port = form_->findChild<QLabel*>("LblPort");
    QVERIFY(port->toolTip().endsWith(QString(300, QChar('x')) + ".pdf"));  // the whole port on hover
    QVERIFY(port->text().contains(QChar(0x2026)));                         // cut to fit
  }

  void printerInformation() {
    open(600, 300);
    show();
    QCOMPARE(form_->resolution(), 600);
    QCOMPARE(form_->findChild<QLabel*>("LblQuality")->text(), QStringLiteral("解像度：600 dpi"));
    QCOMPARE(form_->findChild<QLabel*>("LblMgX")->text(), QStringLiteral("+   10 mm"));
    QCOMPARE(form_->findChild<QLabel*>("LblMgY")->text(), QStringLiteral("+   10 mm"));
    QCOMPARE(form_->findChild<QLabel*>("LblDocSize")->text(), QStringLiteral("ﾄﾞｷｭﾒﾝﾄｻｲｽﾞ：600x300"));
    // 3937 pixels per metre times 0.0254 is 100 dpi.
    QCOMPARE(form_->findChild<QLabel*>("LblDocQuality")->text(), QStringLiteral("解像度:100 dpi"));
    // A4 less the margins: 190 × 277 mm.
    QVERIFY(qAbs(pageWidthMm() - 190.0) < 0.5);
    // Index 0 is portrait; the orientation tests below use 1 for landscape.
    QCOMPARE(form_->findChild<RadioGroup*>("RGOrient")->itemIndex(), 0);
  }

  void oneToOneAt600Dpi() {
    open(600, 300);
    show();
    auto* size = form_->findChild<QComboBox*>("CBSize");
    // Mode 1 prints one image pixel per printer dot, which is magnification 100.
    size->setCurrentIndex(1);
    QCOMPARE(size->currentIndex(), 1);  // the mode's own changes do not make it free
    // The 25 mm shown in the width field would convert back to 98. Staying at 100 shows that the
    // derived size is not fed back into the magnification.
    QCOMPARE(form_->findChild<QSpinBox*>("SEMag")->value(), 100);
    QCOMPARE(form_->findChild<QSlider*>("TBMag")->value(), 100);
    const int widthMm = form_->findChild<QSpinBox*>("SESizeX")->value();
    // 600 dots at 600 dpi are 25.4 mm, and the field holds whole millimetres.
    QCOMPARE(widthMm, 25);
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), 13);  // 12.7 rounded
    // Printing starts from the rounded 25 mm, not from the 600 pixels: (25 * 6000 + 127) / 254 =
    // 591 dots.
    QCOMPARE(MmToPrintDots(widthMm, form_->resolution()), 591);
  }

  void documentSizeAndModeSwitches() {
    open(1000, 500, 3937);
    show();
    auto* size = form_->findChild<QComboBox*>("CBSize");
    QCOMPARE(size->currentIndex(), 0);
    // 1000 pixels at 3937 per metre are 254 mm. That is wider than the 190 mm printable area, so
    // this mode does not shrink the picture to the page.
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeX")->value(), 254);
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), 127);
    // 254 mm are 6000 dots for 1000 pixels, six dots per pixel.
    QCOMPARE(form_->findChild<QSpinBox*>("SEMag")->value(), 600);

    // A changed magnification makes the size free and keeps the aspect.
    form_->findChild<QSpinBox*>("SEMag")->setValue(300);
    QCOMPARE(size->currentIndex(), 4);
    // 1000 pixels at three dots each are 3000 dots, or 127 mm.
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeX")->value(), 127);
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), 64);  // 63.5 rounded

    // So does the track bar, which the field follows.
    form_->findChild<QSlider*>("TBMag")->setValue(150);
    QCOMPARE(form_->findChild<QSpinBox*>("SEMag")->value(), 150);

    // Leaving the width field derives the magnification from it.
    size->setCurrentIndex(0);
    auto* width = form_->findChild<QSpinBox*>("SESizeX");
    // Focus going with the whole window is not leaving the field.
    QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(width, &away);
    QCOMPARE(size->currentIndex(), 0);
    // Enter in the field derives it and leaves the dialog open.
    width->setFocus();
    width->setValue(100);
    QTest::keyClick(width, Qt::Key_Return);
    QVERIFY(form_->isVisible());
    QCOMPARE(size->currentIndex(), 4);
    // 100 mm are about 2362 dots, 2.36 per pixel. The height follows from that: 500 pixels give
    // 1180 dots, just under 50 mm.
    QCOMPARE(form_->findChild<QSpinBox*>("SEMag")->value(), 236);  // 100 mm for 1000 pixels at 600 dpi
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), 50);

    // A fitted height fills the page's height.
    size->setCurrentIndex(2);
    QCOMPARE(size->currentIndex(), 2);
    // DotsToMm truncates, so the expected height is the number of whole millimetres that fit the
    // page.
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), static_cast<int>(DotsToMm(form_->pageHeight(), 600)));
  }

  void positionModes() {
    open(600, 300);
    show();
    form_->findChild<QComboBox*>("CBSize")->setCurrentIndex(1);  // 25 × 13 mm
    auto* pos = form_->findChild<QComboBox*>("CBPos");
    auto* left = form_->findChild<QSpinBox*>("SEMgX");
    auto* top = form_->findChild<QSpinBox*>("SEMgY");

    pos->setCurrentIndex(1);  // top right
    QCOMPARE(pos->currentIndex(), 1);
    QCOMPARE(top->value(), 0);
    // The left margin is kept in whole millimetres, so the right edge may fall short of the page's
    // edge by less than one but must not pass it.
    const double rightEdge = left->value() + 25;
    QVERIFY2(rightEdge <= pageWidthMm() && rightEdge > pageWidthMm() - 1.0, qPrintable(QString::number(rightEdge)));

    pos->setCurrentIndex(6);  // centre of the page
    const int centreLeft = left->value();
    // About (190 - 25) / 2 = 82.5 mm, with a tolerance for the whole-millimetre field.
    QVERIFY(qAbs(centreLeft - (pageWidthMm() - 25) / 2) < 1.0);

    // A margin typed by hand makes the position free.
    top->setValue(40);
    QCOMPARE(pos->currentIndex(), 7);
    // A size change with a free position keeps the margins.
    form_->findChild<QSpinBox*>("SEMag")->setValue(200);
    QCOMPARE(left->value(), centreLeft);
    QCOMPARE(top->value(), 40);
  }

  void negativeMarginShowsThePartOnThePaper() {
    open(600, 300);
    show();
    form_->findChild<QComboBox*>("CBSize")->setCurrentIndex(1);
    auto* shape = form_->findChild<QWidget*>("ShpDoc");
    auto* paper = form_->findChild<QFrame*>("ShpPaper");
    const int fullWidth = shape->width();
    // Makes sure the preview is large enough for the cut below to be measurable.
    QVERIFY(fullWidth > 10);

    form_->findChild<QSpinBox*>("SEMgX")->setValue(-10);
    QCOMPARE(form_->findChild<QComboBox*>("CBPos")->currentIndex(), 7);
    // The shape stops at the paper's left edge instead of sticking out by the negative margin.
    QCOMPARE(shape->x(), paper->x());
    // The result is negative, which is why it is added to the full width below: the shape loses
    // the 10 mm that lie off the paper.
    const std::int64_t cut = ScaleToPreview(MmToDots(-10, 600), form_->previewScale());
    QCOMPARE(shape->width(), fullWidth + static_cast<int>(cut));
  }

  void previewFollowsTheOrientation() {
    open(600, 300);
    show();
    auto* bevel = form_->findChild<QFrame*>("Bevel");
    auto* paper = form_->findChild<QFrame*>("ShpPaper");
    auto* frame = form_->findChild<QFrame*>("ShpPaper0");
    QCOMPARE(bevel->size(), QSize(281, 305));
    // In portrait the height is the longer side and takes seven eighths of the bevel: 305 * 7 / 8
    // = 266 pixels.
    QVERIFY(qAbs(paper->height() - 305 * 7 / 8) <= 1);
    QCOMPARE(frame->geometry(), paper->geometry().adjusted(-3, -3, 3, 3));

    auto* orient = form_->findChild<RadioGroup*>("RGOrient");
    // On the indicator: a radio button takes clicks only there and on its text.
    QTest::mouseClick(orient->item(1), Qt::LeftButton, Qt::NoModifier, QPoint(6, orient->item(1)->height() / 2));
    QCOMPARE(orient->itemIndex(), 1);
    QCOMPARE(form_->printer().pageLayout().orientation(), QPageLayout::Landscape);
    QVERIFY(form_->pageWidth() > form_->pageHeight());
    // In landscape the width is the limit instead: 281 * 7 / 8 = 245 pixels.
    QVERIFY(qAbs(paper->width() - 281 * 7 / 8) <= 1);
    QCOMPARE(paper->x(), (281 - paper->width()) / 2);
    QCOMPARE(paper->y(), (305 - paper->height()) / 2);
  }

  void printerSetupRefreshes() {
    open(600, 300);
    show();
    bool asked = false;
    // Takes the place of the printer chooser. It alters only the printer, so the changes checked
    // below must come from the dialog reading the printer again.
    PrintDesktop::setupPrinter = [&asked](QWidget*, QPrinter& p) {
      asked = true;
      p.setPageOrientation(QPageLayout::Landscape);
    };
    QTest::mouseClick(form_->findChild<QPushButton*>("BtnPrinter"), Qt::LeftButton);
    QVERIFY(asked);
    QCOMPARE(form_->findChild<RadioGroup*>("RGOrient")->itemIndex(), 1);
    QVERIFY(form_->findChild<QFrame*>("ShpPaper")->width() > form_->findChild<QFrame*>("ShpPaper")->height());
  }

  void draggingMovesThePicture() {
    open(600, 300);
    show();
    form_->findChild<QComboBox*>("CBSize")->setCurrentIndex(1);
    auto* shape = form_->findChild<QWidget*>("ShpDoc");
    auto* paper = form_->findChild<QFrame*>("ShpPaper");
    // Both positions are in the shape's own coordinates. The shape stays put between the two
    // events, so the drag is their difference, 40 across and 30 down.
    const QPoint grab(2, 2);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(grab), shape->mapToGlobal(QPointF(grab)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(shape, &press);
    const QPoint to = grab + QPoint(40, 30);
    // A move event has no button of its own; the held left button is reported in the buttons
    // argument.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), shape->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(shape, &move);

    QCOMPARE(form_->findChild<QComboBox*>("CBPos")->currentIndex(), 7);
    const int left = form_->findChild<QSpinBox*>("SEMgX")->value();
    const int top = form_->findChild<QSpinBox*>("SEMgY")->value();
    // The 40 pixels convert straight to a margin because the picture starts in the paper's top
    // left corner.
    QCOMPARE(left, static_cast<int>(DragMarginMm(40, form_->previewScale(), 600)));
    QCOMPARE(top, static_cast<int>(DragMarginMm(30, form_->previewScale(), 600)));
    // The shape follows, up to the preview's truncation.
    QVERIFY(qAbs(shape->x() - paper->x() - 40) <= 2);
    QVERIFY(qAbs(shape->y() - paper->y() - 30) <= 2);
  }

  void printedPageShowsThePicture() {
    const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
    if (pdftoppm.isEmpty()) {
      QSKIP("pdftoppm (poppler-utils) is not installed");
    }
    open(600, 300);
    // This name is expected in the PDF's title, checked below with pdfinfo.
    form_->saveFileName = [] { return QStringLiteral("/tmp/result.bmp"); };
    // Through the menu command: the dialog is shown and confirmed.
    QTimer::singleShot(0, form_.get(), [this] {
      form_->findChild<QComboBox*>("CBSize")->setCurrentIndex(1);
      form_->findChild<QSpinBox*>("SESizeX")->setValue(100);
      // Setting the value from code does not leave the field, so the exit handler is called to
      // derive the height.
      form_->SESizeXExit();  // 100 × 50 mm
      form_->findChild<QSpinBox*>("SEMgX")->setValue(30);
      form_->findChild<QSpinBox*>("SEMgY")->setValue(-5);
      QTest::mouseClick(form_->findChild<QPushButton*>("BtnOk"), Qt::LeftButton);
    });
    form_->MnPrintClick();
    // A failed job would have raised a message.
    QVERIFY(prompter_->asked.empty());
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeX")->value(), 100);
    QCOMPARE(form_->findChild<QSpinBox*>("SESizeY")->value(), 50);

    const QString pdf = dir_->filePath(QStringLiteral("out.pdf"));
    QVERIFY(QFile::exists(pdf));
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {pdf});
    // This part is optional: if pdfinfo cannot be started, waitForFinished returns false and the
    // title and page count go unchecked.
    if (info.waitForFinished(30000)) {
      const QString text = QString::fromUtf8(info.readAllStandardOutput());
      QVERIFY2(text.contains(QStringLiteral("Hue Trimmer-/tmp/result.bmp")), qPrintable(text));
      QVERIFY2(text.contains(QStringLiteral("Pages:           1")), qPrintable(text));
    }

    // Render at 100 dpi: one pixel is 0.254 mm.
    const QString prefix = dir_->filePath(QStringLiteral("page"));
    // With -singlefile the image is named exactly prefix plus .png, without a page number.
    QCOMPARE(QProcess::execute(pdftoppm, {QStringLiteral("-r"), QStringLiteral("100"), QStringLiteral("-png"),
                                          QStringLiteral("-singlefile"), pdf, prefix}),
             0);
    const QImage page(prefix + QStringLiteral(".png"));
    QVERIFY(!page.isNull());
    QCOMPARE(page.width(), 827);  // A4: 210 mm

    // Bounding box of everything that is not close to white. The starting values are inverted, so
    // a blank page leaves the maxima at -1 and fails the checks below.
    int minX = page.width(), minY = page.height(), maxX = -1, maxY = -1;
    for (int y = 0; y < page.height(); ++y) {
      for (int x = 0; x < page.width(); ++x) {
        const QColor c = page.pixelColor(x, y);
        // Red has no green and blue has no red, so both fall under the limit, while faint blending
        // at the picture's edges is ignored.
        if (c.red() < 200 || c.green() < 200 || c.blue() < 200) {
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
      }
    }
    // The printable area starts 10 mm in; the picture 30 mm and −5 mm from
    // there, 100 × 50 mm: paper from 40 to 140 mm across, 5 to 55 mm down.
    auto near = [](int px, double mm) { return qAbs(px - mm / 0.254) <= 2.0; };
    QVERIFY2(near(minX, 40) && near(maxX + 1, 140), qPrintable(QStringLiteral("%1 %2").arg(minX).arg(maxX)));
    QVERIFY2(near(minY, 5) && near(maxY + 1, 55), qPrintable(QStringLiteral("%1 %2").arg(minY).arg(maxY)));
    // Top half red, bottom half blue: the picture is upright.
    const QColor upper = page.pixelColor((minX + maxX) / 2, minY + 10);
    const QColor lower = page.pixelColor((minX + maxX) / 2, maxY - 10);
    QVERIFY(upper.red() > 200 && upper.blue() < 60);
    QVERIFY(lower.blue() > 200 && lower.red() < 60);
  }

  void installAttachesTheMenuCommand() {
    // Built without open(), because the command's state before an image is loaded matters here.
    // form_ stays null, which cleanup() tolerates.
    main_ = std::make_unique<TMainForm>();
    TPrintForm::Install(*main_);
    QVERIFY(!main_->MnPrint->isEnabled());  // no image yet
    const QString file = dir_->filePath(QStringLiteral("pic.bmp"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(RedOverBlue(8, 8, 3937));
    f.close();
    QVERIFY(main_->LoadImage(file));
    QVERIFY(main_->MnPrint->isEnabled());
  }

  void failedJobIsReported() {
    open(600, 300);
    // The folder is not created, so the output file cannot be opened.
    form_->printer().setOutputFileName(dir_->filePath(QStringLiteral("missing/folder/out.pdf")));
    QVERIFY(!form_->PrintDocument(QStringLiteral("pic.bmp")));
    // QCOMPARE leaves the test on a mismatch, so asked[0] is read only when it exists.
    QCOMPARE(prompter_->asked.size(), std::size_t{1});
    QCOMPARE(prompter_->asked[0].icon, PromptIcon::Warning);
  }

  void pdfWithoutFileAsksForOne() {
    open(600, 300);
    form_->printer().setOutputFileName(QString());
    QString offered;
    PrintDesktop::pdfFileName = [&offered](QWidget*, const QString& suggested) {
      offered = suggested;
      return QString();  // cancelled
    };
    // The suggestion drops the folder and swaps the extension. Cancelling makes PrintDocument
    // return false as a failure does, but raises no message.
    QVERIFY(!form_->PrintDocument(QStringLiteral("/home/u/pic.bmp")));
    QCOMPARE(offered, QStringLiteral("pic.pdf"));
    QVERIFY(prompter_->asked.empty());
  }
};

// Supplies main() with a QApplication and runs the private slots. The class is declared in a
// source file, so its generated moc code has to be included after it.
QTEST_MAIN(PrintFormTest)
#include "print_form_test.moc"
