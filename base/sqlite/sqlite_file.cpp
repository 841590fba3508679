#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_aside.h"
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

// Moves the file to its new name only when nothing is there; a missing file
// is not a failure.
int move_if_there(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return errno == ENOENT ? 0 : errno;
  chmod(to, 0600);
  return 0;
}

}  // namespace

int sqlite_file_set_aside(const char *utf8_path, char *aside, size_t aside_size) {
  if (aside_size) aside[0] = 0;
  struct stat st;
  if (strcmp(utf8_path, ":memory:") == 0 || lstat(utf8_path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return 0;
  // A name taken between the choice and the move takes the next one.
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
    if ((err = os_aside_name(utf8_path, aside, aside_size)) != 0) break;
    err = renameat2(AT_FDCWD, utf8_path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 ? 0 : errno;
  }
  if (err) {
    if (aside_size) aside[0] = 0;
    return err;
  }
  chmod(aside, 0600);
  // A journal or write-ahead log beside it holds part of its content: it
  // goes along under the name SQLite looks for beside the copy.
  char from[SQLITE_PATH_BYTES + 16], to[SQLITE_PATH_BYTES + 64];
  for (const char *suffix : companions) {
    if (!companion_name(from, sizeof from, utf8_path, suffix) || !companion_name(to, sizeof to, aside, suffix))
      continue;
    int moved = move_if_there(from, to);
    if (moved) QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Cannot move %s aside: %s", from, strerror(moved));
  }
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Moved the damaged %s aside to %s", utf8_path, aside);
  os_aside_prune(utf8_path, SQLITE_ASIDE_KEPT, companions, sizeof companions / sizeof companions[0]);
  return 0;
}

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
