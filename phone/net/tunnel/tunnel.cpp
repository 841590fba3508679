#include "phone/net/tunnel/tunnel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/qzc/os/os_socket.h"
#include "base/qzc/os/qz_thread.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "base/tunnel/ptunnel_rst.h"
#include "phone/net/tunnel/net_tunnelif_qzinki.h"
#include "phone/net/tunnel/tunnel_capture.h"
#include "phone/net/tunnel/tunnel_fake_tcp.h"
#include "phone/net/tunnel/tunnel_flood.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_real_tcp.h"
#include "phone/net/tunnel/tunnel_resets.h"
#include "phone/net/tunnel/tunnel_selector.h"
#include "phone/net/tunnel/tunnel_stats.h"
#include "phone/net/tunnel/tunnel_udp.h"

tunnel_engine_rec tunnel_engine;
int tunnel_queue_event_fd = -1;
thread_local bool tunnel_engine_thread = false;

namespace {
constexpr uint32_t NO_SERVER = 0xffffffffu;
constexpr int OUTER_SIZE = 1500;
constexpr int MAX_INNER = 684;
constexpr int STREAM_READS_PER_PASS = 8;
constexpr int UDP_READS_PER_PASS = 8;

int destroy_event_fd = -1;
qz_thread tunnel_thread;
// The stack's loop and thread live as long as the process.
qzloop *qzinki_loop;
qz_thread qzinki_thread;
tunnel_flood_state flood;
ptunnel_packet inner_packets[MAX_INNER];

void connection_reset(ptunnel *ps);
const ptunnel_callbacks callbacks = {alloc_packet, free_packet, connection_reset};

int read_state() {
  os_lock_obtain(&tunnel_engine.state_lock);
  int s = tunnel_engine.tunnel_state;
  os_lock_release(&tunnel_engine.state_lock);
  return s;
}

bool trace_on() { return debug_is_enabled(nullptr, DEBUG_TUNNEL, DEBUG_LEVEL_TRACE); }

void log_packet(int level, const char *what, const ptunnel_packet *p) {
  if (!debug_is_enabled(nullptr, DEBUG_TUNNEL, level)) return;
  char text[1024];
  QZ_LOG(DEBUG_TUNNEL, level, "%12s :: %s", what, ptunnel_debug_print_packet(p, text, sizeof text));
}

// Step 5 of the request step, also after a failed reselection.
void close_stbc_tunnel() {
  tunnel_engine_rec &e = tunnel_engine;
  ptunnel_reset(e.stbc.ps);
  tunnel_resets_clear();
  e.stbc.report_count = -1;
  if (e.transport.ops.close) e.transport.ops.close();
  drain_tx_queues();
  os_lock_obtain(&e.state_lock);
  bool was_connected = e.tunnel_state == TUNNEL_STATE_CONNECTED;
  e.tunnel_state = TUNNEL_STATE_IDLE;
  if (was_connected) tunnel_report_event(TUNNEL_EVENT_DISCONNECTED);
  os_lock_release(&e.state_lock);
}

void handle_transport_error(uint8_t protocol) {
  tunnel_engine_rec &e = tunnel_engine;
  for (int i = 0; i <= (int)MEDIA_TUNNEL_COUNT; i++) {
    tunnel_rec *t = tunnel_rec_by_index(i);
    if (ptunnel_is_valid(t->ps) && ptunnel_get_ip_protocol(t->ps) == protocol) ptunnel_reset_tunnel(t->ps);
  }
  if (protocol == PTUNNEL_IPPROTO_UDP && ptunnel_get_ip_protocol(e.stbc.ps) != PTUNNEL_IPPROTO_UDP) {
    tunnel_udp_reset();
    tunnel_update_local_media_port();
  }
}

void connection_reset(ptunnel *ps) {
  tunnel_engine_rec &e = tunnel_engine;
  if (ps != e.stbc.ps) {
    tunnel_media_connection_reset(ps);
    return;
  }
  e.stbc.report_count = -1;
  tunnel_resets_clear();
  drain_tx_queues();
  if (e.transport.ops.reset) e.transport.ops.reset();
  if (e.transport.type == TUNNEL_TRANSPORT_UDP) tunnel_update_local_media_port();
  if (e.transport.ops.get_src_port) ptunnel_set_src_port(ps, e.transport.ops.get_src_port());
  os_lock_obtain(&e.state_lock);
  int state = e.tunnel_state;
  if (state == TUNNEL_STATE_CONNECTED) {
    e.tunnel_state = TUNNEL_STATE_HANDSHAKE;
    tunnel_report_event(TUNNEL_EVENT_DISCONNECTED);
  }
  os_lock_release(&e.state_lock);
  if (state == TUNNEL_STATE_HANDSHAKE && e.stbc.reset_count++ >= 2) {
    if (!tunnel_selector_after_resets()) {
      close_stbc_tunnel();
      return;
    }
  }
  os_lock_obtain(&e.state_lock);
  if (e.transport.type == TUNNEL_TRANSPORT_REAL_TCP && e.tunnel_state == TUNNEL_STATE_HANDSHAKE)
    e.tunnel_state = TUNNEL_STATE_TRANSPORT_CONNECTING;
  os_lock_release(&e.state_lock);
}

void init_tunnel() {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.send_lock);
  e.stbc.report_count = -1;
  const tunnel_transport_ops &ops = e.transport.ops;
  ptunnel_config c{};
  strcpy(c.debug_prefix, "STBCTUNNEL");
  c.tunnel_type = e.transport.type == TUNNEL_TRANSPORT_UDP ? PTUNNEL_TYPE_UDP : PTUNNEL_TYPE_TCP;
  if (e.transport.type == TUNNEL_TRANSPORT_REAL_TCP) strcpy(c.hello_marker, "RTCP");
  size_t id_length = strnlen(e.active.id, sizeof e.active.id - 1);
  memcpy(c.id, e.active.id, id_length);
  c.local_addr = e.active.saddr;
  c.tos = e.transport.type == TUNNEL_TRANSPORT_FAKE_TCP ? (uint8_t)e.active.tos : 0;
  c.no_window_limit = e.transport.type == TUNNEL_TRANSPORT_REAL_TCP;
  c.no_checksum = e.transport.type != TUNNEL_TRANSPORT_FAKE_TCP;
  if (ops.get_src_port) {
    c.src_port_base = ops.get_src_port();
    c.src_port_range = 1;
  } else {
    c.src_port_base = 21000;
    c.src_port_range = 4096;
  }
  qz_sock_addr_construct_addr4_port(&c.peer_addr, ops.get_daddr(), ops.get_dst_port());
  c.heartbeat_interval = qz_dur_from_secs(e.active.keepalive);
  if (ops.proxy_required && ops.proxy_required())
    qz_sock_addr_construct_addr4_port(&c.proxy_target, ops.get_proxied_daddr(), ops.get_proxied_dst_port());
  ptunnel_init(e.stbc.ps, &c);
  uint32_t saddr = e.active.saddr;
  QZ_INFO(DEBUG_TUNNEL, "Start tunnel handshake (from %p{ip}:%u to %p{qz_sock_addr})", &saddr,
          ptunnel_get_src_port(e.stbc.ps), &c.peer_addr);
  os_lock_obtain(&e.state_lock);
  e.tunnel_state = TUNNEL_STATE_HANDSHAKE;
  os_lock_release(&e.state_lock);
  os_lock_release(&e.send_lock);
}

