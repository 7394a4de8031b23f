/*
 * Runs the main window: it builds the widgets and menus, loads the settings, and carries one
 * picture from clipboard to screen, with undo, copy and printing access. The picture and its
 * header live in document_; InstallImage turns them into the device pixmap display_, and PBoxPaint
 * scales that pixmap while drawing, so a zoom change only resizes the paint box. FitWindow then
 * sizes the window round the box and repeats itself after showing, once the real frame is known.
 * Any path that replaces the picture has to pass QueryReplace first, and the zoom must be set
 * before InstallImage reads it. A menu item is enabled only when the program state wants it and
 * its command has been installed.
 */
#include "app/main_form.h"

#include "app/about_form.h"
#include "app/desktop.h"
#include "app/help_window.h"
#include "app/splash_window.h"
#include "app/window_placement.h"
#include "files/data_form.h"
#include "files/image_info.h"
#include "files/plugin_host.h"
#include "files/save_image.h"
#include "image/bmp_reader.h"
#include "image/dib_device.h"
#include "ops/retouch_host.h"
#include "platform/prompt.h"
#include "platform/wait_cursor.h"
#include "quant/parallel.h"
#include "quant/preset_colours.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMenuBar>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace huetrim {
namespace {

// Clipboard format for a packed DIB: header, colour table and pixels in one block. Copy writes it
// beside an ordinary image, and paste looks for it first because it keeps the bit depth and the
// palette.
const QString kDibMime = QStringLiteral("application/x-dib");
// Dynamic property holding the state the program wants for an item. It is kept apart from the
// enabled flag, because an item without a command stays disabled whatever is wanted.
const char kItemOn[] = "huetrimItemOn";

// ProgressCallback is called without an object and reaches the window through this pointer. It is
// set in the constructor and cleared in the destructor.
TMainForm* activeForm = nullptr;

// Qt accepts widget sizes only from 0 to QWIDGETSIZE_MAX. The zoomed sizes are computed in 64 bits
// and limited here, so the narrowing cast cannot overflow and a negative height gives 0.
int ClampedExtent(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, 0, QWIDGETSIZE_MAX));
}

}  // namespace

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Takes a size in device pixels and sets the logical size that covers it. At a ratio of 1.5, 301
// device pixels are 200.67 logical ones and become 201. The small subtraction keeps floating point
// noise from turning an exact 200 into 201.
void TPaintBox::SetDeviceSize(QSize size) {
  // The exact size is kept because the rounded widget size cannot give it back.
  deviceSize_ = size;
  const qreal ratio = devicePixelRatioF();
  resize(static_cast<int>(std::ceil(size.width() / ratio - 1e-9)),
         static_cast<int>(std::ceil(size.height() / ratio - 1e-9)));
}

void TPaintBox::paintEvent(QPaintEvent* event) {
  if (onPaint) {
    QPainter painter(this);
    const qreal ratio = painter.device()->devicePixelRatioF();
    const QRectF logical(event->rect());
    // Rounded outward so that no touched device pixel is missed: at a ratio of 1.5 a logical strip
    // from 1 to 2 covers 1.5 to 3, and becomes the pixels from 1 up to 3.
    const QRect device =
        QRectF(logical.left() * ratio, logical.top() * ratio, logical.width() * ratio, logical.height() * ratio)
            .toAlignedRect();
    // From here on one unit is one device pixel.
    painter.setWorldTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
    onPaint(painter, device);
  }
}

// The order of the steps matters. The menus must exist before their items are switched, the store
// must be open before ReadSettings uses it, and the status bar must exist because ReadSettings
// shows or hides it.
TMainForm::TMainForm(TSplashWindow* splash, QWidget* parent) : QMainWindow(parent), splash_(splash) {
  activeForm = this;
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(tr("HueTrimmer  (無題)"));
  resize(512, 384);

  client_ = new QStackedWidget(this);
  SBox = new QScrollArea(client_);
  SBox->setObjectName(QStringLiteral("SBox"));
  SBox->setFrameShape(QFrame::NoFrame);
  SBox->setWidgetResizable(false);
  SBox->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SBox->setBackgroundRole(QPalette::Dark);
  PBox = new TPaintBox(SBox);
  PBox->setObjectName(QStringLiteral("PBox"));
  PBox->SetDeviceSize(QSize(0, 0));
  PBox->onPaint = [this](QPainter& painter, const QRect& clip) { PBoxPaint(painter, clip); };
  SBox->setWidget(PBox);
  Memo = new QPlainTextEdit(client_);
  Memo->setObjectName(QStringLiteral("Memo"));
  Memo->setReadOnly(true);
  Memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  client_->addWidget(SBox);
  client_->addWidget(Memo);
  client_->setCurrentWidget(SBox);
  setCentralWidget(client_);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusPanel0 = new QLabel(StatusBar);
  StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
  // 128 pixels, or what the longest activity text of the language needs.
  int panel0 = 128;
  // The save texts are looked up in the translation context of SaveCommand, so the width measured
  // here is that of the translated text. The label has a fixed width and would cut off anything
  // longer.
  for (const QString& activity :
       {tr("ロード中..."), tr("拡縮中..."), QCoreApplication::translate("huetrim::SaveCommand", "JPEG圧縮中..."),
        QCoreApplication::translate("huetrim::SaveCommand", "GIF圧縮中..."),
        QCoreApplication::translate("huetrim::SaveCommand", "PNG圧縮中...")}) {
    panel0 = std::max(panel0, StatusPanel0->fontMetrics().horizontalAdvance(activity) + 2 * StatusPanel0->margin() + 4);
  }
  StatusPanel0->setFixedWidth(panel0);
  StatusPanel1 = new QLabel(StatusBar);
  StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
  StatusPanel1->setFixedWidth(50);
  StatusBar->addWidget(StatusPanel0);
  StatusBar->addWidget(StatusPanel1);
  setStatusBar(StatusBar);

  BuildMenus();
  new WindowPlacement(this);  // where dialogs appear, what their frames offer
  setAcceptDrops(true);       // files dropped on the window open (remote control)

  // Start without an image: the image menus are off until one is opened.
  SetImageMenus(false);
  SetItem(MnUndo, false);
  SetItem(MnPaste, false);

  // Screens here have more than 8 bits per pixel; no palette to realise.
  copies_.paletteDisplay = false;

  settings_ = std::make_unique<SettingsStore>(SettingsStore::ProgramFile());
  ReadSettings();

  // Never larger than half the screen at start.
  if (QScreen* screen = this->screen()) {
    const QRect s = screen->geometry();
    if (width() > s.width() / 2) {
      resize(s.width() / 2, height());
    }
    if (height() > s.height() / 2) {
      resize(width(), s.height() / 2);
    }
  }

  LoadSusiePlugins();
  InstallOperationCommands();
  LoadRetouchPlugins();

  // The dialog gets a plain pointer to the store; the form keeps the ownership.
  AboutForm = new TAboutForm(this, settings_.get());
  DataForm = new TDataForm(this);
  // A window of its own, so that open dialogs do not block it.
  help_ = new HelpWindow(this);
  InstallReduceCommands();
  InstallSaveCommands();
}

