#include "phone/common/ploop/core_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> exit_code{-1};

// Registered before every other handler, so it runs after all of them and
// before the destructors of objects built before main.
void leave_now() {
  int code = exit_code.load();
  if (code < 0) return;  // an ordinary exit(): nothing else is running
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace

void core_exit_install() { atexit(leave_now); }

void core_exit(int code) {
  exit_code.store(code & 0xff);
  exit(code);
}
