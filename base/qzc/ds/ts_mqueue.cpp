/*
 * Runs several FIFO queues under one lock. Pushes append to a queue and raise total; pops go
 * through pop_head, which lowers it, so total stays the sum of the queue sizes while the lock is
 * held. The round robin pop depends on that sum, and keeps its place in current and taken.
 * Functions with "locked" in their name expect the caller to hold cond; the other push and pop
 * functions take and release it themselves.
 */
#include "base/qzc/ds/ts_mqueue.h"

// Producers waiting for room and consumers waiting for items share one
// condition, so every change is broadcast: a single signal could wake a
// waiter of the wrong kind and leave the right one asleep.

namespace {
// A bound of 2 is reached with two items queued. The >= also covers a bound that was lowered below
// the present size.
bool full(const ts_mqueue *mq, int queue) {
  return mq->bounds[queue] > 0 && dlist_size(&mq->queues[queue]) >= static_cast<uint64_t>(mq->bounds[queue]);
}

void *pop_head(ts_mqueue *mq, int queue) {
  void *item = dlist_pop_front(&mq->queues[queue]);
  if (!item) return nullptr;
  mq->total--;
  // Only a bounded queue makes producers wait for room, so a pop from an unbounded one wakes
  // nobody.
  if (mq->bounds[queue] > 0) os_cond_broadcast(&mq->cond);
  return item;
}

// Waits while `empty` holds, until one absolute deadline (or for ever when
// `deadline` is null). False on time-out.
template <typename Empty>
bool wait_while(ts_mqueue *mq, Empty empty, const qz_time *deadline) {
  // Tested again after every wake-up, because a broadcast wakes all waiters and another may have
  // taken the item first. After a time-out it is tested once more, so an item that arrived just
  // then is still returned.
  while (empty()) {
    if (!deadline) os_cond_wait(&mq->cond);
    else if (os_cond_wait_timeout(&mq->cond, *deadline) != ERROR_SUCCESS) return !empty();
  }
  return true;
}

void *pop_specific_waiting(ts_mqueue *mq, int queue, const qz_time *deadline) {
  os_cond_obtain(&mq->cond);
  bool ready = wait_while(mq, [&] { return dlist_empty(&mq->queues[queue]); }, deadline);
  void *item = ready ? pop_head(mq, queue) : nullptr;
  os_cond_release(&mq->cond);
  return item;
}

void *pop_waiting(ts_mqueue *mq, const qz_time *deadline) {
  os_cond_obtain(&mq->cond);
  // Any queue will do here, so the sum is tested instead of one queue.
  bool ready = wait_while(mq, [&] { return mq->total <= 0; }, deadline);
  void *item = ready ? ts_mqueue_pop_locked(mq) : nullptr;
  os_cond_release(&mq->cond);
  return item;
}
}  // namespace

error_code ts_mqueue_init(ts_mqueue *mq, int queue_count) {
  if (!mq || queue_count < 1 || queue_count > TS_MQUEUE_MAX) return ERROR_INVALID_ARGUMENT;
  // All slots are set up, not just the first queue_count. Weight 1 is plain round robin.
  for (int i = 0; i < TS_MQUEUE_MAX; i++) {
    dlist_init(&mq->queues[i]);
    mq->weights[i] = 1;
    mq->bounds[i] = 0;
  }
  mq->queue_count = queue_count;
  mq->current = mq->taken = mq->total = 0;
  os_cond_init(&mq->cond);
  return ERROR_SUCCESS;
}

void ts_mqueue_destroy(ts_mqueue *mq) { os_cond_destroy(&mq->cond); }

// weights must hold queue_count entries.
void ts_mqueue_set_rr_weights(ts_mqueue *mq, const int *weights) {
  os_cond_obtain(&mq->cond);
  for (int i = 0; i < mq->queue_count; i++) mq->weights[i] = weights[i];
  os_cond_release(&mq->cond);
}

void ts_mqueue_set_bounds(ts_mqueue *mq, const int *bounds) {
  os_cond_obtain(&mq->cond);
  for (int i = 0; i < mq->queue_count; i++) mq->bounds[i] = bounds[i];
  os_cond_release(&mq->cond);
}

