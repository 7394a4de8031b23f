// Saving the current image: the save dialog, the save routine with its
// overwrite question and messages, the save question's save, and the two
// save commands of the file menu.
#include "app/desktop.h"
#include "app/main_form.h"
#include "app/setting_values.h"
#include "files/save_command.h"
#include "files/save_image.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace huetrim {
namespace {

// A stored OutFormat may name every save type, and only those.
static_assert(kLastOutFormat == kLastSaveFileType);

// The name without the extension of its last component.
QString WithoutExtension(const QString& fileName) {
  const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  return dot > slash ? fileName.left(dot) : fileName;
}

}  // namespace

void TMainForm::InstallSaveCommands() {
  InstallCommand(MnSave, [this] { MnSaveClick(); });
  InstallCommand(MnSaveas, [this] { MnSaveasClick(); });
  // Yes to the save question always shows the dialog, also for a named
  // document.
  SetSaveCommand([this] { return ShowSaveDialog(document_.name) && SaveImage(true); });
}

int TMainForm::JpegQuality() {
  const int quality = jpegQualitySource ? jpegQualitySource() : Settings().ReadSetting(QStringLiteral("JPEGQuality"));
  return std::clamp(quality, 1, 100);
}

int TMainForm::OutFormat() {
  return outFormatSource ? outFormatSource() : Settings().ReadSetting(QStringLiteral("OutFormat"));
}

bool TMainForm::ShowSaveDialog(const QString& shownName) {
  // The dialog counts its entries; saveFilterIndex is a file type. A type
  // the list does not offer (one a remote save chose) opens at the first
  // entry.
  const int entry = std::max(1, SaveListEntry(saveFilterIndex, extraCommand));
  SaveDialogRequest request{QString(), saveFilter, entry, shownName, QStringLiteral("bmp")};
  const QString chosen = Desktop::saveFile(this, request);
  if (chosen.isEmpty()) {
    return false;
  }
  document_.name = chosen;
  if (const int type = SaveListType(request.filterIndex, extraCommand); type != 0) {
    saveFilterIndex = type;
  }
  return true;
}

bool TMainForm::SaveImage(bool ask) {
  repaint();  // a file dialog may just have closed over the window
  const int type = saveFilterIndex;
  if (!IsSaveFileType(type) || !document_.hasImage() || document_.name.isEmpty()) {
    return false;
  }
  // The document carries the type's extension from here on, whatever
  // follows.
  const std::optional<std::string> named = SaveFileName(QFile::encodeName(document_.name).toStdString(), type);
  if (!named) {
    return false;
  }
  document_.name = QFile::decodeName(QByteArray::fromStdString(*named));
  UpdateCaption();

  if (ask && QFileInfo::exists(document_.name) && !ConfirmOverwrite(document_.name)) {
    return false;
  }

  std::vector<PresetColour> presets;
  for (const RgbQuad& c : PresetRgb()) {
    presets.push_back(PresetColour{c.rgbRed, c.rgbGreen, c.rgbBlue});
  }
  SaveOptions options;
  options.jpegQuality = JpegQuality();
  options.presets = presets;
  const bool written = WriteImageFile(document_.name, type, document_.current(), options,
                                      [this](int panel, const QString& text) { SetStatusText(panel, text); });
  if (written) {
    SetModified(false);
  }
  return written;
}

void TMainForm::MnSaveClick() {
  if (!document_.name.isEmpty()) {
    SaveImage(true);
  } else if (ShowSaveDialog(document_.name)) {
    SaveImage(true);
  }
}

void TMainForm::MnSaveasClick() {
  // The dialog opens with the bare name; the type chosen gives it its
  // extension.
  if (ShowSaveDialog(WithoutExtension(document_.name))) {
    SaveImage(true);
  }
}

}  // namespace huetrim
