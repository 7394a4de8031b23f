// The window shown while the program starts: the logo and a status line
// that names what is being loaded.
#pragma once

#include <QLabel>
#include <QWidget>

namespace huetrim {

class TSplashWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TSplashWindow(QWidget* parent = nullptr);

  // Shows a text in the status line and repaints it at once (the event loop
  // does not run while the main window is built).
  void SetStatus(const QString& text);

  QLabel* Status = nullptr;
  QLabel* Image1 = nullptr;
};

}  // namespace huetrim
