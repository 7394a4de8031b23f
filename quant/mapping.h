// Mapping stage: every counted colour's counter becomes its palette index
// (nearest candidate) or, with dithering, a mix of two palette colours with a
// ratio 0 ... 64; the pixel pass then writes the 4- or 8-bit result, drawing
// a mix with the 8 x 8 ordered-dither thresholds.
#pragma once

#include "quant/session.h"

#include <array>
#include <cstdint>

namespace huetrim {

// BayerMatrix[x mod 8][y mod 8], x the column and y the row counted from 1.
extern const std::array<std::array<std::uint8_t, 8>, 8> BayerMatrix;

struct Level3 {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// The share t (0 ... 64) of `other` in the mix of base and other nearest to x.
int MixRatio(const Level3& x, const Level3& base, const Level3& other);
// The squared error of drawing x as t/64 of other and (64 - t)/64 of base.
std::int64_t MixError(const Level3& x, const Level3& base, const Level3& other, int t);

// Builds the nearest-colour entries of every counter table.
void BuildNearestTables(QuantiserSession& session);
// Builds the dither pairs, ratios and partners of every counter table.
void BuildDitherTables(QuantiserSession& session);

// Maps the 24-bit pixels to palette indices of session.outputBits bits into
// the output rows, then writes the output's 2^bits colour table. Colours no
// counting pass saw are mapped by the same rules, worked out on first use.
// A stop request ends it at once, leaving the colour table unwritten.
void PixelPass(QuantiserSession& session, const std::uint8_t* source, std::int32_t width, std::int32_t height,
               std::uint8_t* output, RgbQuad* colourTable);

// Told how the pixel pass advances when it runs on several threads, so that
// the result can be worked on before the pass ends (a palette PNG's
// compression). rowsMapped comes on the thread that mapped the rows: output
// rows first … last, counted from 1 as stored (bottom-up), of an output of
// width x height pixels at bits bits. passEnded comes once the pass is over,
// whether or not it told rows; when it was stopped, the output may go as soon
// as passEnded returns. Process-wide, at most one; a pass reads it once, at
// its start.
class MappedRowsObserver {
 public:
  virtual void rowsMapped(const std::uint8_t* output, std::int32_t width, std::int32_t height, int bits,
                          std::int32_t first, std::int32_t last) noexcept = 0;
  virtual void passEnded(const std::uint8_t* output, bool complete) noexcept = 0;

 protected:
  ~MappedRowsObserver() = default;
};

// An observer's place as the pass's one observer, from attach() until
// detach() or its end. A later attach (of another registration) takes the
// place over; detaching this one then leaves that one be. Kept in a file of
// its own (mapped_rows.cpp), so that a writer that observes the pass links
// without the engine.
class MappedRowsRegistration {
 public:
  MappedRowsRegistration() = default;
  ~MappedRowsRegistration() { detach(); }
  MappedRowsRegistration(const MappedRowsRegistration&) = delete;
  MappedRowsRegistration& operator=(const MappedRowsRegistration&) = delete;

  void attach(MappedRowsObserver* observer) noexcept;
  void detach() noexcept;

 private:
  MappedRowsObserver* observer_ = nullptr;
};
MappedRowsObserver* CurrentMappedRowsObserver() noexcept;

// Writes the output's 2^outputBits colour table: the palette, then black.
void WriteColourTable(const QuantiserSession& session, RgbQuad* colourTable);

}  // namespace huetrim
