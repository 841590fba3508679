/*
 * Runs the process's single event loop, with a message queue and a periodic timer attached to it.
 * ploop_create must come first; ploop_init then starts the timer, and each tick calls the step
 * function and after it the draw function. The posting functions pack their values into a message
 * and queue it, and listeners run later, when the loop is stepped. All state is file-level, so
 * there is one loop at a time, and ploop_destroy resets it so that another can be created.
 */
#include "phone/common/ploop/ploop.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/ploop/core_exit.h"
#include "phone/common/watchdog/watchdog.h"

namespace {

qzloop *ploop;
qzloop_message_queue ploop_message_queue;
// The queue is a plain object with no null state, so this flag tells ploop_destroy whether there
// is one to destroy.
bool queue_created;
qzloop_timer_handle ploop_step_timer;
ploop_func step_func;
ploop_func draw_func;

constexpr int QUEUE_ENTRIES = 100;

// core_exit does not return, so a finishing step is never followed by a draw. Any other return
// value carries on, and either function may be null.
void ploop_step(qzloop_timer *, void *) {
  if (step_func && step_func() == PLOOP_STEP_FINISHED) {
    watchdog_disable("Closing GUI");
    core_exit(0);
  }
  if (draw_func) draw_func();
}

// A nonzero word 1 selects 16 ms, about 62 ticks a second; zero selects 100 ms, or 10 ticks. A
// message delivered before ploop_init has made the timer is dropped, and the timer then starts at
// 100 ms.
void window_showing(qzloop_message *m, void *) {
  if (!ploop_step_timer.created) return;
  qzloop_timer_reschedule_DEPRECATED(ploop, &ploop_step_timer, qz_dur_from_ms(m->word1 ? 16 : 100));
}

void post(const qzloop_message *m) {
  error_code err = qzloop_message_post(&ploop_message_queue, m);
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_message_post: %p{error}", &err);
}

void free_copy(qzloop_message *m) { small_free(reinterpret_cast<void *>(m->word1)); }

// Carries the caller's callback through the queue's single argument, along with the slot needed to
// stop listening.
struct oneshot {
  qzloop_message_callback callback;
  void *arg;
  int slot;
};

// The record is freed last because unlisten still needs its slot. Unlistening inside the delivery
// keeps a second message already waiting from reaching the callback.
void oneshot_dispatch(qzloop_message *m, void *arg) {
  auto *o = static_cast<oneshot *>(arg);
  o->callback(m, o->arg);
  error_code err = qzloop_message_unlisten(&ploop_message_queue, o->slot);
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_message_unlisten: %p{error}", &err);
  small_free(o);
}

}  // namespace

error_code ploop_create() {
  error_code err = qzloop_create(&ploop);
  if (err != ERROR_SUCCESS) return err;
  err = qzloop_message_queue_create(ploop, QUEUE_ENTRIES, 0, &ploop_message_queue);
  // Undoes the loop as well, so a failed create leaves ploop_get returning null.
  if (err != ERROR_SUCCESS) {
    qzloop_destroy(ploop);
    ploop = nullptr;
    return err;
  }
  queue_created = true;
  ploop_message_listen_simple(PMSG_WINDOW_SHOWING_STATE, window_showing, nullptr);
  QZ_INFO(DEBUG_PLOOP, "Ploop created successfully");
  return ERROR_SUCCESS;
}

error_code ploop_init(ploop_func step, ploop_func draw) {
  // Both functions are set before the timer is scheduled, so the first tick finds them.
  step_func = step;
  draw_func = draw;
  return qzloop_timer_schedule_DEPRECATED(ploop, QZLOOP_TIMER_PERIODIC, qz_dur_from_ms(100), ploop_step, nullptr,
                                          &ploop_step_timer);
}

void ploop_run_forever() { qzloop_run_forever(ploop); }

void ploop_next() { qzloop_step(ploop, 0); }

