// Everything the endpoint sends outside data: the handshake, its
// retransmission with path-MTU padding, hole punches and resets.
#include <cstring>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_internal.h"
#include "base/tunnel/socks.h"

namespace {

// client_hello sends these in this order; 36 suites of two bytes make the length of 72 it writes
// at offset 77.
const uint16_t tls_cipher_suites[36] = {0x00FF, 0xC00A, 0xC014, 0x0088, 0x0087, 0x0039, 0x0038, 0xC00F, 0xC005,
                                        0x0084, 0x0035, 0xC007, 0xC009, 0xC011, 0xC013, 0x0045, 0x0044, 0x0033,
                                        0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0096, 0x0041, 0x0004, 0x0005,
                                        0x002F, 0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A};

void record_header(uint8_t *out, uint8_t type, uint16_t length) {
  out[0] = type;
  out[1] = 3;
  out[2] = 1;
  ptunnel_put16(out + 3, length);
}

// What both hellos share: record and message headers, version, session id.
void hello_start(ptunnel *ps, uint8_t *h, size_t size, uint8_t kind) {
  memset(h, 0, size);
  record_header(h, 0x16, (uint16_t)(size - 5));
  h[5] = kind;
  // The message length is a three-byte field and only its low byte is written, so a hello may be
  // at most 264 bytes long (264 - 9 = 255).
  h[8] = (uint8_t)(size - 9);
  h[9] = 3, h[10] = 1;
  h[43] = 32;
  memcpy(h + 44, ps->conn.session_id, 32);
}

void client_hello(ptunnel *ps, uint8_t *h) {
  hello_start(ps, h, PTUNNEL_HELLO_SIZE, 1);
  // The marker and random filler share the 28 bytes at offsets 15 to 42, so a marker of 8
  // characters leaves 20 random bytes. It must not be longer than 28, since the remaining count is
  // unsigned.
  size_t marker = strlen(ps->config.hello_marker);
  memcpy(h + 15, ps->config.hello_marker, marker);
  ptunnel_random(ps, h + 15 + marker, 28 - marker);
  h[77] = 72;
  for (int i = 0; i < 36; i++) ptunnel_put16(h + 78 + 2 * i, tls_cipher_suites[i]);
  h[150] = 1;
}

// Writes two records back to back: six fixed bytes, then a five-byte header and a 36-byte body
// that holds the id, its terminator and random filler. An id of 10 characters leaves 25 random
// bytes, so the record has the same size for short and long ids.
void ccs_and_id(ptunnel *ps, uint8_t *out) {
  static const uint8_t ccs[6] = {0x14, 3, 1, 0, 1, 1};
  memcpy(out, ccs, 6);
  uint8_t *id = out + 6;
  record_header(id, 0x16, 36);
  size_t n = strlen(ps->config.id);  // at most 35: the terminator is kept
  memcpy(id + 5, ps->config.id, n + 1);
  ptunnel_random(ps, id + 5 + n + 1, 36 - n - 1);
}

void server_hello(ptunnel *ps, uint8_t *h) {
  hello_start(ps, h, PTUNNEL_SERVER_HELLO_SIZE, 2);
  ptunnel_random(ps, h + 15, 28);
  // The suite chosen here must be one that client_hello offers, and its list holds this one. The
  // compression byte after it stays 0 from hello_start.
  ptunnel_put16(h + 76, 0xC011);
}

// A configured interval is used as it stands for each attempt. Otherwise the wait grows with the
// attempts: outside probing, a client's unanswered packet goes out at 0, 1, 2, 4 and 7 seconds and
// retransmit_data gives up at 11, if it is called as soon as each wait ends.
qz_dur retransmit_interval(const ptunnel *ps, int attempts) {
  if (ps->config.retransmit_interval) return ps->config.retransmit_interval;
  return qz_dur_from_secs(attempts > 0 ? attempts : 1);
}

// Must run before ptunnel_send_handshake, which pads to the guess once probing is active. A
// probe_rtt of -1 means that no round trip has been measured yet, and retransmit_data then waits a
// full second.
void start_probing(ptunnel *ps) {
  if (!ps->pmtu.enabled) return;
  ps->pmtu.active = true;
  ps->pmtu.guess = PTUNNEL_MIN_MTU;
  ps->pmtu.probe_start = time_internal_clock();
  ps->pmtu.probe_rtt = -1;
}

// Copies `size` bytes of a saved packet into a new buffer of `padded` bytes.
int emit(ptunnel *ps, const uint8_t *packet, size_t size, size_t padded, ptunnel_packet *out) {
  // padded must be no smaller than size, since the difference below is unsigned. The callback
  // supplies the buffer, and the result is 0 if it gives none.
  ps->cbs.alloc_packet(out, ps, (int32_t)padded);
  if (!out->data) return 0;
  memcpy(out->data, packet, size);
  memset(out->data + size, 0, padded - size);
  out->size = (int32_t)padded;
  // The saved headers still state the unpadded length, so the copy's lengths are rewritten here,
  // before the helper updates the checksum.
  ptunnel_set_length(out->data, padded);
  ptunnel_send_packet_helper(ps, out, -1);
  return 1;
}

int retransmit_data(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out);
int send_for_state(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out);

// Reached after a Server Hello or, from retransmit_data, when probing gives up on a larger size.
// The state is set first because ptunnel_send_handshake, while probing, pads to ps->mtu in this
// state and to the guess in others.
int send_client_reply(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  PLOG(ps, DEBUG_LEVEL_INFO, "Sending TLS Client Change Cipher Spec (seq=%u, ack=%u, id=%s)",
       ps->conn.next_seq_number, ps->conn.ack_number, ps->conn.peer_id);
  ptunnel_set_state(ps, TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT);
  ccs_and_id(ps, ps->handshake.client_ccs_id);
  return ptunnel_send_handshake(ps, PTUNNEL_PSH | PTUNNEL_ACK, ps->handshake.client_ccs_id, PTUNNEL_CCS_ID_SIZE,
                                waiting, out);
}

int retransmit_data(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  const char *state = ptunnel_state_name(ps->tunnel_state);
  QZ_ASSERT(ps->retransmission.size, "tunnel_state=%s", state);
  qz_time now = time_internal_clock();
  if (now < ps->retransmission.next_time) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Cannot retransmit within %lldms (tunnel_state=%s)",
         (long long)qz_dur_to_ms(ps->retransmission.next_time - now), state);
    return 0;
  }
  // A server clears pending with each send, so it repeats a packet at most once each time the flag
  // is set again. A client sets the flag itself and depends on its timer alone.
  if (ps->config.is_server && !ps->retransmission.pending) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Cannot retransmit before client retransmission (tunnel_state=%s)", state);
    return 0;
  }
  // Three retransmissions at a raised guess are enough to give up on it. At the minimum guess
  // there is no smaller size to fall back on, so the limit of four below applies.
  if (ps->tunnel_state == TUNNEL_STATE_CLIENT_HELLO_SENT && ps->pmtu.active && ps->pmtu.guess != PTUNNEL_MIN_MTU &&
      ps->retransmission.attempts > 2) {
    // The larger size does not get through: keep what was reached.
    ptunnel_set_state(ps, TUNNEL_STATE_SERVER_HELLO_RECEIVED);
    ps->retransmission.size = 0;
    return send_client_reply(ps, waiting, out);
  }
  if (ps->retransmission.attempts >= 4) {
    PLOG(ps, DEBUG_LEVEL_WARNING, "Maximum retransmission attempts exceeded (tunnel_state=%s)", state);
    ptunnel_reset_state(ps, true);
    return 0;
  }
  size_t size = (size_t)ps->retransmission.size, length = size;
  bool probing = ps->pmtu.active && ps->tunnel_state != TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT;
  if (ps->pmtu.active) {
    if (!probing) {
      length = (size_t)ps->mtu;
    } else {
      length = (size_t)ps->pmtu.guess;
      if (ps->retransmission.attempts == 0 && ps->pmtu.guess != PTUNNEL_MIN_MTU) ps->pmtu.probe_start = now;
    }
    if (length < size) length = size;
  }
  uint8_t *saved = ps->retransmission.data;
  ps->conn.ip_id++;
  ptunnel_put16(saved + 4, ps->conn.ip_id);
  ps->retransmission.pending = !ps->config.is_server;
  ps->retransmission.attempts++;
  // Probes wait twice the measured round trip, capped at one second: 80 ms gives 160 ms, while 600
  // ms or no measurement gives one second.
  if (probing)
    ps->retransmission.next_time = now + (ps->pmtu.probe_rtt >= 0 && 2 * ps->pmtu.probe_rtt < qz_dur_from_secs(1)
                                              ? 2 * ps->pmtu.probe_rtt
                                              : qz_dur_from_secs(1));
  else
    ps->retransmission.next_time = now + retransmit_interval(ps, ps->retransmission.attempts);
  return emit(ps, saved, size, length, out);
}

