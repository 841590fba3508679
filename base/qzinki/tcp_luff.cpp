// A stack TCP socket as a stream luff. Readiness crosses from the stack's
// thread to the luff's loop as sync events; connection events go through a
// small queue that holds a socket reference per event.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzinki/qzinki_luff.h"
#include "base/qzloop/qzloop_queue.h"
#include "base/qzloop/qzloop_sync.h"

namespace {

// Number of items in event_storage: 8 slots of 16 bytes, 128 bytes in all. queue_event blocks its
// caller when none of them is free, so this bounds how many connection events can be outstanding.
constexpr int EVENT_SLOTS = 8;

// Values of queued_event::event, written by queue_event and read back by handle_event. There are
// none for readable and writable, which travel as sync events instead.
enum : int {
  QUEUED_CONNECTED = 0,
  QUEUED_CLOSED = 1,
  QUEUED_RESET = 2,
  QUEUED_DESTROYED = 3,
  QUEUED_FAST_OPEN = 4,
};

// With 8-byte pointers the fields take 8 + 4 + 4 = 16 bytes, `unused` filling the last four. The
// code here writes `event` alone.
struct queued_event {
  void *next;
  int event;
  int unused;
};
static_assert(sizeof(queued_event) == 16, "event queue items are 16 bytes");

// The block is the argument of both the socket's activity callback and the loop's callbacks.
// `header` must stay the first member, since self() casts from one to the other. op_destroy merely
// starts the teardown: a timer destroys the socket, the DESTROYED event comes through `events`,
// and release then frees the block. Until that point callbacks may still read these fields.
struct tcp_luff {
  qzloop_luff header;
  qzink_sock *socket;
  qzink_stack *stack;
  qzink_timer destroy_timer;
  qz_sock_addr remote;
  // Needed besides enabling `readable`, because a queued close also calls read_cb and that path
  // does not pass through the sync event.
  bool want_read;
  ts_queue events;
  alignas(16) queued_event event_storage[EVENT_SLOTS];
  qzloop_sync_event_waitable readable;
  qzloop_sync_event_waitable writable;
  qzloop_queue_registration registration;
  // Guards `errors`: handle_event pushes to it while the luff's user may be popping through
  // op_error_stack_pop.
  os_lock error_lock;
  qzloop_error_stack errors;
};

tcp_luff *self(qzloop_luff *l) { return reinterpret_cast<tcp_luff *>(l); }

// Stack thread; waits for a free item only when eight are pending.
void queue_event(tcp_luff *t, int event) {
  // The pool's lock covers the allocation and the wait. The pool is tried again after each wakeup,
  // since a wakeup alone does not prove that an item is free.
  os_cond_obtain(&t->events.pool_cond);
  void *item = freelist_alloc_i(&t->events.pool);
  while (!item) {
    os_cond_wait(&t->events.pool_cond);
    item = freelist_alloc_i(&t->events.pool);
  }
  os_cond_release(&t->events.pool_cond);
  static_cast<queued_event *>(item)->event = event;
  ts_queue_push_i(&t->events, item);
}

// Readiness is a level: signal and reset leave the latest state in the sync event, so repeated
// changes take no queue slots. Connection events must each be seen, so they are queued. The
// reference is taken before queueing because handle_event may run, and drop it, as soon as the
// item is pushed.
void activity(qzink_sock *socket, qzink_activity_event event, void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  switch (event) {
    case QZINK_EVENT_READABLE:
      qzloop_sync_event_signal(&t->readable);
      break;
    case QZINK_EVENT_NOT_READABLE:
      qzloop_sync_event_reset(&t->readable);
      break;
    case QZINK_EVENT_WRITABLE:
      qzloop_sync_event_signal(&t->writable);
      break;
    case QZINK_EVENT_NOT_WRITABLE:
      qzloop_sync_event_reset(&t->writable);
      break;
    case QZINK_EVENT_ACCEPTABLE:
      break;
    case QZINK_EVENT_CONNECTED:
      qzink_sock_inc_ref(socket);
      queue_event(t, QUEUED_CONNECTED);
      break;
    case QZINK_EVENT_RESET:
      qzink_sock_inc_ref(socket);
      queue_event(t, QUEUED_RESET);
      break;
    case QZINK_EVENT_CLOSED:
      qzink_sock_inc_ref(socket);
      queue_event(t, QUEUED_CLOSED);
      break;
    case QZINK_EVENT_DESTROYED:
      // Takes no reference, because handle_event returns for this event before it reaches
      // qzink_sock_dec_ref.
      queue_event(t, QUEUED_DESTROYED);
      break;
    case QZINK_EVENT_FAST_OPEN:
      qzink_sock_inc_ref(socket);
      queue_event(t, QUEUED_FAST_OPEN);
      break;
  }
}

// The record is built before the lock is taken, so the lock covers the push alone. `text` goes
// through "%s" so that a percent sign in it is not read as a format.
void push_error(tcp_luff *t, const char *text) {
  qzloop_error_record r{};
  r.type = QZLOOP_ERROR_TEXT;
  r.code = 0;
  r.time = time_internal_clock();
  qz_sprintf(r.call, sizeof r.call, "qzinki error");
  qz_sprintf(r.text, sizeof r.text, "%s", text);
  os_lock_obtain(&t->error_lock);
  qzloop_luff_error_stack_push_internal(&t->errors, &r);
  os_lock_release(&t->error_lock);
}

// Last step of the teardown. The sync events and the queue are unregistered before the queue is
// destroyed and the block freed, because the registrations lie inside the block and the loop would
// otherwise keep pointers to it.
void release(void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  qzloop_sync_event_unregister(t->header.loop, &t->readable);
  qzloop_sync_event_unregister(t->header.loop, &t->writable);
  qzloop_queue_unregister(t->header.loop, &t->registration);
  ts_queue_destroy(&t->events);
  os_lock_deinit(&t->error_lock);
  small_free(t);
}

// The luff's loop.
void handle_event(void *item, void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  qzloop_luff *l = &t->header;
  int event = static_cast<queued_event *>(item)->event;
  if (event == QUEUED_DESTROYED) {
    // The queue still holds this item: the block goes on a later pass.
    qzloop_callback_schedule(l->loop, release, t);
    return;
  }
  switch (event) {
    case QUEUED_CONNECTED:
      if (l->event_cb) l->event_cb(l, QZLOOP_LUFF_EVENT_CONNECTED, l->arg);
      break;
    // A close is told through read_cb, which wakes a reader waiting for data, and only while
    // want_read is set. The error goes on the stack in either case.
    case QUEUED_CLOSED:
      push_error(t, "Connection closed by remote host");
      if (t->want_read && l->read_cb) l->read_cb(l, l->arg);
      break;
    case QUEUED_RESET:
      push_error(t, "Connection reset by peer");
      if (l->event_cb) l->event_cb(l, QZLOOP_LUFF_EVENT_ERROR, l->arg);
      break;
    case QUEUED_FAST_OPEN:
      if (l->event_cb) l->event_cb(l, QZLOOP_LUFF_EVENT_INITIAL_WRITE, l->arg);
      break;
    default:
      break;
  }
  // Comes after the callbacks so that the socket outlives them. An event that finds no callback
  // set must get here too, or its reference would stay behind and hold the socket.
  qzink_sock_dec_ref(t->socket);
}

void on_readable(qzloop_sync_event_waitable *, void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  // Both are tested at delivery, since op_destroy clears them and may have run after the signal
  // was raised.
  if (t->want_read && t->header.read_cb) t->header.read_cb(&t->header, t->header.arg);
}

void on_writable(qzloop_sync_event_waitable *, void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  if (t->header.write_cb) t->header.write_cb(&t->header, t->header.arg);
}

error_code op_write(qzloop_luff *l, const void *data, size_t length, size_t *written) {
  return qzink_sock_write(self(l)->socket, data, length, written);
}

error_code op_read(qzloop_luff *l, void *buffer, size_t length, size_t *read) {
  return qzink_sock_read(self(l)->socket, buffer, length, read);
}

// Timer callback set by op_destroy. The luff is not freed here: destroying the socket still
// produces a DESTROYED event, and that event needs t as its argument.
void final_destroy(void *argument) {
  auto *t = static_cast<tcp_luff *>(argument);
  qzink_sock *s = t->socket;
  if (t->stack->trace && debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR))
    QZ_ERROR(DEBUG_TEST, "TCP(%p):final_destroy: %p{qz_sock_addr} > %p{qz_sock_addr}", static_cast<void *>(s),
             &s->local, &s->remote);
  qzink_sock_destroy(s);
}

