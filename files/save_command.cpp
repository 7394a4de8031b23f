/*
 * Takes a save from the window to SaveImageFile and turns its result into a yes or no, with a
 * message where one is due. While the writer works, its progress calls go through FileProgress to
 * the installed sink and from there to the caller's status function. That sink is one for the
 * whole process, so it is installed just for the length of a save, and two saves must not overlap.
 * The overwrite question stands apart: WriteImageFile does not ask it.
 */
#include "files/save_command.h"

#include "platform/prompt.h"
#include "platform/wait_cursor.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>

namespace huetrim {
namespace {

// Sends FileProgress's percentages to status panel 1 while it lives.
class ProgressToStatus {
 public:
  // The sink keeps its own copy of the status function. With an empty one no sink is installed,
  // since calling an empty std::function throws.
  explicit ProgressToStatus(const StatusText& status) {
    if (status) {
      SetProgressSink([status](const std::string& text) { status(1, QString::fromStdString(text)); });
    }
  }
  ~ProgressToStatus() { SetProgressSink({}); }
  // A copy's destructor would remove the sink while the original still needs it.
  ProgressToStatus(const ProgressToStatus&) = delete;
  ProgressToStatus& operator=(const ProgressToStatus&) = delete;
};

QString ActivityText(SaveActivity activity) {
  switch (activity) {
    case SaveActivity::JpegEncoding:
      return QCoreApplication::translate("huetrim::SaveCommand", "JPEG圧縮中...");
    case SaveActivity::GifEncoding:
      return QCoreApplication::translate("huetrim::SaveCommand", "GIF圧縮中...");
    case SaveActivity::PngEncoding:
      return QCoreApplication::translate("huetrim::SaveCommand", "PNG圧縮中...");
    case SaveActivity::None:
      break;
  }
  return {};
}

// The warning for an image of the wrong colour depth; its lines are
// separated by LF CR.
QString DepthWarning(int type) {
  if (type == kJpegNormal || type == kJpegProgressive) {
    return QCoreApplication::translate("huetrim::SaveCommand",
                                       "フルカラーファイル以外は\n\rJPEG形式でセーブできません");
  }
  if (type == kPngTransparent) {
    return QCoreApplication::translate("huetrim::SaveCommand", "フルカラーファイルは\n\r透過PNG形式でセーブできません");
  }
  // The GIF types are what is left: SaveImageFile reports WrongDepth for no others.
  return QCoreApplication::translate("huetrim::SaveCommand", "フルカラーファイルは\n\rGIF形式でセーブできません");
}
}  // namespace

// Does not look whether the file exists, though the text says so; the caller finds that out first.
bool ConfirmOverwrite(const QString& fileName) {
  Beep(BeepKind::Default);
  const QString text = QFileInfo(fileName).fileName() +
                       QCoreApplication::translate("huetrim::SaveCommand", "は存在します\r\n上書きしますか？");
  // Enter keeps the existing file.
  return Prompt(PromptIcon::Warning, text, PromptButtons::OkCancel, {}, PromptAnswer::Cancel) == PromptAnswer::Ok;
}

bool WriteImageFile(const QString& fileName, int type, const DibImage& image, const SaveOptions& options,
                    const StatusText& status) {
  auto show = [&status](int panel, const QString& text) {
    if (status) {
      status(panel, text);
    }
  };
  SaveResult result;
  {
    // Both objects end with this block, the sink first and then the cursor, so neither is still in
    // force when a message box opens below.
    WaitCursor wait;
    ProgressToStatus progress(status);
    show(0, ActivityText(SaveActivityOf(type)));
    SaveOptions withProgress = options;
    // A callback the caller has set is kept; then panel 1 shows percentages only if that callback
    // passes them to FileProgress.
    if (withProgress.progress == nullptr) {
      withProgress.progress = &FileProgress;
    }
    result = SaveImageFile(QFile::encodeName(fileName).toStdString(), type, image, withProgress);
    show(0, {});
    show(1, {});
  }
  switch (result.status) {
    case SaveStatus::Written:
      return true;
    case SaveStatus::BadType:
      return false;
    case SaveStatus::WrongDepth:
      Beep(BeepKind::Exclamation);
      Prompt(PromptIcon::Warning, DepthWarning(type), PromptButtons::Ok);
      return false;
    case SaveStatus::Failed:
      Prompt(PromptIcon::Error,
             QFileInfo(fileName).fileName() + QStringLiteral(": ") + QString::fromLocal8Bit(result.message.c_str()));
      return false;
  }
  return false;
}

}  // namespace huetrim
