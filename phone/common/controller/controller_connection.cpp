// The connection controller: starts each step, waits for its loop message
// and starts the next one the profile names, until FINISHED.
#include "phone/common/controller/controller_connection.h"

#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_connection_cache.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/common/upgrade/controller_upgrade.h"

namespace {

// Moves a phone from a configured network to a signed-in signalling connection with a table-driven
// state machine. Loop messages reach listener(), which turns a module's result into
// transition(step, success); a success for the current step looks up the next one in the chosen
// table, starts its module and moves on. networking_configured() picks the table once the read of
// the cached record is over. A restart goes back to NETWORKING and waits for the next networking
// message. The state is held in file-level variables without locks, so calls belong on the phone
// loop.
constexpr uint16_t STBC_PORT = 69;

// Indexed by the current step: the next one, 0 where the profile does not
// pass that step.
typedef connection_step profile[8];

// Read by index: NETWORKING (1) gives PROVISIONING, 2 gives TUNNEL, 3 gives UPGRADE, 4 gives EVSIP
// and 6 gives FINISHED. The columns depend on the values of connection_step, so renumbering it
// silently breaks the tables.
constexpr profile phone_and_hollin = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_PROVISIONING, CONNECTION_STEP_TUNNEL,  CONNECTION_STEP_UPGRADE,
    CONNECTION_STEP_EVSIP,   CONNECTION_STEP_INVALID,      CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};
[[maybe_unused]] constexpr profile phone_and_hollin_skip_tunnel_and_upgrade = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_PROVISIONING, CONNECTION_STEP_EVSIP,    CONNECTION_STEP_INVALID,
    CONNECTION_STEP_INVALID, CONNECTION_STEP_INVALID,      CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};
// Leaves out provisioning and upgrade, so setup_fast_sign_in() has to fill the model with their
// results before TUNNEL starts.
constexpr profile hollin2_fast_sign_in = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_TUNNEL,  CONNECTION_STEP_INVALID,  CONNECTION_STEP_EVSIP,
    CONNECTION_STEP_INVALID, CONNECTION_STEP_INVALID, CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};
constexpr profile phone_with_lync_rs = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_PROVISIONING, CONNECTION_STEP_UPGRADE,  CONNECTION_STEP_INVALID,
    CONNECTION_STEP_LYNC_RS, CONNECTION_STEP_EVSIP,        CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};
constexpr profile phone_with_lync_rs_skip_upgrade = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_PROVISIONING, CONNECTION_STEP_LYNC_RS,  CONNECTION_STEP_INVALID,
    CONNECTION_STEP_INVALID, CONNECTION_STEP_EVSIP,        CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};
// "pbx_ip" skips every contact with the service but signalling: no
// provisioning, tunnel or upgrade.
constexpr profile pbx_ip_signalling_only = {
    CONNECTION_STEP_INVALID, CONNECTION_STEP_EVSIP,   CONNECTION_STEP_INVALID,  CONNECTION_STEP_INVALID,
    CONNECTION_STEP_INVALID, CONNECTION_STEP_INVALID, CONNECTION_STEP_FINISHED, CONNECTION_STEP_INVALID};

// The step whose result is awaited; a late result from another step cannot move the machine.
connection_step current = CONNECTION_STEP_NETWORKING;
const connection_step *chosen;
bool quiesced;
bool pbx_ip_in_force;
// The loop that has the listeners. It outlives controller_connection_destroy(), so creating again
// on the same loop does not register them twice.
qzloop *listening;

void start_step(connection_step step) {
  switch (step) {
    case CONNECTION_STEP_PROVISIONING: provisioning_start(); break;
    case CONNECTION_STEP_TUNNEL: controller_tunnel_start(); break;
    case CONNECTION_STEP_UPGRADE: controller_upgrade_start(); break;
    case CONNECTION_STEP_LYNC_RS: lync_rs_start(); break;
    case CONNECTION_STEP_EVSIP: controller_evsip_start(); break;
    default: break;
  }
}

