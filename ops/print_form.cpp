/*
 * Runs the print settings dialog and prints one picture on one page. The printer supplies
 * resolution, page size and preview scale; sizes and margins are held in millimetres in the spin
 * boxes, which the preview and the printing both read. The percentage ties the two sizes together:
 * each way of changing a size ends in the magnification handler, which adjusts the sizes, then the
 * position, then the preview. The printer's figures must be refreshed before any size is worked
 * out. Two guard flags tell the handlers whether a change comes from a chosen mode or from the
 * user, whose own entry switches that mode to 任意.
 */
#include "ops/print_form.h"

#include "image/dib_device.h"
#include "ops/print_layout.h"
#include "ops/radio_group.h"
#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace huetrim {

namespace {

// The frame's fixed size in pixels, also handed to PreviewScale and PaperShape, so the preview is
// computed for the very area it is shown in.
constexpr int kBevelWidth = 281;
constexpr int kBevelHeight = 305;
// The index of 任意, the last entry of CBSize; it has to follow when entries are added or reordered
// there, as do the case labels in CBSizeChange.
constexpr int kFreeSize = 4;
// The index of 任意 in CBPos, the last of its eight entries.
constexpr int kFreePosition = 7;
// Sizes and margins have no limit of their own; a kilometre either way keeps
// the spin boxes usable.
constexpr int kLengthLimit = 999999;

// Chooses the printer and its options; printing itself starts from the
// print settings' Ok, so the dialog's button says what it does here.
void DefaultSetup(QWidget* parent, QPrinter& printer) {
  // The dialog works directly on the caller's printer, so choices need no copying back.
  QPrintDialog dialog(&printer, parent);
  dialog.setWindowTitle(TPrintForm::tr("ﾌﾟﾘﾝﾀの選択"));
  // One page of one picture: no page ranges, copies are the printer's.
  dialog.setOptions(QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize);
  // The button is renamed only where the dialog is built from Qt widgets; a native print dialog
  // has no such child and the loop finds nothing.
  for (QDialogButtonBox* buttons : dialog.findChildren<QDialogButtonBox*>()) {
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
      ok->setText(TPrintForm::tr("このﾌﾟﾘﾝﾀを使う(&U)"));
    }
  }
  // The result is not passed on; the caller reads the printer again whether the dialog was
  // accepted or cancelled.
  dialog.exec();
}

// A label that shows as much of its text as its width allows, cut in the
// middle, and the whole text as its tool tip: a long printer name or port
// never widens the dialog.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(120);
    SetFullText(text);
  }
  void SetFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    Elide();
  }

 protected:
  // The width is known only once the layout has run, so the text is cut again at each resize.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Elide();
  }

 private:
  // The cut is made from full_, not from the shown text, so a label that grows wider gets the lost
  // characters back.
  void Elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()))); }
  QString full_;
};

// Returns an empty string when the user cancels, which PrintDocument takes as a request to stop.
QString DefaultPdfFileName(QWidget* parent, const QString& suggested) {
  return QFileDialog::getSaveFileName(parent, QString(), suggested,
                                      QCoreApplication::translate("huetrim::TPrintForm", "PDF (*.pdf)"));
}

// Narrows to int by clamping instead of wrapping: 3,000,000,000 becomes 2,147,483,647.
int ToInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Sets a spin box, clamped to its range.
void SetSpin(QSpinBox* box, std::int64_t v) {
  // The box emits valueChanged only when the clamped value differs from the present one, so
  // callers can't count on the handler running.
  box->setValue(ToInt(std::clamp<std::int64_t>(v, box->minimum(), box->maximum())));
}

QSpinBox* Spin(const char* name, int low, int high, int step, int value, QWidget* parent) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(QLatin1String(name));
  // The range must come before the value: a new QSpinBox goes up to 99, and the 100 of SEMag would
  // be cut to that.
  box->setRange(low, high);
  box->setSingleStep(step);
  box->setValue(value);
  return box;
}

QLabel* Label(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Captions that nothing looks up later pass a null name and stay unnamed.
  if (name != nullptr) {
    label->setObjectName(QLatin1String(name));
  }
  return label;
}

}  // namespace

// These two are static and so shared by the whole program; a replacement stays in force until
// Reset puts the defaults back.
std::function<void(QWidget*, QPrinter&)> PrintDesktop::setupPrinter = DefaultSetup;
std::function<QString(QWidget*, const QString&)> PrintDesktop::pdfFileName = DefaultPdfFileName;

