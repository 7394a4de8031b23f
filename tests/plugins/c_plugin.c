/* A retouch plug-in written in C against retouch.h alone: one command that
 * gives back a copy of the image with every byte of the pixels inverted. */
#include <huetrim/retouch.h>

/* Returns a new movable block that the caller owns, or NULL when it cannot be allocated. The loop
   covers the whole block, so with invert set the padding at the end of a pixel row is turned over
   as well. */
static HGLOBAL CopyBlock(HGLOBAL source, int invert) {
  size_t size = GlobalSize(source);
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  if (copy == NULL) {
    return NULL;
  }
  unsigned char* to = (unsigned char*)GlobalLock(copy);
  const unsigned char* from = (const unsigned char*)GlobalLock(source);
  for (size_t i = 0; i < size; ++i) {
    to[i] = invert ? (unsigned char)~from[i] : from[i];
  }
  GlobalUnlock(source);
  GlobalUnlock(copy);
  return copy;
}

HRP_API int32_t CInfo(int32_t index, char* buffer, int32_t size) {
  switch (index) {
    case HRP_INFO_VERSION:
      return HrpCopyText(HRP_INTERFACE_VERSION, buffer, size);
    case HRP_INFO_DESCRIPTION:
      return HrpCopyText("C plug-in", buffer, size);
    case HRP_INFO_COMMAND_COUNT:
      return 1;
    case HRP_INFO_FIRST_COMMAND:
      return HrpCopyText("Invert", buffer, size);
    default:
      return 0;
  }
}

HRP_API int32_t CInvert(int32_t reserved1, HGLOBAL* sourceInfo, HGLOBAL* sourceBits, HGLOBAL* newInfo, HGLOBAL* newBits,
                        int32_t reserved2, int32_t reserved3) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  /* The header and colour table are copied as they are, since an inverted header would no longer
     describe the pixels. */
  HGLOBAL info = CopyBlock(*sourceInfo, 0);
  HGLOBAL bits = CopyBlock(*sourceBits, 1);
  /* Both copies must exist before either output is written; when one allocation fails the other
     copy is released and *newInfo and *newBits stay untouched. */
  if (info == NULL || bits == NULL) {
    GlobalFree(info);
    GlobalFree(bits);
    return HRP_REFUSED;
  }
  *newInfo = info;
  *newBits = bits;
  return HRP_OK;
}

HRP_EXPORT_INFO(CInfo)
HRP_EXPORT_COMMAND(2, CInvert)
