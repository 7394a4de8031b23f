#include "app/window_placement.h"

#include "platform/keyboard_order.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace huetrim {
namespace {

// A file dialog at this size shows its name, size, type and date columns.
constexpr QSize kFileDialogSize(880, 560);

}  // namespace

WindowPlacement::WindowPlacement(QWidget* main) : QObject(main), main_(main) {
  qApp->installEventFilter(this);
}

void WindowPlacement::CentreOnScreen(QWidget* window, const QWidget* screenOf) {
  QScreen* screen = (screenOf != nullptr ? screenOf : window)->screen();
  if (screen == nullptr) {
    return;
  }
  const QRect area = screen->availableGeometry();
  // Before the window is mapped its frame is unknown; the frame of the
  // window the screen is taken from is the best guess.
  QSize frame = window->frameGeometry().size() - window->size();
  if (frame.isEmpty() && screenOf != nullptr) {
    frame = screenOf->window()->frameGeometry().size() - screenOf->window()->size();
  }
  const QSize outer = window->size() + frame.expandedTo(QSize(0, 0));
  const int x = area.left() + std::max(0, (area.width() - outer.width()) / 2);
  const int y = area.top() + std::max(0, (area.height() - outer.height()) / 2);
  window->move(x, y);
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show || !watched->isWidgetType()) {
    return false;
  }
  auto* window = static_cast<QWidget*>(watched);
  if (!window->isWindow() || window == main_) {
    return false;
  }
  // Our own windows: Tab follows the screen (the standard dialogs keep
  // theirs).
  if (QLatin1String(window->metaObject()->className()).startsWith(QLatin1String("huetrim::"))) {
    FollowScreenOrder(window);
  }
  if (window->property("centreOnScreen").toBool()) {
    CentreOnScreen(window, main_ != nullptr ? main_.data() : window);
  }
  const Qt::WindowType type = window->windowType();
  if ((type == Qt::Dialog || type == Qt::Tool) && window->minimumSize() == window->maximumSize()) {
    if (QWindow* handle = window->windowHandle()) {
      // Listing the buttons the frame offers leaves maximise out.
      Qt::WindowFlags flags = handle->flags();
      flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
      flags &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowMinMaxButtonsHint);
      if (flags != handle->flags()) {
        handle->setFlags(flags);
      }
    }
  }
  if (auto* files = qobject_cast<QFileDialog*>(window)) {
    // Size, type and date as wide as what they show; the name takes the rest.
    for (QTreeView* view : files->findChildren<QTreeView*>()) {
      QHeaderView* header = view->header();
      for (int column = 1; column < header->count(); ++column) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
      }
    }
    QSize wanted = kFileDialogSize;
    if (QScreen* screen = files->screen()) {
      wanted = wanted.boundedTo(screen->availableGeometry().size() * 9 / 10);
    }
    if (files->width() < wanted.width() || files->height() < wanted.height()) {
      // Centred over the window it belongs to, on that window's screen.
      files->resize(files->size().expandedTo(wanted));
      const QWidget* over = files->parentWidget() != nullptr ? files->parentWidget()->window() : main_.data();
      if (over != nullptr && over->screen() != nullptr) {
        const QRect area = over->screen()->availableGeometry();
        QPoint at = over->frameGeometry().center() - QPoint(files->width() / 2, files->height() / 2);
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - files->width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - files->height())));
        files->move(at);
      }
    }
  }
  return false;
}

}  // namespace huetrim
