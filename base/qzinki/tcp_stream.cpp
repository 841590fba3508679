// The receiving half of the TCP engine: the control block, its buffers,
// segment parsing and the processing of a received segment in each state.
#include "base/qzinki/tcp_stream.h"

#include <algorithm>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzinki/ip_checksum.h"

namespace {

// Returned by process_segment when a segment was handled and queued data may now be usable. It is
// negative, like -2 for a gap and NEXT below, so it cannot be mistaken for the results handed back
// by qzink_tcp_stream_input, which are zero or above.
constexpr int CONTINUE = -1;
// The largest shift a window scale may carry (RFC 7323 2.3).
constexpr uint8_t MAX_WSCALE = 14;

// Resets the descriptor first, so after a failure data is null and size is 0. The empty flag must
// be set here because equal pointers alone do not tell an empty ring from a full one.
bool buffer_create(tcp_stream_buffer *b, size_t size) {
  *b = tcp_stream_buffer{};
  // The ring functions take positions modulo size, so a ring of size zero must not exist.
  if (size == 0) return false;
  b->data = static_cast<uint8_t *>(small_alloc(size));
  if (!b->data) return false;
  b->size = size;
  b->is_empty = true;
  return true;
}

void delete_queue(dlist *queue) {
  while (auto *q = static_cast<queued_segment *>(dlist_pop_front(queue))) tcp_stream_delete_queued_segment(q);
}

// The payload limit for one segment: the smaller of the two sides' limits, less the 12 bytes that
// the timestamp option takes in each header. With 1460 on both sides and timestamps on, the result
// is 1448. The test against 12 + 64 keeps the subtraction from going below 64. The result depends
// on the timestamps flag, so that must be settled first.
uint16_t effective_mss(const tcp_stream *s, uint16_t peer) {
  uint16_t local = s->callbacks.mss ? s->callbacks.mss : 1460;
  uint16_t m = std::min(peer, local);
  if (s->timestamps) m = static_cast<uint16_t>(m > 12 + 64 ? m - 12 : 64);
  return m;
}

// A reset answering a segment, built from the segment's own addresses so it
// does not depend on the connection's state.
void reply_reset(tcp_stream *s, const tcp_current_segment *seg, uint32_t seq, uint32_t ack, bool with_ack) {
  uint8_t packet[40] = {};
  uint8_t *t = packet + 20;
  // Ports and addresses are swapped, since the reset travels back to the segment's sender.
  qzink_put16(t, seg->destination_port);
  qzink_put16(t + 2, seg->source_port);
  qzink_put32(t + 4, seq);
  qzink_put32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = TCP_FLAG_RST | (with_ack ? TCP_FLAG_ACK : 0);
  // The checksum field is still zero from the initialiser when the sum is taken, and every other
  // TCP field has been filled in by then.
  qzink_put16(t + 16, qzink_fold(qzink_sum(t, 20, qzink_pseudo_sum(seg->destination, seg->source, 6, 20))));
  qzink_write_ipv4_header(packet, 0, 40, 1, 6, seg->destination, seg->source);
  s->callbacks.send(s->owner, packet, sizeof packet);
}

void handle_reset(tcp_stream *s) {
  tcp_stream_notify(s, TCP_STREAM_NOTIFY_RESET);
  s->state = TCP_STREAM_CLOSED;
  tcp_stream_stop_timer(s);
}

void window_update(tcp_stream *s, const tcp_current_segment *seg) {
  // Takes the window only from a segment that is not older than the last one used, by sequence
  // number and then by acknowledgement. A reordered old segment therefore cannot bring back an
  // outdated window.
  if (seq_lt(s->snd_wl1, seg->seq) || (s->snd_wl1 == seg->seq && seq_leq(s->snd_wl2, seg->ack))) {
    // The field holds 16 bits and counts units of the peer's scale: 1000 with a shift of 7 means
    // 128000 bytes.
    s->snd_wnd = static_cast<uint32_t>(seg->window) << s->snd_shift;
    s->snd_wl1 = seg->seq;
    s->snd_wl2 = seg->ack;
  }
}

// Out-of-order insertion; 13 when an entry at least as long is there.
int queue_out_of_order(tcp_stream *s, const tcp_current_segment *seg, const uint8_t *ip, size_t length) {
  // The queue is kept in sequence order with one entry per starting number. The walk stops at the
  // first entry that does not start before the new segment. Overlaps between entries are left in
  // place and trimmed when the queue is drained.
  queued_segment *at = static_cast<queued_segment *>(dlist_head(&s->ooo_queue));
  while (at && seq_lt(at->seq, seg->seq)) at = at->next;
  if (at && at->seq == seg->seq) {
    if (at->seq_length >= seg->seq_length) return 13;
  }
  auto *q = static_cast<queued_segment *>(small_alloc(sizeof(queued_segment)));
  uint8_t *copy = static_cast<uint8_t *>(small_alloc(length));
  if (!q || !copy) {
    // Dropped: the peer sends it again.
    small_free(q);
    small_free(copy);
    return ERROR_OUT_OF_MEMORY;
  }
  // The entry owns a copy of the whole IP packet, because the caller's buffer is only borrowed and
  // draining parses the packet again from its IP header.
  memcpy(copy, ip, length);
  *q = queued_segment{nullptr, nullptr, seg->seq, static_cast<uint32_t>(length), seg->seq_length, copy,
                      s->callbacks.get_time(s->owner), 0};
  if (at && at->seq == seg->seq) {
    // The longer segment goes in before the shorter one comes out, as the old entry marks the
    // position.
    dlist_insert_before_i(&s->ooo_queue, at, q);
    dlist_remove_i(&s->ooo_queue, at);
    tcp_stream_delete_queued_segment(at);
  } else if (at) {
    dlist_insert_before_i(&s->ooo_queue, at, q);
  } else {
    dlist_push_back_i(&s->ooo_queue, q);
  }
  return 0;
}

// Must run after the timestamps flag is set from the peer's SYN, since effective_mss reads it.
// Without an MSS option the earlier peer_mss stays in force.
void take_mss(tcp_stream *s, const tcp_current_segment *seg) {
  if (seg->mss) s->peer_mss = seg->mss;
  s->smss = effective_mss(s, s->peer_mss);
  if (s->timestamps) s->ts_recent = seg->tsval;
}

// Answers a segment for which there is no connection. A reset gets no answer, or two ends could
// reset each other endlessly. With an ACK, the reset takes its sequence number from that field;
// otherwise it acknowledges all the segment occupies, so a bare SYN with sequence 1000 is answered
// with ack 1001.
int input_closed(tcp_stream *s, const tcp_current_segment *seg) {
  if (seg->flags & TCP_FLAG_RST) return 2;
  if (seg->flags & TCP_FLAG_ACK)
    reply_reset(s, seg, seg->ack, 0, false);
  else
    reply_reset(s, seg, 0, seg->seq + seg->seq_length, true);
  return 2;
}

int input_listen(tcp_stream *s, const tcp_current_segment *seg) {
  if (seg->flags & TCP_FLAG_RST) return 2;
  if (seg->flags & TCP_FLAG_ACK) {
    reply_reset(s, seg, seg->ack, 0, false);
    return 2;
  }
  if (!(seg->flags & TCP_FLAG_SYN)) return 2;
  qz_sock_addr_construct_addr4_port(&s->remote_socket, seg->source, seg->source_port);
  s->irs = seg->seq;
  // The SYN itself occupies one sequence number.
  s->rcv_nxt = seg->seq + 1;
  s->iss = s->callbacks.random_uint32 ? s->callbacks.random_uint32(s->owner) : 0;
  s->snd_una = s->snd_nxt = s->recover = s->iss;
  s->window_scaling = seg->has_wscale;
  // A SYN's window is never scaled (RFC 7323 2.2).
  s->snd_shift = seg->has_wscale ? std::min(seg->wscale, MAX_WSCALE) : 0;
  // Scaling holds only if both sides offer it, so without the peer's option our own windows go out
  // unscaled too.
  if (!seg->has_wscale) s->rcv_shift = 0;
  s->snd_wnd = seg->window;
  s->snd_wl1 = seg->seq;
  s->snd_wl2 = s->iss;
  s->timestamps = seg->has_timestamps;
  take_mss(s, seg);
  // The SYN and its acknowledgement are marked pending and sent by the output function while the
  // state is still LISTEN; the state changes only after that call.
  s->pending |= TCP_PENDING_SYN | TCP_PENDING_ACK;
  qzink_tcp_stream_output(s);
  s->state = TCP_STREAM_SYN_RECEIVED;
  return 0;
}

// Handles the answer to our SYN. The acknowledgement is checked before anything else, so a reset
// that does not match our SYN cannot end the attempt. The round trip is then measured, the peer's
// parameters are taken, and any data sent inside the SYN is either retired or put back for
// sending.
int input_syn_sent(tcp_stream *s, const tcp_current_segment *seg) {
  if (!(seg->flags & TCP_FLAG_ACK)) return 2;
  // Two values are accepted: iss + 1 covers the SYN alone, snd_nxt covers the SYN and the data it
  // carried. With iss 100 and 500 bytes in the SYN these are 101 and 601.
  if (seg->ack != s->iss + 1 && seg->ack != s->snd_nxt) {
    if (!(seg->flags & TCP_FLAG_RST)) reply_reset(s, seg, seg->ack, 0, false);
    return 6;
  }
  auto *syn = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue));
  if (!syn) return 2;
  // A SYN that was sent more than once gives no sample, as the answer could belong to either copy.
  qz_dur sample = syn->retransmissions == 0 ? s->callbacks.get_time(s->owner) - syn->queued_at : 0;
  // Saved now because the entry is freed below, before the congestion window is chosen.
  uint32_t syn_retransmissions = syn->retransmissions;
  if (seg->flags & TCP_FLAG_RST) {
    handle_reset(s);
    return 15;
  }
  if (!(seg->flags & TCP_FLAG_SYN)) return 6;
  // The echoed timestamp names the copy being answered, so this sample is usable even after a
  // retransmission.
  if (seg->has_timestamps)
    sample = qz_dur_from_ms(static_cast<uint32_t>(tcp_stream_get_timestamp(s) - seg->tsecr));
  if (sample > 0) tcp_stream_update_rto(&s->rto, s->snd_nxt, s->snd_una, sample);
  s->timestamps = seg->has_timestamps;
  s->pending |= TCP_PENDING_ACK;
  s->irs = seg->seq;
  s->rcv_nxt = seg->seq + 1;
  s->snd_una = seg->ack;
  s->window_scaling = seg->has_wscale;
  s->snd_shift = seg->has_wscale ? std::min(seg->wscale, MAX_WSCALE) : 0;
  if (!seg->has_wscale) s->rcv_shift = 0;
  s->ssthresh = 0x80000000u;
  s->state = TCP_STREAM_ESTABLISHED;
  s->snd_wnd = seg->window;
  s->snd_wl1 = seg->seq;
  s->snd_wl2 = seg->ack;
  tcp_stream_notify(s, TCP_STREAM_NOTIFY_CONNECTED);
  tcp_stream_stop_timer(s);
  // The sequence space sent goes past the SYN's own number only if the SYN carried data.
  bool data_in_syn = s->fast_open && seq_gt(s->snd_nxt, s->iss + 1);
  if (data_in_syn && s->iss != 0xFFFFFFFFu && seg->ack == s->iss + 1) {
    // The answer left the data unacknowledged and brought neither a cookie option nor an MSS, so
    // the owner is told to stop using fast open.
    if (!seg->has_fast_open && seg->mss == 0) s->callbacks.disable_fast_open(s->owner);
    // The peer took the SYN but not its data. Sending is wound back to just after the SYN, and the
    // bytes return to the front of the send buffer, ahead of anything written since, so the stream
    // order holds.
    s->snd_nxt = s->iss + 1;
    dlist_remove_i(&s->retransmit_queue, syn);
    // A retransmit entry starts at the TCP header, unlike an out-of-order entry, which starts at
    // the IP header. The data offset in byte 12 therefore gives the distance to the payload.
    uint32_t header = static_cast<uint32_t>(syn->segment[12] >> 4) * 4;
    tcp_buffer_push_front(&s->send_buffer, syn->segment + header, syn->size - header);
    tcp_stream_delete_queued_segment(syn);
    s->fast_opened = false;
  } else {
    // An acknowledgement beyond iss + 1 means the peer accepted data from the SYN.
    s->fast_opened = seg->ack != s->iss + 1;
    while (auto *q = static_cast<queued_segment *>(dlist_head(&s->retransmit_queue))) {
      if (!seq_leq(q->seq + q->seq_length, seg->ack)) break;
      dlist_remove_i(&s->retransmit_queue, q);
      tcp_stream_delete_queued_segment(q);
    }
    if (s->fast_open && seg->data_length > 0) {
      bool was_empty = s->receive_buffer.is_empty;
      size_t taken = tcp_buffer_write(&s->receive_buffer, seg->data, seg->data_length);
      if (taken && was_empty) tcp_stream_notify(s, TCP_STREAM_NOTIFY_READABLE);
      s->rcv_nxt += static_cast<uint32_t>(taken);
      s->rcv_wnd -= static_cast<uint32_t>(taken);
    }
  }
  if (seg->mss) s->callbacks.save_mss(s->owner, seg->mss);
  take_mss(s, seg);
  // The initial window is at most ten segments: with an smss of 1448 it is min(14480, 14600) =
  // 14480. A SYN retransmitted more than once suggests loss, so sending then starts with a single
  // segment.
  s->cwnd = syn_retransmissions <= 1 ? std::min<uint32_t>(10u * s->smss, std::max<uint32_t>(2u * s->smss, 14600))
                                     : s->smss;
  // Sends the pending acknowledgement, along with what the rules for output allow of the data
  // buffered during the handshake.
  qzink_tcp_stream_output(s);
  return 0;
}

