// The endpoint's own settings and presence: do-not-disturb, forwarding,
// status, standby, network settings, brightness, ringtone, contact order,
// the push token, guest invitations, the tests and shutting the core down.

#include <cstring>
#include <string_view>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/action/calls/action_call_common.h"
#include "phone/common/controller/controller_leds.h"
#include "phone/common/controller/controller_media_tones.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"

namespace {

constexpr uint32_t INVITE_REASON_PERSONAL = 1;
// The kinds of forwarding handed to the controller. Only FORWARD_NUMBER comes with a number; the
// other two pass nullptr in its place.
constexpr uint32_t FORWARD_VOICEMAIL = 1;
constexpr uint32_t FORWARD_MOBILE = 2;
constexpr uint32_t FORWARD_NUMBER = 3;
// This value lies inside the range 0 to PHONE_STATUS_LAST but is refused by action_set_status, so
// the accepted statuses are 0 to 3 and 5.
constexpr uint32_t PHONE_STATUS_TYPING = 4;
constexpr uint32_t PHONE_STATUS_LAST = 5;
constexpr uint64_t BRIGHTNESS_MAX = 100;
constexpr uint64_t RINGTONE_LAST = 7;
// The values stored in the model. The action's argument counts from 0, so 0 is stored as 1 and 1
// as 2.
constexpr uint32_t SORT_FIRST_LAST = 1;
constexpr uint32_t SORT_LAST_FIRST = 2;
constexpr uint32_t PORT_SPEED_LAST = 5;
// The character and byte limits here leave out the terminator; each buffer adds one element for
// it.
constexpr size_t EMAIL_CHARS = 255;
// Longer than the longest known target, "voicemail" with 9 bytes. An unknown word of up to 15
// bytes therefore gets the refusal that lists the choices, and a longer one is refused as too
// long.
constexpr size_t TARGET_BYTES = 15;
constexpr size_t FORWARD_NUMBER_CHARS = 255;
constexpr size_t TOKEN_BYTES = 255;
constexpr size_t ADDRESS_CHARS = 17;  // the longest form: a MAC address
constexpr size_t NETWORK_ERROR_SIZE = 256;

// Tests presence alone, not type or value, so an argument given as false counts as given.
bool has_arg(action *a, const char *name) {
  arbitree_node *node = nullptr;
  return arbitree_find_in_object(a->args, &node, name) == ERROR_SUCCESS;
}

// Exactly one of "on" and "off"; the value of "on" when it is the one.
bool on_or_off(action *a, bool *on) {
  bool has_on = has_arg(a, "on");
  // The two flags are equal when both arguments are given or both are missing, so one comparison
  // catches both mistakes.
  if (has_on == has_arg(a, "off")) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "must specify exactly one of on or off");
    return false;
  }
  *on = false;
  // With only "off" given the result is false and the value of "off" is not read: {"off":false}
  // still means off. A mistyped "on" makes the whole check fail with the error left by the reader.
  return !has_on || action_arg_boolean(a, "on", on) == ERROR_SUCCESS;
}