void request_step() {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  bool pending = e.request_pending;
  if (pending) {
    e.active = e.requested;
    e.request_pending = false;
  }
  uint64_t value;
  if (os_eventfd_read(e.event_fd, &value) != 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    QZ_WARN(DEBUG_TUNNEL, "os_eventfd_read() failed (%m)");
  bool start = pending && e.active.server_addr != NO_SERVER;
  if (start && e.tunnel_state == TUNNEL_STATE_IDLE) e.tunnel_state = TUNNEL_STATE_STARTING;
  int state = e.tunnel_state;
  os_lock_release(&e.state_lock);

  os_lock_obtain(&e.send_lock);
  if (pending && state != TUNNEL_STATE_STARTING) close_stbc_tunnel();
  bool opened = false;
  if (start) {
    os_lock_obtain(&e.state_lock);
    e.tunnel_state = TUNNEL_STATE_STARTING;
    os_lock_release(&e.state_lock);
    tunnel_selector_normalise(&e.active.selector);
    opened = init_transport(TRANSPORT_SELECT_FIRST);
    e.wan.start_time = e.lan.start_time = -1;
    if (!opened) {
      os_lock_obtain(&e.state_lock);
      e.tunnel_state = TUNNEL_STATE_IDLE;
      os_lock_release(&e.state_lock);
    }
  } else if (pending) {
    QZ_INFO(DEBUG_TUNNEL, "Tunnel stopped");
  }
  e.send_lock_timeout = false;
  os_lock_release(&e.send_lock);
  if (opened) {
    net_tunnelif_qzinki_set_addr(e.active.if_addr, e.active.if_netmask, e.active.if_gateway);
    if (e.transport.ops.set_tos) e.transport.ops.set_tos(e.active.tos);
  }
  os_lock_obtain(&e.send_lock);
  os_lock_obtain(&e.state_lock);
  tunnel_media_configure();
  os_lock_release(&e.state_lock);
  os_lock_release(&e.send_lock);
  QZ_ASSERT(read_state() != TUNNEL_STATE_STARTING, "state.tunnel_state != TUNNEL_STATE_STARTING");
}

void connect_step(bool timed_out) {
  tunnel_engine_rec &e = tunnel_engine;
  error_code r = e.transport.ops.connect(timed_out);
  if (r == ERROR_SUCCESS || r == ERROR_TRY_AGAIN) return;
  os_lock_obtain(&e.send_lock);
  if (!init_transport(TRANSPORT_SELECT_NEXT)) close_stbc_tunnel();
  e.send_lock_timeout = false;
  os_lock_release(&e.send_lock);
}

}  // namespace

