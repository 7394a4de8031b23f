/*
 * Runs a modal list dialog that is shown again until it yields a selection or is cancelled.
 * Choose() fills the list and loops over exec(); the OK button and a double click share one
 * handler, which may select the focused item before accepting. The select-all button works from a
 * flag and a caption that have to change together, and each showing resets both through
 * showEvent().
 */
#include "files/arc_form.h"

#include "platform/prompt.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace huetrim {
namespace {

constexpr int kItemHeight = 22;

// Every row of the member list is 22 pixels high.
class FixedRowHeight : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Only the height is fixed; the width still follows the text, so long names keep their room.
  [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
  }
};

}  // namespace

TArcForm::TArcForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ArcForm"));
  setWindowTitle(tr("アーカイブからロード"));
  setProperty("helpAnchor", QStringLiteral("archive"));  // the help topic F1 opens
  setProperty("centreOnScreen", true);
  resize(320, 360);

  LBFiles = new QListWidget(this);
  LBFiles->setObjectName(QStringLiteral("LBFiles"));
  LBFiles->setSelectionMode(QAbstractItemView::MultiSelection);  // a click toggles one item
  LBFiles->setUniformItemSizes(true);
  // The view does not own its delegate; the parent given here deletes it.
  LBFiles->setItemDelegate(new FixedRowHeight(LBFiles));

  BtnOk = new QPushButton(tr("了解"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setDefault(true);
  BtnAll = new QPushButton(tr("全選択"), this);
  BtnAll->setObjectName(QStringLiteral("BtnAll"));
  // Without this, the button would take over Enter from BtnOk whenever it had the focus.
  BtnAll->setAutoDefault(false);
  Button2 = new QPushButton(tr("取消"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(BtnOk);
  buttons->addWidget(BtnAll);
  buttons->addWidget(Button2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LBFiles);
  layout->addLayout(buttons);

  connect(LBFiles, &QListWidget::itemDoubleClicked, this, [this] { LBFilesDblClick(); });
  connect(BtnOk, &QPushButton::clicked, this, &TArcForm::LBFilesDblClick);
  connect(BtnAll, &QPushButton::clicked, this, &TArcForm::BtnAllClick);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

std::vector<int> TArcForm::Choose(const QStringList& names, bool single) {
  LBFiles->clear();
  LBFiles->addItems(names);
  // Set on every call, since the same form may be used first for one member and then for several.
  LBFiles->setSelectionMode(single ? QAbstractItemView::SingleSelection : QAbstractItemView::MultiSelection);
  BtnAll->setEnabled(!single);
  LBFiles->setFocus();
  // An empty result means cancelled, so accepting with nothing selected must not return. With an
  // empty list of names, cancelling is the only way out.
  for (;;) {
    if (exec() != QDialog::Accepted) {
      return {};
    }
    std::vector<int> chosen;
    for (const QListWidgetItem* item : LBFiles->selectedItems()) {
      chosen.push_back(LBFiles->row(item));
    }
    if (!chosen.empty()) {
      // selectedItems() promises no order, so the rows are sorted here.
      std::sort(chosen.begin(), chosen.end());
      return chosen;
    }
    Beep(BeepKind::Exclamation);
  }
}

void TArcForm::LBFilesDblClick() {
  // In multiple selection a click can switch its own item off; the focused item then stands in. An
  // existing selection is taken as it is, without adding the focused item.
  if (LBFiles->selectedItems().isEmpty()) {
    if (QListWidgetItem* focused = LBFiles->currentItem()) {
      focused->setSelected(true);
    }
  }
  accept();
}

void TArcForm::BtnAllClick() {
  for (int i = 0; i < LBFiles->count(); ++i) {
    LBFiles->item(i)->setSelected(selectAll_);
  }
  // The caption tells what the next press will do: after the first press selects everything it
  // reads "全解除", and the second press clears the list and restores "全選択".
  BtnAll->setText(selectAll_ ? tr("全解除") : tr("全選択"));
  selectAll_ = !selectAll_;
}

void TArcForm::FormShow() {
  selectAll_ = true;
  BtnAll->setText(tr("全選択"));
}

void TArcForm::showEvent(QShowEvent* event) {
  FormShow();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    // The frame, not the client area, is centred, because move() places the window by its frame's
    // corner.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  QDialog::showEvent(event);
}

}  // namespace huetrim
