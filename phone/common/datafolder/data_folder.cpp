#include "phone/common/datafolder/data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char base_name[256];

// Formats into out; a cut result is an error, never a shorter path.
error_code put(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
error_code put(char *out, size_t size, const char *format, ...) {
  if (size == 0) return ERROR_OVERFLOW;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, size, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return ERROR_OVERFLOW;
  }
  return ERROR_SUCCESS;
}

bool absolute(const char *dir) { return dir != nullptr && dir[0] == '/'; }

// The length of dir without trailing separators (the root keeps its "/").
int trimmed(const char *dir) {
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') n--;
  return static_cast<int>(n);
}

const char *user_home() {
  const char *home = getenv("HOME");
  if (absolute(home)) return home;
  static char buffer[4096];
  static passwd entry;
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      absolute(found->pw_dir))
    return found->pw_dir;
  return nullptr;
}

}  // namespace

void data_folder_set_base(const char *name) {
  snprintf(base_name, sizeof base_name, "%s", name != nullptr ? name : "");
}

error_code data_folder_home(char *out, size_t size) {
  const char *xdg = getenv("XDG_DATA_HOME");
  if (absolute(xdg)) return put(out, size, "%.*s/Quorvane/", trimmed(xdg), xdg);
  const char *home = user_home();
  if (home == nullptr) {
    if (size > 0) out[0] = '\0';
    return ERROR_NOT_FOUND;
  }
  int n = trimmed(home);
  if (n == 1) n = 0;  // a home of "/" must not give "//.local"
  return put(out, size, "%.*s/.local/share/Quorvane/", n, home);
}

error_code data_folder_path(char *out, size_t size, const char *name) {
  char home[4096];
  error_code err = data_folder_home(home, sizeof home);
  if (err != ERROR_SUCCESS) {
    if (size > 0) out[0] = '\0';
    return err;
  }
  // Without a base name the home folder itself is the data folder.
  if (base_name[0] == '\0') home[trimmed(home)] = '\0';
  bool named = name != nullptr && name[0] != '\0';
  return put(out, size, "%s%s%s%s", home, base_name, named ? "/" : "", named ? name : "");
}

error_code data_folder_firmware(char *out, size_t size, bool recovery, uint32_t number) {
  char name[64];
  snprintf(name, sizeof name, "%s%u", recovery ? "RecoveryChunk" : "FirmwareChunk", number);
  return data_folder_path(out, size, name);
}

error_code data_folder_makedirs(const char *dir) {
  char path[4096];
  if (put(path, sizeof path, "%s", dir) != ERROR_SUCCESS) return ERROR_OVERFLOW;
  // Create each element in turn; an element that exists must be a folder.
  for (char *p = path + 1;; p++) {
    if (*p != '/' && *p != '\0') continue;
    char saved = *p;
    *p = '\0';
    if (mkdir(path, 0700) != 0) {
      struct stat st;
      if (errno != EEXIST || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_IO;
    }
    *p = saved;
    if (saved == '\0') return ERROR_SUCCESS;
  }
}

error_code data_folder_runtime(char *out, size_t size) {
  const char *xdg = getenv("XDG_RUNTIME_DIR");
  error_code err;
  if (absolute(xdg)) {
    err = put(out, size, "%.*s/quorvane", trimmed(xdg), xdg);
  } else {
    const char *tmp = getenv("TMPDIR");
    if (!absolute(tmp)) tmp = "/tmp";
    err = put(out, size, "%.*s/quorvane-%u", trimmed(tmp), tmp, static_cast<unsigned>(geteuid()));
  }
  if (err != ERROR_SUCCESS) return err;
  if (mkdir(out, 0700) != 0 && errno != EEXIST) {
    out[0] = '\0';
    return ERROR_IO;
  }
  // Another user may have made the name first (in a shared /tmp): use only a
  // real folder of ours that nobody else can enter.
  struct stat st;
  if (lstat(out, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    out[0] = '\0';
    return ERROR_NOT_ALLOWED;
  }
  return ERROR_SUCCESS;
}
