// The file step of the remote save command, apart from the window because
// the save layer's progress function and the engine's progress type share
// a name.
#pragma once

#include "image/dib.h"

#include <QString>

namespace huetrim {

// The activity text of status panel 0 while a file of the type is written.
QString RemoteSaveActivity(int type);

// Writes image as a file of the type (1 … 8) under name with the type's
// extension, replacing a file of that name without asking. On success name
// becomes the name written. progress is the file form of the callback.
bool RemoteSaveFile(const DibImage& image, QString& name, int type, int jpegQuality,
                    std::int32_t (*progress)(std::int32_t, std::int32_t, std::int32_t));

}  // namespace huetrim