// The steps of segment processing below give NEXT when the segment goes on
// to the following step, else the result of the whole processing.
constexpr int NEXT = -3;

// The segment is answered with an acknowledgement of what we have.
int acknowledge_now(tcp_stream *s, int result) {
  s->pending |= TCP_PENDING_ACK;
  qzink_tcp_stream_output(s);
  return result;
}

// Protection against wrapped sequence numbers (RFC 7323 5).
int check_timestamp(tcp_stream *s, const tcp_current_segment *seg, bool from_queue, bool rst) {
  // A queued segment passed these checks when it arrived; its timestamp is
  // older than the retransmission that filled the gap.
  if (from_queue || !s->timestamps || !seg->has_timestamps) return NEXT;
  if (seq_leq(seg->seq, s->last_ack_sent) && seq_lt(s->last_ack_sent, seg->seq + seg->seq_length))
    s->ts_recent = seg->tsval;
  // Timestamps are compared modulo 2^32, like sequence numbers. Resets are exempt from this test.
  if (!rst && seq_lt(seg->tsval, s->ts_recent)) return acknowledge_now(s, 5);
  return NEXT;
}

// A segment that starts before rcv.nxt: all old, or trimmed to its new part.
int trim_old_bytes(tcp_stream *s, tcp_current_segment *seg, bool rst) {
  if (!seq_lt(seg->seq, s->rcv_nxt)) return NEXT;
  // The acknowledgement tells a peer whose earlier one was lost where we stand. Resets are dropped
  // silently.
  if (seq_leq(seg->seq + seg->seq_length, s->rcv_nxt) || seg->seq_length == 0) return rst ? 5 : acknowledge_now(s, 14);
  // Keep the part beyond rcv.nxt (RFC 9293 3.10.7.4).
  uint32_t cut = s->rcv_nxt - seg->seq;
  // The SYN holds the first number and no data byte, so it is taken out of the cut before the data
  // is. With rcv_nxt 1000, a SYN at 999 followed by data gives a cut of 1, which falls to 0, and
  // all the data is kept. Clearing the flag also keeps check_control_flags from treating an old
  // SYN as a new one.
  if (seg->flags & TCP_FLAG_SYN) {
    seg->flags &= static_cast<uint8_t>(~TCP_FLAG_SYN);
    cut--;
    seg->seq_length--;
  }
  cut = std::min(cut, seg->data_length);
  // With rcv_nxt 1000, a segment at 900 holding 100 bytes and a FIN loses all its data but keeps a
  // sequence length of 1, so the FIN is still processed.
  seg->data += cut;
  seg->data_length -= cut;
  seg->seq_length -= cut;
  seg->seq = s->rcv_nxt;
  return NEXT;
}