void transition(connection_step step, bool success) {
  // Waiting for a network, or being held by quiesce, is normal, so this returns before a missing
  // profile can cause a warning.
  if (current == CONNECTION_STEP_NETWORKING && (!success || quiesced)) return;
  if (!chosen) {
    QZ_WARN(DEBUG_PHONE, "Unable to transition from %s: no connection profile", connection_step_to_str(step));
    return;
  }
  if (step == current && success) {
    // With phone_and_hollin, a success for TUNNEL reads chosen[3] and gets UPGRADE.
    connection_step next = chosen[step];
    if (next == step) return;
    QZ_INFO(DEBUG_PHONE, "CONNECTION: %s -> %s", connection_step_to_str(step), connection_step_to_str(next));
    if (step == CONNECTION_STEP_PROVISIONING) provisioning_stop();
    // current still names the old step while the module starts. The module's result has to come by
    // a later loop message; one delivered inside this call would be judged against the old step.
    start_step(next);
    current = next;
  } else if (step == current) {
    // A failure of the current step does not move the machine back: it waits for a later success
    // or a restart.
    QZ_WARN(DEBUG_PHONE, "Unexpected state change, correct step: %s = %d", connection_step_to_str(step), 0);
  } else if (success) {
    // A signalling reconnect after sign-in lands here: EVSIP succeeds while current is FINISHED,
    // and the step stays as it is.
    QZ_WARN(DEBUG_PHONE, "Unexpected state change, incorrect step: %s = %d", connection_step_to_str(step), 1);
  } else {
    QZ_TRACE(DEBUG_PHONE, "Ignoring state transition: %s = %d", connection_step_to_str(step), 0);
  }
}

// Fills the model from the cached record with what the skipped steps would have supplied.
// choose_profile() calls it after checking that the record is valid.
void setup_fast_sign_in() {
  const settings_connection *cached = connection_cache_record();
  model_phone_t *phone = model_get_phone();
  phone->stbc_address = cached->stbc_addrs[0];
  qz_sock_addr_set_port(&phone->stbc_address, STBC_PORT);
  phone->tunnel = cached->selector;
  phone->tunnel_keepalive_interval = cached->tunnel_keepalive_interval;
  phone->tunnel_tos = cached->tunnel_tos;
  phone->service_address = cached->pbx_addr;
  phone->evsip_version[0] = cached->evsip_major;
  phone->evsip_version[1] = cached->evsip_minor;
  logging_remote_set_log_url(cached->log_server_url[0] ? cached->log_server_url : nullptr);
  QZ_INFO(DEBUG_PHONE, "Using cached connection information for fast sign-in:");
  QZ_INFO(DEBUG_PHONE, "STBC:                             %p{qz_sock_addr:ip}",
          static_cast<const void *>(&phone->stbc_address));
  QZ_INFO(DEBUG_PHONE, "PBX:                              %p{qz_sock_addr}",
          static_cast<const void *>(&cached->pbx_addr));
  QZ_INFO(DEBUG_PHONE, "Log server URL:                   %s", cached->log_server_url);
  QZ_INFO(DEBUG_PHONE, "EVSIP version:                    %d.%d", static_cast<int>(cached->evsip_major),
          static_cast<int>(cached->evsip_minor));
  QZ_INFO(DEBUG_PHONE, "FW Version required:              %p{fw} (%u)",
          static_cast<const void *>(&cached->fw_version), cached->fw_revision);
  auto *skip_upgrade = static_cast<const bool *>(cmdline_option_storage("skip_upgrade"));
  if (skip_upgrade && *skip_upgrade) {
    QZ_WARN(DEBUG_PHONE, "--skip-upgrade with fast sign-in: imitating expected firmware");
    phone->fw_version = cached->fw_version;
    phone->fw_revision = cached->fw_revision;
  }
  controller_connection_timer_set_is_fast_sign_in(true);
}

