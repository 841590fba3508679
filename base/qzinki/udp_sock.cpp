// UDP sockets: a transmit backlog with a byte limit, an optional rate limit
// and respect of the tunnel's back-pressure, and a bounded receive queue.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/time/ratelimit.h"
#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/stack.h"

namespace {

// 131072 bytes, used for either direction when the matching parameter is zero.
constexpr uint64_t DEFAULT_LIMIT = 0x20000;
// The two margins differ so that the writable state does not flap. With the default limit,
// NOT_WRITABLE is sent from 129572 queued bytes up, and WRITABLE only once the backlog falls from
// 129024 or more to below 129024.
constexpr uint64_t WRITABLE_HYSTERESIS = 2048;
constexpr uint64_t NOT_WRITABLE_MARGIN = 1500;
// Room kept in front of the payload; the UDP header takes 8 of these bytes and leaves 24 for what
// is put before it.
constexpr size_t HEADROOM = 32;

// common must stay first, because udp() casts the qzink_sock pointer back to this type. Sending
// and receiving have separate locks and separate errors, so a reader does not hold up a writer.
struct udp_sock {
  qzink_sock common;
  uint32_t mtu;
  os_lock tx_lock;
  error_code tx_error;
  bool rate_limited;
  ratelimit limiter;
  qzink_timer tx_timer;
  // True from scheduling until tx_timeout runs, which keeps tx_flush from scheduling the same
  // timer twice.
  bool tx_timer_armed;
  dlist backlog;
  // Counts payload only: the 8 header bytes already in each queued packet are left out, here and
  // in the limit checks.
  uint64_t backlog_bytes;
  uint64_t tx_limit;
  bool honour_backpressure;
  uint64_t max_backlog_length, max_backlog_bytes, datagrams_sent, bytes_sent;
  os_lock rx_lock;
  error_code rx_error;
  dlist rx_queue;
  uint64_t rx_bytes;
  uint64_t rx_limit;
  uint64_t datagrams_received, bytes_received, max_rx_length, max_rx_bytes, datagrams_dropped;
};

udp_sock *udp(qzink_sock *s) { return reinterpret_cast<udp_sock *>(s); }

// Needs 8 bytes of headroom. The payload size is taken before the push, since the push makes the
// packet larger.
void add_udp_header(udp_sock *u, pktbuf *p) {
  size_t payload = pktbuf_size(p);
  uint8_t *h = pktbuf_push(p, 8);
  qzink_put16(h, qz_sock_addr_get_port(&u->common.local));
  qzink_put16(h + 2, qz_sock_addr_get_port(&u->common.remote));
  qzink_put16(h + 4, static_cast<uint16_t>(payload + 8));
  // The checksum field must be zero while the sum runs over the header.
  h[6] = h[7] = 0;
  uint32_t sum = qzink_pseudo_sum(qz_sock_addr_get_addr4(&u->common.local), qz_sock_addr_get_addr4(&u->common.remote),
                                  17, static_cast<uint32_t>(payload + 8));
  uint16_t c = qzink_fold(qzink_sum(h, payload + 8, sum));
  // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes out as
  // 0xffff.
  qzink_put16(h + 6, c ? c : 0xffff);
}

void tx_timeout(void *argument);

// Under the transmit lock.
void tx_flush(udp_sock *u) {
  qzink_stack *stack = u->common.stack;
  uint64_t before = u->backlog_bytes;
  while (!dlist_empty(&u->backlog)) {
    if (u->honour_backpressure && qzink_sock_is_downstream_queue_full(&u->common)) break;
    qz_time now = qzink_stack_get_time(stack);
    if (u->rate_limited && !ratelimit_can_send_bits(&u->limiter, now)) break;
    pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&u->backlog));
    // Read before the packet is handed on, since p is no longer ours after the enqueue. The 8
    // removes the UDP header, so a 1000-byte payload costs the limiter 8000 bits.
    size_t payload = pktbuf_size(p) - 8;
    qzink_sock_enqueue(&u->common, p);
    if (u->rate_limited) ratelimit_account_bits(&u->limiter, now, 8 * static_cast<int64_t>(payload));
    u->backlog_bytes -= payload;
    u->datagrams_sent++;
    u->bytes_sent += payload;
  }
  // Fires only when this flush crosses the threshold downwards, so a backlog that was already low
  // does not repeat the notice.
  if (before + WRITABLE_HYSTERESIS >= u->tx_limit && u->backlog_bytes + WRITABLE_HYSTERESIS < u->tx_limit)
    qzink_sock_notify(&u->common, QZINK_EVENT_WRITABLE);
  if (!dlist_empty(&u->backlog) && u->rate_limited && !u->tx_timer_armed && stack->loop) {
    u->tx_timer_armed = true;
    qz_dur delay = ratelimit_next_send_time_bits(&u->limiter, qzink_stack_get_time(stack));
    qzink_stack_timer_schedule(stack, delay, tx_timeout, u, &u->tx_timer);
  }
}