// The id string padded with zero bytes, as hole punches and SYNs carry it.
struct id_payload {
  uint8_t bytes[PTUNNEL_ID_SIZE] = {};
  explicit id_payload(const ptunnel *ps) { memcpy(bytes, ps->config.id, strnlen(ps->config.id, sizeof bytes)); }
};

int send_for_state(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  if (ps->tunnel_state == TUNNEL_STATE_DATA) return ptunnel_tunnel_data(ps, waiting, out);
  qz_time now = time_internal_clock();
  const uint32_t seq = ps->conn.next_seq_number, ack = ps->conn.ack_number;
  switch (ps->tunnel_state) {
    case TUNNEL_STATE_LISTENING:
      if (ps->config.is_server && qz_sock_addr_is_valid(&ps->config.peer_addr)) {
        if (now < ps->conn.next_heartbeat_time) {
          PLOG(ps, DEBUG_LEVEL_WARNING, "Cannot send hole-punching packet for another %lldms",
               (long long)qz_dur_to_ms(ps->conn.next_heartbeat_time - now));
          return 0;
        }
        ps->conn.next_heartbeat_time = now + qz_dur_from_ms(200);
        // Sent to the configured peer; any peer may still answer.
        ps->conn.dst_addr = qz_sock_addr_get_addr4(&ps->config.peer_addr);
        ps->conn.dst_port = qz_sock_addr_get_port(&ps->config.peer_addr);
        int sent = ptunnel_send_handshake(ps, PTUNNEL_SYN | PTUNNEL_RST, id_payload(ps).bytes, PTUNNEL_ID_SIZE,
                                          waiting, out);
        // ptunnel_write_headers reads the destination from conn, so it is filled in for this one
        // packet and cleared afterwards to leave the listening tunnel without a fixed peer.
        ps->conn.dst_addr = 0;
        ps->conn.dst_port = 0;
        return sent;
      }
      break;
    case TUNNEL_STATE_CONNECTING:
      if (now < ps->conn.next_connect_time) {
        PLOG(ps, DEBUG_LEVEL_WARNING, "Cannot send SYN for another %lldms",
             (long long)qz_dur_to_ms(ps->conn.next_connect_time - now));
        return 0;
      }
      PLOG(ps, DEBUG_LEVEL_INFO, "Sending a SYN (seq=%u)", seq);
      // The attempt's start: a reset soon after it backs off.
      ps->conn.next_connect_time = now;
      ps->conn.acked_seq_number = seq;
      ptunnel_set_state(ps, TUNNEL_STATE_SYN_SENT);
      if (ps->config.tunnel_type == PTUNNEL_TYPE_TCP) {
        // These must match the options that ptunnel_write_headers puts in the SYN: the MTU less 40
        // bytes of IP and TCP headers, so 1460 for an MTU of 1500, and a window shift of 4.
        ps->handshake.syn_mss = (uint16_t)(ps->mtu - 40);
        ps->handshake.syn_shift = 4;
        return ptunnel_send_handshake(ps, PTUNNEL_SYN, nullptr, 0, waiting, out);
      }
      return ptunnel_send_handshake(ps, PTUNNEL_SYN, id_payload(ps).bytes, PTUNNEL_ID_SIZE, waiting, out);
    case TUNNEL_STATE_SYN_RECEIVED:
      PLOG(ps, DEBUG_LEVEL_INFO, "Sending a SYN ACK (seq=%u, ack=%u)", seq, ack);
      ps->conn.acked_seq_number = seq;
      ptunnel_set_state(ps, TUNNEL_STATE_SYN_ACK_SENT);
      if (ps->config.tunnel_type == PTUNNEL_TYPE_TCP) {
        ps->handshake.syn_ack_mss = (uint16_t)(ps->mtu - 40);
        ps->handshake.syn_ack_shift = 4;
        return ptunnel_send_handshake(ps, PTUNNEL_SYN | PTUNNEL_ACK, nullptr, 0, waiting, out);
      }
      return ptunnel_send_handshake(ps, PTUNNEL_SYN | PTUNNEL_ACK, id_payload(ps).bytes, PTUNNEL_ID_SIZE, waiting,
                                    out);
    case TUNNEL_STATE_SYN_ACK_RECEIVED:
      // A TCP tunnel with a proxy target makes this detour first, and the Client Hello then
      // follows from TUNNEL_STATE_PROXY_REPLY_RECEIVED. Otherwise the case falls through and sends
      // the hello at once.
      if (ps->config.tunnel_type == PTUNNEL_TYPE_TCP && qz_sock_addr_is_valid(&ps->config.proxy_target)) {
        PLOG(ps, DEBUG_LEVEL_INFO, "Sending proxy request message (seq=%u, ack=%u)", seq, ack);
        uint8_t request[PROXY_SOCKS4_REQUEST_SIZE];
        proxy_socks4_create_request(request, &ps->config.proxy_target);
        ptunnel_set_state(ps, TUNNEL_STATE_PROXY_REQUEST_SENT);
        return ptunnel_send_handshake(ps, PTUNNEL_PSH | PTUNNEL_ACK, request, sizeof request, waiting, out);
      }
      [[fallthrough]];
    case TUNNEL_STATE_PROXY_REPLY_RECEIVED:
      PLOG(ps, DEBUG_LEVEL_INFO, "Sending TLS Client Hello (seq=%u, ack=%u)", seq, ack);
      client_hello(ps, ps->handshake.client_hello);
      ptunnel_set_state(ps, TUNNEL_STATE_CLIENT_HELLO_SENT);
      start_probing(ps);
      return ptunnel_send_handshake(ps, PTUNNEL_PSH | PTUNNEL_ACK, ps->handshake.client_hello, PTUNNEL_HELLO_SIZE,
                                    waiting, out);
    case TUNNEL_STATE_CLIENT_HELLO_RECEIVED: {
      PLOG(ps, DEBUG_LEVEL_INFO, "Sending TLS Server Hello (seq=%u, ack=%u)", seq, ack);
      server_hello(ps, ps->handshake.server_hello);
      ccs_and_id(ps, ps->handshake.server_ccs_id);
      uint8_t reply[PTUNNEL_SERVER_HELLO_SIZE + PTUNNEL_CCS_ID_SIZE];
      memcpy(reply, ps->handshake.server_hello, PTUNNEL_SERVER_HELLO_SIZE);
      memcpy(reply + PTUNNEL_SERVER_HELLO_SIZE, ps->handshake.server_ccs_id, PTUNNEL_CCS_ID_SIZE);
      ptunnel_set_state(ps, TUNNEL_STATE_SERVER_HELLO_SENT);
      start_probing(ps);
      return ptunnel_send_handshake(ps, PTUNNEL_PSH | PTUNNEL_ACK, reply, sizeof reply, waiting, out);
    }
    case TUNNEL_STATE_SERVER_HELLO_RECEIVED:
      return send_client_reply(ps, waiting, out);
    case TUNNEL_STATE_SYN_SENT:
    case TUNNEL_STATE_SYN_ACK_SENT:
    case TUNNEL_STATE_PROXY_REQUEST_SENT:
    case TUNNEL_STATE_CLIENT_HELLO_SENT:
    case TUNNEL_STATE_SERVER_HELLO_SENT:
    case TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT:
      return retransmit_data(ps, waiting, out);
    case TUNNEL_STATE_RESET:
      return ptunnel_send_reset(ps, waiting, out);
    case TUNNEL_STATE_RESET_ACK:
      PLOG(ps, DEBUG_LEVEL_INFO, "Sending a RST-ACK (ack=%u)", ack);
      ptunnel_set_state(ps, TUNNEL_STATE_RESET_SENT);
      return ptunnel_send_handshake(ps, PTUNNEL_RST | PTUNNEL_ACK, nullptr, 0, waiting, out);
    case TUNNEL_STATE_RESET_SENT:
      ptunnel_reset_state(ps, true);
      return 0;
    default:
      break;
  }
  PLOG(ps, DEBUG_LEVEL_WARNING, "Cannot send from this state (tunnel_state=%s)",
       ptunnel_state_name(ps->tunnel_state));
  return 0;
}

}  // namespace

