// The call actions: dial in its seven ways, keypad, answer, ignore, reject,
// hold, resume, hang-up, transfer and the call type. Each finishes at once.

#include <cstring>
#include <initializer_list>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/action/calls/action_call_common.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/controller/controller_calls.h"
#include "phone/common/controller/controller_media_tones.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/im/im_model.h"

namespace {

constexpr uint32_t PHONE_INTERNAL = 2837;  // the number kind of a meeting's dial number
constexpr uint32_t CONTACT_TYPE_DIALSTRING = 15;
constexpr uint32_t CONTACT_TYPE_IM_MEMBER = 20;
constexpr size_t USER_UID_TEXT = 128;
// Without the terminator; the buffers in action_dial add one element for it.
constexpr size_t DIAL_STRING_BYTES = 320;
constexpr size_t KEYPAD_DIGITS = 255;

// Tells whether an argument can be used and otherwise clears the error its read left, so that
// action_dial can try the next way. An argument of the wrong type is therefore passed over like a
// missing one.
bool present(error_code err, action *a) {
  if (err == ERROR_SUCCESS) return true;
  action_set_error(a, 0, nullptr);
  return false;
}

// A 64-bit argument that the request carries in 32 bits.
bool fits_u32(action *a, const char *name, int64_t value, uint32_t *out) {
  // Checked before the cast, which would wrap: 4294967296 would become 0 and name a different
  // entry.
  if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s out of range", name);
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// Missing and unreadable alike name the argument as missing.
bool member_arg(action *a, const char *name, int64_t *value) {
  if (action_arg_integer(a, name, value) == ERROR_SUCCESS) return true;
  action_set_error(a, ACTION_ERROR_MISSING_ARGUMENT, "%s", name);
  return false;
}

// The call the core holds for a dial until the service's own record of it
// replaces it is named by whom it dials, as the lists name them: its window
// says whom it calls from the start.
void name_pending_call(uint32_t local_id, const im_member *member, const qz_wchar *number) {
  // A local_id of 0 stands for no local call. Without a member or a non-empty number there is
  // nothing to show, and the call is left as it is.
  model_call_t *call = local_id ? model_find_local_call(local_id) : nullptr;
  if (!call || (!member && !(number && number[0]))) return;
  model_participant_t *p = model_new_participant(call, 0);
  if (!p) return;
  if (number) qz_wcsncpy(p->number, number, MODEL_TEXT_LEN - 1);
  if (member) {
    // Room for MODEL_TEXT_LEN characters of up to four bytes each. A longer name is not copied,
    // which leaves plain, and so the shown name, empty.
    char plain[MODEL_TEXT_LEN * 4] = {};
    if (member->name && strlen(member->name) < sizeof plain) controller_strip_bold_markers(member->name, plain);
    // A name that cannot be converted is shown as empty rather than half converted.
    if (qz_mbstowcs(p->name, plain, MODEL_TEXT_LEN) < 0) p->name[0] = 0;
    // Ends the text even when the conversion filled the whole array.
    p->name[MODEL_TEXT_LEN - 1] = 0;
    p->has_user_uid = member->has_user_uid;
    memcpy(p->user_uid, member->user_uid, sizeof p->user_uid);
    const qz_avatar &avatar = member->avatar;
    // The participant gets its own copy, so it does not depend on how long the conversation keeps
    // its string. If the allocation fails, the avatar simply has no initials.
    char *initials = nullptr;
    if (avatar.initials) {
      size_t n = strlen(avatar.initials);
      initials = static_cast<char *>(small_alloc(n + 1));
      if (initials) memcpy(initials, avatar.initials, n + 1);
    }
    p->avatar = {.entity_type = avatar.type, .colour = avatar.colour, .initials = initials,
                 .uploaded = avatar.custom != 0, .type = avatar.custom_type, .sequence = avatar.version};
    p->has_avatar = 1;
  }
  // Comes after the last field is set, so that the checksum covers the name, number and avatar
  // just written.
  model_participant_update_checksum(p);
  state_update_push_by_type(STATE_TYPE_CALLS);
}

// Null when the model has no such conversation; name_pending_call then leaves the call unnamed,
// while the dial itself goes ahead.
const im_member *conversation_member(uint64_t convid, uint32_t index) {
  im_conversation *conversation = im_model_find_conversation(im_model_get(), convid);
  return conversation ? im_conversation_find_member(conversation, index) : nullptr;
}

// "convid" and "member_index" of the action's current argument object.
error_code dial_member(action *a, uint32_t call_type) {
  uint64_t convid = 0;
  int64_t member = 0;
  // Here as in the other handlers, a refused request is reported through the action's error while
  // the function still returns ERROR_SUCCESS.
  if (action_arg_id(a, "convid", &convid) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_MISSING_ARGUMENT, "%s", "convid");
    return ERROR_SUCCESS;
  }
  if (!member_arg(a, "member_index", &member)) return ERROR_SUCCESS;
  uint32_t index = 0;
  if (!fits_u32(a, "member_index", member, &index)) return ERROR_SUCCESS;
  uint32_t local_id = 0;
  error_code err = controller_calls_dial_member(convid, index, call_type, &local_id);
  // Only a dial that succeeded has a local call to name.
  if (err == ERROR_SUCCESS) name_pending_call(local_id, conversation_member(convid, index), nullptr);
  return action_call_dial_result(a, err, local_id);
}

// A required integer of the number object that the request carries in 32 bits.
bool number_field(action *a, const char *name, const char *text, uint32_t *out) {
  int64_t value = 0;
  // Missing, unreadable, negative and too large values all give the caller's one message, such as
  // "invalid number.type".
  if (action_arg_integer(a, name, &value) != ERROR_SUCCESS || value < 0 ||
      value > static_cast<int64_t>(UINT32_MAX)) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", text);
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// A number as the contacts actions render it; read from its own object.
error_code dial_number_object(action *a, uint32_t call_type) {
  // The getters read from a->args, which action_dial has pointed at the number object for the time
  // of this call.
  uint32_t evsip_type = 0, contact_type = 0, contact_id = 0;
  if (!number_field(a, "evsip_type", "invalid number.type", &evsip_type)) return ERROR_SUCCESS;
  qz_wchar number[MODEL_TEXT_LEN] = {};
  error_code err = action_arg_string32(a, "number", number, MODEL_TEXT_LEN);
  // The text may be absent, as a conversation member or a contact is found by other fields; number
  // then stays the empty string it was initialised to. Any other failure keeps the error of the
  // read.
  if (err == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
  } else if (err != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  if (!number_field(a, "contact_type", "invalid number.contact_type", &contact_type)) return ERROR_SUCCESS;
  // "convid" and "member_index" are read from this same number object.
  if (contact_type == CONTACT_TYPE_IM_MEMBER) return dial_member(a, call_type);
  uint32_t local_id = 0;
  // A dial string, or a number without a type, is dialled by its text alone, so no contact_id is
  // asked for.
  if (contact_type == CONTACT_TYPE_DIALSTRING || evsip_type == 0) {
    err = controller_calls_dial_string(number, evsip_type, call_type, &local_id);
    if (err == ERROR_SUCCESS) name_pending_call(local_id, nullptr, number);
    return action_call_dial_result(a, err, local_id);
  }
  // Read only here, where it is needed, so the kinds handled above may leave it out.
  if (!number_field(a, "contact_id", "invalid number.contact_id", &contact_id)) return ERROR_SUCCESS;
  model_phone_number_t record;
  // Reset first, so that the fields not set below hold defined values.
  model_reset_phone_number(&record);
  record.valid = 1;
  record.type = evsip_type;
  qz_wcsncpy(record.number, number, MODEL_NUMBER_TEXT_LEN - 1);
  err = controller_calls_dial_contact(contact_type, contact_id, &record, call_type, &local_id);
  return action_call_dial_result(a, err, local_id);
}

error_code dial_scheduled_conference(action *a, int64_t value, uint32_t call_type) {
  uint32_t id = 0;
  // The value 1 does not name the conference with id 1 but the first one in the model's list.
  // Every other value is taken as an id.
  if (value == 1) {
    const model_scheduled_conference_t *next = model_get_first_scheduled_conference();
    if (!next) {
      action_set_error(a, ACTION_ERROR_INVALID_STATE, "no scheduled conference to join");
      return ERROR_SUCCESS;
    }
    id = next->id;
  } else if (!fits_u32(a, "scheduled_conference", value, &id)) {
    return ERROR_SUCCESS;
  }
  uint32_t local_id = 0;
  error_code err = controller_calls_dial_conf_id(id, call_type, &local_id);
  return action_call_dial_result(a, err, local_id);
}

// Tries the ways of naming a target in a fixed order: user_uid, favourite or favorite, recent,
// scheduled_conference, scheduled_conference_dn, then number as an object and as a string. The
// first usable one decides, and a failure in it ends the action instead of falling through to the
// next.
error_code action_dial(action *a) {
  uint32_t call_type = 0;
  // Read before the number object takes the place of a->args, since the call type belongs to the
  // outer arguments.
  if (!action_call_type(a, &call_type)) return ERROR_SUCCESS;

  char uid_text[USER_UID_TEXT];
  if (present(action_arg_string(a, "user_uid", uid_text, sizeof uid_text), a)) {
    qz_user_uid uid;
    if (qz_user_uid_from_string(&uid, uid_text) != ERROR_SUCCESS) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid user UID");
      return ERROR_SUCCESS;
    }
    return action_call_sent(a, controller_pbx_dial_uid(uid.bytes, call_type));
  }

  int64_t value = 0;
  // Both spellings are accepted; if a request carries both, "favourite" wins.
  for (const char *name : {"favourite", "favorite"}) {
    if (!present(action_arg_integer(a, name, &value), a)) continue;
    uint32_t index = 0;
    if (!fits_u32(a, name, value, &index)) return ERROR_SUCCESS;
    return action_call_sent(a, controller_pbx_dial_favourite(index, call_type));
  }

  if (present(action_arg_integer(a, "recent", &value), a)) {
    uint32_t index = 0, local_id = 0;
    if (!fits_u32(a, "recent", value, &index)) return ERROR_SUCCESS;
    error_code err = controller_calls_dial_recent(index, call_type, &local_id);
    return action_call_dial_result(a, err, local_id);
  }

  if (present(action_arg_integer(a, "scheduled_conference", &value), a)) {
    return dial_scheduled_conference(a, value, call_type);
  }

  qz_wchar dn[MODEL_TEXT_LEN];
  if (present(action_arg_string32(a, "scheduled_conference_dn", dn, MODEL_TEXT_LEN), a)) {
    uint32_t local_id = 0;
    error_code err = controller_calls_dial_string(dn, PHONE_INTERNAL, call_type, &local_id);
    return action_call_dial_result(a, err, local_id);
  }

  arbitree_node *object = nullptr;
  // A "number" given as a string fails this read, has its error cleared by present, and is read
  // again as text below.
  if (present(action_arg_object(a, "number", &object), a)) {
    arbitree_node *args = a->args;
    a->args = object;
    error_code err = dial_number_object(a, call_type);
    // Restored on success and failure alike, because dial_number_object returns to this one place.
    // Otherwise the rest of the action would go on reading from the number object.
    a->args = args;
    return err;
  }

  // Whatever this read leaves (missing, wrong type, too long) is the answer.
  char text[DIAL_STRING_BYTES + 1];
  if (action_arg_string(a, "number", text, sizeof text) != ERROR_SUCCESS) return ERROR_SUCCESS;
  qz_wchar digits[DIAL_STRING_BYTES + 1];
  // The array has as many elements as the text has bytes, which is enough because a character
  // takes at least one byte.
  if (qz_mbstowcs(digits, text, DIAL_STRING_BYTES + 1) < 0) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid number");
    return ERROR_SUCCESS;
  }
  return action_call_sent(a, controller_pbx_call_number(digits, call_type));
}

// The last recognised key wins: "12#" gives the hash key and "5a" gives the digit 5. Without a
// digit, star or hash the result is 0, which action_keypad takes as no key to report.
uint32_t keypad_key(const qz_wchar *digits) {
  uint32_t key = 0;
  for (const qz_wchar *c = digits; *c; c++) {
    if (*c >= '0' && *c <= '9') {
      // Relies on the ten digit keys having consecutive values from KEYPAD_KEY_DIGIT_0.
      key = KEYPAD_KEY_DIGIT_0 + (*c - '0');
    } else if (*c == '*') {
      key = KEYPAD_KEY_STAR;
    } else if (*c == '#') {
      key = KEYPAD_KEY_HASH;
    }
  }
  return key;
}

error_code action_keypad(action *a) {
  qz_wchar digits[KEYPAD_DIGITS + 1];
  if (action_arg_string32(a, "digits", digits, KEYPAD_DIGITS + 1) != ERROR_SUCCESS) return ERROR_SUCCESS;
  uint32_t call_type = 0;
  if (!action_call_type(a, &call_type)) return ERROR_SUCCESS;
  uint32_t key = keypad_key(digits);
  const model_call_t *active = model_get_phone()->active_call;
  // In a call the media controller sends the key as DTMF instead.
  bool in_call = active && active->evsip_state == CALL_STATE_INCALL;
  // Outside a call the whole string goes to the PBX; if that fails, the key press is not passed on
  // either.
  if (!in_call && !controller_pbx_send_digits(digits, call_type)) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
    return ERROR_SUCCESS;
  }
  if (key) controller_media_keypad_pressed(key, in_call);
  return ERROR_SUCCESS;
}