// The "pbx_ip" option as the signalling address on the PBX port; false
// when it is not given (or cannot be read).
bool take_pbx_ip() {
  if (!cmdline_option_specified("pbx_ip")) return false;
  auto *text = static_cast<const char *const *>(cmdline_option_storage("pbx_ip"));
  model_phone_t *phone = model_get_phone();
  if (!text || !*text || qz_sock_addr_parse_str_ext(&phone->service_address, *text, 1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "The PBX address given is not usable");
    return false;
  }
  qz_sock_addr_set_port(&phone->service_address, EVSIP_PBX_PORT);
  return true;
}

// Changes the model and the timing flag, so it is not a mere query. The fast flag is cleared first
// because setup_fast_sign_in() may set it again, and take_pbx_ip() runs early because the choices
// below depend on it.
const connection_step *choose_profile() {
  controller_connection_timer_set_is_fast_sign_in(false);
  pbx_ip_in_force = take_pbx_ip();
  int model = room_system_get_model();
  // These models go through LYNC_RS and do not sign in fast, even with a valid record. A given PBX
  // address leaves out their upgrade but not their provisioning.
  if (model == 36 || model == 42) return pbx_ip_in_force ? phone_with_lync_rs_skip_upgrade : phone_with_lync_rs;
  // The address given on the command line holds: a cached one never
  // replaces it.
  if (pbx_ip_in_force) return pbx_ip_signalling_only;
  if (connection_cache_valid() && model_get_phone()->local.token_present && provisioning_is_pasta()) {
    setup_fast_sign_in();
    return hollin2_fast_sign_in;
  }
  return phone_and_hollin;
}

void networking_configured() {
  if (connection_cache_loading()) return;
  bool configured = networking_is_configured();
  if (configured) {
    chosen = choose_profile();
    connection_cache_mark_saved();
  } else {
    // Results that still arrive from running steps then move nothing until a network is configured
    // again.
    chosen = nullptr;
  }
  transition(CONNECTION_STEP_NETWORKING, configured);
}

// Runs on reconnects too. The cache compares the record with its saved copy, so a reconnect that
// learnt nothing writes nothing.
void signalling_connected(bool connected) {
  transition(CONNECTION_STEP_EVSIP, connected);
  // Under "pbx_ip" nothing of this sign-in is worth keeping.
  if (connected && !pbx_ip_in_force) connection_cache_signed_in(true);
}

// The record becomes invalid before networking restarts, so the next choice of profile cannot be
// the fast sign-in.
void drop_cache_and_restart() {
  controller_connection_invalidate_fast_sign_in();
  networking_restart();
}

void media_port_changed() {
  model_phone_t *phone = model_get_phone();
  uint16_t port = tunnel_get_local_media_port();
  if (port == phone->reported_media_port) return;
  // Noted even before sign-in, when nothing is sent: 4000 seen during provisioning and again after
  // FINISHED counts as unchanged, while 4002 is then sent.
  phone->reported_media_port = port;
  if (current == CONNECTION_STEP_FINISHED) controller_pbx_send_connection_info(&phone->network_connection, port);
}

void listener(qzloop_message *message, void *) {
  bool value = message->word1 != 0;
  switch (message->id) {
    case PMSG_PROVISIONING_FINISHED_STATE: transition(CONNECTION_STEP_PROVISIONING, value); break;
    case PMSG_NETWORKING_CONFIGURED_STATE: networking_configured(); break;
    case PMSG_TUNNEL_CONNECTED_STATE: transition(CONNECTION_STEP_TUNNEL, value); break;
    case PMSG_UPGRADE_FINISHED_STATE: transition(CONNECTION_STEP_UPGRADE, value); break;
    case PMSG_LYNC_RS_FINISHED_STATE: transition(CONNECTION_STEP_LYNC_RS, value); break;
    case PMSG_EVSIP_CONNECTED: signalling_connected(value); break;
    case PMSG_CONNECTIVITY_CHANGE: break;
    case PMSG_TUNNEL_MEDIA_PORT_CHANGE: media_port_changed(); break;
    case PMSG_EVSIP_CONNECT_FAILURE:
      // With sign-in done and the tunnel still up, dropping the record is enough; otherwise the
      // whole walk starts over. current stays FINISHED when signalling is lost, so a failed
      // reconnect is covered too.
      if (current == CONNECTION_STEP_FINISHED && tunnel_is_connected()) controller_connection_invalidate_fast_sign_in();
      else drop_cache_and_restart();
      break;
    case PMSG_EVSIP_AUTH_FAILURE:
    case PMSG_TUNNEL_FAILURE: drop_cache_and_restart(); break;
    case PMSG_PROVISIONING_AUTH_STATE:
      if (message->word1 == 0) model_clear_datastore();
      break;
    default: QZ_WARN(DEBUG_PHONE, "Unexpected message type received: %d", static_cast<int>(message->id)); break;
  }
}

}  // namespace

