// The "line", "calls" and "scheduled_conferences" parts: the phone model's
// calls and the snapshot's line and meetings, in the user interface's terms.

#include <cinttypes>
#include <cstring>

#include "phone/action/action_state.h"
#include "phone/action/state_calls.h"
#include "phone/action/state_offline.h"
#include "phone/action/state_parts.h"
#include "phone/action/state_text.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/model/model.h"

namespace {

// Fills the document's line, call list and meeting list from two sources: the live phone model,
// and the snapshot record that holds the line, the owner, the meetings and the clock offsets.
// render_calls hands each call that may be shown to state_render_single_call, which adds title,
// conference, redirect and participant data through the helpers above it. One error_code runs
// through every renderer: the first failure stops further additions and is returned, so a partly
// filled object can stay behind. The caller's RAW and FULL features decide which members are
// added. The mapping functions at the end turn raw states into the numbers written here.
constexpr int RAW = ACTION_FEATURE_RAW;
constexpr int FULL = ACTION_FEATURE_FULL;
// Continues the scale of state_participant_state, whose live states are 1 to 5. It can come from
// the local state or from a failed service state, whereas 7 comes from the local state alone.
constexpr int32_t STATE_ENDED = 6;
constexpr int32_t STATE_REQUESTED = 7;
constexpr uint32_t CONF_STATE_LEFT = 4;
constexpr uint32_t ROLE_PRESENTER = 2;
constexpr uint32_t ROLE_ATTENDEE = 3;
constexpr uint32_t FECC_CONTROLLABLE = 3;
constexpr uint32_t RECORD_NOTHING = 5;
constexpr uint32_t MEETING_NOW = 3;
constexpr uint32_t MEETING_NOW_QUIET = 4;
// In seconds, like the meeting start times it is compared with.
constexpr int64_t MEETING_SOON_SECS = 3600;

// Tests the same two local states for which state_call_state returns -1. Change both together, or
// calls with state -1 can reach the list.
bool shown(const model_call_t *call) {
  return call->local_state != CALL_LOCAL_STATE_WAITING_TO_PROVISION && call->local_state != CALL_LOCAL_STATE_HIDDEN;
}

// The owner's avatar from the snapshot; none unless its data is known.
error_code add_owner_avatar(arbitree_node *object, const uint8_t *uid_bytes) {
  const model_owner_t *owner = &phone_offline_state()->owner.owner;
  // Missing avatar data counts as success, so the caller goes on adding its other members.
  if (!owner->avatar_data_present) return ERROR_SUCCESS;
  // UTF-8 takes at most four bytes for a code point, hence the factor.
  char initials[MODEL_TEXT_LEN * 4];
  state_plain_text_utf8(owner->initials, initials, sizeof initials);
  return state_add_avatar(object, 0, initials, owner->colour, uid_bytes);
}

// Without a line the object lacks the five line members but is still valid, and a FULL caller can
// still get the owner's avatar, which does not depend on the line.
error_code render_line(action *a, arbitree_node *object) {
  int room = room_system_get_model();
  const phone_offline_state_record *s = phone_offline_state();
  const model_shared_line_t *line = nullptr;
  // For these two models the snapshot is no fallback: if own_line is null, no line members are
  // written, even when the snapshot has a line.
  if (room == 36 || room == 42) line = model_get_phone()->own_line;
  else if (s->line_present) line = &s->line;
  error_code err = ERROR_SUCCESS;
  if (line) {
    err = arbitree_add_integer_to_object(object, "id", line->line_key);
    if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "name", line->name);
    if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "number", line->number);
    if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "uri", line->uri);
    if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "legacy_uri", line->legacy_uri);
  }
  if (err == ERROR_SUCCESS && state_caller_has(a, FULL)) err = add_owner_avatar(object, nullptr);
  return err;
}

// Gives the phone's own user, who has no model_participant_t, the same shape as the other
// participants, so one renderer serves both. The pointers are borrowed from the call, the
// participant or the snapshot, so a view must not outlive them. render_participants fills it by
// position: a change in member order must be repeated in both initialisers there.
struct participant_view {
  uint32_t id;
  uint32_t evsip_state;
  const qz_wchar *name, *number, *label;
  bool audio_muted, video_muted;
  const uint8_t *uid;  // or null
  bool self;
  uint32_t conf_state, call_role;
};