void PrintDesktop::Reset() {
  setupPrinter = DefaultSetup;
  pdfFileName = DefaultPdfFileName;
}

// --- The picture shape ------------------------------------------------------

TDocShape::TDocShape(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ShpDoc"));
  setCursor(Qt::SizeAllCursor);
}

// The outline is drawn one pixel short on both sides because a one-pixel pen paints just past the
// rectangle's width and height: a widget of 10 by 10 needs a rectangle of 9 by 9 for its right and
// bottom edges to show.
void TDocShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(QBrush(Qt::black, Qt::DiagCrossPattern));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// The point is relative to the shape itself, and the dialog keeps it in press_ as the spot where
// the picture was gripped.
void TDocShape::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit pressed(event->position().toPoint());
  }
}

void TDocShape::mouseMoveEvent(QMouseEvent* event) {
  // A move event has no single causing button, so the set of held buttons is tested instead of
  // button().
  if (event->buttons().testFlag(Qt::LeftButton)) {
    emit dragged(event->position().toPoint());
  }
}

// --- The dialog -------------------------------------------------------------

TPrintForm::TPrintForm(PrintHost* main, QWidget* parent)
    : QDialog(parent), main_(main), printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
  setObjectName(QStringLiteral("PrintForm"));
  setWindowTitle(tr("印刷の設定"));
  setProperty("helpContext", 4);  // F1 anywhere in the dialog
  // Without any printer the dialog starts on PDF output, which RefreshPrinter then leaves alone,
  // since it replaces only a missing native printer.
  if (QPrinterInfo::availablePrinterNames().isEmpty()) {
    printer_->setOutputFormat(QPrinter::PdfFormat);
  }
  BuildControls();
}

TPrintForm::~TPrintForm() = default;

// The form belongs to the host's window through its Qt parent. The command keeps a bare pointer to
// it, so it must not be called after the form is gone.
TPrintForm* TPrintForm::Install(PrintHost& main) {
  auto* form = new TPrintForm(&main, main.DialogParent());
  main.AttachPrintCommand([form] { form->MnPrintClick(); });
  return form;
}

// Asked from the host each time and not cached, so the dialog follows the picture shown at that
// moment. Callers must handle null.
const BitmapInfoHeader* TPrintForm::header() const {
  return main_ != nullptr ? main_->PrintedHeader() : nullptr;
}

