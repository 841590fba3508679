/*
 * Picks which transport carries the tunnel and switches to it. tunnel_selector_next walks the
 * preference list, skipping transports without ports, and init_transport opens candidates from
 * that walk until one succeeds or the list ends. After repeated resets, the choice moves to
 * another UDP port where one follows in the list, otherwise to the next transport. The walk relies
 * on a list without duplicates, which tunnel_selector_normalise produces.
 */
#include "phone/net/tunnel/tunnel_selector.h"

#include "phone/net/tunnel/tunnel_fake_tcp.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_udp.h"

namespace {
constexpr int ORDER_MAX = 8;

bool enabled(const tunnel_selector *s, int64_t type) {
  // The range check comes first because tunnel_selector_ports answers an unknown type with the
  // real-TCP ports.
  if (type < TUNNEL_TRANSPORT_UDP || type > TUNNEL_TRANSPORT_REAL_TCP) return false;
  return tunnel_selector_ports(s, (uint32_t)type)->count != 0;
}

// Index after the first entry equal to type; -1 when there is none.
int after(const tunnel_selector *s, int64_t type) {
  int count = s->count < ORDER_MAX ? s->count : ORDER_MAX;
  for (int i = 0; i < count; i++)
    if (s->order[i] == type) return i + 1 < count ? i + 1 : -1;
  return -1;
}
}  // namespace

// Keeps the first of equal entries: 3, 1, 3, 2 becomes 3, 1, 2. With a repeat left in, an order A,
// B, A with both disabled would keep tunnel_selector_next circling between A and B, as after()
// finds only the first A.
void tunnel_selector_normalise(tunnel_selector *s) {
  if (s->count > ORDER_MAX) s->count = ORDER_MAX;
  if (s->count < 0) s->count = 0;
  int kept = 0;
  for (int i = 0; i < s->count; i++) {
    bool seen = false;
    for (int j = 0; j < kept; j++) seen = seen || s->order[j] == s->order[i];
    if (!seen) s->order[kept++] = s->order[i];
  }
  s->count = kept;
  for (tunnel_port_setting *p : {&s->ports.udp, &s->ports.fake_tcp, &s->ports.real_tcp}) {
    if (p->count < 0) p->count = 0;
    if (p->count > 16) p->count = 16;
  }
}

const tunnel_port_setting *tunnel_selector_ports(const tunnel_selector *s, uint32_t type) {
  switch (type) {
    case TUNNEL_TRANSPORT_UDP:
      return &s->ports.udp;
    case TUNNEL_TRANSPORT_FAKE_TCP:
      return &s->ports.fake_tcp;
    default:
      return &s->ports.real_tcp;
  }
}

tunnel_transport_type tunnel_selector_next(const tunnel_selector *s, int reason, uint32_t current) {
  int64_t candidate = -1;
  if (reason == TRANSPORT_SELECT_FIRST) {
    if (s->count > 0) candidate = s->order[0];
  } else if (reason == TRANSPORT_SELECT_NEXT) {
    int i = after(s, current);
    if (i >= 0) candidate = s->order[i];
  } else {
    // A retry starts at the current transport itself and moves on only if that has no ports.
    candidate = current;
  }
  while (candidate != -1) {
    if (enabled(s, candidate)) return (tunnel_transport_type)candidate;
    int i = after(s, candidate);
    candidate = i >= 0 ? s->order[i] : -1;
  }
  return TUNNEL_TRANSPORT_NONE;
}

