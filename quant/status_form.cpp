/*
 * Shows a colour reduction's progress and hands the user's wish to stop back to the engine.
 * Progress drives the window: the start phase resets it and starts the timer, each working phase
 * sets the gauge's range, and the finish phase closes it. Each call also processes pending events,
 * which lets the timer, the stop button and Esc work while the engine is busy. TimerTimer reads
 * the phase and start times that Progress stored, so it relies on a start call having come first.
 * Button, Esc and window close all end in closeEvent, whose flag Progress returns as 1.
 */
#include "quant/status_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace huetrim {
namespace {

// This and the three captions below are looked up on each call, so they follow the translator
// installed at that moment. Free functions have no tr(), so the context is spelled out; it has to
// stay the class's qualified name to share its translations.
QString UsedCaption() {
  return QCoreApplication::translate("huetrim::TStatusForm", "使用色数：");
}
QString MemoryCaption() {
  return QCoreApplication::translate("huetrim::TStatusForm", "メモリ使用率：");
}
QString NowCaption() {
  return QCoreApplication::translate("huetrim::TStatusForm", "経過時間：");
}
QString TotalCaption() {
  return QCoreApplication::translate("huetrim::TStatusForm", "合計時間：");
}

// Counts whole seconds from the first call, which itself gives 0. The origin is arbitrary, so the
// results are useful only as differences.
std::int64_t SteadySeconds() {
  static QElapsedTimer started = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return started.elapsed() / 1000;
}

// A gauge in the manner of the classic one: a blue bar on white with the
// percentage in the middle, white where the bar lies under it and black
// elsewhere, so it stays readable at any position.
class BlueGauge : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    painter.setPen(QColor(0x80, 0x80, 0x80));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.fillRect(inner, Qt::white);
    // 64-bit, because the products below can outgrow an int: position 30,000,000 times 100 is
    // already 3,000,000,000.
    const std::int64_t span = static_cast<std::int64_t>(maximum()) - minimum();
    const std::int64_t done = static_cast<std::int64_t>(value()) - minimum();
    // With the 334-pixel gauge the inner width is 332, so value 1 of 3 gives a bar of 110 pixels
    // and the text "33%"; both divisions round down. An empty range gives 0 instead of dividing by
    // zero.
    const int barWidth =
        span > 0 ? static_cast<int>(inner.width() * std::clamp<std::int64_t>(done, 0, span) / span) : 0;
    const QRect bar(inner.left(), inner.top(), barWidth, inner.height());
    painter.fillRect(bar, QColor(0, 0, 255));
    const QString text =
        QString::number(span > 0 ? std::clamp<std::int64_t>(done, 0, span) * 100 / span : 0) + QLatin1Char('%');
    // The same text is drawn twice at the same place: black over the whole inside, then white
    // clipped to the bar, so a digit cut by the bar's edge changes colour in the middle.
    painter.setClipRect(inner);
    painter.setPen(Qt::black);
    painter.drawText(inner, Qt::AlignCenter, text);
    painter.setClipRect(bar);
    painter.setPen(Qt::white);
    painter.drawText(inner, Qt::AlignCenter, text);
  }
};

}  // namespace

// 59 gives "0:59" and 3599 gives "59:59". At 3600 m reaches 60 and the text becomes " 1:00", now
// hours and minutes, with the seconds dropped.
QString FormatElapsed(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const std::int64_t m = seconds / 60;
  QString text;
  if (m < 60) {
    text = QString::number(m) + QString::asprintf(":%.2d", static_cast<int>(seconds % 60));
  } else {
    text = QString::asprintf("%2lld:%.2d", static_cast<long long>(m / 60), static_cast<int>(m % 60));
  }
  return text.left(8);
}

// 262144 gives "256K" and 2097152, the count at 7 bits of precision, gives "2M".
QString PossibleColoursText(std::int32_t possible) {
  if (possible <= 262144) {
    return QString::number(possible / 1024) + QLatin1Char('K');
  }
  return QString::number(possible / 1048576) + QLatin1Char('M');
}

TStatusForm::TStatusForm(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      clock(SteadySeconds) {
  setObjectName(QStringLiteral("StatusForm"));
  setWindowTitle(tr("ステータス"));
  setProperty("helpAnchor", QStringLiteral("status-window"));  // the help topic F1 opens
  setProperty("centreOnScreen", true);
  setFixedSize(382, 244);

  const char* boxNames[] = {"CBqcount", "CBquant2", "CBAlloc", "CBTransform"};
  const QString captions[] = {tr("頻度検出"), tr("減色"), tr("割り当て"), tr("変換")};
  QCheckBox** boxes[] = {&CBqcount, &CBquant2, &CBAlloc, &CBTransform};
  for (int i = 0; i < 4; ++i) {
    auto* box = new QCheckBox(this);
    box->setObjectName(QLatin1String(boxNames[i]));
    box->setEnabled(false);  // display only
    box->setGeometry(24, 18 + 30 * i, 20, 20);
    auto* caption = new QLabel(captions[i], this);
    caption->setGeometry(48, 18 + 30 * i, 100, 20);
    *boxes[i] = box;
  }

  // The width is fixed at 210 pixels with no layout to stretch it, so a translated caption has to
  // leave room for the figures appended later.
  auto label = [this](const QString& text, const char* name, int y) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(160, y, 210, 20);
    return l;
  };
  Lblused = label(UsedCaption(), "Lblused", 18);
  Lblmemper = label(MemoryCaption(), "Lblmemper", 48);
  Lblnowtime = label(NowCaption(), "Lblnowtime", 78);
  LblTotaltime = label(TotalCaption(), "LblTotaltime", 108);

  Gauge = new BlueGauge(this);
  Gauge->setObjectName(QStringLiteral("Gauge"));
  Gauge->setGeometry(24, 146, 334, 24);
  Gauge->setRange(0, 100);
  Gauge->setValue(0);

  BtnStop = new QPushButton(tr("中止"), this);
  BtnStop->setObjectName(QStringLiteral("BtnStop"));
  BtnStop->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  BtnStop->setGeometry(146, 196, 90, 30);
  connect(BtnStop, &QPushButton::clicked, this, &TStatusForm::BtnStopClick);

  Timer = new QTimer(this);
  Timer->setObjectName(QStringLiteral("Timer"));
  Timer->setInterval(1000);
  connect(Timer, &QTimer::timeout, this, &TStatusForm::TimerTimer);
}

