// PNG output: palette images as palette PNGs at the smallest bit depth that
// holds their colour table, 24-bit images as 8-bit RGB PNGs, optionally
// with one transparent palette index. Palette rows are compressed fast on
// the engine's threads (see png_writer.cpp), RGB rows by libpng at its best
// level.
#pragma once

#include "files/output_file.h"
#include "image/dib.h"
#include "image/progress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace huetrim {

// Builds the whole PNG file for the pair into out (replacing its contents).
//
// A 1-, 4- or 8-bit image keeps exactly its colour table as PLTE; the bit
// depth is the smallest of 1, 2, 4 and 8 that holds every table entry and
// every index the pixels use (the table is padded with black only when a
// pixel refers past its end, which no image of our own does). A 24-bit image
// becomes an RGB image. The resolution goes into pHYs when both values are
// positive.
//
// transparentIndex is -1 for none; otherwise tRNS makes that palette entry
// fully transparent, and a 24-bit image is refused. The callback, when given,
// is called after every row with (rows done, height, 0). The pair is only
// read. Unsupported (with out left empty) for other bit counts, for a pair
// that is not a complete uncompressed image and for a transparent 24-bit one.
WriteResult EncodePng(std::vector<std::uint8_t>& out, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                      FileProgressCallback progress = nullptr);

// Encodes the pair into the file under fileName through OutputFile, writing
// as the encoder goes (a palette image's first chunks while the last are
// still being compressed). Nothing is written when the image is refused; a
// file that cannot be written completely is not left behind.
WriteResult WritePngFile(const std::string& fileName, std::int16_t transparentIndex, HGLOBAL info, HGLOBAL bits,
                         FileProgressCallback progress = nullptr);

// Gets the save of a palette image of width x height pixels at bitCount bits
// (1, 4 or 8) ready while the image is still being made, for an otherwise
// idle thread. The memory the save needs is allocated and made present here,
// so that its threads neither wait for fresh pages nor contend for them.
// When the engine runs on several threads, threads of its own on the cores
// the engine leaves idle then compress every piece of the data whose rows the
// pixel pass has mapped (MappedRowsObserver), while it maps the rest. The
// next palette save of those very rows takes what they made and does the
// rest; another save that fits takes only the memory (one of a smaller depth
// too), any other allocates as usual. The bytes are the same either way. A
// later call replaces what an earlier one made; nothing here fails.
void PreparePngWrite(std::int32_t width, std::int32_t height, int bitCount) noexcept;

namespace png_writer_testing {
// The size of the memory PreparePngWrite made that no save has taken yet, or 0.
std::size_t PreparedBytes() noexcept;
}  // namespace png_writer_testing

}  // namespace huetrim
