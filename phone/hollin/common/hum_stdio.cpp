// The children's standard output and error become lines of the supervisor's log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_log.h"

namespace {
int read_ends[2] = {-1, -1};
}  // namespace

void forward_stdio(int *stderr_read, int *stdout_read) {
  int devnul_ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  HUM_ASSERT(devnul_ro >= 0, "open: %m");
  int err_pipe[2], out_pipe[2];
  int ret = pipe2(err_pipe, O_CLOEXEC);
  HUM_ASSERT(ret >= 0, "pipe: %m");
  ret = pipe2(out_pipe, O_CLOEXEC);
  HUM_ASSERT(ret >= 0, "pipe: %m");
  // dup2 leaves 0, 1 and 2 inheritable; the originals stay open (and
  // close-on-exec), so the pipes never reach end of file while we live.
  ret = dup2(devnul_ro, STDIN_FILENO);
  HUM_ASSERT(ret >= 0, "dup2: %m");
  ret = dup2(err_pipe[1], STDERR_FILENO);
  HUM_ASSERT(ret >= 0, "dup2: %m");
  ret = dup2(out_pipe[1], STDOUT_FILENO);
  HUM_ASSERT(ret >= 0, "dup2: %m");
  fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  *stderr_read = read_ends[0] = err_pipe[0];
  *stdout_read = read_ends[1] = out_pipe[0];
}

void hum_drain_output() {
  for (int fd : read_ends)
    if (fd >= 0) stdio_readable(fd);
}

void stdio_readable(int fd) {
  char buffer[256];
  // A pipe buffer's worth per call, so a flooding child cannot keep the
  // loop from its signals.
  for (int reads = 0; reads < 256; reads++) {
    memset(buffer, 0, sizeof buffer);
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++)
      if (buffer[i] == '\n') buffer[i] = ' ';
    HUM_WARN("stdio(%d): %s", fd, buffer);
  }
}
