// TCP sockets: a stack socket that owns one TCP engine, serialises it under
// its own lock and turns its notifications into activity events.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/slist.h"
#include "base/qzc/os/alloc.h"
#include "base/qzinki/stack.h"
#include "base/qzinki/tcp_sock.h"
#include "base/qzinki/tcp_stream.h"

namespace {

// Compared with <= in sock_tcp_packet_received: a SYN is taken while 0 to 10 children are queued,
// so the queue can grow to eleven.
constexpr int ACCEPT_BACKLOG = 10;
// One hour, added to the stack's time in disable_fast_open_cb to give the entry's expiry.
constexpr int64_t FAST_OPEN_BAN_SECONDS = 3600;

// A listener stays in SOCK_LISTENING and has no engine. A child is created as SOCK_RESET and
// becomes SOCK_OPEN in create_child once it is about to get its engine.
enum : int { SOCK_LISTENING = 0, SOCK_OPEN = 1, SOCK_CONNECTED = 2, SOCK_CLOSED = 3, SOCK_RESET = 4 };

// Maps a timer of the engine to a stack timer. `armed` is the engine's view, `set` says whether
// the stack timer is pending, and the two may differ: a cancelled timer is disarmed but can still
// be set. Example: set for 200, cancelled and restarted for 300, the stack timer fires at 200,
// sees 200 < 300 and sets itself for 300.
struct tcp_timer_record {
  tcp_timer_record *next;
  tcp_timer_record *prev;
  struct tcp_sock *socket;
  qzink_timer timer;
  bool armed;
  tcp_stream_timer_function function;
  void *argument;
  // The engine restarts its timer at every acknowledgement, mostly from the
  // Tunnel thread, where each stack timer change would wake the stack's
  // thread. A restart that only moves the time later changes `due`; the
  // stack timer set for `set_for` fires first and sets itself again.
  qz_time due;
  // Has meaning only while `set` is true.
  qz_time set_for;
  bool set;
};

// Holds a child on its listener's accept_queue until sock_tcp_accept hands it out or destroy_cb
// destroys it; both free the node.
struct accept_node {
  accept_node *next;
  qzink_sock *child;
};

// `common` must stay first, because tcp() casts from it. The operations below call the engine with
// `lock` held, so the engine's callbacks run under it too and must not take it again. Where a
// listener's lock and a child's are both needed, the listener's is taken first.
struct tcp_sock {
  qzink_sock common;
  os_lock lock;
  int state;
  // Set by sock_tcp_reset and not cleared afterwards. Once it is set, reads and writes return it
  // without asking the engine.
  error_code error;
  tcp_sock *parent;
  slist accept_queue;
  dlist timers;
  qzink_timer connect_timer;
  tcp_stream *engine;
  tcp_stream_callbacks callbacks;
};

tcp_sock *tcp(qzink_sock *s) { return reinterpret_cast<tcp_sock *>(s); }

// ---- engine callbacks

void send_cb(void *owner, const uint8_t *ip, size_t length) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  pktbuf *p = qzink_stack_packet_alloc(t->common.stack, QZINK_SOCK_TCP, length + 32);
  // Lost like any packet on the way: the retransmission timer covers it.
  if (!p) return;
  pktbuf_reserve(p, 32);
  memcpy(pktbuf_put(p, length), ip, length);
  pktbuf_pull(p, 20);
  qzink_sock_enqueue(&t->common, p);
}

qz_time get_time_cb(void *owner) { return qzink_stack_get_time(static_cast<tcp_sock *>(owner)->common.stack); }

