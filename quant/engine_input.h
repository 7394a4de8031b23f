// What the engine reads: the checks that a bitmap pair is one it can reduce,
// and the 24-bit copy of a palette image that every stage then reads.
#pragma once

#include "image/dib.h"
#include "quant/session.h"

namespace huetrim {

// True when (info, bits) is a pair the engine can read: uncompressed, 1, 4, 8
// or 24 bits per pixel, positive size, a pixel block that holds every row and
// a size whose palette result fits a bitmap.
bool EngineCanRead(HGLOBAL info, HGLOBAL bits) noexcept;
bool EngineCanRead(const DibBytes& image) noexcept;

// The header at the start of an info block's bytes (which need not be aligned).
BitmapInfoHeader HeaderOf(const DibBytes& image) noexcept;

// A 24-bit copy of a 1-, 4- or 8-bit image: same header (bit count 24) and
// info block size, every pixel replaced by its colour-table entry. Indices
// beyond the table read as black. Empty when the memory cannot be had.
DibImage ConvertTo24(HGLOBAL info, HGLOBAL bits) noexcept;
DibImage ConvertTo24(const DibBytes& image) noexcept;

}  // namespace huetrim