void tx_timeout(void *argument) {
  udp_sock *u = static_cast<udp_sock *>(argument);
  os_lock_obtain(&u->tx_lock);
  // Cleared before the flush; otherwise tx_flush would take the timer as still pending and not
  // schedule the next one, leaving the rest of the backlog waiting.
  u->tx_timer_armed = false;
  tx_flush(u);
  os_lock_release(&u->tx_lock);
}

// Under the transmit lock: appends a finished datagram and sends what may go.
void tx_enqueue_and_flush(udp_sock *u, pktbuf *p, size_t payload) {
  dlist_push_back_i(&u->backlog, p);
  u->backlog_bytes += payload;
  // The peaks are taken before the flush, so they count this datagram even if it leaves at once.
  if (dlist_size(&u->backlog) > u->max_backlog_length) u->max_backlog_length = dlist_size(&u->backlog);
  if (u->backlog_bytes > u->max_backlog_bytes) u->max_backlog_bytes = u->backlog_bytes;
  tx_flush(u);
  if (u->backlog_bytes + NOT_WRITABLE_MARGIN >= u->tx_limit) qzink_sock_notify(&u->common, QZINK_EVENT_NOT_WRITABLE);
}

error_code sock_udp_write(qzink_sock *s, const void *data, size_t length, size_t *written) {
  udp_sock *u = udp(s);
  *written = 0;
  // The UDP length field has 16 bits, and 28 is the IPv4 header plus the UDP header: with an mtu
  // of 1500 the largest payload is 1472.
  if (length + 8 > 65535 || length + 28 > u->mtu) return ERROR_UNKNOWN;
  os_lock_obtain(&u->tx_lock);
  error_code err = u->tx_error;
  // Without room, the call returns success with *written still 0. The comparison is strict, so the
  // backlog stays below the limit.
  if (!err && u->backlog_bytes + length < u->tx_limit) {
    pktbuf *p = qzink_stack_packet_alloc(s->stack, QZINK_SOCK_UDP, length + HEADROOM);
    if (!p) {
      err = ERROR_OUT_OF_MEMORY;
    } else {
      pktbuf_reserve(p, HEADROOM);
      memcpy(pktbuf_put(p, length), data, length);
      add_udp_header(u, p);
      *written = length;
      tx_enqueue_and_flush(u, p, length);
    }
  }
  os_lock_release(&u->tx_lock);
  return err;
}

error_code sock_udp_write_packet(qzink_sock *s, pktbuf *p, bool *accepted) {
  udp_sock *u = udp(s);
  *accepted = false;
  // Checked before the packet is changed, so a refused packet goes back to the caller as it came.
  if (pktbuf_headroom(p) < HEADROOM) return ERROR_OUT_OF_MEMORY;
  size_t payload = pktbuf_size(p);
  if (payload + 8 > 65535) return ERROR_UNKNOWN;
  os_lock_obtain(&u->tx_lock);
  error_code err = u->tx_error;
  if (!err && u->backlog_bytes + payload < u->tx_limit) {
    // From here the socket owns the packet; in the cases where *accepted stays false, the caller
    // keeps it.
    add_udp_header(u, p);
    *accepted = true;
    tx_enqueue_and_flush(u, p, payload);
  }
  os_lock_release(&u->tx_lock);
  return err;
}

