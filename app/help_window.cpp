#include "app/help_window.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace huetrim {
namespace {

QPointer<HelpWindow> instance;

}  // namespace

HelpWindow::HelpWindow(QWidget* parent) : QTextBrowser(parent) {
  setObjectName(QStringLiteral("HelpWindow"));
  setWindowFlags(Qt::Window);
  setWindowTitle(tr("Hue Trimmer ヘルプ"));
  setOpenExternalLinks(false);
  resize(560, 480);
  instance = this;
}

QString HelpWindow::HelpFile() {
  return HelpFileFor(QCoreApplication::applicationDirPath());
}

QString HelpWindow::HelpFileFor(const QString& programDir, Language language) {
  // Installed: <prefix>/bin/huetrim and <prefix>/share/huetrim/help/huetrim.html.
  // In the build tree the file is copied beside the program.
  const QString installedDir = programDir + QStringLiteral("/../share/huetrim/help");
  const QString folder = QFileInfo::exists(installedDir + QStringLiteral("/huetrim.html"))
                             ? QFileInfo(installedDir).canonicalFilePath()
                             : programDir;
  if (language == Language::English) {
    const QString english = folder + QStringLiteral("/huetrim.en.html");
    if (QFileInfo::exists(english)) {
      return english;
    }
  }
  return folder + QStringLiteral("/huetrim.html");
}

void HelpWindow::ShowContext(int context) {
  Open(QStringLiteral("context-%1").arg(context));
}

void HelpWindow::ShowContents() {
  Open({});
}

void HelpWindow::Open(const QString& anchor) {
  const QString file = HelpFile();
  if (!QFileInfo::exists(file)) {
    setHtml(QStringLiteral("<p>%1</p>").arg(file.toHtmlEscaped()));
  } else {
    QUrl url = QUrl::fromLocalFile(file);
    if (!anchor.isEmpty()) {
      url.setFragment(anchor);
    }
    setSource(url);
  }
  show();
  raise();
  activateWindow();
}

void OpenHelp(int context) {
  if (instance) {
    instance->ShowContext(context);
  }
}

}  // namespace huetrim
