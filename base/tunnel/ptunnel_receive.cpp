// Receiving outer packets: admission, the handshake, sequence numbers,
// loss records, round trips, path-MTU answers and ICMP hints.
#include <cstdio>
#include <cstring>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "base/tunnel/ptunnel_internal.h"

namespace {

// Takes one outer packet at a time through admission and then through the tunnel's state machine.
// ptunnel_received parses the headers into a ptunnel_header, compares checksums, turns ICMP aside
// and filters on addresses and ports, then passes the packet to early_states before a SYN is
// accepted or to connected_states after. The latter settles sequence and ACK numbers first and
// hands any payload to with_payload, which steps the handshake or untunnels data. The handlers
// share the ptunnel object: its state, sequence numbers, loss records, stored retransmission and
// path-MTU probe. A result of 1 means the packet was taken over, 0 that it stays with the caller.
constexpr int32_t probe_sizes[] = {576, 850, 1124, 1400, 1500};

// Compares sequence numbers across the 32-bit wrap by the sign of their difference: later(5,
// 0xFFFFFFFE) sees 7 and is true, where a plain a > b would say false. Equal numbers are not
// later.
bool later(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

// Reads the headers (steps 2 and 3 of admission); false with the line logged.
bool parse(ptunnel *ps, const ptunnel_packet *packet, ptunnel_header *h) {
  // The validators write their reason into this buffer when they fail, so it is read only after a
  // false result.
  char message[128];
  if (!ptunnel_helper_valid_ip_header(packet->data, (size_t)packet->size, message, sizeof message)) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "%s", message);
    return false;
  }
  ptunnel_ip_view v;
  ptunnel_helper_ip_view(packet->data, (size_t)packet->size, &v);
  const uint8_t *p = packet->data, *t = v.transport;
  // Cleared first because an ICMP packet sets no ports, sequence numbers or flags; they stay 0 for
  // it.
  memset(h, 0, sizeof *h);
  h->ip_size = v.header_size;
  h->total = v.total_size;
  h->protocol = v.protocol;
  // Addresses are copied as raw bytes and so stay in network byte order, while ports and sequence
  // numbers go through the ptunnel_get helpers into host order. A value compared with these fields
  // has to be in the same form.
  memcpy(&h->saddr, p + 12, 4);
  memcpy(&h->daddr, p + 16, 4);
  bool ok;
  switch (v.protocol) {
    case PTUNNEL_IPPROTO_ICMP:
      ok = ptunnel_helper_valid_icmp_header(t, v.transport_size, message, sizeof message);
      h->transport_header = 8;
      break;
    case PTUNNEL_IPPROTO_UDP:
      ok = ptunnel_helper_valid_udptun_header(t, v.transport_size, message, sizeof message);
      if (ok) {
        h->transport_header = PTUNNEL_UDPTUN_HEADER_SIZE;
        h->seq = ptunnel_get32(t + 8);
        h->ack = ptunnel_get32(t + 12);
        h->flags = t[16];
      }
      break;
    case PTUNNEL_IPPROTO_TCP:
      ok = ptunnel_helper_valid_tcp_header(t, v.transport_size, message, sizeof message);
      if (ok) {
        // The upper four bits of byte 12 give the TCP header length in 32-bit words, options
        // included: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
        h->transport_header = (size_t)(t[12] >> 4) * 4;
        h->seq = ptunnel_get32(t + 4);
        h->ack = ptunnel_get32(t + 8);
        h->flags = t[13];
      }
      break;
    default:
      PLOG(ps, DEBUG_LEVEL_WARNING, "Unhandled IP protocol (%u)", (unsigned)v.protocol);
      return false;
  }
  if (!ok) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "%s", message);
    return false;
  }
  if (v.protocol != PTUNNEL_IPPROTO_ICMP) {
    h->sport = ptunnel_get16(t);
    h->dport = ptunnel_get16(t + 2);
  }
  h->header_size = h->ip_size + h->transport_header;
  return true;
}

// Verifies by recomputing: the received sums are saved, the packet's checksum fields are updated
// in place, and the new values are compared with the saved ones. The packet is therefore modified
// even when the answer is false, and the log line prints the saved sums.
bool checksums_match(ptunnel *ps, ptunnel_packet *packet) {
  uint16_t ip_sum = 0, transport_sum = 0, ip_now = 0, transport_now = 0;
  ptunnel_checksum_get_ip_checksum(packet, &ip_sum);
  bool has_transport = ptunnel_checksum_get_transport_checksum(packet, &transport_sum);
  ptunnel_checksum_update(packet);
  ptunnel_checksum_get_ip_checksum(packet, &ip_now);
  if (has_transport) ptunnel_checksum_get_transport_checksum(packet, &transport_now);
  // In one's complement arithmetic 0xFFFF and 0 are the same number, so a received IP checksum of
  // 0xFFFF also matches a recomputed 0. Without a transport checksum both transport values are
  // still 0 and compare equal.
  if (transport_now == transport_sum && (ip_now == ip_sum || (ip_sum == 0xFFFF && ip_now == 0))) return true;
  PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Invalid checksum (0x%4.4X, 0x%4.4X)", ip_sum, transport_sum);
  return false;
}