// Whether the segment falls in the receive window (RFC 9293 3.10.7.4).
int check_acceptable(tcp_stream *s, const tcp_current_segment *seg, bool rst) {
  bool acceptable;
  // An empty segment needs only its starting number inside the window, and with a zero window it
  // must sit exactly at rcv_nxt, so plain acknowledgements still get through. A segment that
  // occupies sequence space must fit entirely: with rcv_nxt 1000 and a window of 500, one that
  // ends at 1500 passes and one that ends at 1501 is refused and acknowledged.
  if (seg->seq_length == 0)
    acceptable = s->rcv_wnd == 0 ? seg->seq == s->rcv_nxt
                                 : seq_leq(s->rcv_nxt, seg->seq) && seq_lt(seg->seq, s->rcv_nxt + s->rcv_wnd);
  else if (s->rcv_wnd == 0)
    return rst ? 5 : acknowledge_now(s, 9);
  else
    acceptable = seq_leq(s->rcv_nxt, seg->seq) && seq_leq(seg->seq + seg->seq_length, s->rcv_nxt + s->rcv_wnd);
  if (!acceptable) return rst ? 5 : acknowledge_now(s, 5);
  return NEXT;
}

// RST, SYN and a missing ACK end the processing.
int check_control_flags(tcp_stream *s, const tcp_current_segment *seg, bool rst) {
  if (rst) {
    if (s->state == TCP_STREAM_SYN_RECEIVED) {
      s->state = TCP_STREAM_LISTEN;
      return 0;
    }
    handle_reset(s);
    return 15;
  }
  // A SYN here lies inside the window, since one on an old segment was cleared by trim_old_bytes.
  // The connection is reset on both sides: the reset is sent while the control block still has its
  // old state, and the owner is told last.
  if (seg->flags & TCP_FLAG_SYN) {
    uint8_t packet_flags = TCP_PENDING_RST | TCP_PENDING_ACK;
    tcp_stream_send_control(s, packet_flags);
    s->state = TCP_STREAM_CLOSED;
    tcp_stream_stop_timer(s);
    tcp_stream_notify(s, TCP_STREAM_NOTIFY_RESET);
    return 10;
  }
  if (!(seg->flags & TCP_FLAG_ACK)) return 11;
  return NEXT;
}

