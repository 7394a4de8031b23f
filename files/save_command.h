// The window side of saving: the overwrite question, and writing a file of
// one of the eight types with the hourglass cursor, the activity text and
// the percentage in the status bar, and the refusal or error message.
#pragma once

#include "files/save_image.h"
#include "image/dib.h"

#include <QString>

#include <functional>

namespace huetrim {

// Sets the text of a status panel (0: activity, 1: percentage).
using StatusText = std::function<void(int panel, const QString& text)>;

// Whether an existing file may be replaced: a beep and a warning with OK and
// Cancel that names the file without its folder. True to go on.
bool ConfirmOverwrite(const QString& fileName);

// Writes the image as a file of the type under fileName as it stands. The
// status panels show the activity and the percentage while it works and are
// cleared after it. A refusal for the image's colour depth is told with the
// exclamation beep and its warning; a file that cannot be written is told
// with the system's reason. True when the file was written.
bool WriteImageFile(const QString& fileName, int type, const DibImage& image, const SaveOptions& options,
                    const StatusText& status);

}  // namespace huetrim
