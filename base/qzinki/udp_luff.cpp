// A stack UDP socket as a datagram luff. Every owner callback, the reset's
// error event included, runs on the luff's loop through a sync event.
#include <atomic>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzinki/qzinki_luff.h"
#include "base/qzloop/qzloop_sync.h"

namespace {

// The header must stay first, because self() casts the qzloop_luff pointer back to this type. The
// four events carry news from the stack thread to the loop, and a created luff lives until
// on_destroyed frees it.
struct udp_luff {
  qzloop_luff header;
  // Atomic because the stack thread clears it while the ops load it on the owner's side.
  std::atomic<qzink_sock *> socket;  // cleared when the stack destroys it
  qzink_stack *stack;
  qzloop_sync_event_waitable destroyed;
  qzloop_sync_event_waitable readable;
  qzloop_sync_event_waitable writable;
  qzloop_sync_event_waitable reset;
};

udp_luff *self(qzloop_luff *l) { return reinterpret_cast<udp_luff *>(l); }

// Stack thread, under the socket's lock.
void activity(qzink_sock *, qzink_activity_event event, void *argument) {
  auto *u = static_cast<udp_luff *>(argument);
  switch (event) {
    // The events follow the socket's state whether or not the owner currently wants them, so a
    // change that comes while one is disabled is still recorded in it.
    case QZINK_EVENT_READABLE:
      qzloop_sync_event_signal(&u->readable);
      break;
    case QZINK_EVENT_NOT_READABLE:
      qzloop_sync_event_reset(&u->readable);
      break;
    case QZINK_EVENT_WRITABLE:
      qzloop_sync_event_signal(&u->writable);
      break;
    case QZINK_EVENT_NOT_WRITABLE:
      qzloop_sync_event_reset(&u->writable);
      break;
    case QZINK_EVENT_RESET:
      qzloop_sync_event_signal(&u->reset);
      break;
    case QZINK_EVENT_DESTROYED:
      // The pointer is cleared before the signal: once signalled, the loop may run on_destroyed
      // and free u, so u must not be touched afterwards.
      u->socket.store(nullptr);
      qzloop_sync_event_signal(&u->destroyed);
      break;
    default:
      break;
  }
}

// Leaves the event signalled; it is the socket's NOT_READABLE notice that resets it, when the
// receive queue runs empty.
void on_readable(qzloop_sync_event_waitable *, void *argument) {
  auto *u = static_cast<udp_luff *>(argument);
  if (u->header.read_cb) u->header.read_cb(&u->header, u->header.arg);
}

void on_writable(qzloop_sync_event_waitable *, void *argument) {
  auto *u = static_cast<udp_luff *>(argument);
  if (u->header.write_cb) u->header.write_cb(&u->header, u->header.arg);
}

// One error event per reset, on the owner's loop.
void on_reset(qzloop_sync_event_waitable *event, void *argument) {
  auto *u = static_cast<udp_luff *>(argument);
  // Done before the callback, so that a further reset signalled while the owner's code runs is not
  // wiped out.
  qzloop_sync_event_reset(event);
  if (u->header.event_cb) u->header.event_cb(&u->header, QZLOOP_LUFF_EVENT_ERROR, u->header.arg);
}

// Last step of the teardown begun in op_destroy. All four events lie inside the block, so each
// must leave the loop before the block is freed.
void on_destroyed(qzloop_sync_event_waitable *, void *argument) {
  auto *u = static_cast<udp_luff *>(argument);
  qzloop *loop = u->header.loop;
  qzloop_sync_event_unregister(loop, &u->destroyed);
  qzloop_sync_event_unregister(loop, &u->readable);
  qzloop_sync_event_unregister(loop, &u->writable);
  qzloop_sync_event_unregister(loop, &u->reset);
  small_free(u);
}

// A full UDP backlog gives success with zero written, not an error; the owner can then wait for
// the write callback.
error_code op_write(qzloop_luff *l, const void *data, size_t length, size_t *written) {
  return qzink_sock_write(self(l)->socket.load(), data, length, written);
}

// The UDP socket takes the packet only when sent comes back true; otherwise it still belongs to
// the caller.
error_code op_write_pktbuf(qzloop_luff *l, pktbuf *packet, bool *sent) {
  return qzink_sock_write_packet(self(l)->socket.load(), packet, sent);
}

error_code op_read(qzloop_luff *l, void *buffer, size_t length, size_t *read) {
  return qzink_sock_read(self(l)->socket.load(), buffer, length, read);
}

error_code op_read_pktbuf(qzloop_luff *l, pktbuf **packet) {
  return qzink_sock_read_packet(self(l)->socket.load(), packet);
}

// Starts the teardown without freeing anything. The owner's callbacks are cleared first so that
// none can fire again, and the memory goes later, in on_destroyed, after the stack has reported
// the socket gone.
void op_destroy(qzloop_luff *l) {
  udp_luff *u = self(l);
  l->read_cb = l->write_cb = nullptr;
  l->event_cb = nullptr;
  qzloop_sync_event_disable(&u->readable);
  qzloop_sync_event_disable(&u->writable);
  qzloop_sync_event_disable(&u->reset);
  // on_destroyed is what frees the luff, so this event has to be live for the block to be
  // released.
  qzloop_sync_event_enable(&u->destroyed);
  qzink_sock_destroy(u->socket.load());
}

error_code op_set_ratelimit(qzloop_luff *l, int64_t bits_per_second) {
  // The socket takes a 32-bit rate: 4294967295 passes, while 4294967296 is refused instead of
  // being cut to 0 by the cast.
  if (bits_per_second < 0 || bits_per_second > UINT32_MAX) return ERROR_INVALID_ARGUMENT;
  return qzink_sock_set_ratelimit(self(l)->socket.load(), static_cast<uint32_t>(bits_per_second));
}

error_code op_set_want_write(qzloop_luff *l, bool on) {
  return on ? qzloop_sync_event_enable(&self(l)->writable) : qzloop_sync_event_disable(&self(l)->writable);
}

error_code op_set_want_read(qzloop_luff *l, bool on) {
  return on ? qzloop_sync_event_enable(&self(l)->readable) : qzloop_sync_event_disable(&self(l)->readable);
}

// The stack names its socket parameters; the luff's id is that name.
error_code op_set_parameter(qzloop_luff *l, int id, const int64_t *) {
  char name[16];
  // The longest int, -2147483648, needs 12 bytes with its terminator, so 16 is enough.
  qz_sprintf(name, sizeof name, "%d", id);
  return qzink_sock_set_parameter(self(l)->socket.load(), name);
}

// Filled by position, so the entries must keep the field order of qzloop_luff_ops.
const qzloop_luff_ops udp_luff_ops = {
    op_write, op_write_pktbuf,  op_read,           op_read_pktbuf,   nullptr,          op_destroy,
    nullptr,  op_set_ratelimit, op_set_want_write, op_set_want_read, op_set_parameter, nullptr,
    nullptr,  nullptr,          nullptr,           nullptr,          nullptr,
};

}  // namespace