TMainForm::~TMainForm() {
  // Both images are freed with the document; nothing is written to the
  // settings store at shutdown.
  if (activeForm == this) {
    // Cleared only when it still points here, so destroying one form does not disconnect the
    // progress display of a form created after it.
    activeForm = nullptr;
  }
  delete help_;
}

void TMainForm::BuildMenus() {
  QMenuBar* bar = menuBar();
  // Creates a top-level menu. The menu and its action share one object name. Opening any of these
  // menus checks the clipboard again, so the paste item is up to date when the edit menu appears.
  auto menu = [this, bar](const QString& title, const char* name) {
    QMenu* m = bar->addMenu(title);
    m->setObjectName(QLatin1String(name));
    m->menuAction()->setObjectName(QLatin1String(name));
    connect(m, &QMenu::aboutToShow, this, &TMainForm::UpdatePasteItem);
    return m;
  };
  // Each item starts as wanted. A command installed later is therefore enabled at once, unless
  // SetItem has switched the item off in the meantime.
  auto item = [](QMenu* m, const QString& text, const char* name) {
    QAction* a = m->addAction(text);
    a->setObjectName(QLatin1String(name));
    a->setProperty(kItemOn, true);
    return a;
  };

  MnFile = menu(tr("ﾌｧｲﾙ(&F)"), "MnFile");
  MnLoad = item(MnFile, tr("ロード(&L)"), "MnLoad");
  MnSave = item(MnFile, tr("上書きセーブ(&S)"), "MnSave");
  MnSaveas = item(MnFile, tr("名前を付けてセーブ(&A)"), "MnSaveas");
  MnPrint = item(MnFile, tr("印刷(&P)"), "MnPrint");
  MnFile->addSeparator();
  MnExit = item(MnFile, tr("終了(&X)"), "MnExit");

  MnEdit = menu(tr("編集(&E)"), "MnEdit");
  MnUndo = item(MnEdit, tr("元に戻す(&U)"), "MnUndo");
  MnUndo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
  MnCopy = item(MnEdit, tr("複写(&C)"), "MnCopy");
  MnCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  MnPaste = item(MnEdit, tr("張り付け(&V)"), "MnPaste");
  MnPaste->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));

  MnRetouch = menu(tr("操作(&R)"), "MnRetouch");
  MnQuant = item(MnRetouch, tr("減色(&Q)"), "MnQuant");
  MnColArg = item(MnRetouch, tr("色調整(&A)..."), "MnColArg");
  // A submenu is added directly rather than through the helper, which puts its menus on the menu
  // bar.
  MnResize = MnRetouch->addMenu(tr("拡大縮小(&S)"));
  MnResize->setObjectName(QStringLiteral("MnResize"));
  MnResize->menuAction()->setObjectName(QStringLiteral("MnResize"));
  MnResize0 = item(MnResize, tr("速度優先(&S)"), "MnResize0");
  MnResize1 = item(MnResize, tr("品質優先(&Q)"), "MnResize1");

  MnDisp = menu(tr("表示(&D)"), "MnDisp");
  MnData = item(MnDisp, tr("画像情報(&D)..."), "MnData");
  MnDisp->addSeparator();
  const std::pair<int, const char*> zooms[] = {{25, "Mn25"},   {50, "Mn50"},   {75, "Mn75"},  {100, "Mn100"},
                                               {150, "Mn150"}, {200, "Mn200"}, {400, "Mn400"}};
  // Paired with zooms by index, so both lists must keep the same order and length.
  QAction** zoomItems[] = {&Mn25, &Mn50, &Mn75, &Mn100, &Mn150, &Mn200, &Mn400};
  for (std::size_t i = 0; i < std::size(zooms); ++i) {
    QAction* a = item(MnDisp, QStringLiteral("%1%").arg(zooms[i].first), zooms[i].second);
    a->setCheckable(true);
    a->setData(zooms[i].first);  // the item's tag: its percentage
    // A click toggles the check mark of a checkable action by itself. MnZoomClick sets all the
    // marks again through SetZoom, so clicking the zoom already in use leaves it checked.
    connect(a, &QAction::triggered, this, [this, a] { MnZoomClick(a); });
    *zoomItems[i] = a;
  }

  MnOption = menu(tr("ｵﾌﾟｼｮﾝ(&O)"), "MnOption");
  MnConfig = item(MnOption, tr("設定(&C)..."), "MnConfig");
  MnPreset = item(MnOption, tr("プリセットの設定(&P)..."), "MnPreset");

  MnHelp = menu(tr("ﾍﾙﾌﾟ(&H)"), "MnHelp");
  MnTopic = item(MnHelp, tr("ﾄﾋﾟｯｸの検索(&H)"), "MnTopic");
  MnAbout = item(MnHelp, tr("Hue Trimmerについて(&A)"), "MnAbout");
  MnAboutP = item(MnHelp, tr("ﾌﾟﾗｸﾞｲﾝについて(&P)"), "MnAboutP");

  connect(MnLoad, &QAction::triggered, this, &TMainForm::MnLoadClick);
  connect(MnExit, &QAction::triggered, this, &TMainForm::MnExitClick);
  connect(MnUndo, &QAction::triggered, this, &TMainForm::MnUndoClick);
  connect(MnCopy, &QAction::triggered, this, &TMainForm::MnCopyClick);
  connect(MnPaste, &QAction::triggered, this, &TMainForm::MnPasteClick);
  connect(MnData, &QAction::triggered, this, &TMainForm::MnDataClick);
  connect(MnTopic, &QAction::triggered, this, &TMainForm::MnTopicClick);
  connect(MnAbout, &QAction::triggered, this, &TMainForm::MnAboutClick);

  // Commands built elsewhere: present, and off until they are installed.
  for (QAction* a :
       {MnSave, MnSaveas, MnPrint, MnQuant, MnColArg, MnResize0, MnResize1, MnConfig, MnPreset, MnAboutP}) {
    // The enabled flag is cleared directly and not through SetItem, which would also record the
    // item as unwanted and keep it off after its command is installed.
    pending_.insert(a);
    a->setEnabled(false);
  }
}

