#include "phone/common/ploop/core_exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> exit_code{-1};
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

// Registered before every other handler, so it runs after all of them and
// before the destructors of objects built before main.
void leave_now() {
  int code = exit_code.load();
  if (code < 0) return;  // an ordinary exit(): nothing else is running
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

// Logging here could deadlock on a lock the interrupted code holds.
void note_stop(int signal) { stop_signal.store(signal); }

void handle_stop_signals(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void core_exit_install() { atexit(leave_now); }

void core_exit(int code) {
  exit_code.store(code & 0xff);
  exit(code);
}

void core_catch_stop_signals() { handle_stop_signals(note_stop); }

void core_default_stop_signals() { handle_stop_signals(SIG_DFL); }

int core_stop_signal() { return stop_signal.load(); }

int core_take_stop_signal() { return stop_signal.exchange(0); }