// Handles ICMP as a hint about the path and releases the packet in every branch, so
// ptunnel_received can report it as taken.
void handle_icmp(ptunnel *ps, ptunnel_packet *packet, const ptunnel_header *h) {
  const uint8_t *icmp = packet->data + h->ip_size;
  // Type 3, code 4 is "fragmentation needed"; bytes 6 and 7 carry the next hop's MTU. During
  // path-MTU probing it is ignored, because the probe sizes are then stepped by the answers that
  // arrive.
  if (icmp[0] == 3 && icmp[1] == 4) {
    if (ps->pmtu.active) {
      PLOG_PKT(ps, DEBUG_LEVEL_DEBUG, packet, "Ignoring ICMP during PMTU");
    } else {
      PLOG_PKT(ps, DEBUG_LEVEL_DEBUG, packet, "Fragmentation required");
      ptunnel_reduce_mtu(ps, ptunnel_get16(icmp + 6));
    }
  } else {
    qz_time now = time_internal_clock();
    // At most one line is written in 2 s. A last_written of 0 means none has been written yet, so
    // the first message passes without a wait; the ones held back are counted and reported with
    // the next line.
    if (ps->icmp_limiter.last_written && now - ps->icmp_limiter.last_written < qz_dur_from_secs(2)) {
      ps->icmp_limiter.suppressed++;
    } else {
      long long ago = ps->icmp_limiter.suppressed ? (long long)qz_dur_to_ms(now - ps->icmp_limiter.last_written) : 0;
      if (debug_is_enabled(ps->config.log_ctx, DEBUG_PTUNNEL, DEBUG_LEVEL_DEBUG)) {
        char desc[256], line[300];
        ptunnel_debug_print_packet(packet, desc, sizeof desc);
        snprintf(line, sizeof line, "Ignoring ICMP :: %s", desc);
        PLOG(ps, DEBUG_LEVEL_DEBUG, "%s (%d lines suppressed since last line %lld ms ago)", line,
             ps->icmp_limiter.suppressed, ago);
      }
      ps->icmp_limiter.suppressed = 0;
      ps->icmp_limiter.last_written = now;
    }
  }
  ptunnel_release(ps, packet);
}

// Decides whether a packet that would otherwise provoke a reset is dropped quietly. While
// listening, that holds for a sender using the previous connection's port; in the other states
// except DATA it holds until ignore_until, which early_states sets when a SYN comes from that same
// port. Leftovers of the old connection thus do not tear down the new one.
bool ignore_unexpected(ptunnel *ps, const ptunnel_header *h) {
  bool ignore;
  if (ps->tunnel_state == TUNNEL_STATE_DATA)
    ignore = false;
  else if (ps->tunnel_state == TUNNEL_STATE_LISTENING)
    ignore = ps->conn.prev_dst_port && ps->conn.prev_dst_port == h->sport;
  else
    ignore = time_internal_clock() < ps->conn.ignore_until;
  if (ignore) PLOG(ps, DEBUG_LEVEL_ERROR, "Ignoring packet!");
  return ignore;
}

// Clamped at 0, since the subtraction is unsigned and would wrap to a huge size if the headers
// were longer than the stated total.
size_t payload_of(const ptunnel_header *h) { return h->total > h->header_size ? h->total - h->header_size : 0; }

// Counts an accepted packet and completes the round-trip probe it answers;
// `now` is when it arrived.
void received_packet_helper(ptunnel *ps, const ptunnel_header *h, bool late, qz_time now) {
  // The statistics count everything after the IP header, transport header included, unlike
  // payload_of; a UDP tunnel's SYN counts as 0.
  int64_t payload = (int64_t)(h->total - h->ip_size);
  if (ps->config.tunnel_type == PTUNNEL_TYPE_UDP && (h->flags & PTUNNEL_SYN)) payload = 0;
  ptunnel_stats_packet_accepted(&ps->stats, payload, late);
  // A probe time of -1 means no round trip is being measured. The sample is taken when the ACK
  // passes the probe's sequence number, and the time goes back to -1 so that later ACKs do not
  // measure the same probe again.
  if (ps->conn.rtt_probe_time != -1 && later(h->ack, ps->conn.rtt_probe_seq)) {
    ptunnel_stats_rtt_sample(&ps->stats, now - ps->conn.rtt_probe_time);
    ps->conn.rtt_probe_time = -1;
  }
}

// The MSS (length 4) or window shift (length 3) of a SYN's options; -1.
int get_tcp_option(ptunnel *ps, const uint8_t *options, int size, uint8_t kind) {
  // Walks the options by their length byte, which covers the kind and length bytes too. For 02 04
  // 05 B4 01 03 03 07, kind 2 yields 0x05B4 = 1460; a search for kind 3 steps over those 4 bytes
  // and the one-byte padding at 4, then returns the 7 found at offset 7.
  for (int at = 0; at < size;) {
    uint8_t k = options[at];
    if (k == 0) return -1;
    if (k == 1) {
      at++;
      continue;
    }
    int len = at + 1 < size ? options[at + 1] : 0;
    // A length of 0 would keep the loop in place for good, and a length past the end would let the
    // reads below leave the options. A kind that is the last byte has no length and is treated as
    // 0.
    if (len == 0 || at + len > size) {
      PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TCP option (kind=%u, len=%i, options_size=%i,offset=%ti)", k, len, size,
           (ptrdiff_t)at);
      return -1;
    }
    if (k == kind) {
      if (k == 2 && len == 4) return ptunnel_get16(options + at + 2);
      if (k == 3 && len == 3) return options[at + 2];
    }
    at += len;
  }
  return -1;
}