// --- Settings ---------------------------------------------------------------

void TMainForm::ReadSettings() {
  SettingsStore& s = *settings_;
  // Every number is taken within its range (setting_values.h): a store
  // edited by hand never leaves the program with a value that makes every
  // reduction or save fail.
  if (s.ReadInteger(QStringLiteral("Output"), 0) == 0) {
    // A missing or zero Output marks a store that has not been filled yet. The import writes into
    // this same store, so the reads below already see the imported values.
    ImportLegacySettings();  // sets the output bits to 8 for this run
  } else {
    copies_.outputBits = static_cast<std::uint8_t>(s.ReadSetting(QStringLiteral("Output")));
  }
  copies_.precisionBits = static_cast<std::uint8_t>(s.ReadSetting(QStringLiteral("Quantify")));
  copies_.colourCount = s.ReadSetting(QStringLiteral("Qnum"));
  copies_.initialZoom = s.ReadSetting(QStringLiteral("InitMag"));
  copies_.dithering = s.ReadBool(QStringLiteral("Dither"), false);
  copies_.useSystemColours = s.ReadBool(QStringLiteral("SysClr"), false);
  copies_.saveConfirmation = s.ReadBool(QStringLiteral("SaveChk"), true);
  copies_.memoryBudget = static_cast<std::uint16_t>(s.ReadSetting(QStringLiteral("Memsize")));
  // The engine's threads: 0 (the default) one per available core, at most
  // 16; the reductions are the same for every count.
  SetThreads(s.ReadSetting(QStringLiteral("Threads")));
  copies_.refine = s.ReadBool(QStringLiteral("Refine"), false);
  copies_.ditherMethod = s.ReadSetting(QStringLiteral("DitherMethod"));
  openFilterIndex = s.ReadSetting(QStringLiteral("FilterIndex"));
  const QString dataDir = s.ReadString(QStringLiteral("DataDir"));
  if (!dataDir.isEmpty()) {
    QDir::setCurrent(dataDir);  // a folder that is gone leaves the current one
  }
  StatusBar->setVisible(s.ReadBool(QStringLiteral("StatusBar"), true));
  saveFilterIndex = s.ReadSetting(QStringLiteral("OutFormat"));

  // The entries follow SaveTypeList: saveFilterIndex holds a file type, and
  // the save dialog turns it into an entry and back.
  const QString pngTypes =
      QStringLiteral("|") + tr("PNG") + QStringLiteral("|*.png|") + tr("透過PNG") + QStringLiteral("|*.png");
  // Names and patterns alternate, separated by bars. pngTypes begins with a bar of its own, so it
  // can be appended to either version of the list.
  saveFilter = tr("Windows BMP(非圧縮)") + QStringLiteral("|*.bmp|") + tr("Windows BMP(RLE圧縮)") +
               QStringLiteral("|*bmp|") + tr("JPEG(Normal)") + QStringLiteral("|*.jpg|") + tr("JPEG(Progressive)") +
               QStringLiteral("|*.jpg|") + tr("GIF87a(Non-Interlaced)") + QStringLiteral("|*.gif|") +
               tr("GIF87a(Interlaced)") + QStringLiteral("|*gif|") + tr("透明化GIF(89a, Ni)") +
               QStringLiteral("|*gif|") + tr("透明化GIF(89a, i)") + QStringLiteral("|*gif") + pngTypes;
  // Written by MnExitClick when Ctrl and Shift are held, and read only here, so the longer list of
  // file types appears at the next start.
  extraCommand = s.ReadBool(QStringLiteral("ExtraCommand"), false);
  if (!extraCommand) {
    saveFilter = tr("Windows BMP(非圧縮)") + QStringLiteral("|*.bmp|") + tr("Windows BMP(RLE圧縮)") +
                 QStringLiteral("|*bmp|") + tr("JPEG(Normal)") + QStringLiteral("|*.jpg|") + tr("JPEG(Progressive)") +
                 QStringLiteral("|*.jpg") + pngTypes;
    // The JPEG and GIF types fall back to the plain bitmap; the PNG types
    // are in this list too and stay.
    if (saveFilterIndex > kBmpRle && saveFilterIndex <= kGif89aInterlaced) {
      saveFilterIndex = 1;
    }
  }

  // The import plug-ins add their file types between these two.
  openFilter = tr("Bitmap(1-24bit)") + QStringLiteral("|*.bmp;*.rle");
  openFilter += QStringLiteral("|") + tr("All Files") + QStringLiteral("|*.*");
}

