// Requests that act on a call, its participants and the phone's own state.
#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"
#include "phone/common/model/model_calls.h"

namespace {

// Keys and actions are separate number spaces that share values: 769 is both KEY_CALL_ID and
// DND_ON, and 513 is both KEY_LINE_ID and NEWCALL. Both are plain uint32_t, so the compiler does
// not notice one used in place of the other.
constexpr uint32_t KEY_CALL_ID = 769;
constexpr uint32_t KEY_CALL_P_ID = 1025;
constexpr uint32_t KEY_CALL_TYPE = 791;
constexpr uint32_t KEY_CALL_CONFERENCE_BUTTON_ID = 789;
constexpr uint32_t KEY_CALL_CONFERENCE_BUTTON_STATE = 790;
constexpr uint32_t KEY_CALL_LAYOUT = 802;
constexpr uint32_t KEY_HANDSET_STATE = 268;
constexpr uint32_t KEY_HEADSET_STATE = 272;
constexpr uint32_t KEY_LINE_ID = 513;
constexpr uint32_t KEY_LINE_KEY_APPEARANCE = 519;
constexpr uint32_t KEY_PHONE_DND_END_TIME = 317;
constexpr uint32_t KEY_PHONE_FORWARDING_STATE = 261;
constexpr uint32_t KEY_PHONE_FORWARDING_NUMBER = 262;
constexpr uint32_t FORWARDING_OFF = 0;
// The one forwarding state that carries a number; controller_pbx_enable_call_forwarding compares
// against it.
constexpr uint32_t FORWARDING_NUMBER = 3;

// Unscoped on purpose of use: the values convert to the uint32_t action parameter of the helpers
// below without a cast.
enum : uint32_t {
  ANSWER = 512,
  NEWCALL = 513,
  HOME = 514,
  AUDIO_MUTE = 516,
  VIDEO_MUTE = 517,
  UPDATE_HANDSET = 518,
  UPDATE_HEADSET = 522,
  SET_CALL_TYPE = 529,
  SET_CALL_LAYOUT = 530,
  DND_OFF = 768,
  DND_ON = 769,
  SELECT_LINE = 773,
  IGNORECALL = 775,
  HOLD = 776,
  RESUME = 777,
  ENDCALL = 778,
  REJECT = 779,
  SET_CALL_FORWARDING = 780,
  SELFVIEW_ON = 791,
  SELFVIEW_OFF = 792,
  STARTCONF = 1024,
  CANCELCONF = 1025,
  ADD_PARTICIPANT = 1026,
  CONFERENCE = 1027,
  CONFERENCE_BUTTON = 1028,
  MUTE_PARTICIPANT = 1152,
  UNMUTE_PARTICIPANT = 1153,
  KICK = 1154,
  MAKE_PRESENTER = 1155,
  UNMAKE_PRESENTER = 1156,
  STARTTRANS = 1280,
  TRANSFER = 1281,
  MEDIA_SHARE_SCREEN_START = 1792,
  MEDIA_SHARE_SCREEN_STOP = 1793,
  MEDIA_RECORD_START = 1798,
  MEDIA_RECORD_STOP = 1799,
};

// Serves the actions that need nothing but a call id. The result of pbx_send_items goes back
// unchanged, so callers learn whether the send succeeded, not whether the call changed state.
bool per_call(uint32_t action, uint32_t call) {
  pbx_item items[] = {{KEY_CALL_ID, call}};
  return pbx_send_items(action, items);
}

// The call comes before the participant in both the parameters and the items. Both are uint32_t,
// so swapped arguments still compile.
bool with_participant(uint32_t action, uint32_t call, uint32_t participant) {
  pbx_item items[] = {{KEY_CALL_ID, call}, {KEY_CALL_P_ID, participant}};
  return pbx_send_items(action, items);
}

bool with_call_type(uint32_t action, uint32_t call, uint32_t call_type) {
  pbx_item items[] = {{KEY_CALL_ID, call}, {KEY_CALL_TYPE, call_type}};
  return pbx_send_items(action, items);
}

// The mapping loses information: 4 and 6 both become 1, and every value other than 3, 4 and 6
// becomes 0. The caller's layout cannot be recovered from the result, so
// controller_pbx_set_call_layout records the original value instead.
uint32_t server_layout(uint32_t video_layout) {
  switch (video_layout) {
    case 3: return 2;
    case 4: return 1;
    case 6: return 1;
    default: return 0;
  }
}

}  // namespace