// Wakes nobody: a caller that holds the lock must broadcast on cond itself if consumers may be
// waiting, as ts_mqueue_push_i does.
error_code ts_mqueue_push_locked_i(ts_mqueue *mq, int queue, void *item) {
  if (queue < 0 || queue >= mq->queue_count) return ERROR_INVALID_ARGUMENT;
  if (full(mq, queue)) return ERROR_TRY_AGAIN;
  dlist_push_back_i(&mq->queues[queue], item);
  mq->total++;
  return ERROR_SUCCESS;
}

error_code ts_mqueue_push_i(ts_mqueue *mq, int queue, void *item) {
  os_cond_obtain(&mq->cond);
  error_code e = ts_mqueue_push_locked_i(mq, queue, item);
  if (e == ERROR_SUCCESS) os_cond_broadcast(&mq->cond);
  os_cond_release(&mq->cond);
  return e;
}

error_code ts_mqueue_push_blocking_i(ts_mqueue *mq, int queue, void *item) {
  // queue_count is set by ts_mqueue_init and not changed afterwards, so it can be checked before
  // the lock is taken.
  if (queue < 0 || queue >= mq->queue_count) return ERROR_INVALID_ARGUMENT;
  os_cond_obtain(&mq->cond);
  while (full(mq, queue)) os_cond_wait(&mq->cond);
  dlist_push_back_i(&mq->queues[queue], item);
  mq->total++;
  os_cond_broadcast(&mq->cond);
  os_cond_release(&mq->cond);
  return ERROR_SUCCESS;
}

void *ts_mqueue_pop_locked(ts_mqueue *mq) {
  if (mq->total <= 0) return nullptr;
  // Ends because total above 0 means that some queue holds an item; were the two out of step, this
  // would spin for ever with the lock held. Moving on clears taken, so the next queue starts with
  // its full share.
  while (dlist_empty(&mq->queues[mq->current])) {
    mq->taken = 0;
    mq->current = (mq->current + 1) % mq->queue_count;
  }
  void *item = pop_head(mq, mq->current);
  mq->taken++;
  int weight = mq->weights[mq->current];
  // With weight 2 the second item in a row ends the turn. With weight 0 the turn ends only in the
  // loop above, once the queue is empty.
  if (weight != 0 && mq->taken >= weight) {
    mq->taken = 0;
    mq->current = (mq->current + 1) % mq->queue_count;
  }
  return item;
}

void *ts_mqueue_pop(ts_mqueue *mq) {
  os_cond_obtain(&mq->cond);
  void *item = ts_mqueue_pop_locked(mq);
  os_cond_release(&mq->cond);
  return item;
}

void *ts_mqueue_pop_blocking(ts_mqueue *mq) { return pop_waiting(mq, nullptr); }

void *ts_mqueue_pop_blocking_timeout(ts_mqueue *mq, qz_dur duration) {
  // Fixed before the lock is taken, so time spent getting the lock counts against the duration.
  qz_time deadline = time_internal_clock() + duration;
  return pop_waiting(mq, &deadline);
}

void *ts_mqueue_pop_specific(ts_mqueue *mq, int queue) {
  if (queue < 0 || queue >= mq->queue_count) return nullptr;
  os_cond_obtain(&mq->cond);
  // Leaves current and taken alone: a pop from a named queue does not use up its round robin
  // share.
  void *item = pop_head(mq, queue);
  os_cond_release(&mq->cond);
  return item;
}

void *ts_mqueue_pop_specific_locked(ts_mqueue *mq, int queue) {
  if (queue < 0 || queue >= mq->queue_count) return nullptr;
  return pop_head(mq, queue);
}

void *ts_mqueue_pop_specific_blocking(ts_mqueue *mq, int queue) {
  if (queue < 0 || queue >= mq->queue_count) return nullptr;
  return pop_specific_waiting(mq, queue, nullptr);
}

void *ts_mqueue_pop_specific_blocking_timeout(ts_mqueue *mq, int queue, qz_dur duration) {
  if (queue < 0 || queue >= mq->queue_count) return nullptr;
  qz_time deadline = time_internal_clock() + duration;
  return pop_specific_waiting(mq, queue, &deadline);
}