// A required integer no larger than last, compared unsigned.
bool small_value(action *a, const char *name, uint64_t last, const char *refusal, uint32_t *out) {
  int64_t value = 0;
  if (action_arg_integer(a, name, &value) != ERROR_SUCCESS) return false;
  // The unsigned view also rejects negatives: -1 becomes 18446744073709551615, which is above
  // every limit used here.
  if (static_cast<uint64_t>(value) > last) {
    // The refusal is passed as an argument and not as the format, so a percent sign in it would be
    // printed as it stands.
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", refusal);
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

error_code action_invite(action *a) {
  qz_wchar email[EMAIL_CHARS + 1];
  // The size for action_arg_string32 is counted in elements, unlike the byte size given to
  // action_arg_string, so sizeof would be the wrong measure here.
  if (action_arg_string32(a, "email", email, EMAIL_CHARS + 1) != ERROR_SUCCESS) return ERROR_SUCCESS;
  return action_call_sent(a, controller_pbx_invite_guest(email, INVITE_REASON_PERSONAL));
}

error_code action_do_not_disturb(action *a) {
  // A toggle is resolved against the phone's present flag: with dnd set it sends the off request,
  // with dnd clear the on request. An explicit off is sent whatever the flag says, and what
  // remains is sent as on.
  int32_t button = 0;
  if (action_arg_button(a, &button) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // The phone's flag follows the service's report, not this request.
  bool off = button == ACTION_BUTTON_OFF || (button == ACTION_BUTTON_TOGGLE && model_get_phone()->dnd);
  return action_call_sent(a, off ? controller_pbx_dnd_off() : controller_pbx_dnd_on());
}

error_code action_forward_calls(action *a) {
  bool off = false;
  error_code err = action_arg_boolean(a, "off", &off);
  // "off" is optional: when it is absent the target decides, but another failure in reading it,
  // such as a wrong type, ends the action with that error.
  if (err != ERROR_SUCCESS && !action_arg_absent(a, err)) return ERROR_SUCCESS;
  // A true "off" wins before the target is read, so {"off":true,"target":"voicemail"} disables
  // forwarding.
  if (off) return action_call_sent(a, controller_pbx_disable_call_forwarding());
  char target[TARGET_BYTES + 1];
  if (action_arg_string(a, "target", target, sizeof target) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // The view makes the comparisons below compare text; on the bare array they would compare
  // addresses.
  std::string_view t = target;
  if (t == "off") return action_call_sent(a, controller_pbx_disable_call_forwarding());
  if (t == "voicemail") return action_call_sent(a, controller_pbx_enable_call_forwarding(FORWARD_VOICEMAIL, nullptr));
  if (t == "mobile") return action_call_sent(a, controller_pbx_enable_call_forwarding(FORWARD_MOBILE, nullptr));
  // The number is read for this target only, so the other targets neither need it nor look at it.
  if (t == "number") {
    qz_wchar number[FORWARD_NUMBER_CHARS + 1];
    if (action_arg_string32(a, "number", number, FORWARD_NUMBER_CHARS + 1) != ERROR_SUCCESS) return ERROR_SUCCESS;
    return action_call_sent(a, controller_pbx_enable_call_forwarding(FORWARD_NUMBER, number));
  }
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "target must be voicemail, mobile, number or off");
  return ERROR_SUCCESS;
}

error_code action_set_notification_token(action *a) {
  char token[TOKEN_BYTES + 1];
  if (action_arg_string(a, "token", token, sizeof token) != ERROR_SUCCESS) return ERROR_SUCCESS;
  const auto *bytes = reinterpret_cast<const uint8_t *>(token);
  // The length leaves out the terminator, so only the token's own bytes are stored and sent.
  size_t length = strlen(token);
  // Stored before the request goes out, so the model holds the new token even if sending fails.
  model_set_apns_token(bytes, length);
  return action_call_sent(a, controller_pbx_send_apns_token(bytes, length));
}

error_code action_set_status(action *a) {
  int64_t value = 0;
  if (action_arg_integer(a, "status", &value) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // Tested before the range because 4 would pass it; the caller is pointed to the action that
  // handles typing instead.
  if (value == PHONE_STATUS_TYPING) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "PHONE_STATUS_IM_TYPING: use im_set_typing");
    return ERROR_SUCCESS;
  }
  // Negatives fall out here too, and the message prints the unsigned form: -1 is reported as
  // 18446744073709551615.
  if (static_cast<uint64_t>(value) > PHONE_STATUS_LAST) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid status %llu",
                     static_cast<unsigned long long>(value));
    return ERROR_SUCCESS;
  }
  uint32_t status = static_cast<uint32_t>(value);
  // The result is held back until the model is updated, as returning at once on a failed send
  // would lose the status.
  bool sent = controller_pbx_set_status(status);
  // Kept even unsent: the next HELLO reports it.
  model_phone_t *phone = model_get_phone();
  // Only the push depends on a change. Going from 1 to 3 pushes the account state; asking for 3
  // again sends the request once more but pushes nothing.
  if (phone->user_status != status) {
    phone->user_status = status;
    state_update_push_by_type(STATE_TYPE_ACCOUNT);
  }
  return action_call_sent(a, sent);
}

error_code action_standby(action *a) {
  bool on = false;
  // The flag is written only after a valid choice, so a refused action leaves the earlier request
  // in place.
  if (on_or_off(a, &on)) model_get_phone()->standby_request = on;
  return ERROR_SUCCESS;
}

error_code action_tv_standby(action *a) {
  bool on = false;
  if (on_or_off(a, &on)) model_get_phone()->tv_standby_request = on;
  return ERROR_SUCCESS;
}

