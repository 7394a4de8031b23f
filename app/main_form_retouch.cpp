// The retouch plug-ins in the main window: discovery at start, the items of
// "操作(&R)", running a command on the current image with undo, and the
// plug-in list of the help menu.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/splash_window.h"
#include "ops/retouch_host.h"
#include "ops/retouch_menu.h"
#include "platform/plugin_trust.h"

#include <QCoreApplication>
#include <QFile>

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
  ReportSkippedPlugins(retouch_->skipped());
  // The install lines of the retouch plug-ins came after those of the
  // import plug-ins: the splash window ends on what was skipped.
  if (splash_ != nullptr && !skippedPluginList.isEmpty()) {
    splash_->SetStatus(skippedPluginList.section(QStringLiteral("\r\n"), 0, 0));
  }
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
    ShowPluginAbout(importPluginList, *retouch_, skippedPluginList);
  }
}

QString TMainForm::SkippedPluginMessage(const TrustVerdict& verdict) const {
  const QString path = QFile::decodeName(QByteArray::fromStdString(verdict.path));
  switch (verdict.problem) {
    case TrustProblem::None:
      break;
    case TrustProblem::Relative:
      return tr("Plug-inを読み込みません:%1 (相対ﾊﾟｽのﾌｫﾙﾀﾞは検索しません)").arg(path);
    case TrustProblem::WritableByOthers:
      return tr("Plug-inを読み込みません:%1 (他のﾕｰｻﾞｰが書き込めます)").arg(path);
    case TrustProblem::ForeignOwner:
      return tr("Plug-inを読み込みません:%1 (所有者が他のﾕｰｻﾞｰです)").arg(path);
    case TrustProblem::NotRegular:
      return tr("Plug-inを読み込みません:%1 (通常のﾌｧｲﾙではありません)").arg(path);
  }
  return {};
}

void TMainForm::ReportSkippedPlugins(const std::vector<TrustVerdict>& skipped) {
  for (const TrustVerdict& verdict : skipped) {
    const QString message = SkippedPluginMessage(verdict);
    skippedPluginList += message + QStringLiteral("\r\n");
    if (splash_ != nullptr) {
      splash_->SetStatus(message);
    }
  }
}

}  // namespace huetrim
