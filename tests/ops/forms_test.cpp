/*
 * Drives the resize dialog and the colour adjustment dialog as a user would, with no mouse or
 * screen checks: each test builds a form, looks up its child controls by object name, sets or
 * clicks them and compares the other controls, the result and the image data. For the resize
 * dialog the focus is on how pixel and percentage fields follow each other. For the adjustment
 * dialog it is on who holds which memory block: a trial is shown through a signal, then either
 * dropped or moved into the image. Sizes, images and methods are handed over before the form is
 * shown, because showing is what fills the controls.
 */
#include "ops/clrarg_form.h"
#include "ops/resize_form.h"
#include "platform/prompt.h"

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <vector>

using namespace huetrim;

namespace {

// The search goes by type and object name together, so a control that changes its class is missed
// just like a renamed one. qFatal ends the whole run, which is why callers use the pointer without
// testing it.
template <typename T>
T* Find(QWidget& form, const char* name) {
  T* w = form.findChild<T*>(QString::fromLatin1(name));
  if (w == nullptr) {
    qFatal("no control %s", name);
  }
  return w;
}

// Copies the block while it is locked, so the result stays valid for comparison after the block is
// changed or replaced. The braces pick the vector's iterator constructor, since two pointers
// cannot be read as byte values.
std::vector<std::uint8_t> Bytes(HGLOBAL block) {
  BlockLock lock(block);
  return {lock.bytes(), lock.bytes() + lock.size()};
}

// Fills colour table and pixels with a fixed pattern, so a changed, swapped or shifted byte shows
// up in a comparison. The casts wrap at 256: pixel byte 7 is 7 * 37 + 11 = 270, stored as 14.
DibImage TestImage(std::uint16_t bits) {
  DibImage image = DibImage::create(5, 3, bits);
  DibLock lock(image);
  for (std::uint32_t i = 0; i < lock.entries(); ++i) {
    lock.table()[i] = {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 3),
                       static_cast<std::uint8_t>(255 - i), 0};
  }
  for (std::size_t i = 0; i < lock.pixelBytes(); ++i) {
    lock.pixels()[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return image;
}

// One pair of handles as the signal delivered it. They are kept for comparing identity only;
// nothing here locks or frees them later.
struct Shown {
  HGLOBAL info;
  HGLOBAL bits;
};

}  // namespace

class FormsTest : public QObject {
  Q_OBJECT

 private slots:
  void resizeSyncKeepsPercentagesEqual() {
    TResizeForm form;
    form.setStartingSize(200, 90);
    form.setMethod(1);
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("品質優先拡縮の指定"));
    QVERIFY(Find<QCheckBox>(form, "CBSync")->isChecked());
    // The track reaches to twice the starting size: 400 for a width of 200, and further down 40
    // for a height of 20.
    QCOMPARE(Find<QSlider>(form, "TBWidth")->maximum(), 400);
    QCOMPARE(Find<QSlider>(form, "TBWidth")->tickInterval(), 50);
    QCOMPARE(Find<QSpinBox>(form, "SEWidth")->value(), 200);
    QCOMPARE(Find<QSpinBox>(form, "SEHeightP")->value(), 100);

    // One edit has to reach seven controls. With the axes linked, 50 percent gives 200 / 2 = 100
    // pixels across and 90 / 2 = 45 down, and the tracks follow their fields.
    Find<QSpinBox>(form, "SEWidthP")->setValue(50);
    QCOMPARE(Find<QSpinBox>(form, "SEHeightP")->value(), 50);
    QCOMPARE(Find<QSpinBox>(form, "SEWidth")->value(), 100);
    QCOMPARE(Find<QSpinBox>(form, "SEHeight")->value(), 45);
    QCOMPARE(Find<QSlider>(form, "TBWidthP")->value(), 50);
    QCOMPARE(Find<QSlider>(form, "TBHeightP")->value(), 50);
    QCOMPARE(Find<QSlider>(form, "TBHeight")->value(), 45);

    // A pixel bar moves its field, its percentage and, linked, the other axis.
    Find<QSlider>(form, "TBWidth")->setValue(300);
    QCOMPARE(Find<QSpinBox>(form, "SEWidth")->value(), 300);
    QCOMPARE(Find<QSpinBox>(form, "SEWidthP")->value(), 150);
    QCOMPARE(Find<QSlider>(form, "TBWidthP")->value(), 150);
    QCOMPARE(Find<QSpinBox>(form, "SEHeightP")->value(), 150);
    // 300 of 200 pixels is 150 percent, and the linked height becomes 90 * 1.5 = 135.
    QCOMPARE(Find<QSpinBox>(form, "SEHeight")->value(), 135);

