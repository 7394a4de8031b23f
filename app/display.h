// The picture of a DibImage as the window shows it and as other programs
// take it from the clipboard, and the way back from a picture.
#pragma once

#include "image/dib.h"

#include <QImage>
#include <QPixmap>

namespace huetrim {

// The image as a QImage (indexed with its colour table, or RGB); null when
// the pair is empty or broken.
QImage DisplayImage(const DibImage& image);
QPixmap DisplayPixmap(const DibImage& image);

// A picture another program put on the clipboard, as a DibImage; empty when
// it cannot be converted.
DibImage DibFromPicture(const QImage& picture);

}  // namespace huetrim
