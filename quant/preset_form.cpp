/*
 * Runs an editor in which a click picks a cell of a grid, and the spin edits, track bars or
 * TakeColour set the colour there. These inputs end in SEChanged, which writes straight into the
 * shared PresetColours, so closing the window has nothing left to save. Cells are painted into an
 * off-screen canvas, and update() then has the widget copy it to the screen. The selection frame
 * covers part of its cell, so a cell is redrawn to remove the frame, and the frame is drawn last.
 * suppress_ keeps values set by the program from being stored as edits.
 */
#include "quant/preset_form.h"

#include "platform/prompt.h"

#include <QCursor>
#include <QFrame>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <array>

namespace huetrim {
namespace {

constexpr int kColumns = 8;
constexpr int kLastCell = kColumns * kColumns - 1;

// The outline a Windows Rectangle(left, top, right, bottom) draws with a
// one-pixel pen: the pixels left … right − 1 and top … bottom − 1.
void Outline(QPainter& painter, int left, int top, int right, int bottom) {
  // drawRect with a one-pixel pen covers one pixel more than the rectangle's width and height: a
  // cell 33 wide at 0 is passed as width 32 and paints columns 0 to 32.
  if (right - left >= 1 && bottom - top >= 1) {
    painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
  }
}

// The empty-cell pattern: a white diagonal cross on black.
void Hatch(QPainter& painter, const QRect& r) {
  // A pattern brush paints just its lines, so the black has to go down first.
  painter.fillRect(r, Qt::black);
  painter.fillRect(r, QBrush(Qt::white, Qt::DiagCrossPattern));
}

// The frame reaches two pixels beyond inner, as thick as its line, so a picture placed on inner
// hides none of it. Create it before that picture: later siblings lie on top and get the clicks.
QFrame* Lowered(QWidget* parent, const QRect& inner) {
  auto* frame = new QFrame(parent);
  frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  frame->setLineWidth(2);
  frame->setGeometry(inner.adjusted(-2, -2, 2, 2));
  return frame;
}

}  // namespace

TPresetImage::TPresetImage(QWidget* parent, QSize size) : QWidget(parent), canvas(size, QImage::Format_RGB32) {
  canvas.fill(Qt::white);
  setFixedSize(size);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPresetImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, canvas);
}

void TPresetImage::mousePressEvent(QMouseEvent* event) {
  if (onMouseDown) {
    const QPoint p = event->position().toPoint();
    onMouseDown(p.x(), p.y());
  }
}

TPresetForm::TPresetForm(PresetColours& presets, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      presets_(presets) {
  setObjectName(QStringLiteral("PresetForm"));
  setWindowTitle(tr("Hue Trimmer [プリセットの設定]"));
  setModal(false);
  setFixedSize(420, 282);
  setProperty("helpContext", 5);  // F1 anywhere in the window
  setProperty("centreOnScreen", true);

  const QRect grid(10, 12, 267, 253);
  Lowered(this, grid);
  MainImg = new TPresetImage(this, grid.size());
  MainImg->setObjectName(QStringLiteral("MainImg"));
  MainImg->move(grid.topLeft());
  MainImg->setProperty("helpContext", 40);
  MainImg->onMouseDown = [this](int x, int y) { MainImgMouseDown(x, y); };

  const QRect swatch(298, 12, 47, 47);
  Lowered(this, swatch);
  NowImg = new TPresetImage(this, swatch.size());
  NowImg->setObjectName(QStringLiteral("NowImg"));
  NowImg->move(swatch.topLeft());

  struct Component {
    const char* letter;
    const char* spinName;
    const char* barName;
    int step;
    QSpinBox** spin;
    QSlider** bar;
  };
  const std::array<Component, 3> components = {{
      {"R", "SERed", "TBRed", 1, &SERed, &TBRed},
      {"G", "SEGreen", "TBGreen", 8, &SEGreen, &TBGreen},
      {"B", "SEBlue", "TBBlue", 8, &SEBlue, &TBBlue},
  }};
  int y = 70;
  for (const Component& c : components) {
    auto* letter = new QLabel(QLatin1String(c.letter), this);
    letter->setGeometry(292, y, 16, 22);
    auto* spin = new QSpinBox(this);
    spin->setObjectName(QLatin1String(c.spinName));
    spin->setRange(0, 255);
    spin->setValue(255);
    spin->setSingleStep(c.step);
    spin->setGeometry(310, y, 66, 22);
    auto* bar = new QSlider(Qt::Horizontal, this);
    bar->setObjectName(QLatin1String(c.barName));
    bar->setRange(0, 255);
    bar->setValue(255);
    bar->setPageStep(16);
    bar->setTickInterval(64);
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setGeometry(288, y + 22, 124, 26);
    *c.spin = spin;
    *c.bar = bar;
    y += 50;
  }
  // Connected after the starting values are set: a setValue(255) heard by SEChanged would already
  // write an entry into the list, before all the controls exist.
  for (QSpinBox* spin : {SERed, SEGreen, SEBlue}) {
    connect(spin, &QSpinBox::valueChanged, this, [this, spin] { SEChanged(spin); });
  }
  // A track bar sets its spin edit, which runs SEChanged.
  connect(TBRed, &QSlider::valueChanged, this, [this](int v) { SERed->setValue(v); });
  connect(TBGreen, &QSlider::valueChanged, this, [this](int v) { SEGreen->setValue(v); });
  connect(TBBlue, &QSlider::valueChanged, this, [this](int v) { SEBlue->setValue(v); });

  auto button = [this](const QString& text, const char* name, const QRect& r) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(r);
    b->setAutoDefault(false);
    return b;
  };
  BtnDelete = button(tr("削除"), "BtnDelete", QRect(288, 222, 60, 24));
  BtnDelete->setProperty("helpContext", 41);
  BtnClr = button(tr("クリア"), "BtnClr", QRect(352, 222, 60, 24));
  BtnClr->setProperty("helpContext", 42);
  BtnOk = button(tr("了解"), "BtnOk", QRect(288, 250, 60, 24));
  BtnOk->setDefault(true);
  BtnHelp = button(tr("ﾍﾙﾌﾟ(&H)"), "BtnHelp", QRect(352, 250, 60, 24));
  connect(BtnDelete, &QPushButton::clicked, this, &TPresetForm::BtnDeleteClick);
  connect(BtnClr, &QPushButton::clicked, this, &TPresetForm::BtnClrClick);
  connect(BtnOk, &QPushButton::clicked, this, &TPresetForm::BtnOkClick);
  connect(BtnHelp, &QPushButton::clicked, this, &TPresetForm::BtnHelpClick);

  FormCreate();
}

