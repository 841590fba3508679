#pragma once
// One-shot and periodic timers of a loop, fired by its step after the poll.
// The record belongs to the caller, so scheduling never allocates.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"

constexpr uint64_t QZLOOP_TIMER_MAGIC = 0x9628b2cbf7c9241eull;

struct qzloop_timer;
typedef void (*qzloop_timer_callback)(qzloop_timer *timer, void *arg);

struct qzloop_timer {
  dlist_node link;  // in the loop's in-order run, or its pending list
  // In the loop's heap when scheduled out of order.
  qzloop_timer *heap_parent;
  qzloop_timer *heap_left;
  qzloop_timer *heap_right;
  uint64_t order;  // ties between equal expiries go to the earlier scheduling
  qz_time expiry;  // beside the heap links, so an ordering step reads one line
  bool in_heap;
  char name[64];
  uint64_t magic;
  bool scheduled;
  qz_dur interval;  // <= 0: one-shot
  bool in_callback;
  bool *destroyed;
  bool pending;
  qzloop *loop;
  qzloop_timer_callback callback;
  void *arg;
};

error_code qzloop_timer_create(qzloop *loop, const char *name, qzloop_timer *timer);
error_code qzloop_timer_schedule_abs(qzloop_timer *timer, qz_time when, qzloop_timer_callback fn, void *arg);
error_code qzloop_timer_schedule_rel(qzloop_timer *timer, qz_dur delay, qzloop_timer_callback fn, void *arg);
error_code qzloop_timer_schedule_interval(qzloop_timer *timer, qz_dur period, qzloop_timer_callback fn,
                                          void *arg);
error_code qzloop_timer_cancel(qzloop_timer *timer);
error_code qzloop_timer_destroy(qzloop_timer *timer);
bool qzloop_timer_is_scheduled(const qzloop_timer *timer);
void qzloop_timers_debug_dump(qzloop *loop);

// The older handle-based interface.
struct qzloop_timer_handle {
  bool created;
  qzloop_timer timer;
};
enum : int {
  QZLOOP_TIMER_ONESHOT = 0,
  QZLOOP_TIMER_PERIODIC = 1,
};
error_code qzloop_timer_schedule_DEPRECATED(qzloop *loop, int type, qz_dur delay, qzloop_timer_callback fn,
                                            void *arg, qzloop_timer_handle *handle);
error_code qzloop_timer_reschedule_DEPRECATED(qzloop *loop, qzloop_timer_handle *handle, qz_dur delay);
bool qzloop_timer_is_scheduled_DEPRECATED(const qzloop_timer_handle *handle);
error_code qzloop_timer_cancel_DEPRECATED(qzloop *loop, qzloop_timer_handle *handle);