void peer_closed(tcp_stream *s, int state) {
  s->state = state;
  tcp_stream_notify(s, TCP_STREAM_NOTIFY_PEER_CLOSED);
}

// The acknowledgement field, in the states that take one.
int process_ack(tcp_stream *s, const tcp_current_segment *seg) {
  if (s->state == TCP_STREAM_SYN_RECEIVED) {
    if (seg->ack != s->snd_una + 1) {
      tcp_current_segment reply = *seg;
      reply_reset(s, &reply, seg->ack, 0, false);
      return NEXT;
    }
    // The new state is used by the switch below, so the same segment can also acknowledge, carry
    // data or close.
    s->state = TCP_STREAM_ESTABLISHED;
    tcp_stream_notify(s, TCP_STREAM_NOTIFY_CONNECTED);
  }
  switch (s->state) {
    case TCP_STREAM_ESTABLISHED:
    case TCP_STREAM_CLOSE_REQUESTED:
    case TCP_STREAM_CLOSE_WAIT:
    case TCP_STREAM_FIN_WAIT_1:
    case TCP_STREAM_FIN_WAIT_2:
      if (seq_lt(s->snd_una, seg->ack) && seq_leq(seg->ack, s->snd_nxt)) {
        tcp_stream_new_ack(s, seg);
        window_update(s, seg);
        // Everything sent, our FIN included, is acknowledged. If the peer's FIN came earlier, both
        // directions are finished; otherwise its FIN is still awaited.
        if (s->state == TCP_STREAM_FIN_WAIT_1 && seg->ack == s->snd_nxt) {
          if (s->peer_fin_pending) peer_closed(s, TCP_STREAM_TIME_WAIT);
          else s->state = TCP_STREAM_FIN_WAIT_2;
        }
      } else if (seq_leq(seg->ack, s->snd_una)) {
        if (tcp_stream_duplicate_ack(s, seg) == 0) return 0;
        window_update(s, seg);
      } else {
        // This acknowledges something that was never sent. The segment's data is skipped, but
        // CONTINUE still leads to the output call that sends our answer.
        s->pending |= TCP_PENDING_ACK;
        return CONTINUE;
      }
      break;
    case TCP_STREAM_TIME_WAIT:
      if (seg->flags & TCP_FLAG_FIN) acknowledge_now(s, 0);
      break;
    default:
      break;
  }
  return NEXT;
}

// The segment's bytes into the receive buffer, as far as it has room.
int take_data(tcp_stream *s, const tcp_current_segment *seg, size_t *taken) {
  *taken = 0;
  if (seg->data_length == 0) return NEXT;
  switch (s->state) {
    case TCP_STREAM_CLOSE_WAIT:
    case TCP_STREAM_TIME_WAIT:
      return 2;
    case TCP_STREAM_ESTABLISHED:
    case TCP_STREAM_FIN_WAIT_1:
    case TCP_STREAM_FIN_WAIT_2: {
      bool was_empty = s->receive_buffer.is_empty;
      *taken = tcp_buffer_write(&s->receive_buffer, seg->data, seg->data_length);
      if (*taken && was_empty) tcp_stream_notify(s, TCP_STREAM_NOTIFY_READABLE);
      // Both move by what was stored, so the right edge of the window stays put: 1000 + 65535
      // becomes 2460 + 64075 after 1460 bytes. Bytes that found no room are not acknowledged, and
      // the peer sends them again.
      s->rcv_nxt += static_cast<uint32_t>(*taken);
      s->rcv_wnd -= static_cast<uint32_t>(*taken);
      s->pending |= TCP_PENDING_ACK;
      break;
    }
    default:
      break;
  }
  return NEXT;
}

