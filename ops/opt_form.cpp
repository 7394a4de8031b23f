/*
 * Runs the settings dialog, which moves values between its controls, the stored settings and the
 * copies the program runs with. Install creates the form and gives the host a callback that opens
 * it. The constructor builds the controls and then fills them from the store and the running
 * copies. From there two separate ways lead out: the save button writes the controls to the store
 * and leaves the dialog open, while accepting the dialog copies them into the running settings.
 * The flags touched_ and saved_ last for one showing and decide whether, and in which wording, the
 * restart notice appears.
 */
#include "ops/opt_form.h"

#include "files/save_image.h"
#include "ops/radio_group.h"
#include "platform/name_filters.h"
#include "platform/prompt.h"
#include "quant/parallel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace huetrim {

namespace {

// Key of the dynamic property that holds a control's help number; keyPressEvent looks for it when
// F1 is pressed.
const char kHelpContext[] = "helpContext";

// The names of the file types 1 … 10, in type order. The list shows the
// types of SaveTypeList: without the extra commands the GIF formats are left
// out.
const char* const kOutputFormats[] = {QT_TRANSLATE_NOOP("huetrim::TOptForm", "Windows BMP(非圧縮)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "Windows BMP(RLE圧縮)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "JPEG(Normal)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "JPEG(Progressive)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "GIF87a(NonInterlaced)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "GIF87a(Interlaced)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "透明化GIF(89a,Ni)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "透明化GIF(89a,i)"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "PNG"),
                                      QT_TRANSLATE_NOOP("huetrim::TOptForm", "透過PNG")};
// The table is indexed by type - 1, so a new file type needs a name here too.
static_assert(std::size(kOutputFormats) == kLastSaveFileType);

// Percentages as plain digits: FillControls finds the running zoom by comparing text, and
// ZoomChoice turns the chosen text back into a number.
const char* const kZooms[] = {"25", "50", "75", "100", "150", "200", "400"};

// An empty or vanished directory falls back to the current one. The result is empty when the user
// cancels, which ChooseDirectory relies on. Qt expects the filters in one string, separated by two
// semicolons.
QString DefaultChooseFile(QWidget* parent, const PluginFileRequest& request) {
  QString start = request.directory;
  if (start.isEmpty() || !QFileInfo(start).isDir()) {
    start = QDir::currentPath();
  }
  return QFileDialog::getOpenFileName(parent, request.title, QDir(start).filePath(request.fileName),
                                      QtNameFilters(request.filter).join(QStringLiteral(";;")));
}

// A negative helpContext leaves the property unset, so that F1 on the control goes on to the help
// number of a parent.
template <typename W>
W* Named(W* widget, const char* name, int helpContext = -1) {
  widget->setObjectName(QLatin1String(name));
  if (helpContext >= 0) {
    widget->setProperty(kHelpContext, helpContext);
  }
  return widget;
}

// A titled box around one control, with an optional unit after it.
QGroupBox* Boxed(const QString& title, QWidget* control, const QString& unit, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  auto* row = new QHBoxLayout(box);
  control->setParent(box);
  row->addWidget(control, 1);
  if (!unit.isEmpty()) {
    row->addWidget(new QLabel(unit, box));
  }
  return box;
}

}  // namespace

// Held in a replaceable function shared by all dialogs, so that the file choice can be answered
// without opening a dialog; Reset brings the real one back.
std::function<QString(QWidget*, const PluginFileRequest&)> OptDesktop::chooseFile = DefaultChooseFile;

void OptDesktop::Reset() {
  chooseFile = DefaultChooseFile;
}

// The host may be null: the controls are then built with their initial values, and the methods
// that need a host return early or leave their host call out.
TOptForm::TOptForm(OptHost* main, QWidget* parent) : QDialog(parent), main_(main) {
  setObjectName(QStringLiteral("OptForm"));
  setWindowTitle(tr("設定"));
  BuildControls();
  FillControls();
}

TOptForm::~TOptForm() = default;

// The form belongs to the parent widget the host names, and the returned pointer does not own it.
// The callback keeps a bare pointer to the form, so it must not be called once the form is gone.
TOptForm* TOptForm::Install(OptHost& main) {
  auto* form = new TOptForm(&main, main.DialogParent());
  main.AttachSettingsDialog([form] { form->MnConfigClick(); }, *form);
  return form;
}

// The values set here are starting values that FillControls replaces when there is a host. Several
// controls are made without a parent and get one when they are put into their box.
void TOptForm::BuildControls() {
  PageControl = Named(new QTabWidget(this), "PageControl");

  // --- 画像設定 ---
  auto* image = new QWidget(PageControl);
  image->setObjectName(QStringLiteral("TabImage"));
  auto* imageGrid = new QGridLayout(image);

  RGOutf =
      new RadioGroup(QStringLiteral("RGOutf"), tr("出力形式"), {QStringLiteral("16"), QStringLiteral("256")}, image);
  RGOutf->setProperty(kHelpContext, 10);
  // The third item has no text of its own, because the spin box placed beside it below shows the
  // count.
  RGQnum = new RadioGroup(QStringLiteral("RGQnum"), tr("減色色数"),
                          {QStringLiteral("16"), QStringLiteral("256"), QString()}, image);
  RGQnum->setProperty(kHelpContext, 11);
  SEQnum = Named(new QSpinBox(RGQnum), "SEQnum");
  SEQnum->setRange(1, 256);
  SEQnum->setValue(256);
  {
    // The free count stands beside the third item.
    auto* column = static_cast<QVBoxLayout*>(RGQnum->layout());
    QRadioButton* third = RGQnum->item(2);
    // This takes the button out of the layout only; it stays a child of the group, and the new row
    // takes over its placing.
    column->removeWidget(third);
    auto* row = new QHBoxLayout;
    row->addWidget(third);
    row->addWidget(SEQnum, 1);
    column->addLayout(row);
  }
  // A click on the digits goes to the line edit inside the spin box and not to the spin box
  // itself, so both are watched.
  SEQnum->installEventFilter(this);
  if (auto* edit = SEQnum->findChild<QLineEdit*>()) {
    edit->installEventFilter(this);
  }

  // The position in the list plus 4 is the number of bits; FillControls, BtnSaveClick and
  // ApplySettings rely on the list starting at 4 without gaps.
  CBQBits = Named(new QComboBox, "CBQBits", 12);
  CBQBits->addItems(
      {QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")});
  SEMem = Named(new QSpinBox, "SEMem", 13);
  // The upper limit must stay within 16 bits, because ApplySettings narrows the value to
  // std::uint16_t.
  SEMem->setRange(32, 32768);
  SEMem->setSingleStep(1024);
  SEMem->setValue(4096);
  CBSysClr = Named(new QCheckBox(tr("システム色を使用"), image), "CBSysClr", 16);
  CBDither = Named(new QCheckBox(tr("ディザリング"), image), "CBDither", 17);
  CBDitherMethod = Named(new QComboBox, "CBDitherMethod", 17);
  CBDitherMethod->addItems({tr("組織的ディザ"), tr("誤差拡散")});
  // Set by hand because toggled reports changes only, and the check box starts out unticked.
  CBDitherMethod->setEnabled(false);
  connect(CBDither, &QCheckBox::toggled, CBDitherMethod, &QWidget::setEnabled);
  CBRefine = Named(new QCheckBox(tr("パレット最適化"), image), "CBRefine", 26);
  // 0 stands for one thread per available core; the pictures are the same
  // for every count, only the time changes.
  SEThreads = Named(new QSpinBox, "SEThreads", 27);
  SEThreads->setRange(0, kMaxEngineThreads);
  // Qt shows this text in place of the number at the lowest value of the range, so the range has
  // to keep starting at 0.
  SEThreads->setSpecialValueText(tr("自動"));
  SEThreads->setValue(0);

  TBJPGQuality = Named(new QSlider(Qt::Horizontal), "TBJPGQuality", 25);
  TBJPGQuality->setRange(1, 100);
  TBJPGQuality->setTickPosition(QSlider::TicksBelow);
  TBJPGQuality->setTickInterval(10);
  TBJPGQuality->setSingleStep(10);
  TBJPGQuality->setPageStep(25);
  TBJPGQuality->setValue(75);
  auto* jpeg = new QGroupBox(tr("JPEG圧縮品質"), image);
  {
    auto* row = new QHBoxLayout(jpeg);
    row->addWidget(new QLabel(tr("低"), jpeg));
    TBJPGQuality->setParent(jpeg);
    row->addWidget(TBJPGQuality, 1);
    row->addWidget(new QLabel(tr("高"), jpeg));
    // The quality as a number beside the track.
    auto* number = new QLabel(jpeg);
    number->setObjectName(QStringLiteral("LblJPGQuality"));
    // Room for four digits is reserved, so that the track keeps its length when the number grows
    // from 9 to 100.
    number->setMinimumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("0000")));
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The connection below reports later changes only, so the first number is set here.
    number->setNum(TBJPGQuality->value());
    connect(TBJPGQuality, &QSlider::valueChanged, number, qOverload<int>(&QLabel::setNum));
    row->addWidget(number);
  }

  imageGrid->addWidget(RGOutf, 0, 0);
  imageGrid->addWidget(RGQnum, 0, 1);
  imageGrid->addWidget(Boxed(tr("初期品質"), CBQBits, tr("Bits"), image), 1, 0);
  imageGrid->addWidget(Boxed(tr("使用メモリ"), SEMem, tr("KB"), image), 1, 1);
  imageGrid->addWidget(CBSysClr, 2, 0);
  {
    auto* row = new QHBoxLayout;
    row->addWidget(CBDither);
    row->addWidget(CBDitherMethod, 1);
    imageGrid->addLayout(row, 2, 1);
  }
  imageGrid->addWidget(CBRefine, 3, 0);
  imageGrid->addWidget(Boxed(tr("スレッド数"), SEThreads, QString(), image), 3, 1);
  imageGrid->addWidget(jpeg, 4, 0, 1, 2);
  // The empty row 5 takes up spare height and keeps the boxes together at the top.
  imageGrid->setRowStretch(5, 1);
  PageControl->addTab(image, tr("画像設定"));

  // --- 総合設定 ---
  auto* general = new QWidget(PageControl);
  general->setObjectName(QStringLiteral("TabGeneral"));
  auto* generalGrid = new QGridLayout(general);
  auto directoryBox = [general](const QString& title, QLineEdit* edit, QPushButton* button) {
    auto* box = new QGroupBox(title, general);
    auto* row = new QHBoxLayout(box);
    edit->setParent(box);
    button->setParent(box);
    row->addWidget(edit, 1);
    row->addWidget(button);
    return box;
  };
  EdSusie = Named(new QLineEdit, "EdSusie", 14);
  BtnSusie = Named(new QPushButton(tr("参照...")), "BtnSusie", 14);
  EdPlugin = Named(new QLineEdit, "EdPlugin", 15);
  BtnPlugin = Named(new QPushButton(tr("参照...")), "BtnPlugin", 15);
  for (QPushButton* b : {BtnSusie, BtnPlugin}) {
    // A push button in a QDialog is auto-default unless told otherwise and would take over Enter
    // while it has the focus. With this off, Enter stays with BtnOk.
    b->setAutoDefault(false);
  }
  // Leaving either field runs EdDirExit, which completes the path with a slash.
  EdSusie->installEventFilter(this);
  EdPlugin->installEventFilter(this);
  CBExt = Named(new QComboBox, "CBExt", 21);
  CBQuant = Named(new QCheckBox(tr("自動減色"), general), "CBQuant", 18);
  CBSave = Named(new QCheckBox(tr("セーブの確認"), general), "CBSave", 19);
  CBOutForm = Named(new QComboBox, "CBOutForm", 22);
  CBStatusBar = Named(new QCheckBox(tr("ステータスバー表示"), general), "CBStatusBar", 20);
  CBMag = Named(new QComboBox, "CBMag", 24);
  for (const char* z : kZooms) {
    CBMag->addItem(QLatin1String(z));
  }

  generalGrid->addWidget(directoryBox(tr("Susieのﾃﾞｨﾚｸﾄﾘ"), EdSusie, BtnSusie), 0, 0, 1, 2);
  generalGrid->addWidget(directoryBox(tr("ﾌﾟﾗｸﾞｲﾝのﾃﾞｨﾚｸﾄﾘ"), EdPlugin, BtnPlugin), 1, 0, 1, 2);
  generalGrid->addWidget(Boxed(tr("入力画像形式"), CBExt, QString(), general), 2, 0);
  generalGrid->addWidget(Boxed(tr("出力画像形式"), CBOutForm, QString(), general), 2, 1);
  generalGrid->addWidget(CBQuant, 3, 0);
  generalGrid->addWidget(CBSave, 3, 1);
  generalGrid->addWidget(CBStatusBar, 4, 0);
  generalGrid->addWidget(Boxed(tr("表示倍率"), CBMag, QStringLiteral("%"), general), 4, 1);
  generalGrid->setRowStretch(5, 1);
  PageControl->addTab(general, tr("総合設定"));

  // --- Buttons ---
  BtnOk = Named(new QPushButton(tr("了解"), this), "BtnOk");
  BtnOk->setDefault(true);
  Btncancel = Named(new QPushButton(tr("取消"), this), "Btncancel");
  BtnSave = Named(new QPushButton(tr("保存(&S)"), this), "BtnSave", 23);
  BtnHelp = Named(new QPushButton(tr("ﾍﾙﾌﾟ(&H)"), this), "BtnHelp");
  for (QPushButton* b : {Btncancel, BtnSave, BtnHelp}) {
    b->setAutoDefault(false);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* b : {BtnOk, Btncancel, BtnSave, BtnHelp}) {
    buttons->addWidget(b);
  }
  auto* top = new QVBoxLayout(this);
  top->addWidget(PageControl, 1);
  top->addLayout(buttons);
  // The dialog is the last parent in the F1 search, so a control without a help number anywhere
  // above it ends up at 0.
  setProperty(kHelpContext, 0);

  connect(BtnOk, &QPushButton::clicked, this, &TOptForm::BtnOkClick);
  // Leads past ApplySettings, so the running settings stay as they were; anything already written
  // by the save button stays written.
  connect(Btncancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnSave, &QPushButton::clicked, this, &TOptForm::BtnSaveClick);
  connect(BtnSusie, &QPushButton::clicked, this, &TOptForm::BtnSusieClick);
  connect(BtnPlugin, &QPushButton::clicked, this, &TOptForm::BtnPluginClick);
  connect(BtnHelp, &QPushButton::clicked, this, [this] {
    if (main_ != nullptr) {
      main_->ShowHelp(0);
    }
  });
}

// Draws on two sources: entries of the store for some controls and the running copies for others.
// The lists have to be filled before an index is set, since an index outside the list selects
// nothing.
void TOptForm::FillControls() {
  if (main_ == nullptr) {
    return;
  }
  // The open dialog's file types: "description|pattern|description|…".
  const QStringList filter = main_->OpenFilter().split(QLatin1Char('|'));
  // Every second part is a description: "A|*.a|B|*.b" adds A and B. An entry's position plus 1 is
  // therefore the filter index.
  for (qsizetype i = 0; i < filter.size(); i += 2) {
    CBExt->addItem(filter[i]);
  }

  SettingsAccess& s = main_->Settings();
  RGQnum->setItemIndex(s.ReadSetting(QStringLiteral("RGQnum")));
  SEQnum->setValue(s.ReadSetting(QStringLiteral("SEQnum")));
  // Without a stored choice, the entry the open dialog starts on.
  CBExt->setCurrentIndex((s.ReadInteger(QStringLiteral("FilterIndex"), 0) > 0
                              ? s.ReadSetting(QStringLiteral("FilterIndex"))
                              : main_->OpenFilterIndex()) -
                         1);
  // Kept as a member because OutputFormat must translate list positions with the same choice of
  // types that fills the list here.
  withGif_ = s.ReadBool(QStringLiteral("ExtraCommand"), false);
  for (const int type : SaveTypeList(withGif_)) {
    CBOutForm->addItem(tr(kOutputFormats[type - 1]));
  }
  const int outFormat = s.ReadSetting(QStringLiteral("OutFormat"));
  // SaveListEntry turns the file type into its place in this list, counted from 1; with types left
  // out, the two numbers need not agree.
  CBOutForm->setCurrentIndex(SaveListEntry(outFormat, withGif_) - 1);
  CBQuant->setChecked(s.ReadBool(QStringLiteral("AutoQuant"), false));
  CBSysClr->setChecked(s.ReadBool(QStringLiteral("SysClr"), false));
  CBSave->setChecked(s.ReadBool(QStringLiteral("SaveChk"), true));
  CBStatusBar->setChecked(s.ReadBool(QStringLiteral("StatusBar"), true));
  EdSusie->setText(s.ReadString(QStringLiteral("SusieDir")));
  EdPlugin->setText(s.ReadString(QStringLiteral("PlugInDir")));
  TBJPGQuality->setValue(s.ReadSetting(QStringLiteral("JPEGQuality")));

  // Without the extra commands the list starts at its first format, unless
  // a PNG type was chosen: those are offered in both lists.
  if (!withGif_ && outFormat != kPng && outFormat != kPngTransparent) {
    CBOutForm->setCurrentIndex(0);
  }

  const MainSettings& m = main_->copies();
  CBDither->setChecked(m.dithering);
  CBDitherMethod->setCurrentIndex(m.ditherMethod);
  // Repeats what the toggled connection does, because setChecked sends no signal when the state
  // does not change.
  CBDitherMethod->setEnabled(m.dithering);
  CBRefine->setChecked(m.refine);
  // 4 bits give item 0 and 8 bits item 1, the reverse of the index * 4 + 4 used when saving and
  // applying.
  RGOutf->setItemIndex((static_cast<int>(m.outputBits) - 4) / 4);
  CBQBits->setCurrentIndex(static_cast<int>(m.precisionBits) - 4);
  SEMem->setValue(m.memoryBudget);
  SEThreads->setValue(m.threads);
  // A zoom that is not in the list gives -1 and leaves the box without a choice; ZoomChoice then
  // keeps the running value.
  CBMag->setCurrentIndex(CBMag->findText(QString::number(m.initialZoom)));
}

void TOptForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous events come from the window system, for example when a minimised window is
  // restored. They must not clear the flags in the middle of a session.
  if (!event->spontaneous()) {
    touched_ = false;
    saved_ = false;
  }
}

void TOptForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && main_ != nullptr) {
    // Climbs from the focused control to the first parent with a help number. The count box SEQnum
    // has none, so the search reaches RGQnum and opens 11.
    for (QWidget* w = focusWidget(); w != nullptr; w = w->parentWidget()) {
      const QVariant context = w->property(kHelpContext);
      // Validity is tested rather than the number, because 0 is a help number too.
      if (context.isValid()) {
        main_->ShowHelp(context.toInt());
        return;
      }
    }
  }
  QDialog::keyPressEvent(event);
}

bool TOptForm::eventFilter(QObject* watched, QEvent* event) {
  // Focus that goes with the whole window (another program activated, a
  // menu popping up) is not leaving the field.
  const bool left = event->type() == QEvent::FocusOut &&
                    static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
                    static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason;
  if (left && (watched == EdSusie || watched == EdPlugin)) {
    EdDirExit(static_cast<QLineEdit*>(watched));
  } else if (event->type() == QEvent::MouseButtonPress &&
             (watched == SEQnum || watched == SEQnum->findChild<QLineEdit*>())) {
    // A click on the free count selects the item it belongs to, since ApplySettings reads the
    // count only when that item is chosen.
    RGQnum->setItemIndex(2);
  }
  // The event is passed on, so the field still gets its click or its change of focus.
  return QDialog::eventFilter(watched, event);
}