error_code create_timer_cb(void *owner, void **timer) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  auto *r = static_cast<tcp_timer_record *>(small_alloc(sizeof(tcp_timer_record)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  // Zeroing leaves `armed` and `set` false, the state that schedule_timer_cb and set_stack_timer
  // expect of a new timer.
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->socket = t;
  dlist_push_back_i(&t->timers, r);
  *timer = r;
  return ERROR_SUCCESS;
}

// Clock for the timer records. `due`, `set_for` and `now` are compared and subtracted, so they
// must all come from it.
qz_time loop_now(tcp_sock *t) { return qzloop_now(t->common.stack->loop); }

// Under the socket's lock: the stack timer fires at `due` at the latest.
void set_stack_timer(tcp_sock *t, tcp_timer_record *r, qz_time now);

void timer_callback(void *argument) {
  auto *r = static_cast<tcp_timer_record *>(argument);
  // Read up front because r->function may destroy the timer; after that call t is used and r is
  // not.
  tcp_sock *t = r->socket;
  os_lock_obtain(&t->lock);
  r->set = false;
  if (r->armed) {
    qz_time now = loop_now(t);
    if (now < r->due) {
      set_stack_timer(t, r, now);
    } else {
      // Cleared before the call, because the engine may restart the same timer from inside it and
      // schedule_timer_cb refuses an armed one.
      r->armed = false;
      r->function(r->argument);
    }
  }
  os_lock_release(&t->lock);
}

void set_stack_timer(tcp_sock *t, tcp_timer_record *r, qz_time now) {
  // A stack timer pending at or before `due` will do, as timer_callback makes up the difference.
  // One pending for 200 when `due` is 150 would fire too late, so the same qzink_timer is
  // scheduled again with a delay of 150 - now.
  if (r->set && r->set_for <= r->due) return;
  r->set = true;
  r->set_for = r->due;
  qzink_stack_timer_schedule(t->common.stack, r->due - now, timer_callback, r, &r->timer);
}

// Refuses a timer that is still armed, so the engine has to cancel before it restarts one. `due`
// is written before set_stack_timer, which compares against it.
error_code schedule_timer_cb(void *owner, void *timer, qz_dur delay, tcp_stream_timer_function function,
                             void *argument) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  auto *r = static_cast<tcp_timer_record *>(timer);
  if (r->armed) return ERROR_INVALID_ARGUMENT;
  r->function = function;
  r->argument = argument;
  r->armed = true;
  qz_time now = loop_now(t);
  r->due = now + delay;
  set_stack_timer(t, r, now);
  return ERROR_SUCCESS;
}

// The stack timer stays set: firing disarmed, it does nothing, and a restart
// before then needs no change of it.
error_code cancel_timer_cb(void *, void *timer) {
  auto *r = static_cast<tcp_timer_record *>(timer);
  if (!r->armed) return ERROR_INVALID_ARGUMENT;
  r->armed = false;
  return ERROR_SUCCESS;
}

// Uses the record alone, since the socket may already be freed when this runs.
void free_timer_cb(void *argument) {
  auto *r = static_cast<tcp_timer_record *>(argument);
  small_free(r);
}

void destroy_timer_cb(void *owner, void *timer) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  auto *r = static_cast<tcp_timer_record *>(timer);
  r->armed = false;
  if (r->set) qzink_stack_timer_cancel(t->common.stack, &r->timer);
  r->set = false;
  dlist_remove_i(&t->timers, r);
  // Freed through the stack rather than here, because timer_callback may already have taken r and
  // be waiting for the lock. When it gets the lock it finds `armed` false and calls nothing, but
  // it still reads and writes the record.
  qzink_stack_run_or_call(t->common.stack, free_timer_cb, r);
}

// Runs inside calls to the engine, with the socket's lock held. For an incoming connection the
// listener hears ACCEPTABLE through its own callback and argument; an outgoing one reports
// CONNECTED for itself.
void notification_cb(void *owner, int notification) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  qzink_sock *s = &t->common;
  switch (notification) {
    case TCP_STREAM_NOTIFY_CONNECTED:
      t->state = SOCK_CONNECTED;
      if (t->parent) {
        qzink_sock *p = &t->parent->common;
        if (p->activity) p->activity(p, QZINK_EVENT_ACCEPTABLE, p->activity_argument);
      } else {
        qzink_sock_notify(s, QZINK_EVENT_CONNECTED);
      }
      break;
    case TCP_STREAM_NOTIFY_WRITABLE:
      qzink_sock_notify(s, QZINK_EVENT_WRITABLE);
      break;
    case TCP_STREAM_NOTIFY_SEND_FULL:
      qzink_sock_notify(s, QZINK_EVENT_NOT_WRITABLE);
      break;
    case TCP_STREAM_NOTIFY_READABLE:
      qzink_sock_notify(s, QZINK_EVENT_READABLE);
      break;
    case TCP_STREAM_NOTIFY_DRAINED:
      qzink_sock_notify(s, QZINK_EVENT_NOT_READABLE);
      break;
    case TCP_STREAM_NOTIFY_RESET:
      // After a close or a sock_tcp_reset the user has already been told of the end, so a reset
      // that follows stays silent.
      if (t->state == SOCK_OPEN || t->state == SOCK_CONNECTED) qzink_sock_notify(s, QZINK_EVENT_RESET);
      break;
    case TCP_STREAM_NOTIFY_PEER_CLOSED:
    case TCP_STREAM_NOTIFY_GAVE_UP:
      // Giving up and a close by the peer look the same to the user. The state changes before the
      // notification, so it is already right for whoever reacts to it.
      t->state = SOCK_CLOSED;
      qzink_sock_notify(s, QZINK_EVENT_CLOSED);
      break;
    case TCP_STREAM_NOTIFY_FAST_OPEN:
      qzink_sock_notify(s, QZINK_EVENT_FAST_OPEN);
      break;
    default:
      break;
  }
}

