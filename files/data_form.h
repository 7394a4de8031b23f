// The image information dialog: the header facts of the current image and
// the size RLE compression would give it.
#pragma once

#include "image/dib.h"

#include <QDialog>

class QLabel;
class QPushButton;

namespace huetrim {

class TDataForm : public QDialog {
  Q_OBJECT
 public:
  explicit TDataForm(QWidget* parent = nullptr);

  // Fills the labels from the header record (whose biSize holds the size of
  // the header the image was read with) and the current image.
  void Fill(const BitmapInfoHeader& record, const DibImage& image);
  // Fills the labels and shows the dialog modally.
  void Execute(const BitmapInfoHeader& record, const DibImage& image);

  QLabel* LblFormat = nullptr;
  QLabel* LblWidth = nullptr;
  QLabel* LblHeight = nullptr;
  QLabel* Lblbitcount = nullptr;
  QLabel* LblCompress = nullptr;
  QLabel* LblSizeImage = nullptr;
  QLabel* LblSizeImageC = nullptr;
  QLabel* LblXPM = nullptr;
  QLabel* LblYPM = nullptr;
  QPushButton* Button1 = nullptr;

 private:
  void FitLabels();
};

}  // namespace huetrim
