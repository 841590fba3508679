// The endpoint's life: creation, configuration, connection resets, its
// readers and when it next wants to send.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/tunnel/ptunnel_internal.h"

namespace {

// Indexed directly by the numeric tunnel state, so the order must follow the TUNNEL_STATE_
// constants. A state inserted in the middle without a name here would shift every later name in
// the logs.
const char *const state_names[] = {"NEW",
                                   "LISTENING",
                                   "CONNECTING",
                                   "SYN_SENT",
                                   "SYN_RECEIVED",
                                   "SYN_ACK_SENT",
                                   "SYN_ACK_RECEIVED",
                                   "PROXY_REQUEST_SENT",
                                   "PROXY_REPLY_RECEIVED",
                                   "CLIENT_HELLO_SENT",
                                   "CLIENT_HELLO_RECEIVED",
                                   "SERVER_HELLO_SENT",
                                   "SERVER_HELLO_RECEIVED",
                                   "CHANGE_CIPHER_SPEC_SENT",
                                   "DATA",
                                   "RESET",
                                   "RESET_ACK",
                                   "RESET_SENT"};

// Shared first half of both public constructors. The zeroed memory leaves initialised false, so
// ptunnel_is_valid refuses the endpoint until ptunnel_init has run. The two packet callbacks are
// mandatory because they are called without a check; connection_reset may be null and is tested
// before use.
ptunnel *create(const ptunnel_callbacks *cbs) {
  if (!cbs || !cbs->alloc_packet || !cbs->free_packet) {
    QZ_ERROR(DEBUG_PTUNNEL, "Invalid callback functions (cbs=%p)", (const void *)cbs);
    return nullptr;
  }
  void *memory = small_alloc(sizeof(ptunnel));
  if (!memory) return nullptr;
  memset(memory, 0, sizeof(ptunnel));
  auto *ps = static_cast<ptunnel *>(memory);
  ps->cbs = *cbs;
  ptunnel_stats_init(&ps->stats);
  return ps;
}

}  // namespace

const char *ptunnel_state_name(int state) {
  // The bound comes from the table itself, so negative values and states past the last name give a
  // printable string instead of a read outside the array.
  if (state < 0 || state >= (int)(sizeof state_names / sizeof *state_names)) return "UNKNOWN";
  return state_names[state];
}

