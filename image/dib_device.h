// Display conversion: a DibImage as a QImage for the screen and the
// clipboard, and a QImage from another program as a DibImage.
#pragma once

#include "image/dib.h"

#include <QImage>
#include <QList>
#include <QRgb>

namespace huetrim {

// The colour table as Qt colours: n = biClrUsed, or 2^bit count when that is
// 0 for 1, 4 and 8 bits. Empty when n < 1 or n > 256 (a 24-bit image without
// a table has no palette) or when the pair is not valid.
QList<QRgb> DibPalette(const DibLock& lock);
QList<QRgb> DibPalette(const DibImage& image);

// The picture with its rows top-down: indexed with the colour table for 1, 4
// and 8 bits (a table shorter than 2^bit count is filled up with black, so
// every index has a colour), RGB for 24 bits; the resolution is carried over.
// A null QImage for an empty, invalid or compressed pair.
QImage DibToDevice(const DibImage& image);

// A picture of another program as a new pair: 8 bits with its colours first
// in a full table when it is indexed with at most 256 colours, else 24 bits.
// Alpha is dropped. Empty for a null picture or when memory runs out.
DibImage DibFromQImage(const QImage& picture);

}  // namespace huetrim