error_code sock_udp_read(qzink_sock *s, void *buffer, size_t length, size_t *read) {
  udp_sock *u = udp(s);
  *read = 0;
  os_lock_obtain(&u->rx_lock);
  error_code err = ERROR_SUCCESS;
  pktbuf *p = static_cast<pktbuf *>(dlist_head(&u->rx_queue));
  if (p) {
    size_t n = pktbuf_size(p);
    // A datagram is never split: one too large for the buffer stays at the head of the queue, and
    // the caller can try again with more room.
    if (n > length) {
      err = ERROR_OUT_OF_MEMORY;
    } else {
      memcpy(buffer, p->data, n);
      *read = n;
      dlist_remove_i(&u->rx_queue, p);
      u->rx_bytes -= n;
      qzink_stack_packet_free(s->stack, p);
      if (dlist_empty(&u->rx_queue)) qzink_sock_notify(s, QZINK_EVENT_NOT_READABLE);
    }
  } else {
    // The error shows only once the queue is empty, so datagrams that came in before a reset can
    // still be read.
    err = u->rx_error;
  }
  os_lock_release(&u->rx_lock);
  return err;
}

error_code sock_udp_read_packet(qzink_sock *s, pktbuf **packet) {
  udp_sock *u = udp(s);
  os_lock_obtain(&u->rx_lock);
  error_code err = ERROR_SUCCESS;
  // Ownership passes to the caller, so unlike sock_udp_read nothing is freed here. An empty queue
  // gives a null packet.
  pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&u->rx_queue));
  *packet = p;
  if (p) {
    u->rx_bytes -= pktbuf_size(p);
    if (dlist_empty(&u->rx_queue)) qzink_sock_notify(s, QZINK_EVENT_NOT_READABLE);
  } else {
    err = u->rx_error;
  }
  os_lock_release(&u->rx_lock);
  return err;
}

error_code sock_udp_accept(qzink_sock *, qzink_sock **) { return ERROR_INVALID_ARGUMENT; }

// The locks are taken one after the other, never nested. Later writes fail with the error, but
// what is already in the backlog stays queued.
void sock_udp_reset(qzink_sock *s, error_code error) {
  udp_sock *u = udp(s);
  os_lock_obtain(&u->tx_lock);
  u->tx_error = error;
  os_lock_release(&u->tx_lock);
  os_lock_obtain(&u->rx_lock);
  u->rx_error = error;
  qzink_sock_notify(s, QZINK_EVENT_RESET);
  os_lock_release(&u->rx_lock);
}

void sock_udp_packet_received(qzink_sock *s, pktbuf *p) {
  udp_sock *u = udp(s);
  if (pktbuf_size(p) < 8) {
    qzink_stack_packet_free(s->stack, p);
    return;
  }
  // Drops the UDP header, so the queue, the counters and the readers see payload only.
  pktbuf_pull(p, 8);
  size_t payload = pktbuf_size(p);
  os_lock_obtain(&u->rx_lock);
  // With the default limit and 130000 bytes queued, a payload of 1071 is kept and one of 1072 is
  // dropped.
  if (u->rx_bytes + payload < u->rx_limit) {
    bool was_empty = dlist_empty(&u->rx_queue);
    dlist_push_back_i(&u->rx_queue, p);
    u->rx_bytes += payload;
    u->datagrams_received++;
    u->bytes_received += payload;
    if (dlist_size(&u->rx_queue) > u->max_rx_length) u->max_rx_length = dlist_size(&u->rx_queue);
    if (u->rx_bytes > u->max_rx_bytes) u->max_rx_bytes = u->rx_bytes;
    // Sent only when the queue stops being empty, matching the NOT_READABLE the readers send when
    // they drain it. Both go out under the receive lock, so their order follows the queue.
    if (was_empty) qzink_sock_notify(s, QZINK_EVENT_READABLE);
    // The queue owns the packet now; a pointer left set means it was dropped and is freed after
    // the unlock.
    p = nullptr;
  } else {
    u->datagrams_dropped++;
  }
  os_lock_release(&u->rx_lock);
  if (p) qzink_stack_packet_free(s->stack, p);
}