// Shared by both sides of the handshake: a listening tunnel moves to SYN_RECEIVED, a connecting
// one that got its SYN-ACK to SYN_ACK_RECEIVED. Callers have already checked the flags and the ACK
// number. UDP tunnels carry no options, so both values stay at -1 there.
int accept_syn(ptunnel *ps, ptunnel_packet *packet, const ptunnel_header *h) {
  received_packet_helper(ps, h, false, time_internal_clock());
  int mss = -1, shift = -1;
  if (ps->config.tunnel_type == PTUNNEL_TYPE_TCP) {
    const uint8_t *options = packet->data + h->ip_size + PTUNNEL_TCP_HEADER_SIZE;
    int size = (int)h->transport_header - PTUNNEL_TCP_HEADER_SIZE;
    mss = get_tcp_option(ps, options, size, 2);
    shift = get_tcp_option(ps, options, size, 3);
  }
  // The longest text is ", ack=4294967295, mss=65535, window_scale=255", 44 characters, so the
  // pieces fit and n stays below the buffer's size.
  char extra[64];
  int n = 0;
  extra[0] = 0;
  if (h->flags & PTUNNEL_ACK) n += snprintf(extra + n, sizeof extra - (size_t)n, ", ack=%u", h->ack);
  if (mss >= 0) n += snprintf(extra + n, sizeof extra - (size_t)n, ", mss=%u", (unsigned)mss);
  if (shift >= 0) snprintf(extra + n, sizeof extra - (size_t)n, ", window_scale=%u", (unsigned)shift);
  PLOG(ps, DEBUG_LEVEL_INFO, "SYN%s received (seq=%u%s)", (h->flags & PTUNNEL_ACK) ? "-ACK" : "", h->seq, extra);
  // An absent option is stored as 0, as -1 does not fit these unsigned fields.
  ps->handshake.syn_ack_mss = mss >= 0 ? (uint16_t)mss : 0;
  ps->handshake.syn_ack_shift = shift >= 0 ? (uint8_t)shift : 0;
  // The MSS leaves out 20 bytes of IP and 20 bytes of TCP header, so an MSS of 1460 stands for an
  // MTU of 1500.
  if (mss >= 0) ptunnel_reduce_mtu(ps, mss + 40);
  // A SYN takes up one sequence number, so the peer's next byte is seq + 1.
  ps->conn.ack_number = h->seq + 1;
  ps->retransmission.size = 0;
  ptunnel_set_state(ps, ps->tunnel_state == TUNNEL_STATE_LISTENING ? TUNNEL_STATE_SYN_RECEIVED
                                                                    : TUNNEL_STATE_SYN_ACK_RECEIVED);
  ptunnel_release(ps, packet);
  return 1;
}

// Takes the peer's own ACK number as the next sequence number, so that the reset carries a number
// the peer expects. It returns 0 for its callers to pass on, which leaves the packet with the
// caller of ptunnel_received.
int go_reset(ptunnel *ps, int state, uint32_t next_seq) {
  ps->conn.next_seq_number = next_seq;
  ptunnel_set_state(ps, state);
  return 0;
}

int early_states(ptunnel *ps, ptunnel_packet *packet, const ptunnel_header *h) {
  int state = ps->tunnel_state;
  const char *name = ptunnel_state_name(state);
  bool rst = h->flags & PTUNNEL_RST, ack = h->flags & PTUNNEL_ACK, syn = h->flags & PTUNNEL_SYN;
  if (state == TUNNEL_STATE_NEW || state == TUNNEL_STATE_LISTENING || state == TUNNEL_STATE_CONNECTING) {
    if (rst) {
      PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Ignoring RST (tunnel_state=%s)", name);
      return 0;
    }
  }
  if (state == TUNNEL_STATE_CONNECTING) {
    if (ignore_unexpected(ps, h)) return 0;
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Unexpected packet");
    // A packet with an ACK tells us which number to reset from. One without it gives no such
    // number, so the reset acknowledges the bytes received instead.
    if (ack) return go_reset(ps, TUNNEL_STATE_RESET, h->ack);
    ps->conn.ack_number = h->seq + (uint32_t)payload_of(h);
    ptunnel_set_state(ps, TUNNEL_STATE_RESET_ACK);
    return 0;
  }
  if (state == TUNNEL_STATE_LISTENING) {
    // ACK is tested before SYN, so a SYN-ACK sent to a listener is answered with a reset and does
    // not open a connection. The sender is recorded as the destination first, because a listener
    // has no peer address yet to send the reset to.
    if (ack) {
      if (ignore_unexpected(ps, h)) return 0;
      PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "ACK before SYN");
      ps->conn.dst_addr = h->saddr;
      ps->conn.dst_port = h->sport;
      return go_reset(ps, TUNNEL_STATE_RESET, h->ack);
    }
    if (syn) {
      ps->conn.dst_addr = h->saddr;
      ps->conn.dst_port = h->sport;
      if (ps->conn.prev_dst_port && ps->conn.prev_dst_port == h->sport) {
        PLOG(ps, DEBUG_LEVEL_INFO, "New destination tunnel port is unchanged, ignoring invalid pkts until timeout");
        ps->conn.ignore_until = time_internal_clock() + qz_dur_from_secs(5);
      }
      return accept_syn(ps, packet, h);
    }
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Unexpected packet");
    return 0;
  }
  QZ_ASSERT(state == TUNNEL_STATE_SYN_SENT);
  // Before the connection exists, the ACK number is what shows that a packet answers our SYN. A
  // RST with a wrong number is dropped without a reset in return; other packets with a wrong
  // number cause one unless they are to be ignored.
  if (ack && h->ack != ps->conn.next_seq_number) {
    if (rst) {
      PLOG_PKT(ps, DEBUG_LEVEL_INFO, packet, "Invalid RST (next_seq_number=%u)", ps->conn.next_seq_number);
      return 0;
    }
    if (ignore_unexpected(ps, h)) return 0;
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Invalid ACK (next_seq_number=%u)", ps->conn.next_seq_number);
    return go_reset(ps, TUNNEL_STATE_RESET, h->ack);
  }
  if (rst) {
    if (!ack) {
      PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Invalid RST (tunnel_state=%s)", name);
      return 0;
    }
    PLOG_PKT(ps, DEBUG_LEVEL_INFO, packet, "RST (tunnel_state=%s)", name);
    ptunnel_release(ps, packet);
    ptunnel_reset_state(ps, true);
    return 1;
  }
  if (syn && ack) return accept_syn(ps, packet, h);
  PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Unexpected packet");
  return 0;
}