error_code action_dnd_timed(action *a) {
  int64_t end = 0;
  // The end time is required. When the controller returns false, also because it sent nothing, the
  // caller gets the communication failure.
  if (action_arg_integer(a, "end", &end) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // A service before 0.15 takes no end time: nothing is sent.
  return action_call_sent(a, controller_pbx_dnd_timed(static_cast<uint64_t>(end)));
}

// Takes no arguments and does not look at the phone's flag, so it sends the off request even when
// the flag is already clear.
error_code action_dnd_off(action *a) { return action_call_sent(a, controller_pbx_dnd_off()); }

// An optional address: absent, too long or mistyped counts as absent.
const qz_wchar *address_arg(action *a, const char *name, qz_wchar *buffer) {
  // The returned pointer is the caller's own buffer, which must outlive every use of the result.
  if (action_arg_string32(a, name, buffer, ADDRESS_CHARS + 1) == ERROR_SUCCESS) return buffer;
  // Clears the error left by the failed read; otherwise an omitted optional address would turn the
  // whole action into a refusal.
  action_set_error(a, 0, nullptr);
  return nullptr;
}

void optional_flag(action *a, const char *name, bool *value) {
  // Callers fill the value with the current setting first, so an absent argument keeps it.
  if (action_arg_boolean(a, name, value) != ERROR_SUCCESS) action_set_error(a, 0, nullptr);
}

// A port speed outside 0 to 5 keeps the current one.
uint32_t port_speed(action *a, const char *name, uint32_t current) {
  int64_t value = 0;
  if (action_arg_integer(a, name, &value) != ERROR_SUCCESS) {
    action_set_error(a, 0, nullptr);
    return current;
  }
  // Out of range is not an error: 9 or -1 returns the current speed, while 5 is still accepted.
  return static_cast<uint64_t>(value) <= PORT_SPEED_LAST ? static_cast<uint32_t>(value) : current;
}

error_code action_network_options(action *a) {
  // This refers to the live settings, so the flags and speeds are copied to locals before anything
  // is changed. Arguments left out then go back in with their current values, or as nullptr for
  // the addresses.
  const model_local_settings_t &now = model_get_phone()->local;
  bool dhcp = now.dhcp != 0, auto_discovery = now.auto_discovery != 0;
  optional_flag(a, "dhcp_enabled", &dhcp);
  optional_flag(a, "auto_discovery", &auto_discovery);
  uint32_t net_speed = port_speed(a, "net_port_speed", now.net_port_speed);
  uint32_t pc_speed = port_speed(a, "pc_port_speed", now.pc_port_speed);
  // One buffer for each address, because address_arg returns pointers into them and all five are
  // needed together in the call below.
  qz_wchar ip[ADDRESS_CHARS + 1], netmask[ADDRESS_CHARS + 1], gateway[ADDRESS_CHARS + 1],
      nameserver[ADDRESS_CHARS + 1], provisioning[ADDRESS_CHARS + 1];
  const qz_wchar *ip_arg = address_arg(a, "ip", ip);
  const qz_wchar *netmask_arg = address_arg(a, "netmask", netmask);
  const qz_wchar *gateway_arg = address_arg(a, "gateway", gateway);
  const qz_wchar *nameserver_arg = address_arg(a, "nameserver", nameserver);
  const qz_wchar *provisioning_arg = address_arg(a, "provisioning_ip", provisioning);
  // The provisioning address in a MAC's form names the room-system adapter.
  const qz_wchar *mac_arg = nullptr;
  if (provisioning_arg && model_settings_zel_mac_valid(provisioning_arg)) {
    mac_arg = provisioning_arg;
    provisioning_arg = nullptr;
  }
  char error[NETWORK_ERROR_SIZE];
  // A false result has two meanings. With text in error the settings were refused and the text
  // becomes the reply; with empty text nothing changed, so there is neither an error nor a
  // restart. The text is read after every false result, so model_settings_set_network must have
  // written it by then.
  if (model_settings_set_network(dhcp, auto_discovery, ip_arg, netmask_arg, gateway_arg, nameserver_arg,
                                 provisioning_arg, mac_arg, net_speed, pc_speed, error, sizeof error)) {
    networking_restart();
    model_settings_save_to_mmc();
  } else if (error[0]) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", error);
  }
  return ERROR_SUCCESS;
}

