// The core's first function: "main_thread" runs the whole core while the
// first thread runs the loop that the device and power notifications are
// attached to later.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "base/qzloop/qzloop.h"
#include "phone/common/ploop/core_exit.h"
#include "phone/hollin/desktop/src/hollin.h"

namespace {

struct main_thread_args {
  int argc;
  char **argv;
};

void *main_thread(void *arg) {
  auto *args = static_cast<main_thread_args *>(arg);
  phone_main(args->argc, args->argv);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  // Past a file-size limit a write fails and its writer copes, instead of
  // the signal ending the core.
  signal(SIGXFSZ, SIG_IGN);
  core_exit_install();
  // Before any thread exists, so that a stop that comes while the core
  // starts is noted wherever it lands, never taken by its default action.
  core_catch_stop_signals();
  main_thread_args args = {argc, argv};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, main_thread, &args) != 0) abort();
  // Idles until a notification source is attached; never returns, so the
  // record on this stack outlives "main_thread".
  qzloop *run_loop = nullptr;
  if (qzloop_create(&run_loop) != ERROR_SUCCESS) abort();
  qzloop_run_forever(run_loop);
}
