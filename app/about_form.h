// The about box, with the command that discards the stored settings.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace huetrim {

class SettingsStore;

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  TAboutForm(QWidget* parent, SettingsStore* settings);

  void BtnUnInstClick();
  void BtnHelpClick();

  QLabel* Image1 = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnUnInst = nullptr;
  QPushButton* BtnHelp = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  SettingsStore* settings_;
};

}  // namespace huetrim