error_code action_brightness(action *a) {
  uint32_t value = 0;
  if (!small_value(a, "brightness", BRIGHTNESS_MAX, "brightness must be between 0 and 100", &value)) {
    return ERROR_SUCCESS;
  }
  model_get_phone()->pushed.brightness = value;
  controller_leds_set_backlight_brightness(value);
  // Brightness only schedules its save, whereas ringtone and contact order save at once.
  model_settings_schedule_save_to_pbx();
  state_update_push_by_type(STATE_TYPE_OPTIONS);
  return ERROR_SUCCESS;
}

error_code action_ringtone(action *a) {
  uint32_t value = 0;
  if (!small_value(a, "ringtone", RINGTONE_LAST, "ringtone not known", &value)) return ERROR_SUCCESS;
  // The model is set before the save and the push, so that both find the new ringtone in it.
  model_get_phone()->pushed.ringtone = value;
  model_settings_save_to_pbx();
  state_update_push_by_type(STATE_TYPE_OPTIONS);
  return ERROR_SUCCESS;
}

error_code action_ringtone_preview(action *a) {
  uint32_t value = 0;
  // Plays the ringtone without touching the stored choice, so nothing is saved or pushed.
  if (small_value(a, "ringtone", RINGTONE_LAST, "ringtone not known", &value)) {
    controller_media_play_ringtone_once(value);
  }
  return ERROR_SUCCESS;
}

error_code action_contact_sort(action *a) {
  uint32_t value = 0;
  // The limit is 1, so only 0 and 1 pass and the two-way choice below covers every accepted value.
  if (!small_value(a, "sort", 1, "contact sort order not known", &value)) return ERROR_SUCCESS;
  model_get_phone()->pushed.directory_contact_order = value == 0 ? SORT_FIRST_LAST : SORT_LAST_FIRST;
  model_settings_save_to_pbx();
  state_update_push_by_type(STATE_TYPE_OPTIONS);
  return ERROR_SUCCESS;
}

error_code action_bandwidth_test(action *) {
  // The outcome of the test request is not looked at, so the action ends the same way whether or
  // not it went out.
  controller_pbx_start_bandwidth_test();
  return ERROR_SUCCESS;
}

error_code action_play_test_tone(action *a) {
  bool on = false;
  if (!on_or_off(a, &on)) return ERROR_SUCCESS;
  if (on) {
    controller_media_play_test_tone();
  } else {
    // Stops whichever local tone is playing, so it also ends a ringtone preview.
    controller_media_stop_local_tone();
  }
  return ERROR_SUCCESS;
}

error_code action_shutdown(action *a) {
  // Answered first: the core ends at the loop's next step.
  action_finish(a);
  ploop_message_post_empty(PMSG_SHUTDOWN);
  return ERROR_SUCCESS;
}

error_code action_open_contacts(action *) {
  controller_pbx_open_contact_list();
  return ERROR_SUCCESS;
}

// The feature column differs between related actions: do_not_disturb belongs to the endpoint
// feature, while dnd_timed and dnd_off belong to the full one.
action_handler action_endpoint_handlers[] = {
    {nullptr, "invite", action_invite, ACTION_FEATURE_INVITE, nullptr},
    {nullptr, "do_not_disturb", action_do_not_disturb, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "forward_calls", action_forward_calls, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "set_status", action_set_status, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "standby", action_standby, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "tv_standby", action_tv_standby, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "set_notification_token", action_set_notification_token, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "dnd_timed", action_dnd_timed, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "dnd_off", action_dnd_off, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "network_options", action_network_options, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "brightness", action_brightness, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "ringtone", action_ringtone, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "ringtone_preview", action_ringtone_preview, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "contact_sort", action_contact_sort, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "bandwidth_test", action_bandwidth_test, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "play_test_tone", action_play_test_tone, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "shutdown", action_shutdown, ACTION_FEATURE_FULL, nullptr},
};

// A table of its own, registered below as a separate family under the room-system feature.
action_handler action_open_contacts_handlers[] = {
    {nullptr, "open_contacts", action_open_contacts, ACTION_FEATURE_ROOM_SYSTEM, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(endpoint, action_endpoint_handlers)
ACTION_REGISTER_FAMILY(open_contacts, action_open_contacts_handlers)