// Closes the gap by moving the later records down one place, which keeps their order: with 5
// records, removing index 1 moves 3. The index must be below loss_count.
void remove_loss(ptunnel *ps, int i) {
  memmove(ps->loss + i, ps->loss + i + 1, sizeof(ptunnel_loss_record) * (size_t)(ps->loss_count - i - 1));
  ps->loss_count--;
}

// A new record after position `at` (at the end when -1); the oldest is
// overwritten, as a loss, when all are in use.
void insert_loss(ptunnel *ps, int at, const ptunnel_loss_record &record) {
  if (ps->loss_count == PTUNNEL_LOSS_RECORDS) {
    ptunnel_stats_loss(&ps->stats, ps->loss[0].len, ps->mtu);
    remove_loss(ps, 0);
    if (at >= 0) at--;
  }
  int pos = at < 0 ? ps->loss_count : at + 1;
  memmove(ps->loss + pos + 1, ps->loss + pos, sizeof(ptunnel_loss_record) * (size_t)(ps->loss_count - pos));
  ps->loss[pos] = record;
  ps->loss_count++;
}

// Expires old loss records and settles the first one the packet touches;
// true when the packet is late.
bool validate_seq(ptunnel *ps, const ptunnel_header *h, size_t payload) {
  // Records and packets are half-open ranges [seq, seq + len), compared by signed difference so
  // that they work across the wrap. After one record has been settled the loop still runs on, so
  // that the remaining ones can expire.
  qz_time now = time_internal_clock();
  bool late = false;
  uint32_t pstart = h->seq, pend = h->seq + (uint32_t)payload;
  for (int i = 0; i < ps->loss_count;) {
    ptunnel_loss_record &r = ps->loss[i];
    if (now - r.time >= qz_dur_from_secs(2)) {
      PLOG(ps, DEBUG_LEVEL_TRACE, "Loss record (%u->%u) has expired (age=%lldms)", r.seq, r.seq + r.len - 1,
           (long long)qz_dur_to_ms(now - r.time));
      ptunnel_stats_loss(&ps->stats, r.len, ps->mtu);
      remove_loss(ps, i);
      continue;
    }
    uint32_t rend = r.seq + r.len;
    bool touches = (int32_t)(r.seq - (pend - 1)) <= 0 && (int32_t)((rend - 1) - pstart) >= 0;
    if (late || !touches) {
      i++;
      continue;
    }
    late = true;
    if ((int32_t)(pstart - r.seq) < 0)
      PLOG(ps, DEBUG_LEVEL_WARNING, "Packet (%u->%u) starts before loss record (%u->%u)", pstart, pend - 1, r.seq,
           rend - 1);
    if ((int32_t)(pend - rend) > 0)
      PLOG(ps, DEBUG_LEVEL_WARNING, "Packet (%u->%u) ends after loss record (%u->%u)", pstart, pend - 1, r.seq,
           rend - 1);
    ptunnel_stats_late_fill(&ps->stats, now - r.time);
    bool covers_start = (int32_t)(pstart - r.seq) <= 0, covers_end = (int32_t)(pend - rend) >= 0;
    if (covers_start && covers_end) {
      remove_loss(ps, i);
      continue;
    }
    // Trims what the packet filled. For a record 100..149, a packet 100..109 leaves 110..149, a
    // packet 140..149 leaves 100..139, and a packet 120..129 leaves 100..119 plus a new record
    // 130..149.
    if (covers_start) {
      r.len = rend - pend;
      r.seq = pend;
    } else if (covers_end) {
      r.len = pstart - r.seq;
    } else {
      // The rest keeps the original time, so splitting a record does not extend its 2 s. r is
      // shortened before the insert, because insert_loss may shift the array and r would then
      // refer to another record.
      ptunnel_loss_record rest{r.time, pend, rend - pend};
      r.len = pstart - r.seq;
      insert_loss(ps, i, rest);
      i++;
    }
    i++;
  }
  return late;
}

// Marks the connection as failed in the handshake before resetting; the callers use it when a
// proxy reply or a TLS record is not what the state expects.
int handshake_failure(ptunnel *ps, const ptunnel_header *h) {
  ps->conn.handshake_failed = true;
  return go_reset(ps, TUNNEL_STATE_RESET, h->ack);
}