void destroy_cb(void *argument) {
  udp_sock *u = static_cast<udp_sock *>(argument);
  qzink_stack *stack = u->common.stack;
  // The owner is told first, while the socket is still whole.
  qzink_sock_notify(&u->common, QZINK_EVENT_DESTROYED);
  // The timer lives inside u and calls back with u, so it must be cancelled before the memory
  // goes.
  if (u->tx_timer_armed) qzink_stack_timer_cancel(stack, &u->tx_timer);
  while (pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&u->backlog))) qzink_stack_packet_free(stack, p);
  while (pktbuf *p = static_cast<pktbuf *>(dlist_pop_front(&u->rx_queue))) qzink_stack_packet_free(stack, p);
  qzink_sock_final_destroy(&u->common);
  os_lock_deinit(&u->tx_lock);
  os_lock_deinit(&u->rx_lock);
  small_free(u);
}

void sock_udp_destroy(qzink_sock *s) { qzink_stack_run_or_call(s->stack, destroy_cb, s); }

error_code sock_udp_set_ratelimit(qzink_sock *s, uint32_t bits_per_second) {
  udp_sock *u = udp(s);
  ratelimit_init(&u->limiter, bits_per_second, 10 * bits_per_second, 5 * bits_per_second);
  u->rate_limited = true;
  return ERROR_SUCCESS;
}

// Becoming full needs no action, since tx_flush asks for itself before each datagram; only the
// change back restarts the sending.
void sock_udp_set_downstream_full(qzink_sock *s, bool full) {
  if (full) return;
  udp_sock *u = udp(s);
  os_lock_obtain(&u->tx_lock);
  tx_flush(u);
  os_lock_release(&u->tx_lock);
}

// Filled by position, so the entries must keep the field order of qzink_sock_ops.
const qzink_sock_ops udp_ops = {
    sock_udp_write,   sock_udp_write_packet,    sock_udp_read,  sock_udp_read_packet, sock_udp_accept,
    sock_udp_reset,   sock_udp_packet_received, nullptr,        nullptr,              sock_udp_destroy,
    sock_udp_set_ratelimit, nullptr,            nullptr,        nullptr,              sock_udp_set_downstream_full,
};

bool routable(const qz_sock_addr *a) {
  int f = qz_sock_addr_get_family(a);
  return (f == AF_INET || f == AF_INET6) && !qz_sock_addr_is_inaddrany(a);
}

}  // namespace

error_code qzink_sock_udp_create(qzink_stack *stack, uint32_t mtu, const qzink_sock_params *params,
                                 qzink_sock **out) {
  if (!routable(&params->local) || !routable(&params->remote)) return ERROR_INVALID_ARGUMENT;
  auto *u = static_cast<udp_sock *>(small_alloc(sizeof(udp_sock)));
  if (!u) return ERROR_OUT_OF_MEMORY;
  // Zeroing clears both errors, the counters, rate_limited and tx_timer_armed. It must come before
  // the locks and lists are set up, or it would wipe them.
  memset(static_cast<void *>(u), 0, sizeof *u);
  os_lock_init(&u->tx_lock);
  os_lock_init(&u->rx_lock);
  dlist_init(&u->backlog);
  dlist_init(&u->rx_queue);
  u->mtu = mtu;
  u->tx_limit = params->udp_tx_limit ? params->udp_tx_limit : DEFAULT_LIMIT;
  u->rx_limit = params->udp_rx_limit ? params->udp_rx_limit : DEFAULT_LIMIT;
  u->honour_backpressure = params->flags & QZINK_SOCK_FLAG_CHECK_DOWNSTREAM;
  // 17 is the IP protocol number of UDP, the same value the checksum's pseudo header uses.
  u->common.protocol = 17;
  u->common.ops = &udp_ops;
  u->common.stack = stack;
  *out = &u->common;
  return ERROR_SUCCESS;
}
