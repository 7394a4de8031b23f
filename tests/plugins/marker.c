/* Linked into the test plug-ins that must never be loaded: loading the
 * library (before any of its functions is called) appends a line to the file
 * that HUETRIM_TEST_MARKER names, so a test can tell that it ran. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMarker(void) {
  const char* path = getenv("HUETRIM_TEST_MARKER");
  if (path == NULL || path[0] == '\0') {
    return;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, "loaded\n", 7);
    close(fd);
  }
}