// A record of the wanted type and length at the start of `data`; false with
// its lines logged.
bool get_tls_bytes(ptunnel *ps, const ptunnel_packet *packet, const uint8_t *data, size_t size, uint8_t type,
                   size_t length) {
  // The size test has to come first: it makes the header bytes read by the later tests present. A
  // record longer than wanted is accepted, a shorter one is not: for 41 bytes the length field
  // must be at least 36, as the 5 header bytes come on top.
  bool ok = false;
  if (size < length)
    PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TLS packet (payload_size=%i, to_copy=%i)", (int)size, (int)length);
  else if (data[1] != 3 || data[2] != 1)
    PLOG(ps, DEBUG_LEVEL_WARNING, "Unsupported TLS version (%u.%u)", data[1], data[2]);
  else if (data[0] != type)
    PLOG(ps, DEBUG_LEVEL_WARNING, "Unexpected content type (%u)", data[0]);
  else if ((size_t)ptunnel_get16(data + 3) + 5 < length)
    PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TLS record length (length=%u, to_copy=%u)", ptunnel_get16(data + 3),
         (unsigned)length);
  else
    ok = true;
  if (!ok) PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "-> cause");
  return ok;
}

// The change-cipher-spec and id records at the start of `data`.
bool read_ccs_and_id(ptunnel *ps, const ptunnel_packet *packet, const uint8_t *data, size_t size, uint8_t *keep) {
  if (!get_tls_bytes(ps, packet, data, size, 0x14, 6)) return false;
  if (data[5] != 1) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TLS Change Cipher Spec (ccs_protocol=%u)", data[5]);
    return false;
  }
  // The second record starts where the first one's length field says, normally at 1 + 5 = 6. If
  // that lies past the data, a size of 0 is passed, since size - at would wrap; get_tls_bytes then
  // fails before it reads anything.
  size_t at = (size_t)ptunnel_get16(data + 3) + 5;
  if (!get_tls_bytes(ps, packet, data + at, at <= size ? size - at : 0, 0x16, 41)) return false;
  memcpy(keep, data, 6);
  memcpy(keep + 6, data + at, 41);
  // keep and peer_id are written after both records have passed, so a failure leaves them as they
  // were. The id is cleared whole because the copy fills 35 bytes and the field is later logged as
  // a string.
  memset(ps->conn.peer_id, 0, sizeof ps->conn.peer_id);
  memcpy(ps->conn.peer_id, data + at + 5, 35);
  return true;
}

// One step of path-MTU discovery, run for each probe or answer that got through. The client moves
// up the ladder of sizes; the server takes the size it received as its own guess and so answers at
// that size. Both sides then schedule a transmission for now. The packet is released on every
// path.
void received_pmtu_packet(ptunnel *ps, ptunnel_packet *packet, const ptunnel_header *h) {
  QZ_ASSERT(ps->pmtu.active);
  qz_time now = time_internal_clock();
  int32_t size = (int32_t)h->total;
  if (!ps->config.is_server) {
    // An answer smaller than the current guess belongs to an earlier, smaller probe and says
    // nothing about this one.
    if (size < ps->pmtu.guess) {
      PLOG(ps, DEBUG_LEVEL_WARNING, "Discard PMTU packet (size=%u, guess=%u)", (unsigned)size,
           (unsigned)ps->pmtu.guess);
      ptunnel_release(ps, packet);
      return;
    }
    if (ps->tunnel_state == TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT) {
      PLOG(ps, DEBUG_LEVEL_WARNING, "Discard PMTU packet (tunnel_state=%s)", ptunnel_state_name(ps->tunnel_state));
      ptunnel_release(ps, packet);
      return;
    }
    qz_dur rtt = now - ps->pmtu.probe_start;
    // The round trip has a floor of 25 ms and is raised but not lowered by later answers. A
    // negative probe_rtt marks the first answer, whose sequence number is kept so that
    // connected_states can recognise the following ones.
    if (rtt < qz_dur_from_ms(25)) rtt = qz_dur_from_ms(25);
    if (ps->pmtu.probe_rtt < 0) {
      ps->pmtu.peer_hello_seq = h->seq;
      PLOG(ps, DEBUG_LEVEL_INFO, "Initial PMTU RTT is %lldms", (long long)qz_dur_to_ms(rtt));
      ps->pmtu.probe_rtt = rtt;
    } else if (rtt > ps->pmtu.probe_rtt) {
      PLOG(ps, DEBUG_LEVEL_INFO, "Increase PMTU RTT %lldms to %lldms", (long long)qz_dur_to_ms(ps->pmtu.probe_rtt),
           (long long)qz_dur_to_ms(rtt));
      ps->pmtu.probe_rtt = rtt;
    }
  }
  ps->retransmission.pending = true;
  ps->retransmission.attempts = 0;
  ps->retransmission.next_time = now;
  if (ps->config.is_server) {
    ps->pmtu.guess = size;
  } else {
    if (ps->mtu < ps->pmtu.guess && ps->mtu < size) {
      PLOG(ps, DEBUG_LEVEL_INFO, "Increased MTU from %i to %i bytes", ps->mtu, ps->pmtu.guess);
      ps->mtu = ps->pmtu.guess;
    }
    // Looks up the size after the current guess: with a guess of 850 confirmed, the MTU becomes
    // 850 and 1124 is tried next. After 1500 there is no next size, so next stays 0, probing stops
    // and the handshake goes on. The loop stops one entry early because it reads i + 1.
    int32_t next = 0;
    for (size_t i = 0; i + 1 < sizeof probe_sizes / sizeof *probe_sizes; i++)
      if (probe_sizes[i] == ps->pmtu.guess) next = probe_sizes[i + 1];
    if (next) {
      ps->pmtu.guess = next;
    } else {
      ps->pmtu.guess = PTUNNEL_MAX_MTU;
      ptunnel_set_state(ps, TUNNEL_STATE_SERVER_HELLO_RECEIVED);
      ps->retransmission.size = 0;
    }
  }
  ptunnel_release(ps, packet);
}

