// The preset colour editor: cell selection, appending, deleting, clearing,
// the controls kept in step, and reading a pixel for the eyedropper.
#include "quant/preset_form.h"
#include "platform/prompt.h"

#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <cstring>
#include <set>

using namespace huetrim;

namespace {

// Cells are numbered row by row, eight to a row, and the point is in canvas pixels. With cells of
// 33 by 31, cell 9 is column 1 of row 1, so its centre is (33 + 16, 31 + 15) = (49, 46).
QPoint CellCentre(const TPresetForm& form, int i) {
  return {(i % 8) * form.cellWidth() + form.cellWidth() / 2, (i / 8) * form.cellHeight() + form.cellHeight() / 2};
}

// Reads what was painted, not what the preset list holds, so a test can tell a stored colour from
// a repainted one. The centre lies clear of the selection frame, which runs along the cell's
// edges.
QColor CellColour(const TPresetForm& form, int i) {
  return form.MainImg->canvas.pixelColor(CellCentre(form, i));
}

// An empty cell shows the white cross on black inside its border.
bool IsEmptyCell(const TPresetForm& form, int i) {
  // The mask drops alpha. The 17 by 17 square around the centre stays inside a cell of 33 by 31
  // and so leaves out the border lines.
  std::set<QRgb> seen;
  const QPoint c = CellCentre(form, i);
  for (int dy = -8; dy <= 8; ++dy) {
    for (int dx = -8; dx <= 8; ++dx) {
      seen.insert(form.MainImg->canvas.pixel(c.x() + dx, c.y() + dy) & 0xFFFFFFu);
    }
  }
  // Both colours must occur and no third, so an entry that is plain black or plain white gives a
  // set of one and does not pass for an empty cell.
  return seen == std::set<QRgb>{0x000000u, 0xFFFFFFu};
}

// Calls the mouse handler directly with canvas coordinates, so the form need not be shown first.
void Click(TPresetForm& form, int cell) {
  const QPoint p = CellCentre(form, cell);
  form.MainImgMouseDown(p.x(), p.y());
}

QColor Spins(const TPresetForm& form) {
  return {form.SERed->value(), form.SEGreen->value(), form.SEBlue->value()};
}
QColor Bars(const TPresetForm& form) {
  return {form.TBRed->value(), form.TBGreen->value(), form.TBBlue->value()};
}
QColor Entry(const PresetColours& p, int i) {
  return {p.entry(i).peRed, p.entry(i).peGreen, p.entry(i).peBlue};
}

// The count is set first so that the entries written are within the list. Up to 64 entries the
// products stay within a byte (63 * 3 = 189) and no two entries are alike, which lets the tests
// follow an entry that moves.
void Fill(PresetColours& presets, int count) {
  presets.setCount(count);
  for (int i = 0; i < count; ++i) {
    presets.entry(i) = PaletteEntry{static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 2), 7, 0};
  }
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake. The form works on the caller's PresetColours, so edits made through the controls show
// up there; each test therefore declares the list before the form, to outlive it.
class PresetFormTest : public QObject {
  Q_OBJECT

