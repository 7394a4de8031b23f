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

QString HelpWindow::HelpFileFor(const QString& programDir) {
  // Installed: <prefix>/bin/huetrim and <prefix>/share/huetrim/help/huetrim.html.
  // In the build tree the file is copied beside the program.
  const QString installed = programDir + QStringLiteral("/../share/huetrim/help/huetrim.html");
  if (QFileInfo::exists(installed)) {
    return QFileInfo(installed).canonicalFilePath();
  }
  return programDir + QStringLiteral("/huetrim.html");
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
