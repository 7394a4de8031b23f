// The 20 system colours that the reduce command can append to the preset
// colours for a run, in the order they are appended (red, green, blue).
#pragma once

#include <array>
#include <cstdint>

namespace huetrim {

struct SystemColour {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

inline constexpr std::array<SystemColour, 20> SystemColourTable = {{
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},     {128, 0, 128},   {0, 128, 128},
    {128, 128, 128}, {192, 192, 192}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},   {0, 0, 255},     {255, 0, 255},
    {0, 255, 255},   {255, 255, 255}, {192, 220, 192}, {164, 200, 240}, {255, 251, 240}, {160, 160, 164},
}};

}  // namespace huetrim