// Copies the old store into the current one. When the old store has no Output value, nothing is
// written and this run continues with 8 output bits and the defaults. An imported Output value is
// not applied to this run; it is read at the next start.
void TMainForm::ImportLegacySettings() {
  copies_.outputBits = 8;
  SettingsStore legacy(SettingsStore::LegacyFile());
  if (legacy.ReadInteger(QStringLiteral("Output"), 0) == 0) {
    return;
  }
  SettingsStore& s = *settings_;
  // Each key has its own default, which is written when the old store lacks the key. After an
  // import the new store therefore holds all of these keys.
  const std::pair<const char*, std::int32_t> integers[] = {{"Output", 8},    {"Quantify", 7},   {"Qnum", 256},
                                                           {"OutFormat", 1}, {"Memsize", 4096}, {"FilterIndex", 1},
                                                           {"RGQnum", 2},    {"SEQnum", 256}};
  const std::pair<const char*, bool> booleans[] = {
      {"Dither", false}, {"SaveChk", true}, {"StatusBar", true}, {"AutoQuant", false}, {"SysClr", false}};
  for (const auto& [name, def] : integers) {
    s.WriteInteger(QLatin1String(name), legacy.ReadInteger(QLatin1String(name), def));
  }
  for (const auto& [name, def] : booleans) {
    s.WriteBool(QLatin1String(name), legacy.ReadBool(QLatin1String(name), def));
  }
  for (const char* name : {"DataDir", "SusieDir", "PlugInDir"}) {
    s.WriteString(QLatin1String(name), legacy.ReadString(QLatin1String(name)));
  }
  // Must come last, since every value above is still read from the old store.
  legacy.Erase(false);
}

// Leaving with Ctrl and Shift held turns on the additional file types for later runs, with a beep
// as confirmation. The close itself goes through closeEvent, so the question about unsaved changes
// can still stop it.
void TMainForm::MnExitClick() {
  const Qt::KeyboardModifiers held = Desktop::modifiers();
  if (held.testFlag(Qt::ControlModifier) && held.testFlag(Qt::ShiftModifier)) {
    settings_->WriteBool(QStringLiteral("ExtraCommand"), true);
    Beep(BeepKind::Exclamation);
  }
  close();
}

// --- Closing ----------------------------------------------------------------

bool TMainForm::ConfirmSave() {
  // True means that the caller may go on and drop the picture, not that it was saved: an unchanged
  // picture, a switched-off confirmation and the answer No all give true.
  if (!document_.modified || !copies_.saveConfirmation) {
    return true;
  }
  Beep(BeepKind::Default);
  const PromptAnswer answer =
      Prompt(PromptIcon::Warning, tr("変更されています\r\nセーブしますか？"), PromptButtons::YesNoCancel);
  if (answer == PromptAnswer::No) {
    return true;
  }
  // Cancel, and any other answer that is not Yes, keeps the picture.
  if (answer != PromptAnswer::Yes) {
    return false;
  }
  // After Yes the result of the save decides, so an abandoned save also stops the caller. With no
  // save function set, Yes counts as not saved.
  return saveWithDialog_ ? saveWithDialog_() : false;
}

// Asks before the picture is replaced and records the outcome in the modified flag. Once the user
// has agreed, the flag is false and the same changes are not asked about again; after a refusal it
// stays true.
bool TMainForm::QueryReplace() {
  if (document_.modified) {
    document_.modified = !ConfirmSave();
  }
  return !document_.modified;
}

bool TMainForm::FormCloseQuery() {
  return QueryReplace();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery()) {
    if (help_ != nullptr) {
      // Help is a separate window and would otherwise stay on the screen after the main one has
      // closed.
      help_->close();
    }
    event->accept();
  } else {
    event->ignore();
  }
}

// --- Menus ------------------------------------------------------------------

void TMainForm::SetItem(QAction* item, bool on) {
  // The wish is recorded even while the command is pending, so InstallCommand can apply it later.
  item->setProperty(kItemOn, on);
  item->setEnabled(on && pending_.count(item) == 0);
}

void TMainForm::SetItem(QMenu* menu, bool on) {
  SetItem(menu->menuAction(), on);
}

// Connects the command, takes the item off the pending list and applies the recorded wish.
// Settings, for example, comes on at once, while print stays off until a picture has been opened.
// Each call adds a connection, so a second call for the same item would run both handlers.
void TMainForm::InstallCommand(QAction* item, std::function<void()> handler) {
  connect(item, &QAction::triggered, this, [h = std::move(handler)] { h(); });
  pending_.erase(item);
  SetItem(item, item->property(kItemOn).toBool());
}