// Fills in the headers alone and returns their size, which is the offset where the payload goes.
// total is the length of the whole packet, payload included, and the checksums are left at 0 for a
// later step.
size_t ptunnel_write_headers(ptunnel *ps, uint8_t *out, size_t total, uint8_t flags, uint32_t seq, uint32_t ack) {
  bool tcp = ps->config.tunnel_type == PTUNNEL_TYPE_TCP;
  memset(out, 0, PTUNNEL_IP_HEADER_SIZE);
  out[0] = 0x45;
  out[1] = ps->config.tos;
  ptunnel_put16(out + 4, ps->conn.ip_id);
  ptunnel_put16(out + 6, 0x4000);
  out[8] = 64;
  out[9] = tcp ? PTUNNEL_IPPROTO_TCP : PTUNNEL_IPPROTO_UDP;
  memcpy(out + 12, &ps->config.local_addr, 4);
  memcpy(out + 16, &ps->conn.dst_addr, 4);
  uint8_t *t = out + PTUNNEL_IP_HEADER_SIZE;
  if (!(flags & PTUNNEL_ACK)) ack = 0;
  size_t size;
  if (tcp) {
    bool syn = flags & PTUNNEL_SYN;
    // A SYN adds eight option bytes: 28 bytes are seven 32-bit words, hence the 0x70 below.
    // ptunnel_send_handshake counts the same eight when it sizes the packet, so the two must
    // change together.
    size = syn ? 28 : PTUNNEL_TCP_HEADER_SIZE;
    memset(t, 0, size);
    ptunnel_put16(t, ps->conn.src_port);
    ptunnel_put16(t + 2, ps->conn.dst_port);
    ptunnel_put32(t + 4, seq);
    ptunnel_put32(t + 8, ack);
    t[12] = syn ? 0x70 : 0x50;
    t[13] = flags;
    ptunnel_put16(t + 14, 0x8000);
    if (syn) {
      const uint8_t options[8] = {2, 4, (uint8_t)((ps->mtu - 40) >> 8), (uint8_t)(ps->mtu - 40), 3, 3, 4, 0};
      memcpy(t + 20, options, 8);
    }
  } else {
    size = PTUNNEL_UDPTUN_HEADER_SIZE;
    memset(t, 0, size);
    ptunnel_put16(t, ps->conn.src_port);
    ptunnel_put16(t + 2, ps->conn.dst_port);
    ptunnel_put32(t + 8, seq);
    ptunnel_put32(t + 12, ack);
    t[16] = flags;
  }
  ptunnel_set_length(out, total);
  return PTUNNEL_IP_HEADER_SIZE + size;
}

