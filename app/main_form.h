// The main window: one document, its display at a zoom factor, the menus,
// the status bar, undo, clipboard, opening files and closing.
//
// Commands that change the image (reduce, resize, retouch, the remote map
// step) call DiscardUndo() before they run and CommitImage() with their
// result; commands that arrive later attach to their menu items with
// InstallCommand().
#pragma once

#include "app/document.h"
#include "app/settings_store.h"
#include "image/dib.h"
#include "image/progress.h"
#include "ops/opt_host.h"
#include "ops/print_host.h"

#include <QCursor>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QStatusBar>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class QAction;
class QMenu;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;

namespace huetrim {

class RemoteChannel;
class RetouchPlugin;
struct RemoteMessage;
struct PluginTable;
struct ArchiveListing;
struct LoadHooks;
struct LoadResult;
struct TrustVerdict;
class TArcForm;
class TClrArgForm;
class TResizeForm;
class TAboutForm;
class TDataForm;
class PresetColours;
class TPresetForm;
class TStatusForm;
class TSplashWindow;
class HelpWindow;

// The paint box: draws the invalidated part of the display bitmap. Its size
// is kept in device pixels, so that at 100 % one picture pixel is one pixel
// of the screen whatever the scale factor; the widget takes the logical size
// that covers them.
class TPaintBox : public QWidget {
  Q_OBJECT
 public:
  explicit TPaintBox(QWidget* parent);
  // Called with the invalidated rectangle in device pixels; the painter then
  // draws in device pixels too.
  std::function<void(QPainter&, const QRect&)> onPaint;

  void SetDeviceSize(QSize size);
  [[nodiscard]] QSize deviceSize() const { return deviceSize_; }
  // Takes the logical size for the device size again (the scale changed).
  void FollowScale() { SetDeviceSize(deviceSize_); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize deviceSize_;
};

// Whether a file is shown as text: the first four characters of its
// lower-case extension are ".doc", ".txt" or ".hed".
bool IsTextFileName(const QString& fileName);

// Whether a command-line parameter is a switch ("/R:1234", "/3") rather than
// a file: it begins with "/", holds no other "/" and names no existing file.
// Absolute paths begin with "/" here, so the first character alone cannot
// tell them apart.
bool IsCommandSwitch(const QString& parameter);

// The window is also what the settings and print dialogs work with
// (OptHost, PrintHost): they see those interfaces, never the window.
class TMainForm : public QMainWindow, public OptHost, public PrintHost {
  Q_OBJECT

