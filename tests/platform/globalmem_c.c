/* Compiled as C to keep the memory header usable from C plug-ins. */
#include <huetrim/globalmem.h>

int huetrim_globalmem_c_roundtrip(void) {
  HGLOBAL h = GlobalAlloc(GHND, 8);
  if (h == NULL) {
    return -1;
  }
  unsigned char* p = (unsigned char*)GlobalLock(h);
  int sum = 0;
  for (int i = 0; i < 8; i++) {
    sum += p[i];
  }
  GlobalUnlock(h);
  return GlobalFree(h) == NULL ? sum : -1;
}
