#pragma once
// The loop record, shared by the loop's own source files only.

#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"
#include "base/qzloop/qzloop_timer_heap.h"

constexpr int QZLOOP_CALLBACK_RECORDS = 32;

struct qzloop_callback_record {
  dlist_node link;
  qzloop_callback_function fn;
  void *arg;
};

// Scheduled timers fire by expiry, then by order of scheduling. Most are
// scheduled in that order and are appended to `timers` in O(1); the others
// go into `timer_heap`, so no insertion or cancel walks a long list.
struct qzloop {
  dlist timers;
  qzloop_timer_heap timer_heap;
  uint64_t timer_order;
  dlist pending_timers;
  bool advancing;
  dlist waitables;
  dlist callbacks;
  qzloop_callback_record *free_records;  // chained through link.next
  qzloop_callback_record records[QZLOOP_CALLBACK_RECORDS];
  qzloop_timer callback_timer;
  qzloop_vtable ops;
  qzloop_next_wait_changed_callback next_wait_changed;
  void *next_wait_changed_arg;
  qzloop_time_function time_function;
  int kqueue_fd;
  void **values;
  int values_length;
};

void qzloop_timers_init(qzloop *loop);
// The timer that fires next, or null.
qzloop_timer *qzloop_timers_first(const qzloop *loop);
// Fires every timer due at now; true when at least one fired.
bool qzloop_timers_advance(qzloop *loop, qz_time now);
void qzloop_platform_init(qzloop *loop);
bool qzloop_platform_open(qzloop *loop);
// Whether a queued callback is the deferred destroy of a system socket,
// which ends at once and which the loop's own end still runs.
bool qzloop_callback_is_deferred_destroy(qzloop_callback_function fn, void *arg);
struct qzloop_luff;
struct qzloop_gaff;
// Whether a luff or gaff is a system socket of qzloop_socket.cpp.
bool qzloop_luff_is_system_socket(const qzloop_luff *l);
bool qzloop_gaff_is_system_socket(const qzloop_gaff *g);
