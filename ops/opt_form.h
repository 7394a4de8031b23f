// The settings dialog "設定": the program's settings on the tab pages
// "画像設定" and "総合設定". "了解" applies them to the running program,
// "取消" closes without applying, "保存(&S)" writes them to the settings
// store.
//
// The dialog is made once at start, right after the main window, and fills
// its controls then, from the store and from the main window's copies; it
// never fills them again, so between openings they keep what the user left,
// also after 取消. Three settings have no copy in the main window and are
// read from the controls whenever they are needed: AutoQuant(),
// JpegQuality() and OutputFormat().
#pragma once

#include "ops/opt_host.h"

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace huetrim {

class RadioGroup;

// What "参照..." shows the file dialog with.
struct PluginFileRequest {
  QString title;      // "ディレクトリの指定"
  QString filter;     // "Name|pattern"
  QString fileName;   // the name offered
  QString directory;  // where the dialog opens
};

// The file dialog behind "参照...": the chosen file's full path, or empty
// when cancelled. Replaceable so that tests can answer it.
struct OptDesktop {
  static std::function<QString(QWidget* parent, const PluginFileRequest& request)> chooseFile;
  static void Reset();
};

class TOptForm : public QDialog, public SettingsSource {
  Q_OBJECT

 public:
  // Fills the controls from the program's store and its copies.
  explicit TOptForm(OptHost* main, QWidget* parent = nullptr);
  ~TOptForm() override;

  // Makes the dialog for the program at start (owned by its window),
  // attaches "設定(&C)..." and lets the program read the three settings
  // below from the dialog.
  static TOptForm* Install(OptHost& main);

  // The menu command "設定(&C)...": shows the dialog modally and, on OK,
  // applies the settings to the main window.
  void MnConfigClick();
  // Applies the controls to the main window (what 了解 leads to).
  void ApplySettings();

  // --- Read by other commands at the moment they need them ---------------
  // "自動減色": reduce every newly opened or pasted image at once.
  [[nodiscard]] bool AutoQuant() const override;
  // "JPEG圧縮品質", 1 … 100.
  [[nodiscard]] int JpegQuality() const override;
  // "出力画像形式" as a save-dialog file type, counted from 1.
  [[nodiscard]] int OutputFormat() const override;

  // The information text 了解 shows after a directory was touched.
  [[nodiscard]] static QString RestartNotice(bool saved);

  // Event handlers.
  void BtnSaveClick();
  void BtnOkClick();
  void BtnSusieClick();
  void BtnPluginClick();
  void EdDirExit(QLineEdit* edit);

  [[nodiscard]] bool directoryTouched() const { return touched_; }
  [[nodiscard]] bool saved() const { return saved_; }

  QTabWidget* PageControl = nullptr;
  RadioGroup* RGOutf = nullptr;
  RadioGroup* RGQnum = nullptr;
  QSpinBox* SEQnum = nullptr;
  QComboBox* CBQBits = nullptr;
  QSpinBox* SEMem = nullptr;
  QSpinBox* SEThreads = nullptr;
  QCheckBox* CBSysClr = nullptr;
  QCheckBox* CBDither = nullptr;
  QComboBox* CBDitherMethod = nullptr;  // beside CBDither: ordered or error diffusion
  QCheckBox* CBRefine = nullptr;        // refined palette
  QSlider* TBJPGQuality = nullptr;
  QLineEdit* EdSusie = nullptr;
  QPushButton* BtnSusie = nullptr;
  QLineEdit* EdPlugin = nullptr;
  QPushButton* BtnPlugin = nullptr;
  QComboBox* CBExt = nullptr;
  QCheckBox* CBQuant = nullptr;
  QCheckBox* CBSave = nullptr;
  QComboBox* CBOutForm = nullptr;
  QCheckBox* CBStatusBar = nullptr;
  QComboBox* CBMag = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* Btncancel = nullptr;
  QPushButton* BtnSave = nullptr;
  QPushButton* BtnHelp = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void FillControls();
  void ChooseDirectory(QLineEdit* edit, const QString& filter, const QString& fileName);
  // CBMag's text as a number; fallback when nothing is chosen.
  [[nodiscard]] int ZoomChoice(int fallback) const;

  OptHost* main_;
  bool touched_ = false;  // a directory field was left non-empty or chosen
  bool saved_ = false;    // 保存 was pressed since the dialog was shown
  bool withGif_ = false;  // CBOutForm offers the GIF types (ExtraCommand)
};

}  // namespace huetrim
