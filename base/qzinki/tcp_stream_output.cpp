// The sending half of the TCP engine: segments and options, the timestamp
// clock, round-trip estimation, retransmission and congestion control.
#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/tcp_stream.h"

namespace {

// In microseconds. The timeout adds four times the variance, so this floor keeps it at least 200
// ms above the smoothed round trip.
constexpr uint32_t RTTVAR_FLOOR_US = 50000;

// An active SYN is known by the state before it is sent. The state must therefore still be CLOSED
// or SYN_SENT_FAST_OPEN while the segment is built, or the SYN would go out without its MSS,
// scaling and cookie options.
bool connecting_syn(const tcp_stream *s, uint8_t flags) {
  return (flags & TCP_PENDING_SYN) && (s->state == TCP_STREAM_CLOSED || s->state == TCP_STREAM_SYN_SENT_FAST_OPEN);
}

// Writes the options after the fixed header; returns the header length.
size_t add_options(tcp_stream *s, uint8_t flags, uint8_t *t) {
  size_t n = 20;
  if (connecting_syn(s, flags) || ((flags & TCP_PENDING_SYN) && s->state == TCP_STREAM_LISTEN)) {
    if (s->callbacks.mss) {
      t[n] = 2;
      t[n + 1] = 4;
      qzink_put16(t + n + 2, s->callbacks.mss);
      n += 4;
    }
    // A listener's answer carries the shift only if window_scaling is set, while an active SYN
    // offers it unconditionally.
    if (connecting_syn(s, flags) || s->window_scaling) {
      t[n] = 3;
      t[n + 1] = 3;
      t[n + 2] = s->rcv_shift;
      n += 3;
    }
    // With no cookie stored the option is just its two bytes, which asks the server for one.
    if (connecting_syn(s, flags) && s->fast_open) {
      t[n] = 34;
      t[n + 1] = static_cast<uint8_t>(2 + s->cookie_length);
      memcpy(t + n + 2, s->cookie, s->cookie_length);
      n += 2 + s->cookie_length;
    }
  }
  if (!(flags & TCP_PENDING_RST) && s->timestamps) {
    // Two no-ops bring the ten-byte option to twelve, so an ordinary segment has a 32-byte header.
    // A SYN has other options before this one and is padded at the end instead.
    if (!(flags & TCP_PENDING_SYN)) {
      t[n++] = 1;
      t[n++] = 1;
    }
    t[n] = 8;
    t[n + 1] = 10;
    qzink_put32(t + n + 2, tcp_stream_get_timestamp(s));
    qzink_put32(t + n + 6, (flags & TCP_PENDING_ACK) ? s->ts_recent : 0);
    n += 10;
  }
  // The data offset counts words of four bytes. A SYN with MSS, scaling and timestamps reaches 37
  // bytes; two no-ops and an end-of-options byte make it 40.
  if (n % 4) {
    while (n % 4 != 3) t[n++] = 1;
    t[n++] = 0;
  }
  return n;
}

// The sum covers the pseudo-header with both addresses as well as the segment, so it must be
// computed last, and again after each change to a queued copy.
void set_checksum(const tcp_stream *s, uint8_t *t, size_t length) {
  t[16] = t[17] = 0;
  uint32_t sum = qzink_pseudo_sum(qz_sock_addr_get_addr4(&s->local_socket), qz_sock_addr_get_addr4(&s->remote_socket),
                                  6, static_cast<uint32_t>(length));
  qzink_put16(t + 16, qzink_fold(qzink_sum(t, length, sum)));
}

// Builds a segment of n bytes from the front of the send buffer in the
// control block's area, without taking the bytes yet.
size_t build_segment(tcp_stream *s, size_t n, uint8_t flags) {
  QZ_ASSERT(qz_sock_addr_get_port(&s->local_socket) != 0, "Local port not set");
  QZ_ASSERT(qz_sock_addr_get_port(&s->remote_socket) != 0, "Remote port not set");
  uint8_t *t = s->segment;
  memset(t, 0, 60);
  qzink_put16(t, qz_sock_addr_get_port(&s->local_socket));
  qzink_put16(t + 2, qz_sock_addr_get_port(&s->remote_socket));
  // The segment takes the current snd_nxt, so it has to be built before commit_segment advances
  // it.
  qzink_put32(t + 4, s->snd_nxt);
  qzink_put32(t + 8, s->rcv_nxt);
  size_t header = add_options(s, flags, t);
  s->header_length = static_cast<uint8_t>(header);
  t[12] = static_cast<uint8_t>((header / 4) << 4);
  uint8_t bits = 0;
  if (flags & TCP_PENDING_SYN) bits |= TCP_FLAG_SYN;
  if (flags & TCP_PENDING_ACK) bits |= TCP_FLAG_ACK;
  if (flags & TCP_PENDING_RST) bits |= TCP_FLAG_RST;
  if (flags & TCP_PENDING_FIN) bits |= TCP_FLAG_FIN;
  t[13] = bits;
  // The window of a SYN is never scaled.
  uint32_t window = (flags & TCP_PENDING_SYN) ? s->rcv_wnd : s->rcv_wnd >> s->rcv_shift;
  qzink_put16(t + 14, static_cast<uint16_t>(std::min<uint32_t>(window, 65535)));
  // Data gives way to the options: with a 32-byte header at most 1448 bytes fit. Callers learn the
  // real count from the returned length, not from the n they asked for.
  n = std::min(n, TCP_STREAM_SEGMENT_AREA - header);
  tcp_buffer_peek(&s->send_buffer, t + header, n);
  set_checksum(s, t, header + n);
  return header + n;
}

// Takes the segment's bytes from the buffer and advances snd.nxt.
void commit_segment(tcp_stream *s, size_t length, uint8_t flags) {
  size_t n = length - s->header_length;
  if (flags & TCP_PENDING_SYN) s->snd_nxt++;
  // Read before the bytes are taken, as consuming them clears it. The owner is told WRITABLE here
  // just when a full buffer gets room.
  bool was_full = s->send_buffer.is_full;
  tcp_buffer_consume(&s->send_buffer, n);
  if (n && was_full) tcp_stream_notify(s, TCP_STREAM_NOTIFY_WRITABLE);
  s->snd_nxt += static_cast<uint32_t>(n);
  if (flags & TCP_PENDING_FIN) s->snd_nxt++;
}

struct ipv4_header {
  uint8_t bytes[20];
};

void send_segment(tcp_stream *s, const uint8_t *segment, size_t size) {
  uint8_t packet[1500];
  auto *ip = reinterpret_cast<ipv4_header *>(packet);
  QZ_ASSERT(sizeof(*ip) + size <= sizeof(packet));
  QZ_ASSERT(qz_sock_addr_get_addr4(&s->local_socket) != 0, "Local IP address is not set");
  QZ_ASSERT(qz_sock_addr_get_addr4(&s->remote_socket) != 0, "Remote IP address is not set");
  qzink_write_ipv4_header(ip->bytes, 0, static_cast<uint16_t>(sizeof(*ip) + size), 1, 6,
                          qz_sock_addr_get_addr4(&s->local_socket), qz_sock_addr_get_addr4(&s->remote_socket));
  memcpy(packet + sizeof(*ip), segment, size);
  // The packet lies on this function's stack, so the owner must copy or transmit it before the
  // callback returns.
  s->callbacks.send(s->owner, packet, sizeof(*ip) + size);
}

// A copy for the retransmission queue, made before the segment's bytes are
// taken so that a failure leaves everything as it was.
queued_segment *copy_segment(tcp_stream *s, size_t length, uint8_t flags) {
  auto *q = static_cast<queued_segment *>(small_alloc(sizeof(queued_segment)));
  uint8_t *copy = static_cast<uint8_t *>(small_alloc(length));
  if (!q || !copy) {
    small_free(q);
    small_free(copy);
    return nullptr;
  }
  memcpy(copy, s->segment, length);
  // seq is snd_nxt as it stood when the segment was built. A SYN carrying 5 bytes takes 6 sequence
  // numbers, a bare FIN takes 1.
  uint32_t n = static_cast<uint32_t>(length - s->header_length);
  *q = queued_segment{nullptr,
                      nullptr,
                      s->snd_nxt,
                      static_cast<uint32_t>(length),
                      n + ((flags & TCP_PENDING_SYN) ? 1u : 0u) + ((flags & TCP_PENDING_FIN) ? 1u : 0u),
                      copy,
                      s->callbacks.get_time(s->owner),
                      0};
  return q;
}

// Builds, queues and sends one segment; false (nothing changed) when the
// queue copy cannot be made: the timer tries again.
bool send_queued(tcp_stream *s, size_t n, uint8_t flags) {
  size_t length = build_segment(s, n, flags);
  queued_segment *q = copy_segment(s, length, flags);
  if (!q) {
    // With an empty queue the timeout handler calls the output again, which finds pending and the
    // send buffer unchanged and makes another attempt.
    tcp_stream_start_timer(s);
    return false;
  }
  commit_segment(s, length, flags);
  dlist_push_back_i(&s->retransmit_queue, q);
  send_segment(s, s->segment, length);
  tcp_stream_start_timer(s);
  return true;
}

void update_segment(tcp_stream *s, queued_segment *q) {
  uint8_t *t = q->segment;
  size_t header = static_cast<size_t>(t[12] >> 4) * 4;
  size_t i = 20;
  while (i < header && i < q->size) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    // A length of zero would keep the loop on the same option for ever, and one reaching past the
    // header would let the walk run into the data.
    if (i + 1 >= header || t[i + 1] == 0 || i + t[i + 1] > header) break;
    if (kind == 8 && t[i + 1] == 10) {
      qzink_put32(t + i + 2, tcp_stream_get_timestamp(s));
      break;
    }
    i += t[i + 1];
  }
  // A first SYN has no ACK bit, and its acknowledgement field must stay zero.
  if (t[13] & TCP_FLAG_ACK) qzink_put32(t + 8, s->rcv_nxt);
  set_checksum(s, t, q->size);
}

