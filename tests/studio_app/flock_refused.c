/* Loaded into the studio program by its start test: every lock call on a
 * file named "studio.lock" fails with ENOLCK (the kernel had no lock to
 * give), as it can on a network file system; every other lock call is the
 * C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

int flock(int fd, int operation) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    if (name && strcmp(name, "/studio.lock") == 0) {
      errno = ENOLCK;
      return -1;
    }
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}
