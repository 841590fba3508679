// One supervisor per user. The lock is one file in the private run-time
// folder, not the executable: a downloaded build and the installed one must
// not run side by side on the same ports and data.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_log.h"

namespace {

// Another instance runs: ask its user interface to come to the front.
[[noreturn]] void activate_running_instance(int lock_fd) {
  fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
  char path[4096 + 16];
  snprintf(path, sizeof path, "%squorvane-u", hum_folder);
  char activate[] = "--activate";
  char *argv[] = {path, activate, nullptr};
  execv(path, argv);
  exit(1);
}

}  // namespace

void check_for_existing_quorvane() {
  char dir[4096];
  if (data_folder_runtime(dir, sizeof dir) != ERROR_SUCCESS) {
    HUM_INFO("Fatal error: no private run-time folder!");
    exit(1);
  }
  char path[4096 + 32];
  snprintf(path, sizeof path, "%s/supervisor.lock", dir);
  // Not close-on-exec: the children hold the lock too, so it lasts while any
  // of the three processes lives.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) {
    HUM_INFO("Fatal error: cannot open %s: %m", path);
    exit(1);
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) activate_running_instance(fd);
    HUM_INFO("Fatal error: cannot lock %s: %m", path);
    exit(1);
  }
}