// Switches everything that needs a picture. For the retouch and display menus the title itself is
// switched, which leaves the recorded state of the items inside untouched.
void TMainForm::SetImageMenus(bool on) {
  for (QAction* a : {MnSave, MnSaveas, MnPrint, MnCopy, MnPreset}) {
    SetItem(a, on);
  }
  SetItem(MnRetouch, on);
  SetItem(MnDisp, on);
}

void TMainForm::UpdatePasteItem() {
  const QMimeData* offered = QApplication::clipboard()->mimeData();
  SetItem(MnPaste, offered != nullptr && (offered->hasFormat(kDibMime) || offered->hasImage()));
}

// --- Status bar -------------------------------------------------------------

void TMainForm::SetStatusText(int panel, const QString& text) {
  QLabel* label = panel == 0 ? StatusPanel0 : StatusPanel1;
  label->setText(text);
  // Painted at once instead of through the event loop, which does not run while a long operation
  // holds the thread. The activity and progress texts would otherwise appear only after the work
  // is done.
  label->repaint();
}

void TMainForm::ClearStatus() {
  SetStatusText(0, {});
  SetStatusText(1, {});
}

// The product is formed in 64 bits: at 30,000,000 steps done, times 100 would overflow 32 bits. A
// total of zero or less shows nothing, which also avoids a division by zero.
std::int32_t TMainForm::ProgressCallback(std::int32_t done, std::int32_t total, std::int32_t) {
  if (activeForm != nullptr && total > 0) {
    const std::int64_t percent = static_cast<std::int64_t>(done) * 100 / total;
    activeForm->SetStatusText(1, QStringLiteral("%1%").arg(percent));
  }
  return 0;
}

// --- Display ----------------------------------------------------------------

QSize TMainForm::InstalledSize(std::int32_t width, std::int32_t height, int zoom) {
  // Rounds down, while MenuZoomSize rounds up: a picture 101 pixels wide at 50 percent gets 50
  // here and 51 there.
  return {ClampedExtent(static_cast<std::int64_t>(width) * zoom / 100),
          ClampedExtent(static_cast<std::int64_t>(height) * zoom / 100)};
}

QSize TMainForm::MenuZoomSize(std::int32_t width, std::int32_t height, int zoom) {
  return {ClampedExtent((static_cast<std::int64_t>(zoom) * width + 99) / 100),
          ClampedExtent((static_cast<std::int64_t>(zoom) * height + 99) / 100)};
}

// Builds the pixmap at the picture's own size and gives the box its zoomed size. Updates are held
// back in between, so the new size is not shown with the old content. If the picture cannot be
// locked, the box keeps its former size.
void TMainForm::InstallImage(const DibImage& image) {
  display_ = QPixmap::fromImage(DibToDevice(image));
  setUpdatesEnabled(false);
  if (DibLock lock(image); lock) {
    PBox->SetDeviceSize(InstalledSize(lock.header().biWidth, lock.header().biHeight, zoom_));
  }
  setUpdatesEnabled(true);
  update();
  PBox->update();
}

// With a null pixmap PBoxPaint draws nothing, so the box shows only its background until
// InstallImage runs again.
void TMainForm::ReleaseDisplay() {
  display_ = QPixmap();
  PBox->update();
}

// A percentage that is not in the menu leaves every item unchecked but still takes effect. Zero or
// less becomes 100, so the divisions by zoom_ in PBoxPaint stay valid.
void TMainForm::SetZoom(int percent) {
  for (QAction* a : {Mn25, Mn50, Mn75, Mn100, Mn150, Mn200, Mn400}) {
    a->setChecked(a->data().toInt() == percent);
  }
  zoom_ = percent > 0 ? percent : 100;
}

// The zoom is stored even without a picture. With one, only the box and the window are resized;
// the pixmap stays as it is because scaling happens while painting.
void TMainForm::MnZoomClick(QAction* item) {
  const int tag = item->data().toInt();
  SetZoom(tag);
  if (!document_.hasImage()) {
    return;
  }
  DibLock lock(document_.current());
  if (!lock) {
    return;
  }
  setUpdatesEnabled(false);
  PBox->SetDeviceSize(MenuZoomSize(lock.header().biWidth, lock.header().biHeight, tag));
  setUpdatesEnabled(true);
  FitWindow();
}

void TMainForm::PBoxPaint(QPainter& painter, const QRect& clip) {
  if (display_.isNull() || zoom_ <= 0) {
    return;
  }
  // The clip rectangle (device pixels) mapped to the picture. The right and bottom edges are
  // rounded outward and the source rectangle is drawn at its exact place, so
  // a partial repaint joins the rest of the picture without a seam.
  const std::int64_t z = zoom_;
  // At 150 percent a clip from 10 to 20 gives left 1000 / 150 = 6 and right (2000 + 149) / 150 =
  // 14. Drawn back, these source pixels cover 9 to 21, which encloses the clip.
  const std::int64_t left = static_cast<std::int64_t>(clip.left()) * 100 / z;
  const std::int64_t top = static_cast<std::int64_t>(clip.top()) * 100 / z;
  std::int64_t right = (static_cast<std::int64_t>(clip.left() + clip.width()) * 100 + z - 1) / z;
  std::int64_t bottom = (static_cast<std::int64_t>(clip.top() + clip.height()) * 100 + z - 1) / z;
  // A box rounded up can reach past the picture: 101 pixels at 50 percent make a box of 51, whose
  // right edge maps to 102 and is cut back to 101.
  right = std::min<std::int64_t>(right, display_.width());
  bottom = std::min<std::int64_t>(bottom, display_.height());
  if (right <= left || bottom <= top) {
    return;
  }
  const QRectF source(static_cast<qreal>(left), static_cast<qreal>(top), static_cast<qreal>(right - left),
                      static_cast<qreal>(bottom - top));
  const qreal scale = static_cast<qreal>(z) / 100.0;
  const QRectF target(source.left() * scale, source.top() * scale, source.width() * scale, source.height() * scale);
  // Without smoothing each source pixel becomes a block of its own colour. Blending would show
  // colours that the picture does not contain.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawPixmap(target, display_, source);
}