// The call type is read only once a call has been selected, so a request that fails on both
// reports the call.
error_code action_answer(action *a) {
  model_call_t *call = action_call_select(a, true);
  uint32_t call_type = 0;
  if (!call || !action_call_type(a, &call_type)) return ERROR_SUCCESS;
  // The PBX controller addresses a call by evsip_id, whereas the calls controller used by ignore,
  // reject and hang-up takes local_id. The two are not interchangeable.
  return action_call_sent(a, controller_pbx_answer_call(call->evsip_id, call_type));
}

// Ignore, reject and hang-up go through the calls controller.
error_code controller_result(action *a, error_code result) {
  // Every failure becomes the same PBX error; the controller's own code is not passed on to the
  // client.
  if (result != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return ERROR_SUCCESS;
}

error_code action_ignore(action *a) {
  model_call_t *call = action_call_select(a, true);
  return call ? controller_result(a, controller_calls_ignore(call->local_id)) : ERROR_SUCCESS;
}

error_code action_reject(action *a) {
  model_call_t *call = action_call_select(a, true);
  return call ? controller_result(a, controller_calls_reject(call->local_id)) : ERROR_SUCCESS;
}

// The braces carry the permission to test, two texts and the function to send;
// action_start_transfer uses the same helper with its own set.
error_code action_hold(action *a) {
  return action_call_when_permitted(
      a, {CALL_PERMITTED_HOLD, "active call cannot be held", "hold", controller_pbx_hold_call});
}

error_code action_resume(action *a) {
  model_call_t *call = action_call_select(a, false);
  if (!call) return ERROR_SUCCESS;
  // Looks at the call's state itself, and the error shows the state that was found.
  if (call->evsip_state != CALL_STATE_HELD) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "active call is not currently on hold [%d]",
                     static_cast<int>(call->evsip_state));
    return ERROR_SUCCESS;
  }
  return action_call_sent(a, controller_pbx_resume_call(call->evsip_id));
}