// The stream gets 3 s to deliver what is left and its FIN before the socket
// goes; the block lives until the stack reports the socket destroyed.
void op_destroy(qzloop_luff *l) {
  tcp_luff *t = self(l);
  qzink_sock *s = t->socket;
  if (t->stack->trace && debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR))
    QZ_ERROR(DEBUG_TEST, "TCP(%p):destroy: %p{qz_sock_addr} > %p{qz_sock_addr}", static_cast<void *>(s), &s->local,
             &s->remote);
  // Connection events can still arrive while the stream is closing. With the callbacks cleared,
  // handle_event has nothing to call for them but still drops their references.
  l->read_cb = l->write_cb = nullptr;
  l->event_cb = nullptr;
  t->want_read = false;
  qzloop_sync_event_disable(&t->readable);
  qzloop_sync_event_disable(&t->writable);
  // The name must match the one sock_tcp_set_parameter compares with. That call closes the stream
  // but keeps the engine, which final_destroy later takes down with the socket.
  qzink_sock_set_parameter(s, "tcp_stream_close");
  qzink_stack_timer_schedule(t->stack, qz_dur_from_secs(3), final_destroy, t, &t->destroy_timer);
}

// Unlike reading, writing needs no flag of its own: on_writable is the one place that calls
// write_cb, so switching the waitable is enough.
error_code op_set_want_write(qzloop_luff *l, bool on) {
  tcp_luff *t = self(l);
  if (on)
    qzloop_sync_event_enable(&t->writable);
  else
    qzloop_sync_event_disable(&t->writable);
  return ERROR_SUCCESS;
}