// Stored under both addresses and the server's port, so a later connection to the same server
// finds the cookie. When no key can be made, n is 0 and nothing is stored.
void save_cookie_cb(void *owner, const uint8_t *cookie, size_t length) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  uint8_t key[QZINK_TCP_CACHE_KEY_MAX];
  size_t n = qzink_tcp_cache_key(&t->common.local, &t->common.remote, QZINK_TCP_CACHE_COOKIE, key);
  if (n) qzink_stack_cache_set(t->common.stack, key, n, cookie, length, 0);
}

// Copies a cached entry of the socket's server into value; its length, or
// -1 when there is none.
long cache_lookup(tcp_sock *t, uint32_t kind, void *value, size_t room) {
  uint8_t key[QZINK_TCP_CACHE_KEY_MAX];
  size_t n = qzink_tcp_cache_key(&t->common.local, &t->common.remote, kind, key);
  cache_item *item = nullptr;
  if (!n || qzink_stack_cache_get(t->common.stack, key, n, &item) != ERROR_SUCCESS) return -1;
  cache_bytes v = cache_item_value(item);
  long length = static_cast<long>(v.length);
  if (v.length <= room) memcpy(value, v.data, v.length);
  cache_item_dec_ref(item);
  return length;
}

error_code load_cookie_cb(void *owner, uint8_t *cookie, size_t *length) {
  long n = cache_lookup(static_cast<tcp_sock *>(owner), QZINK_TCP_CACHE_COOKIE, cookie, TCP_STREAM_COOKIE_MAX);
  // A longer entry is refused because cache_lookup has not copied it, and `cookie` would hold
  // nothing of it.
  if (n < 0 || n > static_cast<long>(TCP_STREAM_COOKIE_MAX)) return ERROR_UNKNOWN;
  *length = static_cast<size_t>(n);
  return ERROR_SUCCESS;
}

void save_mss_cb(void *owner, uint16_t mss) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  uint8_t key[QZINK_TCP_CACHE_KEY_MAX];
  size_t n = qzink_tcp_cache_key(&t->common.local, &t->common.remote, QZINK_TCP_CACHE_MSS, key);
  // Low byte first on every machine: 1460 is 0x05B4 and is stored as B4 05. load_mss_cb rebuilds
  // it as 0xB4 | 0x05 << 8.
  uint8_t value[2] = {static_cast<uint8_t>(mss), static_cast<uint8_t>(mss >> 8)};
  if (n) qzink_stack_cache_set(t->common.stack, key, n, value, 2, 0);
}

error_code load_mss_cb(void *owner, uint16_t *mss) {
  uint8_t b[2];
  // Exactly two bytes will do. A missing entry gives -1 and counts as unknown, as does an entry of
  // another length, so b is not used unless it was filled.
  if (cache_lookup(static_cast<tcp_sock *>(owner), QZINK_TCP_CACHE_MSS, b, sizeof b) != 2) return ERROR_UNKNOWN;
  *mss = static_cast<uint16_t>(b[0] | b[1] << 8);
  return ERROR_SUCCESS;
}

