// The preset colour editor: an 8 × 8 grid of the preset colours with the
// selected cell framed, spin edits and track bars for the selected entry's
// red, green and blue, and the buttons "削除", "クリア", "了解" and help.
//
// Cell i shows entry i; the cell after the last entry is the empty cell
// where a new entry is made. While the editor is shown, the main window's
// eyedropper puts the colour under the mouse into the selected entry
// (TakeColour).
#pragma once

#include "quant/preset_colours.h"

#include <QDialog>
#include <QImage>

#include <functional>

class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;

namespace huetrim {

// A picture the editor draws on, shown as it is, telling where it is clicked.
class TPresetImage : public QWidget {
  Q_OBJECT
 public:
  TPresetImage(QWidget* parent, QSize size);
  QImage canvas;
  std::function<void(int x, int y)> onMouseDown;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

class TPresetForm : public QDialog {
  Q_OBJECT

 public:
  TPresetForm(PresetColours& presets, QWidget* parent = nullptr);

  // Opens help at a context number; the main window supplies it.
  std::function<void(int context)> showHelp;

  // The eyedropper: sets the spin edits to the colour and stores it into
  // the selected entry (appending it at the empty cell).
  void TakeColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

  // Selects the cell under a point of the grid.
  void MainImgMouseDown(int x, int y);
  void SEChanged(QSpinBox* sender);
  void BtnDeleteClick();
  void BtnClrClick();
  void BtnOkClick();
  void BtnHelpClick();

  [[nodiscard]] int presetIndex() const { return PresetIndex; }
  [[nodiscard]] int cellWidth() const { return cellWidth_; }
  [[nodiscard]] int cellHeight() const { return cellHeight_; }

  TPresetImage* MainImg = nullptr;
  TPresetImage* NowImg = nullptr;
  QSpinBox* SERed = nullptr;
  QSpinBox* SEGreen = nullptr;
  QSpinBox* SEBlue = nullptr;
  QSlider* TBRed = nullptr;
  QSlider* TBGreen = nullptr;
  QSlider* TBBlue = nullptr;
  QPushButton* BtnDelete = nullptr;
  QPushButton* BtnClr = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnHelp = nullptr;

 signals:
  // The editor was hidden (了解, the close box or the reduce command).
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;
  // F1: help on the control that has the focus (or is under the mouse),
  // else the editor's own topic.
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  [[nodiscard]] QRect CellRect(int i) const;
  void DrawFilled(int i);
  void DrawEmpty(int i);
  void DrawFrame(int i);
  void FillHatch();
  void ShowEntry(int i);
  void ShowSwatch();

  PresetColours& presets_;
  int PresetIndex = 0;
  bool suppress_ = false;
  int cellWidth_ = 0;
  int cellHeight_ = 0;
  bool placed_ = false;
};

}  // namespace huetrim