// --- Getters read by other commands ----------------------------------------

bool TOptForm::AutoQuant() const {
  // Read straight from the control, so the answer follows the check box even before the dialog is
  // accepted.
  return CBQuant->isChecked();
}

int TOptForm::JpegQuality() const {
  return TBJPGQuality->value();
}

int TOptForm::OutputFormat() const {
  // Needs a selected entry: without one the position passed on would be 0, while entries count
  // from 1. BtnSaveClick and ApplySettings check for this first.
  return SaveListType(CBOutForm->currentIndex() + 1, withGif_);
}

// --- Directories ------------------------------------------------------------

void TOptForm::EdDirExit(QLineEdit* edit) {
  QString text = edit->text();
  // An empty field stays empty, because a slash alone would name the root directory.
  if (text.isEmpty()) {
    return;
  }
  touched_ = true;
  if (!text.endsWith(QLatin1Char('/'))) {
    edit->setText(text + QLatin1Char('/'));
  }
}

// The user picks a file, but only its folder goes into the field. The field's present text is the
// starting directory. Cancelling changes neither the field nor touched_.
void TOptForm::ChooseDirectory(QLineEdit* edit, const QString& filter, const QString& fileName) {
  const PluginFileRequest request{tr("ディレクトリの指定"), filter, fileName, edit->text()};
  const QString chosen = OptDesktop::chooseFile(this, request);
  if (chosen.isEmpty()) {
    return;
  }
  QString folder = QFileInfo(chosen).absolutePath();
  // absolutePath ends without a slash except for the root, where adding one would double it.
  if (!folder.endsWith(QLatin1Char('/'))) {
    folder += QLatin1Char('/');
  }
  edit->setText(folder);
  touched_ = true;
}