// The entry's presence is the ban: fast_open_disabled_cb tests that the lookup succeeds and
// ignores the bytes, which is why they are just zeros.
void disable_fast_open_cb(void *owner) {
  tcp_sock *t = static_cast<tcp_sock *>(owner);
  uint8_t key[QZINK_TCP_CACHE_KEY_MAX];
  size_t n = qzink_tcp_cache_key(&t->common.local, &t->common.remote, QZINK_TCP_CACHE_BAN, key);
  uint8_t zero[4] = {};
  qz_time expiry = qzink_stack_get_time(t->common.stack) + qz_dur_from_secs(FAST_OPEN_BAN_SECONDS);
  if (n) qzink_stack_cache_set(t->common.stack, key, n, zero, 4, expiry);
}

bool fast_open_disabled_cb(void *owner) {
  uint8_t b[4];
  return cache_lookup(static_cast<tcp_sock *>(owner), QZINK_TCP_CACHE_BAN, b, sizeof b) >= 0;
}

uint32_t random_cb(void *owner) { return qzink_stack_random_uint32(static_cast<tcp_sock *>(owner)->common.stack); }

// ---- operations

error_code sock_tcp_write(qzink_sock *s, const void *data, size_t length, size_t *written) {
  tcp_sock *t = tcp(s);
  *written = 0;
  os_lock_obtain(&t->lock);
  error_code err = t->error;
  if (!err) {
    // A stream that is still connecting takes data too, so a caller need not wait for the
    // handshake. If the engine takes part of the data the call succeeds and `written` tells how
    // much; taking none of a nonempty write gives ERROR_TRY_AGAIN.
    if (!t->engine || !(tcp_stream_is_connected(t->engine) || tcp_stream_is_connecting(t->engine))) {
      err = ERROR_NOT_CONNECTED;
    } else {
      *written = qzink_tcp_stream_write(t->engine, data, length);
      if (*written == 0 && length > 0) err = ERROR_TRY_AGAIN;
    }
  }
  os_lock_release(&t->lock);
  return err;
}

error_code sock_tcp_read(qzink_sock *s, void *buffer, size_t length, size_t *read) {
  tcp_sock *t = tcp(s);
  *read = 0;
  os_lock_obtain(&t->lock);
  error_code err = t->error;
  if (!err) {
    if (!t->engine) {
      err = ERROR_NOT_CONNECTED;
    } else {
      *read = tcp_stream_read(t->engine, buffer, length);
      if (*read == 0 && !tcp_stream_is_connected(t->engine) && !tcp_stream_is_connecting(t->engine))
        err = ERROR_NOT_CONNECTED;
      else if (*read == 0 && length > 0)
        err = ERROR_TRY_AGAIN;
    }
  }
  os_lock_release(&t->lock);
  return err;
}

// Takes the child that has waited longest. Children are queued when their SYN arrives, so the one
// returned may still be in its handshake. An empty queue gives ERROR_INVALID_ARGUMENT and leaves
// *child unwritten.
error_code sock_tcp_accept(qzink_sock *s, qzink_sock **child) {
  tcp_sock *t = tcp(s);
  os_lock_obtain(&t->lock);
  auto *node = static_cast<accept_node *>(slist_pop_front(&t->accept_queue));
  os_lock_release(&t->lock);
  if (!node) return ERROR_INVALID_ARGUMENT;
  *child = node->child;
  small_free(node);
  return ERROR_SUCCESS;
}

void sock_tcp_reset(qzink_sock *s, error_code error) {
  tcp_sock *t = tcp(s);
  os_lock_obtain(&t->lock);
  // state and error are set before the notification, so a reader or writer that it wakes meets the
  // error.
  t->state = SOCK_RESET;
  t->error = error;
  qzink_sock_notify(s, QZINK_EVENT_RESET);
  os_lock_release(&t->lock);
}