bool init_transport(int reason) {
  tunnel_engine_rec &e = tunnel_engine;
  uint32_t current = e.transport.type;
  if (e.transport.ops.close) e.transport.ops.close();
  // A UDP socket may be open beside another transport; it is kept through the attempts and closed
  // only when UDP itself is to be opened or no candidate is left.
  bool udp_open = current != TUNNEL_TRANSPORT_UDP && tunnel_udp_get_fd() >= 0;
  if (current != TUNNEL_TRANSPORT_FAKE_TCP) tunnel_fake_tcp_close();
  uint32_t began = current;
  for (;;) {
    tunnel_transport_type type = tunnel_selector_next(&e.active.selector, reason, current);
    if (type == TUNNEL_TRANSPORT_NONE) {
      QZ_WARN(DEBUG_TUNNEL, "Failed to establish tunnel connection");
      if (udp_open) tunnel_udp_close();
      os_lock_obtain(&e.state_lock);
      if (e.local_media_port != 0) {
        QZ_INFO(DEBUG_TUNNEL, "Local media port has changed %i->%i", e.local_media_port, 0);
        e.local_media_port = 0;
        tunnel_udp_set_tos(e.active.tos);
        tunnel_report_event(TUNNEL_EVENT_MEDIA_PORT_CHANGED);
      }
      tunnel_report_event(TUNNEL_EVENT_FAILED);
      os_lock_release(&e.state_lock);
      return false;
    }
    QZ_ASSERT(!(reason == TRANSPORT_SELECT_NEXT && type == began), "state.transport.type != type: type=%u", type);
    tunnel_transport_ops ops;
    tunnel_transport_ops_for(type, &ops);
    if (type == TUNNEL_TRANSPORT_UDP && udp_open) {
      tunnel_udp_close();
      udp_open = false;
    }
    if (ops.open(e.active.saddr, e.active.server_addr, tunnel_selector_ports(&e.active.selector, type),
                 &e.active.proxy)) {
      e.stbc.reset_count = 0;
      e.transport.type = type;
      e.transport.ops = ops;
      // A non-UDP transport still gets a UDP socket beside it, opened without a port list or
      // proxy; one kept from before is reused.
      if (type != TUNNEL_TRANSPORT_UDP && tunnel_udp_get_fd() < 0)
        tunnel_udp_open(e.active.saddr, 0xffffffffu, nullptr, nullptr);
      tunnel_update_local_media_port();
      if (type != TUNNEL_TRANSPORT_FAKE_TCP) tunnel_fake_tcp_open(e.active.saddr, e.active.server_addr, nullptr, nullptr);
      os_lock_obtain(&e.state_lock);
      bool was_connected = e.tunnel_state == TUNNEL_STATE_CONNECTED;
      e.tunnel_state = TUNNEL_STATE_TRANSPORT_CONNECTING;
      if (was_connected) tunnel_report_event(TUNNEL_EVENT_DISCONNECTED);
      os_lock_release(&e.state_lock);
      return true;
    }
    // The search goes on behind the type that failed and never wraps to the start of the list.
    reason = TRANSPORT_SELECT_NEXT;
    current = type;
  }
}

bool tunnel_selector_after_resets() {
  tunnel_engine_rec &e = tunnel_engine;
  if (e.transport.type == TUNNEL_TRANSPORT_UDP) {
    tunnel_port_setting *ports = &e.active.selector.ports.udp;
    uint16_t port = ptunnel_get_dst_port(e.stbc.ps);
    // The bound leaves out the last port, so the list never becomes empty here. With ports 10, 20,
    // 30, resets on 20 leave 10, 30 and a UDP retry, while resets on 30 move to the next
    // transport.
    for (int i = 0; i + 1 < ports->count; i++) {
      if (ports->ports[i] != port) continue;
      for (int j = i; j + 1 < ports->count; j++) ports->ports[j] = ports->ports[j + 1];
      ports->count--;
      QZ_WARN(DEBUG_TUNNEL, "Retry tunnel without dodgy UDP port (%u)", port);
      return init_transport(TRANSPORT_SELECT_RETRY);
    }
  }
  QZ_WARN(DEBUG_TUNNEL, "Try next tunnel transport (multiple resets whilst connecting tunnel)");
  return init_transport(TRANSPORT_SELECT_NEXT);
}
