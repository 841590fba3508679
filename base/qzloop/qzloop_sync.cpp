#include "base/qzloop/qzloop_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"

struct qzloop_sync_queue {
  os_lock lock;
  dlist pending;
  qzloop *loop;
  int pipe_read;
  int pipe_write;
  qzloop_waitable waitable;
  // Per-loop objects torn down by the loop may unregister their events after
  // this queue's own destructor ran: it then lives on until the last goes.
  uint64_t events;
  bool dying;
};

namespace {

constexpr int MAX_DISPATCH = 64;

void queue_free(qzloop_sync_queue *q) {
  os_lock_deinit(&q->lock);
  small_free(q);
}

void queue_destroy(void *value) {
  auto *q = static_cast<qzloop_sync_queue *>(value);
  qzloop_waitable_unregister(q->loop, &q->waitable);
  os_lock_obtain(&q->lock);
  close(q->pipe_read);
  close(q->pipe_write);
  q->pipe_read = q->pipe_write = -1;
  q->dying = true;
  bool unused = q->events == 0;
  os_lock_release(&q->lock);
  if (unused) queue_free(q);
}

qzloop_key queue_key;
bool queue_key_made;
os_lock queue_key_lock;

void drain(qzloop_sync_queue *q) {
  if (q->dying) return;
  char buffer[512];
  for (;;) {
    ssize_t n = read(q->pipe_read, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) QZ_ERROR(DEBUG_BASE, "read(%d, 1) failed: %m", q->pipe_read);
    if (n < static_cast<ssize_t>(sizeof(buffer))) return;
  }
}

void wake(qzloop_sync_queue *q) {
  if (q->dying) return;
  char byte = 1;
  ssize_t n;
  do {
    n = write(q->pipe_write, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) QZ_ERROR(DEBUG_BASE, "write(%d, 1, 1) failed: %m", q->pipe_write);
}

void dispatch(qzloop_waitable *, int64_t, int, int, void *arg) {
  auto *q = static_cast<qzloop_sync_queue *>(arg);
  qzloop_sync_event_waitable *batch[MAX_DISPATCH];
  int n = 0;
  os_lock_obtain(&q->lock);
  bool rotate = q->pending.count > MAX_DISPATCH;
  for (dlist_node *l = q->pending.head; l && n < MAX_DISPATCH; l = l->next)
    batch[n++] = reinterpret_cast<qzloop_sync_event_waitable *>(l);
  // With more events pending than one pass takes, the next pass starts
  // after this one's, so no event is starved.
  if (rotate) {
    for (int i = 0; i < n; i++) {
      dlist_remove_i(&q->pending, &batch[i]->link);
      dlist_push_back_i(&q->pending, &batch[i]->link);
    }
  }
  os_lock_release(&q->lock);
  for (int i = 0; i < n; i++) batch[i]->callback(batch[i], batch[i]->arg);
}

error_code queue_get(qzloop *loop, qzloop_sync_queue **out) {
  os_lock_obtain(&queue_key_lock);
  if (!queue_key_made) {
    qzloop_key_create(&queue_key, queue_destroy);
    queue_key_made = true;
  }
  os_lock_release(&queue_key_lock);
  void *value = nullptr;
  error_code err = qzloop_key_get(loop, &queue_key, &value);
  QZ_ASSERT(err == ERROR_SUCCESS);
  if (value) {
    *out = static_cast<qzloop_sync_queue *>(value);
    return ERROR_SUCCESS;
  }
  auto *q = static_cast<qzloop_sync_queue *>(small_alloc(sizeof(qzloop_sync_queue)));
  if (!q) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(q), 0, sizeof(*q));
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    QZ_ERROR(DEBUG_BASE, "pipe() failed: %m");
    small_free(q);
    return ERROR_UNKNOWN;
  }
  os_lock_init(&q->lock);
  dlist_init(&q->pending);
  q->loop = loop;
  q->pipe_read = fds[0];
  q->pipe_write = fds[1];
  err = qzloop_waitable_register(loop, fds[0], 1, QZLOOP_READABLE, dispatch, q, &q->waitable);
  if (err) {
    close(fds[0]);
    close(fds[1]);
    os_lock_deinit(&q->lock);
    small_free(q);
    return err;
  }
  err = qzloop_key_set(loop, &queue_key, q);
  QZ_ASSERT(err == ERROR_SUCCESS);
  *out = q;
  return ERROR_SUCCESS;
}