// A null record means the phone's own user and selects the owner's avatar from the snapshot. The
// object p must already be attached to its list, as this only adds members to it.
error_code render_participant_fields(action *a, arbitree_node *p, const participant_view *v, bool conference,
                                     const model_participant_t *record) {
  error_code err = arbitree_add_integer_to_object(p, "id", v->id);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "state", state_participant_state(v->evsip_state));
  if (err == ERROR_SUCCESS) err = state_add_plain_text(p, "name", v->name);
  if (err == ERROR_SUCCESS) err = state_add_plain_text(p, "number", v->number);
  if (err == ERROR_SUCCESS) err = state_add_plain_text(p, "label", v->label);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(p, "audio_muted", v->audio_muted);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(p, "video_muted", v->video_muted);
  // RAW is tested before the FULL check returns, so a caller with RAW but not FULL still gets this
  // member.
  if (err == ERROR_SUCCESS && state_caller_has(a, RAW)) err = arbitree_add_integer_to_object(p, "evsip_state", v->evsip_state);
  if (err != ERROR_SUCCESS || !state_caller_has(a, FULL)) return err;
  // A null uid leaves the member out.
  if (v->uid) err = arbitree_add_string_to_objectf(p, "user_uid", "%p{qz_user_uid}", v->uid);
  if (err == ERROR_SUCCESS) {
    if (record) {
      const model_avatar_t *av = &record->avatar;
      // A participant without an avatar is passed on as type 0 with null initials and colour 0, so
      // stale avatar fields in the record are not used. The uid is passed either way.
      err = state_add_avatar(p, record->has_avatar ? av->type : 0, record->has_avatar ? av->initials : nullptr,
                             record->has_avatar ? av->colour : 0, v->uid);
    } else {
      err = add_owner_avatar(p, v->uid);
    }
  }
  if (err == ERROR_SUCCESS && conference) {
    err = arbitree_add_integer_to_object(p, "conf_state", v->conf_state);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(p, "call_role", v->call_role);
  }
  return err == ERROR_SUCCESS ? arbitree_add_boolean_to_object(p, "is_self", v->self) : err;
}

// For FULL callers the phone's own user is the first entry, followed by the model's participants
// in model order. Other callers get the model's participants alone, so the first entry is not the
// same person for both.
error_code render_participants(action *a, arbitree_node *call_object, model_call_t *call) {
  arbitree_node *list = nullptr;
  error_code err = arbitree_add_array_to_object(call_object, &list, "participants");
  bool conference = model_is_conference_call(call);
  if (err == ERROR_SUCCESS && state_caller_has(a, FULL)) {
    const phone_offline_state_record *s = phone_offline_state();
    const model_phone_t *phone = model_get_phone();
    // Used as the own user's name when the snapshot has no line, so the view does not point into a
    // line that is not there.
    static const qz_wchar empty[1] = {0};
    // The id and state are those of the call itself, and number and label come from the call too.
    // The mute flags are the phone's, so the own user shows the same flags in every call.
    participant_view self = {call->evsip_id,
                             call->evsip_state,
                             s->line_present ? s->line.name : empty,
                             call->number,
                             call->label,
                             phone->audio_mute != 0,
                             phone->video_mute != 0,
                             s->owner.owner.uid_valid ? s->owner.owner.uid : nullptr,
                             true,
                             call->conf_state,
                             call->call_role};
    arbitree_node *p = nullptr;
    err = arbitree_add_object_to_array(list, &p);
    if (err == ERROR_SUCCESS) err = render_participant_fields(a, p, &self, conference, nullptr);
  }
  // The error is tested before the participant, so the walk ends at the first failed entry.
  for (model_participant_t *r = model_get_first_participant(call); err == ERROR_SUCCESS && r;
       r = model_get_next_participant(call, r)) {
    participant_view v = {r->id,        r->state,          r->name, r->number, r->label, r->audio_muted != 0,
                          r->video_muted != 0, r->has_user_uid ? r->user_uid : nullptr, false, r->conf_state,
                          r->call_role};
    arbitree_node *p = nullptr;
    err = arbitree_add_object_to_array(list, &p);
    if (err == ERROR_SUCCESS) err = render_participant_fields(a, p, &v, conference, r);
  }
  return err;
}

// Tries the conference title, then the first participant's name, then the dialled text. The last
// two are for FULL callers: others get no title member when conf_title is empty. Only the first
// participant is looked at, so if that name is empty the dialled text is used even when a second
// participant has a name.
error_code render_title(action *a, arbitree_node *object, model_call_t *call) {
  if (call->conf_title[0]) return state_add_plain_text(object, "title", call->conf_title);
  if (!state_caller_has(a, FULL)) return ERROR_SUCCESS;
  model_participant_t *first = model_get_first_participant(call);
  if (first && first->name[0]) return state_add_plain_text(object, "title", first->name);
  return state_add_plain_text(object, "title", call->dialled);
}

