// The retouch plug-ins in the main window: discovery at start, the items of
// "操作(&R)", running a command on the current image with undo, and the
// plug-in list of the help menu.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/splash_window.h"
#include "ops/retouch_host.h"
#include "ops/retouch_menu.h"

#include <QCoreApplication>

namespace huetrim {

void TMainForm::LoadRetouchPlugins() {
  retouch_ = std::make_unique<RetouchPlugin>();
  const std::string directory = ResolvePluginDirectory(Settings().ReadString(QStringLiteral("PlugInDir")).toStdString(),
                                                       QCoreApplication::applicationFilePath().toStdString());
  retouch_->Discover(directory, [this](const std::string& caption) {
    if (splash_ != nullptr) {
      splash_->SetStatus(tr("Retouch Plug-inのｲﾝｽﾄｰﾙ:") + QString::fromStdString(caption));
    }
  });
  FillRetouchMenu(MnRetouch, *retouch_, [this](int number) { MnRetouchClick(number); });
  InstallCommand(MnAboutP, [this] { MnAboutPClick(); });
}

void TMainForm::MnRetouchClick(int number) {
  if (Desktop::modifiers().testFlag(Qt::ShiftModifier)) {
    // Every instance, this one included, runs the command on its own image.
    BroadcastCommand(static_cast<std::uint32_t>(number), 0);
    return;
  }
  RunRetouchCommand(number);
}

bool TMainForm::RunRetouchCommand(int number, bool quiet) {
  if (retouch_ == nullptr || document_.current().empty()) {
    return false;
  }
  // The undo copy goes only once the command has given a new image, so a
  // refused command leaves both images as they were.
  RetouchResult result = RunRetouchCommandWithCursor(*retouch_, number, document_.current(), quiet);
  if (!result) {
    PostNotice(false);
    return false;
  }
  DiscardUndo();
  CommitImage(std::move(result.image));
  FitWindow();
  SetModified(true);
  PostNotice(true);
  return true;
}

void TMainForm::MnAboutPClick() {
  if (retouch_ != nullptr) {
    ShowPluginAbout(importPluginList, *retouch_);
  }
}

}  // namespace huetrim
