#include "base/qzloop/qzloop_timer.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_internal.h"

#define CHECK_MAGIC(t)                                                                                 \
  QZ_ASSERT((t)->magic == QZLOOP_TIMER_MAGIC, "Invalid magic on timer; not created? Got %llx, expected %llx", \
            static_cast<unsigned long long>((t)->magic), static_cast<unsigned long long>(QZLOOP_TIMER_MAGIC))

namespace {

qzloop_timer *as_timer(dlist_node *l) { return reinterpret_cast<qzloop_timer *>(l); }

void notify_first_changed(qzloop *loop) {
  if (loop->next_wait_changed) loop->next_wait_changed(loop->next_wait_changed_arg);
}

void insert_sorted(qzloop *loop, qzloop_timer *t) {
  t->order = loop->timer_order++;
  dlist *run = &loop->timers;
  if (!run->tail || as_timer(run->tail)->expiry <= t->expiry) {
    dlist_push_back_i(run, &t->link);
    t->in_heap = false;
  } else {
    qzloop_timer_heap_insert(&loop->timer_heap, t);
    t->in_heap = true;
  }
  if (qzloop_timers_first(loop) == t) notify_first_changed(loop);
}

// Takes a scheduled timer out of whichever structure holds it.
void unlink_scheduled(qzloop *loop, qzloop_timer *t) {
  if (!t->in_heap) {
    dlist_remove_i(&loop->timers, &t->link);
    return;
  }
  qzloop_timer_heap_remove(&loop->timer_heap, t);
  t->in_heap = false;
}

void insert(qzloop_timer *t) {
  qzloop *loop = t->loop;
  if (t->in_callback || loop->advancing) {
    dlist_push_back_i(&loop->pending_timers, &t->link);
    t->pending = true;
    return;
  }
  insert_sorted(loop, t);
}

}  // namespace

void qzloop_timers_init(qzloop *loop) {
  dlist_init(&loop->timers);
  dlist_init(&loop->pending_timers);
  qzloop_timer_heap_init(&loop->timer_heap);
  loop->timer_order = 0;
}

qzloop_timer *qzloop_timers_first(const qzloop *loop) {
  qzloop_timer *run_first = loop->timers.head ? as_timer(loop->timers.head) : nullptr;
  qzloop_timer *heap_first = loop->timer_heap.root;
  if (!heap_first) return run_first;
  if (!run_first) return heap_first;
  return qzloop_timer_fires_before(run_first, heap_first) ? run_first : heap_first;
}

error_code qzloop_timer_create(qzloop *loop, const char *name, qzloop_timer *timer) {
  QZ_ASSERT(timer->magic != QZLOOP_TIMER_MAGIC, "Timer magic test on creation failed. Is the timer already created?");
  memset(static_cast<void *>(timer), 0, sizeof(*timer));
  timer->magic = QZLOOP_TIMER_MAGIC;
  timer->loop = loop;
  timer->interval = -1;
  strncpy(timer->name, name ? name : "", sizeof(timer->name) - 1);
  return ERROR_SUCCESS;
}

error_code qzloop_timer_schedule_abs(qzloop_timer *timer, qz_time when, qzloop_timer_callback fn, void *arg) {
  CHECK_MAGIC(timer);
  qzloop_timer_cancel(timer);
  timer->callback = fn;
  timer->arg = arg;
  timer->expiry = when;
  timer->scheduled = true;
  insert(timer);
  return ERROR_SUCCESS;
}

error_code qzloop_timer_schedule_rel(qzloop_timer *timer, qz_dur delay, qzloop_timer_callback fn, void *arg) {
  CHECK_MAGIC(timer);
  return qzloop_timer_schedule_abs(timer, qzloop_now(timer->loop) + delay, fn, arg);
}

error_code qzloop_timer_schedule_interval(qzloop_timer *timer, qz_dur period, qzloop_timer_callback fn,
                                          void *arg) {
  CHECK_MAGIC(timer);
  qzloop_timer_schedule_abs(timer, qzloop_now(timer->loop) + period, fn, arg);
  timer->interval = period;
  return ERROR_SUCCESS;
}

error_code qzloop_timer_cancel(qzloop_timer *timer) {
  CHECK_MAGIC(timer);
  qzloop *loop = timer->loop;
  if (!timer->scheduled && !timer->in_callback) return ERROR_SUCCESS;
  if (timer->scheduled) {
    if (timer->pending) {
      dlist_remove_i(&loop->pending_timers, &timer->link);
      timer->pending = false;
    } else {
      bool was_first = qzloop_timers_first(loop) == timer;
      unlink_scheduled(loop, timer);
      if (was_first) notify_first_changed(loop);
    }
    timer->scheduled = false;
  }
  timer->expiry = 0;
  timer->interval = -1;
  timer->callback = nullptr;
  timer->arg = nullptr;
  return ERROR_SUCCESS;
}

