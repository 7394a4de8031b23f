// The file form of the progress callback: (done, total, reserved) with a
// result that file operations ignore (to an import plug-in, 0 means go on).
// A plain C function pointer, because the same function is handed to import
// plug-ins.
#pragma once

#include <cstdint>

namespace huetrim {

extern "C" {
using FileProgressCallback = std::int32_t (*)(std::int32_t done, std::int32_t total, std::int32_t reserved);
}

}  // namespace huetrim
