/*
 * globalmem.h — movable memory blocks shared by Hue Trimmer and its plug-ins.
 *
 * Every image crosses the program's interfaces as two blocks: the info block
 * (BITMAPINFOHEADER and colour table) and the pixel block. A block is known
 * by its handle; GlobalLock gives the address of its bytes, GlobalUnlock ends
 * that use, GlobalFree releases it. Host and plug-ins include this header and
 * link nothing of each other's: the functions are static inline over the C
 * library's malloc and free, so a block allocated on one side of an interface
 * may be locked and freed on the other.
 *
 * The handle points at a small header in front of the data. The data are
 * aligned to 16 bytes and do not move while the block lives, so a locked
 * address stays valid until the block is freed; the lock count is kept so that
 * callers that pair their calls see the counts they expect.
 *
 * Usable from C99 and C++.
 */
#ifndef HUETRIM_GLOBALMEM_H
#define HUETRIM_GLOBALMEM_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocation flags. GMEM_MOVEABLE is accepted and has no further effect here:
 * every block is reached through its handle. GMEM_ZEROINIT fills the block
 * with zeros. */
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

typedef struct HueTrimGlobalBlock* HGLOBAL;

struct HueTrimGlobalBlock {
  uint32_t magic;     /* HUETRIM_GLOBALMEM_MAGIC while the block lives */
  uint32_t lockCount; /* GlobalLock calls not yet matched by GlobalUnlock */
  size_t size;        /* bytes requested */
};

/* The data start this many bytes after the header's address, which keeps them
 * as aligned as malloc's result (16 bytes on the usual targets). */
#define HUETRIM_GLOBALMEM_HEAD 32u

#define HUETRIM_GLOBALMEM_MAGIC 0x48554247u /* "GBUH" */

static inline unsigned char* HueTrimGlobalData(HGLOBAL h) {
  return (unsigned char*)h + HUETRIM_GLOBALMEM_HEAD;
}

static inline int HueTrimGlobalValid(HGLOBAL h) {
  return h != NULL && h->magic == HUETRIM_GLOBALMEM_MAGIC;
}

/* Makes a live, unlocked block of bytes bytes out of memory from the C
 * library's allocator that holds HUETRIM_GLOBALMEM_HEAD + bytes (so that
 * GlobalFree's free takes it). */
static inline HGLOBAL HueTrimGlobalStart(void* memory, size_t bytes) {
  HGLOBAL h = (HGLOBAL)memory;
  h->magic = HUETRIM_GLOBALMEM_MAGIC;
  h->lockCount = 0;
  h->size = bytes;
  return h;
}

/* Allocates a block of bytes bytes (0 allowed). Returns NULL when the memory
 * cannot be had or the size cannot be represented. */
static inline HGLOBAL GlobalAlloc(unsigned int flags, size_t bytes) {
  const size_t head = HUETRIM_GLOBALMEM_HEAD;
  if (bytes > (size_t)-1 - head) {
    return NULL;
  }
  void* memory = (flags & GMEM_ZEROINIT) ? calloc(1, head + bytes) : malloc(head + bytes);
  return memory == NULL ? NULL : HueTrimGlobalStart(memory, bytes);
}

/* Returns the address of the block's data and counts the lock; NULL for a
 * handle that is not a live block. */
static inline void* GlobalLock(HGLOBAL h) {
  if (!HueTrimGlobalValid(h)) {
    return NULL;
  }
  if (h->lockCount < 0xFFFFFFFFu) {
    h->lockCount++;
  }
  return HueTrimGlobalData(h);
}

/* Ends one lock. Returns nonzero while the block is still locked. */
static inline int GlobalUnlock(HGLOBAL h) {
  if (!HueTrimGlobalValid(h)) {
    return 0;
  }
  if (h->lockCount > 0) {
    h->lockCount--;
  }
  return h->lockCount != 0;
}

/* The block's size in bytes; 0 for a handle that is not a live block. */
static inline size_t GlobalSize(HGLOBAL h) {
  return HueTrimGlobalValid(h) ? h->size : 0;
}

/* Releases the block. Returns NULL on success and the handle itself when it
 * was not a live block (nothing is released then). */
static inline HGLOBAL GlobalFree(HGLOBAL h) {
  if (h == NULL) {
    return NULL;
  }
  if (!HueTrimGlobalValid(h)) {
    return h;
  }
  h->magic = 0;
  free(h);
  return NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* HUETRIM_GLOBALMEM_H */