// Stopping comes first because an owner may refuse to schedule a timer that is running. A timer
// that was not running is left alone.
void restart_timer(tcp_stream *s) {
  if (tcp_stream_stop_timer(s)) tcp_stream_start_timer(s);
}

void fast_resend_head(tcp_stream *s) {
  auto *q = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue));
  if (q) {
    qzink_put32(q->segment + 8, s->rcv_nxt);
    set_checksum(s, q->segment, q->size);
    send_segment(s, q->segment, q->size);
  }
  restart_timer(s);
}

// Unsigned subtraction holds across the wrap: snd_nxt 0x10 less snd_una 0xFFFFFFF0 is 32 bytes in
// flight.
uint32_t flight(const tcp_stream *s) { return s->snd_nxt - s->snd_una; }

int output_data(tcp_stream *s) {
  // Two ways lead to a fast resend: the third duplicate acknowledgement, and a partial
  // acknowledgement during recovery. The latter needs its own flag because tcp_stream_new_ack has
  // already set dup_acks to zero.
  if (s->fast_retransmit_now || (s->dup_acks == 3 && s->pending)) {
    fast_resend_head(s);
    s->pending = 0;
    s->fast_retransmit_now = false;
    return 0;
  }
  // A peer may shrink its window below what is in flight. With a window of 1000 and 1460 bytes out
  // the difference is -460, which becomes 0 here; in unsigned arithmetic it would look like a huge
  // allowance.
  int64_t by_window = static_cast<int64_t>(s->snd_wnd) - flight(s);
  int64_t by_cwnd = static_cast<int64_t>(s->cwnd) - flight(s);
  size_t usable = static_cast<size_t>(std::min(std::max<int64_t>(by_window, 0), std::max<int64_t>(by_cwnd, 0)));
  size_t available = tcp_buffer_count(&s->send_buffer);
  // From the fourth duplicate on, one full new segment at most goes out per call. If none can go,
  // pending stays set.
  if (s->dup_acks >= 4 && s->pending) {
    if (available >= s->smss && usable > s->smss) {
      if (send_queued(s, s->smss, s->pending | TCP_PENDING_ACK)) {
        restart_timer(s);
        s->pending = 0;
      }
    }
    return 0;
  }
  size_t remaining = std::min(available, usable);
  while (remaining > 0) {
    size_t size = std::min<size_t>(remaining, s->smss);
    // Of 3000 bytes with an smss of 1460, two full segments go and the last 80 bytes wait: under
    // Nagle until nothing is in flight, under a cork until it is lifted.
    if (size < s->smss && (s->corked || (s->nagle && s->snd_nxt != s->snd_una))) break;
    s->pending |= TCP_PENDING_ACK;
    if (!send_queued(s, size, s->pending)) break;
    remaining -= size;
  }
  // Both counts date from before the loop, so the FIN goes out in a call that found the buffer
  // already empty. It does not wait for window space, and if its queue copy fails the state stays
  // as it was for another attempt.
  if (available == 0 || usable == 0) {
    if (s->state == TCP_STREAM_CLOSE_REQUESTED && s->send_buffer.is_empty) {
      if (send_queued(s, 0, TCP_PENDING_FIN | TCP_PENDING_ACK)) {
        s->state = TCP_STREAM_FIN_WAIT_1;
        s->pending = 0;
      }
      return 0;
    }
    // A bare acknowledgement uses no sequence number, so it is neither queued nor repeated.
    if (s->pending == TCP_PENDING_ACK) send_segment(s, s->segment, build_segment(s, 0, TCP_PENDING_ACK));
  }
  // A closed peer window with data waiting: the timer probes it.
  if (s->snd_wnd == 0 && available > 0 && dlist_empty(&s->retransmit_queue)) tcp_stream_start_timer(s);
  s->pending = 0;
  return 0;
}