// Runs with the listener's lock held; `ip` points to the IPv4 header. The child's engine is put
// into listening and then fed the same SYN, which makes it answer the handshake. The node is
// allocated before the socket, so running out of memory there leaves no socket to undo.
void create_child(tcp_sock *listener, const uint8_t *ip, size_t length) {
  qzink_sock_params p{};
  p.kind = QZINK_SOCK_TCP;
  p.local = listener->common.local;
  uint32_t source, destination;
  // Offsets 12 and 16 are the source and destination addresses of the IPv4 header. The port at 20
  // and 21 is the peer's, high byte first: 0x01 0xBB gives 443.
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  // A listener on 0.0.0.0 answers from the address the SYN was sent to.
  if (qz_sock_addr_is_inaddrany(&p.local))
    qz_sock_addr_construct_addr4_port(&p.local, destination, qz_sock_addr_get_port(&p.local));
  qz_sock_addr_construct_addr4_port(&p.remote, source, static_cast<uint16_t>(ip[20] << 8 | ip[21]));
  p.flags = QZINK_SOCK_FLAG_CHILD;
  // A listener without random_uint32 passes that on: for this flag qzink_sock_tcp_create leaves
  // the child's callback null.
  if (!listener->callbacks.random_uint32) p.flags |= QZINK_SOCK_FLAG_NO_RANDOM_ISN;
  qzink_sock *cs = nullptr;
  auto *node = static_cast<accept_node *>(small_alloc(sizeof(accept_node)));
  // Without memory the SYN is dropped; the peer sends it again.
  if (!node) return;
  if (qzink_sock_create(listener->common.stack, &p, &cs) != ERROR_SUCCESS) {
    small_free(node);
    return;
  }
  tcp_sock *child = tcp(cs);
  os_lock_obtain(&child->lock);
  child->parent = listener;
  child->state = SOCK_OPEN;
  child->engine = tcp_stream_create_tcp_stream(&child->callbacks, child, false);
  if (!child->engine) {
    // The lock is released before the destroy because destroy_cb may run at once, and it takes
    // this lock and then frees it.
    os_lock_release(&child->lock);
    small_free(node);
    qzink_sock_destroy(cs);
    return;
  }
  tcp_stream_listen(child->engine, &cs->local);
  node->child = cs;
  // Queued before the SYN is handled, so the child is already in the listener's queue when its
  // input leads to a notification.
  slist_push_back_i(&listener->accept_queue, node);
  qzink_tcp_stream_input(child->engine, ip, length);
  os_lock_release(&child->lock);
}

void sock_tcp_packet_received(qzink_sock *s, pktbuf *packet) {
  tcp_sock *t = tcp(s);
  // Brings the 20-byte IP header back in front of the segment, the reverse of the pull in send_cb,
  // since the engine works on whole packets.
  uint8_t *ip = pktbuf_push(packet, 20);
  size_t length = pktbuf_size(packet);
  os_lock_obtain(&t->lock);
  // A listener takes plain SYNs alone. The 40 bytes are an IP and a TCP header of 20 each, and
  // ip[33] is the flag byte, 13 bytes into the TCP header. A segment that also carries ACK or RST
  // is dropped. The packet is freed on every path, so the caller must not use it again.
  if (t->state != SOCK_LISTENING) {
    if (t->engine) qzink_tcp_stream_input(t->engine, ip, length);
  } else if (length >= 40 && (ip[33] & TCP_FLAG_SYN) && !(ip[33] & (TCP_FLAG_ACK | TCP_FLAG_RST)) &&
             slist_size(&t->accept_queue) <= ACCEPT_BACKLOG) {
    create_child(t, ip, length);
  }
  os_lock_release(&t->lock);
  qzink_stack_packet_free(s->stack, packet);
}

void connect_cb(void *argument) {
  tcp_sock *t = static_cast<tcp_sock *>(argument);
  os_lock_obtain(&t->lock);
  if (t->engine) qzink_tcp_stream_connect(t->engine, &t->common.local, &t->common.remote);
  os_lock_release(&t->lock);
}

// The connect goes through a zero-delay timer, so it runs from the stack's timer and not inside
// the caller. Outside SOCK_OPEN the call does nothing. The pending timer holds no reference to the
// socket; close_cb and destroy_cb cancel it instead.
void sock_tcp_connect(qzink_sock *s) {
  tcp_sock *t = tcp(s);
  os_lock_obtain(&t->lock);
  if (t->state == SOCK_OPEN) qzink_stack_timer_schedule(s->stack, 0, connect_cb, t, &t->connect_timer);
  os_lock_release(&t->lock);
}