// The tunnel has no integrity of its own: ports, sequence numbers and the
// session id must not be guessable, so they come from getrandom.
void ptunnel_random(ptunnel *ps, void *out, size_t size) {
  auto *o = static_cast<uint8_t *>(out);
  while (size) {
    // The buffer is refilled as a whole and only once it is empty, so small requests such as a
    // 4-byte number seldom cost a system call.
    if (!ps->random_left) {
      size_t got = 0;
      while (got < sizeof ps->random) {
        ssize_t r = getrandom(ps->random + got, sizeof ps->random - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // There is no weaker fallback source: without random bytes the ports and sequence numbers
        // could be guessed.
        QZ_ASSERT(r > 0, "getrandom() failed: %m");
        got += (size_t)r;
      }
      ps->random_left = sizeof ps->random;
    }
    size_t n = size < ps->random_left ? size : ps->random_left;
    // random_left counts the unused bytes at the end of the buffer. With 10 left, a request for 16
    // takes the last 10, refills, then takes 6 from the start.
    uint8_t *from = ps->random + sizeof ps->random - ps->random_left;
    memcpy(o, from, n);
    // Bytes handed out are wiped, so a session id or sequence number does not linger in the buffer
    // after its use.
    memset(from, 0, n);
    ps->random_left -= n;
    o += n;
    size -= n;
  }
}

uint32_t ptunnel_random32(ptunnel *ps) {
  uint32_t r;
  ptunnel_random(ps, &r, sizeof r);
  return r;
}

ptunnel *ptunnel_create_no_reassembly(const ptunnel_callbacks *cbs) { return create(cbs); }

ptunnel *ptunnel_create(const ptunnel_callbacks *cbs) {
  ptunnel *ps = create(cbs);
  if (!ps) return nullptr;
  ps->reassembly = ptunnel_reassembly_create();
  if (!ps->reassembly) {
    // The endpoint is torn down with a null reassembly here, as it also is after
    // ptunnel_create_no_reassembly, so ptunnel_reassembly_destroy has to accept null.
    ptunnel_destroy(ps);
    return nullptr;
  }
  return ps;
}

void ptunnel_destroy(ptunnel *ps) {
  if (!ps) return;
  ptunnel_reassembly_destroy(ps->reassembly);
  ptunnel_stats_deinit(&ps->stats);
  small_free(ps);
}

// Makes the endpoint valid and starts it in LISTENING or CONNECTING. The configuration is copied
// before the reset because ptunnel_reset_state reads the role, ports and peer from it.
void ptunnel_init(ptunnel *ps, const ptunnel_config *config) {
  ps->initialised = true;
  ps->config = *config;
  // The last byte of each string is forced to zero, so an unterminated string from the caller is
  // cut short and never read past its array.
  ps->config.debug_prefix[sizeof ps->config.debug_prefix - 1] = 0;
  ps->config.hello_marker[sizeof ps->config.hello_marker - 1] = 0;
  ps->config.id[sizeof ps->config.id - 1] = 0;
  // NEW lies below SYN_SENT, so the reset does not take a state left from earlier use for a failed
  // connection attempt and lengthen the backoff.
  ps->tunnel_state = TUNNEL_STATE_NEW;
  ptunnel_reset_state(ps, false);
  ptunnel_stats_reset_buckets(&ps->stats);
  // These follow the reset because it may have set a delay or, for a client with a single source
  // port, an ignore period. A newly configured endpoint starts with neither.
  ps->conn.next_connect_time = 0;
  ps->conn.connect_backoff = qz_dur_from_secs(1);
  ps->conn.ignore_until = 0;
}

// Only marks the endpoint unusable; its memory and statistics stay until ptunnel_destroy, and
// ptunnel_init can bring it back.
void ptunnel_reset(ptunnel *ps) {
  if (ps) ps->initialised = false;
}

void ptunnel_reset_tunnel(ptunnel *ps) {
  if (ps && ps->initialised) ptunnel_reset_state(ps, true);
}

bool ptunnel_is_valid(const ptunnel *ps) { return ps && ps->initialised; }

void ptunnel_set_state(ptunnel *ps, int state) {
  PLOG(ps, DEBUG_LEVEL_INFO, "%s -> %s", ptunnel_state_name(ps->tunnel_state), ptunnel_state_name(state));
  ps->tunnel_state = state;
}

// Returns the endpoint to the start of a connection while keeping its configuration. Some old
// values are inputs to the new ones, namely the state, ports, backoff and handshake_failed, so
// each must be read before it is overwritten.
void ptunnel_reset_state(ptunnel *ps, bool notify) {
  qz_time now = time_internal_clock();
  int before = ps->tunnel_state;
  ptunnel_stats_connection_reset(&ps->stats);
  memset(&ps->handshake, 0, sizeof ps->handshake);
  ps->mtu = PTUNNEL_MAX_MTU;
  ps->tunnel_state = ps->config.is_server ? TUNNEL_STATE_LISTENING : TUNNEL_STATE_CONNECTING;
  ps->conn.ip_id = (uint16_t)ptunnel_random32(ps);
  bool peer_valid = qz_sock_addr_is_valid(&ps->config.peer_addr);
  if (ps->config.is_server) {
    ps->conn.src_port = ps->config.src_port_base;
    ps->conn.dst_addr = 0;
    ps->conn.prev_dst_port = ps->conn.dst_port;
    ps->conn.dst_port = 0;
    if (peer_valid) {
      QZ_ASSERT(ps->config.tunnel_type == PTUNNEL_TYPE_UDP, "ps->config.tunnel_type == PTUNNEL_TYPE_UDP");
      // A server that knows its peer has a heartbeat due at once, which ptunnel_next_send_time
      // reports while LISTENING; without a peer, -1 means nothing to send.
      ps->conn.next_heartbeat_time = now;
    } else {
      ps->conn.next_heartbeat_time = -1;
    }
  } else {
    // A range of zero counts as one port, which also keeps the modulo below from dividing by zero.
    uint16_t range = ps->config.src_port_range ? ps->config.src_port_range : 1;
    uint16_t previous = ps->conn.src_port, port;
    // Draws until the port differs from the last one; a range of one is exempt, as it would loop
    // forever. The sum wraps at 16 bits: base 65500 plus an offset of 50 gives port 14.
    do port = (uint16_t)(ps->config.src_port_base + ptunnel_random32(ps) % range);
    while (range >= 2 && port == previous);
    ps->conn.src_port = port;
    ps->conn.dst_addr = peer_valid ? qz_sock_addr_get_addr4(&ps->config.peer_addr) : 0;
    ps->conn.dst_port = peer_valid ? qz_sock_addr_get_port(&ps->config.peer_addr) : 0;
    ps->conn.prev_dst_port = 0;
    // With a single possible port the new connection reuses the old one's port, so a five-second
    // ignore period is set. A wider range has just picked a different port and needs none.
    ps->conn.ignore_until = range == 1 ? now + qz_dur_from_secs(5) : 0;
    ps->conn.next_heartbeat_time = -1;
  }
  ps->conn.window_size = PTUNNEL_WINDOW_SIZE;
  ps->conn.next_seq_number = ptunnel_random32(ps);
  // Equal to the next number to send, meaning that nothing is outstanding.
  ps->conn.acked_seq_number = ps->conn.next_seq_number;
  ps->conn.ack_number = 0;
  ps->conn.prev_ack_seq = 0;
  if (ps->config.is_server) {
    ps->conn.next_connect_time = 0;
    ps->conn.connect_backoff = 0;
  } else if (before >= TUNNEL_STATE_SYN_SENT) {
    // A reset soon after the last connect time waits longer. With a connect time of 100 s and a
    // backoff of 1 s, a reset at 100.5 s moves the next attempt to 101.5 s and the backoff to 2 s,
    // growing up to 10 s. A reset at 103 s clears the wait and returns the backoff to 1 s.
    if (now - ps->conn.next_connect_time < ps->conn.connect_backoff) {
      ps->conn.next_connect_time = now + ps->conn.connect_backoff;
      if (ps->conn.connect_backoff < qz_dur_from_secs(10)) ps->conn.connect_backoff += qz_dur_from_secs(1);
    } else {
      ps->conn.next_connect_time = 0;
      ps->conn.connect_backoff = qz_dur_from_secs(1);
    }
  }
  // Overrides the backoff chosen above, and must come before handshake_failed is cleared below.
  if (ps->conn.handshake_failed) ps->conn.next_connect_time = now + qz_dur_from_secs(15);
  ps->conn.force_ack = false;
  ps->conn.next_ack_time = -1;
  ptunnel_random(ps, ps->conn.session_id, sizeof ps->conn.session_id);
  ps->conn.handshake_failed = false;
  memset(ps->conn.peer_id, 0, sizeof ps->conn.peer_id);
  ps->conn.rtt_probe_time = -1;
  ps->conn.rtt_probe_seq = 0;
  ps->conn.window_full_since = -1;
  memset(&ps->pmtu, 0, sizeof ps->pmtu);
  ps->pmtu.probe_rtt = -1;
  ps->pmtu.enabled = ps->config.tunnel_type == PTUNNEL_TYPE_UDP;
  // UDP starts from the minimum, replacing the maximum set earlier; TCP keeps that maximum.
  if (ps->pmtu.enabled) ps->mtu = PTUNNEL_MIN_MTU;
  ps->retransmission.size = 0;
  ps->retransmission.pending = false;
  ps->frag.remaining = 0;
  ps->frag.offset = 0;
  ps->loss_count = 0;
  ptunnel_reassembly_reset(ps->reassembly, ps->config.log_ctx);
  ps->slots_in_use = 0;
  ps->icmp_limiter.last_written = 0;
  ps->icmp_limiter.suppressed = 0;
  // Called last, so the callback sees an endpoint that is already consistent and in its new state.
  if (notify && ps->cbs.connection_reset) ps->cbs.connection_reset(ps);
}

size_t ptunnel_item_overhead(const ptunnel *ps) { return ps->config.tunnel_type == PTUNNEL_TYPE_TCP ? 8 : 3; }

size_t ptunnel_headers_size(const ptunnel *ps) {
  return PTUNNEL_IP_HEADER_SIZE +
         (ps->config.tunnel_type == PTUNNEL_TYPE_TCP ? PTUNNEL_TCP_HEADER_SIZE : PTUNNEL_UDPTUN_HEADER_SIZE);
}

// A server ignores the configured interval; for a client, zero selects the same nine-second
// default.
qz_dur ptunnel_heartbeat_interval(const ptunnel *ps) {
  if (ps->config.is_server || !ps->config.heartbeat_interval) return qz_dur_from_secs(9);
  return ps->config.heartbeat_interval;
}

// Returns -1 when nothing is scheduled and 0 when a packet is due at once; other values are times
// on the internal clock.
qz_time ptunnel_next_send_time(ptunnel *ps) {
  if (!ptunnel_is_valid(ps)) return -1;
  switch (ps->tunnel_state) {
    case TUNNEL_STATE_NEW:
      return -1;
    case TUNNEL_STATE_LISTENING:
      return ps->conn.next_heartbeat_time;
    case TUNNEL_STATE_CONNECTING:
      return ps->conn.next_connect_time;
    case TUNNEL_STATE_SYN_SENT:
    case TUNNEL_STATE_PROXY_REQUEST_SENT:
    case TUNNEL_STATE_CLIENT_HELLO_SENT:
    case TUNNEL_STATE_CHANGE_CIPHER_SPEC_SENT:
      return ps->retransmission.next_time;
    case TUNNEL_STATE_SYN_ACK_SENT:
    case TUNNEL_STATE_SERVER_HELLO_SENT:
      // Unlike the states above, these have a time only while a retransmission is pending;
      // otherwise the endpoint just waits for the peer.
      return ps->retransmission.pending ? ps->retransmission.next_time : -1;
    case TUNNEL_STATE_DATA: {
      qz_time next = ps->conn.next_ack_time;
      // An acknowledgement forced by a packet out of sequence is due at
      // once, which may be after an idle client's heartbeat fell due: the
      // earlier of the two goes first (a heartbeat carries the acknowledgement).
      qz_time heartbeat = ps->conn.next_heartbeat_time;
      if (ps->config.tunnel_type == PTUNNEL_TYPE_UDP && !ps->config.is_server && heartbeat != -1 &&
          (next == -1 || heartbeat < next))
        next = heartbeat;
      qz_time window = ptunnel_window_next_time(ps);
      // Picks the earlier time, with -1 standing for none. If next is 500 and window is 300 the
      // result is 300; if next is -1 the window's time is returned, even when that is -1 too.
      return next == -1 || (window != -1 && window < next) ? window : next;
    }
    default:
      // The remaining states, such as SYN_RECEIVED, do not wait for a timer: the next packet can
      // go out immediately.
      return 0;
  }
}

bool ptunnel_have_buffered_fragment(const ptunnel *ps) {
  return ptunnel_is_valid(ps) && ps->tunnel_state == TUNNEL_STATE_DATA && ps->frag.remaining > 0;
}

// Lasts only until the next reset, which chooses the source port from the configuration again.
bool ptunnel_set_src_port(ptunnel *ps, uint16_t port) {
  if (!ptunnel_is_valid(ps)) return false;
  ps->conn.src_port = port;
  return true;
}

// The port may change only for UDP, and only until the handshake has moved past SYN_SENT.
bool ptunnel_allow_dst_port_update(const ptunnel *ps) {
  return ptunnel_is_valid(ps) && ps->config.tunnel_type == PTUNNEL_TYPE_UDP &&
         (ps->tunnel_state == TUNNEL_STATE_LISTENING || ps->tunnel_state == TUNNEL_STATE_CONNECTING ||
          ps->tunnel_state == TUNNEL_STATE_SYN_SENT);
}

bool ptunnel_update_dst_port(ptunnel *ps, uint16_t port) {
  if (!ptunnel_allow_dst_port_update(ps)) return false;
  ps->conn.dst_port = port;
  // The configuration is updated as well, because a client's reset reloads the destination port
  // from it and would otherwise bring back the old one.
  qz_sock_addr_set_port(&ps->config.peer_addr, port);
  if (ps->tunnel_state == TUNNEL_STATE_SYN_SENT) {
    // The handshake starts again towards the new port at once.
    ptunnel_reset_state(ps, false);
    // The reset, coming from SYN_SENT, may have scheduled a backoff; clearing it lets the new
    // attempt start without delay.
    ps->conn.next_connect_time = 0;
  }
  return true;
}

uint32_t ptunnel_get_saddr(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->config.local_addr : 0; }
uint32_t ptunnel_get_daddr(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->conn.dst_addr : 0; }
uint16_t ptunnel_get_src_port(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->conn.src_port : 0; }
uint16_t ptunnel_get_dst_port(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->conn.dst_port : 0; }
uint32_t ptunnel_get_tunnel_type(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->config.tunnel_type : 0; }

uint8_t ptunnel_get_ip_protocol(const ptunnel *ps) {
  // 255 is a reserved IP protocol number, so it cannot be confused with UDP or TCP.
  if (!ptunnel_is_valid(ps)) return 255;
  return ps->config.tunnel_type == PTUNNEL_TYPE_UDP ? PTUNNEL_IPPROTO_UDP : PTUNNEL_IPPROTO_TCP;
}

const char *ptunnel_get_id(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->config.id : nullptr; }

// A server gives the id out only in DATA, a client already once the server's hello has been
// received. The range test relies on the numeric order of the states. The pointer leads into the
// endpoint, and a reset zeroes the text behind it.
const char *ptunnel_get_peer_id(const ptunnel *ps) {
  if (!ptunnel_is_valid(ps)) return nullptr;
  if (ps->config.is_server ? ps->tunnel_state == TUNNEL_STATE_DATA
                           : ps->tunnel_state > TUNNEL_STATE_SERVER_HELLO_SENT &&
                                 ps->tunnel_state <= TUNNEL_STATE_DATA)
    return ps->conn.peer_id;
  return nullptr;
}

bool ptunnel_is_server(const ptunnel *ps) { return ptunnel_is_valid(ps) && ps->config.is_server; }
bool ptunnel_is_connected(const ptunnel *ps) { return ptunnel_is_valid(ps) && ps->tunnel_state == TUNNEL_STATE_DATA; }
int32_t ptunnel_get_mtu(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->mtu : 0; }
const char *ptunnel_get_debug_prefix(const ptunnel *ps) {
  return ptunnel_is_valid(ps) ? ps->config.debug_prefix : "UNINIT_TUN";
}
int ptunnel_get_state(const ptunnel *ps) { return ptunnel_is_valid(ps) ? ps->tunnel_state : TUNNEL_STATE_NEW; }

void ptunnel_get_debug_info(const ptunnel *ps, ptunnel_debug_info *info) {
  memset(info, 0, sizeof *info);
  if (!ptunnel_is_valid(ps)) return;
  info->item_overhead = (uint32_t)ptunnel_item_overhead(ps);
  info->syn_mss = ps->handshake.syn_mss;
  info->syn_window_shift = ps->handshake.syn_shift;
  info->syn_ack_mss = ps->handshake.syn_ack_mss;
  info->syn_ack_window_shift = ps->handshake.syn_ack_shift;
  // The destination's size sets the length of these copies, so each handshake array must be at
  // least as long as its counterpart in the debug structure.
  memcpy(info->client_hello, ps->handshake.client_hello, sizeof info->client_hello);
  memcpy(info->server_hello, ps->handshake.server_hello, sizeof info->server_hello);
  memcpy(info->server_ccs_id, ps->handshake.server_ccs_id, sizeof info->server_ccs_id);
  memcpy(info->client_ccs_id, ps->handshake.client_ccs_id, sizeof info->client_ccs_id);
  info->ip_id = ps->conn.ip_id;
  info->next_seq_number = ps->conn.next_seq_number;
  info->ack_number = ps->conn.ack_number;
  info->free_window = ptunnel_free_window(ps);
}

void ptunnel_get_stats(const ptunnel *ps, ptunnel_stats *stats) {
  if (!ps) {
    memset(stats, 0, sizeof *stats);
    return;
  }
  ptunnel_stats_get(&ps->stats, !ps->initialised, stats);
}

// For a null endpoint only the count is written, as zero, so callers must check it before using
// the other outputs.
void ptunnel_get_bucketed_stats(ptunnel *ps, int64_t *first_bucket, int32_t *reset_count,
                                ptunnel_stats_bucket *buckets, int32_t *count) {
  if (!ps) {
    *count = 0;
    return;
  }
  ptunnel_stats_get_buckets(&ps->stats, !ps->initialised, first_bucket, reset_count, buckets, count);
}

void ptunnel_reset_bucketed_stats(ptunnel *ps) {
  if (ps) ptunnel_stats_reset_buckets(&ps->stats);
}

// Clearing the handle after freeing makes a second release of the same handle do nothing, since
// the data pointer is then null.
void ptunnel_release(ptunnel *ps, ptunnel_packet *packet) {
  if (!packet || !packet->data) return;
  ps->cbs.free_packet(ps, packet);
  ptunnel_clear_handle(packet);
}

// Frees nothing: on a handle that still owns a packet, the caller must have released it or kept
// its pointers elsewhere.
void ptunnel_clear_handle(ptunnel_packet *packet) {
  packet->data = nullptr;
  packet->size = 0;
  packet->mem.ptr = nullptr;
  packet->mem.size = 0;
}
