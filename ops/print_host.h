// What the print dialog needs of the program: the picture to print, its
// name, help, and the menu item that opens the dialog. The main window
// implements it; the dialog never sees the window itself.
#pragma once

#include "image/dib.h"

#include <QString>

#include <functional>

class QPixmap;
class QWidget;

namespace huetrim {

class PrintHost {
 public:
  virtual ~PrintHost() = default;
  // The open picture and its header record (resolution, size); null when
  // no picture is open.
  [[nodiscard]] virtual const DibImage* PrintedImage() const = 0;
  [[nodiscard]] virtual const BitmapInfoHeader* PrintedHeader() const = 0;
  // The document's name, for the print job's title.
  [[nodiscard]] virtual QString PrintedName() const = 0;
  // The picture as the window shows it, drawn when its pixels cannot be read.
  [[nodiscard]] virtual const QPixmap& displayBitmap() const = 0;
  virtual void ShowHelp(int context) = 0;
  // Attaches "印刷(&P)".
  virtual void AttachPrintCommand(std::function<void()> command) = 0;
  // The window the dialog belongs to.
  [[nodiscard]] virtual QWidget* DialogParent() = 0;
};

}  // namespace huetrim
