/*
 * Builds an about box of fixed size, erases the stored settings once the user confirms, and opens
 * help topics. Topics are numbers held in a dynamic property on the widgets, so key handling can
 * find one by walking up the parents. The settings store comes from the caller, is used through a
 * plain pointer and is not deleted here.
 */
#include "app/about_form.h"

#include "app/help_window.h"
#include "app/settings_store.h"
#include "platform/prompt.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace huetrim {
namespace {

// HelpWindow looks up the same property name, so both must change together.
const char kHelpContext[] = "helpContext";

}  // namespace

TAboutForm::TAboutForm(QWidget* parent, SettingsStore* settings) : QDialog(parent), settings_(settings) {
  setObjectName(QStringLiteral("AboutForm"));
  setWindowTitle(tr("HueTrimmer について"));
  // Nothing here uses a layout: each setGeometry is computed for this size. The frame, for
  // example, spans 8 to 313 and leaves 8 pixels at the right of 321.
  setFixedSize(321, 288);
  auto* bevel = new QFrame(this);
  bevel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  bevel->setLineWidth(2);
  bevel->setGeometry(8, 8, 305, 160);
  Image1 = new QLabel(bevel);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap(QStringLiteral(":/huetrim/logo.png")));
  // Relative to the bevel, not the dialog: 24,16 inside a frame at 8,8 is 32,24 in the window.
  Image1->setGeometry(24, 16, 256, 128);
  auto* version = new QLabel(QStringLiteral("Hue Trimmer %1").arg(QStringLiteral(HUETRIM_VERSION)), this);
  version->setAlignment(Qt::AlignCenter);
  version->setGeometry(8, 176, 305, 24);

  BtnOk = new QPushButton(tr("了解"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setDefault(true);
  BtnOk->setGeometry(112, 210, 97, 28);
  BtnUnInst = new QPushButton(tr("ﾚｼﾞｽﾄﾘの破棄(&U)"), this);
  BtnUnInst->setObjectName(QStringLiteral("BtnUnInst"));
  BtnUnInst->setProperty(kHelpContext, 61);
  BtnUnInst->setGeometry(16, 248, 140, 28);
  BtnHelp = new QPushButton(tr("ﾍﾙﾌﾟ(&H)"), this);
  BtnHelp->setObjectName(QStringLiteral("BtnHelp"));
  BtnHelp->setGeometry(200, 248, 105, 28);
  // The fallback for widgets without a topic of their own: from BtnHelp the walk ends here with 1,
  // while BtnUnInst stops it at 61.
  setProperty(kHelpContext, 1);

  connect(BtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnUnInst, &QPushButton::clicked, this, &TAboutForm::BtnUnInstClick);
  connect(BtnHelp, &QPushButton::clicked, this, &TAboutForm::BtnHelpClick);
}

void TAboutForm::BtnUnInstClick() {
  // Enter keeps the settings.
  if (Prompt(PromptIcon::Warning, tr("レジストリ情報を破棄しますか？"), PromptButtons::YesNo, tr("レジストリの破棄"),
             PromptAnswer::No) != PromptAnswer::Yes) {
    return;
  }
  // The program's store goes, and its vendor folder too when nothing else
  // is left in it.
  settings_->Erase(true);
  Beep(BeepKind::Default);
  Prompt(PromptIcon::None, tr("レジストリ情報を破棄しました"), PromptButtons::Ok);
  // Only this dialog's button is disabled; a newly built form starts with it enabled.
  BtnUnInst->setEnabled(false);
}

void TAboutForm::BtnHelpClick() {
  OpenHelp(1);
}

// While a HelpWindow exists, its application-wide filter takes a plain F1 first, so F1 arrives
// here with a modifier, such as Shift+F1.
void TAboutForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    // With no focus widget the loop is skipped and topic 1 opens.
    for (QWidget* w = focusWidget(); w != nullptr; w = w->parentWidget()) {
      const QVariant context = w->property(kHelpContext);
      if (context.isValid()) {
        OpenHelp(context.toInt());
        return;
      }
    }
    OpenHelp(1);
    return;
  }
  // Keeps QDialog's own keys working, such as Escape to close and Enter for the default button.
  QDialog::keyPressEvent(event);
}

}  // namespace huetrim
