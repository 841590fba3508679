#pragma once
// The event loop of a thread: descriptor waits, timers and deferred
// callbacks. A loop, its timers, waitables and streams are used only on the
// loop's own thread; other threads reach it through sync events.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/ds/dlist.h"

struct qzloop;
struct qzloop_waitable;

enum : int {
  QZLOOP_READABLE = 1,
  QZLOOP_WRITABLE = 2,
};

// readiness: 1 readable, 2 writable.
typedef void (*qzloop_waitable_callback)(qzloop_waitable *waitable, int64_t descriptor, int enabled,
                                         int readiness, void *arg);

struct qzloop_waitable {
  dlist_node link;
  int64_t descriptor;
  int enabled;
  void *arg;
  int interest;
  qzloop_waitable_callback callback;
};

typedef qz_time (*qzloop_time_function)(qzloop *loop);
typedef void (*qzloop_next_wait_changed_callback)(void *arg);
typedef void (*qzloop_callback_function)(void *arg);

// Back-end operations, in slot order.
struct qzloop_vtable {
  error_code (*waitable_register)(qzloop *loop, qzloop_waitable *waitable);
  error_code (*waitable_modify)(qzloop *loop, qzloop_waitable *waitable, int interest);
  error_code (*waitable_unregister)(qzloop *loop, qzloop_waitable *waitable);
  bool (*poll)(qzloop *loop, int64_t wait_ms);
  void (*destroy)(qzloop *loop);
};
extern const qzloop_vtable qzloop_default_vtable;

struct qzloop_key {
  int slot;
  void (*destructor)(void *value);
};

error_code qzloop_create(qzloop **loop);
error_code qzloop_destroy(qzloop *loop);

// max_wait_ms -1: no limit of the caller's own.
error_code qzloop_step(qzloop *loop, int64_t max_wait_ms);
error_code qzloop_step_ext(qzloop *loop, int64_t max_wait_ms, bool *did_work);
error_code qzloop_run_until(qzloop *loop, qz_time deadline);
[[noreturn]] void qzloop_run_forever(qzloop *loop);
error_code qzloop_run_outstanding(qzloop *loop, int max_steps, int *steps);

error_code qzloop_get_next_wait(qzloop *loop, qz_time *when);
error_code qzloop_set_time_function(qzloop *loop, qzloop_time_function fn);
error_code qzloop_set_next_wait_changed_callback(qzloop *loop, qzloop_next_wait_changed_callback fn,
                                                 void *arg);
// The loop's clock.
qz_time qzloop_now(qzloop *loop);

error_code qzloop_callback_schedule(qzloop *loop, qzloop_callback_function fn, void *arg);

error_code qzloop_waitable_register(qzloop *loop, int64_t descriptor, int enabled, int interest,
                                    qzloop_waitable_callback callback, void *arg,
                                    qzloop_waitable *waitable);
error_code qzloop_waitable_modify(qzloop *loop, qzloop_waitable *waitable, int interest);
error_code qzloop_waitable_unregister(qzloop *loop, qzloop_waitable *waitable);

// The loop's kernel event descriptor (an epoll descriptor here).
int qzloop_get_kqueue_fd(qzloop *loop);

error_code qzloop_key_create(qzloop_key *key, void (*destructor)(void *value));
error_code qzloop_key_delete(qzloop_key *key);
error_code qzloop_key_set(qzloop *loop, qzloop_key *key, void *value);
error_code qzloop_key_get(qzloop *loop, qzloop_key *key, void **value);
