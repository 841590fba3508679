// The core's side of the attached video device: finding the link, the reset
// and HELLO, the error path and the states' entry actions.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/controller/device/controller_device_internal.h"
#include "phone/common/controller/device/options/controller_device_options.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/media/phone_media.h"
#include "phone/net/http/http.h"

// Holds the state machine's state and its single deadline, which the states share: whoever enters
// a state that waits must set the deadline anew.
device_adjuncts adjuncts;
device_fw fw;
// While false, error_step() keeps putting the error off, and an error still waiting for its status
// is taken back.
bool can_show_error_message = true;

namespace {

constexpr uint32_t STATUS_NORMAL = 1;
constexpr uint32_t STATUS_UNAVAILABLE = 2;

qz_time now() { return time_internal_clock(); }

void retry_in(qz_dur d) { adjuncts.deadline = now() + d; }

// A deadline of 0 counts as due at once, which DEVICE_REQUIRES_RESET uses for its first attempt.
bool due() { return now() >= adjuncts.deadline; }

// The states after which the phone's status may have to go back to normal. next_device_state()
// tests the state being left against this list.
bool in_firmware_or_error(uint32_t state) {
  switch (state) {
    case DEVICE_NEEDS_NEW_FW:
    case DEVICE_NEW_FW_WAITING_FOR_PBX:
    case DEVICE_OBTAINING_FW:
    case DEVICE_SENDING_FW:
    case DEVICE_ERROR:
    case DEVICE_ERROR_WAITING_FOR_PBX:
    case DEVICE_ERROR_MSG:
    case DEVICE_DELAY_DOWNLOAD:
      return true;
    default:
      return false;
  }
}

// A narrower list: an error that strikes in one of these goes straight to the error message, and
// these are the states for which a status is reported.
bool downloading_or_showing(uint32_t state) {
  return state == DEVICE_OBTAINING_FW || state == DEVICE_SENDING_FW || state == DEVICE_ERROR_MSG ||
         state == DEVICE_DELAY_DOWNLOAD;
}

// Does nothing without a signalling connection. If the status can't be sent over an existing one,
// networking is restarted.
void revert_phone_status() {
  if (controller_evsip_is_connected() && !controller_pbx_set_status(STATUS_NORMAL)) {
    QZ_WARN(DEBUG_PHONE, "Failed to revert phone status");
    networking_restart();
  }
}

pcomms *link() { return phone_pcomms_context(); }

void start_connect_attempt() {
  if (pcomms *pc = link()) pcomms_connect(pc, 0);
}

// Clears what is known of the device. The detach report and the check for type 14 read
// effective_type, so both must come before it is set to 0.
void disconnected() {
  controller_device_record *r = controller_device_get_record();
  model_phone_t *phone = model_get_phone();
  http_request_cancel();
  QZ_INFO(DEBUG_PHONE, "%s is disconnected", device_type_name(adjuncts.main_device.effective_type));
  if (controller_device_attached_reported()) {
    controller_pbx_detach_device(static_cast<uint32_t>(adjuncts.main_device.effective_type));
    controller_device_set_attached_reported(false);
  }
  phone->attached_device = 0;
  model_set_adjunct_pc_status(0);
  r->pc_input_count = 0;
  controller_device_sent_reset();
  if (adjuncts.ombrel == 14 || adjuncts.main_device.effective_type == 14) networking_restart();
  adjuncts.link = DEVICE_LINK_NONE;
  adjuncts.main_device.effective_type = 0;
  adjuncts.aa.effective_type = 0;
  state_update_push_by_type(STATE_TYPE_VIDEO);
  state_update_push_by_type(STATE_TYPE_VERSION);
}

int remote_debug_source(uint32_t device_class) {
  // Indexed by class minus one: class 4 gives 3 and class 7 gives 4. Classes outside 1 to 7 give
  // 0, the same as class 3.
  static const int sources[] = {1, 2, 0, 3, 5, 6, 4};
  return device_class >= 1 && device_class <= 7 ? sources[device_class - 1] : 0;
}

// False when the machine went to NOT_CONNECTED.
bool check_link() {
  if (adjuncts.link != DEVICE_LINK_PCOMMS) {
    // The serial and USB-FTDI recovery links never connect here.
    next_device_state(DEVICE_NOT_CONNECTED);
    return false;
  }
  phone_pcomms_update();
  if (!phone_pcomms_is_connected()) {
    next_device_state(DEVICE_NOT_CONNECTED);
    return false;
  }
  // Takes at most one debug frame per update, so a talkative device can't hold up the state
  // machine.
  uint8_t frame[PCOMMS_FRAME_SIZE];
  if (device_recv_channel(5, frame) == ERROR_SUCCESS && device_frame_sane(frame))
    logging_remote_device_debug(remote_debug_source(model_get_phone()->attached_device),
                                frame + PCOMMS_FRAME_HEADER_SIZE, device_frame_length(frame));
  return true;
}

// Waits for the signalling connection and for any firmware retry time still ahead, then asks for a
// link on each update until there is one.
void not_connected_step() {
  if (!controller_evsip_is_connected()) return;
  if (fw.valid && fw.next_retry != 0 && now() < fw.next_retry) return;
  phone_pcomms_update();
  if (!phone_pcomms_is_connected()) {
    start_connect_attempt();
    return;
  }
  adjuncts.link = DEVICE_LINK_PCOMMS;
  // The transport keeps what an earlier peer sent; an answer of that peer
  // must not pass for the new device's HELLO or ping answer.
  uint8_t frame[PCOMMS_FRAME_SIZE];
  // Channel 0 is where device_recv_frame() reads the HELLO. Both channels are read until they give
  // an error, which includes having nothing left.
  for (int channel : {0, 6})
    while (device_recv_channel(channel, frame) == ERROR_SUCCESS) {
    }
  next_device_state(DEVICE_REQUIRES_RESET);
}

void requires_reset_step() {
  if (!due()) return;
  const char *text = adjuncts.adjunct_adjunct_loop ? "AA_RESET" : "VM_RESET";
  if (device_send(DEVICE_FRAME_TEXT, text, strlen(text), true)) {
    // After a reset that went out, the deadline becomes the time limit for the HELLO; entering
    // DEVICE_UNIDENTIFIED leaves it alone.
    retry_in(qz_dur_from_secs(5));
    next_device_state(DEVICE_UNIDENTIFIED);
  } else {
    retry_in(qz_dur_from_secs(1));
  }
}

// Checks the time limit before it reads, so a HELLO still unread after 5 s counts as missing.
// ERROR_TRY_AGAIN means nothing has come yet, and the state stays.
void unidentified_step() {
  if (due()) {
    QZ_WARN(DEBUG_PHONE, "Timed out waiting for hello message");
    next_device_state(DEVICE_ERROR);
    return;
  }
  error_code err = device_recv_frame();
  if (err == ERROR_TRY_AGAIN) return;
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "%s failed (%i)", "pcomms_frame_recv_ext", static_cast<int>(err));
    next_device_state(DEVICE_ERROR);
    return;
  }
  device_hello *hello = device_current_hello();
  if (!device_hello_parse(device_frame_payload(fw.frame), device_frame_length(fw.frame), hello)) {
    next_device_state(DEVICE_ERROR);
    return;
  }
  hello->effective_type = static_cast<int32_t>(hello->type);
  if (!adjuncts.adjunct_adjunct_loop) {
    // Taken from the type the device gave, before the override below, so an overridden type
    // doesn't change the capabilities.
    device_caps_for_type(hello->effective_type, &adjuncts.caps, &adjuncts.caps2);
    if (opt_device_type != 0) {
      QZ_INFO(DEBUG_PHONE, "Override device type with device=%d", static_cast<int>(opt_device_type));
      hello->effective_type = opt_device_type;
    }
  }
  if (hello->effective_type == 0 || device_firmware_kind(hello->effective_type) == nullptr) {
    // With no firmware kind for this type, the installed version is recorded as the required one
    // and the firmware states are skipped.
    hello->required_firmware = hello->firmware;
    hello->required_revision = hello->revision;
    next_device_state(DEVICE_CONNECTED);
  } else {
    next_device_state(DEVICE_OBTAINING_FW_REQUIREMENTS);
  }
}