void TOptForm::BtnSusieClick() {
  // The pattern is joined on outside the translated text, so that a translation cannot change
  // which files are listed.
  ChooseDirectory(EdSusie, tr("Susie Plugin(*.spi)") + QStringLiteral("|*.spi"), QStringLiteral("ifjpeg.spi"));
}

void TOptForm::BtnPluginClick() {
  ChooseDirectory(EdPlugin, tr("Retouch Plugin(*.hrp)") + QStringLiteral("|*.hrp"), QStringLiteral("dither.hrp"));
}

// --- Buttons ----------------------------------------------------------------

int TOptForm::ZoomChoice(int fallback) const {
  bool ok = false;
  const int zoom = CBMag->currentText().toInt(&ok);
  // With no entry chosen the text is empty and the conversion fails, so the caller's value comes
  // back.
  return ok && CBMag->currentIndex() >= 0 ? zoom : fallback;
}

// Says that a changed plug-in directory takes effect only after a restart. ApplySettings does not
// carry the directories over and only BtnSaveClick stores them, so without a save the text adds
// that saving has to come first.
QString TOptForm::RestartNotice(bool saved) {
  QString text = tr("プラグインのディレクトリの変更は，");
  if (!saved) {
    text += tr("保存後，");
  }
  text += tr("再起動しないと");
  text += QStringLiteral("\n\r");
  text += tr("有効になりませんのでご注意下さい。");
  return text;
}

