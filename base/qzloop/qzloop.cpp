/*
 * Runs a thread's event loop: each step polls the back end for ready descriptors, waiting no
 * longer than the next timer allows, and then fires the timers that are due. Deferred callbacks
 * take the timer path too, since scheduling one takes a record from the loop's fixed pool, queues
 * it and arms a zero-delay timer that drains the queue. Keys live in a process-wide registry under
 * key_lock, and each loop holds its own value for a key in its values array, which grows when a
 * key is next used. Destroying a loop runs the values' destructors while its back end is still
 * open.
 */
#include "base/qzloop/qzloop.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/os_exit.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop_internal.h"

namespace {

// Process-wide key registry. Constant-initialised: keys may be made from
// start-up registrations.
os_lock key_lock;
qzloop_key **key_array;
int key_capacity;
int key_count;
int key_search_start;
bool key_exit_handler_set;

// Runs at process exit. Capacity and count go back to zero with the array, so the bounds check in
// qzloop_destroy skips the freed array and a later qzloop_key_create allocates a new one.
void key_registry_free(void *) {
  os_lock_obtain(&key_lock);
  small_free(key_array);
  key_array = nullptr;
  key_capacity = 0;
  key_count = 0;
  key_search_start = 0;
  os_lock_release(&key_lock);
}

// The three generic operations only keep a list and the interest field, with no kernel behind
// them. qzloop_create installs them first and qzloop_platform_init then replaces them.
error_code generic_register(qzloop *loop, qzloop_waitable *w) {
  dlist_push_back_i(&loop->waitables, &w->link);
  return ERROR_SUCCESS;
}

error_code generic_modify(qzloop *, qzloop_waitable *w, int interest) {
  w->interest = interest;
  return ERROR_SUCCESS;
}

error_code generic_unregister(qzloop *loop, qzloop_waitable *w) {
  dlist_remove_i(&loop->waitables, &w->link);
  return ERROR_SUCCESS;
}

qz_time default_time(qzloop *) { return time_internal_clock(); }

// Drains only what was queued when it started: the tail is noted first, so a callback that
// schedules another leaves it to a later firing. With A and B queued and A scheduling C, this pass
// ends after B.
void run_callbacks(qzloop_timer *, void *arg) {
  qzloop *loop = static_cast<qzloop *>(arg);
  if (dlist_empty(&loop->callbacks)) return;
  dlist_node *last = loop->callbacks.tail;
  for (;;) {
    auto *l = static_cast<dlist_node *>(dlist_pop_front(&loop->callbacks));
    if (!l) break;
    auto *r = reinterpret_cast<qzloop_callback_record *>(l);
    r->fn(r->arg);
    // The record returns to the pool only after its function has run, so `last` cannot be reused
    // for a new callback before the loop reaches it.
    r->link.next = reinterpret_cast<dlist_node *>(loop->free_records);
    loop->free_records = r;
    if (l == last) break;
  }
}

// Grows a loop's value array to the registry's capacity.
error_code values_resize(qzloop *loop) {
  // Only the capacity needs key_lock; the values array is touched by the loop's own thread alone.
  os_lock_obtain(&key_lock);
  int capacity = key_capacity;
  os_lock_release(&key_lock);
  if (loop->values_length >= capacity) return ERROR_SUCCESS;
  void **v = static_cast<void **>(small_alloc(sizeof(void *) * capacity));
  if (!v) return ERROR_OUT_OF_MEMORY;
  // Slots beyond the old length must read as null, because null stands for a value that was never
  // set.
  memset(v, 0, sizeof(void *) * capacity);
  if (loop->values) memcpy(v, loop->values, sizeof(void *) * loop->values_length);
  small_free(loop->values);
  loop->values = v;
  loop->values_length = capacity;
  return ERROR_SUCCESS;
}

// Returns -1 when no timer is scheduled and 0 when the first is overdue. Otherwise one is added,
// so 7 gives 8, and a fraction lost in the conversion cannot end the wait just before the expiry.
int64_t timer_wait_ms(qzloop *loop) {
  const qzloop_timer *t = qzloop_timers_first(loop);
  if (!t) return -1;
  int64_t ms = qz_dur_to_ms(t->expiry - qzloop_now(loop));
  return ms < 0 ? 0 : ms + 1;
}

}  // namespace

