// Registers the program's pictures (logo, cursors) with Qt's resource system.
#pragma once

namespace huetrim {

void InitResources();

}  // namespace huetrim