// Writes the controls to the store without touching the running copies; a user who saves and then
// cancels goes on with the old values for now.
void TOptForm::BtnSaveClick() {
  if (main_ == nullptr) {
    return;
  }
  SettingsAccess& s = main_->Settings();
  const MainSettings& m = main_->copies();
  // A list without a choice keeps the value the program runs with.
  const int outputBits = RGOutf->itemIndex() >= 0 ? RGOutf->itemIndex() * 4 + 4 : m.outputBits;
  const int quantify = CBQBits->currentIndex() >= 0 ? CBQBits->currentIndex() + 4 : m.precisionBits;
  const int filterIndex = CBExt->currentIndex() >= 0 ? CBExt->currentIndex() + 1 : main_->OpenFilterIndex();
  // The file type is stored and not the list position, so the entry keeps its meaning when the
  // list is longer or shorter.
  const int outFormat = CBOutForm->currentIndex() >= 0 ? OutputFormat() : main_->SaveFilterIndex();

  // These two entries come from the running program and its current directory, not from a control.
  s.WriteString(QStringLiteral("Path"), QCoreApplication::applicationFilePath());
  s.WriteString(QStringLiteral("DataDir"), QDir::currentPath());
  s.WriteInteger(QStringLiteral("Output"), outputBits);
  s.WriteInteger(QStringLiteral("Quantify"), quantify);
  // The count in use goes out here; the dialog's own choice is kept in the next two entries, which
  // FillControls reads back.
  s.WriteInteger(QStringLiteral("Qnum"), m.colourCount);
  s.WriteInteger(QStringLiteral("RGQnum"), RGQnum->itemIndex());
  s.WriteInteger(QStringLiteral("SEQnum"), SEQnum->value());
  s.WriteBool(QStringLiteral("Dither"), CBDither->isChecked());
  // No selection gives -1, which is stored as 0 like the first entry.
  s.WriteInteger(QStringLiteral("DitherMethod"), CBDitherMethod->currentIndex() == 1 ? 1 : 0);
  s.WriteBool(QStringLiteral("Refine"), CBRefine->isChecked());
  s.WriteInteger(QStringLiteral("Memsize"), SEMem->value());
  s.WriteInteger(QStringLiteral("Threads"), SEThreads->value());
  s.WriteInteger(QStringLiteral("FilterIndex"), filterIndex);
  s.WriteInteger(QStringLiteral("OutFormat"), outFormat);
  s.WriteInteger(QStringLiteral("InitMag"), ZoomChoice(m.initialZoom));
  s.WriteBool(QStringLiteral("AutoQuant"), CBQuant->isChecked());
  s.WriteBool(QStringLiteral("SaveChk"), CBSave->isChecked());
  s.WriteBool(QStringLiteral("SysClr"), CBSysClr->isChecked());
  s.WriteBool(QStringLiteral("StatusBar"), CBStatusBar->isChecked());
  s.WriteString(QStringLiteral("SusieDir"), EdSusie->text());
  s.WriteString(QStringLiteral("PlugInDir"), EdPlugin->text());
  s.WriteInteger(QStringLiteral("JPEGQuality"), TBJPGQuality->value());

  Beep(BeepKind::Default);
  Prompt(PromptIcon::Information, tr("環境を保存しました"));
  // Shortens the restart notice that BtnOkClick may show afterwards.
  saved_ = true;
}

