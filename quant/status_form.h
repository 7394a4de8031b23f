// The status window of a colour reduction: one row per phase with a check
// box that blinks while the phase runs and stays checked once it is done,
// the colours found and the counters' memory use, the elapsed times of the
// phase and of the whole run, a gauge and the stop button "中止".
//
// Callback() is the engine's progress callback that drives it. It processes
// the pending window events on each call, so the stop button and repainting
// stay live while the engine works; the caller keeps its own window disabled
// meanwhile so that nothing re-enters the engine.
#pragma once

#include "quant/session.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace huetrim {

// Elapsed seconds as the status window shows them: "m:ss" below an hour,
// "hh:mm" (hours right-aligned in two places) from an hour on, at most 8
// characters; a negative time counts as 0.
QString FormatElapsed(std::int64_t seconds);

// The number of possible colours in short: possible div 1024 followed by "K"
// up to 262 144, else possible div 1 048 576 followed by "M".
QString PossibleColoursText(std::int32_t possible);

class TStatusForm : public QWidget {
  Q_OBJECT

 public:
  explicit TStatusForm(QWidget* parent = nullptr);

  // The engine form of the progress callback, bound to this window.
  [[nodiscard]] ProgressCallback Callback();
  std::int32_t Progress(std::int32_t phase, std::int32_t position, std::int32_t maximum, std::int32_t used,
                        std::int32_t possible, std::int32_t percent);

  // Once a second while a run is shown: blinks the running phase's check box
  // and refreshes the elapsed times.
  void TimerTimer();
  void BtnStopClick();

  [[nodiscard]] bool stopRequested() const { return StopRequested; }

  // Seconds on a steady clock; tests replace it.
  std::function<std::int64_t()> clock;

  QProgressBar* Gauge = nullptr;
  QCheckBox* CBqcount = nullptr;
  QCheckBox* CBquant2 = nullptr;
  QCheckBox* CBAlloc = nullptr;
  QCheckBox* CBTransform = nullptr;
  QLabel* Lblused = nullptr;
  QLabel* Lblmemper = nullptr;
  QLabel* Lblnowtime = nullptr;
  QLabel* LblTotaltime = nullptr;
  QPushButton* BtnStop = nullptr;
  QTimer* Timer = nullptr;

 signals:
  // Told on every callback, before the pending events are processed.
  void progressed(int phase, int position);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  [[nodiscard]] QCheckBox* PhaseBox(int phase) const;

  bool StopRequested = false;
  int phase_ = 0;
  std::int64_t phaseStart_ = 0;
  std::int64_t totalStart_ = 0;
  QString sizeText_;
};

}  // namespace huetrim
