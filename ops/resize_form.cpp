/*
 * Builds the resize dialog and keeps its four linked controls per axis (percent field and bar,
 * pixel field and bar) in step. A change to a field runs its handler, which sets the partner field
 * and, when CBSync is checked, the other axis; those changes run further handlers until a field
 * already holds the value it is given and emits nothing. Bars are updated with their signals
 * blocked. The starting size must be set before the dialog is shown, because showEvent derives
 * ranges and field values from it. The request is finally read from the pixel fields.
 */
#include "ops/resize_form.h"

#include "platform/prompt.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace huetrim {
namespace {

constexpr int kHelpContext = 2;
// The handlers of both axes share one depth counter. At this limit a handler returns before
// counting itself, so increments and decrements stay paired.
constexpr int kMaxDepth = 64;

// round(value × numerator ÷ denominator), ties to even, for a value that may
// be negative.
int RoundScaled(std::int64_t value, std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) {
    return 0;
  }
  // RoundDivEven takes unsigned values, so the sign is removed first and put back afterwards.
  // Rounding is therefore symmetric: 15 × 1 ÷ 10 gives 2 and -15 × 1 ÷ 10 gives -2.
  const bool negative = value < 0;
  const auto magnitude = static_cast<std::uint64_t>(negative ? -value : value) * static_cast<std::uint64_t>(numerator);
  const auto rounded = static_cast<std::int64_t>(RoundDivEven(magnitude, static_cast<std::uint64_t>(denominator)));
  const std::int64_t result = negative ? -rounded : rounded;
  // The percent field reaches INT_MAX, and that percentage of a 1000-pixel side is far beyond int;
  // clamping keeps the conversion in range, and the pixel field then limits the value to its own
  // maximum.
  return static_cast<int>(std::clamp<std::int64_t>(result, INT_MIN, INT_MAX));
}

QSlider* MakeTrack(const char* name, int minimum, int maximum, int tick, QWidget* parent) {
  auto* track = new QSlider(Qt::Horizontal, parent);
  track->setObjectName(QString::fromLatin1(name));
  track->setRange(minimum, maximum);
  track->setTickPosition(QSlider::TicksBelow);
  track->setTickInterval(tick);
  return track;
}

QSpinBox* MakeSpin(const char* name, int minimum, int maximum, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(QString::fromLatin1(name));
  spin->setRange(minimum, maximum);
  // The fields correct one another; reacting to every keystroke would
  // rewrite a number while it is being typed.
  spin->setKeyboardTracking(false);
  return spin;
}

// A bar set from its field shows the field's value without writing back into
// any field: only a bar that the user moves changes the fields.
void ShowOnTrack(QSlider* track, int value) {
  // A bar limits a value to its own range: a field at 500 % puts the bar at 400. Without the
  // blocker, that 400 would be sent back and overwrite the field.
  const QSignalBlocker block(track);
  track->setValue(value);
}

}  // namespace

