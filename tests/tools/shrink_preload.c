/*
 * A test library loaded with LD_PRELOAD into huetrim-cli: the file named by
 * HUETRIM_SHRINK_PATH is cut to HUETRIM_SHRINK_SIZE bytes right after the
 * program's first read of it (read, pread or a mapping), as if another
 * program truncated it while it was being read.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

/* Descriptor of the watched file, or -1 before it has been opened. */
static int watched = -1;
/* Set at the first cut and never cleared, so the file is cut once per process. */
static int shrunk = 0;

/* Paths are compared as text, so the variable must spell the path just as the program opens it.
   Opening it again before the cut moves the watch to the newer descriptor. */
static void Watch(const char* path, int fd) {
  const char* target = getenv("HUETRIM_SHRINK_PATH");
  if (fd >= 0 && target != NULL && path != NULL && strcmp(path, target) == 0 && !shrunk) {
    watched = fd;
  }
}

static void ShrinkAfterRead(int fd) {
  if (fd >= 0 && fd == watched && !shrunk) {
    shrunk = 1;
    const char* size = getenv("HUETRIM_SHRINK_SIZE");
    /* Without a size the file is cut to nothing. Status 99 keeps a failed cut apart from the
       program's own exit codes. */
    if (truncate(getenv("HUETRIM_SHRINK_PATH"), size != NULL ? atol(size) : 0) != 0) {
      _exit(99);
    }
  }
}

/* Looks up the next definition after this library; calling the plain name would re-enter the
   wrapper without end. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int OpenWith(const char* symbol, const char* path, int flags, mode_t mode) {
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, symbol);
  const int fd = real(path, flags, mode);
  Watch(path, fd);
  return fd;
}

static mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWith("open64", path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
  const ssize_t got = NEXT(read)(fd, buffer, count);
  ShrinkAfterRead(fd);
  return got;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const ssize_t got = NEXT(pread)(fd, buffer, count, offset);
  ShrinkAfterRead(fd);
  return got;
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  const ssize_t got = NEXT(pread64)(fd, buffer, count, offset);
  ShrinkAfterRead(fd);
  return got;
}

/* The cut comes after the mapping is made but before the caller can touch it, so pages past the
   new end raise SIGBUS when read. Anonymous mappings pass -1 as descriptor and are ignored. */
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  void* mapped = NEXT(mmap)(address, length, protection, flags, fd, offset);
  ShrinkAfterRead(fd);
  return mapped;
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  void* mapped = NEXT(mmap64)(address, length, protection, flags, fd, offset);
  ShrinkAfterRead(fd);
  return mapped;
}
