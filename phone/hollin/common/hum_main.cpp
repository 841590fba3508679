// The supervisor's start-up and its loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_log.h"

char hum_folder[4096];

namespace {

const char build_stamp[] = "Version quorvane 2.20.45(136821)(" QZ_BUILD_DATE ")";

// Descriptors 0 to 2 must be open before anything else is, or the lock or a
// pipe could land on one of them and be replaced by the redirections.
void fill_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

// Nothing we inherited may reach the children; only 0, 1, 2 and the lock do.
void inherited_descriptors_close_on_exec() {
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = STDERR_FILENO + 1; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void find_own_folder() {
  ssize_t n = readlink("/proc/self/exe", hum_folder, sizeof hum_folder);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof hum_folder) abort();
  hum_folder[n] = '\0';
  char *slash = strrchr(hum_folder, '/');
  if (slash == nullptr) abort();
  slash[1] = '\0';
}

void setup_logging() {
  char path[4096];
  if (data_folder_path(path, sizeof path, "Logs") == ERROR_SUCCESS) data_folder_makedirs(path);
  size_t length = strlen(path);
  snprintf(path + length, sizeof path - length, "/bm_log.txt");
  hum_log_to_file(path, 1048576, 3);
}

}  // namespace

int main(int argc, char **argv) {
  data_folder_set_base("Quorvane");
  fill_standard_descriptors();
  inherited_descriptors_close_on_exec();
  find_own_folder();
  check_for_existing_quorvane();
  setup_logging();
  int signals = forward_signals();
  int stderr_read, stdout_read;
  forward_stdio(&stderr_read, &stdout_read);
  HUM_INFO("build_stamp: %s", build_stamp);
  HUM_INFO("Hollin Unified Manager: supervisor running");
  // A SIGINT or SIGTERM before the children exist is logged and has no effect.
  signals_readable(signals);
  start_children(argc, argv);

  pollfd fds[3] = {{stderr_read, POLLIN, 0}, {stdout_read, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    HUM_ASSERT(n >= 0, "poll: %m");
    // Output first: what a child wrote before it ended is logged before its end.
    if (fds[0].revents != 0) stdio_readable(stderr_read);
    if (fds[1].revents != 0) stdio_readable(stdout_read);
    if (fds[2].revents != 0) signals_readable(signals);
  }
}
