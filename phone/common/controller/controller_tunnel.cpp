// The tunnel controller: the connection steps' TUNNEL step. It starts the
// tunnel engine towards the service's tunnel server, follows its reports on
// the phone loop and restarts networking after a failure, so a broken
// tunnel never leaves the steps waiting.
#include "phone/common/controller/controller_tunnel.h"

#include <arpa/inet.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_resets.h"
#include "phone/net/tunnel/tunnel_selector.h"
#include "phone/net/tunnel/tunnel_stats.h"

namespace {

// The tunnel's own link: the stack's address, its netmask and the far end.
constexpr uint32_t IF_ADDR = 0xa9fec0c0;     // 169.254.192.192
constexpr uint32_t IF_NETMASK = 0xfffffffc;  // 255.255.255.252
constexpr uint32_t IF_GATEWAY = 0xa9fec0c1;  // 169.254.192.193
constexpr int START_RETRY_SECS = 5;

// Entries of the localisation dictionary that the connection screen shows.
enum : uint32_t {
  ENTRY_TUNNEL_FAILED = 340,
  ENTRY_CONNECTION_FAILED = 341,
  ENTRY_STARTING = 342,
  ENTRY_RETRY_IN = 343,
};
constexpr int DOWN_RETRY_SECS = 10;
constexpr int STOP_RESET_TRIES = 3;

struct controller_rec {
  tunnel_controller_state state;
  uint32_t error;
  qz_time reconnect_time;
  int tunnel_connect_failures;
  // The engine's report of the tunnel that the controller itself took
  // down to try the preferred transport again: not a failure.
  bool retry_down_expected;
  controller_timer error_timer;
  qzloop *listening;
};
controller_rec ctl;

qzloop_timer *error_timer() { return controller_timer_get(&ctl.error_timer, "controller-tunnel-error"); }

void set_state(tunnel_controller_state next) {
  if (next == ctl.state) return;
  QZ_INFO(DEBUG_TUNNEL, "TUNNEL: %s -> %s", tunnel_controller_state_to_str(ctl.state),
          tunnel_controller_state_to_str(next));
  ctl.state = next;
}

void restart_networking(qzloop_timer *, void *) { networking_restart(); }

void fail(uint32_t error, int retry_secs) {
  set_state(TUNNEL_CONTROLLER_ERROR);
  ctl.error = error;
  ctl.reconnect_time = time_internal_clock() + qz_dur_from_secs(retry_secs);
  qzloop_timer_schedule_rel(error_timer(), qz_dur_from_secs(retry_secs), restart_networking, nullptr);
}

// Asks the engine to connect with the phone record's settings; false when
// it cannot start.
bool start_engine() {
  const model_phone_t *phone = model_get_phone();
  uint32_t server = qz_sock_addr_get_addr4(&phone->stbc_address);
  uint32_t addr = htonl(IF_ADDR), netmask = htonl(IF_NETMASK), gateway = htonl(IF_GATEWAY);
  // Behind a room system the tunnel's packets leave from the address it
  // handed us.
  uint32_t source = phone->room_system_steps[0] != UINT32_MAX ? phone->room_system_steps[0] : addr;
  int tos = static_cast<int>(phone->tunnel_tos);
  QZ_INFO(DEBUG_TUNNEL, "Starting tunnel connection attempt to %p{ip} (id=%s)", &server, phone->serial_number);
  QZ_INFO(DEBUG_TUNNEL, "-> source address (ip=%p{ip}, netmask=%p{ip}, gateway=%p{ip}, tos=0x%x)", &source, &netmask,
          &gateway, tos);
  return tunnel_init(addr, netmask, gateway, source, server, &phone->tunnel,
                     static_cast<int>(phone->tunnel_keepalive_interval), &phone->proxy_settings, tos,
                     phone->serial_number, qz_sock_addr_get_port(&phone->service_address));
}

// Resets the signalling connection inside the tunnel, then the tunnel's,
// each while the engine carries the resets out, and stops the tunnel.
void reset_and_stop() {
  for (int i = 0; i < STOP_RESET_TRIES && tunnel_reset_evsip_connection(); i++) {
  }
  for (int i = 0; i < STOP_RESET_TRIES && tunnel_reset_tunnel_connection(); i++) {
  }
  tunnel_stop();
}

// A tunnel that came up only after failed attempts, on a transport other
// than the one the service prefers, is taken down to try that one again;
// the connection steps hear of a tunnel only once one stays up.
bool retry_preferred_transport() {
  if (ctl.tunnel_connect_failures <= 0) return false;
  const tunnel_transport_type preferred =
      tunnel_selector_next(&model_get_phone()->tunnel, TRANSPORT_SELECT_FIRST, TUNNEL_TRANSPORT_NONE);
  tunnel_debug_info info{};
  tunnel_get_debug_info(&info);
  if (preferred == TUNNEL_TRANSPORT_NONE || info.transport_type == static_cast<int>(preferred)) return false;
  QZ_INFO(DEBUG_TUNNEL, "Tunnel failed to connect %i times before succeeding, retry to see if %s is possible",
          ctl.tunnel_connect_failures, tunnel_transport_type_to_str(preferred));
  ctl.tunnel_connect_failures = 0;
  reset_and_stop();
  ctl.retry_down_expected = true;
  if (!start_engine()) {
    ctl.retry_down_expected = false;
    fail(2, START_RETRY_SECS);
  }
  return true;
}

void on_report(qzloop_message *m, void *) {
  if (ctl.retry_down_expected && m->id == PMSG_TUNNEL_STATE && m->word1 == 0) {
    ctl.retry_down_expected = false;
    return;
  }
  bool up = tunnel_is_connected();
  switch (ctl.state) {
    case TUNNEL_CONTROLLER_CONNECTED:
      if (up) return;
      QZ_WARN(DEBUG_TUNNEL, "Tunnel disconnected");
      fail(3, DOWN_RETRY_SECS);
      ploop_message_post_i(PMSG_TUNNEL_CONNECTED_STATE, 0);
      return;
    case TUNNEL_CONTROLLER_WAITING_TO_CONNECT:
      if (!up) {
        ctl.tunnel_connect_failures++;
        QZ_INFO(DEBUG_TUNNEL, "Tunnel disconnected (failures=%i)", ctl.tunnel_connect_failures);
        fail(3, DOWN_RETRY_SECS);
        return;
      }
      if (retry_preferred_transport()) return;
      ctl.tunnel_connect_failures = 0;
      ctl.error = 0;
      set_state(TUNNEL_CONTROLLER_CONNECTED);
      ploop_message_post_i(PMSG_TUNNEL_CONNECTED_STATE, 1);
      return;
    default: return;
  }
}

}  // namespace

