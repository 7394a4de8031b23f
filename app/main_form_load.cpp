// Opening files: the open dialog, bitmaps through the bitmap reader, text
// files in the text view, and the command line.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/splash_window.h"
#include "image/bmp_reader.h"
#include "platform/prompt.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStringDecoder>

namespace huetrim {
namespace {

class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// The lower-case extension, dot included ("" when there is none).
QString LowerExtension(const QString& fileName) {
  const QString base = QFileInfo(fileName).fileName();
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : base.mid(dot).toLower();
}

// Text files are UTF-8 on this system; older ones are Shift-JIS.
QString DecodeText(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) {
    return text;
  }
  QStringDecoder sjis("Shift_JIS");
  if (sjis.isValid()) {
    text = sjis.decode(bytes);
    if (!sjis.hasError()) {
      return text;
    }
  }
  return QString::fromLatin1(bytes);
}

}  // namespace

bool IsCommandSwitch(const QString& parameter) {
  return parameter.startsWith(QLatin1Char('/')) && parameter.indexOf(QLatin1Char('/'), 1) < 0 &&
         !QFileInfo::exists(parameter);
}

bool IsTextFileName(const QString& fileName) {
  const QString ext = LowerExtension(fileName).left(4);
  return ext == QLatin1String(".doc") || ext == QLatin1String(".txt") || ext == QLatin1String(".hed");
}

void TMainForm::ShowText(const QString& fileName, const QByteArray* contents) {
  QByteArray bytes;
  if (contents != nullptr) {
    bytes = *contents;
  } else {
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly)) {
      bytes = file.readAll();
    }
  }
  Memo->setPlainText(DecodeText(bytes));
  client_->setCurrentWidget(Memo);
  setWindowTitle(QFileInfo(fileName).fileName());
}

bool TMainForm::LoadImage(const QString& fileName) {
  if (!QFileInfo(fileName).isFile()) {
    Beep(BeepKind::Exclamation);
    Prompt(PromptIcon::Warning, QStringLiteral("ﾌｧｲﾙが有りません"), PromptButtons::Ok);
    if (loadFinished) {
      loadFinished(false);
    }
    return false;
  }

  bool opened = false;
  {
    WaitCursor wait;
    DiscardUndo();
    document_.name.clear();  // untitled from here on, also if the load fails

    DibReadResult read;
    bool text = false;
    if (LowerExtension(fileName) == QLatin1String(".bmp")) {
      SetStatusText(0, QStringLiteral("ロード中..."));
      read = ReadBmpFile(QFile::encodeName(fileName).toStdString(), &TMainForm::ProgressCallback);
      if (read.error == BmpError::ReadError) {
        ClearStatus();
        Prompt(PromptIcon::Error, QStringLiteral("%1: %2").arg(QFileInfo(fileName).fileName(),
                                                               QString::fromUtf8(BmpErrorText(read.error))));
      }
    } else if (IsTextFileName(fileName)) {
      ShowText(fileName);
      text = true;
    }
    // Other files go to the import plug-ins, which are not part of this build yet.

    if (text) {
      ReleaseDisplay();
      SetImageMenus(false);
      SetItem(MnUndo, false);
    } else if (read) {
      Memo->clear();
      client_->setCurrentWidget(SBox);
      document_.replaceCurrent(std::move(read.image));
      if (document_.name.isEmpty()) {
        document_.name = fileName;
      }
      FillResolution(document_.current(), logicalDpiX());
      document_.refreshHeader();
      if (read.headerSize == 12 || read.headerSize == 40 || read.headerSize == 64) {
        document_.header().biSize = read.headerSize;
      }
      const std::uint32_t compression = document_.header().biCompression;
      if (compression == kBiRle8 || compression == kBiRle4) {
        DecodeRle(document_.current());
      }
      SetZoom(copies_.initialZoom);
      const bool reduce = autoQuant && autoQuant();
      if (reduce) {
        ReleaseDisplay();
        PBox->resize(document_.header().biWidth, document_.header().biHeight);
      } else {
        InstallImage(document_.current());
      }
      SetImageMenus(true);
      SetItem(MnUndo, false);
      UpdateCaption();
      FitWindow();
      opened = true;
      if (reduce && runReduce) {
        QApplication::restoreOverrideCursor();
        runReduce();
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (!document_.hasUndo()) {
          InstallImage(document_.current());
        }
      }
    }
    ClearStatus();
  }
  if (loadFinished) {
    loadFinished(opened);
  }
  return opened;
}

void TMainForm::MnLoadClick() {
  if (!QueryReplace()) {
    return;
  }
  OpenDialogRequest request{QStringLiteral("画像の読み込み"), openFilter, openFilterIndex, QStringLiteral("bmp"), true};
  const QStringList files = Desktop::openFiles(this, request);
  if (files.isEmpty()) {
    return;
  }
  openFilterIndex = request.filterIndex;
  LoadImage(files.front());
  for (qsizetype i = 1; i < files.size(); ++i) {
    Desktop::startInstance(QCoreApplication::applicationFilePath(), {files.at(i)});
  }
}

void TMainForm::AppIdle(const QStringList& arguments) {
  if (splash_ != nullptr) {
    splash_->close();
    splash_ = nullptr;
  }
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& parameter = arguments.at(i);
    if (IsCommandSwitch(parameter)) {
      if (!CommandLineSwitch(parameter)) {
        return;  // a controller handle that is not a number ends it here
      }
      continue;
    }
    if (i == 0) {
      LoadImage(parameter);
    } else {
      Desktop::startInstance(QCoreApplication::applicationFilePath(), {parameter});
    }
  }
  PostReadyNotice();
}

}  // namespace huetrim