int output_control(tcp_stream *s) {
  if (!s->pending) return 0;
  size_t n = 0;
  bool fallback = false;
  uint8_t flags = s->pending;
  if (s->state == TCP_STREAM_SYN_SENT_FAST_OPEN) {
    n = tcp_buffer_count(&s->send_buffer);
    uint16_t local = s->callbacks.mss ? s->callbacks.mss : 1460;
    size_t limit = std::min<size_t>(s->peer_mss, local);
    uint8_t probe[60];
    // Written to a scratch area just to measure them. MSS, scaling, an 8-byte cookie and
    // timestamps give a 48-byte header, so a limit of 1460 leaves 1412 bytes for data in the SYN.
    size_t header = add_options(s, flags, probe);
    if (header + n > limit) {
      // Cleared before the build, so that the SYN goes out without the cookie option; the data
      // stays in the send buffer until the handshake is done.
      s->fast_open = false;
      n = 0;
      fallback = true;
    }
  }
  // SYN and FIN take a sequence number and must be repeated until acknowledged, hence the queue.
  // When that fails, pending and the state are kept for the timer's next attempt.
  if (flags & (TCP_PENDING_SYN | TCP_PENDING_FIN)) {
    if (!send_queued(s, n, flags)) return 0;
  } else {
    size_t length = build_segment(s, n, flags);
    commit_segment(s, length, flags);
    send_segment(s, s->segment, length);
  }
  if (s->state == TCP_STREAM_SYN_SENT_FAST_OPEN || fallback) s->state = TCP_STREAM_SYN_SENT;
  s->pending = 0;
  return 0;
}

