/*
 * Finds the user's data folder and builds the paths of the files and folders below it.
 * os_get_home_dir works the folder out once and hands out copies, so later changes to the
 * environment have no effect. data_path puts the name given to path_set_base_dir between that
 * folder and the file name, so the name has to be set before paths are asked for. The remaining
 * functions prepare the log folder and read small files.
 */
#include "phone/common/datafolder/data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/qzc/sync/os_lock.h"

namespace {

os_lock home_lock;
bool home_done;
path home_dir;
path base_name;

bool absolute(const char *dir) { return dir != nullptr && dir[0] == '/'; }

// The length of dir without trailing separators ("/" alone gives 0).
int trimmed(const char *dir) {
  // "/home/u//" gives 7, so the formats that add their own slash never double it.
  size_t n = strlen(dir);
  while (n > 0 && dir[n - 1] == '/') n--;
  return static_cast<int>(n);
}

// The result may point into buffer, which must therefore outlive it. An unset or relative HOME
// falls through to the password database.
const char *user_home(char *buffer, size_t size) {
  const char *home = getenv("HOME");
  if (absolute(home)) return home;
  passwd entry, *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, size, &found) == 0 && found != nullptr &&
      absolute(found->pw_dir))
    return found->pw_dir;
  return nullptr;
}

// The data folder with name appended (none for the folder itself).
bool data_path(path *p, const char *name) {
  os_get_home_dir(p);
  bool ok = !path_empty(p);
  if (ok && !path_empty(&base_name)) ok = path_append(p, path_get(&base_name)) == ERROR_SUCCESS;
  if (ok && name != nullptr) ok = path_append_c(p, name) == ERROR_SUCCESS;
  // A failed append leaves an empty path, not a shorter one that names the wrong place.
  if (!ok) path_init_empty(p);
  return ok;
}

}  // namespace

error_code data_folder_home_text(char *out, size_t size) {
  if (size == 0) return ERROR_OVERFLOW;
  out[0] = '\0';
  const char *xdg = getenv("XDG_DATA_HOME");
  char buffer[4096];
  int n;
  if (absolute(xdg)) {
    n = snprintf(out, size, "%.*s/Quorvane/", trimmed(xdg), xdg);
  } else {
    const char *home = user_home(buffer, sizeof buffer);
    if (home == nullptr) return ERROR_NOT_FOUND;
    n = snprintf(out, size, "%.*s/.local/share/Quorvane/", trimmed(home), home);
  }
  // snprintf returns the length it wanted, so a value of size or more means the text was cut; it
  // is cleared so that no partial path gets used.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return ERROR_OVERFLOW;
  }
  return ERROR_SUCCESS;
}

void os_get_home_dir(path *p) {
  os_lock_obtain(&home_lock);
  if (!home_done) {
    char text[PATH_CHARS * 4];
    path_init_empty(&home_dir);
    if (data_folder_home_text(text, sizeof text) == ERROR_SUCCESS &&
        path_init_cstr(&home_dir, text) != ERROR_SUCCESS)
      path_init_empty(&home_dir);
    // Set after a failure too: the empty path is kept and later calls do not try again.
    home_done = true;
  }
  path_init_clone(p, &home_dir);
  os_lock_release(&home_lock);
}

void path_set_base_dir(const path *name) { path_init_clone(&base_name, name); }

bool path_init_base_dir(path *p) { return data_path(p, nullptr); }
bool path_init_crash_dumps(path *p) { return data_path(p, nullptr); }
bool path_init_logs(path *p) { return data_path(p, "Logs"); }
bool path_init_settings(path *p) { return data_path(p, "settings.dat"); }
bool path_init_boot_hint(path *p) { return data_path(p, "boot_hint.dat"); }

bool path_init_firmware(path *p, bool recovery, int number) {
  char name[128];
  // Chunk 12 gives "FirmwareChunk12", the form data_folder_chunk_of_executable reads back.
  snprintf(name, sizeof name, "%s%d", recovery ? "RecoveryChunk" : "FirmwareChunk", number);
  return data_path(p, name);
}

bool data_folder_make_logs(path *logs) {
  if (!path_init_logs(logs)) return false;
  path_makedirs(logs);
  path folder;
  if (!path_init_base_dir(&folder)) return false;
  for (const path *p : {static_cast<const path *>(&folder), static_cast<const path *>(logs)}) {
    char name[PATH_CHARS * 4];
    struct stat st;
    // This check decides the outcome of path_makedirs above, whose own result is not used.
    if (!path_cstr(p, name, sizeof name) || stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 07777) != 0700) path_chmod(p, 0700);
  }
  return true;
}

ssize_t data_folder_read_regular(const char *file, void *buffer, size_t size) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW refuses a symbolic link as the
  // last component.
  int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, static_cast<char *>(buffer) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end here, and the bytes read so far are returned; an empty
    // file gives 0.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

void os_set_no_backup_attr(const path *) {}
void os_set_no_backup_path(const path *) {}
void os_get_no_backup_path(path *p) { path_init_empty(p); }