// Cancelling first keeps a pending connect from starting after the close. The reference is dropped
// last, after the unlock, because that may free t along with its lock.
void close_cb(void *argument) {
  tcp_sock *t = static_cast<tcp_sock *>(argument);
  qzink_stack_timer_cancel(t->common.stack, &t->connect_timer);
  os_lock_obtain(&t->lock);
  if (t->engine) qzink_tcp_stream_close(t->engine);
  os_lock_release(&t->lock);
  qzink_sock_dec_ref(&t->common);
}

void sock_tcp_close(qzink_sock *s) {
  // The reference keeps the socket until the call has run.
  qzink_sock_inc_ref(s);
  qzink_stack_run(s->stack, close_cb, s);
}

// DESTROYED goes out first, while the socket is still whole. The engine is closed before its
// control block is deleted, and the lock is released before it is deinitialised and freed with the
// socket.
void destroy_cb(void *argument) {
  tcp_sock *t = static_cast<tcp_sock *>(argument);
  qzink_sock_notify(&t->common, QZINK_EVENT_DESTROYED);
  if (t->common.stack->loop) qzink_stack_timer_cancel(t->common.stack, &t->connect_timer);
  os_lock_obtain(&t->lock);
  while (auto *node = static_cast<accept_node *>(slist_pop_front(&t->accept_queue))) {
    // Children that nobody accepted go with the listener. Their parent is cleared first, so a
    // notification during their own teardown does not reach a listener that is being freed.
    tcp(node->child)->parent = nullptr;
    qzink_sock_destroy(node->child);
    small_free(node);
  }
  if (t->engine) {
    qzink_tcp_stream_close(t->engine);
    tcp_stream_delete_tcb(t->engine);
    t->engine = nullptr;
  }
  qzink_sock_final_destroy(&t->common);
  os_lock_release(&t->lock);
  os_lock_deinit(&t->lock);
  small_free(t);
}

void sock_tcp_destroy(qzink_sock *s) { qzink_stack_run_or_call(s->stack, destroy_cb, s); }

// Closes the stream within the call, where sock_tcp_close hands the work to the stack. The engine
// stays in place, so it can go on sending after this returns.
error_code sock_tcp_set_parameter(qzink_sock *s, const char *name) {
  if (strcmp(name, "tcp_stream_close") != 0) return ERROR_INVALID_ARGUMENT;
  tcp_sock *t = tcp(s);
  os_lock_obtain(&t->lock);
  if (t->engine) qzink_tcp_stream_close(t->engine);
  os_lock_release(&t->lock);
  return ERROR_SUCCESS;
}

// Id 0 corks or uncorks and id 1 turns Nagle's algorithm off. It cannot be turned on again: id 1
// with false is an invalid argument. So is any id on a socket without an engine, such as a
// listener.
error_code sock_tcp_set_bool_parameter(qzink_sock *s, int id, bool value) {
  tcp_sock *t = tcp(s);
  error_code err = ERROR_SUCCESS;
  os_lock_obtain(&t->lock);
  if (!t->engine)
    err = ERROR_INVALID_ARGUMENT;
  else if (id == 0 && value)
    tcp_stream_cork_enable(t->engine);
  else if (id == 0)
    tcp_stream_cork_disable(t->engine);
  else if (id == 1 && value)
    tcp_stream_disable_nagle(t->engine);
  else
    err = ERROR_INVALID_ARGUMENT;
  os_lock_release(&t->lock);
  return err;
}

// Id 2, whether fast open was used, is the one value that can be read. On an error *value is left
// unwritten.
error_code sock_tcp_get_bool_parameter(qzink_sock *s, int id, bool *value) {
  tcp_sock *t = tcp(s);
  error_code err = ERROR_SUCCESS;
  os_lock_obtain(&t->lock);
  if (!t->engine || id != 2)
    err = ERROR_INVALID_ARGUMENT;
  else
    *value = tcp_stream_has_fastopened(t->engine);
  os_lock_release(&t->lock);
  return err;
}

