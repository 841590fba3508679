#pragma once
// Thread-safe set of 1 to 16 FIFO queues of intrusive items (linked through
// their first two words), served by weighted round robin; each queue may be
// bounded. One lock and condition guard the whole structure.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

constexpr int TS_MQUEUE_MAX = 16;

struct ts_mqueue {
  dlist queues[TS_MQUEUE_MAX];
  int queue_count;
  int weights[TS_MQUEUE_MAX];  // items in a row from one queue; 0: until it is empty
  int current;
  int taken;
  int bounds[TS_MQUEUE_MAX];  // most items a queue may hold; 0: unbounded
  int total;
  os_cond cond;
};

error_code ts_mqueue_init(ts_mqueue *mq, int queue_count);
void ts_mqueue_destroy(ts_mqueue *mq);
void ts_mqueue_set_rr_weights(ts_mqueue *mq, const int *weights);
void ts_mqueue_set_bounds(ts_mqueue *mq, const int *bounds);
error_code ts_mqueue_push_i(ts_mqueue *mq, int queue, void *item);
error_code ts_mqueue_push_locked_i(ts_mqueue *mq, int queue, void *item);
error_code ts_mqueue_push_blocking_i(ts_mqueue *mq, int queue, void *item);
void *ts_mqueue_pop(ts_mqueue *mq);
void *ts_mqueue_pop_locked(ts_mqueue *mq);
void *ts_mqueue_pop_blocking(ts_mqueue *mq);
void *ts_mqueue_pop_blocking_timeout(ts_mqueue *mq, qz_dur duration);
void *ts_mqueue_pop_specific(ts_mqueue *mq, int queue);
// With the queue's lock (`cond`) held by the caller.
void *ts_mqueue_pop_specific_locked(ts_mqueue *mq, int queue);
void *ts_mqueue_pop_specific_blocking(ts_mqueue *mq, int queue);
void *ts_mqueue_pop_specific_blocking_timeout(ts_mqueue *mq, int queue, qz_dur duration);