void tunnel_endpoint_input(tunnel_rec *tunnel, ptunnel_packet *packet) {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.send_lock);
  // The endpoint clears the handles it is given and keeps their links: the
  // chain is linked once.
  static bool linked = false;
  for (int i = 0; !linked && i + 1 < MAX_INNER; i++) inner_packets[i].next = &inner_packets[i + 1];
  linked = true;
  int consumed = ptunnel_received(tunnel->ps, packet, inner_packets);
  if (tunnel == &e.stbc) {
    os_lock_obtain(&e.state_lock);
    if (e.tunnel_state != TUNNEL_STATE_CONNECTED && e.tunnel_state != TUNNEL_STATE_IDLE &&
        ptunnel_is_connected(tunnel->ps)) {
      e.tunnel_state = TUNNEL_STATE_CONNECTED;
      tunnel_report_event(TUNNEL_EVENT_CONNECTED);
      tunnel->reset_count = 0;
    }
    os_lock_release(&e.state_lock);
  } else {
    tunnel_media_after_input(tunnel);
  }
  e.send_lock_timeout = false;
  os_lock_release(&e.send_lock);
  if (!consumed) {
    free_packet(tunnel->ps, packet);
    return;
  }
  tunnel_update_stats(tunnel, nullptr);
  int tunnel_idx = tunnel == &tunnel_engine.stbc ? 0 : static_cast<int>(tunnel - tunnel_engine.media) + 1;
  for (ptunnel_packet *p = inner_packets; p && p->data; p = p->next) {
    if (trace_on()) log_packet(DEBUG_LEVEL_TRACE, "Untunnel", p);
    tunnel_resets_watch_incoming(p->data, static_cast<size_t>(p->size));
    pktbuf *pkt = tunnel_pktbuf_wrap_endpoint_packet(p);
    if (!net_tunnelif_qzinki_rx(pkt, tunnel_idx)) tunnel_pktbuf_free(pkt);
  }
}