// Called once all the data before the FIN is stored. The FIN takes one sequence number of its own.
// Since process_ack ran first, a segment that both acknowledges our FIN and carries the peer's has
// already moved FIN_WAIT_1 to FIN_WAIT_2 and goes on to TIME_WAIT here.
void process_fin(tcp_stream *s) {
  s->rcv_nxt += 1;
  s->pending |= TCP_PENDING_ACK;
  switch (s->state) {
    case TCP_STREAM_SYN_RECEIVED:
    case TCP_STREAM_ESTABLISHED:
    case TCP_STREAM_CLOSE_REQUESTED:
      peer_closed(s, TCP_STREAM_CLOSE_WAIT);
      break;
    case TCP_STREAM_FIN_WAIT_1:
      // If our own FIN is still unacknowledged, the peer's is only remembered, and process_ack
      // finishes the close when the acknowledgement arrives.
      if (s->snd_nxt == s->snd_una) peer_closed(s, TCP_STREAM_TIME_WAIT);
      else s->peer_fin_pending = true;
      break;
    case TCP_STREAM_FIN_WAIT_2:
      peer_closed(s, TCP_STREAM_TIME_WAIT);
      break;
    default:
      break;
  }
}

// Steps 1 to 14 of segment processing; CONTINUE leads to the queue and output.
int process_segment(tcp_stream *s, tcp_current_segment *seg, bool from_queue) {
  bool rst = seg->flags & TCP_FLAG_RST;
  int r;
  if ((r = check_timestamp(s, seg, from_queue, rst)) != NEXT) return r;
  if ((r = trim_old_bytes(s, seg, rst)) != NEXT) return r;
  if ((r = check_acceptable(s, seg, rst)) != NEXT) return r;
  if (!from_queue && s->timestamps && seg->has_timestamps && seq_leq(seg->seq, s->last_ack_sent))
    s->ts_recent = seg->tsval;
  // Data is missing before this segment, so its flags and acknowledgement are not looked at until
  // the gap is filled.
  if (seq_gt(seg->seq, s->rcv_nxt)) return -2;  // the caller queues it
  if ((r = check_control_flags(s, seg, rst)) != NEXT) return r;
  if ((r = process_ack(s, seg)) != NEXT) return r;
  size_t taken;
  if ((r = take_data(s, seg, &taken)) != NEXT) return r;
  // A FIN counts only once every byte before it was taken.
  if ((seg->flags & TCP_FLAG_FIN) && taken == seg->data_length) process_fin(s);
  return CONTINUE;
}

// Processes a new segment and then whatever it made usable in the out-of-order queue.
// Acknowledgements collect in pending, so a segment that fills a gap and releases several entries
// is answered by one output call after the loop.
int receive_segment(tcp_stream *s, tcp_current_segment *seg, const uint8_t *ip, size_t length) {
  int r = process_segment(s, seg, false);
  if (r == -2) {
    r = queue_out_of_order(s, seg, ip, length);
    // Acknowledging at once repeats rcv_nxt to the peer, which lets it notice the gap before its
    // timer expires. This also happens when the segment could not be stored.
    s->pending |= TCP_PENDING_ACK;
    qzink_tcp_stream_output(s);
    return r == 13 ? 13 : 12;
  }
  while (r == CONTINUE) {
    auto *q = static_cast<queued_segment *>(dlist_head(&s->ooo_queue));
    // The queue is sorted, so if its first entry lies beyond rcv_nxt, no later one can be used
    // either.
    if (!q || seq_gt(q->seq, s->rcv_nxt)) break;
    dlist_remove_i(&s->ooo_queue, q);
    // Entries wholly below rcv.nxt are dropped; a partly covered one is
    // trimmed by the processing.
    if (seq_gt(q->seq + q->seq_length, s->rcv_nxt)) {
      tcp_current_segment queued;
      if (tcp_stream_current_segment_init(q->segment, q->size, &queued) == 0) {
        r = process_segment(s, &queued, true);
        if (r == -2) r = CONTINUE;
      }
    }
    // Freed only after processing, because the parsed segment's data pointer leads into the
    // entry's copy.
    tcp_stream_delete_queued_segment(q);
  }
  if (r != CONTINUE) return r;
  qzink_tcp_stream_output(s);
  return 0;
}

}  // namespace

// ---- buffers

size_t tcp_buffer_count(const tcp_stream_buffer *b) {
  if (b->putptr > b->getptr) return b->putptr - b->getptr;
  // The content wraps: with size 8, getptr 6 and putptr 2, it is 8 - 4 = 4 bytes.
  if (b->putptr < b->getptr) return b->size - (b->getptr - b->putptr);
  QZ_ASSERT(b->is_full || b->is_empty, "getptr = putptr, the buffer is not full or empty");
  return b->is_full ? b->size : 0;
}