error_code qzloop_luff_qzink_udp_client_create(qzloop *loop, qzink_stack *stack, qzloop_luff **luff,
                                               const qz_sock_addr *local, const qz_sock_addr *remote,
                                               const qzloop_luff_options *options, const qzink_tunnel_target *target) {
  if (!luff || !remote) return ERROR_INVALID_ARGUMENT;
  qzink_sock *socket = nullptr;
  void *block = nullptr;
  error_code err = qzink_luff_socket_open(stack, QZINK_SOCK_UDP, local, remote, options, target, sizeof(udp_luff),
                                          activity, &socket, &block);
  if (err) return err;
  auto *u = static_cast<udp_luff *>(block);
  // Events and callbacks are paired by index, so both arrays must keep the same order and match
  // the count passed below.
  qzloop_sync_event_waitable *events[] = {&u->destroyed, &u->readable, &u->writable, &u->reset};
  const qzloop_sync_event_callback callbacks[] = {on_destroyed, on_readable, on_writable, on_reset};
  err = qzink_luff_events_register(loop, events, callbacks, 4, u);
  if (err) {
    // The socket and the block are given up together, and *luff stays unwritten on this path.
    qzink_luff_socket_abandon(socket, u);
    return err;
  }
  // A reset before the owner's callbacks are in is delivered once they are.
  qzloop_sync_event_enable(&u->reset);
  u->socket.store(socket);
  u->stack = stack;
  // on_destroyed takes the loop from here to unregister the events.
  u->header.loop = loop;
  u->header.ops = &udp_luff_ops;
  *luff = &u->header;
  return ERROR_SUCCESS;
}
