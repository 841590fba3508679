/*
 * Connects a thread-safe queue to a loop through a sync event. The event is signalled when an item
 * enters an empty queue and reset when the last one leaves, so it stays set while items wait. Each
 * wakeup drains up to the limit, and leftovers bring the loop back for another round.
 */
#include "base/qzloop/qzloop_queue.h"

namespace {

qzloop_queue_registration *registration_of(ts_queue *q) {
  return static_cast<qzloop_queue_registration *>(q->hook_data);
}

// Both hooks run under the queue's lock.
void on_push(ts_queue *q) {
  if (slist_empty(&q->list)) qzloop_sync_event_signal(&registration_of(q)->event);
}

void on_pop(ts_queue *q) {
  if (slist_empty(&q->list)) qzloop_sync_event_reset(&registration_of(q)->event);
}

void on_destroy(ts_queue *) {}

void drain(qzloop_sync_event_waitable *, void *arg) {
  auto *r = static_cast<qzloop_queue_registration *>(arg);
  for (int n = 0; r->max_per_wakeup <= 0 || n < r->max_per_wakeup; n++) {
    void *item = ts_queue_pop(r->queue);
    if (!item) return;
    // The item returns to the pool after the callback, which therefore must not keep a pointer to
    // it.
    r->callback(item, r->arg);
    os_cond_obtain(&r->queue->pool_cond);
    freelist_free_i(&r->queue->pool, item);
    os_cond_signal(&r->queue->pool_cond);
    os_cond_release(&r->queue->pool_cond);
  }
}

}  // namespace

error_code qzloop_queue_register(qzloop *loop, ts_queue *queue, int max_per_wakeup, qzloop_queue_callback callback,
                                 void *arg, qzloop_queue_registration *r) {
  r->queue = queue;
  r->max_per_wakeup = max_per_wakeup;
  r->callback = callback;
  r->arg = arg;
  // Registered before the hooks are installed, so a push from another thread finds a usable event.
  // The queue and the event keep pointers to r, so it must stay in place until unregistered.
  error_code err = qzloop_sync_event_register(loop, drain, r, &r->event);
  if (err) return err;
  os_cond_obtain(&queue->cond);
  if (queue->bind || queue->on_push || queue->on_pop || queue->on_destroy) {
    os_cond_release(&queue->cond);
    qzloop_sync_event_unregister(loop, &r->event);
    return ERROR_ALREADY_EXISTS;
  }
  queue->bind = r;
  queue->on_destroy = on_destroy;
  queue->on_push = on_push;
  queue->on_pop = on_pop;
  queue->hook_data = r;
  // Items pushed before the binding are waiting already.
  if (!slist_empty(&queue->list)) qzloop_sync_event_signal(&r->event);
  os_cond_release(&queue->cond);
  return ERROR_SUCCESS;
}

error_code qzloop_queue_unregister(qzloop *loop, qzloop_queue_registration *r) {
  ts_queue *queue = r->queue;
  // The hooks go first, under the lock, so that no push can signal the event once it is
  // unregistered.
  os_cond_obtain(&queue->cond);
  queue->bind = nullptr;
  queue->on_destroy = queue->on_push = queue->on_pop = nullptr;
  queue->hook_data = nullptr;
  os_cond_release(&queue->cond);
  return qzloop_sync_event_unregister(loop, &r->event);
}