const char *tunnel_controller_state_to_str(uint32_t state) {
  static const char *const names[] = {"STARTUP", "WAITING_TO_CONNECT", "CONNECTED", "ERROR"};
  return state <= TUNNEL_CONTROLLER_ERROR ? names[state] : "UNKNOWN";
}

void controller_tunnel_state_change_cb(int kind) {
  switch (kind) {
    case TUNNEL_EVENT_CONNECTED: ploop_message_post_i(PMSG_TUNNEL_STATE, 1); break;
    case TUNNEL_EVENT_DISCONNECTED: ploop_message_post_i(PMSG_TUNNEL_STATE, 0); break;
    case TUNNEL_EVENT_MEDIA_PORT_CHANGED: ploop_message_post_i(PMSG_TUNNEL_MEDIA_PORT_CHANGE, 0); break;
    case TUNNEL_EVENT_FAILED: ploop_message_post_i(PMSG_TUNNEL_FAILURE, 0); break;
    default: break;
  }
}

bool controller_tunnel_create() {
  // The engine and its threads live as long as the process; a new phone
  // loop (tests make one per suite) only listens again.
  static bool engine_created = false;
  if (!engine_created && !tunnel_create(controller_tunnel_state_change_cb)) return false;
  engine_created = true;
  if (ctl.listening != ploop_get()) {
    ctl = controller_rec{};
    ploop_message_listen_simple(PMSG_TUNNEL_STATE, on_report, nullptr);
    ploop_message_listen_simple(PMSG_TUNNEL_FAILURE, on_report, nullptr);
    ctl.listening = ploop_get();
  }
  return error_timer() != nullptr;
}

void controller_tunnel_start() {
  if (ctl.state != TUNNEL_CONTROLLER_STARTUP) {
    QZ_WARN(DEBUG_TUNNEL, "Asked to start the tunnel, but it is already running (state=%s)",
            tunnel_controller_state_to_str(ctl.state));
    return;
  }
  if (!start_engine()) {
    fail(2, START_RETRY_SECS);
    return;
  }
  ctl.error = 0;
  set_state(TUNNEL_CONTROLLER_WAITING_TO_CONNECT);
}

void controller_tunnel_stop() {
  reset_and_stop();
  qzloop_timer_cancel(error_timer());
  ctl.retry_down_expected = false;
  ctl.error = 0;
  set_state(TUNNEL_CONTROLLER_STARTUP);
}

bool controller_tunnel_connected() { return ctl.state == TUNNEL_CONTROLLER_CONNECTED; }

uint32_t controller_tunnel_get_error() { return ctl.error; }

qz_time controller_tunnel_get_reconnect_time() { return ctl.reconnect_time; }

tunnel_controller_state controller_tunnel_get_state() { return ctl.state; }

void controller_tunnel_get_osd_msg(int lines, uint32_t *entries, int64_t *seconds) {
  if (lines <= 0) return;
  if (ctl.state == TUNNEL_CONTROLLER_CONNECTED || ctl.error == 0) {
    entries[0] = ENTRY_STARTING;
    return;
  }
  entries[0] = ctl.error == 3 ? ENTRY_CONNECTION_FAILED : ENTRY_TUNNEL_FAILED;
  if (lines < 2) return;
  qz_dur left = ctl.reconnect_time - time_internal_clock();
  entries[1] = ENTRY_RETRY_IN;
  *seconds = left > 0 ? qz_dur_to_secs(left) : 0;
  if (*seconds < 1) *seconds = 1;
}
