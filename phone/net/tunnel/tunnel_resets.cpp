/*
 * Builds and sends two kinds of reset, an inner TCP RST through the tunnel and one for the tunnel
 * itself. The watch hooks keep a shared record, evsip_conn, from which the inner reset is made.
 * Both senders build their packet under the engine's send and state locks, release them, and then
 * hand it to the transport.
 */
#include "phone/net/tunnel/tunnel_resets.h"

#include <cstring>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_debug.h"
#include "phone/net/tunnel/tunnel_capture.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"

namespace {

constexpr int EXIT_TRIES = 3;
constexpr uint8_t TCP = 6;
constexpr uint8_t TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10;

// The signalling connection as seen through the tunnel. Plain data: the
// exit handler may read it while the Tunnel thread runs.
struct evsip_conn_rec {
  uint8_t ip_header[20];
  uint16_t local_port;
  bool valid;
  // The newest acknowledgement number from the far side, which is the next byte it expects, so a
  // reset carrying it fits the stream.
  uint32_t seq;
};
evsip_conn_rec evsip_conn;

// The TCP header of an IPv4 packet without options, or null.
const uint8_t *tcp_of(const uint8_t *ip, size_t size) {
  if (size < 40 || (ip[0] >> 4) != 4 || (ip[0] & 15) != 5 || ip[9] != TCP) return nullptr;
  return ip + 20;
}

bool lock_both() {
  tunnel_engine_rec &e = tunnel_engine;
  // Only the wait for send_lock is bounded; state_lock is then taken without a limit. On failure
  // neither lock is held, so callers return without unlocking.
  if (os_lock_obtain_timeout(&e.send_lock, time_internal_clock() + qz_dur_from_ms(5)) != ERROR_SUCCESS) return false;
  os_lock_obtain(&e.state_lock);
  return true;
}

void unlock_both() {
  os_lock_release(&tunnel_engine.state_lock);
  os_lock_release(&tunnel_engine.send_lock);
}

void log_packet(const char *what, const ptunnel_packet *p) {
  if (!debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_INFO)) return;
  char text[1024];
  QZ_INFO(DEBUG_TUNNEL, "%12s :: %s", what, ptunnel_debug_print_packet(p, text, sizeof text));
}

// Sends an outer packet of the STBC tunnel outside the locks and frees it.
bool send_outer(ptunnel_packet *out) {
  tunnel_engine_rec &e = tunnel_engine;
  bool sent = e.transport.ops.send && e.transport.ops.send(out->data, out->size);
  if (sent) tunnel_capture_packet(out->data, static_cast<size_t>(out->size));
  free_packet(e.stbc.ps, out);
  return sent;
}

}  // namespace

void tunnel_resets_watch_outgoing(const uint8_t *ip, size_t size) {
  const uint8_t *tcp = tcp_of(ip, size);
  if (!tcp || ptunnel_get16(tcp + 2) != tunnel_engine.active.evsip_port) return;
  // A SYN starts a new connection: its port replaces the old one, and valid stays false until an
  // acknowledgement gives a usable sequence number.
  if (tcp[13] & TCP_SYN) {
    evsip_conn.local_port = ptunnel_get16(tcp);
    evsip_conn.valid = false;
  } else if (ptunnel_get16(tcp) != evsip_conn.local_port) {
    return;
  }
  memcpy(evsip_conn.ip_header, ip, sizeof evsip_conn.ip_header);
}

void tunnel_resets_watch_incoming(const uint8_t *ip, size_t size) {
  const uint8_t *tcp = tcp_of(ip, size);
  if (!tcp || ptunnel_get16(tcp) != tunnel_engine.active.evsip_port || !(tcp[13] & TCP_ACK)) return;
  if (ptunnel_get16(tcp + 2) != evsip_conn.local_port) return;
  uint32_t ack = ptunnel_get32(tcp + 8);
  // Serial-number arithmetic: a reordered older acknowledgement never
  // takes the sequence back.
  if (!evsip_conn.valid || ack - evsip_conn.seq <= 0x80000000u) evsip_conn.seq = ack;
  evsip_conn.valid = true;
}

// Port 0 matches no ordinary connection, so nothing is recorded until the next SYN goes out.
void tunnel_resets_clear() { memset(&evsip_conn, 0, sizeof evsip_conn); }

bool tunnel_reset_evsip_connection() {
  tunnel_engine_rec &e = tunnel_engine;
  if (!lock_both()) return false;
  if (e.tunnel_state != TUNNEL_STATE_CONNECTED || !evsip_conn.valid) {
    unlock_both();
    return false;
  }
  ptunnel_packet rst{};
  alloc_packet(&rst, e.stbc.ps, 40);
  if (!rst.data) {
    unlock_both();
    return false;
  }
  uint8_t *p = rst.data;
  memset(p, 0, 40);
  // The watched header supplies the addresses; length and id are rewritten below, so the checksum
  // update has to follow the last field.
  memcpy(p, evsip_conn.ip_header, 20);
  p[0] = 0x45;
  ptunnel_put16(p + 2, 40);
  ptunnel_put16(p + 4, 0);
  uint8_t *tcp = p + 20;
  ptunnel_put16(tcp, evsip_conn.local_port);
  ptunnel_put16(tcp + 2, e.active.evsip_port);
  ptunnel_put32(tcp + 4, evsip_conn.seq);
  tcp[12] = 5 << 4;
  tcp[13] = TCP_RST;
  ptunnel_checksum_update(&rst);
  log_packet("Reset EVSIP", &rst);
  ptunnel_packet *waiting = &rst;
  ptunnel_packet out{};
  int produced = ptunnel_send(e.stbc.ps, &waiting, &out);
  unlock_both();
  if (waiting) free_packet(e.stbc.ps, waiting);
  if (!produced) return false;
  return send_outer(&out);
}

bool tunnel_reset_tunnel_connection() {
  tunnel_engine_rec &e = tunnel_engine;
  if (!lock_both()) return false;
  if (e.tunnel_state != TUNNEL_STATE_HANDSHAKE && e.tunnel_state != TUNNEL_STATE_CONNECTED) {
    unlock_both();
    return false;
  }
  ptunnel_packet out{};
  int built = ptunnel_create_rst(e.stbc.ps, &out);
  unlock_both();
  if (!built || !out.data) return false;
  log_packet("Reset Tunnel", &out);
  return send_outer(&out);
}

void tunnel_resets_at_exit() {
  // The inner reset travels through the tunnel, so it goes before the tunnel's own. Each is sent
  // up to three times, stopping at the first failure; the sleeps add up to 60 ms at most.
  for (bool (*reset)() : {tunnel_reset_evsip_connection, tunnel_reset_tunnel_connection})
    for (int i = 0; i < EXIT_TRIES && reset(); i++) time_sleep(qz_dur_from_ms(10));
}