// The signals are connected last, so the initial ranges and check states set here run no handler.
// Real field values arrive in showEvent.
TResizeForm::TResizeForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TResizeForm"));
  setWindowTitle(tr("拡大縮小"));
  setProperty("helpContext", kHelpContext);  // F1 anywhere in the dialog

  RGBase = new QGroupBox(tr("基準"), this);
  RGBase->setObjectName(QStringLiteral("RGBase"));
  auto* percentRow = new QRadioButton(QStringLiteral("%"), RGBase);
  percentRow->setObjectName(QStringLiteral("RGBase0"));
  auto* pixelRow = new QRadioButton(tr("ﾄﾞｯﾄ"), RGBase);
  pixelRow->setObjectName(QStringLiteral("RGBase1"));
  baseGroup_ = new QButtonGroup(this);
  // The button ids are the base codes that base() returns and request() passes on.
  baseGroup_->addButton(percentRow, 0);
  baseGroup_->addButton(pixelRow, 1);
  pixelRow->setChecked(true);

  // The negative minimum lets a negative entry reach percentChanged, which beeps and sets it to 0.
  percent_[kWidth] = MakeSpin("SEWidthP", -999999, INT_MAX, RGBase);
  percent_[kHeight] = MakeSpin("SEHeightP", -999999, INT_MAX, RGBase);
  percentTrack_[kWidth] = MakeTrack("TBWidthP", 0, 400, 50, RGBase);
  percentTrack_[kHeight] = MakeTrack("TBHeightP", 0, 400, 50, RGBase);
  pixels_[kWidth] = MakeSpin("SEWidth", 0, static_cast<int>(kResizeValueMax), RGBase);
  pixels_[kHeight] = MakeSpin("SEHeight", 0, static_cast<int>(kResizeValueMax), RGBase);
  // A provisional range; showEvent replaces it with 1 to twice the starting size.
  pixelTrack_[kWidth] = MakeTrack("TBWidth", 1, 2, 1, RGBase);
  pixelTrack_[kHeight] = MakeTrack("TBHeight", 1, 2, 1, RGBase);

  auto* grid = new QGridLayout(RGBase);
  grid->addWidget(new QLabel(tr("横"), RGBase), 0, 1, 1, 2, Qt::AlignCenter);
  grid->addWidget(new QLabel(tr("縦"), RGBase), 0, 3, 1, 2, Qt::AlignCenter);
  grid->addWidget(percentRow, 1, 0);
  grid->addWidget(percent_[kWidth], 1, 1);
  grid->addWidget(percentTrack_[kWidth], 1, 2);
  grid->addWidget(percent_[kHeight], 1, 3);
  grid->addWidget(percentTrack_[kHeight], 1, 4);
  grid->addWidget(pixelRow, 2, 0);
  grid->addWidget(pixels_[kWidth], 2, 1);
  grid->addWidget(pixelTrack_[kWidth], 2, 2);
  grid->addWidget(pixels_[kHeight], 2, 3);
  grid->addWidget(pixelTrack_[kHeight], 2, 4);

  CBSync = new QCheckBox(tr("縦横比連動"), this);
  CBSync->setObjectName(QStringLiteral("CBSync"));
  CBSync->setChecked(true);
  CBJoint = new QCheckBox(tr("一斉変換"), this);
  CBJoint->setObjectName(QStringLiteral("CBJoint"));

  BtnOk = new QPushButton(tr("了解"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setDefault(true);
  BtnCancel = new QPushButton(tr("取消"), this);
  BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
  BtnHelp = new QPushButton(tr("ﾍﾙﾌﾟ(&H)"), this);
  BtnHelp->setObjectName(QStringLiteral("BtnHelp"));

  auto* checks = new QHBoxLayout;
  checks->addWidget(CBSync);
  checks->addWidget(CBJoint);
  checks->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(BtnOk);
  buttons->addWidget(BtnCancel);
  buttons->addWidget(BtnHelp);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(RGBase);
  layout->addLayout(checks);
  layout->addLayout(buttons);

  for (const Axis axis : {kWidth, kHeight}) {
    connect(percent_[axis], &QSpinBox::valueChanged, this, [this, axis] { percentChanged(axis); });
    connect(pixels_[axis], &QSpinBox::valueChanged, this, [this, axis] { pixelsChanged(axis); });
    connect(percentTrack_[axis], &QSlider::valueChanged, this, [this, axis] { percentTrackChanged(axis); });
    connect(pixelTrack_[axis], &QSlider::valueChanged, this, [this, axis] { pixelTrackChanged(axis); });
  }
  // OK goes through BtnOkClick rather than straight to accept(), so that a zero percentage can
  // keep the dialog open.
  connect(BtnOk, &QPushButton::clicked, this, &TResizeForm::BtnOkClick);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnHelp, &QPushButton::clicked, this, [this] { emit helpRequested(kHelpContext); });
}

void TResizeForm::setStartingSize(int width, int height) {
  // At least 1, because the size divides in the percent calculation and sets the upper end of the
  // pixel bar. The fields are not touched until the dialog is next shown.
  startWidth_ = std::max(width, 1);
  startHeight_ = std::max(height, 1);
}

void TResizeForm::setMethod(int method) {
  // Values other than 1 select method 0.
  method_ = method == 1 ? 1 : 0;
  setWindowTitle(method_ == 0 ? tr("速度優先拡縮の指定") : tr("品質優先拡縮の指定"));
}

int TResizeForm::base() const {
  return baseGroup_->checkedId() == 0 ? 0 : 1;
}
void TResizeForm::setBase(int base) {
  baseGroup_->button(base == 0 ? 0 : 1)->setChecked(true);
}
bool TResizeForm::sync() const {
  return CBSync->isChecked();
}
bool TResizeForm::joint() const {
  return CBJoint->isChecked();
}
int TResizeForm::widthPixels() const {
  return pixels_[kWidth]->value();
}
int TResizeForm::heightPixels() const {
  return pixels_[kHeight]->value();
}
int TResizeForm::widthPercent() const {
  return percent_[kWidth]->value();
}
int TResizeForm::heightPercent() const {
  return percent_[kHeight]->value();
}

ResizeRequest TResizeForm::request() const {
  // The pixel counts are passed even for base 0, which keeps more precision than the whole
  // percentages shown: 333 of 1000 pixels becomes 2131 units of 1/6400, whereas 33 % would be
  // 2112.
  return ResizeRequestFromDialog(method_, base(), widthPixels(), heightPixels(), startWidth_, startHeight_);
}

