// The mark the core leaves once its main loop runs. The launcher clears it
// before it starts a downloaded build and reads it when that build has
// ended: a build whose core never got that far cannot run here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "phone/common/datafolder/data_folder.h"

namespace {

constexpr char started_name[] = "core_started.dat";

bool started_file(char *out, size_t size) {
  path p;
  return path_init_base_dir(&p) && path_append_c(&p, started_name) == ERROR_SUCCESS && path_cstr(&p, out, size);
}

}  // namespace

bool data_folder_mark_core_started() {
  char file[PATH_CHARS * 4];
  if (!started_file(file, sizeof file)) return false;
  int fd = open(file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  return close(fd) == 0;
}

bool data_folder_core_started() {
  char file[PATH_CHARS * 4];
  struct stat st;
  return started_file(file, sizeof file) && lstat(file, &st) == 0 && S_ISREG(st.st_mode);
}

bool data_folder_clear_core_started() {
  char file[PATH_CHARS * 4];
  return started_file(file, sizeof file) && (unlink(file) == 0 || errno == ENOENT);
}
