/*
 * susie.h — the import and archive plug-in interface of Hue Trimmer.
 *
 * A plug-in is an ELF shared object whose file name ends in ".spi", placed in
 * the program's plug-in folder (the setting SusieDir, or, when that is empty,
 * <executable dir>/../lib/huetrim/plugins). The program loads at most 16 of
 * them at start, in byte order of their file names, and keeps them loaded
 * until it ends. Every function below is exported by name with C linkage and
 * the platform's ordinary calling convention. A plug-in includes this header
 * and globalmem.h and links nothing of the program's.
 *
 * Two kinds exist:
 *   import plug-ins  ("00IN"): IsSupported, GetPictureInfo, GetPicture
 *   archive plug-ins ("00AM"): IsSupported, GetArchiveInfo, GetFile
 * and both export GetPluginInfo. A library that lacks one of its kind's
 * functions is not used.
 *
 * Texts. Every text that crosses this interface (information texts, member
 * names) is a zero-terminated string of bytes in CP932 (Shift-JIS); plain
 * ASCII is valid CP932. File names passed to a plug-in are the bytes of the
 * Linux path.
 *
 * Sources. Most functions take a source in three arguments:
 *   source  the zero-terminated file name, or the address of the data
 *   len     in file form, the offset in the file at which the data begin
 *           (0, or 128 for a file with a 128-byte MacBinary header in front);
 *           in memory form, the number of bytes at the address
 *   flags   low byte 0: file form, 1: memory form
 * The caller keeps the source; the plug-in only reads it during the call.
 *
 * Blocks. Pictures, member listings and extracted members are returned as
 * globalmem.h blocks (GlobalAlloc). The caller takes them over and frees them
 * with GlobalFree; a plug-in never keeps a handle it returned.
 *
 * Results. SUSIE_SUCCESS (0) means success; any other value is one of the
 * codes below. The program tests the low 16 bits (GetFile: the low 8 bits).
 *
 * Usable from C99 and C++.
 */
#ifndef HUETRIM_SUSIE_H
#define HUETRIM_SUSIE_H

#include <huetrim/globalmem.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SUSIE_EXPORT __attribute__((visibility("default")))
#else
#define SUSIE_EXPORT
#endif

/* Result codes. */
#define SUSIE_SUCCESS 0
#define SUSIE_NOT_IMPLEMENTED (-1) /* the function or form is not offered */
#define SUSIE_ABORTED 1            /* the progress callback asked to stop */
#define SUSIE_UNKNOWN_FORMAT 2     /* not data this plug-in reads */
#define SUSIE_BROKEN_DATA 3        /* truncated or inconsistent data */
#define SUSIE_NO_MEMORY 4          /* a block could not be allocated */
#define SUSIE_MEMORY_ERROR 5       /* a block could not be locked */
#define SUSIE_READ_ERROR 6         /* the file could not be opened or read */
#define SUSIE_TOO_LARGE 7          /* the picture or member exceeds the plug-in's limit */
#define SUSIE_INTERNAL_ERROR 8     /* anything else */

/* Source flags. */
#define SUSIE_SOURCE_FILE 0x0000u
#define SUSIE_SOURCE_MEMORY 0x0001u
/* GetFile: write the member to a memory block (the only output offered). */
#define SUSIE_OUTPUT_MEMORY 0x0100u

/* IsSupported's second argument: a value below this is a file descriptor. */
#define SUSIE_FD_LIMIT 0x10000u

/* The number of head bytes that IsSupported may read from an address: the
 * caller guarantees this many readable bytes, zero-padded beyond the data. */
#define SUSIE_HEAD_BYTES 2048u

/* The version texts (GetPluginInfo number 0). */
#define SUSIE_VERSION_IMPORT "00IN"
#define SUSIE_VERSION_ARCHIVE "00AM"

/*
 * The progress callback handed to GetPicture: done and total count whatever
 * units the plug-in likes (total > 0); reserved is 0. A nonzero result asks
 * the plug-in to stop and return SUSIE_ABORTED. The program's callback always
 * returns 0. The pointer may be NULL.
 */
typedef int32_t (*SusieProgressCallback)(int32_t done, int32_t total, int32_t reserved);

#if defined(__GNUC__)
#pragma pack(push, 1)
#endif

/*
 * Picture information, 26 bytes, filled by GetPictureInfo. The program reads
 * only the two densities; the rest is for other callers.
 */
