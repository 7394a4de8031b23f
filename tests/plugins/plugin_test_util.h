// Helpers shared by the retouch plug-in and host tests: where the built
// plug-ins are, small images and pixel access at every depth.
#pragma once

#include "image/dib.h"
#include "ops/retouch_host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace huetrim::test {

// A shipped plug-in in the build's plug-in folder ("rotate.hrp").
std::string ShippedPlugin(const std::string& file);
// A test plug-in ("fake_ok.hrp").
std::string FakePlugin(const std::string& file);

// A host holding only the library at path; fails the test if it is not
// accepted.
RetouchPlugin HostWith(const std::string& path);

// An uncompressed image whose every pixel (r, c) is value(r, c) masked to
// the depth; the colour table gets entry i = (i, 255 - i, i / 2).
DibImage MakeImage(std::int32_t width, std::int32_t height, std::uint16_t bits,
                   std::uint32_t (*value)(std::int32_t r, std::int32_t c));

// Pixel (r, c) in storage order; 24-bit pixels as blue | green << 8 | red << 16.
std::uint32_t Pixel(const DibImage& image, std::int32_t r, std::int32_t c);
void SetPixel(DibImage& image, std::int32_t r, std::int32_t c, std::uint32_t value);

BitmapInfoHeader Header(const DibImage& image);
std::vector<std::uint8_t> Bytes(HGLOBAL block);

}  // namespace huetrim::test
