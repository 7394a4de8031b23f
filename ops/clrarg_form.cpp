/*
 * Lets the user set input range, output range and gamma for all channels together or for R, G or B
 * alone, and try the result before accepting it. The tracks write into the settings_ entry that
 * channel_ selects, and drawGraph redraws the curve from that entry, so channel_ must be right
 * before a track is moved from code. A trial is computed from the document's image and kept in
 * trial_, while the display follows through the showImage signal. The document itself changes only
 * when the dialog is accepted. Undoing, cancelling or hiding shows the document again and drops
 * the trial.
 */
#include "ops/clrarg_form.h"

#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QVBoxLayout>

namespace huetrim {
namespace {

constexpr int kHelpContext = 3;
// An odd size gives pixels 0 to 128 with an exact middle at 64, so the quarter lines in drawGraph
// are evenly spaced.
constexpr int kGraphSize = 129;

QSlider* MakeLevelTrack(const char* name, Qt::Orientation orientation, QWidget* parent) {
  auto* track = new QSlider(orientation, parent);
  track->setObjectName(QString::fromLatin1(name));
  track->setRange(0, 255);
  track->setTickInterval(16);
  track->setPageStep(32);
  track->setTickPosition(orientation == Qt::Horizontal ? QSlider::TicksBelow : QSlider::TicksRight);
  if (orientation == Qt::Vertical) {
    // Position 0 at the top, as the output values grow upwards.
    track->setInvertedAppearance(true);
    // Up keys and the wheel would otherwise raise the position, which with 0 at the top moves the
    // handle down.
    track->setInvertedControls(true);
  }
  return track;
}

QPushButton* MakeButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

}  // namespace

TClrArgForm::TClrArgForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TClrArgForm"));
  setWindowTitle(tr("色調整"));
  setProperty("helpContext", kHelpContext);  // F1 anywhere in the dialog

  TCRGB = new QTabBar(this);
  TCRGB->setObjectName(QStringLiteral("TCRGB"));
  for (const char* tab : {"RGB", "R", "G", "B"}) {
    TCRGB->addTab(QString::fromLatin1(tab));
  }
  // Taking the focus on a click lets the gamma text be read before the
  // channel changes.
  TCRGB->setFocusPolicy(Qt::StrongFocus);

  auto* page = new QWidget(this);
  TBHorzMax = MakeLevelTrack("TBHorzMax", Qt::Horizontal, page);
  TBHorzMin = MakeLevelTrack("TBHorzMin", Qt::Horizontal, page);
  TBVertMax = MakeLevelTrack("TBVertMax", Qt::Vertical, page);
  TBVertMin = MakeLevelTrack("TBVertMin", Qt::Vertical, page);
  GraphImg = new QLabel(page);
  GraphImg->setObjectName(QStringLiteral("GraphImg"));
  GraphImg->setFixedSize(kGraphSize, kGraphSize);

  auto* gammaBox = new QGroupBox(tr("ガンマ値"), page);
  TBGamma = new QSlider(Qt::Horizontal, gammaBox);
  TBGamma->setObjectName(QStringLiteral("TBGamma"));
  TBGamma->setRange(kGammaMin, kGammaMax);
  TBGamma->setTickInterval(100);
  TBGamma->setPageStep(100);
  TBGamma->setTickPosition(QSlider::TicksBelow);
  TBGamma->setValue(kGammaInitial);
  EdGamma = new QLineEdit(QStringLiteral("1.00"), gammaBox);
  EdGamma->setObjectName(QStringLiteral("EdGamma"));
  EdGamma->setMaximumWidth(60);
  // eventFilter sees the field's keys and its loss of focus before the field does; it recognises
  // the field by comparing with EdGamma, which is set by now.
  EdGamma->installEventFilter(this);
  auto* gammaLayout = new QHBoxLayout(gammaBox);
  gammaLayout->addWidget(TBGamma);
  gammaLayout->addWidget(EdGamma);