// Needs the protocol byte already in place, as UDP has a second length field and TCP has none. A
// UDPtun packet of 1200 bytes gets 1200 in the IP header and 1180 in the UDP one.
void ptunnel_set_length(uint8_t *packet, size_t total) {
  ptunnel_put16(packet + 2, (uint16_t)total);
  if (packet[9] == PTUNNEL_IPPROTO_UDP) ptunnel_put16(packet + PTUNNEL_IP_HEADER_SIZE + 4, (uint16_t)(total - 20));
}

// Reads what it needs back from the finished packet, so it must run after lengths and padding are
// final. It updates the checksum unless that is switched off, counts the payload and may start a
// round-trip measurement. A now of -1 makes it read the clock when needed.
void ptunnel_send_packet_helper(ptunnel *ps, ptunnel_packet *out, qz_time now) {
  if (!ps->config.no_checksum) ptunnel_checksum_update(out);
  const uint8_t *p = out->data;
  bool tcp = p[9] == PTUNNEL_IPPROTO_TCP;
  const uint8_t *t = p + PTUNNEL_IP_HEADER_SIZE;
  size_t headers = PTUNNEL_IP_HEADER_SIZE + (tcp ? (size_t)(t[12] >> 4) * 4 : (size_t)PTUNNEL_UDPTUN_HEADER_SIZE);
  uint8_t flags = tcp ? t[13] : t[16];
  uint32_t seq = ptunnel_get32(tcp ? t + 4 : t + 8);
  size_t payload = (size_t)out->size > headers ? (size_t)out->size - headers : 0;
  if (!tcp && (flags & PTUNNEL_SYN)) payload = 0;
  ptunnel_stats_packet_sent(&ps->stats, (int64_t)payload);
  bool pure_ack = payload == 0 && !(flags & (PTUNNEL_FIN | PTUNNEL_SYN | PTUNNEL_RST | PTUNNEL_PSH));
  // One measurement runs at a time, with -1 meaning none. A pure ACK cannot start one, since it
  // takes no sequence number and so gets no acknowledgement of its own.
  if (ps->conn.rtt_probe_time == -1 && !pure_ack) {
    ps->conn.rtt_probe_time = now != -1 ? now : time_internal_clock();
    ps->conn.rtt_probe_seq = seq;
  }
}