// Stores as much as fits and returns that amount; callers must handle a short count. The copy is
// split at the end of the ring: with size 8, putptr 6 and 5 bytes to store, 2 go to the end, 3 to
// the start, and putptr becomes 3.
size_t tcp_buffer_write(tcp_stream_buffer *b, const uint8_t *data, size_t length) {
  size_t n = std::min(length, b->size - tcp_buffer_count(b));
  size_t first = std::min(n, b->size - b->putptr);
  memcpy(b->data + b->putptr, data, first);
  memcpy(b->data, data + first, n - first);
  // When nothing was stored the flags must stay as they are, since a full ring also has equal
  // pointers.
  if (n) {
    b->putptr = (b->putptr + n) % b->size;
    b->is_empty = false;
    b->is_full = b->putptr == b->getptr;
  }
  return n;
}

size_t tcp_buffer_peek(const tcp_stream_buffer *b, uint8_t *out, size_t length) {
  size_t n = std::min(length, tcp_buffer_count(b));
  size_t first = std::min(n, b->size - b->getptr);
  memcpy(out, b->data + b->getptr, first);
  memcpy(out + first, b->data, n - first);
  return n;
}

// The length must not exceed tcp_buffer_count, which is not checked here. Equal pointers
// afterwards mean empty, because bytes were just removed.
void tcp_buffer_consume(tcp_stream_buffer *b, size_t length) {
  if (!length) return;
  b->getptr = (b->getptr + length) % b->size;
  b->is_full = false;
  b->is_empty = b->putptr == b->getptr;
}

void tcp_buffer_push_front(tcp_stream_buffer *b, const uint8_t *data, size_t length) {
  QZ_ASSERT(length <= b->size - tcp_buffer_count(b), "no room to put data back");
  if (!length) return;
  // Adding size before subtracting keeps the unsigned value from wrapping: with size 8, getptr 1
  // and length 3 the new position is 6, so 2 bytes go to the end and 1 to the start.
  b->getptr = (b->getptr + b->size - length) % b->size;
  size_t first = std::min(length, b->size - b->getptr);
  memcpy(b->data + b->getptr, data, first);
  memcpy(b->data, data + first, length - first);
  b->is_empty = false;
  b->is_full = b->putptr == b->getptr;
}

void tcp_stream_delete_queued_segment(queued_segment *q) {
  small_free(q->segment);
  small_free(q);
}

void tcp_stream_notify(tcp_stream *stream, int notification) { stream->callbacks.notify(stream->owner, notification); }

// ---- the control block

tcp_stream *tcp_stream_create_tcp_stream(const tcp_stream_callbacks *callbacks, void *owner, bool fast_open) {
  auto *s = static_cast<tcp_stream *>(small_alloc(sizeof(tcp_stream)));
  if (!s) return nullptr;
  memset(static_cast<void *>(s), 0, sizeof *s);
  if (!buffer_create(&s->send_buffer, TCP_STREAM_BUFFER_SIZE) ||
      !buffer_create(&s->receive_buffer, TCP_STREAM_BUFFER_SIZE)) {
    small_free(s->send_buffer.data);
    small_free(s->receive_buffer.data);
    small_free(s);
    return nullptr;
  }
  s->callbacks = *callbacks;
  s->owner = owner;
  s->nagle = true;
  s->state = TCP_STREAM_CLOSED;
  s->rcv_wnd = s->snd_wnd = 65535;
  dlist_init(&s->retransmit_queue);
  dlist_init(&s->ooo_queue);
  // 536 is the IPv4 default for a peer that states no MSS: a 576-byte datagram less 40 bytes of
  // headers.
  s->peer_mss = 536;
  s->smss = 536;
  s->timestamps = true;
  s->ssthresh = 0x80000000u;
  s->rto.rto = qz_dur_from_secs(1);
  s->rto.min_rto = qz_dur_from_ms(200);
  s->rto.max_rto = qz_dur_from_secs(120);
  s->retransmit_limit = 15;
  s->fast_open = fast_open;
  // The timer is created last, so a failure here has only the memory to undo.
  if (s->callbacks.create_timer(owner, &s->timer) != ERROR_SUCCESS) {
    small_free(s->send_buffer.data);
    small_free(s->receive_buffer.data);
    small_free(s);
    return nullptr;
  }
  return s;
}

// Frees the control block itself at the end, so the pointer is dead afterwards. The timer goes
// before that, as its handle and the owner are read from the block.
void tcp_stream_delete_tcb(tcp_stream *s) {
  small_free(s->send_buffer.data);
  small_free(s->receive_buffer.data);
  delete_queue(&s->retransmit_queue);
  delete_queue(&s->ooo_queue);
  s->callbacks.destroy_timer(s->owner, s->timer);
  small_free(s);
}

error_code tcp_stream_listen(tcp_stream *s, const qz_sock_addr *local) {
  if (s->state != TCP_STREAM_CLOSED) return ERROR_INVALID_ARGUMENT;
  s->local_socket = *local;
  s->state = TCP_STREAM_LISTEN;
  return ERROR_SUCCESS;
}