namespace {

// Room for the buttons and icon the window manager puts beside the caption.
constexpr int kCaptionButtons = 128;

}  // namespace

// The caption may widen the window only up to two thirds of the screen, but the menu bar always
// fits. With menus of 300, a caption of 900 and a screen 1200 wide, the result is 800.
int TMainForm::MinimumFitWidth() const {
  const int menus = menuBar()->sizeHint().width();
  const int caption = fontMetrics().horizontalAdvance(windowTitle()) + kCaptionButtons;
  int widest = std::max({256, menus, caption});
  if (QScreen* screen = this->screen()) {
    widest = std::min(widest, std::max(256, screen->availableGeometry().width() * 2 / 3));
  }
  return std::max(widest, menus);
}

// The native window exists only once the widget is being shown, so the screen signal is connected
// here. The flag keeps repeated showing from connecting it again.
void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (QWindow* window = windowHandle(); window != nullptr && !scaleFollowed_) {
    // On a screen of another scale the picture keeps its device pixels.
    scaleFollowed_ = true;
    connect(window, &QWindow::screenChanged, this, [this] {
      PBox->FollowScale();
      FitWindow();
    });
  }
  if (refitPending_) {
    ScheduleRefit();
  }
}

// Only one timer runs at a time. It checks every 50 milliseconds and gives up after 40 tries,
// about two seconds. The pending flag then stays set, so the next show event starts again.
void TMainForm::ScheduleRefit() {
  // The window manager frames the window some moments after it is mapped;
  // fit again once the window is exposed and its frame can be measured.
  if (refitScheduled_) {
    return;
  }
  refitScheduled_ = true;
  QTimer::singleShot(50, this, [this] {
    refitScheduled_ = false;
    if (!refitPending_ || !isVisible()) {
      return;
    }
    if (windowHandle() != nullptr && windowHandle()->isExposed()) {
      // Cleared before the fit, because FitWindow sets it again if the window turns out not to be
      // exposed.
      refitPending_ = false;
      FitWindow();
    } else if (++refitTries_ < 40) {
      ScheduleRefit();
    }
  });
}

// Computes the outer size from the box, the frame and the bars, limits it to the available area
// and moves the window inside. Sizes and positions are outer ones, frame included, until the
// resize call takes the margins off.
void TMainForm::FitWindow() {
  setUpdatesEnabled(false);
  // Asks whether the bar would be visible with its window, which also gives the right answer
  // before the window is shown.
  const int s = StatusBar->isVisibleTo(this) ? StatusBar->sizeHint().height() : 0;
  // The frame the window manager adds: measured once the window is on the
  // screen; before that, what the platform reports (nothing on X11 until
  // the window is mapped), and the fit is made again after showing.
  QMargins margins;
  const QRect inner = geometry();
  const QRect measured = frameGeometry();
  // An outer rectangle equal to the inner one means that the frame has not been reported yet, so
  // the platform's own figure is used instead.
  if (isVisible() && measured != inner) {
    margins = QMargins(inner.left() - measured.left(), inner.top() - measured.top(), measured.right() - inner.right(),
                       measured.bottom() - inner.bottom());
  } else if (windowHandle() != nullptr) {
    margins = windowHandle()->frameMargins();
  }
  const bool exposed = windowHandle() != nullptr && windowHandle()->isExposed();
  if (!isVisible() || !exposed) {
    refitPending_ = true;
    refitTries_ = 0;
    if (isVisible()) {
      ScheduleRefit();
    }
  }
  const QRect frame = inner.marginsAdded(margins);
  const int cxFrame = std::max(0, (margins.left() + margins.right()) / 2);
  const int cyFrame = std::max(0, margins.bottom());
  const int captionTop = std::max(0, margins.top());
  const int menuHeight = menuBar()->isVisibleTo(this) ? menuBar()->sizeHint().height() : 0;

  QRect area(frame.topLeft(), QSize(4096, 4096));
  if (QScreen* screen = this->screen()) {
    area = screen->availableGeometry();
  }
  // One past the last usable pixel, so that position plus width can be compared directly. QRect's
  // right() would be one less.
  const int limitRight = area.left() + area.width();
  const int limitBottom = area.top() + area.height();
  const int hScroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const int vScroll = hScroll;
  const QSize box = PBox->size();
  // Narrower than every menu and the caption the window is not made.
  const int narrowest = std::max(256, MinimumFitWidth() + 2 * cxFrame);

  // A box 800 wide with side margins of 4 each needs 800 + 8 + 1 = 809, unless the menus and
  // caption ask for more.
  int w = box.width() + 2 * cxFrame + 1 < narrowest ? narrowest : box.width() + 2 * cxFrame + 1;
  int h = box.height() < 256 - s ? 256 : s + cyFrame + box.height() + 2;
  if (frame.left() + w > limitRight) {
    w = std::max(narrowest, limitRight - frame.left());
    // A window cut at the right edge gets a horizontal scroll bar, whose height is added so it
    // does not cover the picture. This comes before the test against the bottom edge, which must
    // include it.
    h += hScroll + 1;
  }
  // The distance from the window's top edge to its client area: caption and
  // menu bar.
  h += captionTop + menuHeight;
  if (frame.top() + h > limitBottom) {
    h = std::max(256, limitBottom - frame.top());
    // Cutting the height brings a vertical scroll bar, and its width can push the window over the
    // right edge, so that edge is tested a second time.
    w += vScroll + 1;
    if (frame.left() + w > limitRight) {
      w = std::max(narrowest, limitRight - frame.left());
    }
  }
  // The lower limits above can exceed a small screen. After this the width and height fit the
  // area, so the position below can always be brought inside it.
  w = std::min(w, area.width());
  h = std::min(h, area.height());
  // Outer size to the size Qt sets, which excludes the frame.
  resize(std::max(1, w - margins.left() - margins.right()), std::max(1, h - captionTop - cyFrame));

  // All of the window on the available area.
  int x = frame.left();
  int y = frame.top();
  x = std::max(area.left(), std::min(x, limitRight - w));
  y = std::max(area.top(), std::min(y, limitBottom - h));
  if (x != frame.left() || y != frame.top()) {
    // Qt's move takes the position of the outer frame, which is what x and y hold.
    move(x, y);
  }
  setUpdatesEnabled(true);
}

