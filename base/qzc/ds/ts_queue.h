#pragma once
// Thread-safe FIFO of intrusive items (linked through their first word) with
// an item pool over caller memory, and hooks through which an event loop
// binds a wake-up to the queue. Hooks run under the queue's lock and must
// not block.

#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/ds/slist.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

struct ts_queue;
typedef void (*ts_queue_hook)(ts_queue *queue);

struct ts_queue {
  slist list;
  os_cond cond;  // guards list
  // Items for producers; users take pool_cond around freelist_alloc_i and
  // freelist_free_i and signal it after giving an item back.
  freelist pool;
  os_cond pool_cond;
  void *bind;  // set by whoever binds the queue to a waiter
  ts_queue_hook on_destroy;
  ts_queue_hook on_push;
  ts_queue_hook on_pop;
  void *hook_data;
  void *reserved[3];
};

error_code ts_queue_init(ts_queue *queue, void *region, size_t item_size, size_t region_size);
void ts_queue_destroy(ts_queue *queue);
void ts_queue_push_i(ts_queue *queue, void *item);
void ts_queue_insert_front_i(ts_queue *queue, void *item);
void *ts_queue_pop(ts_queue *queue);
void *ts_queue_pop_blocking(ts_queue *queue);
void *ts_queue_pop_blocking_timeout(ts_queue *queue, qz_dur duration);
void *ts_queue_peek_blocking_timeout(ts_queue *queue, qz_dur duration);
