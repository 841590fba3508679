/*
 * Turns requests for media tunnels into endpoint setups and matches packets from the UDP socket to
 * those endpoints. Start and stop store a request under the state lock, mark it changed and signal
 * the engine; the Tunnel thread then applies it in tunnel_media_configure. Offered packets are
 * matched by source address and port, and what the endpoint makes of them later moves the state to
 * CONNECTED or, after resets, to FAILED. Tunnel numbers start at 1, so number i uses entry i - 1
 * both here and in tunnel_engine.media.
 */
#include "phone/net/tunnel/tunnel_media.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_socket.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_queue.h"

namespace {

constexpr size_t EXPECTED_ID_SIZE = 33;  // 32 characters
constexpr size_t PEER_ID_SIZE = 36;      // 35 characters
constexpr size_t ID_FIELD = 35;          // what a SYN's id text may fill
constexpr size_t MIN_SYN_DATA = 36;

// The endpoint and its queue side are the engine's tunnel_rec of the same
// index; these are the media-only parts. Plain static data: see
// tunnel_internal.h.
struct media_tunnel {
  qz_sock_addr peer;
  char expected_peer_id[EXPECTED_ID_SIZE];
  uint32_t id;
  qz_sock_addr requested_peer;
  char requested_expected_peer_id[EXPECTED_ID_SIZE];
  uint32_t requested_id;
  bool is_server;
  bool requested_is_local;
  bool changed;
  uint32_t state;
  char peer_id[PEER_ID_SIZE];
};

media_tunnel media_tunnels[MEDIA_TUNNEL_COUNT];
// Set along with an entry's changed flag, so that configure can skip the table when nothing is
// new.
bool media_tunnels_changed;

tunnel_rec *endpoint_of(int index) { return &tunnel_engine.media[index - 1]; }

// Has to refuse 0 as well, since callers subtract 1 to reach the table.
bool valid_index(uint32_t index) {
  if (index >= 1 && index <= MEDIA_TUNNEL_COUNT) return true;
  QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel index (%i)", static_cast<int>(index));
  return false;
}

bool signal_request() {
  if (tunnel_signal(tunnel_engine.event_fd)) return true;
  QZ_WARN(DEBUG_TUNNEL, "os_eventfd_write() failed (%m)");
  return false;
}

void configure_one(int i) {
  tunnel_engine_rec &e = tunnel_engine;
  media_tunnel &mt = media_tunnels[i - 1];
  tunnel_rec *t = endpoint_of(i);
  // Start and stop write the requested peer and never the live one, because tunnel_media_offer
  // reads the live peer and expected id without taking the state lock itself.
  mt.peer = mt.requested_peer;
  memcpy(mt.expected_peer_id, mt.requested_expected_peer_id, sizeof mt.expected_peer_id);
  mt.id = mt.requested_id;
  // The id of an earlier peer must not show up under the new tunnel.
  mt.peer_id[0] = '\0';
  t->is_local = mt.requested_is_local;
  t->reset_count = 0;
  t->report_count = -1;
  // Start refuses an invalid peer, so one found here is the cleared address left by a stop.
  if (!qz_sock_addr_is_valid(&mt.peer)) {
    QZ_INFO(DEBUG_TUNNEL, "Stop media tunnel %ti", static_cast<ptrdiff_t>(i));
    mt.state = MEDIA_TUNNEL_STATE_IDLE;
    ptunnel_reset(t->ps);
    return;
  }
  ptunnel_config c{};
  snprintf(c.debug_prefix, sizeof c.debug_prefix, "MEDIATUN%.2d", i);
  c.tunnel_type = PTUNNEL_TYPE_UDP;
  memcpy(c.id, e.active.id, strnlen(e.active.id, sizeof e.active.id - 1));
  c.is_server = mt.is_server;
  c.local_addr = e.active.saddr;
  c.no_checksum = true;
  c.retransmit_interval = qz_dur_from_ms(200);
  c.src_port_base = e.local_media_port;
  c.src_port_range = mt.is_server ? 0 : 1;
  c.peer_addr = mt.peer;
  c.heartbeat_interval = mt.is_server ? 0 : qz_dur_from_secs(1);
  ptunnel_init(t->ps, &c);
  QZ_INFO(DEBUG_TUNNEL, "Start media tunnel %ti (peer=%p{qz_sock_addr}, is_server=%i, is_local=%i)",
          static_cast<ptrdiff_t>(i), &mt.peer, mt.is_server, t->is_local);
  mt.state = mt.is_server ? MEDIA_TUNNEL_STATE_LISTENING : MEDIA_TUNNEL_STATE_CONNECTING;
}

// The first 35 bytes behind the UDPtun header, as text ending at the first
// zero byte, against the id the service told us to expect.
bool shows_expected_id(const media_tunnel &mt, const uint8_t *data, size_t size) {
  // Also keeps the 35-byte scan below inside the packet.
  if (size < MIN_SYN_DATA) return false;
  size_t n = strnlen(reinterpret_cast<const char *>(data), ID_FIELD);
  // Comparing lengths first keeps a mere prefix from matching: an expected "abc" fails against
  // "abcd", 3 against 4.
  return n == strlen(mt.expected_peer_id) && memcmp(data, mt.expected_peer_id, n) == 0;
}

void log_media_packet(int level, const char *what, const ptunnel_packet *p) {
  // Spares the cost of formatting the packet when the level is off.
  if (!debug_is_enabled(nullptr, DEBUG_TUNNEL, level)) return;
  char text[1024];
  QZ_LOG(DEBUG_TUNNEL, level, "%12s :: %s", what, ptunnel_debug_print_packet(p, text, sizeof text));
}

}  // namespace

bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool is_server, bool is_local,
                               const uint32_t *expected_peer_id) {
  if (!valid_index(index)) return false;
  if (!qz_sock_addr_is_valid(peer)) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel peer address (%p{qz_sock_addr})", peer);
    return false;
  }
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  // Signalled before anything is stored, so a failed signal leaves the earlier request untouched.
  // The Tunnel thread cannot run ahead of the new one, because configuring needs the state lock
  // held here.
  bool signalled = signal_request();
  if (signalled) {
    media_tunnel &mt = media_tunnels[index - 1];
    mt.requested_peer = *peer;
    static const qz_wchar none[1] = {0};
    qz_sprintf(mt.requested_expected_peer_id, sizeof mt.requested_expected_peer_id, "%ls",
               expected_peer_id ? expected_peer_id : none);
    mt.requested_id = seq;
    mt.is_server = is_server;
    mt.requested_is_local = is_local;
    mt.changed = true;
    media_tunnels_changed = true;
  }
  os_lock_release(&e.state_lock);
  return signalled;
}

void tunnel_stop_media_tunnel(uint32_t number) {
  if (!valid_index(number)) return;
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  media_tunnel &mt = media_tunnels[number - 1];
  if (mt.state == MEDIA_TUNNEL_STATE_IDLE) {
    QZ_TRACE(DEBUG_TUNNEL, "Media tunnel %i is already idle", static_cast<int>(number));
  } else if (signal_request()) {
    // The state stays as it is until the Tunnel thread sees the cleared peer in configure_one.
    qz_sock_addr_clear(&mt.requested_peer);
    mt.changed = true;
    media_tunnels_changed = true;
  }
  os_lock_release(&e.state_lock);
}

// The number must be 1 to 9, as it indexes the table directly. Results are copied out under the
// lock, and the text is empty unless the tunnel is connected.
uint32_t tunnel_get_media_tunnel_state(uint32_t number, uint32_t *tunnel_id, char *text, size_t size) {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  const media_tunnel &mt = media_tunnels[number - 1];
  uint32_t state = mt.state;
  if (tunnel_id) *tunnel_id = mt.id;
  if (text && size > 0) snprintf(text, size, "%s", state == MEDIA_TUNNEL_STATE_CONNECTED ? mt.peer_id : "");
  os_lock_release(&e.state_lock);
  return state;
}

const char *tunnel_media_tunnel_state_to_str(uint32_t state) {
  // The position is the state's value, so a new state needs its name at the matching place and the
  // bound below moved.
  static const char *const names[] = {"IDLE", "LISTENING", "CONNECTING", "CONNECTED", "FAILED"};
  return state <= MEDIA_TUNNEL_STATE_FAILED ? names[state] : "UNKNOWN";
}

void tunnel_media_configure() {
  if (!media_tunnels_changed) return;
  for (int i = 1; i <= static_cast<int>(MEDIA_TUNNEL_COUNT); i++) {
    media_tunnel &mt = media_tunnels[i - 1];
    if (!mt.changed) continue;
    configure_one(i);
    mt.changed = false;
  }
  media_tunnels_changed = false;
}