  auto level = [page](const char* name) {
    auto* label = new QLabel(page);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    // Room for four digits keeps the grid from shifting as a number goes from one digit to three.
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("0000")));
    return label;
  };
  LblHorzMax = level("LblHorzMax");
  LblHorzMin = level("LblHorzMin");
  LblVertMax = level("LblVertMax");
  LblVertMin = level("LblVertMin");
  // Each number in the corner next to its track.
  auto* graphGrid = new QGridLayout;
  graphGrid->addWidget(LblVertMax, 0, 0);
  graphGrid->addWidget(TBHorzMax, 0, 1);
  graphGrid->addWidget(LblHorzMax, 0, 2);
  graphGrid->addWidget(TBVertMax, 1, 0);
  graphGrid->addWidget(GraphImg, 1, 1, Qt::AlignCenter);
  graphGrid->addWidget(TBVertMin, 1, 2);
  graphGrid->addWidget(LblHorzMin, 2, 0);
  graphGrid->addWidget(TBHorzMin, 2, 1);
  graphGrid->addWidget(LblVertMin, 2, 2);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addLayout(graphGrid);
  pageLayout->addWidget(gammaBox);

  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setRange(0, 1);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  BtnPreView = MakeButton(tr("試行(&P)"), "BtnPreView", this);
  BtnUndo = MakeButton(tr("戻す(&U)"), "BtnUndo", this);
  BtnOk = MakeButton(tr("了解"), "BtnOk", this);
  BtnOk->setDefault(true);
  BtnCancel = MakeButton(tr("取消"), "BtnCancel", this);
  BtnInit = MakeButton(tr("初期値"), "BtnInit", this);
  BtnHelp = MakeButton(tr("ﾍﾙﾌﾟ(&H)"), "BtnHelp", this);

  auto* left = new QVBoxLayout;
  left->addWidget(TCRGB);
  left->addWidget(page);
  left->addWidget(ProgressBar);
  auto* right = new QVBoxLayout;
  for (QPushButton* b : {BtnPreView, BtnUndo, BtnOk, BtnCancel, BtnInit, BtnHelp}) {
    right->addWidget(b);
  }
  right->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left);
  layout->addLayout(right);

  // The handlers are connected only after the tracks have their ranges and TBGamma its start
  // value, so nothing set above has written to settings_.
  connect(TBHorzMin, &QSlider::valueChanged, this, [this](int v) {
    settings_[static_cast<std::size_t>(channel_)].inLow = v;
    drawGraph();
  });
  connect(TBHorzMax, &QSlider::valueChanged, this, [this](int v) {
    settings_[static_cast<std::size_t>(channel_)].inHigh = v;
    drawGraph();
  });
  // The vertical tracks count downwards, so 255 − v turns a position into an output level:
  // TBVertMax at the bottom (255) gives outLow 0, and at position 55 it gives 200. TCRGBChange
  // applies the same formula the other way round, so the two must change together.
  connect(TBVertMax, &QSlider::valueChanged, this, [this](int v) {
    settings_[static_cast<std::size_t>(channel_)].outLow = 255 - v;
    drawGraph();
  });
  connect(TBVertMin, &QSlider::valueChanged, this, [this](int v) {
    settings_[static_cast<std::size_t>(channel_)].outHigh = 255 - v;
    drawGraph();
  });
  connect(TBGamma, &QSlider::valueChanged, this, &TClrArgForm::TBGammaChange);
  connect(EdGamma, &QLineEdit::returnPressed, this, &TClrArgForm::EdGammaExit);
  connect(TCRGB, &QTabBar::currentChanged, this, &TClrArgForm::TCRGBChange);
  connect(BtnPreView, &QPushButton::clicked, this, &TClrArgForm::BtnPreViewClick);
  connect(BtnUndo, &QPushButton::clicked, this, &TClrArgForm::BtnUndoClick);
  connect(BtnOk, &QPushButton::clicked, this, &TClrArgForm::BtnOkClick);
  connect(BtnCancel, &QPushButton::clicked, this, &TClrArgForm::reject);
  connect(BtnInit, &QPushButton::clicked, this, &TClrArgForm::BtnInitClick);
  connect(BtnHelp, &QPushButton::clicked, this, [this] { emit helpRequested(kHelpContext); });

  // Draws from settings_, not from the tracks; the level tracks still stand at 0 here and are
  // brought into step by showEvent.
  drawGraph();
}