typedef struct SusiePictureRecord {
  int32_t left;        /*  0: left edge of the picture in its canvas, 0 */
  int32_t top;         /*  4: top edge, 0 */
  int32_t width;       /*  8: width in pixels */
  int32_t height;      /* 12: height in pixels */
  uint16_t xDensity;   /* 16: horizontal density in dots per inch, 0 unknown */
  uint16_t yDensity;   /* 18: vertical density in dots per inch, 0 unknown */
  int16_t colourDepth; /* 20: bits per pixel of the delivered picture (8 or 24) */
  uint8_t reserved[4]; /* 22: 0 */
} SusiePictureRecord;

/*
 * One member of an archive, 428 bytes. GetArchiveInfo returns a block of
 * these, ended by a record whose method[0] is 0. The program reads method[0],
 * position, size and fileName.
 */
typedef struct SusieMemberRecord {
  uint8_t method[8];       /*   0: the archive kind ("zip", "7z", "tar" …), never empty; 0 ends the list */
  uint32_t position;       /*   8: what GetFile needs to find the member again (see GetFile) */
  uint32_t compressedSize; /* 12: bytes the member takes in the archive, 0 unknown */
  uint32_t size;           /*  16: the member's size once extracted, 0 unknown */
  int32_t timestamp;       /*  20: modification time, seconds since 1970 (UTC), 0 unknown */
  char path[200];          /*  24: the folder part of the member's name, zero-terminated, may be empty */
  char fileName[200];      /* 224: the member's name as stored (folders included), zero-terminated */
  uint32_t crc;            /* 424: 0 unless the archive gives one */
} SusieMemberRecord;

#if defined(__GNUC__)
#pragma pack(pop)
#endif

#ifdef __cplusplus
static_assert(sizeof(SusiePictureRecord) == 26, "picture record is 26 bytes");
static_assert(offsetof(SusiePictureRecord, xDensity) == 16, "density at offset 16");
static_assert(sizeof(SusieMemberRecord) == 428, "member record is 428 bytes");
static_assert(offsetof(SusieMemberRecord, position) == 8, "position at offset 8");
static_assert(offsetof(SusieMemberRecord, size) == 16, "size at offset 16");
static_assert(offsetof(SusieMemberRecord, fileName) == 224, "name at offset 224");
#endif

/*
 * int32_t GetPluginInfo(int32_t number, char* buffer, int32_t length)
 *   Copies information text `number` zero-terminated into buffer (at most
 *   length bytes, terminator included) and returns the number of bytes copied
 *   without the terminator; 0 when there is no such text.
 *     0       the version: "00IN" (import) or "00AM" (archive)
 *     1       a one-line description, shown in the program's plug-in list
 *     2n + 2  the file pattern of file type n, as an open-dialog filter takes
 *             it ("*.png", "*.jpg;*.jpeg")
 *     2n + 3  the name of file type n ("PNG")
 *   The program passes a length of 128 for numbers 0 and 1 and 32 otherwise.
 */
typedef int32_t (*SusieGetPluginInfo)(int32_t number, char* buffer, int32_t length);

/*
 * int32_t IsSupported(const char* fileName, uintptr_t fdOrAddress)
 *   Nonzero (in the low 16 bits) when the plug-in reads the data. Decide from
 *   the data's signature, not from the name. fdOrAddress below SUSIE_FD_LIMIT
 *   is a file descriptor open for reading, positioned where the data begin;
 *   read it with pread from that position (the caller may move it
 *   afterwards). Otherwise it is the address of the data's first
 *   SUSIE_HEAD_BYTES bytes (zero-padded when the data are shorter).
 */
typedef int32_t (*SusieIsSupported)(const char* fileName, uintptr_t fdOrAddress);

/*
 * int32_t GetPictureInfo(const char* source, intptr_t len, uint32_t flags,
 *                        SusiePictureRecord* record)
 *   Fills the record for the picture at the source. Import plug-ins only.
 */
typedef int32_t (*SusieGetPictureInfo)(const char* source, intptr_t len, uint32_t flags, SusiePictureRecord* record);

/*
 * int32_t GetPicture(const char* source, intptr_t len, uint32_t flags,
 *                    HGLOBAL* info, HGLOBAL* pixels,
 *                    SusieProgressCallback progress, intptr_t data)
 *   Decodes the picture. On success *info is a block holding a 40-byte
 *   BITMAPINFOHEADER (biSize 40, width and height > 0, biBitCount 1, 4, 8 or
 *   24, biCompression 0, biClrUsed the number of colour entries) followed by
 *   that many 4-byte entries (blue, green, red, 0); *pixels is a block of at
 *   least ((width × bit count + 31) / 32) × 4 × height bytes holding the rows
 *   bottom-up. The program checks both blocks against these rules and refuses
 *   a picture that breaks them. On failure neither handle is set to a block.
 *   data is 0. Import plug-ins only.
 */