void error_step() {
  if (!can_show_error_message) {
    // Renewed on each update while messages are held back, so the error comes up to 2 s after they
    // are allowed again.
    retry_in(qz_dur_from_secs(2));
    return;
  }
  if (!due()) return;
  if (controller_pbx_set_status(STATUS_UNAVAILABLE))
    next_device_state(DEVICE_ERROR_WAITING_FOR_PBX);
  else
    retry_in(qz_dur_from_ms(500));
}

// The message phase starts once the model shows the unavailable status, not when it was asked for.
// If messages are held back meanwhile, the status is reverted and the machine returns to
// DEVICE_ERROR.
void error_waiting_step() {
  if (can_show_error_message) {
    if (model_get_phone()->phone_status == STATUS_UNAVAILABLE) {
      retry_in(qz_dur_from_ms(7500));
      next_device_state(DEVICE_ERROR_MSG);
    }
    return;
  }
  revert_phone_status();
  next_device_state(DEVICE_ERROR);
}

}  // namespace

device_hello *device_current_hello() {
  return adjuncts.adjunct_adjunct_loop ? &adjuncts.aa : &adjuncts.main_device;
}

// The length comes from the device and its field can hold more than a frame does, so it is checked
// before the payload is used.
bool device_frame_sane(const uint8_t *frame) {
  size_t length = device_frame_length(frame);
  if (length <= PCOMMS_FRAME_DATA_SIZE) return true;
  QZ_WARN(DEBUG_PHONE, "Dropped a frame of type %u with length %zu", frame[4], length);
  return false;
}