// Common end for an accepted packet: the stored handshake packet has been answered, so it is
// dropped and will not be sent again.
int done(ptunnel *ps, ptunnel_packet *packet) {
  ps->retransmission.size = 0;
  ptunnel_release(ps, packet);
  return 1;
}

// Steps the handshake by the record each state waits for, or untunnels in DATA. Sequence and ACK
// numbers are settled by then. A handshake record that arrives at the wrong role leaves the switch
// and is just released through done.
int with_payload(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out, const ptunnel_header *h, bool late,
                 qz_time now) {
  const uint8_t *payload = packet->data + h->header_size;
  size_t size = payload_of(h);
  switch (ps->tunnel_state) {
    case TUNNEL_STATE_PROXY_REQUEST_SENT:
      if (size < 8) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid proxy reply (payload_size=%i, to_copy=%i)", (int)size, 8);
        return handshake_failure(ps, h);
      }
      // In a SOCKS4 reply of 8 bytes the second one is the status, and 90 means the request was
      // granted.
      if (payload[1] != 90) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Proxy rejected tunnel request (status=%u)", payload[1]);
        return handshake_failure(ps, h);
      }
      PLOG(ps, DEBUG_LEVEL_INFO, "SOCKS reply received (seq=%u, ack=%u)", h->seq, h->ack);
      ptunnel_set_state(ps, TUNNEL_STATE_PROXY_REPLY_RECEIVED);
      return done(ps, packet);
    case TUNNEL_STATE_SYN_ACK_SENT:
      if (!ps->config.is_server) break;
      if (!get_tls_bytes(ps, packet, payload, size, 0x16, PTUNNEL_HELLO_SIZE)) return handshake_failure(ps, h);
      // Byte 5 is the handshake type, 1 for a Client Hello. Byte 43 is the session id length,
      // after 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random; the
      // id itself starts at 44.
      if (payload[5] != 1 || payload[43] != 32) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TLS Client Hello (message_type=%u, session_id_len=%u)", payload[5],
             payload[43]);
        return handshake_failure(ps, h);
      }
      PLOG(ps, DEBUG_LEVEL_INFO, "TLS Client Hello received (seq=%u, ack=%u, tot_len=%u)", h->seq, h->ack,
           (unsigned)h->total);
      memcpy(ps->conn.session_id, payload + 44, 32);
      memcpy(ps->handshake.client_hello, payload, PTUNNEL_HELLO_SIZE);
      ps->pmtu.peer_hello_seq = h->seq;
      ptunnel_set_state(ps, TUNNEL_STATE_CLIENT_HELLO_RECEIVED);
      return done(ps, packet);
    case TUNNEL_STATE_CLIENT_HELLO_SENT: {
      if (ps->config.is_server) break;
      if (!get_tls_bytes(ps, packet, payload, size, 0x16, PTUNNEL_SERVER_HELLO_SIZE)) return handshake_failure(ps, h);
      if (payload[5] != 2 || payload[43] != 32) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid TLS Server Hello (message_type=%u, session_id_len=%u)", payload[5],
             payload[43]);
        return handshake_failure(ps, h);
      }
      // The server has to echo the session id of our Client Hello, which ties its answer to this
      // handshake.
      if (memcmp(payload + 44, ps->conn.session_id, 32) != 0) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "TLS session ID differs from our Client Hello");
        return handshake_failure(ps, h);
      }
      size_t at = (size_t)ptunnel_get16(payload + 3) + 5;
      uint8_t records[PTUNNEL_CCS_ID_SIZE];
      // at > size is tested first, since size - at would wrap. The records go to a local buffer,
      // so the stored handshake copies change only when the whole packet has passed.
      if (at > size || !read_ccs_and_id(ps, packet, payload + at, size - at, records)) {
        return handshake_failure(ps, h);
      }
      memcpy(ps->handshake.server_hello, payload, PTUNNEL_SERVER_HELLO_SIZE);
      memcpy(ps->handshake.server_ccs_id, records, PTUNNEL_CCS_ID_SIZE);
      PLOG(ps, DEBUG_LEVEL_INFO, "TLS Server Hello received (seq=%u, ack=%u, tot_len=%u, id=%s)", h->seq, h->ack,
           (unsigned)h->total, ps->conn.peer_id);
      // While probing, the stored Client Hello is still needed for the next size, so this path
      // returns without done, which would drop it. The state changes when the last size has been
      // answered.
      if (ps->pmtu.active) {
        received_pmtu_packet(ps, packet, h);
        return 1;
      }
      ptunnel_set_state(ps, TUNNEL_STATE_SERVER_HELLO_RECEIVED);
      ps->conn.next_ack_time = 0;
      return done(ps, packet);
    }
    case TUNNEL_STATE_SERVER_HELLO_SENT:
      if (!ps->config.is_server) break;
      if (!read_ccs_and_id(ps, packet, payload, size, ps->handshake.client_ccs_id)) {
        return handshake_failure(ps, h);
      }
      PLOG(ps, DEBUG_LEVEL_INFO, "TLS Change Cipher Spec received (seq=%u, ack=%u, id=%s)", h->seq, h->ack,
           ps->conn.peer_id);
      if (ps->pmtu.active) {
        ps->pmtu.active = false;
        // The client's packet arrived at this size, which shows that the path carries it, so the
        // MTU may rise to it now that probing is over.
        if ((int32_t)h->total > ps->mtu) {
          PLOG(ps, DEBUG_LEVEL_INFO, "Increased MTU from %i to %i bytes", ps->mtu, (int)h->total);
          ps->mtu = (int32_t)h->total;
        }
      }
      ptunnel_set_state(ps, TUNNEL_STATE_DATA);
      ps->conn.next_heartbeat_time = now + qz_dur_from_secs(9);
      ps->conn.next_ack_time = 0;
      return done(ps, packet);
    case TUNNEL_STATE_DATA:
      ps->conn.next_heartbeat_time = now + ptunnel_heartbeat_interval(ps);
      if (!late) {
        qz_time due = now + qz_dur_from_ms(200);
        // Acknowledges within 200 ms of the first packet not yet acknowledged: an earlier due time
        // is kept, so a steady stream cannot push the ACK back. -1 means no ACK is scheduled. Late
        // packets do not schedule one.
        if (ps->conn.next_ack_time == -1 || due < ps->conn.next_ack_time) ps->conn.next_ack_time = due;
      }
      ptunnel_untunnel_data(ps, packet, out, h, now);
      return 1;
    default:
      break;
  }
  return done(ps, packet);
}

