// The print settings dialog "印刷の設定" and the print command: printer and
// orientation, the printed size (the image's own size, 1:1 to printer dots,
// fitted to the page, or free), the place on the page (eight choices or free
// margins, also by dragging the picture on the paper preview), and one print
// job of one page.
//
// All lengths are whole millimetres; r, the printer's resolution in dots per
// inch, converts them to printer dots. The page is the printer's printable
// area, and margins are measured from its top-left corner.
#pragma once

#include "ops/print_host.h"

#include <QDialog>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class QPrinter;
class QPushButton;
class QSlider;
class QSpinBox;

namespace huetrim {

class RadioGroup;

// The desktop services printing uses, replaceable so that tests can answer
// them. The defaults use Qt's dialogs.
struct PrintDesktop {
  // The printer setup dialog. Whether the user confirmed does not matter:
  // the dialog reads the printer afresh either way.
  static std::function<void(QWidget* parent, QPrinter& printer)> setupPrinter;
  // The file a PDF job writes to when none is set yet; empty cancels.
  static std::function<QString(QWidget* parent, const QString& suggested)> pdfFileName;
  static void Reset();
};

// The picture on the paper preview: hatched black, dragged with the left
// mouse button. It reports the press point and every move in its own
// coordinates; the dialog moves it.
class TDocShape : public QWidget {
  Q_OBJECT
 public:
  explicit TDocShape(QWidget* parent);
 signals:
  void pressed(QPoint at);
  void dragged(QPoint at);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
};

class TPrintForm : public QDialog {
  Q_OBJECT

 public:
  // The dialog reads the image and its header from the program. Size
  // mode and position mode start at 0; the printer is the system's default
  // one, or PDF output when the system has no printer.
  explicit TPrintForm(PrintHost* main, QWidget* parent = nullptr);
  ~TPrintForm() override;

  // Makes the dialog for the program at start (owned by its window) and
  // attaches "印刷(&P)".
  static TPrintForm* Install(PrintHost& main);

  // The menu command: shows the dialog and, on Ok, prints the current image.
  void MnPrintClick();
  // Prints the current image at the dialog's size and place in one job
  // titled "Hue Trimmer-" + fileName. Errors of the printing platform are
  // shown; false when nothing was printed.
  bool PrintDocument(const QString& fileName);

  // The name the print job is titled with: the save dialog's current file
  // name. Unset, the document's name is used.
  std::function<QString()> saveFileName;

  [[nodiscard]] QPrinter& printer() { return *printer_; }
  // r, and the printable area in printer dots, as last read from the printer.
  [[nodiscard]] std::int32_t resolution() const { return r_; }
  [[nodiscard]] std::int32_t pageWidth() const { return pageWidth_; }
  [[nodiscard]] std::int32_t pageHeight() const { return pageHeight_; }
  [[nodiscard]] std::int64_t previewScale() const { return scale_; }

  // Event handlers.
  void RefreshPrinter();
  void CBSizeChange();
  void SEMagChange();
  void SESizeXExit();
  void SESizeYExit();
  void TBMagChange();
  void CBPosChange();
  void SEMgChange();
  void LayoutPreview();
  void RGOrientClick(int index);
  void BtnPrinterClick();
  void FormShow();

  RadioGroup* RGOrient = nullptr;
  QComboBox* CBSize = nullptr;
  QSpinBox* SESizeX = nullptr;
  QSpinBox* SESizeY = nullptr;
  QSpinBox* SEMag = nullptr;
  QSlider* TBMag = nullptr;
  QComboBox* CBPos = nullptr;
  QSpinBox* SEMgX = nullptr;
  QSpinBox* SEMgY = nullptr;
  QLabel* LblMgX = nullptr;
  QLabel* LblMgY = nullptr;
  QLabel* LblPrn = nullptr;
  QLabel* LblPort = nullptr;
  QLabel* LblQuality = nullptr;
  QLabel* LblDocSize = nullptr;
  QLabel* LblDocQuality = nullptr;
  QFrame* Bevel = nullptr;
  QFrame* ShpPaper = nullptr;
  QFrame* ShpPaper0 = nullptr;
  TDocShape* ShpDoc = nullptr;
  QPushButton* BtnPrinter = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnCancel = nullptr;
  QPushButton* BtnHelp = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void SetMagnification(std::int64_t m);
  void SetSizeModeFree();
  void ShpDocDrag(QPoint at);
  [[nodiscard]] std::int32_t imageWidth() const;
  [[nodiscard]] std::int32_t imageHeight() const;

  // The open picture's header record; null when none is open.
  [[nodiscard]] const BitmapInfoHeader* header() const;

  PrintHost* main_;
  std::unique_ptr<QPrinter> printer_;
  std::int32_t r_ = 0;
  std::int32_t pageWidth_ = 0;
  std::int32_t pageHeight_ = 0;
  std::int64_t scale_ = 0;
  bool sizeGuard_ = false;  // a size-mode change is running
  bool posGuard_ = false;   // a position-mode change is running
  QPoint press_;
};

}  // namespace huetrim