// Builds a whole frame and sends it. An oversized payload gives ERROR_INVALID_ARGUMENT and isn't
// sent; result, when given, receives the error code on success too.
bool device_send(uint8_t type, const void *payload, size_t length, bool non_blocking, error_code *result) {
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, type, 255};
  error_code err = ERROR_INVALID_ARGUMENT;
  if (length <= PCOMMS_FRAME_DATA_SIZE) {
    // The length is stored low byte first: 300 becomes 44 and 1.
    frame[6] = static_cast<uint8_t>(length);
    frame[7] = static_cast<uint8_t>(length >> 8);
    if (length) memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, payload, length);
    pcomms *pc = link();
    err = pc ? pcomms_send(pc, frame, non_blocking ? 0 : -1) : ERROR_NOT_CONNECTED;
  }
  if (result) *result = err;
  if (err == ERROR_SUCCESS) return true;
  // Without a link there is nobody to tell.
  if (!(non_blocking && err == ERROR_TRY_AGAIN) && link())
    QZ_WARN(DEBUG_PHONE, "%s failed (%i)", "pcomms_frame_send_ext", static_cast<int>(err));
  return false;
}

bool controller_device_send_frame(uint8_t type, const void *payload, size_t length, error_code *result) {
  return device_send(type, payload, length, true, result);
}

// Skips frames with a bad length until a good one or an error comes. Having no link looks like
// having no frame, so callers just go on waiting.
error_code device_recv_channel(int channel, uint8_t *frame) {
  pcomms *pc = link();
  if (!pc) return ERROR_TRY_AGAIN;
  for (;;) {
    error_code err = pcomms_recv(pc, frame, channel, 0);
    if (err != ERROR_SUCCESS || device_frame_sane(frame)) return err;
  }
}

// The frame stays in fw.frame, where the HELLO is parsed, until the next receive writes over it.
error_code device_recv_frame() { return device_recv_channel(0, fw.frame); }

void device_disconnect_link() { phone_pcomms_disconnect(); }

// Changes the state and runs its entry actions. DEVICE_ERROR is redirected first: from
// DEVICE_SENDING_FW it becomes DEVICE_ERROR_MSG for 7.5 s, while from DEVICE_UNIDENTIFIED it stays
// and is due at once.
void next_device_state(device_state state) {
  device_state old = adjuncts.state;
  if (state == DEVICE_ERROR) {
    http_request_cancel();
    if (downloading_or_showing(old)) {
      retry_in(qz_dur_from_ms(7500));
      state = DEVICE_ERROR_MSG;
    } else {
      adjuncts.deadline = now();
    }
  }
  QZ_INFO(DEBUG_TEST, "%s -> %s", device_state_name(old), device_state_name(state));
  // Set before the entry actions because controller_device_report_attached_device() returns early
  // unless the state is already DEVICE_CONNECTED.
  adjuncts.state = state;
  switch (state) {
    case DEVICE_NOT_CONNECTED:
      adjuncts.aa_connected = false;
      // Makes device_current_hello() mean the main device again before the next device is
      // identified.
      adjuncts.adjunct_adjunct_loop = false;
      start_connect_attempt();
      if (in_firmware_or_error(old)) revert_phone_status();
      disconnected();
      break;
    case DEVICE_EXPECTING_DISCONNECT:
      if (in_firmware_or_error(old)) revert_phone_status();
      break;
    case DEVICE_REQUIRES_RESET:
      adjuncts.deadline = 0;
      device_current_hello()->effective_type = DEVICE_TYPE_UNIDENTIFIED;
      break;
    case DEVICE_CONNECTED:
      if (in_firmware_or_error(old)) revert_phone_status();
      device_connected_enter();
      if (controller_evsip_is_connected()) controller_device_report_attached_device();
      break;
    default:
      break;
  }
}

