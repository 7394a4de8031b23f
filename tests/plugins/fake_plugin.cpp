// A retouch plug-in for the host's tests, built in several variants from
// compile definitions:
//   FAKE_NAME      caption and description stem ("Fake")
//   FAKE_VERSION   answer to index 0 ("0000")
//   FAKE_COMMANDS  number of commands answered to index 3 (1)
//   FAKE_EXPORTS   how many command ordinals are really exported, 0 … 3 (1)
//   FAKE_NO_INFO   defined: no ordinal 1 either
//   FAKE_MODE      0: commands return a copy of the image; 1: they refuse;
//                  2: command 1 claims success without writing, command 2
//                  hands back the source handles, command 3 a header with
//                  too short a pixel block
#include <huetrim/retouch.h>

#include <cstdio>
#include <cstring>

#ifndef FAKE_NAME
#define FAKE_NAME "Fake"
#endif
#ifndef FAKE_VERSION
#define FAKE_VERSION "0000"
#endif
#ifndef FAKE_COMMANDS
#define FAKE_COMMANDS 1
#endif
#ifndef FAKE_EXPORTS
#define FAKE_EXPORTS 1
#endif
#ifndef FAKE_MODE
#define FAKE_MODE 0
#endif

namespace {

HGLOBAL Copy(HGLOBAL source) {
  const std::size_t size = GlobalSize(source);
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(copy), GlobalLock(source), size);
  GlobalUnlock(source);
  GlobalUnlock(copy);
  return copy;
}

int32_t Run(int k, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb) {
  switch (FAKE_MODE) {
    case 1:
      return HRP_REFUSED;
    case 2:
      if (k == 2) {
        *ni = *si;
        *nb = *sb;
      } else if (k == 3) {
        *ni = Copy(*si);
        *nb = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1);
      }
      return HRP_OK;
    default:
      *ni = Copy(*si);
      *nb = Copy(*sb);
      return HRP_OK;
  }
}

}  // namespace

extern "C" {

HRP_API int32_t FakeInfo(int32_t index, char* buffer, int32_t size) {
  char text[64];
  switch (index) {
    case 0:
      return HrpCopyText(FAKE_VERSION, buffer, size);
    case 1:
      return HrpCopyText(FAKE_NAME " plug-in", buffer, size);
    case 2:
      return HrpCopyText(FAKE_NAME, buffer, size);
    case 3:
      return FAKE_COMMANDS;
    default:
      if (index >= 4 && index < 4 + FAKE_COMMANDS) {
        std::snprintf(text, sizeof text, "%s %d", FAKE_NAME, index - 3);
        return HrpCopyText(text, buffer, size);
      }
      return 0;
  }
}

HRP_API int32_t FakeCommand1(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(1, si, sb, ni, nb);
}
HRP_API int32_t FakeCommand2(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(2, si, sb, ni, nb);
}
HRP_API int32_t FakeCommand3(int32_t, HGLOBAL* si, HGLOBAL* sb, HGLOBAL* ni, HGLOBAL* nb, int32_t, int32_t) {
  return Run(3, si, sb, ni, nb);
}

#ifndef FAKE_NO_INFO
HRP_EXPORT_INFO(FakeInfo)
#endif
#if FAKE_EXPORTS >= 1
HRP_EXPORT_COMMAND(2, FakeCommand1)
#endif
#if FAKE_EXPORTS >= 2
HRP_EXPORT_COMMAND(3, FakeCommand2)
#endif
#if FAKE_EXPORTS >= 3
HRP_EXPORT_COMMAND(4, FakeCommand3)
#endif

}  // extern "C"
