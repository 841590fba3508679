// One supervisor per user. The lock is one file in the private run-time
// folder, not the executable: a downloaded build and the installed one must
// not run side by side on the same ports and data.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_tmpdir.h"
#include "base/qzc/os/path.h"
#include "phone/hollin/common/hum.h"

namespace {

// Another instance runs: ask its user interface to come to the front, and
// to open the dial URL given to us.
[[noreturn]] void activate_running_instance(int argc, char **argv) {
  char path[4096 + 16];
  snprintf(path, sizeof path, "%squorvane-u", hum_folder);
  hum_arguments split;
  hum_split_arguments(argc, argv, &split);
  char activate[] = "--activate";
  char *args[] = {path, activate, const_cast<char *>(split.dial_url), nullptr};
  execv(path, args);
  exit(1);
}

}  // namespace

void check_for_existing_quorvane(int argc, char **argv) {
  path lock;
  if (os_get_private_dirpath(lock.chars, PATH_CHARS) != ERROR_SUCCESS ||
      path_append_c(&lock, "supervisor.lock") != ERROR_SUCCESS) {
    QZ_INFO(DEBUG_GENERIC, "Fatal error: no private run-time folder!");
    exit(1);
  }
  char lock_text[PATH_CHARS * 4];
  path_cstr(&lock, lock_text, sizeof lock_text);
  // Only the supervisor holds the lock: a child, or anything a child starts,
  // that outlived it would keep every later start handing over to orphans.
  // The children end with the supervisor instead (see start_children).
  int fd = open(lock_text, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    QZ_INFO(DEBUG_GENERIC, "Fatal error: cannot open %s: %m", lock_text);
    exit(1);
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) activate_running_instance(argc, argv);
    QZ_INFO(DEBUG_GENERIC, "Fatal error: cannot lock %s: %m", lock_text);
    exit(1);
  }
}