// The notice comes before accept, while the dialog is still open. Accepting ends exec in
// MnConfigClick, which then applies the settings.
void TOptForm::BtnOkClick() {
  if (touched_) {
    Beep(BeepKind::Default);
    Prompt(PromptIcon::Information, RestartNotice(saved_));
  }
  accept();
}

void TOptForm::MnConfigClick() {
  // exec blocks until the dialog closes; any result other than Accepted leaves the running
  // settings alone.
  if (exec() == QDialog::Accepted) {
    ApplySettings();
  }
}

// Copies the controls into the running settings and leaves the store as it is. A list without a
// choice keeps the value in use.
void TOptForm::ApplySettings() {
  if (main_ == nullptr) {
    return;
  }
  // A reference to the host's own settings, so each assignment below takes effect at once.
  MainSettings& m = main_->copies();
  if (RGOutf->itemIndex() >= 0) {
    m.outputBits = static_cast<std::uint8_t>(RGOutf->itemIndex() * 4 + 4);
  }
  if (CBQBits->currentIndex() >= 0) {
    m.precisionBits = static_cast<std::uint8_t>(CBQBits->currentIndex() + 4);
  }

  switch (RGQnum->itemIndex()) {
    case 0:
      m.colourCount = 16;
      break;
    case 1:
      m.colourCount = 256;
      break;
    case 2:
      m.colourCount = SEQnum->value();
      break;
    default:
      break;
  }
  // Limits the count to what the output depth can hold: 256 colours with 4 bits become 16, while
  // 200 with 8 bits stay 200. The test keeps the shift within a signed 32-bit number. The output
  // depth must already have been updated above.
  if (m.outputBits < 31) {
    m.colourCount = std::min<std::int32_t>(m.colourCount, std::int32_t{1} << m.outputBits);
  }

  if (CBOutForm->currentIndex() >= 0) {
    // The save filter is handed over as a file type, the open filter below as a list position
    // counted from 1.
    main_->SetSaveFilterIndex(OutputFormat());
  }
  if (CBExt->currentIndex() >= 0) {
    main_->SetOpenFilterIndex(CBExt->currentIndex() + 1);
  }

  m.dithering = CBDither->isChecked();
  m.ditherMethod = CBDitherMethod->currentIndex() == 1 ? 1 : 0;
  m.refine = CBRefine->isChecked();
  m.useSystemColours = CBSysClr->isChecked();
  m.saveConfirmation = CBSave->isChecked();
  m.memoryBudget = static_cast<std::uint16_t>(SEMem->value());
  m.initialZoom = ZoomChoice(m.initialZoom);
  // The thread count and the status bar go through the host's methods instead of being written
  // into the copies here.
  main_->SetThreads(SEThreads->value());

  main_->ShowStatusBar(CBStatusBar->isChecked());
}

}  // namespace huetrim
