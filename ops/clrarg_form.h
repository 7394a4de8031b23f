// The colour adjustment dialog: input and output levels and gamma for all
// components ("RGB") and for red, green and blue, with a trial on the
// displayed image.
//
// The window hands it the document's current image and shows what it asks
// for:
//
//   form->setImage(&document.current());
//   connect(form, &TClrArgForm::showImage, window,
//           [window](HGLOBAL info, HGLOBAL bits) { window->InstallImage(BorrowedDib(info, bits).get()); });
//   if (form->exec() == QDialog::Accepted) { document.modified = true; }
//
// A trial leaves the document alone: showImage then names the trial block
// paired with the current image's other block. "了解" puts the trial block
// into the current image in place of the block it adjusts; "取消", "戻す(&U)",
// Esc and closing the window from its title bar drop the trial and show the
// current image again.
#pragma once

#include "image/dib.h"
#include "ops/colour_adjust.h"

#include <QDialog>
#include <QImage>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTabBar;

namespace huetrim {

// A pair of blocks that someone else owns, seen as a DibImage for as long as
// this lives; the blocks are not freed.
class BorrowedDib {
 public:
  BorrowedDib(HGLOBAL info, HGLOBAL bits) noexcept : image_(info, bits) {}
  ~BorrowedDib() { static_cast<void>(image_.release()); }
  BorrowedDib(const BorrowedDib&) = delete;
  BorrowedDib& operator=(const BorrowedDib&) = delete;
  [[nodiscard]] const DibImage& get() const noexcept { return image_; }

 private:
  DibImage image_;
};

class TClrArgForm : public QDialog {
  Q_OBJECT

 public:
  explicit TClrArgForm(QWidget* parent = nullptr);

  // The image to adjust: the document's current image, not owned. It must
  // stay alive while the dialog is open.
  void setImage(DibImage* image) { image_ = image; }

  [[nodiscard]] const AdjustSettings& settings() const { return settings_; }
  [[nodiscard]] int channel() const { return channel_; }
  [[nodiscard]] bool hasTrial() const { return static_cast<bool>(trial_); }
  // The graph as last drawn.
  [[nodiscard]] const QImage& graph() const { return graph_; }

 public slots:
  // "取消", and also Esc and the title bar's close button.
  void reject() override;

 signals:
  // Install this pair for display and repaint. The blocks stay alive until
  // the next showImage or until the dialog closes.
  void showImage(HGLOBAL info, HGLOBAL bits);
  // "ﾍﾙﾌﾟ(&H)": the help topic to open.
  void helpRequested(int context);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BtnPreViewClick();
  void BtnUndoClick();
  void BtnOkClick();
  void BtnInitClick();
  void TCRGBChange(int index);
  void TBGammaChange(int position);
  void EdGammaExit();
  void drawGraph();
  void showCurrent();
  [[nodiscard]] AdjustResult compute();

  QTabBar* TCRGB = nullptr;
  QSlider* TBHorzMin = nullptr;
  QSlider* TBHorzMax = nullptr;
  QSlider* TBVertMax = nullptr;
  QSlider* TBVertMin = nullptr;
  QSlider* TBGamma = nullptr;
  QLineEdit* EdGamma = nullptr;
  QLabel* GraphImg = nullptr;
  // The level each track stands for, beside it.
  QLabel* LblHorzMin = nullptr;
  QLabel* LblHorzMax = nullptr;
  QLabel* LblVertMax = nullptr;
  QLabel* LblVertMin = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* BtnPreView = nullptr;
  QPushButton* BtnUndo = nullptr;
  QPushButton* BtnCancel = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnInit = nullptr;
  QPushButton* BtnHelp = nullptr;

  DibImage* image_ = nullptr;
  AdjustSettings settings_{};
  int channel_ = 0;
  AdjustResult trial_;
  QImage graph_;
};

}  // namespace huetrim