 public:
  // Reads the settings and builds the window (the form's creation). The
  // splash window, when given, names what is being loaded.
  explicit TMainForm(TSplashWindow* splash = nullptr, QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- Document ---------------------------------------------------------
  [[nodiscard]] Document& document() { return document_; }
  [[nodiscard]] const Document& document() const { return document_; }

  // Frees the undo copy and switches "元に戻す(&U)" off.
  void DiscardUndo();
  // Commits an operation's result: the current image becomes the undo copy
  // (an older undo copy is freed), the result is shown, the header record
  // and caption are refreshed and "元に戻す(&U)" goes on. Fitting the window
  // and setting the modified flag are the caller's choice.
  void CommitImage(DibImage result);
  void SetModified(bool modified) { document_.modified = modified; }

  // Asks the save question when the document is modified; true when the
  // caller may go on (the document is then taken as not modified).
  bool QueryReplace();
  // The save question itself: true when the caller may go on.
  bool ConfirmSave();
  // Shows the save dialog and saves; true when the file was written. Until
  // a save command is installed, answering Yes cannot save and keeps the
  // document.
  void SetSaveCommand(std::function<bool()> saveWithDialog) { saveWithDialog_ = std::move(saveWithDialog); }

  // --- Display ----------------------------------------------------------
  void InstallImage(const DibImage& image);
  void ReleaseDisplay();  // the display bitmap gives up its picture
  void SetZoom(int percent);
  [[nodiscard]] int zoom() const { return zoom_; }
  // Sizes the window to the paint box; a window that would then reach past
  // the screen's available area is moved onto it. A fit made before the
  // window is on the screen, when its frame cannot be measured yet, is made
  // again once it is shown.
  void FitWindow();
  // The narrowest client width a fit gives (the frame comes on top): every
  // menu of the menu bar, and the caption (file name and size) beside the
  // frame's buttons unless that passes two thirds of the screen.
  [[nodiscard]] int MinimumFitWidth() const;
  void UpdateCaption();
  [[nodiscard]] const QPixmap& displayBitmap() const override { return display_; }

  // Paint box size at a zoom: InstallImage truncates, the zoom menu rounds up.
  static QSize InstalledSize(std::int32_t width, std::int32_t height, int zoom);
  static QSize MenuZoomSize(std::int32_t width, std::int32_t height, int zoom);

  // --- Status bar -------------------------------------------------------
  void SetStatusText(int panel, const QString& text);
  void ClearStatus();
  // The file form of the progress callback: "n%" in panel 1.
  static std::int32_t ProgressCallback(std::int32_t done, std::int32_t total, std::int32_t reserved);

  // --- Menus ------------------------------------------------------------
  // Attaches the handler of a menu item whose command is built elsewhere;
  // from then on the item follows its availability rule.
  void InstallCommand(QAction* item, std::function<void()> handler);
  // Switches the items that need an open image.
  void SetImageMenus(bool on);
  void UpdatePasteItem();  // on when the clipboard holds a bitmap

  // --- Files ------------------------------------------------------------
  // Opens a file as the new image, or as text; asks nothing.
  bool LoadImage(const QString& fileName);
  void ShowText(const QString& fileName, const QByteArray* contents = nullptr);
  // Automatic reduction after load and paste: whether it is on, and the
  // reduce command to run. Both are supplied by the reduce command.
  std::function<bool()> autoQuant;
  std::function<void()> runReduce;
  // Told after every LoadImage whether an image was opened (the remote
  // control answers its controller with it).
  std::function<void(bool opened)> loadFinished;

  // The command line without the program name: the first file opens here,
  // further files start new instances. Run at the first idle moment.
  void AppIdle(const QStringList& arguments);

  // --- Settings ---------------------------------------------------------
  [[nodiscard]] SettingsStore& Settings() override { return *settings_; }
  [[nodiscard]] MainSettings& copies() override { return copies_; }
  void ImportLegacySettings();
  QString openFilter;       // the open dialog's filter, "Name|pattern|…"
  int openFilterIndex = 1;  // FilterIndex
  QString saveFilter;       // the save dialog's filter
  int saveFilterIndex = 1;  // OutFormat
  bool extraCommand = false;

  // The splash window while the program starts (null once it is released),
  // for the plug-in discovery to name what it loads.
  [[nodiscard]] TSplashWindow* Splash() const { return splash_; }

  // Opens the help window at a context number.
  void ShowHelp(int context) override;
  [[nodiscard]] HelpWindow* helpWindow() const { return help_; }

  // --- For the settings dialog (OptHost) ---------------------------------
  [[nodiscard]] QString OpenFilter() const override { return openFilter; }
  [[nodiscard]] int OpenFilterIndex() const override { return openFilterIndex; }
  void SetOpenFilterIndex(int index) override { openFilterIndex = index; }
  [[nodiscard]] int SaveFilterIndex() const override { return saveFilterIndex; }
  void SetSaveFilterIndex(int index) override { saveFilterIndex = index; }
  void ShowStatusBar(bool shown) override;
  void SetThreads(int threads) override;
  void AttachSettingsDialog(std::function<void()> command, const SettingsSource& source) override;
  [[nodiscard]] QWidget* DialogParent() override { return this; }

  // --- For the print dialog (PrintHost) ----------------------------------
  [[nodiscard]] const DibImage* PrintedImage() const override;
  [[nodiscard]] const BitmapInfoHeader* PrintedHeader() const override;
  [[nodiscard]] QString PrintedName() const override { return document_.name; }
  void AttachPrintCommand(std::function<void()> command) override;

  // --- Menu handlers ----------------------------------------------------
  void MnLoadClick();
  void MnExitClick();
  void MnUndoClick();
  void MnCopyClick();
  void MnPasteClick();
  void MnZoomClick(QAction* item);
  void MnDataClick();
  void MnAboutClick();
  void MnTopicClick();
  void MnRetouchClick(int number);
  void MnResizeClick(int tag);
  void MnColArgClick();
  void MnAboutPClick();

  // --- Resize and colour adjustment ------------------------------------
  // Makes the resize and colour dialogs and attaches their menu items.
  void InstallOperationCommands();
  // Resizes the current image: code 0/1 relative (1/6400 units) by speed or
  // quality, 2/3 to a size in pixels. A refused request leaves the image and
  // its undo copy alone and, unless quiet, tells the user why. True when the
  // image was replaced.
  bool ResizeImage(std::uint32_t horizontal, std::uint32_t vertical, int code, bool quiet = false);
  TResizeForm* ResizeForm = nullptr;
  TClrArgForm* ClrArgForm = nullptr;

  // --- Reduce colours and preset colours (main_form_quant.cpp) -----------
  // Reduces the current image with the settings' copies and the preset
  // colours; sender is the menu item, or null for the automatic reduction
  // and remote control. True when the image was replaced.
  bool MnQuantClick(QObject* sender);
  void MnPresetClick();
  // The eyedropper: while the preset editor is shown, the colour under a
  // point of the paint box (in device pixels) goes into the selected preset.
  void PBoxMouseDown(Qt::MouseButton button, int x, int y);
  [[nodiscard]] PresetColours& presetColours();
  // The preset colours in use (without system colours): entry 0 chooses the
  // transparent colour of a transparent GIF.
  [[nodiscard]] std::vector<RgbQuad> PresetRgb() const;
  TStatusForm* StatusForm = nullptr;
  TPresetForm* PresetForm = nullptr;
  QCursor eyedropperCursor;

  // --- Save (main_form_save.cpp) ------------------------------------------
  // Saves the current image under the document name with the save dialog's
  // file type (saveFilterIndex); ask: whether an existing file is
  // questioned. True when the file was written.
  bool SaveImage(bool ask);
  // Shows the save dialog with a file name; on OK the document takes the
  // chosen name and saveFilterIndex the chosen type.
  bool ShowSaveDialog(const QString& shownName);
  void MnSaveClick();
  void MnSaveasClick();
  // The JPEG quality (1 … 100) and the output format (1 … 8) as the settings
  // dialog holds them, read when they are needed. Until the dialog feeds
  // them, the stored settings JPEGQuality and OutFormat are used.
  std::function<int()> jpegQualitySource;
  std::function<int()> outFormatSource;
  [[nodiscard]] int JpegQuality();
  [[nodiscard]] int OutFormat();

  // --- Import and archive plug-ins --------------------------------------
  // Finds the plug-ins of SusieDir; adds their file types to openFilter and
  // their descriptions to importPluginList, naming each type on the splash
  // window. Makes the archive chooser.
  void LoadSusiePlugins();
  [[nodiscard]] const PluginTable& susiePlugins() const { return *susie_; }
  // The member position an instance was started with ("archive /n"): every
  // archive loaded in this run opens that member without asking. -1: ask.
  std::int64_t archiveMemberParameter = -1;
  TArcForm* ArcForm = nullptr;

  // --- Retouch plug-ins -------------------------------------------------
  // Finds the plug-ins of PlugInDir and appends their items to "操作(&R)".
  void LoadRetouchPlugins();
  // Runs plug-in command number (1 … command count) on the current image;
  // on success the current image becomes the undo copy. Quiet runs (remote
  // control) tell the user nothing. True when the image was replaced.
  bool RunRetouchCommand(int number, bool quiet = false);
  [[nodiscard]] const RetouchPlugin* retouchPlugins() const { return retouch_.get(); }
  // The import plug-ins' descriptions, CR LF lines, shown before the
  // retouch plug-ins' in "ﾌﾟﾗｸﾞｲﾝについて(&P)".
  QString importPluginList;
  // One CR LF line per plug-in folder or file not loaded because others
  // can write it (or a relative folder), shown last in that box.
  QString skippedPluginList;
  // The line for one of them, also shown in the splash window's status line.
  [[nodiscard]] QString SkippedPluginMessage(const TrustVerdict& verdict) const;

  // --- Remote control (main_form_remote.cpp) ---------------------------
  // Opens the window's remote-control socket under handle (0: the process
  // id). False when it cannot be opened; the program then runs without it.
  bool OpenRemoteChannel(std::uint32_t handle = 0);
  [[nodiscard]] RemoteChannel* remoteChannel() const { return remote_; }
  // The message hook: runs a remote-control command that reached this
  // window, or drops it (notices, commands while the window is disabled or
  // busy, commands that need an image while none is open).
  void AppMessage(const RemoteMessage& message);
  // A command-line switch; false when handling the command line must stop
  // (a controller handle that is not a number).
  bool CommandLineSwitch(const QString& parameter);
  // The ready notice, once the command line has been handled.
  void PostReadyNotice();
  // Posts the completion notice to the controller; nothing unless the
  // instance is under remote control.
  void PostNotice(bool success);
  // Posts a command to every running instance, this one included.
  void BroadcastCommand(std::uint32_t code, std::uint32_t argument);
  // Maps the current image to the palette session's palette (code 0x8304).
  bool MapStep();
  [[nodiscard]] bool underRemoteControl() const { return remoteControl_; }
  // Why remote control is off (the rendezvous folder cannot be used, …);
  // empty while it works. Also shown in the status bar.
  [[nodiscard]] const QString& remoteProblem() const { return remoteProblem_; }
  [[nodiscard]] std::uint32_t controllerHandle() const { return controller_; }

  // Menu items, named as their objectName.
  QMenu* MnFile = nullptr;
  QAction* MnLoad = nullptr;
  QAction* MnSave = nullptr;
  QAction* MnSaveas = nullptr;
  QAction* MnPrint = nullptr;
  QAction* MnExit = nullptr;
  QMenu* MnEdit = nullptr;
  QAction* MnUndo = nullptr;
  QAction* MnCopy = nullptr;
  QAction* MnPaste = nullptr;
  QMenu* MnRetouch = nullptr;
  QAction* MnQuant = nullptr;
  QAction* MnColArg = nullptr;
  QMenu* MnResize = nullptr;
  QAction* MnResize0 = nullptr;
  QAction* MnResize1 = nullptr;
  QMenu* MnDisp = nullptr;
  QAction* MnData = nullptr;
  QAction* Mn25 = nullptr;
  QAction* Mn50 = nullptr;
  QAction* Mn75 = nullptr;
  QAction* Mn100 = nullptr;
  QAction* Mn150 = nullptr;
  QAction* Mn200 = nullptr;
  QAction* Mn400 = nullptr;
  QMenu* MnOption = nullptr;
  QAction* MnConfig = nullptr;
  QAction* MnPreset = nullptr;
  QMenu* MnHelp = nullptr;
  QAction* MnTopic = nullptr;
  QAction* MnAbout = nullptr;
  QAction* MnAboutP = nullptr;

  QScrollArea* SBox = nullptr;
  TPaintBox* PBox = nullptr;
  QPlainTextEdit* Memo = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* StatusPanel0 = nullptr;
  QLabel* StatusPanel1 = nullptr;
  TDataForm* DataForm = nullptr;
  TAboutForm* AboutForm = nullptr;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildMenus();
  void ReadSettings();
  void PBoxPaint(QPainter& painter, const QRect& clip);
  void SetItem(QAction* item, bool on);
  void SetItem(QMenu* menu, bool on);
  bool FormCloseQuery();
  // A resolution of 0 becomes the screen's; a missing vertical one the
  // horizontal.
  static void FillResolution(DibImage& image, int dotsPerInch);
  // Shows a picture just opened or pasted and switches the image menus on,
  // undo off. While an automatic reduction is due the paint box is only
  // sized, as the reduction replaces the picture at once. Returns whether
  // that reduction is due.
  bool ShowNewPicture();
  void InstallReduceCommands();
  void InstallSaveCommands();

  // The member of an archive to open (the member parameter or the user's
  // choice, further choices started in new instances), read through the
  // plug-ins again.
  LoadResult ChooseArchiveMember(const ArchiveListing& listing, const LoadHooks& hooks);

  Document document_;
  std::unique_ptr<SettingsStore> settings_;
  MainSettings copies_;
  QPixmap display_;
  int zoom_ = 100;
  std::set<QAction*> pending_;  // items whose command is not installed yet
  std::function<bool()> saveWithDialog_;
  TSplashWindow* splash_ = nullptr;
  HelpWindow* help_ = nullptr;
  std::unique_ptr<RetouchPlugin> retouch_;
  std::unique_ptr<PluginTable> susie_;
  // Adds the skipped plug-ins of a discovery to the list and the splash.
  void ReportSkippedPlugins(const std::vector<TrustVerdict>& skipped);
  QStackedWidget* client_ = nullptr;
  // Fits again once the window is exposed and its frame can be measured.
  void ScheduleRefit();
  bool refitPending_ = false;  // a fit was made before the frame was known
  bool refitScheduled_ = false;
  bool scaleFollowed_ = false;
  int refitTries_ = 0;
  RemoteChannel* remote_ = nullptr;
  bool remoteControl_ = false;
  std::uint32_t controller_ = 0;
  bool remoteBusy_ = false;
  // Whether the window can take a remote command: not while one runs, the
  // window is disabled (a reduction) or a modal dialog blocks it. Commands
  // that arrive meanwhile are dropped, also those still waiting unread when
  // that ends (unless the controller was answered meanwhile: what came after
  // the answer was sent after it).
  void NoteBusy();
  bool busy_ = false;
  bool blocked_ = false;
  bool answeredWhileBusy_ = false;
  QString remoteProblem_;
  QLabel* remoteStatus_ = nullptr;
  std::unique_ptr<PresetColours> presets_;
};

}  // namespace huetrim
