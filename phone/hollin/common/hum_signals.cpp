// SIGINT and SIGTERM go on to both children, SIGHUP (a closed terminal) as
// SIGTERM so that no child is left behind; SIGCHLD ends the supervision.
// The signals are blocked and read from a signalfd, so logging and the
// child's end run in the loop rather than inside a handler.
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "base/qzc/debug/debug.h"
#include "phone/hollin/common/hum.h"

namespace {

void signal_handler(int signal) {
  QZ_ERROR(DEBUG_GENERIC, "Got signal %d, forwarding to children", signal);
  if (hum_children[0] != 0 || hum_children[1] != 0) hum_stop_forwarded = true;
  if (hum_children[0] != 0) kill(hum_children[0], signal);
  if (hum_children[1] != 0) kill(hum_children[1], signal);
}

}  // namespace

int forward_signals() {
  // Inherited dispositions must not apply: an ignored SIGCHLD would reap the
  // children behind our back.
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    signal(signal_number, SIG_DFL);
    sigaddset(&set, signal_number);
  }
  int ret = sigprocmask(SIG_BLOCK, &set, nullptr);
  QZ_ASSERT(ret == 0, "sigprocmask: %m");
  int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  QZ_ASSERT(fd >= 0, "signalfd: %m");
  waiter_add(fd, signals_readable);
  return fd;
}

void signals_readable(int fd) {
  bool child_ended = false;
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = read(fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) break;
    if (info.ssi_signo == SIGCHLD)
      child_ended = true;
    else if (info.ssi_signo == SIGHUP)
      signal_handler(SIGTERM);
    else
      signal_handler(static_cast<int>(info.ssi_signo));
  }
  // Only once both children exist: before that a SIGCHLD cannot be ours.
  if (child_ended && hum_children[1] != 0) chld_readable();
}
