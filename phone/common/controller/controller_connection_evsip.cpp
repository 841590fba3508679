// The least of the connection steps: the signalling connection goes
// straight to the PBX named by "pbx_ip" and is kept up; the heartbeat watch
// drops it when the service's TIME stops coming.
#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/controller/controller.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/watchdog/watchdog.h"

namespace {

constexpr int64_t HEARTBEAT_GRACE_SECS = 15;
constexpr int64_t HEARTBEAT_LATE_SECS = 30;

qzloop_timer heartbeat_timer;
qz_time heartbeat_reference;

void heartbeat_timeout(qzloop_timer *, void *) {
  qz_dur lateness = time_internal_clock() - heartbeat_reference;
  QZ_INFO(DEBUG_PHONE, "PBX heartbeat not received! (missing for %p{qz_dur})", static_cast<const void *>(&lateness));
  watchdog_disable_until("EVSIP heartbeat missing", time_internal_clock() + qz_dur_from_secs(60));
  if (lateness < qz_dur_from_secs(HEARTBEAT_LATE_SECS)) controller_evsip_disconnect();
  else networking_restart();
}

void heartbeat_listener(qzloop_message *message, void *) {
  qz_time now = time_internal_clock();
  if (message->id == PMSG_EVSIP_HEARTBEAT) {
    int64_t seconds = static_cast<int64_t>(message->word1);
    heartbeat_reference = now + qz_dur_from_secs(seconds);
    qzloop_timer_schedule_rel(&heartbeat_timer, qz_dur_from_secs(seconds + HEARTBEAT_GRACE_SECS), heartbeat_timeout,
                              nullptr);
  } else if (message->word1 == 1) {
    heartbeat_reference = now;
    qzloop_timer_schedule_rel(&heartbeat_timer, qz_dur_from_secs(HEARTBEAT_GRACE_SECS), heartbeat_timeout, nullptr);
  } else {
    heartbeat_reference = 0;
    qzloop_timer_cancel(&heartbeat_timer);
  }
}

// Networking was restarted: the sequence starts again with the connection,
// from the loop rather than from inside the connection's own close.
void restart_later(void *) { controller_evsip_restart(); }

}  // namespace

void controller_connection_restart() { qzloop_callback_schedule(ploop_get(), restart_later, nullptr); }

bool controller_connection_create() {
  if (!controller_evsip_create()) return false;
  if (qzloop_timer_create(ploop_get(), "heartbeat", &heartbeat_timer) != ERROR_SUCCESS) return false;
  ploop_message_listen_simple(PMSG_EVSIP_HEARTBEAT, heartbeat_listener, nullptr);
  ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, heartbeat_listener, nullptr);
  networking_set_connection_restart(controller_connection_restart);
  // Without "pbx_ip" the address comes from the upgrade step, not built yet.
  if (!cmdline_option_specified("pbx_ip")) {
    QZ_INFO(DEBUG_PHONE, "No PBX address given: the signalling connection waits");
    return true;
  }
  model_phone_t *phone = model_get_phone();
  const char *pbx_ip = evsip_option_text("pbx_ip");
  if (!pbx_ip || qz_sock_addr_parse_str_ext(&phone->service_address, pbx_ip, 1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "No PBX address to connect to");
    return false;
  }
  qz_sock_addr_set_port(&phone->service_address, EVSIP_PBX_PORT);
  controller_evsip_start();
  return true;
}