// Go-back-N after a timeout; 7 when a segment exceeded the limit.
int go_back_n(tcp_stream *s) {
  uint32_t window = std::min(s->snd_wnd, s->cwnd);
  bool sent = false;
  while (queued_segment *q = s->retransmit_ptr) {
    // A segment the peer acknowledged in part stays queued and is resent
    // whole; only one acknowledged to its end should have left the queue.
    QZ_ASSERT(seq_gt(q->seq + q->seq_length, s->snd_una), "Segment has not been removed from queue");
    uint32_t data = q->size - static_cast<uint32_t>(q->segment[12] >> 4) * 4;
    // Stops at the first segment that does not fit and leaves retransmit_ptr on it, so a later
    // output call resumes there. After a timeout cwnd is one smss: with snd_una 1000 and smss 1460
    // the segment at 1000 goes and the one at 2460 waits.
    if (seq_gt(q->seq + data, s->snd_una + window)) break;
    // Resends by go-back-N alone are counted. Fast retransmissions and window probes do not bring
    // the stream nearer to giving up.
    if (++q->retransmissions > s->retransmit_limit) {
      s->state = TCP_STREAM_CLOSED;
      tcp_stream_notify(s, TCP_STREAM_NOTIFY_GAVE_UP);
      return 7;
    }
    update_segment(s, q);
    send_segment(s, q->segment, q->size);
    s->retransmit_ptr = q->next;
    sent = true;
  }
  if (sent) {
    // Resent segments with the ACK bit carry the current rcv_nxt, put there by update_segment, so
    // no separate acknowledgement is owed.
    s->pending = 0;
    tcp_stream_start_timer(s);
  }
  return 0;
}

