// The archive chooser: the members of an archive in a list, from which the
// user picks one or several to open.
#pragma once

#include <QDialog>
#include <QStringList>

#include <vector>

class QListWidget;
class QPushButton;
class QShowEvent;

namespace huetrim {

class TArcForm : public QDialog {
  Q_OBJECT
 public:
  explicit TArcForm(QWidget* parent = nullptr);

  // Lists the names and shows the form modally until it is cancelled or
  // closed with at least one member selected (closing with nothing selected
  // beeps and shows it again). The selected positions in rising order;
  // empty when cancelled. With single, only one member can be selected.
  std::vector<int> Choose(const QStringList& names, bool single = false);

  // Double click or "了解": with nothing selected, the item with the focus
  // is taken; closes with OK.
  void LBFilesDblClick();
  // Selects every member or clears the selection, alternately.
  void BtnAllClick();

  QListWidget* LBFiles = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnAll = nullptr;
  QPushButton* Button2 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();

  bool selectAll_ = true;
};

}  // namespace huetrim