// Starts an active open. Without a usable cookie the SYN goes out at once. With one it stays
// pending in SYN_SENT_FAST_OPEN, and the first write triggers the output, so that data can travel
// in the SYN.
error_code qzink_tcp_stream_connect(tcp_stream *s, const qz_sock_addr *local, const qz_sock_addr *remote) {
  if (s->state != TCP_STREAM_CLOSED) return ERROR_INVALID_ARGUMENT;
  s->local_socket = *local;
  s->remote_socket = *remote;
  s->iss = s->callbacks.random_uint32 ? s->callbacks.random_uint32(s->owner) : 0;
  s->snd_una = s->snd_nxt = s->recover = s->iss;
  s->pending |= TCP_PENDING_SYN;
  if (s->fast_open && s->callbacks.fast_open_disabled(s->owner)) s->fast_open = false;
  if (s->fast_open) {
    size_t length = 0;
    // A cookie that cannot be loaded or is too long counts as none, which leads to an ordinary
    // SYN.
    if (s->callbacks.load_cookie(s->owner, s->cookie, &length) != ERROR_SUCCESS || length > TCP_STREAM_COOKIE_MAX)
      length = 0;
    s->cookie_length = static_cast<uint32_t>(length);
    uint16_t mss = 0;
    if (s->callbacks.load_mss(s->owner, &mss) == ERROR_SUCCESS && mss) s->peer_mss = mss;
    if (s->cookie_length > 0) {
      s->state = TCP_STREAM_SYN_SENT_FAST_OPEN;
    } else {
      qzink_tcp_stream_output(s);
      s->state = TCP_STREAM_SYN_SENT;
    }
  } else {
    qzink_tcp_stream_output(s);
    s->state = TCP_STREAM_SYN_SENT;
  }
  tcp_stream_notify(s, TCP_STREAM_NOTIFY_WRITABLE);
  if (s->state == TCP_STREAM_SYN_SENT_FAST_OPEN) tcp_stream_notify(s, TCP_STREAM_NOTIFY_FAST_OPEN);
  return ERROR_SUCCESS;
}

// Parses an IPv4 packet into seg, returning 0 on success and 1 for a packet that cannot be used.
// The data pointer leads into the packet, so seg must not outlive it. The checksum is left to the
// caller.
int tcp_stream_current_segment_init(const uint8_t *ip, size_t length, tcp_current_segment *seg) {
  *seg = tcp_current_segment{};
  if (length < 40) return 1;
  size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  size_t total = qzink_get16(ip + 2);
  // IP options are not accepted, so TCP starts at byte 20. The packet may be shorter than the
  // buffer, and bytes past its total length are ignored.
  if (ihl != 20 || total < 40 || total > length) return 1;
  const uint8_t *t = ip + ihl;
  size_t size = total - ihl;
  // The upper four bits count 32-bit words: 8 gives 32 bytes, 12 of them options.
  size_t header = static_cast<size_t>(t[12] >> 4) * 4;
  if (header < 20 || header > size) return 1;
  memcpy(&seg->source, ip + 12, 4);
  memcpy(&seg->destination, ip + 16, 4);
  seg->source_port = qzink_get16(t);
  seg->destination_port = qzink_get16(t + 2);
  // No answer can go back to port 0: a SYN from it would build a reply the
  // output refuses.
  if (seg->source_port == 0) return 1;
  seg->seq = qzink_get32(t + 4);
  seg->ack = qzink_get32(t + 8);
  seg->flags = t[13];
  seg->window = qzink_get16(t + 14);
  seg->header_length = static_cast<uint32_t>(header);
  seg->data_length = static_cast<uint32_t>(size - header);
  seg->data = t + header;
  // SYN and FIN each occupy one sequence number, so a FIN with 100 bytes of data has a length of
  // 101.
  seg->seq_length = seg->data_length + ((seg->flags & TCP_FLAG_SYN) ? 1 : 0) + ((seg->flags & TCP_FLAG_FIN) ? 1 : 0);
  size_t i = 20;
  while (i < header) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= header) break;
    size_t len = t[i + 1];
    // A length below 2 would not move past the option's own two bytes, and 0 would loop forever. A
    // malformed option ends the parsing, but the segment and the options already read are kept.
    if (len < 2 || i + len > header) break;
    const uint8_t *v = t + i + 2;
    if (kind == 2) {
      if (len != 4) break;
      seg->mss = qzink_get16(v);
    } else if (kind == 3) {
      if (len != 3) break;
      seg->has_wscale = true;
      seg->wscale = v[0];
    } else if (kind == 8) {
      if (len != 10) break;
      seg->has_timestamps = true;
      seg->tsval = qzink_get32(v);
      seg->tsecr = qzink_get32(v + 4);
    } else if (kind == 34) {
      // This bounds the copy into the fixed cookie array. Unlike the other option errors, it
      // rejects the whole segment.
      if (len - 2 > TCP_STREAM_COOKIE_MAX) return 1;
      seg->has_fast_open = true;
      seg->cookie_length = static_cast<uint32_t>(len - 2);
      memcpy(seg->cookie, v, len - 2);
    }
    i += len;
  }
  return 0;
}

int qzink_tcp_stream_input(tcp_stream *s, const uint8_t *ip, size_t length) {
  tcp_current_segment seg;
  if (tcp_stream_current_segment_init(ip, length, &seg) != 0) return 1;
  size_t size = seg.header_length + seg.data_length;
  // The sum includes the checksum field itself, so an intact segment folds to 0.
  if (qzink_fold(qzink_sum(ip + 20, size, qzink_pseudo_sum(seg.source, seg.destination, 6, static_cast<uint32_t>(size)))) !=
      0)
    return 16;
  if (seg.destination_port != qz_sock_addr_get_port(&s->local_socket)) return 3;
  if (seg.has_fast_open && seg.cookie_length > 0) s->callbacks.save_cookie(s->owner, seg.cookie, seg.cookie_length);
  switch (s->state) {
    case TCP_STREAM_CLOSED:
      return input_closed(s, &seg);
    case TCP_STREAM_LISTEN:
      return input_listen(s, &seg);
    case TCP_STREAM_SYN_SENT:
      return input_syn_sent(s, &seg);
    case TCP_STREAM_SYN_SENT_FAST_OPEN:
      return 2;
    default:
      return receive_segment(s, &seg, ip, 20 + size);
  }
}

