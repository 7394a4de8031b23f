#include "app/resources.h"

#include <QtGlobal>

static void InitHueTrimmerResources() {
  // Resources of a static library are only linked in when asked for by name.
  Q_INIT_RESOURCE(huetrim);
}

namespace huetrim {

void InitResources() {
  InitHueTrimmerResources();
}

}  // namespace huetrim
