// The main window's reduce command with its status window and the preset
// editor's eyedropper.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/resources.h"
#include "app/settings_store.h"
#include "fixtures.h"
#include "platform/prompt.h"
#include "quant/preset_colours.h"
#include "quant/preset_form.h"
#include "quant/session.h"
#include "quant/status_form.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

using namespace huetrim;
using namespace testing_fixtures;

namespace {

// The header can only be read while the image is locked. A failed lock gives 0, which matches
// neither the 8 nor the 24 that the tests compare with, so a check fails there instead of reading
// a missing header.
std::uint16_t BitCount(const DibImage& image) {
  DibLock lock(image);
  return lock ? lock.header().biBitCount : 0;
}

}  // namespace

// Each test builds its own main window, loads a small bitmap written for it and runs the reduction
// or the eyedropper through the window's own menu items and mouse clicks. What happens during a
// run is observed through the status window's progressed signal, because MnQuantClick returns only
// when the run is over.
class ReduceTest : public QObject, private testing_fixtures::WindowTestFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { InitResources(); }
  // The stub goes in after startTest and answers with an empty name, which counts as a cancelled
  // dialog.
  void init() {
    startTest();
    // No test may open a real file dialog.
    Desktop::saveFile = [](QWidget*, SaveDialogRequest&) { return QString(); };
  }
  void cleanup() { endTest(); }

  // --- Reduce ---------------------------------------------------------------

  void reduceAndStop_data() {
    QTest::addColumn<int>("stopIn");  // phase whose running pass is stopped; 0: none
    QTest::newRow("runs to the end") << 0;
    QTest::newRow("stopped while counting") << int(qpCount);
    QTest::newRow("stopped while mapping") << int(qpConvert);
  }
  void reduceAndStop() {
    QFETCH(int, stopIn);
    TMainForm form;
    form.show();
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), Colourful(96, 80))));
    QVERIFY(form.MnQuant->isEnabled());
    form.MnQuant->trigger();  // a first reduction leaves an undo copy
    QVERIFY(form.document().hasUndo());
    QCOMPARE(BitCount(form.document().current()), 8);
    // Cleared so that the flag checked at the end can only come from the second reduction.
    form.SetModified(false);

    // The memory handle serves as the picture's identity. Comparing handles shows whether the same
    // block was kept, replaced or handed over, which comparing pixels would not.
    const HGLOBAL before = form.document().current().info();
    bool guarded = true;
    bool stopped = false;
    // The slot runs inside MnQuantClick, so it sees the windows as they are in the middle of a
    // run. A QVERIFY here would leave only the lambda, so the result is gathered in guarded and
    // checked afterwards. The status window may already be hidden in the qpFinish phase.
    connect(form.StatusForm, &TStatusForm::progressed, [&](int phase, int position) {
      guarded = guarded && !form.isEnabled() && form.StatusForm->isEnabled() && !form.document().hasUndo() &&
                (form.StatusForm->isVisible() || phase == qpFinish);
      // A position above 0 means the pass is under way and not just announced. The flag limits the
      // test to one click even if more progress arrives before the pass ends.
      if (phase == stopIn && position > 0 && !stopped) {
        stopped = true;
        form.StatusForm->BtnStop->click();
      }
    });
    const bool reduced = form.MnQuantClick(form.MnQuant);
    QVERIFY(guarded);
    QVERIFY(form.isEnabled());
    QVERIFY(!form.StatusForm->isVisible());
    // A stop row whose phase never reported a position above 0 fails here, so it cannot pass
    // without having stopped anything.
    QCOMPARE(stopped, stopIn != 0);
    QCOMPARE(reduced, stopIn == 0);
    if (stopIn == 0) {
      QVERIFY(form.document().current().info() != before);
      // The old block itself becomes the undo copy: the handle is the same one, not that of a
      // duplicate.
      QCOMPARE(form.document().undoCopy().info(), before);
      QVERIFY(form.MnUndo->isEnabled());
      QVERIFY(form.document().modified);
    } else {
      // The image stays; the earlier undo copy is gone.
      QCOMPARE(form.document().current().info(), before);
      QVERIFY(!form.document().hasUndo());
      QVERIFY(!form.MnUndo->isEnabled());
      QVERIFY(!form.document().modified);
    }
  }

  // The refined palette and error diffusion of the settings reach the engine.
  void qualityOptionsOfTheSettings() {
    // The options are changed after the load, directly in the window's settings. The same picture
    // is then reduced a second time by calling QtsQuantize with those options, and both results
    // must agree byte for byte.
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), Colourful(48, 40))));
    form.copies().dithering = true;
    form.copies().ditherMethod = 1;
    form.copies().refine = true;
    QVERIFY(form.MnQuantClick(form.MnQuant));
    const DibImage& source = form.document().undoCopy();  // the picture before the reduction
    DibImage want;
    const MainSettings& m = form.copies();
    QVERIFY(QtsQuantize(source.info(), source.bits(), m.outputBits, m.precisionBits,
                        static_cast<std::uint16_t>(m.colourCount), m.memoryBudget, true, nullptr, nullptr, want,
                        QualityOptions{true, 1}));
    DibLock got(form.document().current()), expected(want);
    // The sizes are compared first, since memcmp would read past the shorter buffer if they
    // differed.
    QCOMPARE(got.pixelBytes(), expected.pixelBytes());
    QVERIFY(std::memcmp(got.pixels(), expected.pixels(), got.pixelBytes()) == 0);
    // 256 entries of 4 bytes make 1024, so the order of the colours has to match as well.
    QVERIFY(std::memcmp(got.table(), expected.table(), 1024) == 0);
  }

  void systemColoursAreAddedForTheRunOnly() {
    TMainForm form;
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), Colourful(16, 16))));
    form.copies().useSystemColours = true;
    PresetColours& presets = form.presetColours();
    presets.setCount(10);
    for (int i = 0; i < 10; ++i) {
      // The reds run 0, 20, up to 180. A series carried on would give 200 at index 10, so the 0
      // expected there must come from the system colours.
      presets.entry(i) = PaletteEntry{static_cast<std::uint8_t>(20 * i), 1, 2, 0};
    }
    form.MnPreset->trigger();
    QVERIFY(form.PresetForm->isVisible());
    // Both start at -1, so a run that reports no qpCount phase fails the comparisons below.
    int engineGot = -1;
    int listHeld = -1;
    connect(form.StatusForm, &TStatusForm::progressed, [&](int phase, int) {
      if (phase == qpCount) {
        engineGot = TheQuantiserSession().presetCount;
        listHeld = presets.count();
      }
    });
    QVERIFY(form.MnQuantClick(form.MnQuant));
    // 10 user colours and 20 system colours make 30. The editor's list holds them too while the
    // run lasts and is back at 10 afterwards.
    QCOMPARE(engineGot, 30);
    QCOMPARE(listHeld, 30);
    QCOMPARE(presets.count(), 10);
    QCOMPARE(TheQuantiserSession().presets[10].peRed, 0);  // the system colours follow the user's
    QCOMPARE(TheQuantiserSession().presets[11].peRed, 128);
    // The reduction closes the editor, and the eyedropper with it.
    QVERIFY(!form.PresetForm->isVisible());
    QVERIFY(!form.PBox->testAttribute(Qt::WA_SetCursor));
  }

  void automaticReductionAfterLoad() {
    TMainForm form;
    // The hook makes LoadImage reduce at once. The 24-bit undo copy shows that the picture was
    // loaded in full first, and the document counts as modified though nobody touched it.
    form.autoQuant = [] { return true; };
    QVERIFY(form.LoadImage(WriteFile(path("c.bmp"), Colourful(16, 16))));
    QCOMPARE(BitCount(form.document().current()), 8);
    QCOMPARE(BitCount(form.document().undoCopy()), 24);
    QVERIFY(form.document().modified);
  }

  // --- Eyedropper -----------------------------------------------------------

  void eyedropper_data() {
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QPoint>("click");
    QTest::addColumn<int>("entry");
    QTest::newRow("odd x: low nibble") << 100 << QPoint(3, 0) << 4;
    QTest::newRow("even x: high nibble") << 100 << QPoint(2, 0) << 3;
    QTest::newRow("200%: odd x") << 200 << QPoint(7, 1) << 4;
    QTest::newRow("75%: x = 4 * 100 div 75 = 5") << 75 << QPoint(4, 0) << 6;
  }
  void eyedropper() {
    QFETCH(int, zoom);
    QFETCH(QPoint, click);
    QFETCH(int, entry);
    // 4 bits, 8 × 2; the top row holds 12 34 56 78. Entry i is red 7 i,
    // green 5 i, blue 3 i.
    QByteArray file = WindowsFile(8, 2, 4);
    // File header, info header and 16 colours of 4 bytes put the pixels at offset 118. A row of 8
    // pixels takes 4 bytes and the bottom row is stored first, so the top row starts 4 bytes
    // later, at 122.
    const int pixels = 14 + 40 + 64;
    file.replace(pixels + 4, 4, QByteArray("\x12\x34\x56\x78", 4));
    TMainForm form;
    form.show();
    QVERIFY(form.LoadImage(WriteFile(path("e.bmp"), file)));
    QAction* item = zoom == 200 ? form.Mn200 : zoom == 75 ? form.Mn75 : form.Mn100;
    // A click is divided by the zoom to find the pixel: at 200% the point (7, 1) becomes x = 700
    // div 200 = 3 and y = 0, whose nibble is 4.
    form.MnZoomClick(item);

    // Without the editor a click does nothing.
    QTest::mouseClick(form.PBox, Qt::LeftButton, {}, click);
    QCOMPARE(form.presetColours().count(), 0);

    form.MnPreset->trigger();
    QCOMPARE(form.PBox->cursor().shape(), Qt::BitmapCursor);
    // This click uses the right button, so the eyedropper must not depend on the left one.
    QTest::mouseClick(form.PBox, Qt::RightButton, {}, click);
    QCOMPARE(form.presetColours().count(), 1);
    const PaletteEntry& e = form.presetColours().entry(0);
    QCOMPARE(int(e.peRed), 7 * entry);
    QCOMPARE(int(e.peGreen), 5 * entry);
    QCOMPARE(int(e.peBlue), 3 * entry);
    QCOMPARE(form.PresetForm->SERed->value(), 7 * entry);
    QCOMPARE(form.PresetForm->presetIndex(), 0);

    form.PresetForm->BtnOk->click();
    QVERIFY(!form.PBox->testAttribute(Qt::WA_SetCursor));
  }
};

QTEST_MAIN(ReduceTest)
#include "reduce_test.moc"
