/*
 * Saves an image under a file name fitted to the save type, and supplies the text for that type's
 * activity.
 */
#include "app/remote_save.h"

#include "files/save_image.h"

#include <QFile>

namespace huetrim {

QString RemoteSaveActivity(int type) {
  return QString::fromUtf8(SaveActivityText(type));
}

// The caller's name is replaced only after the write succeeds, so a failed save leaves it
// unchanged.
bool RemoteSaveFile(const DibImage& image, QString& name, int type, int jpegQuality,
                    std::int32_t (*progress)(std::int32_t, std::int32_t, std::int32_t)) {
  if (name.isEmpty()) {
    return false;
  }
  const std::optional<std::string> target = SaveFileName(QFile::encodeName(name).toStdString(), type);
  if (!target) {
    return false;
  }
  SaveOptions options;
  options.jpegQuality = jpegQuality;
  options.progress = progress;
  if (!SaveImageFile(*target, type, image, options)) {
    return false;
  }
  // The target is in the file system's encoding, so it is decoded back here.
  name = QFile::decodeName(QByteArray::fromStdString(*target));
  return true;
}

}  // namespace huetrim
