#pragma once
// The loop record, shared by the loop's own source files only.

#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"

constexpr int QZLOOP_CALLBACK_RECORDS = 32;

struct qzloop_callback_record {
  dlist_node link;
  qzloop_callback_function fn;
  void *arg;
};

struct qzloop {
  dlist timers;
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

// Fires every timer due at now; true when at least one fired.
bool qzloop_timers_advance(qzloop *loop, qz_time now);
void qzloop_platform_init(qzloop *loop);
bool qzloop_platform_open(qzloop *loop);
