// The resize dialog: the new size in percent or in pixels, with the two axes
// optionally kept at the same percentage.
//
// The window sets the starting size and the method, runs the dialog and turns
// its values into a request for ResizeImage:
//
//   form->setStartingSize(w, h);
//   form->setMethod(tag);
//   if (form->exec() == QDialog::Accepted) { ResizeRequest r = form->request(); … }
#pragma once

#include "ops/resample.h"

#include <QDialog>

#include <array>
#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;

namespace huetrim {

class TResizeForm : public QDialog {
  Q_OBJECT

 public:
  explicit TResizeForm(QWidget* parent = nullptr);

  // The image's size; the fields are reset to it every time the dialog is
  // shown.
  void setStartingSize(int width, int height);
  // 0 speed, 1 quality: sets the caption and the method of request().
  void setMethod(int method);
  [[nodiscard]] int method() const { return method_; }

  // 0: percent row, 1: pixel row. Kept between openings.
  [[nodiscard]] int base() const;
  void setBase(int base);
  [[nodiscard]] bool sync() const;
  // "一斉変換": set at every opening from whether Shift is held down.
  [[nodiscard]] bool joint() const;
  // Whether Shift is held down, asked at every opening for "一斉変換";
  // the keyboard's state when not set.
  std::function<bool()> shiftHeld;

  [[nodiscard]] int widthPixels() const;
  [[nodiscard]] int heightPixels() const;
  [[nodiscard]] int widthPercent() const;
  [[nodiscard]] int heightPercent() const;

  // The request that the accepted values make (relative values are formed
  // from the pixel fields).
  [[nodiscard]] ResizeRequest request() const;

  // Sets the size and method, runs the dialog modally and returns the
  // request, or nothing when it was not accepted.
  std::optional<ResizeRequest> run(int width, int height, int method);

 signals:
  // "ﾍﾙﾌﾟ(&H)": the help topic to open.
  void helpRequested(int context);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  enum Axis { kWidth = 0, kHeight = 1 };

  void percentChanged(Axis axis);
  void pixelsChanged(Axis axis);
  void percentTrackChanged(Axis axis);
  void pixelTrackChanged(Axis axis);
  void BtnOkClick();
  [[nodiscard]] int start(Axis axis) const { return axis == kWidth ? startWidth_ : startHeight_; }

  std::array<QSpinBox*, 2> percent_{};      // SEWidthP, SEHeightP
  std::array<QSlider*, 2> percentTrack_{};  // TBWidthP, TBHeightP
  std::array<QSpinBox*, 2> pixels_{};       // SEWidth, SEHeight
  std::array<QSlider*, 2> pixelTrack_{};    // TBWidth, TBHeight
  QGroupBox* RGBase = nullptr;
  QButtonGroup* baseGroup_ = nullptr;
  QCheckBox* CBSync = nullptr;
  QCheckBox* CBJoint = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnCancel = nullptr;
  QPushButton* BtnHelp = nullptr;

  int startWidth_ = 1;
  int startHeight_ = 1;
  int method_ = 0;
  // Each change of a field sets others, whose handlers set others in turn;
  // the chain settles within a few steps, and this bounds it regardless.
  int depth_ = 0;
};

}  // namespace huetrim