 private slots:
  void startsWithEmptyGridAndWhiteControls() {
    PresetColours presets;
    TPresetForm form(presets);
    QCOMPARE(form.windowTitle(), QString("Hue Trimmer [プリセットの設定]"));
    QCOMPARE(form.cellWidth(), 33);
    QCOMPARE(form.cellHeight(), 31);
    QCOMPARE(Spins(form), QColor(255, 255, 255));
    QCOMPARE(Bars(form), QColor(255, 255, 255));
    QCOMPARE(form.SERed->singleStep(), 1);
    QCOMPARE(form.SEGreen->singleStep(), 8);
    QCOMPARE(form.TBBlue->pageStep(), 16);
    QVERIFY(form.BtnOk->isDefault());
    QCOMPARE(form.presetIndex(), 0);
    QVERIFY(IsEmptyCell(form, 1));
    QVERIFY(IsEmptyCell(form, 63));
    // The selection frame: white outer line, black inner line.
    QCOMPARE(form.MainImg->canvas.pixelColor(0, 10), QColor(Qt::white));
    QCOMPARE(form.MainImg->canvas.pixelColor(1, 10), QColor(Qt::black));
    // The right side mirrors the left: white at column 31, black inside it at column 30.
    QCOMPARE(form.MainImg->canvas.pixelColor(31, 10), QColor(Qt::white));
    QCOMPARE(form.MainImg->canvas.pixelColor(30, 10), QColor(Qt::black));
    // Empty cells keep their borders: the line between cells 9 and 10 is
    // black all along, where the hatch alone has white in every column.
    const int x = 2 * form.cellWidth();
    // Covers rows 32 to 61, the inside of the second row of cells, at x = 66, the first column of
    // cell 10.
    for (int y = form.cellHeight() + 1; y < 2 * form.cellHeight(); ++y) {
      QVERIFY2(form.MainImg->canvas.pixelColor(x, y) == QColor(Qt::black), qPrintable(QString::number(y)));
    }
  }

  void editingTheEmptyCellAppendsAndControlsStayInStep() {
    PresetColours presets;
    TPresetForm form(presets);
    form.SERed->setValue(10);
    QCOMPARE(presets.count(), 1);
    // The new entry takes all three channels from the controls, so green and blue are the white
    // they started with.
    QCOMPARE(Entry(presets, 0), QColor(10, 255, 255));
    QCOMPARE(form.TBRed->value(), 10);
    QCOMPARE(CellColour(form, 0), QColor(10, 255, 255));

    // Any cell beyond the last entry selects the empty cell at count.
    Click(form, 29);
    QCOMPARE(form.presetIndex(), 1);
    form.TBGreen->setValue(40);  // a track bar moves its spin edit, which stores
    QCOMPARE(form.SEGreen->value(), 40);
    QCOMPARE(presets.count(), 2);
    // Red 10 and blue 255 are what the controls still held from cell 0: selecting the empty cell
    // did not reset them.
    QCOMPARE(Entry(presets, 1), QColor(10, 40, 255));
    QCOMPARE(CellColour(form, 1), QColor(10, 40, 255));
    QVERIFY(IsEmptyCell(form, 2));

    // Selecting an entry shows it in both sets of controls.
    Click(form, 0);
    // Loading entry 0 moves green from 40 back to 255, a change of value like a user's edit, yet
    // it must not be written into either entry.
    QCOMPARE(form.presetIndex(), 0);
    QCOMPARE(Spins(form), QColor(10, 255, 255));
    QCOMPARE(Bars(form), QColor(10, 255, 255));
    QCOMPARE(presets.count(), 2);  // showing an entry stores nothing
    QCOMPARE(Entry(presets, 1), QColor(10, 40, 255));

    // The eyedropper's colour goes into the selected entry.
    form.TakeColour(1, 2, 3);
    QCOMPARE(Entry(presets, 0), QColor(1, 2, 3));
    QCOMPARE(Bars(form), QColor(1, 2, 3));
    QCOMPARE(presets.count(), 2);
  }

  // Cells 0 to 2 hold entries and cell 3 is the empty one. "index" is the selection expected after
  // the deletion; with two entries left, index 2 is the new empty cell.
  void deleting_data() {
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<int>>("kept");  // old entry numbers left, in order
    QTest::newRow("the empty cell drops the last entry") << 3 << 2 << QList<int>{0, 1};
    QTest::newRow("the middle entry moves the rest down") << 1 << 1 << QList<int>{0, 2};
    QTest::newRow("the last entry") << 2 << 2 << QList<int>{0, 1};
  }
  void deleting() {
    QFETCH(int, selected);
    QFETCH(int, index);
    QFETCH(QList<int>, kept);
    PresetColours presets;
    Fill(presets, 3);
    // The copy keeps the old numbering, since deleting shifts the live list. For kept {0, 2}, new
    // entry 1 must equal old entry 2, which is (6, 4, 7).
    PresetColours before = presets;
    TPresetForm form(presets);
    Click(form, selected);
    form.BtnDelete->click();
    QCOMPARE(presets.count(), 2);
    QCOMPARE(form.presetIndex(), index);
    for (int i = 0; i < kept.size(); ++i) {
      QCOMPARE(Entry(presets, i), Entry(before, kept[i]));
      QCOMPARE(CellColour(form, i), Entry(before, kept[i]));
    }
    QVERIFY(IsEmptyCell(form, 3));
    // An index equal to the count is the empty cell, which has no entry to compare the spin edits
    // with.
    if (index < presets.count()) {
      QCOMPARE(Spins(form), Entry(presets, index));
    }
  }

