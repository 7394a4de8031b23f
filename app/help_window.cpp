#include "app/help_window.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextFrame>
#include <QUrl>
#include <QWindow>

#include <algorithm>

namespace huetrim {
namespace {

QPointer<HelpWindow> instance;

// The topic named on w itself, or empty.
QString OwnTopic(const QWidget* w) {
  const QVariant context = w->property("helpContext");
  if (context.isValid()) {
    return QStringLiteral("context-%1").arg(context.toInt());
  }
  const QVariant anchor = w->property("helpAnchor");
  return anchor.isValid() ? anchor.toString() : QString();
}

// The nearest topic from w up to (not including) stop.
QString TopicBelow(const QWidget* w, const QWidget* stop) {
  for (; w != nullptr && w != stop; w = w->parentWidget()) {
    if (QString topic = OwnTopic(w); !topic.isEmpty()) {
      return topic;
    }
  }
  return {};
}

}  // namespace

HelpWindow::HelpWindow(QWidget* owner) : QTextBrowser(nullptr), owner_(owner) {
  setObjectName(QStringLiteral("HelpWindow"));
  setWindowFlags(Qt::Window);
  setWindowTitle(tr("Hue Trimmer ヘルプ"));
  setOpenExternalLinks(false);
  resize(640, 560);
  instance = this;
  // F1 anywhere in the program.
  qApp->installEventFilter(this);
  // A dialog opened while help is shown must not block it.
  connect(qApp, &QApplication::focusChanged, this, [this] {
    if (isVisible()) {
      FollowModality();
    }
  });
  connect(this, &QTextBrowser::sourceChanged, this, [this] { KeepTopicsReachable(); });
}

HelpWindow::~HelpWindow() {
  // Focus moves while the window goes; it must not call back into it.
  disconnect(qApp, nullptr, this, nullptr);
  qApp->removeEventFilter(this);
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

QString HelpWindow::TopicFor(const QWidget* widget) {
  return widget != nullptr ? TopicBelow(widget, nullptr) : QString();
}

void HelpWindow::ShowContext(int context) {
  Open(QStringLiteral("context-%1").arg(context));
}

void HelpWindow::ShowAnchor(const QString& anchor) {
  Open(anchor);
}

void HelpWindow::ShowContents() {
  Open({});
}

void HelpWindow::Open(const QString& anchor) {
  // The window that asked: a modal dialog, else the active window.
  QWidget* caller = QApplication::activeModalWidget();
  if (caller == nullptr) {
    caller = QApplication::activeWindow();
  }
  if (caller == this || caller == nullptr) {
    caller = owner_;
  }
  if (!isVisible()) {
    PlaceBeside(caller);
  }
  FollowModality();

  const QString file = HelpFile();
  if (!QFileInfo::exists(file)) {
    setHtml(QStringLiteral("<p>%1</p>").arg(file.toHtmlEscaped()));
  } else {
    const QUrl page = QUrl::fromLocalFile(file);
    if (source().adjusted(QUrl::RemoveFragment) != page) {
      setSource(page);
    }
    QUrl url = page;
    if (!anchor.isEmpty()) {
      url.setFragment(anchor);
    }
    setSource(url);
  }
  show();
  KeepTopicsReachable();
  // The topic's heading at the top, also for the last topics of the page.
  if (anchor.isEmpty()) {
    verticalScrollBar()->setValue(0);
  } else {
    scrollToAnchor(anchor);
  }
  horizontalScrollBar()->setValue(0);
  raise();
  activateWindow();
}

void HelpWindow::PlaceBeside(const QWidget* caller) {
  if (caller == nullptr) {
    return;
  }
  const QWidget* window = caller->window();
  QScreen* screen = window->screen();
  if (screen == nullptr) {
    return;
  }
  const QRect area = screen->availableGeometry();
  const QRect beside = window->frameGeometry();
  // The frame the window manager adds, judged from the caller's own.
  const QSize frame = beside.size() - window->size();
  QSize outer = size() + frame;
  if (outer.width() > area.width() || outer.height() > area.height()) {
    outer = outer.boundedTo(area.size());
    resize((outer - frame).expandedTo(QSize(200, 150)));
  }
  int x = beside.right() + 1;
  if (x + outer.width() > area.right() + 1) {
    x = beside.left() - outer.width();
    if (x < area.left()) {
      // No room on either side: as far right as the screen allows.
      x = area.right() + 1 - outer.width();
    }
  }
  const int y = std::clamp(beside.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
  move(std::max(area.left(), x), y);
}

void HelpWindow::KeepTopicsReachable() {
  QTextFrame* root = document()->rootFrame();
  QTextFrameFormat format = root->frameFormat();
  const qreal room = viewport()->height();
  if (format.bottomMargin() != room) {
    format.setBottomMargin(room);
    root->setFrameFormat(format);
  }
}

void HelpWindow::FollowModality() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == this) {
    return;
  }
  winId();  // the window must exist to take a transient parent
  QWindow* mine = windowHandle();
  QWindow* parent = modal != nullptr ? modal->window()->windowHandle() : nullptr;
  if (mine != nullptr && mine->transientParent() != parent) {
    mine->setTransientParent(parent);
  }
}

void HelpWindow::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  KeepTopicsReachable();
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) {
    return QTextBrowser::eventFilter(watched, event);
  }
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_F1 || key->modifiers() != Qt::NoModifier) {
    return QTextBrowser::eventFilter(watched, event);
  }
  auto* target = static_cast<QWidget*>(watched);
  QWidget* window = target->window();
  if (window == this) {
    return QTextBrowser::eventFilter(watched, event);
  }
  // The control with focus, else the control under the mouse (a picture
  // that takes no focus), else the window's own topic.
  QWidget* focus = window->focusWidget();
  QString topic = TopicBelow(focus != nullptr ? focus : target, window);
  if (topic.isEmpty() && window->underMouse()) {
    topic = TopicBelow(window->childAt(window->mapFromGlobal(QCursor::pos())), window);
  }
  if (topic.isEmpty()) {
    topic = OwnTopic(window);
  }
  Open(topic);
  return true;
}

void OpenHelp(int context) {
  if (instance) {
    instance->ShowContext(context);
  }
}

}  // namespace huetrim
