// Where the program's windows appear and what their frames offer, applied to
// every window as it is shown:
// - a window with the property "centreOnScreen" is centred on the available
//   area of the main window's screen (the status window, the preset editor,
//   the archive chooser and the image information);
// - a dialog of fixed size offers no maximise button;
// - a file dialog opens large enough for its columns;
// - Tab follows the screen in each of the program's own dialogs.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace huetrim {

class WindowPlacement : public QObject {
  Q_OBJECT
 public:
  // Watches every window of the application; main names the screen that
  // centred windows use.
  explicit WindowPlacement(QWidget* main);

  // Centres window's frame on the available area of screenOf's screen.
  static void CentreOnScreen(QWidget* window, const QWidget* screenOf);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> main_;
};

}  // namespace huetrim
