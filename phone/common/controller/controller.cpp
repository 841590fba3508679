// The controllers: created once in a fixed order, and the work every
// phone-loop step owes them.
#include "phone/common/controller/controller.h"

#include "base/qzc/debug/debug.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "phone/action/action_state.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/controller/controller_calls.h"
#include "phone/common/controller/controller_invites.h"
#include "phone/common/controller/small/controller_small.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/media/phone_media.h"

namespace {

// Brings up the controllers and then steps them, deriving one overall state from the device, the
// connection and the signalling. An update recomputes that state, sets the keypad when it changed,
// does the network work the state calls for, steps media, device and camera, and posts a message
// once all of that is done. The state lives in one variable here that is kept between steps and
// read through a getter. The last functions answer from the model whether the active call should
// hold off the screen saver or power saving.
constexpr size_t MEDIA_TUNNEL_TEXT = 33;

uint32_t state = CONTROLLER_STATE_NONE;

bool fail(const char *message) {
  QZ_ERROR(DEBUG_PHONE, "%s", message);
  return false;
}

// The first match wins, so a busy device hides whatever the connection and the signalling are
// doing.
uint32_t compute_state() {
  if (controller_device_get_status() != 0) return CONTROLLER_STATE_DEVICE_BUSY;
  if (!controller_connection_is_finished()) return CONTROLLER_STATE_CONNECTING;
  if (!controller_evsip_is_connected()) return CONTROLLER_STATE_NO_SIGNALLING;
  return CONTROLLER_STATE_IN_SERVICE;
}

// Each media tunnel's change is logged once and reported to the service
// when it is one the service knows: LISTENING, CONNECTED or FAILED.
void check_media_tunnels() {
  model_phone_t *phone = model_get_phone();
  for (uint32_t number = 1; number <= MODEL_MEDIA_TUNNELS; number++) {
    uint32_t id = 0;
    char text[MEDIA_TUNNEL_TEXT];
    uint32_t now = tunnel_get_media_tunnel_state(number, &id, text, sizeof text);
    // Tunnel numbers start at 1 and the stored states at index 0, so tunnel 1 is compared with
    // slot 0.
    uint32_t &stored = phone->media_tunnel_states[number - 1];
    if (now == stored) continue;
    QZ_INFO(DEBUG_TUNNEL, "Media tunnel %i state change (%s->%s)", static_cast<int>(number),
            tunnel_media_tunnel_state_to_str(stored), tunnel_media_tunnel_state_to_str(now));
    // Every change is stored, even one to a state without a report, such as 2; otherwise it would
    // be logged again on each step.
    stored = now;
    if (now == 1) controller_pbx_report_media_tunnel_state(number, id, 1, nullptr);
    else if (now == 3) controller_pbx_report_media_tunnel_state(number, id, 2, text);
    else if (now == 4) controller_pbx_report_media_tunnel_state(number, id, 3, nullptr);
  }
}

void step_by_state() {
  switch (state) {
    case CONTROLLER_STATE_CONNECTING:
      if (networking_is_configured()) room_system_keep_alive();
      if (provisioning_get_status() == 3) lync_rs_update();
      break;
    case CONTROLLER_STATE_NO_SIGNALLING:
    case CONTROLLER_STATE_IN_SERVICE:
      lync_rs_update();
      if (controller_evsip_is_connected()) check_media_tunnels();
      break;
    case CONTROLLER_STATE_DEVICE_BUSY:
      // The busy state says nothing about signalling, so it is asked for again before the work
      // that needs it.
      if (controller_evsip_is_connected()) {
        lync_rs_update();
        check_media_tunnels();
      }
      break;
    default: break;
  }
}

}  // namespace

bool controller_create() {
  // A failure ends the sequence: controllers already created stay in place and the later ones are
  // not created.
  if (!controller_evsip_create()) return fail("Failed to create network controller");
  if (!controller_media_create()) return fail("Failed to create media controller");
  phone_media_set_devices_changed(controller_peripherals_mark_dirty);
  controller_leds_create();
  if (!controller_device_create()) return fail("Failed to create device controller");
  controller_tunnel_create();
  if (!controller_calls_create(ploop_get(), ploop_message_queue_get())) return false;
  controller_screensaver_create();
  controller_volume_create();
  controller_crestron_create();
  controller_invites_create();
  provisioning_create();
  if (!controller_heartbeat_create()) return false;
  controller_connection_create();
  controller_conference_create();
  return true;
}

void controller_update() {
  uint32_t now = compute_state();
  // compute_state never gives NONE, so the first step always counts as a change and sets the
  // keypad.
  if (now != state) {
    controller_keypad_enable(now == CONTROLLER_STATE_IN_SERVICE);
    state = now;
  }
  // Works on the state stored just above, so a new state's work starts in the same step.
  step_by_state();
  controller_media_update();
  controller_device_update();
  controller_camera_update();
  ploop_message_post_empty(PMSG_CONTROLLER_UPDATED);
}

bool controller_destroy() { return true; }

uint32_t controller_get_state() { return state; }

bool controller_received_reboot() {
  qz_time due = controller_reboot_time();
  // Without the test for -1, no pending reboot would compare as one long overdue.
  return due != -1 && time_internal_clock() >= due;
}

void controller_conference_state_update() { state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES); }

bool controller_prevent_screen_saver() {
  const model_phone_t *phone = model_get_phone();
  const model_call_t *call = phone->active_call;
  if (!call || call->evsip_state != 4) return false;
  for (int i : {MODEL_STREAM_AUDIO_RX, MODEL_STREAM_AUDIO_TX, MODEL_STREAM_VIDEO_RX})
    if (phone->streams[i].valid) return true;
  return false;
}

bool controller_prevent_power_saving() {
  const model_call_t *call = model_get_phone()->active_call;
  if (!call) return false;
  bool only = model_get_first_call() == call && !model_get_next_call(call);
  // A second call is reason enough, whatever the active call's state. A sole call counts only in
  // states 3 to 6: alone in state 2 it gives false, with another call beside it true.
  return !only || (call->evsip_state >= 3 && call->evsip_state <= 6);
}