void ploop_until(qz_time deadline) {
  const qz_dur ms = qz_dur_from_ms(1);
  for (;;) {
    // The extra millisecond keeps the loop from returning early. With 20 ms to go the first wait
    // is at most 21 ms; a deadline already a millisecond or more past returns without a step.
    qz_dur left = deadline + ms - time_internal_clock();
    if (left <= 0) return;
    qzloop_step(ploop, qz_dur_to_ms(left));
  }
}

// The timer and queue are attached to the loop, so they go before it. Each part is checked first,
// which makes this harmless after a failed create or a second call.
void ploop_destroy() {
  if (ploop_step_timer.created) qzloop_timer_cancel_DEPRECATED(ploop, &ploop_step_timer);
  memset(&ploop_step_timer, 0, sizeof ploop_step_timer);
  if (queue_created) qzloop_message_queue_destroy(&ploop_message_queue);
  queue_created = false;
  if (ploop) qzloop_destroy(ploop);
  ploop = nullptr;
  step_func = nullptr;
  draw_func = nullptr;
}

qzloop *ploop_get() { return ploop; }

qzloop_message_queue *ploop_message_queue_get() { return &ploop_message_queue; }

void ploop_message_post_empty(uint32_t id) {
  qzloop_message m = {id, 0, 0, 0, nullptr};
  post(&m);
}

void ploop_message_post_i(uint32_t id, int64_t value) {
  // A negative value survives the cast on a 64-bit platform: a listener gets -2 back by casting
  // word 1 to int64_t.
  qzloop_message m = {id, static_cast<uintptr_t>(value), 0, 0, nullptr};
  post(&m);
}

void ploop_message_post_ii(uint32_t id, int64_t value, void *pointer) {
  qzloop_message m = {id, static_cast<uintptr_t>(value), reinterpret_cast<uintptr_t>(pointer), 0, nullptr};
  post(&m);
}

// Only the address is queued and no free function is set, so the object must live until delivery
// and remains the caller's to release.
void ploop_message_post_p(uint32_t id, void *pointer) {
  qzloop_message m = {id, reinterpret_cast<uintptr_t>(pointer), 0, 0, nullptr};
  post(&m);
}

void ploop_message_post_p_copied(uint32_t id, const void *data, size_t size) {
  // Asking for at least one byte means a null result can only be lack of memory. With size 0 the
  // data pointer may be null.
  void *copy = small_alloc(size ? size : 1);
  QZ_ASSERT(copy, "out of memory (size %zu)", size);
  if (size) memcpy(copy, data, size);
  qzloop_message m = {id, reinterpret_cast<uintptr_t>(copy), size, 0, free_copy};
  error_code err = qzloop_message_post(&ploop_message_queue, &m);
  // A refused message never runs its free function, so the copy is released here.
  if (err != ERROR_SUCCESS) small_free(copy);
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_message_post: %p{error}", &err);
}

void ploop_message_post_m(const qzloop_message *message) { post(message); }

void ploop_message_listen_simple(uint32_t id, qzloop_message_callback callback, void *arg) {
  // No slot is asked for, so such a listener stays until the queue is destroyed.
  error_code err = callback ? qzloop_message_listen(&ploop_message_queue, id, callback, arg, nullptr)
                            : ERROR_INVALID_ARGUMENT;
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_message_listen: %p{error}", &err);
}

// Running out of memory is returned to the caller, while a refused listen is an assertion.
error_code ploop_message_listen_oneshot(uint32_t id, qzloop_message_callback callback, void *arg) {
  auto *o = static_cast<oneshot *>(small_alloc(sizeof(oneshot)));
  if (!o) return ERROR_OUT_OF_MEMORY;
  o->callback = callback;
  o->arg = arg;
  error_code err = qzloop_message_listen(&ploop_message_queue, id, oneshot_dispatch, o, &o->slot);
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_message_listen: %p{error}", &err);
  return ERROR_SUCCESS;
}