error_code action_hangup(action *a) {
  bool hide = false;
  error_code err = action_arg_boolean(a, "hide", &hide);
  // "hide" may be missing and then stays false, but an unreadable value stops the action before
  // any call is hung up.
  if (err != ERROR_SUCCESS && !action_arg_absent(a, err)) return ERROR_SUCCESS;
  model_call_t *call = action_call_select(a, false);
  return call ? controller_result(a, controller_calls_hangup(call->local_id, hide)) : ERROR_SUCCESS;
}

error_code action_dial_vvm(action *a) {
  uint32_t call_type = 0, local_id = 0;
  if (!action_call_type(a, &call_type)) return ERROR_SUCCESS;
  error_code err = controller_calls_dial_vvm(&local_id);
  return action_call_dial_result(a, err, local_id);
}

error_code action_dial_member(action *a) {
  uint32_t call_type = 0;
  if (!action_call_type(a, &call_type)) return ERROR_SUCCESS;
  return dial_member(a, call_type);
}

error_code action_dial_uri(action *a) {
  uint32_t call_type = 0, local_id = 0;
  const char *uri = nullptr;
  // The call type is checked first, so if both arguments are bad its error is the one reported.
  if (!action_call_type(a, &call_type) || action_arg_string_ref(a, "uri", &uri) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  error_code err = controller_calls_dial_uri(uri, call_type, &local_id);
  return action_call_dial_result(a, err, local_id);
}

error_code action_home(action *a) { return action_call_sent(a, controller_pbx_home()); }

// Resolves and checks both calls before touching either, so a wrong id leaves both as they were.
// Only then is the first hung up and the second answered.
error_code action_hangup_and_answer(action *a) {
  int64_t hangup_id = 0, answer_id = 0;
  if (action_arg_integer(a, "hangup", &hangup_id) != ERROR_SUCCESS ||
      action_arg_integer(a, "answer", &answer_id) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  // The request names calls by their local ids; the answer further down uses the evsip_id of the
  // call found.
  model_call_t *hangup = action_call_find_local(hangup_id);
  if (!hangup) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "callid %lld (hangup) does not match any current call",
                     static_cast<long long>(hangup_id));
    return ERROR_SUCCESS;
  }
  model_call_t *answer = action_call_find_local(answer_id);
  if (!answer) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "callid %lld (answer) does not match any current call",
                     static_cast<long long>(answer_id));
    return ERROR_SUCCESS;
  }
  // Only a ringing call can be answered; this also refuses a request that names one connected call
  // for both roles.
  if (answer->evsip_state != CALL_STATE_RINGING) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "callid %lld (answer) is not in STATE_RINGING, state = %d",
                     static_cast<long long>(answer_id), static_cast<int>(answer->evsip_state));
    return ERROR_SUCCESS;
  }
  // Checked before anything is hung up: a bad call type must not end a call.
  uint32_t call_type = 0;
  if (!action_call_type(a, &call_type)) return ERROR_SUCCESS;
  // Its result is not looked at: what the client gets is the outcome of the answer that follows.
  controller_calls_hangup(hangup->local_id, true);
  return action_call_sent(a, controller_pbx_answer_call(answer->evsip_id, call_type));
}