  void deletingFromAnEmptyListOnlyBeeps() {
    // The prompter is not handed to the form but still receives its beep, so it has to exist
    // before the click. Comparing the whole vector also rules out a second beep.
    ScriptedPrompter prompter;
    PresetColours presets;
    TPresetForm form(presets);
    form.BtnDelete->click();
    QCOMPARE(prompter.beeps, std::vector<BeepKind>{BeepKind::Exclamation});
    QCOMPARE(presets.count(), 0);
    QCOMPARE(form.presetIndex(), 0);
  }

  void clearEmptiesTheListButKeepsTheSpinEdits() {
    PresetColours presets;
    Fill(presets, 5);
    TPresetForm form(presets);
    Click(form, 4);
    QCOMPARE(Spins(form), Entry(presets, 4));
    // Taken before the clearing, because entry 4 is gone afterwards.
    const QColor shown = Spins(form);
    form.BtnClr->click();
    QCOMPARE(presets.count(), 0);
    QCOMPARE(form.presetIndex(), 0);
    QCOMPARE(Spins(form), shown);
    for (int i = 1; i < 5; ++i) {
      QVERIFY(IsEmptyCell(form, i));
    }
  }

  void aFullGridTakesNoMoreEntries() {
    PresetColours presets;
    Fill(presets, 64);
    TPresetForm form(presets);
    // The point is past the grid, which ends at 8 * 33 = 264 and 8 * 31 = 248. Column 8 of row 8
    // would be cell 72; the selection is held at 63, the last entry.
    form.MainImgMouseDown(266, 252);
    QCOMPARE(form.presetIndex(), 63);
    // No empty cell is left to append to, so the edit changes entry 63 in place.
    form.SEBlue->setValue(99);
    QCOMPARE(presets.count(), 64);
    QCOMPARE(presets.entry(63).peBlue, 99);
  }

  void okHidesAndTellsTheWindow() {
    PresetColours presets;
    TPresetForm form(presets);
    int closed = 0;
    connect(&form, &TPresetForm::closed, [&closed] { ++closed; });
    // Starts at a value neither check expects, so a handler that was not called is noticed.
    int helped = -1;
    form.showHelp = [&helped](int context) { helped = context; };
    form.show();
    form.BtnHelp->click();
    QCOMPARE(helped, 5);
    form.BtnClr->setFocus();
    QTest::keyClick(&form, Qt::Key_F1);
    QCOMPARE(helped, 42);
    form.BtnOk->click();
    QVERIFY(!form.isVisible());
    QCOMPARE(closed, 1);
  }

  void systemColoursForARun() {
    PresetColours presets;
    Fill(presets, 10);
    {
      SystemColoursForRun run(presets, true);
      // The 20 system colours go behind the user's ten, at 10 to 29, and leave again when the
      // scope ends.
      QCOMPARE(presets.count(), 30);
      QCOMPARE(Entry(presets, 10), QColor(0, 0, 0));
      QCOMPARE(Entry(presets, 11), QColor(128, 0, 0));
      QCOMPARE(Entry(presets, 29), QColor(160, 160, 164));
    }
    QCOMPARE(presets.count(), 10);
    Fill(presets, 64);
    SystemColoursForRun full(presets, true);
    // The run may go past the 64 entries the grid can show: 64 + 20 = 84.
    QCOMPARE(presets.count(), 84);
    full.Restore();
    // A second call must not cut into the user's own entries.
    full.Restore();
    QCOMPARE(presets.count(), 64);
  }

