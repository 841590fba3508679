// The children's standard output and error become lines of the supervisor's log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop.h"
#include "phone/hollin/common/hum.h"

namespace {

int read_ends[2] = {-1, -1};
qzloop_waitable waiters[3];
int waiter_count;

void waiter_readable(qzloop_waitable *, int64_t descriptor, int, int, void *arg) {
  reinterpret_cast<void (*)(int)>(arg)(static_cast<int>(descriptor));
}

}  // namespace

void waiter_add(int fd, void (*readable)(int fd)) {
  QZ_ASSERT(waiter_count < 3, "too many waiters");
  error_code err = qzloop_waitable_register(hum_loop, fd, 1, QZLOOP_READABLE, waiter_readable,
                                            reinterpret_cast<void *>(readable), &waiters[waiter_count++]);
  QZ_ASSERT(err == ERROR_SUCCESS, "waitable_register: %p{error}", &err);
}

void forward_stdio() {
  int devnul_ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
  QZ_ASSERT(devnul_ro >= 0, "open: %m");
  int err_pipe[2], out_pipe[2];
  int ret = pipe2(err_pipe, O_CLOEXEC);
  QZ_ASSERT(ret >= 0, "pipe: %m");
  ret = pipe2(out_pipe, O_CLOEXEC);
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
  read_ends[0] = err_pipe[0];
  read_ends[1] = out_pipe[0];
  waiter_add(err_pipe[0], stdio_readable);
  waiter_add(out_pipe[0], stdio_readable);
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
    QZ_WARN(DEBUG_GENERIC, "stdio(%d): %s", fd, buffer);
  }
}
