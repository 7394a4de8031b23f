#include "platform/keyboard_order.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLayout>
#include <QMap>
#include <QPointer>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace huetrim {
namespace {

// Direct children of container that are part of its face (no windows).
std::vector<QWidget*> Parts(QWidget* container) {
  std::vector<QWidget*> parts;
  for (QObject* child : container->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w != nullptr && !w->isWindow()) {
      parts.push_back(w);
    }
  }
  return parts;
}

// Reading order: a widget whose vertical middle lies above the top of
// another comes first; widgets of one row go from left to right.
void SortByPlace(std::vector<QWidget*>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const QWidget* a, const QWidget* b) {
    const QRect ra = a->geometry();
    const QRect rb = b->geometry();
    if (ra.center().y() < rb.top()) {
      return true;
    }
    if (rb.center().y() < ra.top()) {
      return false;
    }
    return ra.left() < rb.left();
  });
}

void Collect(QWidget* container, std::vector<QWidget*>& order) {
  if (auto* stack = qobject_cast<QStackedWidget*>(container)) {
    // Pages not shown yet have no places: lay them out as the shown one.
    for (int i = 0; i < stack->count(); ++i) {
      QWidget* page = stack->widget(i);
      if (page->isHidden()) {
        page->resize(stack->size());
        if (QLayout* layout = page->layout()) {
          layout->activate();
        }
      }
    }
  }
  std::vector<QWidget*> parts = Parts(container);
  SortByPlace(parts);
  for (QWidget* w : parts) {
    if (w->focusPolicy() != Qt::NoFocus && w->focusProxy() == nullptr) {
      order.push_back(w);  // a control: its inner parts are its own
    } else {
      Collect(w, order);
    }
  }
}

// Only the checked button of each radio group takes Tab focus.
void EnterRadioGroupsAtChecked(QWidget* window) {
  QMap<QObject*, std::vector<QRadioButton*>> groups;
  for (QRadioButton* radio : window->findChildren<QRadioButton*>()) {
    if (radio->window() != window) {
      continue;
    }
    QObject* key = radio->group() != nullptr ? static_cast<QObject*>(radio->group()) : radio->parentWidget();
    groups[key].push_back(radio);
  }
  for (const std::vector<QRadioButton*>& group : groups) {
    const auto checked = std::find_if(group.begin(), group.end(), [](QRadioButton* r) { return r->isChecked(); });
    const QRadioButton* entry = checked != group.end() ? *checked : group.front();
    for (QRadioButton* radio : group) {
      radio->setFocusPolicy(radio == entry ? Qt::StrongFocus : Qt::ClickFocus);
    }
  }
}

}  // namespace

void FollowScreenOrder(QWidget* window) {
  if (QLayout* layout = window->layout()) {
    layout->activate();
  }
  std::vector<QWidget*> order;
  Collect(window, order);
  for (std::size_t i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(order[i - 1], order[i]);
  }
  EnterRadioGroupsAtChecked(window);
  if (!window->property("huetrimRadioWatch").toBool()) {
    window->setProperty("huetrimRadioWatch", true);
    QPointer<QWidget> guarded(window);
    for (QRadioButton* radio : window->findChildren<QRadioButton*>()) {
      QObject::connect(radio, &QAbstractButton::toggled, window, [guarded] {
        if (guarded) {
          EnterRadioGroupsAtChecked(guarded);
        }
      });
    }
  }
}

}  // namespace huetrim