int ptunnel_send_reset(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  PLOG(ps, DEBUG_LEVEL_INFO, "Sending a RST");
  ptunnel_set_state(ps, TUNNEL_STATE_RESET_SENT);
  if (waiting && *waiting) {
    ptunnel_packet *first = *waiting;
    *waiting = first->next;
    first->next = nullptr;
    ptunnel_release(ps, first);
  }
  return ptunnel_send_handshake(ps, PTUNNEL_RST, nullptr, 0, waiting, out);
}

// Builds the packet in the retransmission buffer and emits a padded copy, so that retransmit_data
// can repeat it later. The saved size leaves out the padding, which lets each repeat choose its
// own length. Callers set the new state first, since it decides the padding.
int ptunnel_send_handshake(ptunnel *ps, uint8_t flags, const uint8_t *payload, size_t payload_size,
                           ptunnel_packet **waiting, ptunnel_packet *out) {
  bool syn = flags & PTUNNEL_SYN, hole_punch = syn && (flags & PTUNNEL_RST);
  bool reset_ack = (flags & PTUNNEL_RST) && (flags & PTUNNEL_ACK);
  uint32_t seq = hole_punch || reset_ack ? 0 : ps->conn.next_seq_number;
  uint8_t *packet = ps->retransmission.data;
  size_t headers = ptunnel_headers_size(ps) + (syn && ps->config.tunnel_type == PTUNNEL_TYPE_TCP ? 8 : 0);
  size_t size = headers + payload_size;
  size_t padded = size;
  if (ps->pmtu.active) {
    padded = (size_t)(ps->tunnel_state == TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT ? ps->mtu : ps->pmtu.guess);
    QZ_ASSERT(size <= padded, "packet_size=%zu, padded_size=%zu", size, padded);
  }
  if (!ptunnel_window_allows(ps, padded - headers, true)) return ptunnel_send_reset(ps, waiting, out);
  ptunnel_write_headers(ps, packet, size, flags, seq, ps->conn.ack_number);
  if (payload_size) memcpy(packet + headers, payload, payload_size);

  ps->conn.ip_id++;
  ptunnel_put16(packet + 4, ps->conn.ip_id);
  // A SYN takes one number whatever id it carries. Otherwise a server counts its padding too,
  // while a client counts the payload alone: with 40 header bytes, 100 of payload and padding to
  // 576, a server moves on by 536 and a client by 100.
  if (syn && !hole_punch)
    ps->conn.next_seq_number += 1;
  else
    ps->conn.next_seq_number += (uint32_t)(ps->config.is_server ? padded - headers : payload_size);
  if (flags & PTUNNEL_ACK) ps->conn.prev_ack_seq = ps->conn.ack_number;

  ps->retransmission.pending = !ps->config.is_server;
  ps->retransmission.attempts = 0;
  ps->retransmission.next_time = time_internal_clock() + retransmit_interval(ps, 1);
  ps->retransmission.size = (int32_t)size;
  return emit(ps, packet, size, padded, out);
}