    // Percent base: relative values from the pixel fields.
    Find<QRadioButton>(form, "RGBase0")->setChecked(true);
    // Both axes stand at 150 percent here, so the two relative values must be equal; 9600 for 150
    // percent makes 64 units per percent.
    const ResizeRequest r = form.request();
    QCOMPARE(r.code, 1);
    QCOMPARE(r.horizontal, 9600u);
    QCOMPARE(r.vertical, 9600u);

    // Shown again: sizes reset, base and link kept.
    form.hide();
    // The new size and method are set while the form is hidden, since the next show() reads them
    // into the controls and the title.
    form.setStartingSize(10, 20);
    form.setMethod(0);
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("速度優先拡縮の指定"));
    QCOMPARE(Find<QSpinBox>(form, "SEWidth")->value(), 10);
    QCOMPARE(Find<QSpinBox>(form, "SEHeight")->value(), 20);
    QCOMPARE(Find<QSpinBox>(form, "SEWidthP")->value(), 100);
    QCOMPARE(Find<QSlider>(form, "TBHeight")->maximum(), 40);
    QCOMPARE(form.base(), 0);
  }

  // Pixels are whole numbers, so the percentage typed may not be reachable and is corrected from
  // the rounded size. Half of 3 pixels is 1.5, rounded to 2, and 2 / 3 is 67 percent. Linked, the
  // height goes the same way; unlinked, it stays at 3 pixels and 100 percent.
  void resizeSnapsToWhatTheRoundedPixelsGive() {
    for (const bool sync : {false, true}) {
      TResizeForm form;
      form.setStartingSize(3, 3);
      Find<QCheckBox>(form, "CBSync")->setChecked(sync);
      form.show();
      Find<QSpinBox>(form, "SEWidthP")->setValue(50);
      QCOMPARE(Find<QSpinBox>(form, "SEWidth")->value(), 2);
      QCOMPARE(Find<QSpinBox>(form, "SEWidthP")->value(), 67);
      QCOMPARE(Find<QSlider>(form, "TBWidthP")->value(), 67);
      QCOMPARE(Find<QSpinBox>(form, "SEHeightP")->value(), sync ? 67 : 100);
      QCOMPARE(Find<QSpinBox>(form, "SEHeight")->value(), sync ? 2 : 3);
    }
  }

  void resizeOkRefusesZeroAndNegativeBecomesZero() {
    ScriptedPrompter prompter;
    TResizeForm form;
    form.setStartingSize(100, 100);
    Find<QCheckBox>(form, "CBSync")->setChecked(false);
    form.show();
    // A negative percentage is replaced by 0 with one beep, and the form stays open for another
    // entry.
    Find<QSpinBox>(form, "SEHeightP")->setValue(-5);
    QCOMPARE(Find<QSpinBox>(form, "SEHeightP")->value(), 0);
    QCOMPARE(prompter.beeps.size(), std::size_t{1});
    // A height of 0 percent must not be accepted: the form stays visible, its result is still the
    // initial Rejected, and the refusal adds the second beep.
    Find<QPushButton>(form, "BtnOk")->click();
    QVERIFY(form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(prompter.beeps.size(), std::size_t{2});
    QVERIFY(prompter.beeps.back() == BeepKind::Exclamation);

    Find<QSpinBox>(form, "SEHeightP")->setValue(25);
    Find<QPushButton>(form, "BtnOk")->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.heightPixels(), 25);
    QVERIFY(!form.joint());
  }

  void adjustTrialThenCancelOrCloseLeavesTheImage() {
    // The two depths take different paths: at 24 bits the trial needs new pixels, while at 8 bits
    // a new colour table is enough.
    for (const std::uint16_t bits : {std::uint16_t{24}, std::uint16_t{8}}) {
      for (const bool viaTitleBar : {false, true}) {
        DibImage image = TestImage(bits);
        const auto info = Bytes(image.info());
        const auto pixels = Bytes(image.bits());
        TClrArgForm form;
        form.setImage(&image);
        std::vector<Shown> shown;
        connect(&form, &TClrArgForm::showImage, [&](HGLOBAL i, HGLOBAL b) {
          // The blocks must be lockable at the moment the signal arrives. A failing QVERIFY here
          // leaves only the lambda, so the missing entry in the list is then caught by the size
          // check after the click.
          QVERIFY(DibLock(BorrowedDib(i, b).get()));
          shown.push_back({i, b});
        });
        form.show();
        Find<QSlider>(form, "TBGamma")->setValue(200);
        Find<QPushButton>(form, "BtnPreView")->click();
        QVERIFY(form.hasTrial());
        QCOMPARE(shown.size(), std::size_t{1});
        // The trial pairs a new block with the image's other block.
        if (bits == 24) {
          QVERIFY(shown[0].info == image.info() && shown[0].bits != image.bits());
        } else {
          QVERIFY(shown[0].info != image.info() && shown[0].bits == image.bits());
        }
        // Closing by the title bar has to drop the trial just as the cancel button does.
        if (viaTitleBar) {
          form.close();
        } else {
          Find<QPushButton>(form, "BtnCancel")->click();
        }
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QVERIFY(!form.hasTrial());
        // The last signal must hand back the image's own blocks, otherwise the window would go on
        // showing a trial that no longer exists.
        QVERIFY(shown.back().info == image.info() && shown.back().bits == image.bits());
        QVERIFY(Bytes(image.info()) == info);
        QVERIFY(Bytes(image.bits()) == pixels);
      }
    }
  }

  // What OK applies is the trial as it was last previewed. The track moved after the preview has
  // no effect on the pixels, which the comparison with a gamma-only adjuster proves.
  void adjustOkAppliesTheTrialMadeBeforeLaterChanges() {
    DibImage image = TestImage(24);
    const auto before = Bytes(image.bits());
    const HGLOBAL info = image.info();
    TClrArgForm form;
    form.setImage(&image);
    form.show();
    Find<QSlider>(form, "TBGamma")->setValue(200);
    Find<QPushButton>(form, "BtnPreView")->click();
    Find<QSlider>(form, "TBVertMin")->setValue(100);  // output high 155, not applied
    Find<QPushButton>(form, "BtnOk")->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(image.info() == info);
    AdjustSettings trial;
    trial[0].gamma = 200;
    const ColourAdjuster expected(trial);
    const auto after = Bytes(image.bits());
    // Five pixels of three bytes make 15 bytes, padded to a row of 16, so the second row starts at
    // index 16. The inner loop stops at 15 to leave out the padding byte.
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 15; x += 3) {
        const std::size_t i = y * 16 + x;
        QCOMPARE(after[i], expected.blue(before[i]));
        QCOMPARE(after[i + 1], expected.green(before[i + 1]));
        QCOMPARE(after[i + 2], expected.red(before[i + 2]));
      }
    }

    // Opened again: every channel is back at its initial settings.
    form.show();
    QCOMPARE(form.settings()[0], LevelSettings{});
    QCOMPARE(Find<QLineEdit>(form, "EdGamma")->text(), QStringLiteral("1.00"));
    form.reject();
  }

  void minimisedAndRestoredDialogsKeepFieldsAndTrial() {
    // What the window system sends when a window is minimised and restored.
    auto minimiseAndRestore = [](QWidget& w) {
      // An ordinary show() resets the fields, so the forms have to tell it from a restore. Qt
      // marks events coming from the window system as spontaneous, and the test library's helper
      // class sets that mark by hand.
      QHideEvent hide;
      QSpontaneKeyEvent::setSpontaneous(&hide);
      qApp->notify(&w, &hide);  // sendEvent() would take the mark off
      QShowEvent show;
      QSpontaneKeyEvent::setSpontaneous(&show);
      qApp->notify(&w, &show);
    };
    DibImage image = TestImage(24);
    TClrArgForm adjust;
    adjust.setImage(&image);
    int shown = 0;
    connect(&adjust, &TClrArgForm::showImage, [&shown] { ++shown; });
    adjust.show();
    Find<QSlider>(adjust, "TBGamma")->setValue(200);
    Find<QPushButton>(adjust, "BtnPreView")->click();
    const int afterTrial = shown;
    Find<QSlider>(adjust, "TBHorzMin")->setValue(40);
    QCOMPARE(Find<QLabel>(adjust, "LblHorzMin")->text(), QStringLiteral("40"));  // the level beside its track
    minimiseAndRestore(adjust);
    QCOMPARE(adjust.settings()[0].gamma, 200);
    QCOMPARE(adjust.settings()[0].inLow, 40);
    QCOMPARE(shown, afterTrial);  // the trial is still what the window shows
    adjust.reject();

    TResizeForm resize;
    // run() does not return until the dialog closes, so the steps are queued beforehand and
    // executed by its event loop; reject() then lets run() return.
    QTimer::singleShot(0, &resize, [&resize, &minimiseAndRestore] {
      Find<QSpinBox>(resize, "SEWidth")->setValue(77);
      minimiseAndRestore(resize);
      QCOMPARE(Find<QSpinBox>(resize, "SEWidth")->value(), 77);
      resize.reject();
    });
    resize.run(40, 30, 0);
  }

  void adjustGammaTextIsFilteredReadAndLimited() {
    ScriptedPrompter prompter;
    DibImage image = TestImage(24);
    TClrArgForm form;
    form.setImage(&image);
    form.show();
    auto* edit = Find<QLineEdit>(form, "EdGamma");
    auto* track = Find<QSlider>(form, "TBGamma");
    // setText() alone does not make the form read the text. That happens when the field loses the
    // focus, so the event is sent directly.
    auto leave = [&](const QString& text) {
      edit->setText(text);
      QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
      QApplication::sendEvent(edit, &out);
    };
    // The text is read as hundredths and held between 10 and 800: "9" would be 900 and becomes
    // 800, "0.05" would be 5 and becomes 10. Further digits are cut, not rounded, so "1.159" gives
    // 115.
    const std::vector<std::pair<QString, int>> cases = {{"9", 800}, {"0.05", 10}, {"1.159", 115}, {"2.5", 250}};
    for (const auto& [text, value] : cases) {
      leave(text);
      QCOMPARE(track->value(), value);
      QCOMPARE(form.settings()[0].gamma, value);
      QCOMPARE(edit->text(), QString::fromStdString(FormatGamma(value)));
    }
    // A lone point is no number: the user is told once and the last good value, 250, stays.
    leave(QStringLiteral("."));
    QCOMPARE(prompter.asked.size(), std::size_t{1});
    QCOMPARE(track->value(), 250);

    edit->clear();
    // The letter and the minus sign are each refused with a beep while digits and the point pass,
    // which leaves "1.5" and two beeps.
    QTest::keyClicks(edit, QStringLiteral("1a.5-"));
    QCOMPARE(edit->text(), QStringLiteral("1.5"));
    QCOMPARE(prompter.beeps.size(), std::size_t{2});
    QVERIFY(prompter.beeps[0] == BeepKind::Default);

    track->setValue(10);
    QCOMPARE(edit->text(), QStringLiteral("0.10"));
    form.reject();
  }

  void adjustTabsKeepTheirOwnSettings() {
    DibImage image = TestImage(24);
    TClrArgForm form;
    form.setImage(&image);
    form.show();
    auto* tabs = Find<QTabBar>(form, "TCRGB");
    auto* inLow = Find<QSlider>(form, "TBHorzMin");
    auto* outLow = Find<QSlider>(form, "TBVertMax");
    inLow->setValue(40);
    // This track runs against its value: output low is 255 - 200 = 55, which is why an untouched
    // tab shows it at 255.
    outLow->setValue(200);  // output low 55
    tabs->setCurrentIndex(1);
    QCOMPARE(inLow->value(), 0);
    QCOMPARE(outLow->value(), 255);
    Find<QSlider>(form, "TBGamma")->setValue(300);
    QCOMPARE(form.graph().pixelColor(128, 0), QColor(255, 0, 0));  // the red pen ends top right
    // The button resets the tab on view only; the first tab's 40 and 200 must still be there after
    // switching back.
    Find<QPushButton>(form, "BtnInit")->click();
    QCOMPARE(form.settings()[1], LevelSettings{});
    tabs->setCurrentIndex(0);
    QCOMPARE(inLow->value(), 40);
    QCOMPARE(outLow->value(), 200);
    QCOMPARE(form.settings()[0].inLow, 40);
    QCOMPARE(form.settings()[0].outLow, 55);
    form.reject();
  }
};

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(FormsTest)
#include "forms_test.moc"