int connected_states(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out, const ptunnel_header *h) {
  int state = ps->tunnel_state;
  const char *name = ptunnel_state_name(state);
  size_t payload = payload_of(h);
  qz_time now = time_internal_clock();
  bool rst = h->flags & PTUNNEL_RST;
  // Probes repeat the hello at one sequence number, so the check below would refuse them as old;
  // they are recognised here before it. The client can compare only after its first answer, when
  // probe_rtt is no longer negative and peer_hello_seq is set; the server sets it from the Client
  // Hello.
  if (ps->pmtu.active && (ps->config.is_server || ps->pmtu.probe_rtt >= 0) && h->seq == ps->pmtu.peer_hello_seq) {
    received_packet_helper(ps, h, false, now);
    received_pmtu_packet(ps, packet, h);
    return 1;
  }
  bool late = validate_seq(ps, h, payload);
  if (!late) {
    int32_t d = (int32_t)(h->seq - ps->conn.ack_number);
    if (d == 0) {
      // In these two states the fixed size of the awaited record is counted whatever the packet's
      // real length, so a packet enlarged for a path-MTU probe does not shift the sequence
      // numbers.
      uint32_t counted = (uint32_t)payload;
      if (state == TUNNEL_STATE_SYN_ACK_SENT) counted = PTUNNEL_HELLO_SIZE;
      if (state == TUNNEL_STATE_SERVER_HELLO_SENT) counted = PTUNNEL_CCS_ID_SIZE;
      ps->conn.ack_number = h->seq + counted;
    } else if (d > 0 && (uint32_t)d < ps->conn.window_size) {
      if (state != TUNNEL_STATE_DATA) {
        if (rst) {
          PLOG_PKT(ps, DEBUG_LEVEL_INFO, packet, "Invalid RST (tunnel_state=%s)", name);
        } else {
          PLOG(ps, DEBUG_LEVEL_WARNING,
               "Non-consecutive sequence numbers setup, probably talking to a real TCP stack (ack_number=%u)",
               ps->conn.ack_number);
          PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "-> cause");
        }
        return 0;
      }
      // The skipped bytes become a loss record and reception goes on behind them: with ack_number
      // 1000, a packet at 1300 with 100 bytes records 1000..1299 and sets ack_number to 1400. If
      // the missing packet comes later, validate_seq finds it in that record.
      insert_loss(ps, -1, ptunnel_loss_record{now, ps->conn.ack_number, (uint32_t)d});
      ptunnel_stats_gap(&ps->stats, d);
      ps->conn.ack_number = h->seq + (uint32_t)payload;
    } else {
      bool pure = payload == 0 && !(h->flags & (PTUNNEL_SYN | PTUNNEL_PSH)) && (h->flags & (PTUNNEL_ACK | PTUNNEL_RST));
      // A bare ACK or RST may lag behind by up to 15000 bytes and still count. The unsigned
      // comparison tests d + 15000 >= 0: d = -100 gives 14900 and passes, d = -20000 gives -5000,
      // which wraps to a large number and fails.
      if (state == TUNNEL_STATE_DATA && pure && (uint32_t)(d + 15000) < 0x80000000u) {
        late = true;
        ptunnel_stats_late_outside(&ps->stats);
      } else {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Unexpected sequence number (seq=%u, ack_number=%u, window_size=%u)", h->seq,
             ps->conn.ack_number, ps->conn.window_size);
        if (rst) {
          PLOG_PKT(ps, DEBUG_LEVEL_INFO, packet, "Invalid RST (tunnel_state=%s)", name);
        } else if (ps->retransmission.size) {
          ps->retransmission.pending = true;
        } else {
          ps->conn.force_ack = true;
          ps->conn.next_ack_time = now;
        }
        return 0;
      }
    }
  }
  // Stands after the sequence check, so a RST ends the connection only if its sequence number was
  // accepted, either in order, over a gap or as late.
  if (rst) {
    PLOG_PKT(ps, DEBUG_LEVEL_INFO, packet, "RST (tunnel_state=%s)", name);
    ptunnel_release(ps, packet);
    ptunnel_reset_state(ps, true);
    return 1;
  }
  if (h->flags & PTUNNEL_SYN) {
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Invalid SYN (tunnel_state=%s)", name);
    ptunnel_set_state(ps, TUNNEL_STATE_RESET);
    return 0;
  }
  if (!(h->flags & PTUNNEL_ACK)) {
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "ACK not set (tunnel_state=%s)", name);
    return 0;
  }
  if (state == TUNNEL_STATE_SYN_ACK_SENT) {
    if (h->ack != ps->conn.next_seq_number && h->ack != ps->conn.next_seq_number - 1) {
      if (ignore_unexpected(ps, h)) return 0;
      PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Invalid ACK (next_seq_number=%u)", ps->conn.next_seq_number);
      return go_reset(ps, TUNNEL_STATE_RESET, h->ack);
    }
  } else if (later(h->ack, ps->conn.next_seq_number)) {
    // An ACK beyond what was sent cannot be right. It is refused before acked_seq_number is
    // touched, and an ACK of our own is forced to show the peer the real numbers.
    PLOG(ps, DEBUG_LEVEL_WARNING, "ACK for data not yet sent (tunnel_state=%s, ack_seq=%u, next_seq_number=%u)", name,
         h->ack, ps->conn.next_seq_number);
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "-> cause");
    ps->conn.force_ack = true;
    ps->conn.next_ack_time = now;
    return 0;
  }
  // Moves forward only, so an older ACK that arrives out of order does not take back what was
  // already acknowledged.
  if (later(h->ack, ps->conn.acked_seq_number)) {
    ps->conn.acked_seq_number = h->ack;
    ptunnel_window_acked(ps, now);
  }
  received_packet_helper(ps, h, late, now);
  // The client enters DATA once everything it sent has been acknowledged. with_payload reads the
  // state from ps again, so a packet that brings this ACK together with data is already handled as
  // data.
  if (state == TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT && ps->conn.acked_seq_number == ps->conn.next_seq_number) {
    PLOG(ps, DEBUG_LEVEL_INFO, "Received ACK for Client Change Cipher Spec (seq=%u, ack=%u)", h->seq, h->ack);
    ps->conn.next_ack_time = -1;
    ps->pmtu.active = false;
    ps->retransmission.size = 0;  // the reply is answered
    ptunnel_set_state(ps, TUNNEL_STATE_DATA);
    ps->conn.next_heartbeat_time = now + ptunnel_heartbeat_interval(ps);
  }
  if (payload == 0) {
    ptunnel_release(ps, packet);
    return 1;
  }
  return with_payload(ps, packet, out, h, late, now);
}

}  // namespace