std::optional<ResizeRequest> TResizeForm::run(int width, int height, int method) {
  // Must precede exec(), whose showEvent reads the size.
  setStartingSize(width, height);
  setMethod(method);
  if (exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return request();
}

void TResizeForm::showEvent(QShowEvent* event) {
  // Restored after being minimised: the fields keep what the user typed.
  if (event->spontaneous()) {
    QDialog::showEvent(event);
    return;
  }
  CBJoint->setChecked(shiftHeld ? shiftHeld() : QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier));
  for (const Axis axis : {kWidth, kHeight}) {
    const int s = start(axis);
    // Changing the range can move the bar's value, which would otherwise write into the pixel
    // field during the reset.
    const QSignalBlocker block(pixelTrack_[axis]);
    pixelTrack_[axis]->setRange(1, 2 * s);
    // A quarter of the size rounded up, so never 0: size 1 gives 1, size 10 gives 3.
    pixelTrack_[axis]->setTickInterval((s + 3) / 4);
  }
  for (const Axis axis : {kWidth, kHeight}) {
    pixels_[axis]->setValue(start(axis));
  }
  for (const Axis axis : {kWidth, kHeight}) {
    // A pixel field that already equals the new starting size emits nothing and leaves its
    // percentage stale. After 50 % of 200, reopening with size 100 finds 100 pixels in place but
    // still 50 %.
    percent_[axis]->setValue(100);
  }
  // For a field that already held its value, no handler moved its bar.
  for (const Axis axis : {kWidth, kHeight}) {
    ShowOnTrack(pixelTrack_[axis], start(axis));
    ShowOnTrack(percentTrack_[axis], 100);
  }
  QDialog::showEvent(event);
}

void TResizeForm::percentChanged(Axis axis) {
  if (depth_ >= kMaxDepth) {
    return;
  }
  ++depth_;
  const int p = percent_[axis]->value();
  if (p < 0) {
    Beep(BeepKind::Exclamation);
    // This change runs the handler again with 0, and that nested call updates the pixels, the bar
    // and the linked axis.
    percent_[axis]->setValue(0);
  } else {
    const int s = start(axis);
    // Pixels that already round to this percentage are kept. With a start of 1000, entering 333
    // pixels sets 33 %; without this test, that 33 % would turn the 333 into 330.
    if (p != RoundScaled(pixels_[axis]->value(), 100, s)) {
      pixels_[axis]->setValue(RoundScaled(p, s, 100));
    }
    // The field may have snapped to what the rounded pixel count gives.
    const int now = percent_[axis]->value();
    // Setting the pixels may have changed the percentage: with a start of 30, going from 100 to 51
    // % gives 15 pixels, whose handler sets 50 %.
    ShowOnTrack(percentTrack_[axis], now);
    if (CBSync->isChecked()) {
      const Axis other = axis == kWidth ? kHeight : kWidth;
      // The other axis works out its own pixels from this percentage and, being linked too, passes
      // its resulting percentage back.
      percent_[other]->setValue(now);
      ShowOnTrack(percentTrack_[other], percent_[other]->value());
    }
  }
  --depth_;
}

void TResizeForm::pixelsChanged(Axis axis) {
  if (depth_ >= kMaxDepth) {
    return;
  }
  ++depth_;
  const int px = pixels_[axis]->value();
  // Runs percentChanged, which finds that the pixels match and leaves them alone.
  percent_[axis]->setValue(RoundScaled(px, 100, start(axis)));
  ShowOnTrack(pixelTrack_[axis], px);
  ShowOnTrack(percentTrack_[axis], percent_[axis]->value());
  if (CBSync->isChecked()) {
    const Axis other = axis == kWidth ? kHeight : kWidth;
    percent_[other]->setValue(percent_[axis]->value());
  }
  --depth_;
}

void TResizeForm::percentTrackChanged(Axis axis) {
  if (depth_ >= kMaxDepth) {
    return;
  }
  ++depth_;
  // Only the percent field is set; its handler carries the change to the pixels and the linked
  // axis.
  percent_[axis]->setValue(percentTrack_[axis]->value());
  --depth_;
}

void TResizeForm::pixelTrackChanged(Axis axis) {
  if (depth_ >= kMaxDepth) {
    return;
  }
  ++depth_;
  // As if the number had been typed: pixelsChanged derives the percentage from it.
  pixels_[axis]->setValue(pixelTrack_[axis]->value());
  ShowOnTrack(percentTrack_[axis], percent_[axis]->value());
  --depth_;
}

void TResizeForm::BtnOkClick() {
  // Whole percentages are tested, not pixels, so 4 of 1000 pixels rounds to 0 % and is refused
  // with a beep, leaving the dialog open.
  if (percent_[kWidth]->value() > 0 && percent_[kHeight]->value() > 0) {
    accept();
  } else {
    Beep(BeepKind::Exclamation);
  }
}

}  // namespace huetrim