// The id goes to every caller, the remaining members to FULL callers. all_muted is true just for a
// button value of 1; any other value gives false.
error_code render_conference(action *a, arbitree_node *object, const model_call_t *call) {
  error_code err = arbitree_add_integer_to_object(object, "conference_id", call->conference_id);
  if (err != ERROR_SUCCESS || !state_caller_has(a, FULL)) return err;
  const uint32_t *buttons = call->conference_buttons;
  err = arbitree_add_integer_to_object(object, "conference_layout", buttons[CONFERENCE_BUTTON_LAYOUT]);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "conference_lock", buttons[CONFERENCE_BUTTON_LOCK]);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "conference_control_set", call->conference_control);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "conf_state", call->conf_state);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_boolean_to_object(object, "all_muted", buttons[CONFERENCE_BUTTON_MUTE_ALL] == 1);
  return err;
}

// A call without participants gets no redirect_reason at all, while one whose first participant
// was not redirected gets 0 and no target members. Readers must allow for both.
error_code render_redirect(arbitree_node *object, model_call_t *call) {
  model_participant_t *first = model_get_first_participant(call);
  if (!first) return ERROR_SUCCESS;
  error_code err = arbitree_add_integer_to_object(object, "redirect_reason", first->redirect_reason);
  if (err != ERROR_SUCCESS || first->redirect_reason == 0) return err;
  err = state_add_plain_text(object, "target_name", first->target_name);
  if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "target_number", first->target_number);
  return err == ERROR_SUCCESS ? state_add_plain_text(object, "target_label", first->target_label) : err;
}

// Appends one object to list and fills it. It does not test shown itself, so callers must: a
// hidden call would be written with state -1.
error_code state_render_single_call(action *a, arbitree_node *list, model_call_t *call) {
  bool full = state_caller_has(a, FULL);
  int32_t state = state_call_state(call->local_state, call->evsip_state);
  arbitree_node *object = nullptr;
  error_code err = arbitree_add_object_to_array(list, &object);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "id", call->local_id);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "ignored", call->ignored != 0);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "state", state);
  // State 6 arises from four local states or from the failed range, and state_call_ended_reason
  // has a value for each, so the reason written here is never 0. A disconnected call, for example,
  // gets state 6 and reason 2.
  if (err == ERROR_SUCCESS && full && state == STATE_ENDED)
    err = arbitree_add_integer_to_object(object, "ended_reason",
                                         state_call_ended_reason(call->local_state, call->evsip_state));
  int32_t recording = state_call_recording(call->recording_state);
  // Negative means leave the member out, while 0 is a real value and is written.
  if (err == ERROR_SUCCESS && recording >= 0) err = arbitree_add_integer_to_object(object, "recording", recording);
  if (err == ERROR_SUCCESS && state_caller_has(a, RAW)) {
    err = arbitree_add_integer_to_object(object, "evsip_state", call->evsip_state);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_integer_to_object(object, "evsip_permitted_actions", call->permitted_actions);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "evsip_video_availability", call->has_video);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_integer_to_object(object, "evsip_pc_availability", call->has_screen_sharing);
  }
  if (err == ERROR_SUCCESS) err = render_title(a, object, call);
  // A decimal string holds the whole unsigned 64-bit range, including ids above the largest signed
  // value.
  if (err == ERROR_SUCCESS && full && call->has_conversation)
    err = arbitree_add_string_to_objectf(object, "conversation_id", "%" PRIu64, call->conversation_id);
  // Refers to the parent's "id" member. The parent is not tested with shown, so its id may be
  // missing from the list.
  if (err == ERROR_SUCCESS && full && call->parent)
    err = arbitree_add_integer_to_object(object, "parent", call->parent->local_id);
  // This test also accepts a call that merely has a conference id. The participants' conference
  // members depend on model_is_conference_call instead.
  if (err == ERROR_SUCCESS && state_call_is_conference(call)) err = render_conference(a, object, call);
  if (err == ERROR_SUCCESS && full) {
    err = arbitree_add_integer_to_object(object, "*evsip_id", call->evsip_id);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_integer_to_object(object, "classification", state_call_classification(call));
  }
  int64_t call_time = 0;
  // Other states keep a call_time of 0. With a start_time of 1000 and a clock at 1065 the result
  // is 65; at 998 the difference is -2 and becomes 0, as the start may lie ahead of this clock.
  if (call->evsip_state == CALL_STATE_INCALL || call->evsip_state == CALL_STATE_HELD) {
    call_time = state_clock_unix_seconds() - call->start_time;
    if (call_time < 0) call_time = 0;
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "call_time", call_time);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "start_time", call->start_time);
  // Adds the offset that state_clock_unix_seconds subtracts: a start_time of 10000 with an offset
  // of 3600 gives 13600.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "start_time_local",
                                         call->start_time + phone_offline_state()->clock_offset);
  if (err == ERROR_SUCCESS && full) err = render_redirect(object, call);
  if (err == ERROR_SUCCESS) err = render_participants(a, object, call);
  // A held call gives false even if its camera is otherwise controllable.
  if (err == ERROR_SUCCESS && full)
    err = arbitree_add_boolean_to_object(object, "remote_camera_controllable",
                                         call->has_fecc == FECC_CONTROLLABLE && !model_is_conference_call(call) &&
                                             call->evsip_state == CALL_STATE_INCALL);
  return err;
}