// Shows the file name, the dimensions and the memory size. An image size of zero in the header is
// filled in here and stays in the document's record.
void TMainForm::UpdateCaption() {
  QString caption = QStringLiteral("HueTrimmer ") + QFileInfo(document_.name).fileName();
  if (document_.hasImage()) {
    BitmapInfoHeader& record = document_.header();
    if (record.biSizeImage == 0) {
      record.biSizeImage = static_cast<std::uint32_t>(RowStride(record.biWidth, record.biBitCount) *
                                                      static_cast<std::uint64_t>(std::max(0, record.biHeight)));
    }
    std::uint64_t total = static_cast<std::uint64_t>(record.biSizeImage) + kInfoHeaderSize;
    if (record.biBitCount != 24) {
      // A colour table of four bytes an entry: 8 bits give 4 << 8 = 1024 bytes, 1 bit gives 8. The
      // limit of 32 keeps the shift within the 64-bit type.
      total += 4ull << std::min<unsigned>(record.biBitCount, 32);
    }
    caption += QStringLiteral("(%1x%2x%3) ").arg(record.biWidth).arg(record.biHeight).arg(record.biBitCount);
    caption += QString::fromStdString(FormatSize(total));
  }
  setWindowTitle(caption);
}

// --- Undo and commit --------------------------------------------------------

void TMainForm::DiscardUndo() {
  document_.discardUndo();
  SetItem(MnUndo, false);
}

// Takes over the result of an operation as the current picture and offers undo. The window is not
// fitted here; a caller whose result has another size does that itself.
void TMainForm::CommitImage(DibImage result) {
  document_.commit(std::move(result));
  InstallImage(document_.current());
  UpdateCaption();
  SetItem(MnUndo, true);
}

void TMainForm::MnUndoClick() {
  if (!document_.hasUndo()) {
    return;
  }
  document_.swapUndo();
  InstallImage(document_.current());
  // The restored picture can differ in size from the one it replaces. The undo item is left on.
  FitWindow();
  UpdateCaption();
}

// --- Clipboard --------------------------------------------------------------

void TMainForm::MnCopyClick() {
  if (!document_.hasImage()) {
    return;
  }
  WaitCursor wait;
  QByteArray packed;
  {
    // The lock lasts only for this block, so it is released before the same picture is converted
    // for the second format.
    DibLock lock(document_.current());
    if (!lock) {
      return;
    }
    const BitmapInfoHeader& h = lock.header();
    const std::size_t table = 4 * static_cast<std::size_t>(lock.entries());
    std::size_t pixels = h.biSizeImage;
    // The header's image size is used unless it is zero or too large for a signed 32-bit value. In
    // those cases the size is the row length times the height, with a negative height counted as
    // zero.
    if (static_cast<std::int32_t>(h.biSizeImage) <= 0) {
      pixels = lock.stride() * static_cast<std::size_t>(std::max(0, h.biHeight));
    }
    packed.resize(static_cast<qsizetype>(kInfoHeaderSize + table + pixels), '\0');
    std::memcpy(packed.data(), &h, kInfoHeaderSize);
    std::memcpy(packed.data() + kInfoHeaderSize, lock.table(), table);
    // The copy stops at the pixels that are really there. If the header claims more, the rest of
    // the block stays zero from the resize above.
    std::memcpy(packed.data() + kInfoHeaderSize + table, lock.pixels(), std::min(pixels, lock.pixelBytes()));
  }
  auto mime = std::make_unique<QMimeData>();
  mime->setData(kDibMime, packed);
  const QImage picture = DibToDevice(document_.current());
  if (!picture.isNull()) {
    // Offered as well for programs that know only ordinary images. If the conversion gives
    // nothing, the packed form is offered alone.
    mime->setImageData(picture);
  }
  QApplication::clipboard()->setMimeData(mime.release());  // the clipboard owns it
  // A copy on the clipboard counts as saved, so closing or replacing the picture afterwards asks
  // no question.
  document_.modified = false;
}