enum class change { signal, reset, enable, disable };

error_code update(qzloop_sync_event_waitable *e, change c) {
  qzloop_sync_queue *q = e->queue;
  if (!q) return ERROR_NOT_INITIALISED;
  os_lock_obtain(&q->lock);
  switch (c) {
    case change::signal: e->signalled = true; break;
    case change::reset: e->signalled = false; break;
    case change::enable: e->enabled = true; break;
    case change::disable: e->enabled = false; break;
  }
  bool want = e->signalled && e->enabled;
  if (e->queued && !want) {
    dlist_remove_i(&q->pending, &e->link);
    e->queued = false;
    if (dlist_empty(&q->pending)) drain(q);
  } else if (!e->queued && want) {
    bool was_empty = dlist_empty(&q->pending);
    dlist_push_back_i(&q->pending, &e->link);
    e->queued = true;
    if (was_empty) wake(q);
  }
  os_lock_release(&q->lock);
  return ERROR_SUCCESS;
}

}  // namespace

error_code qzloop_sync_event_register(qzloop *loop, qzloop_sync_event_callback callback, void *arg,
                                      qzloop_sync_event_waitable *event) {
  qzloop_sync_queue *q = nullptr;
  error_code err = queue_get(loop, &q);
  if (err) return err;
  os_lock_obtain(&q->lock);
  event->link = dlist_node{};
  event->queued = false;
  event->signalled = false;
  event->enabled = true;
  event->callback = callback;
  event->arg = arg;
  event->loop = loop;
  event->queue = q;
  q->events++;
  os_lock_release(&q->lock);
  return ERROR_SUCCESS;
}

error_code qzloop_sync_event_unregister(qzloop *, qzloop_sync_event_waitable *event) {
  qzloop_sync_queue *q = event->queue;
  if (!q) return ERROR_SUCCESS;
  os_lock_obtain(&q->lock);
  if (event->queued) {
    dlist_remove_i(&q->pending, &event->link);
    event->queued = false;
    if (dlist_empty(&q->pending)) drain(q);
  }
  event->queue = nullptr;
  q->events--;
  bool last = q->dying && q->events == 0;
  os_lock_release(&q->lock);
  if (last) queue_free(q);
  return ERROR_SUCCESS;
}

error_code qzloop_sync_event_signal(qzloop_sync_event_waitable *event) { return update(event, change::signal); }
error_code qzloop_sync_event_reset(qzloop_sync_event_waitable *event) { return update(event, change::reset); }
error_code qzloop_sync_event_enable(qzloop_sync_event_waitable *event) { return update(event, change::enable); }
error_code qzloop_sync_event_disable(qzloop_sync_event_waitable *event) { return update(event, change::disable); }

namespace qz::base::qzloop {

sync_event_guard::sync_event_guard(::qzloop *loop, std::function<void()> callable)
    : loop_(loop), callable_(std::move(callable)) {
  qzloop_sync_event_register(loop_, dispatch, this, &event_);
}

sync_event_guard::~sync_event_guard() { qzloop_sync_event_unregister(loop_, &event_); }

void sync_event_guard::signal() { qzloop_sync_event_signal(&event_); }
void sync_event_guard::reset() { qzloop_sync_event_reset(&event_); }

void sync_event_guard::dispatch(qzloop_sync_event_waitable *, void *arg) {
  static_cast<sync_event_guard *>(arg)->callable_();
}

}  // namespace qz::base::qzloop