int ptunnel_send(ptunnel *ps, ptunnel_packet **waiting, ptunnel_packet *out) {
  if (!ptunnel_is_valid(ps)) return 0;
  ptunnel_clear_handle(out);
  return send_for_state(ps, waiting, out);
}

// Builds a lone reset outside the state machine: it changes neither the tunnel state nor the saved
// packet, and adds nothing to the statistics. The checksum is updated whatever no_checksum says,
// and a failure there releases the packet.
int ptunnel_create_rst(ptunnel *ps, ptunnel_packet *out) {
  if (!ptunnel_is_valid(ps)) return 0;
  size_t size = ptunnel_headers_size(ps);
  ps->cbs.alloc_packet(out, ps, (int32_t)size);
  if (!out->data) return 0;
  uint8_t tos = ps->config.tos;
  // ptunnel_write_headers takes the TOS from the config, so it is set to 0 for this packet and put
  // back afterwards.
  ps->config.tos = 0;
  ptunnel_write_headers(ps, out->data, size, PTUNNEL_RST, ps->conn.next_seq_number, 0);
  ps->config.tos = tos;
  ps->conn.ip_id++;
  out->size = (int32_t)size;
  if (!ptunnel_checksum_update(out)) {
    ptunnel_release(ps, out);
    return 0;
  }
  return 1;
}