namespace {

bool readable(const pollfd *fds, int n, int fd) {
  if (fd < 0) return false;
  for (int i = 0; i < n; i++)
    if (fds[i].fd == fd) return fds[i].revents & (POLLIN | POLLERR | POLLHUP);
  return false;
}

void udp_receive_step() {
  ptunnel_packet p{};
  alloc_packet(&p, nullptr, OUTER_SIZE);
  if (!p.data) return;
  int size = OUTER_SIZE;
  int r = tunnel_udp_recv(p.data, &size);
  if (r > 0 && size > 0) {
    p.size = size;
    tunnel_capture_packet(p.data, static_cast<size_t>(size));
    if (tunnel_media_offer(&p)) return;
  }
  free_packet(nullptr, &p);
  if (r < 0) {
    os_lock_obtain(&tunnel_engine.send_lock);
    handle_transport_error(PTUNNEL_IPPROTO_UDP);
    os_lock_release(&tunnel_engine.send_lock);
  }
}

void fake_tcp_receive_step() {
  pktbuf *pkt = tunnel_pktbuf_alloc(OUTER_SIZE, true);
  if (!pkt) return;
  int size = OUTER_SIZE;
  tunnel_fake_tcp_recv(pkt->data, &size);
  tunnel_pktbuf_free(pkt);
}

debug_ratelimit stray_limiter;

// An outer packet from someone the STBC endpoint does not talk to: answer
// with an RST so that a stale peer stops. What is not the tunnel protocol
// gets no answer and is dropped here: the endpoint would refuse it only
// after a warning of its own, one per datagram anyone cares to send.
bool unexpected_packet(ptunnel_packet *p) {
  tunnel_engine_rec &e = tunnel_engine;
  ptunnel_ip_view v;
  if (!ptunnel_helper_ip_view(p->data, (size_t)p->size, &v) || v.protocol != PTUNNEL_IPPROTO_UDP ||
      v.transport_size < 2)
    return false;
  uint32_t saddr;
  memcpy(&saddr, p->data + 12, 4);
  uint16_t sport = ptunnel_get16(v.transport);
  if (saddr == ptunnel_get_daddr(e.stbc.ps) && sport == ptunnel_get_dst_port(e.stbc.ps)) return false;
  if (!ptunnel_helper_valid_udptun_header(v.transport, v.transport_size, nullptr, 0)) {
    QZ_LOG_RATELIMIT(&stray_limiter, DEBUG_TUNNEL, DEBUG_LEVEL_WARNING, "Dropped stray datagram (sport=%u, size=%i)",
                     (unsigned)sport, p->size);
    free_packet(nullptr, p);
    return true;
  }
  log_packet(DEBUG_LEVEL_WARNING, "Unexpected", p);
  uint8_t reply[256];
  size_t n = ptunnel_send_rst(p, reply, sizeof reply);
  free_packet(nullptr, p);
  if (n == 0) return true;
  ptunnel_packet out{};
  alloc_packet(&out, nullptr, (int32_t)n);
  if (!out.data) return true;
  memcpy(out.data, reply, n);
  log_packet(DEBUG_LEVEL_INFO, "Reset", &out);
  bool sent = tunnel_udp_send(out.data, out.size);
  if (sent) tunnel_capture_packet(out.data, static_cast<size_t>(out.size));
  free_packet(nullptr, &out);
  if (!sent) {
    os_lock_obtain(&e.send_lock);
    handle_transport_error(PTUNNEL_IPPROTO_UDP);
    os_lock_release(&e.send_lock);
  }
  return true;
}

// A packet the transport brought: to a media tunnel, an RST answer or the
// STBC endpoint; true for the endpoint.
bool transport_packet_in(ptunnel_packet *p) {
  tunnel_engine_rec &e = tunnel_engine;
  tunnel_capture_packet(p->data, static_cast<size_t>(p->size));
  if (e.transport.type == TUNNEL_TRANSPORT_UDP && tunnel_media_offer(p)) return false;
  if (unexpected_packet(p)) return false;
  if (trace_on()) log_packet(DEBUG_LEVEL_TRACE, "Receive", p);
  tunnel_endpoint_input(&e.stbc, p);
  return true;
}

void transport_failed() {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.send_lock);
  handle_transport_error(ptunnel_get_ip_protocol(e.stbc.ps));
  e.send_lock_timeout = false;
  os_lock_release(&e.send_lock);
}

// How many datagrams the next pass makes room for: twice what the last
// read found, so a lone datagram costs few spare packets.
int udp_batch = 2;

// The datagrams waiting on the UDP transport, read in one call and handled
// in order as single reads would be; what is left of them once the socket
// was made anew belonged to the old one and is dropped, as it would have
// been with it. *drained: the read found fewer than it had room for, so
// nothing waited any more.
void udp_transport_receive_step(bool *go_on, bool *drained) {
  tunnel_engine_rec &e = tunnel_engine;
  ptunnel_packet p[UDP_READS_PER_PASS]{};
  tunnel_outer room[UDP_READS_PER_PASS];
  int n = 0;
  for (; n < udp_batch; n++) {
    alloc_packet(&p[n], e.stbc.ps, OUTER_SIZE);
    if (!p[n].data) break;
    room[n] = tunnel_outer{p[n].data, OUTER_SIZE};
  }
  if (n == 0) return;
  uint32_t socket = tunnel_udp_socket_serial();
  int got = tunnel_udp_recv_many(room, n);
  *drained = got >= 0 && got < n;
  for (int i = got > 0 ? got : 0; i < n; i++) free_packet(e.stbc.ps, &p[i]);
  if (got < 0) transport_failed();
  if (got <= 0) return;
  udp_batch = std::min(UDP_READS_PER_PASS, std::max(2, got * 2));
  for (int i = 0; i < got; i++) {
    bool same = e.transport.type == TUNNEL_TRANSPORT_UDP && tunnel_udp_socket_serial() == socket;
    if (!same || room[i].size <= 0) {
      free_packet(e.stbc.ps, &p[i]);
      continue;
    }
    p[i].size = room[i].size;
    *go_on = transport_packet_in(&p[i]);
  }
}

// *filled: the read took all the packet's room, so the stream likely holds
// more; *drained: a datagram read left none waiting.
void transport_receive_step(bool *go_on, bool *filled, bool *drained) {
  tunnel_engine_rec &e = tunnel_engine;
  *go_on = false;
  *filled = false;
  *drained = false;
  if (e.transport.type == TUNNEL_TRANSPORT_UDP) return udp_transport_receive_step(go_on, drained);
  ptunnel_packet p{};
  alloc_packet(&p, e.stbc.ps, OUTER_SIZE);
  if (!p.data) return;
  int size = OUTER_SIZE;
  int r = e.transport.ops.recv(p.data, &size);
  if (r <= 0 || size <= 0) {
    free_packet(e.stbc.ps, &p);
    if (r < 0) transport_failed();
    return;
  }
  p.size = size;
  *filled = size == OUTER_SIZE && e.transport.type == TUNNEL_TRANSPORT_REAL_TCP;
  *go_on = transport_packet_in(&p);
}