// With no poll and no destroy here, qzloop_step_ext and qzloop_destroy test those two slots before
// calling them.
const qzloop_vtable qzloop_default_vtable = {generic_register, generic_modify, generic_unregister, nullptr,
                                             nullptr};

error_code qzloop_create(qzloop **loop) {
  *loop = static_cast<qzloop *>(small_alloc(sizeof(qzloop)));
  QZ_ASSERT(*loop);
  qzloop *l = *loop;
  memset(static_cast<void *>(l), 0, sizeof(qzloop));
  qzloop_timers_init(l);
  dlist_init(&l->waitables);
  dlist_init(&l->callbacks);
  // Filled from the end, so records[0] is at the head of the free chain. The memset above has
  // already made free_records null, which ends the chain.
  for (int i = QZLOOP_CALLBACK_RECORDS - 1; i >= 0; i--) {
    l->records[i].link.next = reinterpret_cast<dlist_node *>(l->free_records);
    l->free_records = &l->records[i];
  }
  qzloop_timer_create(l, "qzloop-callbacks", &l->callback_timer);
  l->time_function = default_time;
  l->ops = qzloop_default_vtable;
  l->kqueue_fd = -1;
  // The kernel descriptor is opened before the platform operations are installed, so a failure
  // here leaves only memory to release and gives the caller a null loop.
  if (!qzloop_platform_open(l)) {
    QZ_ERROR(DEBUG_BASE, "kqueue() failed: %m");
    small_free(l);
    *loop = nullptr;
    return ERROR_UNKNOWN;
  }
  qzloop_platform_init(l);
  os_lock_obtain(&key_lock);
  // The flag is tested under key_lock so that loops created on several threads register one exit
  // handler between them.
  if (!key_exit_handler_set) {
    key_exit_handler_set = true;
    os_on_exit(key_registry_free, nullptr);
  }
  os_lock_release(&key_lock);
  return ERROR_SUCCESS;
}

error_code qzloop_destroy(qzloop *loop) {
  // Sockets closed just before their loop would otherwise keep their
  // descriptors and memory for good, so the deferred destroys of the
  // system's own sockets, which finish at once, run here. A stack socket or a
  // secure stream ends over later steps that will not come, and other
  // callbacks may name what their owner already freed: those are dropped.
  for (int round = 0; round < QZLOOP_CALLBACK_RECORDS && !dlist_empty(&loop->callbacks); round++) {
    dlist_node *last = loop->callbacks.tail;
    for (;;) {
      auto *l = static_cast<dlist_node *>(dlist_pop_front(&loop->callbacks));
      if (!l) break;
      auto *r = reinterpret_cast<qzloop_callback_record *>(l);
      if (qzloop_callback_is_deferred_destroy(r->fn, r->arg)) r->fn(r->arg);
      r->link.next = reinterpret_cast<dlist_node *>(loop->free_records);
      loop->free_records = r;
      if (l == last) break;
    }
  }
  // Destructors run before ops.destroy because one may still need the back end: the DNS resolver's
  // unregisters its sync event from this loop.
  for (int i = 0; i < loop->values_length; i++) {
    if (!loop->values[i]) continue;
    void (*destructor)(void *) = nullptr;
    os_lock_obtain(&key_lock);
    // The lock covers only the lookup, so a destructor that calls the key functions does not take
    // key_lock twice. A value whose key was deleted finds a null entry and gets no destructor
    // call.
    if (i < key_capacity && key_array[i]) destructor = key_array[i]->destructor;
    os_lock_release(&key_lock);
    if (destructor) destructor(loop->values[i]);
  }
  small_free(loop->values);
  loop->values = nullptr;
  qzloop_timer_destroy(&loop->callback_timer);
  if (loop->ops.destroy) loop->ops.destroy(loop);
  small_free(loop);
  return ERROR_SUCCESS;
}

