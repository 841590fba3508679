#pragma once
// Lets a loop drain a thread-safe queue: the registration's sync event is
// signalled exactly while the queue holds items.

#include "base/qzc/ds/ts_queue.h"
#include "base/qzloop/qzloop_sync.h"

typedef void (*qzloop_queue_callback)(void *item, void *arg);

struct qzloop_queue_registration {
  ts_queue *queue;
  int max_per_wakeup;  // 0: all waiting items
  qzloop_queue_callback callback;
  void *arg;
  qzloop_sync_event_waitable event;
};

error_code qzloop_queue_register(qzloop *loop, ts_queue *queue, int max_per_wakeup, qzloop_queue_callback callback,
                                 void *arg, qzloop_queue_registration *registration);
error_code qzloop_queue_unregister(qzloop *loop, qzloop_queue_registration *registration);
