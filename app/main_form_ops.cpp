// The resize and colour adjustment commands of the main window.
#include "app/desktop.h"
#include "app/main_form.h"
#include "ops/clrarg_form.h"
#include "ops/resample.h"
#include "ops/resize_form.h"
#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QCursor>

namespace huetrim {
namespace {

QString ResizeRefusalMessage(ResizeRefusal refusal) {
  switch (refusal) {
    case ResizeRefusal::None:
      break;
    case ResizeRefusal::NoImage:
      return QCoreApplication::translate("huetrim::TMainForm", "画像が開かれていません。");
    case ResizeRefusal::BadRequest:
      return QCoreApplication::translate("huetrim::TMainForm", "拡大縮小の指定が正しくありません。");
    case ResizeRefusal::ZeroSize:
      return QCoreApplication::translate("huetrim::TMainForm",
                                         "拡大縮小後の幅または高さが0ドットになるため、拡大縮小できません。");
    case ResizeRefusal::Failed:
      return QCoreApplication::translate("huetrim::TMainForm",
                                         "メモリが足りないか画像が壊れているため、拡大縮小できません。");
  }
  return {};
}

}  // namespace

void TMainForm::InstallOperationCommands() {
  ResizeForm = new TResizeForm(this);
  ResizeForm->setObjectName(QStringLiteral("ResizeForm"));
  connect(ResizeForm, &TResizeForm::helpRequested, this, &TMainForm::ShowHelp);
  ResizeForm->shiftHeld = [] { return Desktop::modifiers().testFlag(Qt::ShiftModifier); };
  ClrArgForm = new TClrArgForm(this);
  ClrArgForm->setObjectName(QStringLiteral("ClrArgForm"));
  connect(ClrArgForm, &TClrArgForm::helpRequested, this, &TMainForm::ShowHelp);
  // A trial names a pair the dialog owns; it is shown until the next one.
  connect(ClrArgForm, &TClrArgForm::showImage, this, [this](HGLOBAL info, HGLOBAL bits) {
    BorrowedDib shown(info, bits);
    InstallImage(shown.get());
  });

  MnResize0->setData(0);
  MnResize1->setData(1);
  InstallCommand(MnResize0, [this] { MnResizeClick(0); });
  InstallCommand(MnResize1, [this] { MnResizeClick(1); });
  InstallCommand(MnColArg, [this] { MnColArgClick(); });
}

void TMainForm::MnResizeClick(int tag) {
  if (!document_.hasImage()) {
    return;
  }
  const BitmapInfoHeader& h = document_.header();
  const std::optional<ResizeRequest> request = ResizeForm->run(h.biWidth, h.biHeight, tag);
  if (!request) {
    return;
  }
  if (ResizeForm->joint()) {
    // "一斉変換": every instance, this one included, resizes its own image.
    BroadcastCommand(0x8400 + static_cast<std::uint32_t>(request->code),
                     (request->horizontal & 0xFFFF) << 16 | (request->vertical & 0xFFFF));
    return;
  }
  ResizeImage(request->horizontal, request->vertical, request->code);
}

bool TMainForm::ResizeImage(std::uint32_t horizontal, std::uint32_t vertical, int code, bool quiet) {
  if (!document_.hasImage()) {
    return false;
  }
  ResizeOutcome outcome;
  {
    WaitCursor busy;
    SetStatusText(0, tr("拡縮中..."));
    outcome = huetrim::ResizeImage(document_.current(), horizontal, vertical, code, &TMainForm::ProgressCallback);
    ClearStatus();
  }
  if (!outcome) {
    // The image and its undo copy stay as they were.
    if (!quiet) {
      Beep(BeepKind::Exclamation);
      Prompt(PromptIcon::Warning, ResizeRefusalMessage(outcome.refusal));
    }
    PostNotice(false);
    return false;
  }
  DiscardUndo();
  CommitImage(std::move(outcome.image));
  FitWindow();
  SetModified(true);
  PostNotice(true);
  return true;
}

void TMainForm::MnColArgClick() {
  if (!document_.hasImage()) {
    return;
  }
  ClrArgForm->setImage(&document_.current());
  const bool accepted = ClrArgForm->exec() == QDialog::Accepted;
  ClrArgForm->setImage(nullptr);
  // The dialog has put the adjusted block into the current image (accepted)
  // or shown the current image again (cancelled); the header is unchanged.
  InstallImage(document_.current());
  if (accepted) {
    SetModified(true);
  }
}

}  // namespace huetrim