error_code op_set_want_read(qzloop_luff *l, bool on) {
  tcp_luff *t = self(l);
  t->want_read = on;
  if (on)
    qzloop_sync_event_enable(&t->readable);
  else
    qzloop_sync_event_disable(&t->readable);
  return ERROR_SUCCESS;
}

// Translates the luff's id to the socket's, where cork is 0. The socket's id 1, no delay, cannot
// be reached from here; it is set once at creation.
error_code op_set_bool_parameter(qzloop_luff *l, int id, bool value) {
  if (id != QZLOOP_LUFF_BOOL_CORK) return ERROR_INVALID_ARGUMENT;
  return qzink_sock_set_bool_parameter(self(l)->socket, 0, value);
}

error_code op_get_bool_parameter(qzloop_luff *l, int id, bool *value) {
  if (id != QZLOOP_LUFF_BOOL_FAST_OPEN_USED) return ERROR_INVALID_ARGUMENT;
  return qzink_sock_get_bool_parameter(self(l)->socket, 2, value);
}

error_code op_error_stack_pop(qzloop_luff *l, qzloop_error_record *record) {
  tcp_luff *t = self(l);
  os_lock_obtain(&t->error_lock);
  error_code err = qzloop_luff_error_stack_pop_internal(&t->errors, record);
  os_lock_release(&t->error_lock);
  return err;
}

error_code op_get_dest_id(qzloop_luff *l, char *text, size_t size) {
  int n = qz_sprintf(text, size, "qzink_tcp:{%p{qz_sock_addr}}", &self(l)->remote);
  // A result equal to size already counts as too small, because the terminator needs a byte as
  // well: a text of 40 characters takes a buffer of 41.
  return n >= 0 && static_cast<size_t>(n) < size ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

const qzloop_luff_ops tcp_luff_ops = {
    op_write,
    nullptr,
    op_read,
    nullptr,
    nullptr,
    op_destroy,
    nullptr,
    nullptr,
    op_set_want_write,
    op_set_want_read,
    nullptr,
    nullptr,
    op_set_bool_parameter,
    op_error_stack_pop,
    op_get_bool_parameter,
    op_get_dest_id,
    nullptr,
};

}  // namespace

error_code qzloop_luff_qzinki_tcp_create_client(qzloop *loop, qzink_stack *stack, qzloop_luff **luff,
                                                const qz_sock_addr *local, const qz_sock_addr *remote,
                                                const qzloop_luff_options *options, const qzink_tunnel_target *target) {
  if (!luff || !remote) return ERROR_INVALID_ARGUMENT;
  qzink_sock *socket = nullptr;
  void *block = nullptr;
  error_code err = qzink_luff_socket_open(stack, QZINK_SOCK_TCP, local, remote, options, target, sizeof(tcp_luff),
                                          activity, &socket, &block);
  if (err) return err;
  if (stack->trace && debug_is_enabled(nullptr, DEBUG_TEST, DEBUG_LEVEL_ERROR))
    QZ_ERROR(DEBUG_TEST, "TCP socket new: %p{qz_sock_addr} > %p{qz_sock_addr}", &socket->local, &socket->remote);
  auto *t = static_cast<tcp_luff *>(block);
  qzloop_sync_event_waitable *events[] = {&t->readable, &t->writable};
  const qzloop_sync_event_callback callbacks[] = {on_readable, on_writable};
  err = qzink_luff_events_register(loop, events, callbacks, 2, t);
  if (!err) {
    // The queue is built on storage inside the block before registration shows it to the loop. If
    // registering fails, the queue and both sync events are undone here, and the common exit below
    // then gives up the socket.
    ts_queue_init(&t->events, t->event_storage, sizeof(queued_event), sizeof t->event_storage);
    err = qzloop_queue_register(loop, &t->events, 0, handle_event, t, &t->registration);
    if (err) {
      ts_queue_destroy(&t->events);
      for (auto *e : events) qzloop_sync_event_unregister(loop, e);
    }
  }
  if (err) {
    qzink_luff_socket_abandon(socket, t);
    return err;
  }
  // No step from here on returns an error, so the exits above need not undo the lock or the error
  // stack.
  os_lock_init(&t->error_lock);
  qzloop_luff_error_stack_init(&t->errors);
  t->socket = socket;
  t->stack = stack;
  // Copied so that op_get_dest_id does not depend on the caller's address outliving this call.
  t->remote = *remote;
  t->header.loop = loop;
  t->header.ops = &tcp_luff_ops;
  *luff = &t->header;
  if (options && (options->flags & QZINK_LUFF_FLAG_NO_DELAY)) qzink_sock_set_bool_parameter(socket, 1, true);
  // Must stay last: connecting sets the connection events going, and handle_event relies on
  // t->socket, the error lock and the header. The no-delay option comes before it so that it holds
  // from the first byte.
  qzink_sock_connect(socket);
  return ERROR_SUCCESS;
}