qz_time qzloop_now(qzloop *loop) { return loop->time_function(loop); }

error_code qzloop_step_ext(qzloop *loop, int64_t max_wait_ms, bool *did_work) {
  int64_t wait = timer_wait_ms(loop);
  // The shorter limit wins, and a negative one means no limit. A timer wait of 8 with a maximum of
  // 3 gives 3, a maximum of -1 leaves 8, and -1 on both sides waits until a descriptor is ready.
  if (max_wait_ms >= 0 && (wait < 0 || max_wait_ms < wait)) wait = max_wait_ms;
  bool polled = loop->ops.poll ? loop->ops.poll(loop, wait) : false;
  // The clock is read again after the poll, so timers that came due during the wait fire in this
  // same step.
  bool fired = qzloop_timers_advance(loop, qzloop_now(loop));
  if (did_work) *did_work = polled || fired;
  return ERROR_SUCCESS;
}

error_code qzloop_step(qzloop *loop, int64_t max_wait_ms) { return qzloop_step_ext(loop, max_wait_ms, nullptr); }

error_code qzloop_run_until(qzloop *loop, qz_time deadline) {
  // Steps at least once, even when the deadline has already passed. The deadline is measured on
  // time_internal_clock, not on a clock set through qzloop_set_time_function.
  do {
    qz_dur left = deadline - time_internal_clock();
    qzloop_step(loop, left <= 0 ? 0 : qz_dur_to_ms(left) + 1);
  } while (time_internal_clock() < deadline);
  return ERROR_SUCCESS;
}

void qzloop_run_forever(qzloop *loop) {
  for (;;) qzloop_step(loop, -1);
}

// Steps without waiting until one step finds nothing to do. The idle step is not counted: three
// busy steps and then an idle one report 3, while reaching the limit reports max_steps.
error_code qzloop_run_outstanding(qzloop *loop, int max_steps, int *steps) {
  for (int i = 0; i < max_steps; i++) {
    bool did = false;
    qzloop_step_ext(loop, 0, &did);
    if (!did) {
      if (steps) *steps = i;
      return ERROR_SUCCESS;
    }
  }
  if (steps) *steps = max_steps;
  return ERROR_SUCCESS;
}

// Gives an absolute time on the loop's clock, not a remaining duration.
error_code qzloop_get_next_wait(qzloop *loop, qz_time *when) {
  const qzloop_timer *first = qzloop_timers_first(loop);
  if (!first) {
    *when = 0;
    return ERROR_NO_DATA;
  }
  *when = first->expiry;
  return ERROR_SUCCESS;
}

error_code qzloop_set_time_function(qzloop *loop, qzloop_time_function fn) {
  loop->time_function = fn;
  return ERROR_SUCCESS;
}

error_code qzloop_set_next_wait_changed_callback(qzloop *loop, qzloop_next_wait_changed_callback fn,
                                                 void *arg) {
  loop->next_wait_changed = fn;
  loop->next_wait_changed_arg = arg;
  return ERROR_SUCCESS;
}

error_code qzloop_callback_schedule(qzloop *loop, qzloop_callback_function fn, void *arg) {
  qzloop_callback_record *r = loop->free_records;
  // The pool does not grow: once all QZLOOP_CALLBACK_RECORDS records are queued or running,
  // nothing is queued and the caller must handle the error.
  if (!r) return ERROR_OUT_OF_MEMORY;
  loop->free_records = reinterpret_cast<qzloop_callback_record *>(r->link.next);
  r->fn = fn;
  r->arg = arg;
  dlist_push_back_i(&loop->callbacks, &r->link);
  return qzloop_timer_schedule_rel(&loop->callback_timer, 0, run_callbacks, loop);
}