// Start values are set before the signals are connected, because the handlers reach for other
// controls that may not exist yet. Figures that depend on printer or picture are filled in by
// FormShow.
void TPrintForm::BuildControls() {
  auto* left = new QVBoxLayout;

  auto* printerBox = new QVBoxLayout;
  LblPrn = new ElidedLabel(tr("ﾌﾟﾘﾝﾀ："), this);
  LblPrn->setObjectName(QStringLiteral("LblPrn"));
  LblPort = new ElidedLabel(tr("ﾎﾟｰﾄ："), this);
  LblPort->setObjectName(QStringLiteral("LblPort"));
  LblQuality = Label("LblQuality", tr("解像度："), this);
  printerBox->addWidget(LblPrn);
  printerBox->addWidget(LblPort);
  printerBox->addWidget(LblQuality);
  BtnPrinter = new QPushButton(tr("ﾌﾟﾘﾝﾀ..."), this);
  BtnPrinter->setObjectName(QStringLiteral("BtnPrinter"));
  BtnPrinter->setAutoDefault(false);
  BtnPrinter->setToolTip(tr("印刷するﾌﾟﾘﾝﾀとその設定を選びます（印刷はまだしません）"));
  auto* printerRow = new QHBoxLayout;
  printerRow->addLayout(printerBox, 1);
  printerRow->addWidget(BtnPrinter, 0, Qt::AlignTop);
  left->addLayout(printerRow);

  RGOrient = new RadioGroup(QStringLiteral("RGOrient"), tr("用紙方向"), {tr("縦(&P)"), tr("横(&L)")}, this);
  left->addWidget(RGOrient);

  auto* grid = new QGridLayout;
  CBSize = new QComboBox(this);
  CBSize->setObjectName(QStringLiteral("CBSize"));
  CBSize->addItems({tr("ﾄﾞｷｭﾒﾝﾄｻｲｽﾞ"), tr("等倍"), tr("縦フィット"), tr("横フィット"), tr("任意")});
  CBSize->setCurrentIndex(0);
  grid->addWidget(Label(nullptr, tr("ｻｲｽﾞ選択"), this), 0, 0);
  grid->addWidget(CBSize, 0, 1, 1, 3);

  SESizeX = Spin("SESizeX", 0, kLengthLimit, 1, 0, this);
  SESizeY = Spin("SESizeY", 0, kLengthLimit, 1, 0, this);
  grid->addWidget(Label(nullptr, tr("サイズ 横"), this), 1, 0);
  grid->addWidget(SESizeX, 1, 1);
  grid->addWidget(Label(nullptr, tr("縦"), this), 1, 2);
  grid->addWidget(SESizeY, 1, 3);

  SEMag = Spin("SEMag", 0, 65535, 5, 100, this);
  SEMag->setSuffix(QStringLiteral("%"));
  TBMag = new QSlider(Qt::Horizontal, this);
  TBMag->setObjectName(QStringLiteral("TBMag"));
  // The slider covers less than SEMag, which goes to 65535; above 400% it rests at its end.
  TBMag->setRange(0, 400);
  TBMag->setTickPosition(QSlider::TicksBelow);
  TBMag->setTickInterval(50);
  TBMag->setPageStep(10);
  TBMag->setValue(100);
  grid->addWidget(Label(nullptr, tr("倍率"), this), 2, 0);
  grid->addWidget(SEMag, 2, 1);
  grid->addWidget(TBMag, 2, 2, 1, 2);

  CBPos = new QComboBox(this);
  CBPos->setObjectName(QStringLiteral("CBPos"));
  CBPos->addItems(
      {tr("左上"), tr("右上"), tr("左下"), tr("右下"), tr("上下中央"), tr("左右中央"), tr("用紙中央"), tr("任意")});
  CBPos->setCurrentIndex(0);
  grid->addWidget(Label(nullptr, tr("位置選択"), this), 3, 0);
  grid->addWidget(CBPos, 3, 1, 1, 3);

  SEMgX = Spin("SEMgX", -kLengthLimit, kLengthLimit, 1, 0, this);
  SEMgY = Spin("SEMgY", -kLengthLimit, kLengthLimit, 1, 0, this);
  LblMgX = Label("LblMgX", QString(), this);
  LblMgY = Label("LblMgY", QString(), this);
  grid->addWidget(Label(nullptr, tr("ﾏｰｼﾞﾝ 左"), this), 4, 0);
  grid->addWidget(SEMgX, 4, 1);
  grid->addWidget(LblMgX, 4, 2, 1, 2);
  grid->addWidget(Label(nullptr, tr("上"), this), 5, 0);
  grid->addWidget(SEMgY, 5, 1);
  grid->addWidget(LblMgY, 5, 2, 1, 2);
  left->addLayout(grid);

  LblDocSize = Label("LblDocSize", QString(), this);
  LblDocQuality = Label("LblDocQuality", QString(), this);
  left->addWidget(LblDocSize);
  left->addWidget(LblDocQuality);
  left->addStretch(1);

  Bevel = new QFrame(this);
  Bevel->setObjectName(QStringLiteral("Bevel"));
  Bevel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Bevel->setFixedSize(kBevelWidth, kBevelHeight);
  // Siblings stack in the order they are made: the outer frame lies under the paper, with only its
  // rim showing, and ShpDoc comes last, on top of both. All three are children of Bevel, so their
  // geometries share its coordinates.
  ShpPaper0 = new QFrame(Bevel);
  ShpPaper0->setObjectName(QStringLiteral("ShpPaper0"));
  ShpPaper0->setFrameStyle(QFrame::Box | QFrame::Plain);
  ShpPaper = new QFrame(Bevel);
  ShpPaper->setObjectName(QStringLiteral("ShpPaper"));
  // Without this the child would not paint its own background and the white set below would not
  // appear.
  ShpPaper->setAutoFillBackground(true);
  QPalette white = ShpPaper->palette();
  white.setColor(QPalette::Window, Qt::white);
  ShpPaper->setPalette(white);
  ShpDoc = new TDocShape(Bevel);

  auto* buttons = new QHBoxLayout;
  BtnOk = new QPushButton(tr("Ok"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setDefault(true);
  BtnCancel = new QPushButton(tr("ｷｬﾝｾﾙ"), this);
  BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
  BtnCancel->setAutoDefault(false);
  BtnHelp = new QPushButton(tr("ﾍﾙﾌﾟ(&H)"), this);
  BtnHelp->setObjectName(QStringLiteral("BtnHelp"));
  BtnHelp->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(BtnOk);
  buttons->addWidget(BtnCancel);
  buttons->addWidget(BtnHelp);

  auto* right = new QVBoxLayout;
  right->addWidget(Bevel);
  right->addLayout(buttons);
  auto* top = new QHBoxLayout(this);
  top->addLayout(left);
  top->addLayout(right);

  connect(RGOrient, &RadioGroup::itemClicked, this, &TPrintForm::RGOrientClick);
  // The size boxes have no valueChanged connection here: their new value takes effect through the
  // event filter, once the entry is finished.
  connect(CBSize, &QComboBox::currentIndexChanged, this, [this] { CBSizeChange(); });
  connect(CBPos, &QComboBox::currentIndexChanged, this, [this] { CBPosChange(); });
  connect(SEMag, &QSpinBox::valueChanged, this, [this] { SEMagChange(); });
  connect(TBMag, &QSlider::valueChanged, this, [this] { TBMagChange(); });
  connect(SEMgX, &QSpinBox::valueChanged, this, [this] { SEMgChange(); });
  connect(SEMgY, &QSpinBox::valueChanged, this, [this] { SEMgChange(); });
  connect(ShpDoc, &TDocShape::pressed, this, [this](QPoint at) { press_ = at; });
  connect(ShpDoc, &TDocShape::dragged, this, &TPrintForm::ShpDocDrag);
  connect(BtnPrinter, &QPushButton::clicked, this, &TPrintForm::BtnPrinterClick);
  connect(BtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnHelp, &QPushButton::clicked, this, [this] {
    if (main_ != nullptr) {
      main_->ShowHelp(4);
    }
  });
  // Leaving a size field, or Enter in it, derives the magnification.
  for (QSpinBox* box : {SESizeX, SESizeY}) {
    box->installEventFilter(this);
  }
}

bool TPrintForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == SESizeX || watched == SESizeY) {
    const bool enter = event->type() == QEvent::KeyPress && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                                                             static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter);
    // Focus that goes with the whole window (another program activated, a
    // menu popping up) is not leaving the field.
    const bool left = event->type() == QEvent::FocusOut &&
                      static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
                      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason;
    if (enter || left) {
      auto* box = static_cast<QSpinBox*>(watched);
      // The filter sees the event before the box does, so text still being typed must be turned
      // into a value before the exit handlers read it.
      box->interpretText();
      if (box == SESizeX) {
        SESizeXExit();
      } else {
        SESizeYExit();
      }
      // For lost focus this is false, so the box still gets the event and finishes its own
      // handling.
      return enter;  // Enter stays in the field instead of closing the dialog
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Zero stands for "no picture" here and in imageHeight, and goes into the size calculations as
// such.
std::int32_t TPrintForm::imageWidth() const {
  return header() != nullptr ? header()->biWidth : 0;
}

std::int32_t TPrintForm::imageHeight() const {
  return header() != nullptr ? header()->biHeight : 0;
}

// Copies what the dialog needs from the printer: r_, the page size in dots and scale_, plus the
// labels, the orientation and the paper's place in the preview. It does not touch sizes or
// margins, so callers follow it with CBSizeChange and LayoutPreview.
void TPrintForm::RefreshPrinter() {
  QPrinter& p = *printer_;
  // The printer chosen earlier may have gone: take the default one, or PDF
  // output when there is no printer at all.
  if (p.outputFormat() == QPrinter::NativeFormat && !QPrinterInfo::availablePrinterNames().contains(p.printerName())) {
    const QPrinterInfo fallback = QPrinterInfo::defaultPrinter();
    if (fallback.isNull()) {
      p.setOutputFormat(QPrinter::PdfFormat);
    } else {
      p.setPrinterName(fallback.printerName());
    }
  }
  const bool pdf = p.outputFormat() == QPrinter::PdfFormat;
  r_ = p.resolution();
  // A resolution that is not positive would spoil the conversions between dots and millimetres, so
  // the painter's logical dpi is used instead.
  if (r_ <= 0) {
    r_ = p.logicalDpiX();
  }
  QString name = p.printerName();
  QString port;
  if (pdf) {
    name = QStringLiteral("PDF");
    port = p.outputFileName();
  } else {
    port = QPrinterInfo(p).location();
  }
  // The cast holds because BuildControls makes both labels as ElidedLabel; a plain QLabel there
  // would break it.
  static_cast<ElidedLabel*>(LblPrn)->SetFullText(tr("ﾌﾟﾘﾝﾀ：") + name);
  static_cast<ElidedLabel*>(LblPort)->SetFullText(tr("ﾎﾟｰﾄ：") + port);
  LblQuality->setText(tr("解像度：") + QString::number(r_) + QStringLiteral(" dpi"));

  // Outside full-page mode, printing starts at the corner of the printable area. Its left and top
  // offsets therefore come on top of the margins the user enters, hence the "+".
  const QRect paint = p.pageLayout().paintRectPixels(p.resolution());
  LblMgX->setText(QString::asprintf("+ %4d mm", ToInt(RoundedDotsToMm(paint.left(), r_))));
  LblMgY->setText(QString::asprintf("+ %4d mm", ToInt(RoundedDotsToMm(paint.top(), r_))));

  // Read back from the printer, since the setup dialog may have turned the page.
  RGOrient->setItemIndex(p.pageLayout().orientation() == QPageLayout::Landscape ? 1 : 0);

  pageWidth_ = p.width();
  pageHeight_ = p.height();
  scale_ = PreviewScale(pageWidth_, pageHeight_, kBevelWidth, kBevelHeight);
  const LayoutRect paper = PaperShape(pageWidth_, pageHeight_, scale_, kBevelWidth, kBevelHeight);
  ShpPaper->setGeometry(ToInt(paper.left), ToInt(paper.top), ToInt(paper.width), ToInt(paper.height));
  // Three pixels larger on each side, which makes the visible rim around the paper.
  ShpPaper0->setGeometry(ShpPaper->geometry().adjusted(-3, -3, 3, 3));
}

void TPrintForm::SetSizeModeFree() {
  // Blocked so that noting the user's own entry does not run CBSizeChange.
  const QSignalBlocker quiet(CBSize);
  CBSize->setCurrentIndex(kFreeSize);
}

// Sets the magnification and runs its change handler, also when the value
// stays the same, so that the sizes and the place always follow it.
void TPrintForm::SetMagnification(std::int64_t m) {
  {
    // Blocked so that a changed value runs the handler once, through the call below, and not a
    // second time through the signal.
    const QSignalBlocker quiet(SEMag);
    SetSpin(SEMag, m);
  }
  SEMagChange();
}

void TPrintForm::CBSizeChange() {
  // Tells SEMagChange, which runs inside the calls below, that the mode itself sets the
  // percentage; otherwise it would switch CBSize to 任意 at once.
  sizeGuard_ = true;
  const std::int32_t w = imageWidth();
  const std::int32_t h = imageHeight();
  switch (CBSize->currentIndex()) {
    case 0: {
      const std::int64_t heightMm = DocumentLengthMm(h, header() != nullptr ? header()->biYPelsPerMeter : 0);
      const std::int64_t widthMm = DocumentLengthMm(w, header() != nullptr ? header()->biXPelsPerMeter : 0);
      SetSpin(SESizeY, heightMm);
      SetSpin(SESizeX, widthMm);
      // The percentage comes from the width alone, as the box holds it after clamping. SEMagChange
      // then keeps the height set above only if it gives the same percentage, and otherwise
      // replaces it, so the width decides when the two disagree.
      SetMagnification(DocumentMagnification(SESizeX->value(), w, r_));
      break;
    }
    case 1:
      SetMagnification(100);
      break;
    case 2:
      // The page height is fixed first and the percentage derived from it; the width then follows
      // in SEMagChange. The next case does the same with the roles swapped.
      SetSpin(SESizeY, DotsToMm(pageHeight_, r_));
      SetMagnification(MagnificationFromLength(SESizeY->value(), h, r_));
      break;
    case 3:
      SetSpin(SESizeX, DotsToMm(pageWidth_, r_));
      SetMagnification(MagnificationFromLength(SESizeX->value(), w, r_));
      break;
    // 任意 keeps the sizes and percentage as they are, even after a change of printer or
    // orientation.
    default:
      break;
  }
  sizeGuard_ = false;
}

void TPrintForm::SEMagChange() {
  if (!sizeGuard_) {
    SetSizeModeFree();
  }
  const int m = SEMag->value();
  {
    // Blocked because the slider ends at 400: for 500% it would stop there, and its handler would
    // write 400 back into SEMag.
    const QSignalBlocker quiet(TBMag);
    TBMag->setValue(m);
  }
  // A length is rewritten only when it does not already give this percentage. Percentages are
  // whole, so several lengths can share one: where 1% is worth 5 mm, 500 and 502 mm may both give
  // 100%, and a typed 502 stays instead of jumping to 500.
  if (MagnificationFromLength(SESizeX->value(), imageWidth(), r_) != m) {
    SetSpin(SESizeX, LengthFromMagnification(m, imageWidth(), r_));
  }
  if (MagnificationFromLength(SESizeY->value(), imageHeight(), r_) != m) {
    SetSpin(SESizeY, LengthFromMagnification(m, imageHeight(), r_));
  }
  // A centred or right-aligned picture must move when its size changes. The preview is laid out
  // separately afterwards, because margins that stay the same emit no signal.
  CBPosChange();
  LayoutPreview();
}

// The width just entered sets the percentage, and SEMagChange brings the height into line with it;
// SESizeYExit works the other way round.
void TPrintForm::SESizeXExit() {
  if (!sizeGuard_) {
    SetSizeModeFree();
  }
  SetMagnification(MagnificationFromLength(SESizeX->value(), imageWidth(), r_));
}

void TPrintForm::SESizeYExit() {
  if (!sizeGuard_) {
    SetSizeModeFree();
  }
  SetMagnification(MagnificationFromLength(SESizeY->value(), imageHeight(), r_));
}

// Reached only when the slider itself is moved, since SEMagChange blocks its signal while setting
// it.
void TPrintForm::TBMagChange() {
  if (!sizeGuard_) {
    SetSizeModeFree();
  }
  SetMagnification(TBMag->value());
}

void TPrintForm::CBPosChange() {
  // Setting the margins below runs SEMgChange, which without this flag would take them for the
  // user's own and switch CBPos to 任意.
  posGuard_ = true;
  const Margins m = PositionMargins(CBPos->currentIndex(), Margins{SEMgX->value(), SEMgY->value()}, SESizeX->value(),
                                    SESizeY->value(), pageWidth_, pageHeight_, r_);
  SetSpin(SEMgX, m.left);
  SetSpin(SEMgY, m.top);
  posGuard_ = false;
}

// Runs for typed, dragged and computed margins alike; only the first two, with posGuard_ clear,
// turn the position mode to 任意.
void TPrintForm::SEMgChange() {
  if (!posGuard_) {
    const QSignalBlocker quiet(CBPos);
    CBPos->setCurrentIndex(kFreePosition);
  }
  LayoutPreview();
}

// Relies on r_, scale_ and the paper's geometry from RefreshPrinter. PictureShape measures from
// the paper's corner, so the paper's own offset within Bevel is added.
void TPrintForm::LayoutPreview() {
  const QRect paper = ShpPaper->geometry();
  const LayoutRect shape = PictureShape(SEMgX->value(), SEMgY->value(), SESizeX->value(), SESizeY->value(), r_, scale_,
                                        paper.width(), paper.height());
  ShpDoc->setGeometry(paper.left() + ToInt(shape.left), paper.top() + ToInt(shape.top), ToInt(shape.width),
                      ToInt(shape.height));
  ShpDoc->setVisible(shape.width > 0 && shape.height > 0);
}

void TPrintForm::ShpDocDrag(QPoint at) {
  const QRect paper = ShpPaper->geometry();
  const QRect shape = ShpDoc->geometry();
  // Both points are relative to the shape, so their difference is the distance to move; adding the
  // shape's place and taking off the paper's gives the distance from the paper's edge. Gripped at
  // 5, now at 12, with the shape at 60 and the paper at 40: 12 - 5 + 60 - 40 = 27 preview pixels,
  // then turned into millimetres.
  const std::int64_t left = DragMarginMm(at.x() - press_.x() + shape.left() - paper.left(), scale_, r_);
  const std::int64_t top = DragMarginMm(at.y() - press_.y() + shape.top() - paper.top(), scale_, r_);
  // Each changed margin moves the shape at once through SEMgChange. The next drag point is
  // relative to the moved shape, so press_ stays valid for the whole drag.
  SetSpin(SEMgX, left);
  SetSpin(SEMgY, top);
}

void TPrintForm::RGOrientClick(int index) {
  // The printer has to turn first, as RefreshPrinter reads the new page width and height from it.
  // With 任意 as size, CBSizeChange sets nothing, so position and preview are updated by calls of
  // their own.
  printer_->setPageOrientation(index == 1 ? QPageLayout::Landscape : QPageLayout::Portrait);
  RefreshPrinter();
  CBSizeChange();
  CBPosChange();
  LayoutPreview();
}

void TPrintForm::BtnPrinterClick() {
  PrintDesktop::setupPrinter(this, *printer_);
  RefreshPrinter();
  CBSizeChange();
  CBPosChange();
  LayoutPreview();
}

// Runs at each opening, so a new picture or a changed printer is taken up, while the chosen modes
// and free values remain from the last time.
void TPrintForm::FormShow() {
  RefreshPrinter();
  CBSizeChange();
  if (header() != nullptr) {
    const BitmapInfoHeader& h = *header();
    LblDocSize->setText(tr("ﾄﾞｷｭﾒﾝﾄｻｲｽﾞ：%1x%2").arg(h.biWidth).arg(h.biHeight));
    // Only the horizontal resolution is shown; 3780 pixels per metre, for example, is about 96
    // dpi.
    LblDocQuality->setText(tr("解像度:") + QString::number(PelsPerMetreToDpi(h.biXPelsPerMeter)) +
                           QStringLiteral(" dpi"));
  }
  LayoutPreview();
}

void TPrintForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous show events come from the window system, such as when a minimised window is
  // restored, and must not recompute the settings.
  if (!event->spontaneous()) {
    FormShow();
  }
}

void TPrintForm::MnPrintClick() {
  if (exec() != QDialog::Accepted) {
    return;
  }
  QString name;
  // When set, saveFileName takes precedence over the host's name. The name only labels the print
  // job and suggests a PDF file name.
  if (saveFileName) {
    name = saveFileName();
  } else if (main_ != nullptr) {
    name = main_->PrintedName();
  }
  PrintDocument(name);
}

// Returns true only once the painter has finished the page. A missing picture or a cancelled file
// dialog returns false without a message, while a failure to start or finish printing is reported
// here.
bool TPrintForm::PrintDocument(const QString& fileName) {
  if (main_ == nullptr || main_->PrintedImage() == nullptr) {
    return false;
  }
  QPrinter& p = *printer_;
  // A file name already on the printer, for instance from the setup dialog, is used without
  // asking.
  if (p.outputFormat() == QPrinter::PdfFormat && p.outputFileName().isEmpty()) {
    const QString suggested =
        fileName.isEmpty() ? QStringLiteral("huetrim.pdf") : QFileInfo(fileName).completeBaseName() + ".pdf";
    const QString target = PrintDesktop::pdfFileName(this, suggested);
    if (target.isEmpty()) {
      return false;
    }
    p.setOutputFileName(target);
  }

  const WaitCursor hourglass;
  // The job name, like the output file above, must be set before the painter begins, as it has no
  // effect on a job already running.
  p.setDocName(QStringLiteral("Hue Trimmer-") + fileName);
  const DibImage& image = *main_->PrintedImage();
  const BitmapInfoHeader& shown = *main_->PrintedHeader();
  // Uses the same millimetre values as the preview, here converted to printer dots at r_.
  const LayoutRect at = PrintRect(SEMgX->value(), SEMgY->value(), SESizeX->value(), SESizeY->value(), r_);
  const QRect target(ToInt(at.left), ToInt(at.top), ToInt(at.width), ToInt(at.height));

  QPainter painter;
  if (!painter.begin(&p)) {
    Prompt(PromptIcon::Warning, tr("印刷を開始できませんでした"));
    return false;
  }
  // The picture is drawn from its own pixels, scaled by the printer's engine;
  // when they cannot be read, the window's display bitmap stands in.
  const QImage picture = DibToDevice(image);
  if (!picture.isNull()) {
    painter.drawImage(target, picture);
  } else {
    painter.drawPixmap(target, main_->displayBitmap(), QRect(0, 0, shown.biWidth, shown.biHeight));
  }
  // Ended explicitly instead of by the destructor, so that a failure while finishing the job can
  // still be reported.
  if (!painter.end()) {
    Prompt(PromptIcon::Warning, tr("印刷に失敗しました"));
    return false;
  }
  return true;
}

}  // namespace huetrim
