// Remote control of the main window: the message hook that runs the
// commands a controller or another instance posts, the completion notices,
// the command-line switch "/R:", broadcasts, the palette session steps and
// dropped files.
#include "app/desktop.h"
#include "app/main_form.h"
#include "ops/retouch_host.h"
#include "platform/prompt.h"
#include "platform/remote_channel.h"
#include "quant/preset_colours.h"
#include "quant/session.h"
#include "quant/status_form.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <cstdio>

namespace huetrim {
namespace {

// Commands that arrive by message never show anything: their message boxes
// and beeps are swallowed while they run, and questions take the answer
// that changes nothing.
class QuietPrompter : public Prompter {
 public:
  PromptAnswer ask(const PromptRequest& request) override {
    switch (request.buttons) {
      case PromptButtons::Ok:
        return PromptAnswer::Ok;
      case PromptButtons::YesNo:
        return PromptAnswer::No;
      case PromptButtons::OkCancel:
      case PromptButtons::YesNoCancel:
        break;
    }
    return PromptAnswer::Cancel;
  }
  void beep(BeepKind) override {}
};

class QuietCommand {
 public:
  QuietCommand() : previous_(CurrentPrompter()) { SetPrompter(&quiet_); }
  ~QuietCommand() { SetPrompter(previous_); }
  QuietCommand(const QuietCommand&) = delete;
  QuietCommand& operator=(const QuietCommand&) = delete;

 private:
  QuietPrompter quiet_;
  Prompter* previous_;
};

// While a session step of the engine runs, the status window's callback
// lets events through: the window is disabled meanwhile, as for the reduce
// command, so that nothing replaces the image the engine reads.
class EngineStep {
 public:
  EngineStep(QWidget& window, QWidget& status) : window_(window), status_(status) {
    window_.setEnabled(false);
    status_.setEnabled(true);
  }
  ~EngineStep() {
    status_.hide();
    window_.setEnabled(true);
  }
  EngineStep(const EngineStep&) = delete;
  EngineStep& operator=(const EngineStep&) = delete;

