// Reducing the colours of the current image, the preset colour editor and
// the eyedropper on the paint box.
#include "app/desktop.h"
#include "app/main_form.h"
#include "quant/preset_colours.h"
#include "quant/preset_form.h"
#include "quant/session.h"
#include "quant/status_form.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPixmap>

#include <cmath>
#include <utility>

namespace huetrim {
namespace {

// Hands the paint box's mouse presses to a function.
class MousePressFilter : public QObject {
 public:
  MousePressFilter(QObject* parent, std::function<void(QMouseEvent*)> pressed)
      : QObject(parent), pressed_(std::move(pressed)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      pressed_(static_cast<QMouseEvent*>(event));
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(QMouseEvent*)> pressed_;
};

// Runs a function when it goes out of scope.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

// The tip of the eyedropper picture.
constexpr int kEyedropperHotX = 1;
constexpr int kEyedropperHotY = 30;

}  // namespace

PresetColours& TMainForm::presetColours() {
  return *presets_;
}

std::vector<RgbQuad> TMainForm::PresetRgb() const {
  std::vector<RgbQuad> colours;
  for (int i = 0; i < presets_->count(); ++i) {
    const PaletteEntry& e = presets_->entry(i);
    colours.push_back(RgbQuad{e.peBlue, e.peGreen, e.peRed, 0});
  }
  return colours;
}

void TMainForm::InstallReduceCommands() {
  presets_ = std::make_unique<PresetColours>();
  const QPixmap spoit(QStringLiteral(":/huetrim/spoit.png"));
  eyedropperCursor = spoit.isNull() ? QCursor(Qt::CrossCursor) : QCursor(spoit, kEyedropperHotX, kEyedropperHotY);

  StatusForm = new TStatusForm(this);
  PresetForm = new TPresetForm(*presets_, this);
  PresetForm->showHelp = [this](int context) { ShowHelp(context); };
  connect(PresetForm, &TPresetForm::closed, this, [this] { PBox->unsetCursor(); });

  PBox->installEventFilter(new MousePressFilter(PBox, [this](QMouseEvent* event) {
    // In device pixels, as the picture is drawn.
    const QPointF p = event->position() * PBox->devicePixelRatioF();
    PBoxMouseDown(event->button(), static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y())));
  }));

  InstallCommand(MnQuant, [this] { MnQuantClick(MnQuant); });
  InstallCommand(MnPreset, [this] { MnPresetClick(); });
  runReduce = [this] { MnQuantClick(nullptr); };
}

bool TMainForm::MnQuantClick(QObject* sender) {
  if (sender != nullptr && Desktop::modifiers().testFlag(Qt::ShiftModifier)) {
    // Every instance with an image, this one included, reduces its own.
    BroadcastCommand(0x8300, 0);
    return false;
  }
  // One run at a time: the engine has a single state, and the status window
  // lets events through while it works.
  static bool running = false;
  if (running || !document_.hasImage()) {
    return false;
  }
  running = true;

  PresetForm->close();
  // Nothing of this window takes input during the run; the status window,
  // its child, stays usable so that the run can be stopped.
  setEnabled(false);
  StatusForm->setEnabled(true);
  const AtExit enableAgain([this] {
    StatusForm->hide();
    setEnabled(true);
    raise();
    activateWindow();
    running = false;
  });
  SystemColoursForRun systemColours(*presets_, copies_.useSystemColours);
  DiscardUndo();

  DibImage result;
  const DibImage& source = document_.current();
  const bool reduced = QtsQuantize(source.info(), source.bits(), copies_.outputBits, copies_.precisionBits,
                                   static_cast<std::uint16_t>(copies_.colourCount), copies_.memoryBudget,
                                   copies_.dithering, &presets_->block(), StatusForm->Callback(), result,
                                   QualityOptions{copies_.refine, copies_.ditherMethod});
  if (reduced) {
    CommitImage(std::move(result));
    SetModified(true);
  }
  PostNotice(reduced);
  systemColours.Restore();
  return reduced;
}

void TMainForm::MnPresetClick() {
  PBox->setCursor(eyedropperCursor);
  PresetForm->show();
  PresetForm->raise();
}

void TMainForm::PBoxMouseDown(Qt::MouseButton /*button*/, int x, int y) {
  if (!PresetForm->isVisible() || zoom_ <= 0 || x < 0 || y < 0) {
    return;
  }
  const std::int64_t ix = static_cast<std::int64_t>(x) * 100 / zoom_;
  const std::int64_t iy = static_cast<std::int64_t>(y) * 100 / zoom_;
  if (const std::optional<RgbQuad> colour = DibPixelColour(document_.current(), ix, iy)) {
    PresetForm->TakeColour(colour->rgbRed, colour->rgbGreen, colour->rgbBlue);
  }
}

}  // namespace huetrim
