/*
 * retouch.h — the interface of Hue Trimmer's retouch plug-ins (*.hrp).
 *
 * A retouch plug-in is a shared library, installed in the plug-in folder
 * with the file extension ".hrp", that offers one or more image commands.
 * Hue Trimmer loads every such library once at start (dlopen with
 * RTLD_NOW | RTLD_LOCAL), asks it for its texts, adds its commands to the
 * "操作(&R)" menu and, when the user chooses one, hands it the open image and
 * takes back a new one. A plug-in includes this header (which brings in globalmem.h and bitmap.h,
 * the info header's layout) and links nothing of Hue Trimmer's.
 *
 * Binding by ordinal
 * ------------------
 * The host finds the functions by number, never by name: export ordinal n is
 * the exported symbol "hrp_ordinal_<n>" (decimal, no leading zeros).
 *   ordinal 1          the information function (HrpGetPluginInfo)
 *   ordinal k + 1      command k, for k = 1 … N (RetouchCommand)
 * A library may export the same functions under names of its own as well;
 * HRP_EXPORT_INFO and HRP_EXPORT_COMMAND below do both in one line.
 *
 * Information function (ordinal 1)
 * --------------------------------
 *   int32_t info(int32_t index, char* buffer, int32_t size);
 * For a text entry it copies at most size − 1 bytes of the text followed by a
 * terminating zero into buffer and returns the number of bytes copied. Texts
 * are zero-terminated CP932 (Shift-JIS) bytes.
 *   index 0        the interface version: exactly "0000" (HRP_INTERFACE_VERSION);
 *                  a library answering anything else is ignored
 *   index 1        a one-line description for the plug-in list
 *   index 2        the caption of the submenu holding the library's commands
 *                  (not asked when the library has exactly one command)
 *   index 3        returns the number of commands N (read as an unsigned
 *                  16-bit number) and leaves the buffer alone
 *   index 4 … N+3  the caption of command 1 … N, its menu item
 *   other          returns 0
 * The host always passes a buffer of HRP_INFO_BUFFER_SIZE (128) bytes.
 *
 * Command (ordinal k + 1 for command k)
 * -------------------------------------
 *   int32_t command(int32_t reserved1,
 *                   HGLOBAL* sourceInfo, HGLOBAL* sourceBits,   (read)
 *                   HGLOBAL* newInfo, HGLOBAL* newBits,         (written on success)
 *                   int32_t reserved2, int32_t reserved3);
 * The image is a DIB as two globalmem.h blocks: the info block (a 40-byte
 * BITMAPINFOHEADER followed by the colour table of four-byte entries blue,
 * green, red, 0) and the pixel block (rows bottom-up, each padded to a
 * multiple of 4 bytes: ((width × bits + 31) / 32) × 4 bytes). The host passes
 * uncompressed images (biCompression 0) of 1, 4, 8 or 24 bits per pixel and 0
 * for the three reserved arguments.
 *
 * Return codes: HRP_OK (0) on success, HRP_REFUSED (−1) when the command
 * refuses the image. On refusal the command allocates nothing and writes
 * neither output variable; the host keeps its image as it was.
 *
 * Ownership: the source blocks stay the host's. A command only locks and
 * unlocks them; it never changes or frees them. The two new blocks are
 * allocated by the command with GlobalAlloc (GMEM_MOVEABLE, GMEM_ZEROINIT
 * where unwritten bytes must be 0) and belong to the host after the return,
 * which frees them with GlobalFree. Every block is unlocked when the command
 * returns. A command shows no window, reports no progress and keeps no state
 * between calls; the host calls one function at a time from one thread.
 *
 * Usable from C99 and C++.
 */
#ifndef HUETRIM_RETOUCH_H
#define HUETRIM_RETOUCH_H

#include <stdint.h>

#include "bitmap.h"
#include "globalmem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HRP_INTERFACE_VERSION "0000"
#define HRP_INFO_BUFFER_SIZE 128

#define HRP_INFO_VERSION 0
#define HRP_INFO_DESCRIPTION 1
#define HRP_INFO_SUBMENU 2
#define HRP_INFO_COMMAND_COUNT 3
#define HRP_INFO_FIRST_COMMAND 4

#define HRP_OK 0
#define HRP_REFUSED (-1)

/* The information function, export ordinal 1. */
typedef int32_t (*HrpGetPluginInfo)(int32_t index, char* buffer, int32_t size);

/* A command, export ordinal k + 1 for command k. */
typedef int32_t (*RetouchCommand)(int32_t reserved1, HGLOBAL* sourceInfo, HGLOBAL* sourceBits, HGLOBAL* newInfo,
                                  HGLOBAL* newBits, int32_t reserved2, int32_t reserved3);

/* Copies at most size − 1 bytes of text and a terminating zero into buffer
 * and returns the number of text bytes copied: the usual answer of an
 * information function for a text entry. Copies nothing and returns 0 when
 * buffer is NULL or size is below 1. */
static inline int32_t HrpCopyText(const char* text, char* buffer, int32_t size) {
  if (buffer == NULL || size < 1) {
    return 0;
  }
  size_t length = strlen(text);
  if (length > (size_t)(size - 1)) {
    length = (size_t)(size - 1);
  }
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return (int32_t)length;
}

/* The symbol name of export ordinal n, as a string literal: HRP_ORDINAL_NAME(2)
 * is "hrp_ordinal_2". */
#define HRP_ORDINAL_NAME(n) "hrp_ordinal_" #n

/* Marks a function as exported from the plug-in library. */
#if defined(__GNUC__) || defined(__clang__)
#define HRP_API __attribute__((visibility("default")))
#else
#define HRP_API
#endif

/* Exports ordinal 1 as another name for an information function already
 * defined (with C linkage and HRP_API) in the same source file:
 *   HRP_API int32_t GETPLUGININFO(int32_t index, char* buffer, int32_t size) { … }
 *   HRP_EXPORT_INFO(GETPLUGININFO)
 * In C++ both the function and these lines must be inside extern "C". */
#define HRP_EXPORT_INFO(function) \
  HRP_API int32_t hrp_ordinal_1(int32_t, char*, int32_t) __attribute__((alias(#function)));

/* Exports ordinal n (2 … 257) as another name for a command already defined in
 * the same source file: HRP_EXPORT_COMMAND(2, ROTLEFT). */
#define HRP_EXPORT_COMMAND(n, function)                                                              \
  HRP_API int32_t hrp_ordinal_##n(int32_t, HGLOBAL*, HGLOBAL*, HGLOBAL*, HGLOBAL*, int32_t, int32_t) \
      __attribute__((alias(#function)));

#ifdef __cplusplus
}
#endif

#endif /* HUETRIM_RETOUCH_H */
