#include "base/qzc/ds/ts_queue.h"

namespace {
void *pop_locked(ts_queue *queue) {
  void *item = slist_pop_front(&queue->list);
  if (item && queue->on_pop) queue->on_pop(queue);
  return item;
}

// Waits for an item until one absolute deadline, so wake-ups that find the
// queue empty do not stretch the wait. Returns with the lock held.
bool wait_for_item(ts_queue *queue, qz_dur duration) {
  qz_time deadline = time_internal_clock() + duration;
  while (slist_empty(&queue->list)) {
    if (os_cond_wait_timeout(&queue->cond, deadline) != ERROR_SUCCESS) return !slist_empty(&queue->list);
  }
  return true;
}

void push_locked(ts_queue *queue, void *item, bool front) {
  os_cond_obtain(&queue->cond);
  if (queue->on_push) queue->on_push(queue);
  if (front) slist_push_front_i(&queue->list, item);
  else slist_push_back_i(&queue->list, item);
  os_cond_signal(&queue->cond);
  os_cond_release(&queue->cond);
}
}  // namespace

error_code ts_queue_init(ts_queue *queue, void *region, size_t item_size, size_t region_size) {
  slist_init(&queue->list);
  os_cond_init(&queue->cond);
  os_cond_init(&queue->pool_cond);
  freelist_init_i(&queue->pool, region, item_size, 8, region_size);
  queue->bind = nullptr;
  queue->on_destroy = queue->on_push = queue->on_pop = nullptr;
  queue->hook_data = nullptr;
  queue->reserved[0] = queue->reserved[1] = queue->reserved[2] = nullptr;
  return ERROR_SUCCESS;
}

void ts_queue_destroy(ts_queue *queue) {
  if (queue->on_destroy) queue->on_destroy(queue);
  os_cond_destroy(&queue->cond);
  os_cond_destroy(&queue->pool_cond);
}

void ts_queue_push_i(ts_queue *queue, void *item) { push_locked(queue, item, false); }

void ts_queue_insert_front_i(ts_queue *queue, void *item) { push_locked(queue, item, true); }

void *ts_queue_pop(ts_queue *queue) {
  os_cond_obtain(&queue->cond);
  void *item = pop_locked(queue);
  os_cond_release(&queue->cond);
  return item;
}

void *ts_queue_pop_blocking(ts_queue *queue) {
  os_cond_obtain(&queue->cond);
  while (slist_empty(&queue->list)) os_cond_wait(&queue->cond);
  void *item = pop_locked(queue);
  os_cond_release(&queue->cond);
  return item;
}

void *ts_queue_pop_blocking_timeout(ts_queue *queue, qz_dur duration) {
  os_cond_obtain(&queue->cond);
  void *item = wait_for_item(queue, duration) ? pop_locked(queue) : nullptr;
  os_cond_release(&queue->cond);
  return item;
}

void *ts_queue_peek_blocking_timeout(ts_queue *queue, qz_dur duration) {
  os_cond_obtain(&queue->cond);
  void *item = wait_for_item(queue, duration) ? slist_head(&queue->list) : nullptr;
  // A push wakes one waiter; a peeker leaves the item queued, so it passes the
  // wake-up on, or a popper waiting beside it would sleep with an item queued.
  if (item) os_cond_signal(&queue->cond);
  os_cond_release(&queue->cond);
  return item;
}