// Returns how many bytes were accepted, which may be fewer than asked, and 0 in states that take
// no data. During the handshake the bytes are only buffered, and input_syn_sent or a later output
// sends them.
size_t qzink_tcp_stream_write(tcp_stream *s, const void *data, size_t length) {
  bool send_now = s->state == TCP_STREAM_ESTABLISHED || s->state == TCP_STREAM_CLOSE_WAIT ||
                  s->state == TCP_STREAM_SYN_SENT_FAST_OPEN;
  bool buffer_only = s->state == TCP_STREAM_SYN_RECEIVED || s->state == TCP_STREAM_SYN_SENT;
  if (!send_now && !buffer_only) return 0;
  size_t room = s->send_buffer.size - tcp_buffer_count(&s->send_buffer);
  // Data riding in an unanswered SYN may come back into the buffer.
  if (s->state == TCP_STREAM_SYN_SENT && s->fast_open) {
    // Room is reserved so that tcp_buffer_push_front can return the SYN's data if the peer refuses
    // it. With iss 100 and snd_nxt 601, 500 bytes are held back.
    size_t in_syn = s->snd_nxt - s->iss - 1;
    room = room > in_syn ? room - in_syn : 0;
  }
  size_t n = std::min(length, room);
  if (n == 0) return 0;
  tcp_buffer_write(&s->send_buffer, static_cast<const uint8_t *>(data), n);
  if (n == room) tcp_stream_notify(s, TCP_STREAM_NOTIFY_SEND_FULL);
  if (send_now) qzink_tcp_stream_output(s);
  return n;
}

size_t tcp_stream_read(tcp_stream *s, void *buffer, size_t length) {
  size_t n = tcp_buffer_peek(&s->receive_buffer, static_cast<uint8_t *>(buffer), length);
  tcp_buffer_consume(&s->receive_buffer, n);
  if (s->receive_buffer.is_empty) tcp_stream_notify(s, TCP_STREAM_NOTIFY_DRAINED);
  s->rcv_wnd += static_cast<uint32_t>(n);
  // The window is announced again only after it has grown by more than 2920 bytes, two segments of
  // 1460, since the last acknowledgement. From 60000 that means at least 62921, so small reads do
  // not each cause a packet.
  if (n > 0 && s->rcv_wnd > s->rcv_wnd_at_ack + 2920) {
    s->pending |= TCP_PENDING_ACK;
    qzink_tcp_stream_output(s);
  }
  return n;
}

error_code qzink_tcp_stream_close(tcp_stream *s) {
  switch (s->state) {
    case TCP_STREAM_SYN_RECEIVED:
    case TCP_STREAM_ESTABLISHED:
    case TCP_STREAM_CLOSE_WAIT:
      // Only the request is recorded here; the output function carries the close on from this
      // state.
      s->state = TCP_STREAM_CLOSE_REQUESTED;
      qzink_tcp_stream_output(s);
      return ERROR_SUCCESS;
    case TCP_STREAM_SYN_SENT:
      // Nothing was agreed: the SYN is no longer retransmitted.
      s->state = TCP_STREAM_CLOSED;
      tcp_stream_stop_timer(s);
      delete_queue(&s->retransmit_queue);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

void tcp_stream_cork_enable(tcp_stream *s) { s->corked = true; }
// Runs the output at once, so data held back while corked need not wait for another event.
void tcp_stream_cork_disable(tcp_stream *s) {
  s->corked = false;
  qzink_tcp_stream_output(s);
}
void tcp_stream_disable_nagle(tcp_stream *s) { s->nagle = false; }
bool tcp_stream_is_connected(const tcp_stream *s) { return s->state == TCP_STREAM_ESTABLISHED; }
bool tcp_stream_is_connecting(const tcp_stream *s) {
  return s->state == TCP_STREAM_SYN_SENT || s->state == TCP_STREAM_SYN_SENT_FAST_OPEN;
}
bool tcp_stream_is_readable(const tcp_stream *s) {
  return (s->state == TCP_STREAM_ESTABLISHED || s->state == TCP_STREAM_CLOSE_WAIT) && !s->receive_buffer.is_empty;
}
bool tcp_stream_is_writable(const tcp_stream *s) { return s->state == TCP_STREAM_ESTABLISHED && !s->send_buffer.is_full; }
// The flag is set by input_syn_sent, when the peer's answer acknowledged more than the SYN itself.
bool tcp_stream_has_fastopened(const tcp_stream *s) { return s->state == TCP_STREAM_ESTABLISHED && s->fast_opened; }

// Allowed only before the handshake, because the window scale is agreed in the SYNs. The old
// buffer is released only once the new one exists, so a failed allocation leaves the stream
// unchanged.
error_code tcp_stream_set_buffer_size(tcp_stream *s, size_t size) {
  if (s->state != TCP_STREAM_CLOSED && s->state != TCP_STREAM_LISTEN) return ERROR_INVALID_ARGUMENT;
  uint8_t shift = 0;
  while ((size >> shift) > 65535 && shift < MAX_WSCALE) shift++;
  // Rounds down to what a scaled 16-bit window can express: 200001 needs a shift of 2, which gives
  // 50000 units and a buffer of 200000 bytes.
  size_t window = (size >> shift) << shift;
  tcp_stream_buffer b;
  if (!buffer_create(&b, window)) return ERROR_OUT_OF_MEMORY;
  small_free(s->receive_buffer.data);
  s->receive_buffer = b;
  s->rcv_shift = shift;
  s->rcv_wnd = static_cast<uint32_t>(window);
  return ERROR_SUCCESS;
}