error_code qzloop_timer_destroy(qzloop_timer *timer) {
  CHECK_MAGIC(timer);
  qzloop_timer_cancel(timer);
  if (timer->in_callback && timer->destroyed) *timer->destroyed = true;
  memset(static_cast<void *>(timer), 0, sizeof(*timer));
  return ERROR_SUCCESS;
}

bool qzloop_timer_is_scheduled(const qzloop_timer *timer) { return timer->scheduled; }

bool qzloop_timers_advance(qzloop *loop, qz_time now) {
  bool fired = false;
  loop->advancing = true;
  qzloop_timer *t;
  while ((t = qzloop_timers_first(loop)) && t->expiry <= now) {
    bool destroyed = false;
    unlink_scheduled(loop, t);
    t->scheduled = false;
    t->in_callback = true;
    t->destroyed = &destroyed;
    fired = true;
    t->callback(t, t->arg);
    if (destroyed) continue;
    if (!t->scheduled && t->interval > 0) {
      qz_time next = t->expiry + t->interval;
      t->expiry = next > now ? next : now;
      insert(t);
      t->scheduled = true;
    }
    t->in_callback = false;
    t->destroyed = nullptr;
  }
  loop->advancing = false;
  while (auto *l = static_cast<dlist_node *>(dlist_pop_front(&loop->pending_timers))) {
    as_timer(l)->pending = false;
    insert_sorted(loop, as_timer(l));
  }
  return fired;
}

namespace {

void dump_timer(const qzloop_timer *t) {
  bool reoccur = t->interval >= 0;
  qz_dur interval = reoccur ? t->interval : 0;
  QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_ERROR, "Timer: '%s' next %p{qz_dur} cb %p arg %p %s %p{qz_dur}", t->name,
         static_cast<const void *>(&t->expiry), reinterpret_cast<void *>(t->callback), t->arg,
         reoccur ? "reoccur =" : "oneshot", static_cast<const void *>(&interval));
}

}  // namespace

void qzloop_timers_debug_dump(qzloop *loop) {
  QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_ERROR, "Timers: %3d ----------------",
         static_cast<int>(loop->timers.count + loop->timer_heap.count));
  for (dlist_node *l = loop->timers.head; l; l = l->next) dump_timer(as_timer(l));
  // The heap in its own order, walked through the parent links.
  qzloop_timer *n = loop->timer_heap.root;
  while (n) {
    dump_timer(n);
    if (n->heap_left) {
      n = n->heap_left;
      continue;
    }
    while (n->heap_parent && (n->heap_parent->heap_right == n || !n->heap_parent->heap_right)) n = n->heap_parent;
    n = n->heap_parent ? n->heap_parent->heap_right : nullptr;
  }
  QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_ERROR, "----------------------------");
}

error_code qzloop_timer_schedule_DEPRECATED(qzloop *loop, int type, qz_dur delay, qzloop_timer_callback fn,
                                            void *arg, qzloop_timer_handle *handle) {
  if (!handle->created || handle->timer.magic != QZLOOP_TIMER_MAGIC) {
    handle->timer.magic = 0;
    qzloop_timer_create(loop, "deprecated", &handle->timer);
    handle->created = true;
  }
  if (type == QZLOOP_TIMER_PERIODIC) return qzloop_timer_schedule_interval(&handle->timer, delay, fn, arg);
  if (type == QZLOOP_TIMER_ONESHOT) return qzloop_timer_schedule_rel(&handle->timer, delay, fn, arg);
  return ERROR_INVALID_ARGUMENT;
}

error_code qzloop_timer_reschedule_DEPRECATED(qzloop *, qzloop_timer_handle *handle, qz_dur delay) {
  if (!handle->created || !handle->timer.scheduled) return ERROR_INVALID_ARGUMENT;
  qzloop_timer *t = &handle->timer;
  qzloop_timer_callback fn = t->callback;
  void *arg = t->arg;
  if (t->interval <= 0) return qzloop_timer_schedule_rel(t, delay, fn, arg);
  return qzloop_timer_schedule_interval(t, delay, fn, arg);
}

bool qzloop_timer_is_scheduled_DEPRECATED(const qzloop_timer_handle *handle) {
  return handle && handle->created && handle->timer.scheduled;
}

error_code qzloop_timer_cancel_DEPRECATED(qzloop *, qzloop_timer_handle *handle) {
  if (!handle->created) return ERROR_INVALID_ARGUMENT;
  qzloop_timer_destroy(&handle->timer);
  handle->created = false;
  return ERROR_SUCCESS;
}