void TClrArgForm::showEvent(QShowEvent* event) {
  // Restored after being minimised: the fields and the trial stay.
  if (event->spontaneous()) {
    QDialog::showEvent(event);
    return;
  }
  // All four entries are reset here because BtnInitClick further down resets only the one of the
  // current channel.
  settings_ = AdjustSettings{};
  trial_ = AdjustResult{};
  {
    // Going back to the first tab must not run TCRGBChange; channel_ is set by hand and
    // BtnInitClick then moves the tracks and draws once for the right channel.
    const QSignalBlocker block(TCRGB);
    TCRGB->setCurrentIndex(0);
  }
  channel_ = 0;
  BtnInitClick();
  QDialog::showEvent(event);
}

void TClrArgForm::hideEvent(QHideEvent* event) {
  // However the dialog went away, the display shows the document again;
  // minimised, it has not gone away.
  if (trial_ && !event->spontaneous()) {
    // accept and reject reach this point with trial_ already empty, so the document is not shown a
    // second time for them.
    showCurrent();
    trial_ = AdjustResult{};
  }
  QDialog::hideEvent(event);
}

bool TClrArgForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EdGamma) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const QString text = key->text();
      const bool shortcut = (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
      // Keys without text, such as the arrows, pass, as do Ctrl combinations. Paste can therefore
      // bring in any text, and "1.2.3" can be typed, so EdGammaExit still has to parse. The limit
      // of 0x80 shuts out full-width digits, which isDigit accepts.
      const bool passes = text.isEmpty() || shortcut || key->key() == Qt::Key_Backspace ||
                          key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape ||
                          key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab ||
                          (text.size() == 1 && (text[0].isDigit() && text[0].unicode() < 0x80)) ||
                          text == QLatin1String(".");
      if (!passes) {
        Beep(BeepKind::Default);
        return true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // A context menu or a switch to another window is not the end of the entry. Without this
      // test the warning from EdGammaExit could appear while the user is merely looking elsewhere.
      if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
        EdGammaExit();
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TClrArgForm::TCRGBChange(int index) {
  // The tab bar reports −1 when it has no current tab; the clamp keeps channel_ a valid index for
  // settings_ and the pens. It is set before the tracks move, since their handlers write to the
  // entry it selects.
  channel_ = std::clamp(index, 0, 3);
  const LevelSettings s = settings_[static_cast<std::size_t>(channel_)];
  TBVertMax->setValue(255 - s.outLow);
  TBVertMin->setValue(255 - s.outHigh);
  TBHorzMax->setValue(s.inHigh);
  TBHorzMin->setValue(s.inLow);
  TBGamma->setValue(s.gamma);
  EdGamma->setText(QString::fromStdString(FormatGamma(s.gamma)));
  drawGraph();
}

// Setting the text does not emit returnPressed, so the path from EdGammaExit through the track to
// here ends and does not loop.
void TClrArgForm::TBGammaChange(int position) {
  EdGamma->setText(QString::fromStdString(FormatGamma(position)));
  settings_[static_cast<std::size_t>(channel_)].gamma = position;
  drawGraph();
}

void TClrArgForm::EdGammaExit() {
  const QString text = EdGamma->text();
  const std::optional<int> gamma = ParseGammaText(text.trimmed().toStdString());
  if (!gamma) {
    // The track and the stored gamma keep their last good value, and the text stays as typed for
    // correction.
    Prompt(PromptIcon::Warning, tr("'%1' は正しい数値ではありません。").arg(text));
    return;
  }
  TBGamma->setValue(*gamma);
  // A track set to the value it already has emits nothing, so TBGammaChange would not tidy a
  // differently written equal number.
  EdGamma->setText(QString::fromStdString(FormatGamma(*gamma)));
}

void TClrArgForm::BtnInitClick() {
  TBVertMin->setValue(0);
  TBVertMax->setValue(255);
  TBHorzMin->setValue(0);
  TBHorzMax->setValue(255);
  TBGamma->setValue(kGammaInitial);
  // Tracks already at their start position emit no change, so the entry, the text and the graph
  // are set outright.
  settings_[static_cast<std::size_t>(channel_)] = LevelSettings{};
  EdGamma->setText(QStringLiteral("1.00"));
  drawGraph();
}

void TClrArgForm::drawGraph() {
  const LevelSettings& shown = settings_[static_cast<std::size_t>(channel_)];
  LblHorzMin->setText(QString::number(shown.inLow));
  LblHorzMax->setText(QString::number(shown.inHigh));
  LblVertMax->setText(QString::number(shown.outLow));
  LblVertMin->setText(QString::number(shown.outHigh));
  const int wd = kGraphSize;
  const int hg = kGraphSize;
  graph_ = QImage(wd, wd, QImage::Format_RGB32);
  graph_.fill(Qt::white);
  QPainter painter(&graph_);
  painter.setPen(QColor(128, 128, 128));
  // Integer division puts the lines at 129 / 4 = 32, 258 / 4 = 64 and 387 / 4 = 96.
  for (int q = 1; q <= 3; ++q) {
    painter.drawLine(q * wd / 4, 0, q * wd / 4, wd);
    painter.drawLine(0, q * wd / 4, wd, q * wd / 4);
  }
  static const QColor kPens[4] = {QColor(0, 0, 0), QColor(255, 0, 0), QColor(0, 128, 0), QColor(0, 0, 255)};
  painter.setPen(kPens[channel_]);
  const auto curve = GraphCurve(settings_[static_cast<std::size_t>(channel_)], wd, hg);
  // Joins each point to the one before it; with fewer than two points nothing is drawn.
  for (std::size_t i = 1; i < curve.size(); ++i) {
    painter.drawLine(curve[i - 1].x, curve[i - 1].y, curve[i].x, curve[i].y);
  }
  painter.end();
  GraphImg->setPixmap(QPixmap::fromImage(graph_));
}

AdjustResult TClrArgForm::compute() {
  // Without an image the empty result comes back with no warning; callers test the result and
  // stop.
  if (image_ == nullptr || image_->empty()) {
    return {};
  }
  const WaitCursor busy;
  AdjustResult result =
      ComputeAdjustment(image_->info(), image_->bits(), settings_, [this](std::int32_t position, std::int32_t maximum) {
        // The maximum is known only once the computation reports it, so the range is set on the
        // first report and whenever it changes.
        if (ProgressBar->maximum() != maximum) {
          ProgressBar->setRange(0, maximum);
        }
        // QProgressBar ignores a value outside its range, so an overshoot is cut to a full bar.
        ProgressBar->setValue(std::min(position, maximum));
        // The event loop does not run during the computation; repaint draws at once and lets no
        // clicks in.
        ProgressBar->repaint();
      });
  ProgressBar->setValue(0);
  if (!result) {
    Prompt(PromptIcon::Warning, tr("この画像は色調整できません。"));
  }
  return result;
}

void TClrArgForm::showCurrent() {
  if (image_ != nullptr && !image_->empty()) {
    emit showImage(image_->info(), image_->bits());
  }
}

void TClrArgForm::BtnPreViewClick() {
  trial_ = AdjustResult{};
  // compute reads the document's image, never the earlier trial, so repeated trials do not add up.
  trial_ = compute();
  if (!trial_) {
    showCurrent();
    return;
  }
  // For a palette result the new block is an info block shown with the document's own pixels;
  // otherwise it holds new pixels shown with the document's info block.
  if (trial_.palette) {
    emit showImage(trial_.block.get(), image_->bits());
  } else {
    emit showImage(image_->info(), trial_.block.get());
  }
}

void TClrArgForm::BtnUndoClick() {
  showCurrent();
  trial_ = AdjustResult{};
}

void TClrArgForm::BtnOkClick() {
  // A trial still held is applied as it is. If one has to be computed and that fails, the dialog
  // stays open and the document is untouched. A result also implies that image_ is set, which the
  // dereference below relies on.
  if (!trial_) {
    trial_ = compute();
    if (!trial_) {
      return;
    }
  }
  ApplyAdjustment(*image_, std::move(trial_));
  // Leaves trial_ empty whatever the move left behind, so that hideEvent, run by accept, finds
  // nothing to undo.
  trial_ = AdjustResult{};
  showCurrent();
  accept();
}

// QDialog also comes here for Escape and the window's close button, not just for BtnCancel.
void TClrArgForm::reject() {
  showCurrent();
  trial_ = AdjustResult{};
  QDialog::reject();
}

}  // namespace huetrim
