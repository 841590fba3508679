/*
 * Works on folders and files by descriptor: a name is resolved below an already open parent, and
 * helpers that return a descriptor hand its ownership to the caller. Removal is recursive, with
 * empty_folder and firmware_remove_tree_at calling each other down the tree. New content is
 * written under a temporary or staged name first and then renamed over the real one, with an fsync
 * of the parent so that the rename survives a power loss.
 */
#include "phone/common/upgrade/firmware_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"

namespace {

// Error of a file system that is full (the code the build store reports).
constexpr error_code error_no_space = static_cast<error_code>(41);

bool data_folder_text(char *out, size_t size) {
  path p;
  return path_init_base_dir(&p) && path_cstr(&p, out, size) && out[0] != '\0';
}

// Empties the open folder fd (which it closes).
bool empty_folder(int fd) {
  // Once fdopendir succeeds the stream owns fd and closedir closes it; only on failure must fd be
  // closed by hand.
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!firmware_remove_tree_at(dirfd(dir), e->d_name)) ok = false;
  }
  closedir(dir);
  return ok;
}

}  // namespace

// Values outside the listed cases, EACCES or EEXIST for example, become ERROR_UNKNOWN.
error_code firmware_error_of(int error_number) {
  switch (error_number) {
    case EPERM:
    case EBADF:
      return ERROR_IO;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
      return error_no_space;
    default:
      return ERROR_UNKNOWN;
  }
}

bool firmware_write_all(int fd, const void *data, size_t length) {
  auto *p = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    // A signal before any byte was written is no failure, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write sets no errno when it returns 0, yet callers such as write_piece read errno after a
      // failure.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int firmware_open_data_folder(bool create) {
  char folder[PATH_CHARS * 4];
  if (!data_folder_text(folder, sizeof folder)) {
    errno = ENOENT;
    return -1;
  }
  if (create) {
    path p;
    path_init_base_dir(&p);
    path_makedirs(&p);
  }
  return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int firmware_open_folder_at(int parent, const char *name, bool create) {
  if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool firmware_remove_tree_at(int parent, const char *name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The result can be ignored: if anything is left inside, the removal of the folder below fails.
  empty_folder(fd);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

error_code firmware_swap_in(int parent, const char *staged, const char *name) {
  struct stat st;
  bool exists = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    if (renameat2(parent, staged, parent, name, RENAME_EXCHANGE) != 0) return firmware_error_of(errno);
    // The staging name now holds the build that was replaced.
    firmware_remove_tree_at(parent, staged);
  } else {
    // A folder cannot be renamed over a file or link, so that goes first.
    if (exists) unlinkat(parent, name, 0);
    if (renameat(parent, staged, parent, name) != 0) return firmware_error_of(errno);
  }
  // ERROR_IO here comes after the rename, so the new folder is already in place.
  return fsync(parent) == 0 ? ERROR_SUCCESS : ERROR_IO;
}

bool firmware_chunk_folder_text(bool recovery, unsigned n, char *out, size_t size) {
  path p;
  return path_init_firmware(&p, recovery, static_cast<int>(n)) && path_cstr(&p, out, size) && out[0] != '\0';
}

bool firmware_replace_file_at(int parent, const char *name, const void *data, size_t length) {
  char temporary[256];
  if (snprintf(temporary, sizeof temporary, ".%s.tmp", name) >= static_cast<int>(sizeof temporary)) return false;
  // A leftover from an interrupted run would make the O_EXCL open fail.
  unlinkat(parent, temporary, 0);
  int fd = openat(parent, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave name pointing at
  // incomplete content.
  bool ok = firmware_write_all(fd, data, length) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = renameat(parent, temporary, parent, name) == 0 && fsync(parent) == 0;
  if (!ok) unlinkat(parent, temporary, 0);
  return ok;
}
