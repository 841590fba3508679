#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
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

constexpr char corrupt_infix[] = ".corrupt-";

bool is_companion_name(const char *name) {
  size_t n = strlen(name);
  for (const char *suffix : companions) {
    size_t k = strlen(suffix);
    if (n >= k && strcmp(name + n - k, suffix) == 0) return true;
  }
  return false;
}

// Moves the file to its new name only when nothing is there; a missing file
// is not a failure.
int move_if_there(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return errno == ENOENT ? 0 : errno;
  chmod(to, 0600);
  return 0;
}

// Removes all but the newest SQLITE_ASIDE_KEPT copies of the file (their
// names sort by time), with their companions.
void prune_aside(const char *utf8_path) {
  std::string file = utf8_path;
  size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : file.substr(0, slash ? slash : 1);
  std::string prefix = (slash == std::string::npos ? file : file.substr(slash + 1)) + corrupt_infix;
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> copies;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && !is_companion_name(e->d_name))
      copies.push_back(e->d_name);
  closedir(d);
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + SQLITE_ASIDE_KEPT < copies.size(); i++) {
    std::string old = folder + "/" + copies[i];
    unlink(old.c_str());
    for (const char *suffix : companions) unlink((old + suffix).c_str());
  }
}

}  // namespace

int sqlite_file_set_aside(const char *utf8_path, char *aside, size_t aside_size) {
  if (aside_size) aside[0] = 0;
  struct stat st;
  if (strcmp(utf8_path, ":memory:") == 0 || lstat(utf8_path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return 0;
  // The time to the microsecond names the copy; a clash in the same
  // microsecond takes the next one.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
    tm parts;
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &parts);
    int n = snprintf(aside, aside_size, "%s%s%s.%06ldZ", utf8_path, corrupt_infix, stamp, now.tv_nsec / 1000);
    if (n < 0 || static_cast<size_t>(n) + 8 >= aside_size) return ENAMETOOLONG;
    err = renameat2(AT_FDCWD, utf8_path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 ? 0 : errno;
    now.tv_nsec += 1000;
    if (now.tv_nsec >= 1000000000) {
      now.tv_nsec -= 1000000000;
      now.tv_sec++;
    }
  }
  if (err) {
    aside[0] = 0;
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
  prune_aside(utf8_path);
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
