// Preloaded into stitch by the output-file test (LD_PRELOAD). The first
// fsync of a file whose name holds ".stitch-" (the new mosaic, written and
// about to take the old file's place) first does what IS_FAULT asks:
//   IS_FAULT=eio        it fails with EIO, as a failing disk does
//   IS_FAULT=interrupt  one Ctrl-C (SIGINT) arrives during the write
//   IS_FAULT=quit       two arrive: the forced quit, which ends the process
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Seen by the dynamic linker in place of the C library's (the build hides
// symbols by default).
__attribute__((visibility("default"))) int fsync(int fd) {
  static int (*real)(int) = NULL;
  static int done = 0;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* fault = getenv("IS_FAULT");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (!done && fault && length > 0) {
    path[length] = '\0';
    if (strstr(path, ".stitch-")) {
      done = 1;
      if (strcmp(fault, "eio") == 0) {
        errno = EIO;
        return -1;
      }
      // raise() runs the handler on this thread before it returns.
      raise(SIGINT);
      if (strcmp(fault, "quit") == 0) {
        raise(SIGINT);
        // The watcher thread ends the process.
        for (int i = 0; i < 100; ++i) usleep(100000);
      }
    }
  }
  return real(fd);
}