const qzink_sock_ops tcp_ops = {
    sock_tcp_write,   nullptr,           sock_tcp_read,          nullptr,
    sock_tcp_accept,  sock_tcp_reset,    sock_tcp_packet_received, sock_tcp_connect,
    sock_tcp_close,   sock_tcp_destroy,  nullptr,                sock_tcp_set_parameter,
    sock_tcp_set_bool_parameter, sock_tcp_get_bool_parameter, nullptr,
};

}  // namespace

// Builds addresses, server port and kind into one key, 4 + 4 + 2 + 4 = 14 bytes for IPv4 and 38
// for IPv6. Port and kind go low byte first: port 443 is 0x01BB and becomes BB 01. The local port
// is left out, so connections from different local ports share entries. Mixed or other families
// return 0, which callers take as no caching.
size_t qzink_tcp_cache_key(const qz_sock_addr *local, const qz_sock_addr *remote, uint32_t kind, uint8_t *key) {
  int family = qz_sock_addr_get_family(remote);
  size_t n = 0;
  if (family == AF_INET && qz_sock_addr_get_family(local) == AF_INET) {
    uint32_t a = qz_sock_addr_get_addr4(local), b = qz_sock_addr_get_addr4(remote);
    memcpy(key, &a, 4);
    memcpy(key + 4, &b, 4);
    n = 8;
  } else if (family == AF_INET6 && qz_sock_addr_get_family(local) == AF_INET6) {
    memcpy(key, qz_sock_addr_get_addr6(local), 16);
    memcpy(key + 16, qz_sock_addr_get_addr6(remote), 16);
    n = 32;
  } else {
    return 0;
  }
  uint16_t port = qz_sock_addr_get_port(remote);
  key[n] = static_cast<uint8_t>(port);
  key[n + 1] = static_cast<uint8_t>(port >> 8);
  for (int i = 0; i < 4; i++) key[n + 2 + i] = static_cast<uint8_t>(kind >> (8 * i));
  return n + 6;
}

// Zeroing the block leaves parent null and error at success. A listener and a child leave here
// without an engine; the child stays in SOCK_RESET until create_child supplies one and opens it.
error_code qzink_sock_tcp_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                 qzink_sock **out) {
  auto *t = static_cast<tcp_sock *>(small_alloc(sizeof(tcp_sock)));
  if (!t) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(t), 0, sizeof *t);
  os_lock_init(&t->lock);
  slist_init(&t->accept_queue);
  dlist_init(&t->timers);
  t->common.protocol = 6;
  t->common.ops = &tcp_ops;
  t->common.stack = stack;
  // The last value is the largest segment that fits the mtu after an IPv4 and a TCP header of 20
  // bytes each: 1500 gives 1460. The table must be filled before the engine is created, which
  // takes a pointer to it.
  t->callbacks = tcp_stream_callbacks{send_cb,
                                      get_time_cb,
                                      create_timer_cb,
                                      schedule_timer_cb,
                                      cancel_timer_cb,
                                      destroy_timer_cb,
                                      notification_cb,
                                      save_cookie_cb,
                                      load_cookie_cb,
                                      save_mss_cb,
                                      load_mss_cb,
                                      disable_fast_open_cb,
                                      fast_open_disabled_cb,
                                      (params->flags & QZINK_SOCK_FLAG_NO_RANDOM_ISN) ? nullptr : random_cb,
                                      static_cast<uint16_t>(mtu - 40)};
  if (params->flags & QZINK_SOCK_FLAG_LISTEN) {
    t->state = SOCK_LISTENING;
  } else if (params->flags & QZINK_SOCK_FLAG_CHILD) {
    t->state = SOCK_RESET;
  } else {
    t->state = SOCK_OPEN;
    t->engine = tcp_stream_create_tcp_stream(&t->callbacks, t, params->flags & QZINK_SOCK_FLAG_FAST_OPEN);
    if (!t->engine) {
      // Without an engine the new socket is of no use: its lock and memory are given back and *out
      // stays unwritten.
      os_lock_deinit(&t->lock);
      small_free(t);
      return ERROR_OUT_OF_MEMORY;
    }
  }
  *out = &t->common;
  return ERROR_SUCCESS;
}

// May return null: a listener has no engine, and destroy_cb clears the pointer.
tcp_stream *qzink_sock_tcp_engine(qzink_sock *socket) { return tcp(socket)->engine; }