bool controller_pbx_reject_call(uint32_t call) { return per_call(REJECT, call); }
bool controller_pbx_add_participant(uint32_t call) { return per_call(ADD_PARTICIPANT, call); }
bool controller_pbx_end_call(uint32_t call) { return per_call(ENDCALL, call); }
bool controller_pbx_create_conference(uint32_t call) { return per_call(STARTCONF, call); }
bool controller_pbx_cancel_conference(uint32_t call) { return per_call(CANCELCONF, call); }
bool controller_pbx_add_to_conference(uint32_t call) { return per_call(CONFERENCE, call); }
bool controller_pbx_start_transfer(uint32_t call) { return per_call(STARTTRANS, call); }
bool controller_pbx_complete_transfer(uint32_t call) { return per_call(TRANSFER, call); }
bool controller_pbx_hold_call(uint32_t call) { return per_call(HOLD, call); }
bool controller_pbx_resume_call(uint32_t call) { return per_call(RESUME, call); }
bool controller_pbx_ignore_call(uint32_t call) { return per_call(IGNORECALL, call); }
bool controller_pbx_start_screen_sharing(uint32_t call) { return per_call(MEDIA_SHARE_SCREEN_START, call); }
bool controller_pbx_stop_screen_sharing(uint32_t call) { return per_call(MEDIA_SHARE_SCREEN_STOP, call); }

bool controller_pbx_start_recording(uint32_t call) {
  QZ_INFO(DEBUG_EVSIP, "Sending ACTION_MEDIA_RECORD_START");
  return per_call(MEDIA_RECORD_START, call);
}

bool controller_pbx_stop_recording(uint32_t call) {
  QZ_INFO(DEBUG_EVSIP, "Sending ACTION_MEDIA_RECORD_STOP");
  return per_call(MEDIA_RECORD_STOP, call);
}

// Unlike the other single-call requests above, answering also states the call type to answer with.
bool controller_pbx_answer_call(uint32_t call, uint32_t call_type) { return with_call_type(ANSWER, call, call_type); }

bool controller_pbx_change_call_type(uint32_t call, uint32_t call_type) {
  return with_call_type(SET_CALL_TYPE, call, call_type);
}

bool controller_pbx_mute_participant(uint32_t call, uint32_t participant) {
  return with_participant(MUTE_PARTICIPANT, call, participant);
}

bool controller_pbx_unmute_participant(uint32_t call, uint32_t participant) {
  return with_participant(UNMUTE_PARTICIPANT, call, participant);
}

bool controller_pbx_make_presenter(uint32_t call, uint32_t participant) {
  return with_participant(MAKE_PRESENTER, call, participant);
}

bool controller_pbx_unmake_presenter(uint32_t call, uint32_t participant) {
  return with_participant(UNMAKE_PRESENTER, call, participant);
}

bool controller_pbx_kick_participant(uint32_t call, uint32_t participant) {
  return with_participant(KICK, call, participant);
}

// The parameter named action is not the request's action: it travels as the button state, while
// the request itself is CONFERENCE_BUTTON.
bool controller_pbx_conference_control_button_action(uint32_t call, uint32_t button, uint32_t action) {
  QZ_INFO(DEBUG_EVSIP, "Sending ACTION_CONFERENCE_BUTTON");
  pbx_item items[] = {
      {KEY_CALL_ID, call}, {KEY_CALL_CONFERENCE_BUTTON_ID, button}, {KEY_CALL_CONFERENCE_BUTTON_STATE, action}};
  return pbx_send_items(CONFERENCE_BUTTON, items);
}

// On and off are two different actions rather than one action with a state item, so the flag picks
// the action and the request holds just the call id.
bool controller_pbx_set_selfview(uint32_t call, bool on) {
  QZ_INFO(DEBUG_EVSIP, "Sending ACTION_SELFVIEW_%s", on ? "ON" : "OFF");
  return per_call(on ? SELFVIEW_ON : SELFVIEW_OFF, call);
}