// The returned function holds a plain pointer to this window, so the window has to outlive it.
ProgressCallback TStatusForm::Callback() {
  return
      [this](std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t used, std::int32_t possible,
             std::int32_t percent) { return Progress(phase, position, maximum, used, possible, percent); };
}

// The start and finish phases have no row and give nullptr, which callers have to test for.
QCheckBox* TStatusForm::PhaseBox(int phase) const {
  switch (phase) {
    case qpCount:
      return CBqcount;
    case qpSelect:
      return CBquant2;
    case qpAllocate:
      return CBAlloc;
    case qpConvert:
      return CBTransform;
    default:
      return nullptr;
  }
}

std::int32_t TStatusForm::Progress(std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t used,
                                   std::int32_t possible, std::int32_t percent) {
  if (position == 0) {
    Lblnowtime->setText(NowCaption());
    if (phase == qpStart) {
      for (QCheckBox* box : {CBqcount, CBquant2, CBAlloc, CBTransform}) {
        box->setChecked(false);
      }
      Timer->start();
      Lblused->setText(UsedCaption());
      Lblmemper->setText(MemoryCaption());
      LblTotaltime->setText(TotalCaption());
      // Clears a stop left from an earlier run, which would otherwise end this one at its first
      // call.
      StopRequested = false;
      phase_ = qpStart;
      totalStart_ = clock();
      phaseStart_ = totalStart_;
      Gauge->setRange(0, 1);
      Gauge->setValue(0);
      show();
      raise();
    } else if (phase >= qpCount && phase <= qpConvert) {
      // The possible-colours text is kept from the opening count call and reused by the later
      // ones, giving for example "  1234/2M".
      if (phase == qpCount) {
        sizeText_ = PossibleColoursText(possible);
      }
      phase_ = phase;
      phaseStart_ = clock();
      // A maximum below 1 would turn the bar into a busy indicator.
      Gauge->setRange(0, std::max<std::int32_t>(maximum, 1));
      Gauge->setValue(0);
      // A phase counts as done when the next one begins. Setting the box outright also overrides
      // whatever state the blinking left it in.
      if (QCheckBox* previous = PhaseBox(phase - 1)) {
        previous->setChecked(true);
      }
    } else if (phase == qpFinish) {
      Timer->stop();
      close();
    }
  }
  // QProgressBar ignores a value outside its range, so a position past the maximum is clamped to
  // fill the bar instead of leaving it where it was.
  Gauge->setValue(std::clamp(position, Gauge->minimum(), Gauge->maximum()));
  if (phase == qpCount) {
    Lblused->setText(UsedCaption() + QString::asprintf("%6d", used) + QLatin1Char('/') + sizeText_);
    Lblmemper->setText(MemoryCaption() + QString::asprintf("%3d", percent) + QLatin1Char('%'));
  }
  emit progressed(phase, position);
  // Stop clicks and timer ticks are delivered in here, so the flag has to be read afterwards for a
  // click to count in this same call.
  QApplication::processEvents();
  return StopRequested ? 1 : 0;
}

void TStatusForm::TimerTimer() {
  if (QCheckBox* box = PhaseBox(phase_)) {
    box->setChecked(!box->isChecked());
  }
  const std::int64_t now = clock();
  Lblnowtime->setText(NowCaption() + FormatElapsed(now - phaseStart_));
  LblTotaltime->setText(TotalCaption() + FormatElapsed(now - totalStart_));
  repaint();
}

void TStatusForm::BtnStopClick() {
  close();
}

// Accepting the event hides the window at once, while the engine learns of the stop from the next
// value Progress returns.
void TStatusForm::closeEvent(QCloseEvent* event) {
  StopRequested = true;
  event->accept();
}

void TStatusForm::keyPressEvent(QKeyEvent* event) {
  // Esc is the stop button's key.
  if (event->key() == Qt::Key_Escape) {
    BtnStop->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TStatusForm::showEvent(QShowEvent* event) {
  // The position is worked out on each showing from the area that task bars leave free. A free
  // area of 1920 x 1080 at the origin has its centre at 959,539, which puts the 382 x 244 window
  // at 768,417.
  if (QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QWidget::showEvent(event);
}

}  // namespace huetrim