int ptunnel_received(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out) {
  if (!ptunnel_is_valid(ps)) return 0;
  // Handles are filled from the head on, so the first empty one ends what a
  // previous call left: clearing stops there rather than writing the whole
  // chain (684 handles, 32 KB) for every outer packet.
  for (ptunnel_packet *o = out; o; o = o->next) {
    bool was_empty = !o->data;
    ptunnel_clear_handle(o);
    if (was_empty) break;
  }
  if (!packet || !packet->data || packet->size < 0) return 0;
  ptunnel_header h;
  if (!parse(ps, packet, &h)) return 0;
  if (!ps->config.no_checksum && !checksums_match(ps, packet)) return 0;
  if (h.protocol == PTUNNEL_IPPROTO_ICMP) {
    handle_icmp(ps, packet, &h);
    return 1;
  }
  // A listening server does not know its peer yet, so there the source address and port are not
  // compared; in all other cases they must be the connection's. Protocol, local address and local
  // port must match in each state.
  if (h.daddr != ps->config.local_addr || h.protocol != ptunnel_get_ip_protocol(ps) || h.dport != ps->conn.src_port ||
      (!(ps->config.is_server && ps->tunnel_state == TUNNEL_STATE_LISTENING) &&
       (h.saddr != ps->conn.dst_addr || h.sport != ps->conn.dst_port))) {
    PLOG_PKT(ps, DEBUG_LEVEL_WARNING, packet, "Unexpected packet");
    return 0;
  }
  // Depends on the order of the state constants: those handled by early_states must not be greater
  // than TUNNEL_STATE_SYN_SENT.
  if (ps->tunnel_state <= TUNNEL_STATE_SYN_SENT) return early_states(ps, packet, &h);
  return connected_states(ps, packet, out, &h);
}

// Lowers the MTU and does not raise it; the return value tells whether it changed. A value below
// the minimum is first lifted to it and then compared, so with an MTU of 1400 a peer's 1500 is
// ignored.
int ptunnel_reduce_mtu(ptunnel *ps, int32_t mtu) {
  if (!ptunnel_is_valid(ps)) return 0;
  if (mtu < PTUNNEL_MIN_MTU) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Invalid MTU (%i), minimum allowed is %i", mtu, (int)PTUNNEL_MIN_MTU);
    mtu = PTUNNEL_MIN_MTU;
  }
  if (mtu >= ps->mtu) {
    PLOG(ps, DEBUG_LEVEL_DEBUG, "Ignoring MTU (ps->mtu=%i, mtu=%i)", ps->mtu, mtu);
    return 0;
  }
  PLOG(ps, DEBUG_LEVEL_INFO, "Reduced MTU %i->%i", ps->mtu, mtu);
  ps->mtu = mtu;
  return 1;
}

// Goes straight from parsing to untunnelling, without the checksum, address, state and sequence
// steps of ptunnel_received and without clearing the out chain. -1 is passed in place of an
// arrival time.
bool ptunnel_DEBUG_ONLY_untunnel_data(ptunnel *ps, ptunnel_packet *packet, ptunnel_packet *out) {
  ptunnel_header h;
  if (!ptunnel_is_valid(ps) || !parse(ps, packet, &h)) return false;
  QZ_ASSERT(h.protocol == PTUNNEL_IPPROTO_UDP || h.protocol == PTUNNEL_IPPROTO_TCP);
  ptunnel_untunnel_data(ps, packet, out, &h, -1);
  return true;
}