void TPresetForm::FormCreate() {
  // Whole pixels per cell: 267 / 8 = 33 and 253 / 8 = 31. That leaves 3 columns and 5 rows of
  // pixels outside the cells, which MainImgMouseDown has to clamp.
  cellWidth_ = MainImg->width() / kColumns;
  cellHeight_ = MainImg->height() / kColumns;
  FillHatch();
  // The list may already hold colours (the editor is made once, the list
  // outlives it); show them.
  for (int i = 0; i < presets_.count() && i <= kLastCell; ++i) {
    DrawFilled(i);
  }
  DrawFrame(PresetIndex);
  ShowSwatch();
}

QRect TPresetForm::CellRect(int i) const {
  return {(i % kColumns) * cellWidth_, (i / kColumns) * cellHeight_, cellWidth_, cellHeight_};
}

void TPresetForm::DrawFilled(int i) {
  const QRect r = CellRect(i);
  const PaletteEntry& e = presets_.entry(i);
  QPainter painter(&MainImg->canvas);
  painter.fillRect(r, QColor(e.peRed, e.peGreen, e.peBlue));
  painter.setPen(Qt::black);
  Outline(painter, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  MainImg->update(r);
}

void TPresetForm::DrawEmpty(int i) {
  if (i > kLastCell) {
    return;  // a full grid has no empty cell
  }
  const QRect r = CellRect(i);
  QPainter painter(&MainImg->canvas);
  Hatch(painter, r);
  painter.setPen(Qt::black);
  Outline(painter, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  MainImg->update(r);
}

void TPresetForm::DrawFrame(int i) {
  const QRect r = CellRect(i);
  const int left = r.left();
  const int top = r.top();
  const int right = left + r.width();
  const int bottom = top + r.height();
  QPainter painter(&MainImg->canvas);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(Qt::white);
  // A white ring with a black one inside it shows on light and dark colours alike. Both stop short
  // of the right and bottom edges, where the cell's own black outline stays.
  Outline(painter, left, top, right - 1, bottom - 1);
  painter.setPen(Qt::black);
  Outline(painter, left + 1, top + 1, right - 2, bottom - 2);
  MainImg->update(r);
}

void TPresetForm::FillHatch() {
  QPainter painter(&MainImg->canvas);
  Hatch(painter, MainImg->canvas.rect());
  // Every cell outlined, as an empty cell is, so the grid shows its cells.
  painter.setPen(Qt::black);
  for (int i = 0; i <= kLastCell; ++i) {
    const QRect r = CellRect(i);
    Outline(painter, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  }
  MainImg->update();
}

void TPresetForm::ShowSwatch() {
  NowImg->canvas.fill(QColor(SERed->value(), SEGreen->value(), SEBlue->value()));
  NowImg->update();
}

void TPresetForm::ShowEntry(int i) {
  const PaletteEntry& e = presets_.entry(i);
  // Each setValue that changes a spin edit runs SEChanged. Without the flag it would store the new
  // red with the old green and blue into the selected entry, the very one e refers to.
  suppress_ = true;
  SERed->setValue(e.peRed);
  SEGreen->setValue(e.peGreen);
  SEBlue->setValue(e.peBlue);
  // The track bars follow, so both show the entry.
  TBRed->setValue(e.peRed);
  TBGreen->setValue(e.peGreen);
  TBBlue->setValue(e.peBlue);
  suppress_ = false;
  ShowSwatch();
}

void TPresetForm::MainImgMouseDown(int x, int y) {
  if (cellWidth_ <= 0 || cellHeight_ <= 0) {
    return;
  }
  // A click right of the last column counts as column 7; y = 250 gives row 8 and so an index from
  // 64 on, which the next line lowers.
  int i = std::max(0, y / cellHeight_) * kColumns + std::clamp(x / cellWidth_, 0, kColumns - 1);
  // Cells past the entries select the empty one: with 5 entries a click on cell 20 selects cell 5.
  // With 64 entries there is no empty cell, and kLastCell is the bound.
  i = std::min({i, presets_.count(), kLastCell});
  if (i == PresetIndex) {
    return;
  }
  if (PresetIndex < presets_.count()) {
    DrawFilled(PresetIndex);
  } else {
    DrawEmpty(presets_.count());
  }
  PresetIndex = i;
  if (i < presets_.count()) {
    ShowEntry(i);
  }
  DrawFrame(i);
}

void TPresetForm::SEChanged(QSpinBox* sender) {
  if (suppress_) {
    return;
  }
  const std::pair<QSpinBox*, QSlider*> pairs[] = {{SERed, TBRed}, {SEGreen, TBGreen}, {SEBlue, TBBlue}};
  for (const auto& [spin, bar] : pairs) {
    // nullptr stands for all three, as TakeColour needs. Setting the bar sets the spin edit in
    // turn, but to the value it already has, which emits no signal and ends the loop.
    if (sender == nullptr || sender == spin) {
      if (spin->value() < 0) {
        spin->setValue(0);
      }
      bar->setValue(spin->value());
    }
  }
  // Selecting the empty cell adds nothing; the first colour set there does, and the list grows by
  // one.
  if (PresetIndex >= presets_.count()) {
    presets_.setCount(PresetIndex + 1);
  }
  presets_.entry(PresetIndex) =
      PaletteEntry{static_cast<std::uint8_t>(SERed->value()), static_cast<std::uint8_t>(SEGreen->value()),
                   static_cast<std::uint8_t>(SEBlue->value()), 0};
  ShowEntry(PresetIndex);
  DrawFilled(PresetIndex);
  DrawFrame(PresetIndex);
}

void TPresetForm::TakeColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  suppress_ = true;
  SERed->setValue(red);
  SEGreen->setValue(green);
  SEBlue->setValue(blue);
  suppress_ = false;
  // One call stores the three parts together. It is also needed when the colour equals what the
  // spin edits show, since setValue then emits nothing.
  SEChanged(nullptr);
}

void TPresetForm::BtnDeleteClick() {
  const int count = presets_.count();
  if (count == 0) {
    Beep(BeepKind::Exclamation);
    return;
  }
  for (int i = PresetIndex; i + 1 < count; ++i) {
    presets_.entry(i) = presets_.entry(i + 1);
  }
  for (int i = PresetIndex; i <= count - 2; ++i) {
    DrawFilled(i);
  }
  // With the empty cell selected the last entry goes: with 3 entries and PresetIndex 3 the loops
  // above do nothing, the index drops to 2, and cell 2 becomes the empty cell and stays selected.
  if (PresetIndex == count) {
    DrawEmpty(PresetIndex);
    --PresetIndex;
  }
  presets_.setCount(count - 1);
  // The old last cell is now the empty one. The frame comes after it, because both may fall on the
  // same cell.
  DrawEmpty(presets_.count());
  DrawFrame(PresetIndex);
  if (PresetIndex < presets_.count()) {
    ShowEntry(PresetIndex);
  }
}

void TPresetForm::BtnClrClick() {
  PresetIndex = 0;
  presets_.setCount(0);
  FillHatch();
  DrawFrame(0);
}

void TPresetForm::BtnOkClick() {
  close();
}

void TPresetForm::BtnHelpClick() {
  if (showHelp) {
    showHelp(5);
  }
}

void TPresetForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_F1) {
    QDialog::keyPressEvent(event);
    return;
  }
  auto contextOf = [this](QWidget* w) {
    // Climbs from the widget to the nearest one with a help number and stops below the form, so 0
    // means that no control on the way has a topic of its own.
    for (; w != nullptr && w != this; w = w->parentWidget()) {
      if (const QVariant context = w->property("helpContext"); context.isValid()) {
        return context.toInt();
      }
    }
    return 0;
  };
  int context = contextOf(focusWidget());
  if (context == 0) {
    context = contextOf(childAt(mapFromGlobal(QCursor::pos())));
  }
  if (showHelp) {
    showHelp(context != 0 ? context : 5);
  }
}

void TPresetForm::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A spontaneous hide comes from the window system, as when the window is minimised; the editor
  // is still open then, so closed() is not sent.
  if (!event->spontaneous()) {
    emit closed();
  }
}

void TPresetForm::showEvent(QShowEvent* event) {
  // Centred on the first showing only; later ones keep the place the user moved it to.
  if (!placed_) {
    placed_ = true;
    if (QScreen* s = screen()) {
      const QRect area = s->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  }
  QDialog::showEvent(event);
}

}  // namespace huetrim