typedef int32_t (*SusieGetPicture)(const char* source, intptr_t len, uint32_t flags, HGLOBAL* info, HGLOBAL* pixels,
                                   SusieProgressCallback progress, intptr_t data);

/*
 * int32_t GetArchiveInfo(const char* source, intptr_t len, uint32_t flags,
 *                        HGLOBAL* listing)
 *   Lists the archive's members: on success *listing is a block of
 *   SusieMemberRecords ending with a record whose method[0] is 0. Archive
 *   plug-ins only.
 */
typedef int32_t (*SusieGetArchiveInfo)(const char* source, intptr_t len, uint32_t flags, HGLOBAL* listing);

/*
 * int32_t GetFile(const char* source, intptr_t len, HGLOBAL* member,
 *                 uint32_t flags, SusieProgressCallback progress,
 *                 intptr_t data)
 *   Extracts one member into a new block, *member. flags must include
 *   SUSIE_OUTPUT_MEMORY; nothing is ever written to disk. The program calls
 *   it in one of two forms:
 *     file form   (flags 0x100): source is the archive's file name and len
 *                 the member's position from its record;
 *     memory form (flags 0x101): source is the archive's address plus the
 *                 member's position, and len the member's size from its
 *                 record. The archive must be the one most recently listed
 *                 from memory by this plug-in and still be in memory.
 *   Our archive plug-in's position is the member's index in the archive
 *   (every entry counted, folders included, from 0). Archive plug-ins only.
 */
typedef int32_t (*SusieGetFile)(const char* source, intptr_t len, HGLOBAL* member, uint32_t flags,
                                SusieProgressCallback progress, intptr_t data);

/*
 * void HuetrimSetThreadLimit(int32_t threads)        optional, both kinds
 *   Hue Trimmer's own addition: the most threads the plug-in may use for one
 *   call from now on, the calling thread included (1: the calling thread
 *   only; 0: as the plug-in likes, which is where it starts). The program
 *   calls it with its Threads setting (0 automatic) and with huetrim-cli's
 *   --threads.
 *   Plug-ins without it are used as before.
 */
typedef void (*SusieSetThreadLimit)(int32_t threads);

/*
 * void HuetrimSetRowSink(HuetrimRowSink sink, void* context)   optional, import
 *   Hue Trimmer's own addition: from now on, GetPicture calls made on the
 *   calling thread may tell sink (with context) about the rows of a 24-bit
 *   picture as they become final, so that the program can work on them
 *   while the rest is still being decoded; a null sink ends that. The sink
 *   is called on the thread that called GetPicture, inside GetPicture:
 *     HUETRIM_ROWS_START  once, before any row: width, height and pixels,
 *                         the bottom-up rows (each padded to 4 bytes) of the
 *                         block that GetPicture hands over on success;
 *     HUETRIM_ROWS_FINAL  rowsFromTop rows from the top now hold what they
 *                         will hold (the number only grows);
 *     HUETRIM_ROWS_VOID   what was told is void: the rows may change or the
 *                         block go away as soon as the sink returns (the
 *                         plug-in reads the picture another way, or fails).
 *   The rows told final may be read until GetPicture returns; on success,
 *   after a START and no VOID, its pixel block is the one at pixels.
 *   Plug-ins without it are used as before.
 */
enum { HUETRIM_ROWS_START = 1, HUETRIM_ROWS_FINAL = 2, HUETRIM_ROWS_VOID = 3 };
typedef struct HuetrimRowEvent {
  int32_t kind;
  int32_t width, height;
  const uint8_t* pixels;
  int32_t rowsFromTop;
} HuetrimRowEvent;
typedef void (*HuetrimRowSink)(void* context, const HuetrimRowEvent* event);
typedef void (*SusieSetRowSink)(HuetrimRowSink sink, void* context);

/*
 * int32_t HuetrimLastPictureInfo(SusiePictureRecord* record)   optional, import
 *   Hue Trimmer's own addition: fills the record of the picture that the
 *   last successful GetPicture on the calling thread returned, as
 *   GetPictureInfo on the same source would, without reading the source
 *   again. 0 on success; an error when no such picture is known.
 *   Plug-ins without it are asked with GetPictureInfo.
 */
typedef int32_t (*SusieLastPictureInfo)(SusiePictureRecord* record);

#ifdef __cplusplus
}
#endif

#endif /* HUETRIM_SUSIE_H */
