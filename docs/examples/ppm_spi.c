/* ppm.spi: an import plug-in that reads binary PPM pictures (P6, maxval 255,
 * no comments in the header), written against the public headers alone.
 *
 *   cc -std=c99 -shared -fPIC -fvisibility=hidden -I<prefix>/include \
 *      -o ppm.spi ppm_spi.c
 *
 * Put ppm.spi in the plug-in folder (or name its folder in the settings'
 * SusieDir, or pass --plugins DIR/ to huetrim-cli). */
#define _POSIX_C_SOURCE 200809L
#include <huetrim/susie.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int32_t Text(const char* text, char* buffer, int32_t length) {
  if (buffer == NULL || length < 1) return 0;
  size_t n = strlen(text) < (size_t)(length - 1) ? strlen(text) : (size_t)(length - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return (int32_t)n;
}

SUSIE_EXPORT int32_t GetPluginInfo(int32_t number, char* buffer, int32_t length) {
  switch (number) {
    case 0:
      return Text(SUSIE_VERSION_IMPORT, buffer, length);
    case 1:
      return Text("PPM reader", buffer, length);
    case 2:
      return Text("*.ppm", buffer, length); /* file type 0: pattern */
    case 3:
      return Text("PPM", buffer, length); /* file type 0: name */
    default:
      return 0;
  }
}

SUSIE_EXPORT int32_t IsSupported(const char* fileName, uintptr_t fdOrAddress) {
  (void)fileName;
  char head[2] = {0, 0};
  if (fdOrAddress < SUSIE_FD_LIMIT) {
    int fd = (int)fdOrAddress;
    if (pread(fd, head, 2, lseek(fd, 0, SEEK_CUR)) != 2) return 0;
  } else {
    memcpy(head, (const void*)fdOrAddress, 2);
  }
  return head[0] == 'P' && head[1] == '6';
}

/* The whole source in memory (a copy for the file form). */
static unsigned char* Load(const char* source, intptr_t len, uint32_t flags, size_t* size) {
  if ((flags & 0xFF) == SUSIE_SOURCE_MEMORY) {
    unsigned char* copy = malloc((size_t)len + 1);
    if (copy != NULL) memcpy(copy, source, (size_t)len);
    *size = (size_t)len;
    return copy;
  }
  FILE* file = fopen(source, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  long end = ftell(file);
  unsigned char* data = end > len ? malloc((size_t)(end - len) + 1) : NULL;
  fseek(file, (long)len, SEEK_SET);
  *size = data != NULL ? fread(data, 1, (size_t)(end - len), file) : 0;
  fclose(file);
  return data;
}

/* Parses "P6 <width> <height> 255" and one white-space byte; gives the offset
 * of the pixels, or 0 when the header is not one we read. */
static size_t Header(const unsigned char* data, size_t size, long* width, long* height) {
  char text[64] = {0};
  memcpy(text, data, size < 63 ? size : 63);
  int used = 0;
  long maxval = 0;
  if (sscanf(text, "P6 %ld %ld %ld%n", width, height, &maxval, &used) != 3 || maxval != 255 || *width < 1 ||
      *height < 1 || *width > 65535 || *height > 65535) {
    return 0;
  }
  return (size_t)used + 1;
}

SUSIE_EXPORT int32_t GetPictureInfo(const char* source, intptr_t len, uint32_t flags, SusiePictureRecord* record) {
  size_t size = 0;
  unsigned char* data = Load(source, len, flags, &size);
  long width = 0, height = 0;
  if (data == NULL) return SUSIE_READ_ERROR;
  size_t start = Header(data, size, &width, &height);
  free(data);
  if (start == 0) return SUSIE_UNKNOWN_FORMAT;
  memset(record, 0, sizeof *record);
  record->width = (int32_t)width;
  record->height = (int32_t)height;
  record->colourDepth = 24;
  return SUSIE_SUCCESS;
}

SUSIE_EXPORT int32_t GetPicture(const char* source, intptr_t len, uint32_t flags, HGLOBAL* info, HGLOBAL* pixels,
                                SusieProgressCallback progress, intptr_t reserved) {
  (void)progress;
  (void)reserved;
  size_t size = 0;
  unsigned char* data = Load(source, len, flags, &size);
  long width = 0, height = 0;
  if (data == NULL) return SUSIE_READ_ERROR;
  size_t start = Header(data, size, &width, &height);
  size_t stride = ((size_t)width * 24 + 31) / 32 * 4;
  if (start == 0 || size - start < (size_t)width * 3 * (size_t)height) {
    free(data);
    return start == 0 ? SUSIE_UNKNOWN_FORMAT : SUSIE_BROKEN_DATA;
  }
  HGLOBAL header = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40);
  HGLOBAL bits = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, stride * (size_t)height);
  if (header == NULL || bits == NULL) {
    GlobalFree(header);
    GlobalFree(bits);
    free(data);
    return SUSIE_NO_MEMORY;
  }
  uint32_t* h = GlobalLock(header); /* BITMAPINFOHEADER, little-endian */
  h[0] = 40;                        /* biSize */
  h[1] = (uint32_t)width;           /* biWidth */
  h[2] = (uint32_t)height;          /* biHeight: rows bottom-up */
  h[3] = 1 | 24u << 16;             /* biPlanes 1, biBitCount 24; the rest 0, no colour table */
  GlobalUnlock(header);
  unsigned char* out = GlobalLock(bits);
  for (long y = 0; y < height; ++y) { /* rows bottom-up, RGB to BGR */
    const unsigned char* from = data + start + (size_t)y * (size_t)width * 3;
    unsigned char* to = out + (size_t)(height - 1 - y) * stride;
    for (long x = 0; x < width; ++x, from += 3, to += 3) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
  GlobalUnlock(bits);
  free(data);
  *info = header;
  *pixels = bits;
  return SUSIE_SUCCESS;
}
