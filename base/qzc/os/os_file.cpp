/*
 * Gives stdio and file system calls a wide-character path interface. Functions that take a path
 * first pass it through native, which fills a stack buffer with the UTF-8 form or sets errno, and
 * then make the system call; those that take a FILE forward directly. Failures mostly keep the
 * underlying call's result and errno.
 */
#include "base/qzc/os/os_file.h"

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"

namespace {

// UTF-8 form of a path, or false with errno set.
bool native(const qz_wchar *path, char (&out)[OS_NATIVE_PATH_MAX]) {
  if (!path) {
    errno = EFAULT;
    return false;
  }
  long n = qz_wcstombs(out, path, sizeof out);
  // A result that fills the buffer leaves no room for the terminator, so it counts as too long.
  if (n < 0 || size_t(n) >= sizeof out) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

int remove_entry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

}  // namespace

FILE *os_fopen(const qz_wchar *path, const qz_wchar *mode) {
  char p[OS_NATIVE_PATH_MAX];
  char m[32];
  if (!native(path, p)) return nullptr;
  // The spare byte is for the added flag: "rb" becomes "rbe". A null mode becomes -1 and ends as
  // EINVAL.
  long n = mode ? qz_wcstombs(m, mode, sizeof m - 1) : -1;
  if (n < 0 || size_t(n) >= sizeof m - 1) {
    errno = EINVAL;
    return nullptr;
  }
  // "e": close-on-exec, so children never inherit the file.
  m[n] = 'e';
  m[n + 1] = 0;
  return fopen(p, m);
}

size_t os_fread(void *data, size_t size, size_t count, FILE *file) { return fread(data, size, count, file); }
size_t os_fwrite(const void *data, size_t size, size_t count, FILE *file) {
  return fwrite(data, size, count, file);
}
int os_fseek(FILE *file, long offset, int whence) { return fseek(file, offset, whence); }
int os_fflush(FILE *file) { return fflush(file); }
int os_fclose(FILE *file) { return fclose(file); }
int os_ferror(FILE *file) { return ferror(file); }

int os_fprintf(FILE *file, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(file, format, ap);
  va_end(ap);
  return n;
}

int os_stat(const qz_wchar *path, struct stat *info) {
  char p[OS_NATIVE_PATH_MAX];
  return native(path, p) ? stat(p, info) : -1;
}

int os_unlink(const qz_wchar *path) {
  char p[OS_NATIVE_PATH_MAX];
  return native(path, p) ? unlink(p) : -1;
}

int os_rename(const qz_wchar *from, const qz_wchar *to) {
  char f[OS_NATIVE_PATH_MAX], t[OS_NATIVE_PATH_MAX];
  // Both paths are converted before the rename, so a bad one changes nothing on disk.
  return native(from, f) && native(to, t) ? rename(f, t) : -1;
}

int os_chmod(const qz_wchar *path, mode_t mode) {
  char p[OS_NATIVE_PATH_MAX];
  return native(path, p) ? chmod(p, mode) : -1;
}

int os_mkdir(const qz_wchar *path) {
  char p[OS_NATIVE_PATH_MAX];
  return native(path, p) ? mkdir(p, 0777) : -1;
}

int os_remove_recursive(const qz_wchar *path) {
  char p[OS_NATIVE_PATH_MAX];
  if (!native(path, p)) return -1;
  // FTW_DEPTH visits a folder's contents before the folder, which remove needs to be empty.
  // FTW_PHYS removes symlinks themselves instead of following them. The walk stops at the first
  // failure, leaving the rest in place.
  return nftw(p, remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

// Returns 0 at the end or when the callback stops it by returning false, -1 if the folder can't be
// opened, and -2 if reading fails partway, after some names may have been delivered.
int qz_listdir(const qz_wchar *path, qz_listdir_callback callback, void *user) {
  char p[OS_NATIVE_PATH_MAX];
  if (!native(path, p)) return -1;
  DIR *dir = opendir(p);
  if (!dir) return -1;
  qz_wchar name[OS_NATIVE_PATH_MAX + 1];
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells them apart.
    errno = 0;
    dirent *entry = readdir(dir);
    if (!entry) {
      if (errno) {
        QZ_WARN(DEBUG_BASE, "Failed readdir(): %m.");
        result = -2;
      }
      break;
    }
    // A name that can't be converted is skipped without ending the listing.
    if (qz_mbstowcs(name, entry->d_name, OS_NATIVE_PATH_MAX + 1) < 0) continue;
    if (!callback(name, user)) break;
  }
  closedir(dir);
  return result;
}
