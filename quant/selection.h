// Palette selection: preset colours first, then again and again the most
// frequent colour of the heaviest grid cell, damping the cells that look like
// the last chosen one; then the palette is ordered by grid cell and every cell
// learns where its entries lie in that order.
#pragma once

#include "quant/session.h"

#include <array>
#include <cstdint>

namespace huetrim {

// AngleTable[y][x]: the angle of the point (x, y) in 32nds of a right angle,
// rounded down (the diagonal gives 15); 32 on the column x = 0.
extern const std::array<std::array<std::uint8_t, 16>, 16> AngleTable;

// In-cell damping around a picked colour, by distance class 0, 1, 2 (/ 256).
inline constexpr std::array<int, 3> NeighbourFalloff = {0, 192, 224};

// The damping of cells that look like the last chosen one, for N colours:
// a cell at appearance distance d < radius keeps weight[d] / 256.
struct SuppressionWeights {
  int radius = 0;
  int base = 0;
  std::array<int, 19> weight{};
};
SuppressionWeights MakeSuppressionWeights(int colourCount);

struct CellAppearance {
  int angleRG = 0;
  int angleGB = 0;
  int magnitude = 0;  // floor(sqrt(R^2 + G^2 + B^2)), 0 ... 25
};
CellAppearance AppearanceOf(int cell);
// The appearance distance d between a cell (a) and the last chosen one (p).
int AppearanceDistance(const CellAppearance& a, const CellAppearance& p);

// Scales every cell weight to a share of 2^23 of the image's pixels (one-shot
// reduction only).
void NormaliseWeights(QuantiserSession& session, double pixelCount);

// Chooses the palette (levels at the counting precision), PaletteOrder,
// CellRange and, with dithering, each cell's own palette index. A stop
// request ends it at once with the stop flag set.
void SelectPalette(QuantiserSession& session);

// Orders the palette (levels) by grid cell into PaletteOrder and CellRange,
// from CellEntries holding each cell's number of entries and every CellRange
// at 0xFF; with dithering each cell's count then becomes its own palette
// index or -1. The last step of SelectPalette, for palettes changed after it.
void OrderPalette(QuantiserSession& session);

// Converts the palette's components from levels to 0 ... 255.
void ScalePalette(QuantiserSession& session);

}  // namespace huetrim
