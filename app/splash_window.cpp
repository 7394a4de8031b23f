/*
 * Builds the whole start-up window in its constructor, a bevelled picture above a line of text,
 * and centres it on the primary screen. SetStatus relies on the label made there.
 */
#include "app/splash_window.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace huetrim {

TSplashWindow::TSplashWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("SplashWindow"));
  // Margins of 8 surround both parts: 8 + 386 + 8 = 402 across, 8 + 203 + 8 + 24 + 8 = 251 down.
  setFixedSize(402, 251);
  auto* bevel = new QFrame(this);
  bevel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  bevel->setLineWidth(2);
  bevel->setGeometry(8, 8, 386, 203);
  Image1 = new QLabel(bevel);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap(QStringLiteral(":/huetrim/logo.png")));
  Image1->setGeometry(4, 4, 378, 195);
  Status = new QLabel(this);
  Status->setObjectName(QStringLiteral("Status"));
  // Without this the label would not paint the white Window colour set below.
  Status->setAutoFillBackground(true);
  QPalette p = Status->palette();
  p.setColor(QPalette::Window, Qt::white);
  p.setColor(QPalette::WindowText, Qt::black);
  Status->setPalette(p);
  Status->setGeometry(8, 219, 386, 24);
  Status->setIndent(4);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TSplashWindow::SetStatus(const QString& text) {
  Status->setText(text);
  Status->repaint();
}

}  // namespace huetrim