error_code qzloop_waitable_register(qzloop *loop, int64_t descriptor, int enabled, int interest,
                                    qzloop_waitable_callback callback, void *arg, qzloop_waitable *waitable) {
  // The fields are set before the back end is called, because it reads them from the waitable. The
  // epoll back end also keeps the waitable's address, so it must stay in place until it is
  // unregistered.
  waitable->descriptor = descriptor;
  waitable->enabled = enabled;
  waitable->arg = arg;
  waitable->interest = interest;
  waitable->callback = callback;
  return loop->ops.waitable_register(loop, waitable);
}

// Interest must be changed through here and not in the field, since the epoll back end compares
// the old value with the new one to choose its operation.
error_code qzloop_waitable_modify(qzloop *loop, qzloop_waitable *waitable, int interest) {
  return loop->ops.waitable_modify(loop, waitable, interest);
}

error_code qzloop_waitable_unregister(qzloop *loop, qzloop_waitable *waitable) {
  return loop->ops.waitable_unregister(loop, waitable);
}

int qzloop_get_kqueue_fd(qzloop *loop) { return loop->kqueue_fd; }

// The registry stores the key's address, so the key must outlive its registration.
error_code qzloop_key_create(qzloop_key *key, void (*destructor)(void *value)) {
  os_lock_obtain(&key_lock);
  int slot = -1;
  if (key_count >= key_capacity) {
    int capacity = key_capacity ? key_capacity * 2 : 16;
    auto **a = static_cast<qzloop_key **>(small_alloc(sizeof(qzloop_key *) * capacity));
    QZ_ASSERT(a);
    memset(a, 0, sizeof(qzloop_key *) * capacity);
    if (key_array) memcpy(a, key_array, sizeof(qzloop_key *) * key_capacity);
    small_free(key_array);
    key_array = a;
    // The old slots were all counted as taken, so the first new one is used: growing from 16 to 32
    // gives slot 16.
    slot = key_capacity;
    key_capacity = capacity;
  } else {
    for (int i = 0; i < key_capacity; i++) {
      // The search resumes after the last slot given out and wraps round: with capacity 16 and a
      // start of 16, the first slot tried is 0.
      int s = (key_search_start + i) % key_capacity;
      if (!key_array[s]) {
        slot = s;
        break;
      }
    }
  }
  key_count++;
  key_search_start = slot + 1;
  key_array[slot] = key;
  key->slot = slot;
  key->destructor = destructor;
  os_lock_release(&key_lock);
  return ERROR_SUCCESS;
}

error_code qzloop_key_delete(qzloop_key *key) {
  os_lock_obtain(&key_lock);
  // The pointer comparison makes a repeated delete harmless when the slot has since gone to
  // another key.
  if (key->slot >= 0 && key->slot < key_capacity && key_array[key->slot] == key) {
    key_array[key->slot] = nullptr;
  }
  os_lock_release(&key_lock);
  return ERROR_SUCCESS;
}

// Replaces the slot's value without calling the destructor on the old one, which stays with the
// caller.
error_code qzloop_key_set(qzloop *loop, qzloop_key *key, void *value) {
  error_code err = values_resize(loop);
  if (err) return err;
  if (key->slot < 0 || key->slot >= loop->values_length) return ERROR_INVALID_ARGUMENT;
  loop->values[key->slot] = value;
  return ERROR_SUCCESS;
}

// A key that was never set on this loop gives null with success.
error_code qzloop_key_get(qzloop *loop, qzloop_key *key, void **value) {
  error_code err = values_resize(loop);
  if (err) return err;
  if (key->slot < 0 || key->slot >= loop->values_length) return ERROR_INVALID_ARGUMENT;
  *value = loop->values[key->slot];
  return ERROR_SUCCESS;
}