error_code action_start_transfer(action *a) {
  return action_call_when_permitted(
      a, {CALL_PERMITTED_TRANSFER, "active call cannot be transferred", "transfer", controller_pbx_start_transfer});
}

// Unlike the start of a transfer, this has no permission test of its own; it sends the request for
// whichever call was selected.
error_code action_complete_transfer(action *a) {
  model_call_t *call = action_call_select(a, false);
  return call ? action_call_sent(a, controller_pbx_complete_transfer(call->evsip_id)) : ERROR_SUCCESS;
}

error_code action_change_call_type(action *a) {
  model_call_t *call = action_call_select(a, false);
  uint32_t call_type = 0;
  // Both a call and a readable call type are needed before anything is sent.
  if (!call || !action_call_type(a, &call_type)) return ERROR_SUCCESS;
  return action_call_sent(a, controller_pbx_change_call_type(call->evsip_id, call_type));
}

error_code action_change_mailbox_greeting(action *a) {
  return action_call_sent(a, controller_pbx_change_mailbox_greeting());
}

// Each row ties the action name a request carries to its handler and to the access it needs:
// everyday call control under ACTION_FEATURE_CALL, both transfer steps under
// ACTION_FEATURE_TRANSFER, and the rest under ACTION_FEATURE_FULL. A handler without a row here
// cannot be reached by name.
action_handler action_call_handlers[] = {
    {nullptr, "dial", action_dial, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "keypad", action_keypad, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "answer", action_answer, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "ignore", action_ignore, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "reject", action_reject, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "hold", action_hold, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "resume", action_resume, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "hangup", action_hangup, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "dial_vvm", action_dial_vvm, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "start_transfer", action_start_transfer, ACTION_FEATURE_TRANSFER, nullptr},
    {nullptr, "complete_transfer", action_complete_transfer, ACTION_FEATURE_TRANSFER, nullptr},
    {nullptr, "dial_member", action_dial_member, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "dial_uri", action_dial_uri, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "home", action_home, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "hangup_and_answer", action_hangup_and_answer, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "change_call_type", action_change_call_type, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "change_mailbox_greeting", action_change_mailbox_greeting, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(call, action_call_handlers)