// Puts the active call first and the others after it in model order, so the list order can change
// when another call becomes active.
error_code render_calls(action *a, arbitree_node *object) {
  model_call_t *active = model_get_phone()->active_call;
  arbitree_node *list = nullptr;
  error_code err = arbitree_add_array_to_object(object, &list, "list");
  if (err == ERROR_SUCCESS && active && shown(active)) err = state_render_single_call(a, list, active);
  for (model_call_t *c = model_get_first_call(); err == ERROR_SUCCESS && c; c = model_get_next_call(c)) {
    // The active call was handled before the loop; without this test it would appear twice.
    if (c != active && shown(c)) err = state_render_single_call(a, list, c);
  }
  if (err != ERROR_SUCCESS) return err;
  model_call_t *first = model_get_first_call();
  if (active) return arbitree_add_integer_to_object(object, "active_call", active->local_id);
  // With no active call, just the model's first call is considered. If it is hidden, or there are
  // no calls, the member is left out.
  if (first && shown(first)) return arbitree_add_integer_to_object(object, "active_call", first->local_id);
  return ERROR_SUCCESS;
}

// One matching condition is enough. With the next midnight at 10000 and the clock at 9000, a start
// of 9999 passes as today's and 12600 passes as within the hour, while 12601 needs one of the
// three states. Starts in the past pass the first test.
bool meeting_visible(const model_scheduled_conference_t *m) {
  const phone_offline_state_record *s = phone_offline_state();
  int64_t start = m->start_time;
  int64_t next_midnight = s->midnight_next - s->clock_offset;  // as the service's Unix time
  return start < next_midnight || start <= state_clock_unix_seconds() + MEETING_SOON_SECS ||
         m->state == SCHEDULED_CONF_STATE_SOON || m->state == MEETING_NOW || m->state == MEETING_NOW_QUIET;
}

error_code render_meeting(action *a, arbitree_node *list, const model_scheduled_conference_t *m) {
  arbitree_node *object = nullptr;
  error_code err = arbitree_add_object_to_array(list, &object);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "id", m->id);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "state", m->state);
  if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "name", m->label);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "start_time", m->start_time);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "end_time", m->end_time);
  if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "dn", m->dn);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectf(object, "uid", "%p{qz_user_uid}", m->uid);
  if (err != ERROR_SUCCESS || !state_caller_has(a, FULL)) return err;
  // A flag and not a filter: meetings that are not visible stay in the list.
  err = arbitree_add_boolean_to_object(object, "visible", meeting_visible(m));
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "detail_change_sequence",
                                         controller_conference_get_detail_change_sequence(m));
  // An occurrence_id of 0 means none, and the start time takes its place: 0 with a start of 5000
  // gives 5000.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "occur_id",
                                         m->occurrence_id ? static_cast<int64_t>(m->occurrence_id) : m->start_time);
  if (err == ERROR_SUCCESS && m->conversation_id)
    err = arbitree_add_string_to_objectf(object, "conversation_id", "%" PRIu64, m->conversation_id);
  return err;
}

error_code render_scheduled_conferences(action *a, arbitree_node *object) {
  arbitree_node *list = nullptr;
  error_code err = arbitree_add_array_to_object(object, &list, "list");
  const model_scheduled_conference_t *slots = phone_offline_state()->conferences;
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < MODEL_MAX_SCHEDULED_CONFERENCES; i++) {
    // An id of 0 marks an empty slot. Slots are skipped one by one, since used ones may follow a
    // gap; with no used slot the list is empty.
    if (slots[i].id != 0) err = render_meeting(a, list, &slots[i]);
  }
  return err;
}

