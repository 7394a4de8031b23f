// Error diffusion: the pixel pass that, in place of the ordered dither, maps
// every pixel to the palette colour nearest to the pixel plus the error its
// neighbours have passed on, and passes its own error on to the pixels not
// yet drawn, as light (7/16 ahead, 3/16, 5/16 and 1/16 on the next row), the rows
// taken alternately forwards and backwards. The error a pixel passes on is
// limited, so that colours the palette cannot reach do not pile up error
// into streaks. Integer arithmetic throughout: the same input gives the same
// bytes every time.
//
// The picture is diffused in bands of 64 rows, each after the first begun
// 16 rows early from a fixed noise, so that the engine's threads can share
// the bands while the bytes stay the same for any number of threads, and no
// seam shows where a band begins.
//
// The nearest colour is the exact one over the whole palette (the first
// entry on ties), found through lists of the entries that can be nearest
// within small boxes of colour space, made as the pass meets the boxes and
// shared by its threads. It uses neither the counters nor the mapping
// tables, so colours that no counting pass saw are drawn alike. A picture
// (or band) whose pixels are all palette colours has no error to diffuse
// and is drawn as those entries directly. Memory beyond the budget: 64 or
// 512 bytes per box met, each at its box's place, so in the memory pages
// that hold the boxes met (at most 18 MB; for a photograph 0.1-2 MB), fixed
// tables of about 1.2 MB, and four rows of errors per thread (two bands side
// by side: 64 bytes per pixel of a row).
#pragma once

#include "quant/session.h"

#include <cstdint>

namespace huetrim {

// The error is diffused as light (linear, not the sRGB byte values) in
// 0 ... kLightTop, which is what the eye averages over neighbouring pixels.
inline constexpr int kLightTop = 65535;
// The largest error, per channel in light units, that a pixel passes on.
inline constexpr int kDiffusionErrorLimit = 16384;

// Maps the 24-bit pixels (bottom-up rows padded to 4 bytes) to indices of
// session.palette (0 ... 255 values, session.paletteLength entries) with
// error diffusion into the 4- or 8-bit output rows, then writes the output's
// 2^bits colour table. Progress and stop as the ordered pixel pass
// (qpConvert after rows); a stop request ends it at once, leaving the colour
// table unwritten. Returns false, writing nothing, when its working memory
// cannot be had.
bool DiffusePixels(QuantiserSession& session, const std::uint8_t* source, std::int32_t width, std::int32_t height,
                   std::uint8_t* output, RgbQuad* colourTable);

// The light of a byte value (0 ... kLightTop) and the byte value of a
// light, as the diffusion pass converts them.
std::int32_t LightOfByte(int value);
std::uint8_t ByteOfLight(int light);

// The exact nearest palette entry of a colour (the first on ties), as the
// diffusion pass finds it.
int NearestPaletteEntry(const RgbQuad* palette, int length, int red, int green, int blue);

}  // namespace huetrim