const char *connection_step_to_str(uint32_t step) {
  // Positions follow the values of connection_step, so a new step needs its name at the matching
  // place. The bound below turns larger numbers into UNKNOWN instead of reading past the end.
  static const char *const names[] = {"INVALID", "NETWORKING", "PROVISIONING", "TUNNEL",
                                      "UPGRADE", "LYNC_RS",    "EVSIP",        "FINISHED"};
  return step <= CONNECTION_STEP_FINISHED ? names[step] : "UNKNOWN";
}

void controller_connection_create() {
  if (listening != ploop_get()) {
    for (uint32_t id : {PMSG_PROVISIONING_FINISHED_STATE, PMSG_NETWORKING_CONFIGURED_STATE, PMSG_TUNNEL_CONNECTED_STATE,
                        PMSG_UPGRADE_FINISHED_STATE, PMSG_LYNC_RS_FINISHED_STATE, PMSG_EVSIP_CONNECTED,
                        PMSG_CONNECTIVITY_CHANGE, PMSG_TUNNEL_MEDIA_PORT_CHANGE, PMSG_EVSIP_CONNECT_FAILURE,
                        PMSG_EVSIP_AUTH_FAILURE, PMSG_TUNNEL_FAILURE, PMSG_PROVISIONING_AUTH_STATE})
      ploop_message_listen_simple(id, listener, nullptr);
    listening = ploop_get();
  }
  networking_set_connection_restart(controller_connection_restart);
  connection_cache_load();
  controller_connection_timer_start();
}

// Resets the state in memory but stops no step module, removes no listener and leaves the stored
// record alone.
void controller_connection_destroy() {
  chosen = nullptr;
  current = CONNECTION_STEP_NETWORKING;
  quiesced = false;
  pbx_ip_in_force = false;
  connection_cache_clear();
  controller_connection_timer_invalidate();
}

void controller_connection_restart() {
  controller_evsip_disconnect();
  // Set before the modules stop. A step result that is already queued then finds another current
  // step and is not acted on.
  current = CONNECTION_STEP_NETWORKING;
  provisioning_stop();
  controller_tunnel_stop();
  controller_upgrade_stop();
  controller_evsip_stop();
  lync_rs_stop();
  QZ_INFO(DEBUG_PHONE, "CONNECTION: restart: %s", connection_step_to_str(current));
  provisioning_reset();
  controller_upgrade_reset();
  lync_rs_reset();
  controller_evsip_restart();
  controller_connection_timer_start();
}

void controller_connection_quiesce() {
  // Set before the restart, so that the network coming back does not start a step.
  quiesced = true;
  networking_restart();
}

void controller_connection_dequiesce() {
  quiesced = false;
  controller_connection_timer_start();
  // networking_configured() goes on choosing a profile while quiesced, so the held step can be
  // taken here without another message. If the network is down, the next networking message takes
  // it.
  if (networking_is_configured()) transition(CONNECTION_STEP_NETWORKING, true);
}

bool controller_connection_is_finished() { return current == CONNECTION_STEP_FINISHED; }

// Asked before the first profile is chosen too (a dial at start-up).
bool controller_connection_skips_provisioning() { return pbx_ip_in_force || cmdline_option_specified("pbx_ip"); }

connection_step controller_connection_get_step() { return current; }