 private:
  QWidget& window_;
  QWidget& status_;
};

// A controller handle: decimal, or hexadecimal after "$"; 32 bits.
std::optional<std::uint32_t> ParseHandle(const QString& text) {
  bool ok = false;
  qulonglong value = 0;
  if (text.startsWith(QLatin1Char('$'))) {
    const QString digits = text.mid(1);
    if (digits.isEmpty() || digits.size() > 8) {
      return std::nullopt;
    }
    value = digits.toULongLong(&ok, 16);
  } else {
    if (text.isEmpty() || text.size() > 10 || !text.front().isDigit()) {
      return std::nullopt;
    }
    value = text.toULongLong(&ok, 10);
  }
  if (!ok || value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The file name an atom carries; empty when there is none.
QString AtomName(const RemoteMessage& message) {
  if (message.lParam == 0 || !message.atom) {
    return {};
  }
  return QString::fromUtf8(message.atom->data(), static_cast<qsizetype>(message.atom->size()));
}

QStringList LocalFiles(const QMimeData* data) {
  QStringList files;
  if (data == nullptr || !data->hasUrls()) {
    return files;
  }
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) {
      files.append(url.toLocalFile());
    }
  }
  return files;
}

}  // namespace

bool TMainForm::OpenRemoteChannel(std::uint32_t handle) {
  if (remote_ == nullptr) {
    remote_ = new RemoteChannel(this);
    connect(remote_, &RemoteChannel::messageReceived, this, &TMainForm::AppMessage);
    // The load command answers the controller itself, whoever started it.
    loadFinished = [this, previous = std::move(loadFinished)](bool opened) {
      if (previous) {
        previous(opened);
      }
      PostNotice(opened);
    };
  }
  std::string error;
  if (!remote_->open(handle != 0 ? handle : static_cast<std::uint32_t>(::getpid()), &error)) {
    // Said where it can be seen: nothing else would tell why a controller
    // or a broadcast finds no instance.
    std::fprintf(stderr, "huetrim: remote control is off: %s\n", error.c_str());
    remoteProblem_ = QString::fromLocal8Bit(error.c_str());
    if (remoteStatus_ == nullptr) {
      remoteStatus_ = new QLabel(StatusBar);
      remoteStatus_->setObjectName(QStringLiteral("RemoteStatus"));
      StatusBar->addPermanentWidget(remoteStatus_);
    }
    remoteStatus_->setText(
        tr("ﾘﾓｰﾄ制御は使えません: %1").arg(QFile::decodeName(QByteArray::fromStdString(RendezvousFolderPath()))));
    remoteStatus_->setToolTip(remoteProblem_);
    return false;
  }
  remoteProblem_.clear();
  if (remoteStatus_ != nullptr) {
    remoteStatus_->hide();
  }
  return true;
}

bool TMainForm::event(QEvent* event) {
  const bool handled = QMainWindow::event(event);
  switch (event->type()) {
    case QEvent::EnabledChange:
      NoteBusy();
      break;
    case QEvent::WindowBlocked:
      blocked_ = true;
      NoteBusy();
      break;
    case QEvent::WindowUnblocked:
      blocked_ = false;
      NoteBusy();
      break;
    default:
      break;
  }
  return handled;
}

void TMainForm::NoteBusy() {
  const bool busy = remoteBusy_ || !isEnabled() || blocked_;
  if (busy == busy_) {
    return;
  }
  busy_ = busy;
  if (busy) {
    answeredWhileBusy_ = false;
    return;
  }
  // A command that arrived while the window could not take it, but that was
  // not read then (a long step without events, the window busy in a command
  // run from the channel itself), must not run now.
  if (!answeredWhileBusy_ && remote_ != nullptr && remote_->isOpen()) {
    remote_->discardPending();
  }
}

bool TMainForm::CommandLineSwitch(const QString& parameter) {
  if (parameter.left(3).compare(QLatin1String("/R:"), Qt::CaseInsensitive) != 0) {
    return true;  // other switches are ignored
  }
  const QString text = parameter.mid(3);
  const std::optional<std::uint32_t> handle = ParseHandle(text);
  if (!handle) {
    Prompt(PromptIcon::Error, tr("'%1' is not a valid integer value").arg(text));
    return false;
  }
  remoteControl_ = true;
  controller_ = *handle;
  return true;
}

void TMainForm::PostReadyNotice() {
  PostNotice(true);
}

void TMainForm::PostNotice(bool success) {
  if (!remoteControl_ || remote_ == nullptr || !remote_->isOpen()) {
    return;
  }
  // Everything waiting now arrived before the controller had its answer,
  // while the command ran: dropped, never run later. What comes after the
  // answer is the controller's next command.
  remote_->discardPending();
  answeredWhileBusy_ = busy_;
  remote_->post(controller_, {success ? kNoticeSuccess : kNoticeFailure, remote_->handle(), std::nullopt});
}

void TMainForm::BroadcastCommand(std::uint32_t code, std::uint32_t argument) {
  const RemoteMessage message{code, argument, std::nullopt};
  if (remote_ != nullptr && remote_->isOpen() && remote_->broadcast(message) > 0) {
    return;
  }
  // Without a channel the message still reaches this instance, as a posted
  // message would: once the current command has returned.
  QTimer::singleShot(0, this, [this, message] { AppMessage(message); });
}

void TMainForm::AppMessage(const RemoteMessage& message) {
  // Notices (0 and -1) that reach an instance are ignored.
  if (static_cast<std::int32_t>(message.wParam) <= 0) {
    return;
  }
  // Dropped without a notice while the window is disabled (a reduction
  // runs), a modal dialog or message box is open, or a command runs.
  if (remoteBusy_ || !isEnabled() || QApplication::activeModalWidget() != nullptr) {
    return;
  }
  const std::uint32_t code = message.wParam;
  const bool imageOpen = MnRetouch->menuAction()->isEnabled() && document_.hasImage();
  const std::uint32_t commandCount = retouch_ != nullptr ? retouchPlugins()->commandCount() : 0;

  if (code == rcClose || code == rcCloseDiscard) {
    if (!message.atomUnreadable) {
      // Closing asks the save question like any other close, unless the
      // controller asked to close without it: a controller that ends an
      // instance it started takes nothing with it.
      if (code == rcCloseDiscard) {
        SetModified(false);
      }
      close();
    }
    return;
  }

  remoteBusy_ = true;
  NoteBusy();
  const auto done = qScopeGuard([this] {
    remoteBusy_ = false;
    NoteBusy();
  });
  QuietCommand quiet;
  // A datagram whose atom cannot be read (a zero byte in it, or too long)
  // runs nothing; a command that answers is answered with a failure.
  const auto refusedAtom = [this, &message] {
    if (message.atomUnreadable) {
      PostNotice(false);
    }
    return message.atomUnreadable;
  };
  if (code <= commandCount) {
    if (imageOpen && !refusedAtom()) {
      RunRetouchCommand(static_cast<int>(code), true);
    }
    return;
  }

  switch (code) {
    case rcOpen: {
      if (refusedAtom()) {
        return;
      }
      const QString name = AtomName(message);
      if (name.isEmpty() || !QFileInfo(name).isFile()) {
        PostNotice(false);
        return;
      }
      LoadImage(name);  // posts the notice
      return;
    }
    case rcSave:
    case rcSave + 1:
    case rcSave + 2:
    case rcSave + 3:
    case rcSave + 4:
    case rcSave + 5:
    case rcSave + 6:
    case rcSave + 7:
    case rcSave + 8:
    case rcSave + 9:
    case rcSave + 10: {
      if (!imageOpen || refusedAtom()) {
        return;
      }
      if (message.lParam != 0) {
        // An atom that carries no name must not fall back to the document's
        // name: that would replace the file the image came from.
        const QString name = AtomName(message);
        if (name.isEmpty()) {
          PostNotice(false);
          return;
        }
        document_.name = name;
      }
      // The save dialog's file type becomes the one asked for, or the
      // settings dialog's output format; no question before replacing.
      const int type = static_cast<int>(code - rcSave);
      saveFilterIndex = type == 0 ? OutFormat() : type;
      PostNotice(SaveImage(false));
      return;
    }
    case rcReduce:
      if (!imageOpen || refusedAtom()) {
        return;
      }
      MnQuantClick(nullptr);  // posts the notice
      return;
    case rcSessionOpen: {
      if (refusedAtom()) {
        return;
      }
      // The session keeps its own copy of the presets, so the system
      // colours are in the list only for this call.
      SystemColoursForRun systemColours(*presets_, copies_.useSystemColours);
      const bool opened =
          QtsInit(copies_.outputBits, copies_.precisionBits, static_cast<std::uint16_t>(copies_.colourCount),
                  copies_.memoryBudget, copies_.dithering, &presets_->block(), StatusForm->Callback(),
                  QualityOptions{copies_.refine, copies_.ditherMethod});
      systemColours.Restore();
      // Settings the engine refuses open no session: the controller must
      // not count and map into one.
      PostNotice(opened);
      return;
    }
    case rcSessionCount:
      if (!imageOpen || refusedAtom()) {
        return;
      }
      {
        bool counted = false;
        {
          EngineStep step(*this, *StatusForm);
          counted = QtsCount(document_.current().info(), document_.current().bits());
        }
        PostNotice(counted);
        return;
      }
    case rcSessionReduce: {
      if (refusedAtom()) {
        return;
      }
      bool reduced = false;
      {
        EngineStep step(*this, *StatusForm);
        reduced = QtsReduce();
      }
      PostNotice(reduced);
      return;
    }
    case rcSessionMap:
      if (!imageOpen || refusedAtom()) {
        return;
      }
      MapStep();
      return;
    case rcSessionClose:
      if (refusedAtom()) {
        return;
      }
      QtsFree();
      PostNotice(true);
      return;
    case rcResize:
    case rcResize + 1:
    case rcResize + 2:
    case rcResize + 3:
      if (!imageOpen || refusedAtom()) {
        return;
      }
      ResizeImage(message.lParam >> 16, message.lParam & 0xFFFF, static_cast<int>(code - rcResize), true);
      return;
    default:
      return;  // codes outside the table get no notice
  }
}

bool TMainForm::MapStep() {
  DiscardUndo();
  DibImage result;
  bool mapped = false;
  {
    EngineStep step(*this, *StatusForm);
    mapped = QtsMap(document_.current().info(), document_.current().bits(), result) && !result.empty();
  }
  if (mapped) {
    // The window keeps its size and the modified flag stays as it was.
    CommitImage(std::move(result));
  }
  PostNotice(mapped);
  raise();
  activateWindow();
  return mapped;
}

// --- Dropped files ----------------------------------------------------------

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (!LocalFiles(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  }
}

void TMainForm::dropEvent(QDropEvent* event) {
  const QStringList files = LocalFiles(event->mimeData());
  if (files.isEmpty()) {
    return;
  }
  event->acceptProposedAction();
  // The drop is handled once the drag has ended, so that the save question
  // is not shown inside the drag.
  QTimer::singleShot(0, this, [this, files] {
    raise();
    activateWindow();
    repaint();
    if (QueryReplace()) {
      LoadImage(files.front());
    }
    for (qsizetype i = 1; i < files.size(); ++i) {
      Desktop::startInstance(QCoreApplication::applicationFilePath(), {files.at(i)});
    }
  });
}

}  // namespace huetrim