// The local record is optional: without one the request is still sent, and only the bookkeeping is
// skipped. With video_layout 6 on a new enough PBX, the request carries 1 and the record keeps 6.
bool controller_pbx_set_call_layout(uint32_t call, uint32_t video_layout) {
  model_call_t *record = model_find_call(call);
  if (!pbx_version_at_least_0_15()) {
    // An older PBX has no layout request: the call just keeps it.
    if (record) {
      // With no request to wait for, both layout fields change at once and the caller gets true
      // although nothing was sent.
      record->layout_mode = video_layout;
      record->values2[0] = video_layout;
    }
    return true;
  }
  uint32_t value = server_layout(video_layout);
  QZ_INFO(DEBUG_EVSIP, "Sending ACTION_SET_CALL_LAYOUT=%u, based on video_layout=%u", value, video_layout);
  pbx_item items[] = {{KEY_CALL_ID, call}, {KEY_CALL_LAYOUT, value}};
  bool sent = pbx_send_items(SET_CALL_LAYOUT, items);
  // The record changes only after a successful send, so a failed one leaves the previous layout in
  // place. This path leaves layout_mode alone, unlike the older-PBX path.
  if (sent && record) record->values2[0] = video_layout;
  return sent;
}

bool controller_pbx_new_call() { return pbx_send_empty(NEWCALL); }
bool controller_pbx_home() { return pbx_send_empty(HOME); }
// The server toggles the mute.
bool controller_pbx_audio_mute() { return pbx_send_empty(AUDIO_MUTE); }
// Carries neither a call id nor a wanted state, just like the audio request.
bool controller_pbx_video_mute() { return pbx_send_empty(VIDEO_MUTE); }
// The caller supplies the action number, and the send result is dropped, so a failure is not
// reported.
void controller_pbx_send_offhook_action(uint32_t action) { pbx_send_empty(action); }

bool controller_pbx_update_handset(uint32_t state) {
  pbx_item items[] = {{KEY_HANDSET_STATE, state}};
  return pbx_send_items(UPDATE_HANDSET, items);
}

bool controller_pbx_update_headset(uint32_t state) {
  pbx_item items[] = {{KEY_HEADSET_STATE, state}};
  return pbx_send_items(UPDATE_HEADSET, items);
}

// The line and its appearance travel together; no call id is involved.
bool controller_pbx_select_line(uint32_t line, uint32_t appearance) {
  pbx_item items[] = {{KEY_LINE_ID, line}, {KEY_LINE_KEY_APPEARANCE, appearance}};
  return pbx_send_items(SELECT_LINE, items);
}

bool controller_pbx_dnd_on() { return pbx_send_empty(DND_ON); }
bool controller_pbx_dnd_off() { return pbx_send_empty(DND_OFF); }

// Uses the same DND_ON action as controller_pbx_dnd_on and differs by the added 64-bit end time.
// On an older PBX it returns false and sends nothing, where controller_pbx_set_call_layout would
// return true, so callers need a fallback for false.
bool controller_pbx_dnd_timed(uint64_t end_time) {
  if (!pbx_version_at_least_0_15()) return false;
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DND_ON);
  pbx_u64(&r, KEY_PHONE_DND_END_TIME, end_time);
  return pbx_send(&r);
}

bool controller_pbx_enable_call_forwarding(uint32_t state, const qz_wchar *number) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, SET_CALL_FORWARDING);
  pbx_u32(&r, KEY_PHONE_FORWARDING_STATE, state);
  // The number is read only for state 3. With any other state it is ignored and may be null.
  if (state == FORWARDING_NUMBER) pbx_string(&r, KEY_PHONE_FORWARDING_NUMBER, number);
  return pbx_send(&r);
}

// Sends the state alone, with no number, the same content that the enable function would build for
// state 0.
bool controller_pbx_disable_call_forwarding() {
  pbx_item items[] = {{KEY_PHONE_FORWARDING_STATE, FORWARDING_OFF}};
  return pbx_send_items(SET_CALL_FORWARDING, items);
}