// The null after each renderer is where the "time" part has its poll function, so these parts have
// none. The rows are positional and must follow the member order of state_handler.
state_handler calls_parts[] = {
    {nullptr, STATE_TYPE_LINE, "line", ACTION_FEATURE_ENDPOINT, true, render_line, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_CALLS, "calls", ACTION_FEATURE_CALL, true, render_calls, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_SCHEDULED_CONFERENCES, "scheduled_conferences", ACTION_FEATURE_CALL, true,
     render_scheduled_conferences, nullptr, 0, 0, 0, false},
};

}  // namespace

// States without a case, apart from the failed ones, give 0.
int32_t state_participant_state(uint32_t evsip_state) {
  switch (evsip_state) {
    case CALL_STATE_OFFHOOK:
    case CALL_STATE_DIALING:
      return 1;
    case CALL_STATE_WAITING:
      return 2;
    case CALL_STATE_RINGING:
      return 3;
    case CALL_STATE_INCALL:
    case CALL_STATE_JOINING:
      return 4;
    case CALL_STATE_HELD:
      return 5;
    default:
      // Relies on the failed states being consecutive, from FAILEDD to FAILED_NO_MEDIA.
      return evsip_state >= CALL_STATE_FAILEDD && evsip_state <= CALL_STATE_FAILED_NO_MEDIA ? STATE_ENDED : 0;
  }
}

// The local state wins over the service's: a call ended locally gives 6 even while evsip_state is
// still CALL_STATE_INCALL, which alone would give 4.
int32_t state_call_state(uint32_t local_state, uint32_t evsip_state) {
  switch (local_state) {
    case CALL_LOCAL_STATE_WAITING_TO_PROVISION:
    case CALL_LOCAL_STATE_HIDDEN:
      return -1;
    case CALL_LOCAL_STATE_WAITING_TO_CONNECT:
    case CALL_LOCAL_STATE_REQUESTED:
      return STATE_REQUESTED;
    case CALL_LOCAL_STATE_ENDED_REMOTE:
    case CALL_LOCAL_STATE_ENDED_LOCAL:
    case CALL_LOCAL_STATE_DISCONNECTED:
    case CALL_LOCAL_STATE_NEVER_CONNECTED:
      return STATE_ENDED;
    default:
      return state_participant_state(evsip_state);
  }
}

// Looks at the local state first, so a disconnected call gives 2 whatever failure the service
// reports.
int32_t state_call_ended_reason(uint32_t local_state, uint32_t evsip_state) {
  switch (local_state) {
    case CALL_LOCAL_STATE_ENDED_REMOTE:
    case CALL_LOCAL_STATE_ENDED_LOCAL:
      return 1;
    case CALL_LOCAL_STATE_DISCONNECTED:
      return 2;
    case CALL_LOCAL_STATE_NEVER_CONNECTED:
      return 10;
    default:
      break;
  }
  // FAILEDD, FAILEDU, FAILEDB, FAILEDR, FAILEDDIS, FAILED_NO_ANSWER, FAILED_NO_MEDIA.
  static const int32_t failed[] = {4, 5, 6, 7, 3, 8, 9};
  // The bounds check keeps the index inside the table, whose seven entries must match the
  // enumeration in number and order. FAILEDD is index 0 and gives 4; FAILEDDIS is index 4 and
  // gives 3.
  if (evsip_state >= CALL_STATE_FAILEDD && evsip_state <= CALL_STATE_FAILED_NO_MEDIA)
    return failed[evsip_state - CALL_STATE_FAILEDD];
  return 0;
}

// 5 gives -1, 3 gives 2, 2 gives 1, and every other value gives 0.
int32_t state_call_recording(uint32_t has_record) {
  if (has_record == RECORD_NOTHING) return -1;
  return has_record == 3 ? 2 : has_record == 2 ? 1 : 0;
}

// A conference id other than 0 is enough by itself, whatever conf_state says, and so is a
// conf_state of 7 or more.
bool state_call_is_conference(const model_call_t *call) {
  uint32_t c = call->conf_state;
  return c == CONF_STATE_CONFERENCE || c == CONF_STATE_MUTED || c == CONF_STATE_LEFT || c > 6 ||
         call->conference_id != 0;
}

// The call's own conference is tested before its parent, so a presenter or attendee gives 4 and
// another role 1 even when there is a parent. Otherwise a conference parent gives 2, a parent in
// transfer 3, and the rest 0. Just one level of parents is examined.
int32_t state_call_classification(const model_call_t *call) {
  if (state_call_is_conference(call))
    return call->call_role == ROLE_PRESENTER || call->call_role == ROLE_ATTENDEE ? 4 : 1;
  if (!call->parent) return 0;
  if (state_call_is_conference(call->parent)) return 2;
  return call->parent->conf_state == CONF_STATE_TRANSFER ? 3 : 0;
}

STATE_REGISTER_GROUP(calls, calls_parts)