bool data_state(const tcp_stream *s) {
  return s->state == TCP_STREAM_ESTABLISHED || s->state == TCP_STREAM_CLOSE_REQUESTED ||
         s->state == TCP_STREAM_CLOSE_WAIT;
}

// The back-off lasts until the next round-trip sample, when tcp_stream_update_rto computes the
// timeout afresh.
void back_off(tcp_stream *s) { s->rto.rto = std::min(2 * s->rto.rto, s->rto.max_rto); }

}  // namespace

uint32_t tcp_stream_get_timestamp(tcp_stream *s) {
  // The cached value serves one call, which lets the plain SYN after a fast-open timeout repeat
  // the first SYN's timestamp.
  if (s->timestamp_cached) {
    s->timestamp_cached = false;
    return s->timestamp;
  }
  s->timestamp = static_cast<uint32_t>(qz_dur_to_ms(s->callbacks.get_time(s->owner)));
  return s->timestamp;
}

void tcp_stream_update_rto(tcp_stream_rto *e, uint32_t snd_nxt, uint32_t snd_una, qz_dur sample) {
  uint32_t m = static_cast<uint32_t>(qz_dur_to_us(sample));
  // Both zero means no sample yet. A first sample of 400 ms gives srtt 400 and rttvar 200, so a
  // timeout of 1200 ms before clamping.
  if (e->srtt == 0 && e->rttvar == 0) {
    e->srtt = m;
    e->mdev = m / 2;
    e->rttvar = e->mdev_max = std::max(m / 2, RTTVAR_FLOOR_US);
    e->rtt_seq = snd_nxt;
  } else {
    int64_t err = static_cast<int64_t>(m) - e->srtt;
    uint32_t magnitude = static_cast<uint32_t>(err < 0 ? -err : err);
    // A sample far below the average weighs little, so a sudden drop does not inflate the timeout.
    // With srtt 100000, mdev 10000 and a sample of 50000 the result is 5625, where the other
    // formula would give 20000.
    uint32_t mdev = static_cast<int64_t>(m) < static_cast<int64_t>(e->srtt) - e->mdev
                        ? (magnitude + 31 * e->mdev) / 64
                        : (magnitude + 3 * e->mdev) / 4;
    if (mdev > e->mdev_max) {
      e->mdev_max = mdev;
      if (mdev > e->rttvar) e->rttvar = mdev;
    }
    e->srtt = static_cast<uint32_t>(static_cast<int64_t>(e->srtt) + (err >> 3));
    // Passing rtt_seq means that a window's worth of data has been acknowledged. rttvar may rise
    // at any sample but falls once per such round, by a quarter of the gap to the round's largest
    // deviation.
    if (seq_gt(snd_una, e->rtt_seq)) {
      if (e->mdev_max < e->rttvar) e->rttvar = (e->mdev_max + 3 * e->rttvar) / 4;
      e->rtt_seq = snd_nxt;
      e->mdev_max = RTTVAR_FLOOR_US;
    }
    e->mdev = mdev;
  }
  qz_dur rto = qz_dur_from_us(static_cast<int64_t>(e->srtt) + 4 * static_cast<int64_t>(e->rttvar));
  e->rto = std::clamp(rto, e->min_rto, e->max_rto);
}

void tcp_stream_start_timer(tcp_stream *s) {
  // The result is ignored. Where the owner refuses to schedule a running timer, the earlier
  // deadline stands, so code that needs a new one must stop the timer first.
  s->callbacks.schedule_timer(s->owner, s->timer, s->rto.rto, tcp_stream_retransmit_timeout, s);
}