bool controller_device_create() {
  adjuncts = {};
  adjuncts.state = DEVICE_NOT_CONNECTED;
  error_code err = phone_pcomms_create();
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "phone_pcomms_create failed() with %i", static_cast<int>(err));
    return false;
  }
  return true;
}

// Runs one step per call. DEVICE_NOT_CONNECTED skips the link check, which would otherwise enter
// that state again on each update. When the check fails, the entry actions have already run and no
// step follows.
void controller_device_update() {
  if (adjuncts.state != DEVICE_NOT_CONNECTED && !check_link()) return;
  switch (adjuncts.state) {
    case DEVICE_NOT_CONNECTED:
      not_connected_step();
      break;
    case DEVICE_REQUIRES_RESET:
      requires_reset_step();
      break;
    case DEVICE_UNIDENTIFIED:
      unidentified_step();
      break;
    case DEVICE_CONNECTED:
      device_connected_step();
      break;
    case DEVICE_ERROR:
      error_step();
      break;
    case DEVICE_ERROR_WAITING_FOR_PBX:
      error_waiting_step();
      break;
    case DEVICE_ERROR_MSG:
      // Just drops the link; the next update's check_link() notices and moves to
      // DEVICE_NOT_CONNECTED.
      if (due()) device_disconnect_link();
      break;
    default:
      device_firmware_step();
  }
}

void controller_device_report_attached_device() {
  if (adjuncts.state != DEVICE_CONNECTED) return;
  const device_hello *m = &adjuncts.main_device;
  controller_pbx_attach_device(static_cast<uint32_t>(m->effective_type), m->required_firmware,
                               controller_device_get_record()->screens, adjuncts.caps, adjuncts.caps2);
  if (adjuncts.aa_connected) controller_pbx_attach_audio_device(static_cast<uint32_t>(adjuncts.aa.effective_type));
  // Tells disconnected() that there is an attachment to take back.
  controller_device_set_attached_reported(true);
}

// Answers 0 outside downloads and error messages. The kind of link is looked at first, then the
// adjunct loop, and the device type last, so type 18 gives 6 only on a link of the other kinds
// without the loop.
uint32_t controller_device_get_status() {
  if (!downloading_or_showing(adjuncts.state)) return 0;
  if (adjuncts.link == DEVICE_LINK_SERIAL) return 1;
  if (adjuncts.link == DEVICE_LINK_USB_FTDI) return 5;
  if (adjuncts.adjunct_adjunct_loop) return 4;
  switch (adjuncts.main_device.effective_type) {
    case 14:
    case 32:
      return 3;
    case 18:
      return 6;
    case 28:
      return 7;
    default:
      return 2;
  }
}

uint32_t controller_device_get_state() { return adjuncts.state; }

uint32_t controller_device_get_progress(uint32_t *percent) {
  *percent = adjuncts.state == DEVICE_SENDING_FW && fw.valid && fw.total ? static_cast<uint32_t>(fw.sent * 100 / fw.total)
                                                                          : 0;
  return adjuncts.state;
}

void controller_device_prevent_error_messages(bool flag) { can_show_error_message = !flag; }

int controller_device_enable_ombrel(bool enable) {
  phone_pcomms_disconnect();
  int result = phone_pcomms_vmrs_switch();
  // When already unconnected, asking for a new link is enough; from another state the transition
  // also reports the detach and clears the old device.
  if (adjuncts.state == DEVICE_NOT_CONNECTED)
    start_connect_attempt();
  else
    next_device_state(DEVICE_NOT_CONNECTED);
  // Set after the transition so that disconnected() still sees the previous value, on which its
  // networking restart depends. A failed switch leaves it at 0.
  adjuncts.ombrel = enable && result == 0 ? 14 : 0;
  return result;
}
