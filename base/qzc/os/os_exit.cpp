/*
 * Keeps a locked first-in, first-out list of handlers and drains it from a single atexit callback,
 * since atexit itself would run them in reverse.
 */
#include "base/qzc/os/os_exit.h"

#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"

namespace {

struct exit_record {
  os_exit_handler function;
  void *argument;
  exit_record *next;
};

// Zero-initialised: usable before any constructor runs.
os_lock exit_lock;
exit_record *exit_head;
exit_record *exit_tail;
bool runner_registered;

void run_exit_handlers() {
  for (;;) {
    // The lock covers just the unlinking. A handler runs without it and can therefore call
    // os_on_exit, whose new record a later round picks up.
    os_lock_obtain(&exit_lock);
    exit_record *h = exit_head;
    if (h) {
      exit_head = h->next;
      if (!exit_head) exit_tail = nullptr;
    }
    os_lock_release(&exit_lock);
    if (!h) return;
    h->function(h->argument);
    small_free(h);
  }
}

}  // namespace

void os_on_exit(os_exit_handler function, void *argument) {
  auto *h = (exit_record *)small_alloc(sizeof(exit_record));
  QZ_ASSERT(h, "malloc() failed");
  h->function = function;
  h->argument = argument;
  h->next = nullptr;
  os_lock_obtain(&exit_lock);
  if (exit_tail)
    exit_tail->next = h;
  else
    exit_head = h;
  exit_tail = h;
  bool first = !runner_registered;
  runner_registered = true;
  os_lock_release(&exit_lock);
  // Called after the lock is released, by the first registration alone.
  if (first) atexit(run_exit_handlers);
}