  // The colour under a point, counted from the top-left: the pixel rows are
  // bottom-up. Each image is 9 × 2 with its top row holding the bytes that
  // follow, and the colour table entry i = (red 10 i, green 0, blue 1); the 8-bit table has 16 entries.
  void pixelColour_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("topRow");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("red");  // -1: ignored
    // Pixel 3 is in byte 3 / 2 = 1, which is 0x34; its low nibble 4 picks table entry 4, red 40.
    QTest::newRow("4 bits, odd x: low nibble") << 4 << QByteArray("\x12\x34\x56\x78\x90", 5) << 3 << 40;
    QTest::newRow("4 bits, even x: high nibble") << 4 << QByteArray("\x12\x34\x56\x78\x90", 5) << 2 << 30;
    QTest::newRow("4 bits, last pixel") << 4 << QByteArray("\x12\x34\x56\x78\x90", 5) << 8 << 90;
    // Pixel 1 is bit 6 of the first byte, the one bit set in 0x40, so the index is 1 and red is
    // 10.
    QTest::newRow("1 bit, bit 7 - x mod 8") << 1 << QByteArray("\x40\x80", 2) << 1 << 10;
    QTest::newRow("1 bit, second byte") << 1 << QByteArray("\x40\x80", 2) << 8 << 10;
    QTest::newRow("8 bits") << 8 << QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9) << 6 << 70;
    // Pixel 3 starts at byte 3 * 3 = 9, where the three distinct bytes are put; a wrong channel
    // order would return 1 or 2 as red.
    QTest::newRow("24 bits: blue, green, red") << 24 << QByteArray(27, '\x05').replace(9, 3, "\x01\x02\x03") << 3 << 3;
    // The width is 9, so x = 9 is the first column outside.
    QTest::newRow("outside the picture") << 8 << QByteArray(9, '\0') << 9 << -1;
    QTest::newRow("index past the table: black") << 8 << QByteArray(9, '\xF0') << 0 << 0;
  }
  void pixelColour() {
    QFETCH(int, bits);
    QFETCH(QByteArray, topRow);
    QFETCH(int, x);
    QFETCH(int, red);
    DibImage image = DibImage::create(9, 2, static_cast<std::uint16_t>(bits));
    QVERIFY(!image.empty());
    {
      DibLock lock(image);
      if (bits != 24) {
        // A count of 0 stands for the full table of the bit depth, while 16 at 8 bits leaves the
        // indices from 16 up without an entry.
        lock.header().biClrUsed = bits == 8 ? 16 : 0;
        for (std::uint32_t i = 0; i < 16 && i < (1u << bits); ++i) {
          lock.table()[i] = RgbQuad{1, 0, static_cast<std::uint8_t>(10 * i), 0};
        }
      }
      // Rows are stored from the bottom up, so the top one of two begins one stride into the
      // pixels.
      std::memcpy(lock.pixels() + lock.stride(), topRow.constData(), static_cast<std::size_t>(topRow.size()));
    }
    const std::optional<RgbQuad> colour = DibPixelColour(image, x, 0);
    if (red < 0) {
      QVERIFY(!colour);
      // The left side is checked here too, and the return keeps the empty optional from being read
      // below.
      QVERIFY(!DibPixelColour(image, -1, 0));
      return;
    }
    QVERIFY(colour);
    QCOMPARE(int(colour->rgbRed), red);
    if (bits == 24) {
      QCOMPARE(int(colour->rgbBlue), 1);
      QCOMPARE(int(colour->rgbGreen), 2);
    }
  }
};

// Returns Qt Test's result for main to add to that of the other suite. The forms are widgets, so
// the QApplication must exist before this is called.
int RunPresetFormTests(int argc, char** argv) {
  PresetFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "preset_form_test.moc"
