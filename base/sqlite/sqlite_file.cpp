#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sqlite/sqlite_helper.h"

namespace {

const char *const companions[] = {"-journal", "-wal", "-shm"};

// Tightens an existing file to 0600; a missing one is left alone.
int tighten(const char *name) {
  struct stat st;
  if (lstat(name, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return 0;
  return chmod(name, st.st_mode & 0700) == 0 ? 0 : errno;
}

bool companion_name(char *out, size_t size, const char *file, const char *suffix) {
  int n = snprintf(out, size, "%s%s", file, suffix);
  return n > 0 && (size_t)n < size;
}

}  // namespace

int sqlite_file_make_private(const char *utf8_path) {
  if (strcmp(utf8_path, ":memory:") == 0) return 0;
  // SQLite would create the file 0644 under umask 022, and its companions
  // copy the main file's mode: make it 0600 before SQLite sees it.
  int fd = open(utf8_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    close(fd);
  } else if (errno != EEXIST) {
    return errno;
  }
  int err = tighten(utf8_path);
  if (err) return err;
  char name[SQLITE_PATH_BYTES + 16];
  for (const char *suffix : companions) {
    if (!companion_name(name, sizeof name, utf8_path, suffix)) return ENAMETOOLONG;
    err = tighten(name);
    if (err) return err;
  }
  return 0;
}

int sqlite_file_delete(const char *utf8_path) {
  if (strcmp(utf8_path, ":memory:") == 0) return 0;
  if (unlink(utf8_path) != 0 && errno != ENOENT) return errno;
  // Left-over journals of the old file must not be replayed into the new one.
  char name[SQLITE_PATH_BYTES + 16];
  for (const char *suffix : companions) {
    if (!companion_name(name, sizeof name, utf8_path, suffix)) return ENAMETOOLONG;
    if (unlink(name) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}
