// The children's standard output and error become lines of the supervisor's log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop.h"
#include "phone/hollin/common/hum.h"

namespace {

int read_ends[3] = {-1, -1, -1};
qzloop_waitable waiters[4];
int waiter_count;
// Standard error as the supervisor found it (a terminal, say), and the
// core's own standard error pipe with the first of what the core wrote
// there: when the core refuses its command line, the reason goes back there.
int terminal_fd = -1;
int core_err_write = -1;
char core_said[4096];
size_t core_said_size;

void waiter_readable(qzloop_waitable *, int64_t descriptor, int, int, void *arg) {
  reinterpret_cast<void (*)(int)>(arg)(static_cast<int>(descriptor));
}

}  // namespace

void waiter_add(int fd, void (*readable)(int fd)) {
  QZ_ASSERT(waiter_count < 4, "too many waiters");
  error_code err = qzloop_waitable_register(hum_loop, fd, 1, QZLOOP_READABLE, waiter_readable,
                                            reinterpret_cast<void *>(readable), &waiters[waiter_count++]);
  QZ_ASSERT(err == ERROR_SUCCESS, "waitable_register: %p{error}", &err);
}

void forward_stdio() {
  int devnul_ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  QZ_ASSERT(devnul_ro >= 0, "open: %m");
  terminal_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err_pipe[2], out_pipe[2], core_pipe[2];
  int ret = pipe2(err_pipe, O_CLOEXEC);
  QZ_ASSERT(ret >= 0, "pipe: %m");
  ret = pipe2(out_pipe, O_CLOEXEC);
  QZ_ASSERT(ret >= 0, "pipe: %m");
  ret = pipe2(core_pipe, O_CLOEXEC);
  QZ_ASSERT(ret >= 0, "pipe: %m");
  // dup2 leaves 0, 1 and 2 inheritable; the originals stay open (and
  // close-on-exec), so the pipes never reach end of file while we live.
  ret = dup2(devnul_ro, STDIN_FILENO);
  QZ_ASSERT(ret >= 0, "dup2: %m");
  ret = dup2(err_pipe[1], STDERR_FILENO);
  QZ_ASSERT(ret >= 0, "dup2: %m");
  ret = dup2(out_pipe[1], STDOUT_FILENO);
  QZ_ASSERT(ret >= 0, "dup2: %m");
  fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  fcntl(core_pipe[0], F_SETFL, fcntl(core_pipe[0], F_GETFL) | O_NONBLOCK);
  read_ends[0] = err_pipe[0];
  read_ends[1] = out_pipe[0];
  read_ends[2] = core_pipe[0];
  core_err_write = core_pipe[1];
  waiter_add(err_pipe[0], stdio_readable);
  waiter_add(out_pipe[0], stdio_readable);
  waiter_add(core_pipe[0], stdio_readable);
}

int hum_core_stderr() { return core_err_write; }

void hum_tell_terminal_what_the_core_said() {
  if (terminal_fd < 0) return;
  for (size_t at = 0; at < core_said_size;) {
    ssize_t n = write(terminal_fd, core_said + at, core_said_size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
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
    if (fd == read_ends[2]) {
      size_t keep = std::min(static_cast<size_t>(n), sizeof core_said - core_said_size);
      memcpy(core_said + core_said_size, buffer, keep);
      core_said_size += keep;
    }
    for (ssize_t i = 0; i < n; i++)
      if (buffer[i] == '\n') buffer[i] = ' ';
    QZ_WARN(DEBUG_GENERIC, "stdio(%d): %s", fd, buffer);
  }
}
