/*
 * bitmap.h — the layout of an image's info block, shared by Hue Trimmer and
 * its plug-ins.
 *
 * The info block of an image starts with this 40-byte header (the Windows
 * BITMAPINFOHEADER, little-endian), followed by the colour table: N entries of
 * 4 bytes (blue, green, red, 0), N = biClrUsed, or 2^biBitCount for 1, 4 and 8
 * bits when biClrUsed is 0, or 0 for 24 bits. The pixel block holds the rows
 * from the bottom of the picture up, each HueTrimRowStride bytes long.
 *
 * Usable from C99 and C++.
 */
#ifndef HUETRIM_BITMAP_H
#define HUETRIM_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HueTrimBitmapInfoHeader {
  uint32_t biSize;        /* 40 */
  int32_t biWidth;        /* pixels, above 0 */
  int32_t biHeight;       /* pixels, above 0; rows stored bottom-up */
  uint16_t biPlanes;      /* 1 */
  uint16_t biBitCount;    /* 1, 4, 8 or 24 */
  uint32_t biCompression; /* 0 plain; 1 RLE8 and 2 RLE4 only in files */
  uint32_t biSizeImage;   /* bytes of pixel data */
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed; /* colour-table entries; 0 means 2^biBitCount */
  uint32_t biClrImportant;
} HueTrimBitmapInfoHeader;

/* Bytes in one row of pixels: the row's bits rounded up to whole 32-bit
 * words. Computed in 64 bits, so no width and bit count can overflow it. */
static inline uint64_t HueTrimRowStride(int64_t width, uint32_t bitCount) {
  return (uint64_t)((width * (int64_t)bitCount + 31) / 32) * 4;
}

#ifdef __cplusplus
}
static_assert(sizeof(HueTrimBitmapInfoHeader) == 40, "the info header is 40 bytes");
#endif

#endif /* HUETRIM_BITMAP_H */