bool tcp_stream_stop_timer(tcp_stream *s) { return s->callbacks.cancel_timer(s->owner, s->timer) == ERROR_SUCCESS; }

// Sends without commit or queue: snd_nxt stays and nothing is repeated, so the flags should be
// ones that take no sequence number.
void tcp_stream_send_control(tcp_stream *s, uint8_t flags) {
  size_t length = build_segment(s, 0, flags);
  send_segment(s, s->segment, length);
}

int qzink_tcp_stream_output(tcp_stream *s) {
  if (s->pending & TCP_PENDING_ACK) {
    s->last_ack_sent = s->rcv_nxt;
    s->rcv_wnd_at_ack = s->rcv_wnd;
  }
  if (s->retransmit_ptr && go_back_n(s) == 7) return 7;
  if (data_state(s)) return output_data(s);
  return output_control(s);
}

void tcp_stream_new_ack(tcp_stream *s, const tcp_current_segment *seg) {
  uint32_t ack = seg->ack;
  qz_dur sample = 0;
  // The sample is taken before the queue is pruned, since without timestamps it comes from the
  // head entry. A resent head gives none, because the acknowledgement could belong to either
  // transmission.
  if (s->timestamps) {
    if (seg->has_timestamps && seg->tsecr)
      sample = qz_dur_from_ms(static_cast<uint32_t>(tcp_stream_get_timestamp(s) - seg->tsecr));
  } else {
    auto *retransmit_head = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue));
    QZ_ASSERT(retransmit_head != NULL,
              "A segment was removed from the retransmission queue before it was acknowledged");
    if (retransmit_head->retransmissions == 0) sample = s->callbacks.get_time(s->owner) - retransmit_head->queued_at;
  }
  if (sample > 0) tcp_stream_update_rto(&s->rto, s->snd_nxt, s->snd_una, sample);
  s->dup_acks = 0;
  while (auto *q = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue))) {
    if (!seq_leq(q->seq + q->seq_length, ack)) break;
    // Without this step go-back-N would go on from an entry that is freed just below.
    if (s->retransmit_ptr == q) s->retransmit_ptr = q->next;
    dlist_remove_i(&s->retransmit_queue, q);
    tcp_stream_delete_queued_segment(q);
  }
  uint32_t smss = s->smss;
  switch (s->phase) {
    case 0:
      s->cwnd += smss;
      if (s->cwnd >= s->ssthresh) s->phase = 1;
      break;
    case 1:
      // Adds about one smss per window of acknowledgements: with smss 1460 and cwnd 14600, each
      // adds 146 bytes. The floor of 1 keeps a very large window growing.
      s->cwnd += std::max<uint32_t>(smss * smss / (s->cwnd ? s->cwnd : 1), 1);
      break;
    default:
      if (seq_gt(ack, s->recover)) {
        s->cwnd = std::min(s->ssthresh, s->snd_nxt - ack + smss);
        s->phase = 1;
      } else {
        // A partial acknowledgement shows that the next segment is lost too. The queue is already
        // pruned, so its head is that segment; the first output call resends it, and the second
        // may send new data under the reduced cwnd.
        s->pending |= TCP_PENDING_ACK;
        s->fast_retransmit_now = true;
        qzink_tcp_stream_output(s);
        uint32_t acked = ack - s->snd_una;
        s->cwnd = s->cwnd > acked ? s->cwnd - acked : 0;
        if (acked > smss) s->cwnd += smss;
        qzink_tcp_stream_output(s);
      }
      break;
  }
  // Moved only now, because the recovery branch above needs the old value to count the bytes
  // acknowledged.
  s->snd_una = ack;
  bool was_armed = tcp_stream_stop_timer(s);
  if (ack != s->snd_nxt && was_armed) tcp_stream_start_timer(s);
}

