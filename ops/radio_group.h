// A titled group of radio buttons that is read and set by item index, as
// the dialogs' radio groups are. Its buttons are named <group name><index>.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QStringList>
#include <QVBoxLayout>

namespace huetrim {

class RadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  RadioGroup(const QString& name, const QString& title, const QStringList& items, QWidget* parent)
      : QGroupBox(title, parent), buttons_(new QButtonGroup(this)) {
    setObjectName(name);
    auto* layout = new QVBoxLayout(this);
    for (int i = 0; i < items.size(); ++i) {
      auto* button = new QRadioButton(items[i], this);
      button->setObjectName(name + QString::number(i));
      buttons_->addButton(button, i);
      layout->addWidget(button);
    }
    connect(buttons_, &QButtonGroup::idClicked, this, &RadioGroup::itemClicked);
  }

  // -1 when no item is chosen.
  [[nodiscard]] int itemIndex() const { return buttons_->checkedId(); }
  // Chooses an item without telling itemClicked; -1 or an index out of range
  // leaves none chosen.
  void setItemIndex(int index) {
    if (QAbstractButton* b = buttons_->button(index)) {
      b->setChecked(true);
      return;
    }
    if (QAbstractButton* checked = buttons_->checkedButton()) {
      buttons_->setExclusive(false);
      checked->setChecked(false);
      buttons_->setExclusive(true);
    }
  }
  [[nodiscard]] QRadioButton* item(int index) const { return qobject_cast<QRadioButton*>(buttons_->button(index)); }
  [[nodiscard]] int count() const { return static_cast<int>(buttons_->buttons().size()); }

 signals:
  // The user chose an item.
  void itemClicked(int index);

 private:
  QButtonGroup* buttons_;
};

}  // namespace huetrim