bool tunnel_media_offer(ptunnel_packet *p) {
  ptunnel_ip_view v{};
  // The caller must have checked the packet already: a bad IP header or another protocol is an
  // assertion failure here, not a refusal.
  bool valid = ptunnel_helper_ip_view(p->data, static_cast<size_t>(p->size), &v);
  QZ_ASSERT(valid, "valid_ip_header(ip, pkt->size)");
  QZ_ASSERT(v.protocol == PTUNNEL_IPPROTO_UDP, "ip->protocol == IP_PROTOCOL_UDP: ip->protocol=%i", v.protocol);
  if (!ptunnel_helper_valid_udptun_header(v.transport, v.transport_size, nullptr, 0)) return false;
  uint32_t saddr;
  // The IPv4 source address, taken as it lies in the header without swapping bytes.
  memcpy(&saddr, p->data + 12, 4);
  uint16_t sport = ptunnel_get16(v.transport);
  uint8_t flags = v.transport[PTUNNEL_UDPTUN_HEADER_SIZE - 1];
  bool syn = flags & PTUNNEL_SYN, rst = flags & PTUNNEL_RST, ack = flags & PTUNNEL_ACK;
  const uint8_t *behind = v.transport + PTUNNEL_UDPTUN_HEADER_SIZE;
  size_t behind_size = v.transport_size - PTUNNEL_UDPTUN_HEADER_SIZE;

  int found = 0;
  for (int i = 1; i <= static_cast<int>(MEDIA_TUNNEL_COUNT) && !found; i++) {
    media_tunnel &mt = media_tunnels[i - 1];
    tunnel_rec *t = endpoint_of(i);
    if (!qz_sock_addr_is_valid(&mt.peer) || qz_sock_addr_get_addr4(&mt.peer) != saddr) continue;
    if (qz_sock_addr_get_port(&mt.peer) == sport) {
      found = i;
      break;
    }
    // A peer behind a NAT that moved to another port: only its own SYN (a
    // client's, or a server's hole punch) showing the expected id may
    // take the tunnel along.
    if (!syn || ack || rst == ptunnel_is_server(t->ps) || t->is_local || !ptunnel_allow_dst_port_update(t->ps) ||
        !shows_expected_id(mt, behind, behind_size))
      continue;
    QZ_INFO(DEBUG_TUNNEL, "Peer address for media tunnel %ti changed from %p{qz_sock_addr} to %p{qz_sock_addr:ip}:%u",
            static_cast<ptrdiff_t>(i), &mt.peer, &mt.peer, static_cast<unsigned>(sport));
    // The table and the endpoint have to move together: the table matches the peer's next packets,
    // the endpoint addresses ours.
    qz_sock_addr_set_port(&mt.peer, sport);
    bool updated = ptunnel_update_dst_port(t->ps, sport);
    QZ_ASSERT(updated, "ptunnel_update_dst_port(mt->t.ps, new_port)");
    found = i;
  }

  // A hole punch has done its work once the port is updated, so it is freed here and never reaches
  // the endpoint, even when no tunnel matched.
  if (syn && rst) {
    char what[300];
    snprintf(what, sizeof what, "[%s] Hole-punch",
             found ? ptunnel_get_debug_prefix(endpoint_of(found)->ps) : "UNKNOWNTUN");
    log_media_packet(DEBUG_LEVEL_INFO, what, p);
    free_packet(nullptr, p);
    return true;
  }
  // The packet still belongs to the caller.
  if (!found) return false;
  log_media_packet(DEBUG_LEVEL_TRACE, "Media", p);
  tunnel_endpoint_input(endpoint_of(found), p);
  return true;
}

void tunnel_media_after_input(tunnel_rec *t) {
  // Works only for an element of tunnel_engine.media: &media[2] gives tunnel 3.
  int i = static_cast<int>(t - tunnel_engine.media) + 1;
  media_tunnel &mt = media_tunnels[i - 1];
  os_lock_obtain(&tunnel_engine.state_lock);
  // Acts once per connection. The peer id is copied so that tunnel_get_media_tunnel_state can read
  // it under the state lock without touching the endpoint.
  if (mt.state != MEDIA_TUNNEL_STATE_CONNECTED && ptunnel_is_connected(t->ps)) {
    mt.state = MEDIA_TUNNEL_STATE_CONNECTED;
    snprintf(mt.peer_id, sizeof mt.peer_id, "%s", ptunnel_get_peer_id(t->ps));
    t->reset_count = 0;
  }
  os_lock_release(&tunnel_engine.state_lock);
}

void tunnel_media_connection_reset(ptunnel *ps) {
  tunnel_engine_rec &e = tunnel_engine;
  int found = 0;
  for (int i = 1; i <= static_cast<int>(MEDIA_TUNNEL_COUNT) && !found; i++)
    if (endpoint_of(i)->ps == ps) found = i;
  QZ_ASSERT(found, "0: Failed to find tunnel (ps=%p)", static_cast<void *>(ps));
  tunnel_rec *t = endpoint_of(found);
  t->report_count = -1;
  drain_tx_queues();
  // The first reset since the last connection or configuration (before is 0) puts the tunnel back
  // to CONNECTING; a second one with no connection in between (before is 1) gives up and resets
  // the endpoint.
  int before = t->reset_count++;
  os_lock_obtain(&e.state_lock);
  media_tunnel &mt = media_tunnels[found - 1];
  if (before > 0) {
    mt.state = MEDIA_TUNNEL_STATE_FAILED;
    ptunnel_reset(ps);
  } else {
    mt.state = MEDIA_TUNNEL_STATE_CONNECTING;
  }
  os_lock_release(&e.state_lock);
}

void tunnel_media_forget() {
  // Zero is IDLE, with no request and no change pending. This holds only while media_tunnel stays
  // plain data.
  memset(media_tunnels, 0, sizeof media_tunnels);
  media_tunnels_changed = false;
}