int tcp_stream_duplicate_ack(tcp_stream *s, const tcp_current_segment *seg) {
  bool duplicate = seg->ack == s->snd_una && seq_lt(s->snd_una, s->snd_nxt) &&
                   (static_cast<uint32_t>(seg->window) << s->snd_shift) == s->snd_wnd && seg->data_length == 0 &&
                   !(seg->flags & (TCP_FLAG_SYN | TCP_FLAG_FIN));
  if (!duplicate) return 1;
  // Held at 255: a wrap to zero would bring the count back to 3 and start a second fast
  // retransmission.
  if (s->dup_acks < 255) s->dup_acks++;
  uint32_t smss = s->smss;
  if (s->dup_acks == 3) {
    // A loss within a window already dealt with must not halve ssthresh again, so snd_una has to
    // have passed recover.
    if (s->phase != 2 && seq_lt(s->recover, s->snd_una)) {
      s->ssthresh = std::max(flight(s) / 2, 2 * smss);
      s->recover = s->snd_nxt - 1;
      s->pending |= TCP_PENDING_ACK;
      // With dup_acks at 3 and pending set, this call resends the queue's head. With 8 segments in
      // flight ssthresh becomes 4 and cwnd 7 segments.
      qzink_tcp_stream_output(s);
      s->cwnd = s->ssthresh + 3 * smss;
      s->phase = 2;
      return 0;
    }
    return 1;
  }
  if (s->dup_acks >= 4) {
    if (s->phase == 2) s->cwnd += smss;
    s->pending |= TCP_PENDING_ACK;
    qzink_tcp_stream_output(s);
    return 0;
  }
  return 1;
}

void tcp_stream_retransmit_timeout(void *engine) {
  auto *s = static_cast<tcp_stream *>(engine);
  auto *head = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue));
  if (!head) {
    // A closed peer window with data waiting: probe it with one byte.
    if (data_state(s) && s->snd_wnd == 0 && !s->send_buffer.is_empty) {
      if (send_queued(s, 1, TCP_PENDING_ACK)) {
        back_off(s);
        // send_queued has started the timer with the old delay, so it is stopped and started again
        // for the doubled one to count.
        tcp_stream_stop_timer(s);
        tcp_stream_start_timer(s);
      }
      return;
    }
    // The queue is empty after a failed allocation (or a fault in the
    // timer's bookkeeping): trying the output again is safe either way, so
    // this is reported rather than aborted on.
    QZ_ERROR(DEBUG_TAG,
             "event_error: Assert failed: head_of_queue != NULL: retransmit timeout but retransmit queue is empty");
    qzink_tcp_stream_output(s);
    return;
  }
  if (s->fast_open && s->state == TCP_STREAM_SYN_SENT) {
    // The plain SYN must reuse the first one's sequence number, so snd_nxt goes back to iss. The
    // SYN's data returns to the front of the send buffer before its entry is freed.
    s->snd_nxt = s->iss;
    dlist_remove_i(&s->retransmit_queue, head);
    size_t header = static_cast<size_t>(head->segment[12] >> 4) * 4;
    tcp_buffer_push_front(&s->send_buffer, head->segment + header, head->size - header);
    tcp_stream_delete_queued_segment(head);
    s->fast_open = false;
    s->pending |= TCP_PENDING_SYN;
    s->timestamp_cached = true;
    s->callbacks.disable_fast_open(s->owner);
    // CLOSED for the length of the call, since add_options recognises an active SYN by that state.
    s->state = TCP_STREAM_CLOSED;
    qzink_tcp_stream_output(s);
    s->state = TCP_STREAM_SYN_SENT;
    return;
  }
  if (data_state(s) && s->snd_wnd == 0) {
    // Probing a closed window never gives up while the peer answers.
    update_segment(s, head);
    send_segment(s, head->segment, head->size);
    back_off(s);
    tcp_stream_start_timer(s);
    return;
  }
  s->recover = s->snd_nxt - 1;
  // Halved at the first timeout of this segment alone; later timeouts of the same one keep
  // ssthresh.
  if (head->retransmissions == 0) s->ssthresh = std::max(flight(s) / 2, 2u * s->smss);
  s->cwnd = s->smss;
  s->retransmit_ptr = head;
  s->phase = 0;
  back_off(s);
  qzink_tcp_stream_output(s);
}
