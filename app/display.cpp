/*
 * Converts between DibImage and Qt's picture types, giving a null pixmap when the image yields no
 * picture.
 */
#include "app/display.h"

#include "image/dib_device.h"

namespace huetrim {

QImage DisplayImage(const DibImage& image) {
  return DibToDevice(image);
}

QPixmap DisplayPixmap(const DibImage& image) {
  const QImage picture = DibToDevice(image);
  return picture.isNull() ? QPixmap() : QPixmap::fromImage(picture);
}

DibImage DibFromPicture(const QImage& picture) {
  return DibFromQImage(picture);
}

}  // namespace huetrim