// The earliest send time of the endpoints (-1: none) and whose it is.
qz_time endpoints_deadline(tunnel_rec **timer_tunnel) {
  qz_time deadline = -1;
  *timer_tunnel = nullptr;
  for (int i = 0; i <= (int)MEDIA_TUNNEL_COUNT; i++) {
    tunnel_rec *t = tunnel_rec_by_index(i);
    qz_time next = ptunnel_next_send_time(t->ps);
    if (next == -1) continue;
    if (deadline == -1 || next < deadline) {
      deadline = next;
      *timer_tunnel = t;
    }
  }
  return deadline;
}

// What one pass of the Tunnel thread waits for, and what it plans to do
// when the wait ends by its deadline.
struct tunnel_pass {
  pollfd fds[6];
  int n = 0;
  int state;
  int transport_fd = -1, udp_fd = -1, fake_fd = -1;
  qz_time now;
  qz_time deadline = -1;
  tunnel_rec *timer_tunnel = nullptr;
  tx_schedule schedule{};
  bool transport_connected = false;

  void add(int fd) {
    if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  bool ready(int fd) const { return readable(fds, n, fd); }
};

// The descriptors of this pass: wake-ups, the transport, the UDP socket
// when it is not the transport, and the fake-TCP device.
void watch_descriptors(tunnel_pass *p) {
  tunnel_engine_rec &e = tunnel_engine;
  p->add(e.event_fd);
  p->add(destroy_event_fd);
  p->add(tunnel_queue_event_fd);
  p->state = read_state();
  p->transport_fd = p->state != TUNNEL_STATE_IDLE && e.transport.ops.get_fd ? e.transport.ops.get_fd() : -1;
  p->add(p->transport_fd);
  p->udp_fd = e.transport.type != TUNNEL_TRANSPORT_UDP || p->state == TUNNEL_STATE_IDLE ? tunnel_udp_get_fd() : -1;
  if (p->udp_fd == p->transport_fd) p->udp_fd = -1;
  p->add(p->udp_fd);
  p->fake_fd = e.transport.type != TUNNEL_TRANSPORT_FAKE_TCP ? tunnel_fake_tcp_get_fd() : -1;
  p->add(p->fake_fd);
}

// The deadline: the transport's while it connects, else the endpoints'
// earliest, and once connected the queue scheduler's paced send.
void plan_deadline(tunnel_pass *p) {
  tunnel_engine_rec &e = tunnel_engine;
  if (p->state == TUNNEL_STATE_IDLE) return;
  p->transport_connected = e.transport.ops.is_connected();
  if (!p->transport_connected) {
    p->deadline = e.transport.ops.next_send_time();
  } else {
    if (p->state == TUNNEL_STATE_TRANSPORT_CONNECTING) {
      init_tunnel();
      p->state = TUNNEL_STATE_HANDSHAKE;
    }
    p->deadline = endpoints_deadline(&p->timer_tunnel);
  }
  if (p->state == TUNNEL_STATE_CONNECTED) {
    tunnel_queue_schedule(&p->schedule, p->deadline, p->now);
    p->deadline = p->schedule.deadline;
  }
}

// A flooding UDP socket is left out of the wait for a while; the wait ends
// by then at the latest.
void check_flood(tunnel_pass *p, bool udp_ready) {
  qz_time flood_until;
  int udp_socket = tunnel_udp_get_fd();
  int available = udp_socket < 0 ? -1 : flood.flooding ? tunnel_udp_available_rx_bytes() : udp_ready ? 1 : 0;
  if (!tunnel_flood_check(&flood, available, p->now, &flood_until)) return;
  for (int i = 0; i < p->n; i++)
    if (p->fds[i].fd == udp_socket) p->fds[i].fd = -1;
  if (p->deadline == -1 || p->deadline > flood_until) {
    p->deadline = flood_until;
    p->schedule.paced_send = false;
    p->timer_tunnel = nullptr;
  }
}

// Waits until a descriptor is ready or the deadline; false when a signal
// interrupted the wait.
bool wait_pass(tunnel_pass *p, bool *timed_out) {
  timespec wait{};
  timespec *timeout = nullptr;
  if (p->deadline != -1) {
    int64_t us = p->deadline > p->now ? qz_dur_to_us(p->deadline - p->now) : 0;
    wait.tv_sec = us / 1000000;
    wait.tv_nsec = (us % 1000000) * 1000;
    timeout = &wait;
  }
  int r = ppoll(p->fds, (nfds_t)p->n, timeout, nullptr);
  if (r < 0) {
    QZ_ASSERT(errno == EINTR, "res >= 0 || errno == EINTR: res=%i, %m", r);
    return false;
  }
  *timed_out = r == 0;
  return true;
}

void drain_queue_event() {
  uint64_t value;
  if (os_eventfd_read(tunnel_queue_event_fd, &value) != 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    QZ_INFO(DEBUG_TUNNEL, "os_eventfd_read() failed (%m)");
}

// Reads what is ready on a connected transport, the UDP socket and the
// fake-TCP device; then what the stack answered leaves when due.
void receive_and_send(tunnel_pass *p, bool *udp_ready, int *rr_wan, int *rr_lan) {
  tunnel_engine_rec &e = tunnel_engine;
  bool go_on = true, filled = false, drained = false;
  if (p->ready(p->transport_fd)) transport_receive_step(&go_on, &filled, &drained);
  // A read of the UDP transport that emptied the socket already told what
  // the next wait would: no datagram waits.
  if (drained) *udp_ready = false;
  // A stream read that filled its packet left more behind: a few more
  // reads now, and what the stack answers to all of them leaves together
  // (coalesced) rather than one outer packet and one wait per read.
  for (int more = 0; more < STREAM_READS_PER_PASS - 1 && go_on && filled; more++) {
    if (read_state() != TUNNEL_STATE_CONNECTED || e.transport.ops.get_fd() != p->transport_fd) break;
    transport_receive_step(&go_on, &filled, &drained);
  }
  if (go_on && p->ready(p->udp_fd)) udp_receive_step();
  if (go_on && p->ready(p->fake_fd)) fake_tcp_receive_step();
  qz_time now = time_internal_clock();
  if (p->state == TUNNEL_STATE_CONNECTED && !*udp_ready && read_state() == TUNNEL_STATE_CONNECTED) {
    // What the stack answered to these packets is scheduled as the next
    // pass would, and leaves now when due: a reply waits for no second
    // wait that ends at once. Under a steady inbound stream the wait
    // never times out, and this is also what lets acknowledgements out.
    // Not after a datagram that may have others behind it: the flood
    // check learns from the next wait whether more of them wait.
    p->deadline = endpoints_deadline(&p->timer_tunnel);
    tunnel_queue_schedule(&p->schedule, p->deadline, now);
    p->deadline = p->schedule.deadline;
  }
  if (p->deadline != -1 && now >= p->deadline && p->state != TUNNEL_STATE_IDLE)
    tunnel_queue_send_step(&p->schedule, p->timer_tunnel, rr_wan, rr_lan);
}

void *tunnel_thread_main(void *) {
  tunnel_engine_thread = true;
  int rr_wan = 1, rr_lan = 1;
  // Whether the last wait saw data on the UDP socket, which it then read
  // once: data still waiting to be timed by the flood check. Only while the
  // socket is left out of the wait is the kernel asked how much waits.
  bool udp_ready = false;
  for (;;) {
    tunnel_pass p;
    watch_descriptors(&p);
    p.now = time_internal_clock();
    plan_deadline(&p);
    check_flood(&p, udp_ready);
    bool timed_out;
    if (!wait_pass(&p, &timed_out)) continue;
    udp_ready = p.ready(tunnel_udp_get_fd());
    if (p.ready(destroy_event_fd)) return nullptr;
    if (p.ready(tunnel_queue_event_fd)) drain_queue_event();
    if (p.ready(tunnel_engine.event_fd)) {
      request_step();
      continue;
    }
    if (p.state != TUNNEL_STATE_IDLE && !p.transport_connected) {
      if (timed_out || p.ready(p.transport_fd)) {
        connect_step(timed_out);
      } else {
        if (p.ready(p.udp_fd)) udp_receive_step();
        if (p.ready(p.fake_fd)) fake_tcp_receive_step();
      }
      continue;
    }
    if (timed_out) {
      tunnel_queue_send_step(&p.schedule, p.timer_tunnel, &rr_wan, &rr_lan);
      continue;
    }
    receive_and_send(&p, &udp_ready, &rr_wan, &rr_lan);
  }
}

// The far side drops the signalling connection and the tunnel at once
// instead of waiting for them to time out.
void atexit_handler() { tunnel_resets_at_exit(); }

bool make_eventfd(int *fd, const char *message) {
  *fd = os_eventfd(0, QZ_EFD_NONBLOCK);
  if (*fd < 0) QZ_ERROR(DEBUG_TUNNEL, "%s (%m)", message);
  return *fd >= 0;
}

void *qzinki_main(void *loop) { qzloop_run_forever(static_cast<qzloop *>(loop)); }
}  // namespace

tunnel_rec *tunnel_rec_by_index(int i) { return i == 0 ? &tunnel_engine.stbc : &tunnel_engine.media[i - 1]; }

void tunnel_report_event(int event) {
  if (tunnel_engine.event_cb) tunnel_engine.event_cb(event);
}

bool tunnel_signal(int fd) {
  if (os_eventfd_write(fd, 1) == 0) return true;
  // A full descriptor is already readable: the wake-up is on its way.
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void tunnel_update_local_media_port() {
  tunnel_engine_rec &e = tunnel_engine;
  uint16_t port = tunnel_udp_get_fd() >= 0 ? tunnel_udp_get_src_port() : 0;
  os_lock_obtain(&e.state_lock);
  if (port != e.local_media_port) {
    QZ_INFO(DEBUG_TUNNEL, "Local media port has changed %i->%i", e.local_media_port, port);
    e.local_media_port = port;
    tunnel_udp_set_tos(e.active.tos);
    tunnel_report_event(TUNNEL_EVENT_MEDIA_PORT_CHANGED);
  }
  os_lock_release(&e.state_lock);
}

bool tunnel_outer_run_add(tunnel_outer_run *run, tunnel_rec *tunnel, ptunnel_packet *outer) {
  // The queue moves on past an entry whose buffer the packet is; a reset
  // that a failed send below brings drains the queues without it.
  if (tx_entry *entry = tunnel_packet_tx_entry(outer)) tunnel_tx_entry_unlink(entry);
  tunnel_rec *stbc = &tunnel_engine.stbc;
  if (run->n == TUNNEL_OUTER_RUN || (run->n > 0 && (run->tunnel[0] == stbc) != (tunnel == stbc))) {
    if (!tunnel_outer_run_flush(run)) {
      free_packet(tunnel->ps, outer);
      return false;
    }
  }
  run->tunnel[run->n] = tunnel;
  run->packet[run->n++] = *outer;
  return true;
}

bool tunnel_outer_run_flush(tunnel_outer_run *run) {
  int n = run->n;
  if (n == 0) return true;
  run->n = 0;
  tunnel_outer list[TUNNEL_OUTER_RUN];
  for (int i = 0; i < n; i++) list[i] = tunnel_outer{run->packet[i].data, run->packet[i].size};
  const tunnel_transport_ops &ops = tunnel_engine.transport.ops;
  int sent = 0;
  if (run->tunnel[0] != &tunnel_engine.stbc) sent = tunnel_udp_send_many(list, n);
  else if (ops.send_many) sent = ops.send_many(list, n);
  else
    while (sent < n && ops.send(list[sent].data, list[sent].size)) sent++;
  for (int i = 0; i < sent; i++) {
    tunnel_capture_packet(list[i].data, static_cast<size_t>(list[i].size));
    tunnel_update_stats(run->tunnel[i], &run->packet[i]);
  }
  uint8_t protocol = sent < n ? ptunnel_get_ip_protocol(run->tunnel[sent]->ps) : 0;
  for (int i = 0; i < n; i++) free_packet(run->tunnel[i]->ps, &run->packet[i]);
  if (sent < n) handle_transport_error(protocol);
  return sent == n;
}

bool tunnel_create(tunnel_event_cb callback) {
  tunnel_engine_rec &e = tunnel_engine;
  tunnel_pktbuf_setup();
  if (!make_eventfd(&destroy_event_fd, "Failed to create destroy eventfd")) return false;
  tx_queues_create();
  if (!make_eventfd(&tunnel_queue_event_fd, "Failed to create queue eventfd")) return false;
  e.tunnel_state = TUNNEL_STATE_IDLE;
  if (!make_eventfd(&e.event_fd, "Failed to create tunnel eventfd")) return false;
  e.stbc.ps = ptunnel_create(&callbacks);
  e.stbc.report_count = -1;
  for (auto &m : e.media) {
    m.ps = ptunnel_create_no_reassembly(&callbacks);
    m.report_count = -1;
  }
  e.event_cb = callback;
  e.wan.rate = e.wan.requested_rate = -1;
  e.lan.rate = e.lan.requested_rate = 2300000;
  e.wan.start_time = e.lan.start_time = -1;
  e.min_bw.tunnel_idx = e.min_bw.requested_tunnel_idx = 0;
  e.min_bw.tunnel = &e.stbc;
  debug_ratelimit_init(&e.log_limiter, qz_dur_from_ms(2500));
  debug_ratelimit_init(&stray_limiter, qz_dur_from_secs(1));
  e.transport.type = TUNNEL_TRANSPORT_NONE;
  if (!qzinki_loop) {
    error_code res = qzloop_create(&qzinki_loop);
    QZ_ASSERT(res == ERROR_SUCCESS, "qzinki loop creation failed, %d", res);
    net_tunnelif_qzinki_init(qzinki_loop);
    res = qz_thread_create(&qzinki_thread, qzinki_main, qzinki_loop, "qzinki", -1);
    QZ_ASSERT(res == ERROR_SUCCESS, "qzinki thread creation failed, %d", res);
    net_tunnelif_qzinki_set_thread(qzinki_thread);
  }
  e.qzinki_loop = qzinki_loop;
  error_code res = qz_thread_create(&tunnel_thread, tunnel_thread_main, nullptr, "Tunnel", -1);
  if (res != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_TUNNEL, "Failed to create tunnel thread (res=%i)", res);
    return false;
  }
  if (qz_thread_set_priority2(tunnel_thread, 1, 3) != ERROR_SUCCESS &&
      qz_thread_set_priority2(tunnel_thread, 1, 0) != ERROR_SUCCESS) {
    error_code p = qz_thread_set_priority2(tunnel_thread, 0, 6);
    if (p != ERROR_SUCCESS) QZ_ERROR(DEBUG_TUNNEL, "Failed to raise thread priority (%p{error})", &p);
  }
  static bool registered = false;
  if (!registered) atexit(atexit_handler);
  registered = true;
  return true;
}

bool tunnel_init(uint32_t if_addr, uint32_t if_netmask, uint32_t if_gateway, uint32_t saddr, uint32_t server_addr,
                 const tunnel_selector *selector, int keepalive, const proxy_settings *proxy, int tos, const char *id,
                 uint16_t evsip_port) {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  if (!tunnel_signal(e.event_fd)) {
    QZ_WARN(DEBUG_TUNNEL, "os_eventfd_write() failed (%m)");
    os_lock_release(&e.state_lock);
    return false;
  }
  tunnel_config &c = e.requested;
  c.if_addr = if_addr;
  c.if_netmask = if_netmask;
  c.if_gateway = if_gateway;
  c.saddr = saddr;
  c.server_addr = server_addr;
  c.selector = *selector;
  c.keepalive = keepalive;
  if (proxy) c.proxy = *proxy;
  else memset(&c.proxy, 0, sizeof c.proxy);
  c.tos = tos;
  snprintf(c.id, sizeof c.id, "%s", id ? id : "");
  c.evsip_port = evsip_port;
  e.min_bw.tunnel = tunnel_rec_by_index(e.min_bw.tunnel_idx);
  e.request_pending = true;
  os_lock_release(&e.state_lock);
  return true;
}

void tunnel_stop() {
  tunnel_engine_rec &e = tunnel_engine;
  os_lock_obtain(&e.state_lock);
  if (!tunnel_signal(e.event_fd)) {
    QZ_WARN(DEBUG_TUNNEL, "os_eventfd_write() failed (%m)");
  } else {
    e.requested.server_addr = NO_SERVER;
    e.request_pending = true;
  }
  os_lock_release(&e.state_lock);
}

bool tunnel_disconnected() {
  os_lock_obtain(&tunnel_engine.state_lock);
  bool idle = tunnel_engine.tunnel_state == TUNNEL_STATE_IDLE && !tunnel_engine.request_pending;
  os_lock_release(&tunnel_engine.state_lock);
  return idle;
}

bool tunnel_is_connected() { return read_state() == TUNNEL_STATE_CONNECTED; }

uint16_t tunnel_get_local_media_port() {
  os_lock_obtain(&tunnel_engine.state_lock);
  uint16_t port = tunnel_engine.local_media_port;
  os_lock_release(&tunnel_engine.state_lock);
  return port;
}

void tunnel_destroy() {
  tunnel_engine_rec &e = tunnel_engine;
  QZ_ASSERT(os_eventfd_write(destroy_event_fd, 1) == 0, "os_eventfd_write(destroy_event_fd, 1) == 0");
  qz_thread_join(tunnel_thread, nullptr);
  os_close_eventfd(destroy_event_fd);
  destroy_event_fd = -1;
  drain_tx_queues();
  tx_queues_destroy();
  os_close_eventfd(tunnel_queue_event_fd);
  tunnel_queue_event_fd = -1;
  os_close_eventfd(e.event_fd);
  // Nothing else can reach the endpoints once the record is cleared.
  ptunnel_destroy(e.stbc.ps);
  for (auto &m : e.media) ptunnel_destroy(m.ps);
  tunnel_media_forget();
  memset(static_cast<void *>(&e), 0, sizeof e);
  e.event_fd = -1;
  os_lock_init(&e.state_lock);
  os_lock_init(&e.send_lock);
  os_lock_init(&e.capture_lock);
  tunnel_udp_close();
  tunnel_fake_tcp_close();
  tunnel_real_tcp_close();
}