void TMainForm::MnPasteClick() {
  if (!QueryReplace()) {
    return;
  }
  WaitCursor wait;
  DiscardUndo();
  const QMimeData* offered = QApplication::clipboard()->mimeData();
  if (offered == nullptr) {
    return;
  }
  // The new picture is read completely before the document is touched, so unreadable clipboard
  // data leaves the current picture in place.
  DibImage pasted;
  if (offered->hasFormat(kDibMime)) {
    const QByteArray packed = offered->data(kDibMime);
    DibReadResult read = DibFromPacked(reinterpret_cast<const std::uint8_t*>(packed.constData()),
                                       static_cast<std::size_t>(packed.size()));
    if (!read) {
      return;
    }
    pasted = std::move(read.image);
  } else if (offered->hasImage()) {
    pasted = DibFromQImage(qvariant_cast<QImage>(offered->imageData()));
    if (pasted.empty()) {
      return;
    }
  } else {
    return;
  }

  Memo->clear();
  client_->setCurrentWidget(SBox);
  document_.replaceCurrent(std::move(pasted));
  // Set before ShowNewPicture, whose InstallImage call sizes the box with this zoom.
  SetZoom(copies_.initialZoom);
  FillResolution(document_.current(), logicalDpiX());
  // FillResolution changes the header inside the picture. The document's own header record has to
  // be read again afterwards to show the same values.
  document_.refreshHeader();
  const bool reduce = ShowNewPicture();
  document_.name.clear();
  UpdateCaption();
  FitWindow();
  if (reduce) {
    // Called with its menu item, so Shift sends the reduction to every
    // instance, this one included.
    MnQuantClick(MnQuant);
    // ShowNewPicture left the display empty because a reduction was to follow. No undo step means
    // that nothing was committed, so the unreduced picture is installed instead.
    if (!document_.hasUndo()) {
      InstallImage(document_.current());
    }
  }
}

void TMainForm::FillResolution(DibImage& image, int dotsPerInch) {
  DibLock lock(image);
  if (!lock) {
    return;
  }
  BitmapInfoHeader& h = lock.header();
  if (h.biXPelsPerMeter == 0) {
    // Dots per inch to dots per metre, an inch being 254 tenths of a millimetre: 96 gives 960000 /
    // 254 = 3779.
    h.biXPelsPerMeter = dotsPerInch * 10000 / 254;
  }
  if (h.biYPelsPerMeter == 0) {
    // Follows the horizontal value, whether read or just filled in, so the pixels count as square.
    h.biYPelsPerMeter = h.biXPelsPerMeter;
  }
}

// Returns true when the caller has to start the automatic reduction. The picture is then not drawn
// first; the box only gets its unzoomed size until the reduced result is installed.
bool TMainForm::ShowNewPicture() {
  const bool reduce = autoQuant && autoQuant();
  if (reduce) {
    ReleaseDisplay();
    PBox->SetDeviceSize(QSize(document_.header().biWidth, document_.header().biHeight));
  } else {
    InstallImage(document_.current());
  }
  SetImageMenus(true);
  // The undo step belonged to the picture before this one.
  SetItem(MnUndo, false);
  return reduce;
}

// --- Dialogs ----------------------------------------------------------------

void TMainForm::MnDataClick() {
  if (document_.hasImage()) {
    DataForm->Execute(document_.header(), document_.current());
  }
}

void TMainForm::MnAboutClick() {
  AboutForm->exec();
}

void TMainForm::MnTopicClick() {
  help_->ShowContents();
}

// ReadSettings calls this before the plug-ins are loaded, so susie_ can still be null here.
void TMainForm::SetThreads(int threads) {
  copies_.threads = threads;
  SetEngineThreads(threads);
  if (susie_) {
    susie_->LimitThreads(threads);  // 0: as the plug-ins like
  }
}

void TMainForm::ShowStatusBar(bool shown) {
  // Showing or hiding the status bar keeps the image area's size.
  const bool was = !StatusBar->isHidden();
  // Taken from the size hint, because a hidden bar has no laid-out height to measure.
  const int height = StatusBar->sizeHint().height();
  // With a bar 22 high, a window of 400 grows to 422 when the bar appears and returns to 400 when
  // it goes. A call that changes nothing leaves the size alone.
  if (!was && shown) {
    resize(width(), this->height() + height);
  } else if (was && !shown) {
    resize(width(), this->height() - height);
  }
  StatusBar->setVisible(shown);
}

// The three functions keep a reference to source, not a copy, so it must live as long as they can
// be called.
void TMainForm::AttachSettingsDialog(std::function<void()> command, const SettingsSource& source) {
  InstallCommand(MnConfig, std::move(command));
  autoQuant = [&source] { return source.AutoQuant(); };
  // The JPEG quality and the output format are read from the dialog when a
  // save needs them, so a change counts even after 取消.
  jpegQualitySource = [&source] { return source.JpegQuality(); };
  outFormatSource = [&source] { return source.OutputFormat(); };
}

// The pointer refers to the document's own picture, so it must not be kept across an operation
// that replaces it. It is null when there is no picture.
const DibImage* TMainForm::PrintedImage() const {
  return document_.hasImage() ? &document_.current() : nullptr;
}

const BitmapInfoHeader* TMainForm::PrintedHeader() const {
  return document_.hasImage() ? &document_.header() : nullptr;
}

void TMainForm::AttachPrintCommand(std::function<void()> command) {
  InstallCommand(MnPrint, std::move(command));
}

void TMainForm::ShowHelp(int context) {
  help_->ShowContext(context);
}

}  // namespace huetrim
