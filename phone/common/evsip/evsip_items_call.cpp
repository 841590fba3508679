// CALL containers: one call record of the phone model brought up to date,
// with its conference buttons and its participants.
#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

// Applies one CALL container to a call record of the phone model. CALL_ID has to come first,
// because it selects the record, or creates it, that the later items write to. Each later item is
// tried against the table of plain fields and then against a switch for the items that need
// checks, lookups or a nested walk. The record is changed in place while the walk runs, so
// whatever was stored before a bad item stays stored. The summary line, the announcement of a new
// call and the push of the calls state follow once the walk is over.
enum : uint32_t {
  CALL_ID = 0x301,
  CALL_OWNER = 0x302,
  CALL_PARENT_ID = 0x303,
  CALL_LABEL = 0x304,
  CALL_NUMBER = 0x305,
  CALL_STATE = 0x306,
  CALL_CSTATE = 0x307,
  CALL_DIALLED = 0x308,
  CALL_START_TIME = 0x309,
  CALL_IGNORED = 0x30A,
  CALL_HAS_VIDEO = 0x30B,
  CALL_HAS_SCREEN_SHARING = 0x30C,
  CALL_HAS_FECC = 0x30D,
  CALL_MODE = 0x30E,
  CALL_LINE = 0x30F,
  CALL_APPEARANCE = 0x310,
  CALL_PERMITTED_ACTIONS = 0x311,
  CALL_HAS_RECORD = 0x312,
  CALL_CONFERENCE_CONTROL_SET = 0x313,
  CALL_CONFERENCE_BUTTON = 0x314,
  CALL_CONFERENCE_BUTTON_ID = 0x315,
  CALL_CONFERENCE_BUTTON_STATE = 0x316,
  CALL_TYPE = 0x317,
  CALL_PERMITTED_TYPES = 0x318,
  CALL_CONF_TITLE = 0x319,
  CALL_CONF_ID = 0x320,
  CALL_SELFVIEW_ON = 0x321,
  CALL_LAYOUT = 0x322,
  CALL_CONVERSATION_ID = 0x323,
  CALL_COMPOSITION_SEQ = 0x324,
  CALL_HAS_COMPOSITION_OVERLAY = 0x325,
  CALL_ROLE = 0x326,
  CALL_PARTICIPANT = 0x400,
  CONTACT_REQUEST_ID = 0xA00,
};

// The summary line is built in a stack buffer of this size; a longer one is cut there, which
// affects the log but not the record.
constexpr size_t CALL_LOG_SIZE = 512;

// The container is a run of pairs, a button id and then its state. The id stays selected until
// another one replaces it, so a state item applies to the last accepted id.
void parse_conf_button_state(const uint8_t *data, uint32_t length, model_call_t *call) {
  uint32_t button = 0;
  bool selected = false;
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t value;
    if (walk.key == CALL_CONFERENCE_BUTTON_ID) {
      if (!parse_uint32(walk.key, walk.value, walk.length, &value)) {
        QZ_WARN(DEBUG_EVSIP, "Bad CALL_CONFERENCE_BUTTON_ID (Len: %u)", walk.length);
      } else if (value >= CONFERENCE_BUTTON_COUNT) {
        QZ_WARN(DEBUG_EVSIP, "Invalid CALL_CONFERENCE_BUTTON_ID: %u)", value);
        // Without this, the state that follows the refused id would be written to the button
        // selected before it.
        selected = false;
      } else {
        button = value;
        selected = true;
      }
    } else if (walk.key == CALL_CONFERENCE_BUTTON_STATE) {
      // button starts at 0, which is also an acceptable id, so the separate flag is what tells "no
      // button yet" from button 0.
      if (!selected) {
        QZ_WARN(DEBUG_EVSIP, "No CALL_CONFERENCE_BUTTON_ID before CALL_CONFERENCE_BUTTON_STATE");
        continue;
      }
      if (!parse_uint32(walk.key, walk.value, walk.length, &value)) {
        QZ_WARN(DEBUG_EVSIP, "Bad CALL_CONFERENCE_BUTTON_STATE (Len: %u)", walk.length);
        continue;
      }
      // Mute-all has three states, 0 to 2. A refused state leaves the stored one as it was.
      if (button == CONFERENCE_BUTTON_MUTE_ALL && value > 2) {
        QZ_WARN(DEBUG_EVSIP, "Invalid CALL_CONFERENCE_BUTTON_STATE[CONFERENCE_BUTTON_MUTE_ALL] (%u)", value);
        continue;
      }
      // Buttons numbered below mute-all are plain on/off ones, so 2 is already refused here.
      if (button < CONFERENCE_BUTTON_MUTE_ALL && value > 1) {
        QZ_WARN(DEBUG_EVSIP, "Invalid CALL_CONFERENCE_BUTTON_STATE[%u] (%u)", button, value);
        continue;
      }
      // This check has no continue: a layout state of 4 or more that gets here is logged and still
      // stored below.
      if (button == CONFERENCE_BUTTON_LAYOUT && value >= 4)
        QZ_INFO(DEBUG_EVSIP, "Unknown CALL_CONFERENCE_BUTTON_STATE[CONFERENCE_BUTTON_LAYOUT] (%u)", value);
      // The index is within CONFERENCE_BUTTON_COUNT because button is assigned only after that
      // check.
      call->conference_buttons[button] = value;
      QZ_INFO(DEBUG_EVSIP, "CALL_CONFERENCE_BUTTON_ID=%u, CALL_CONFERENCE_BUTTON_STATE=%u", button, value);
      state_update_push_by_type(STATE_TYPE_VIDEO);
    } else {
      evsip_unexpected(walk.key, walk.length);
    }
  }
}

// An enumerated value stored whatever it is; the line names it when valid.
void enum_label(evsip_log_line *line, const char *format, const char *invalid_format, const char *enumeration,
                uint32_t value, uint32_t low, uint32_t high) {
  // Both bounds are inclusive. With bounds 1 and 5, the value 7 adds " cstate=Invalid(7)"; a
  // caller that passes no invalid_format gives its own warning instead.
  if (value >= low && value <= high) line->add(format, evsip_enum_name(enumeration, value));
  else if (invalid_format) line->add(invalid_format, value);
}

// A value valid up to high (4 never for CALL_HAS_RECORD): 0 stored otherwise.
void checked_u32(evsip_log_line *line, const char *name, const char *format, uint32_t value, bool valid,
                 uint32_t *field) {
  // The warning shows the received value, while the record and the summary line both get the
  // replacement. A CALL_HAS_RECORD of 4 is warned about as 4, then stored and shown as 0.
  if (!valid) {
    QZ_WARN(DEBUG_EVSIP, "Invalid %s=%u", name, value);
    value = 0;
  }
  *field = value;
  line->add(format, value);
}

void call_layout(model_call_t *call, uint32_t value) {
  // Indexed by the received value: 0 becomes 2, 1 becomes 4 and 2 becomes 3.
  static const uint32_t layouts[] = {2, 4, 3};
  QZ_INFO(DEBUG_EVSIP, "CALL_LAYOUT=%u", value);
  // The limit is the last index of layouts, so the two must change together. A refused value keeps
  // the current layout.
  if (value > 2) {
    QZ_WARN(DEBUG_EVSIP, "Invalid CALL_LAYOUT=%u", value);
    return;
  }
  // Both fields are set, so the requested layout agrees with the one just received.
  call->video_layout = call->requested_video_layout = layouts[value];
}

// The call's plain items.
const evsip_field call_fields[] = {
    evsip_field_of<&model_call_t::label>(CALL_LABEL, " label=\"%ls\""),
    evsip_field_of<&model_call_t::number>(CALL_NUMBER, " number=\"%ls\""),
    evsip_field_of<&model_call_t::dialled>(CALL_DIALLED, " dialled=\"%ls\""),
    evsip_field_of<&model_call_t::conf_title>(CALL_CONF_TITLE, " conf_title=\"%ls\""),
    evsip_field_of<&model_call_t::start_time>(CALL_START_TIME, " start_time=%lli"),
    evsip_flag_of<&model_call_t::ignored>(CALL_IGNORED, " ignored=%s"),
    evsip_field_of<&model_call_t::has_video>(CALL_HAS_VIDEO, " has_video=%u"),
    evsip_field_of<&model_call_t::has_screen_sharing>(CALL_HAS_SCREEN_SHARING, " has_screen_sharing=%u"),
    evsip_field_of<&model_call_t::has_fecc>(CALL_HAS_FECC, " has_fecc=%u"),
    evsip_field_of<&model_call_t::line>(CALL_LINE, " line=%u"),
    evsip_field_of<&model_call_t::appearance>(CALL_APPEARANCE, " appearance=%u"),
    evsip_field_of<&model_call_t::permitted_actions>(CALL_PERMITTED_ACTIONS, " permitted_actions=%u"),
    evsip_field_of<&model_call_t::conference_id>(CALL_CONF_ID, " conf_id=%u"),
    evsip_field_of<&model_call_t::composition_seq>(CALL_COMPOSITION_SEQ, " composition_seq=%u"),
};

// The enumerated states: stored whatever they are, named when valid.
void call_enum_item(evsip_log_line *line, model_call_t *call, uint32_t key, const uint8_t *data, uint32_t n) {
  // The values are parsed straight into the record and checked afterwards, so readers of these
  // fields must cope with numbers outside the named ranges.
  switch (key) {
    case CALL_STATE:
      if (!parse_uint32(key, data, n, &call->evsip_state)) return;
      // A state of 15, for example, is stored and warned about but does not appear on the summary
      // line.
      if (call->evsip_state < 1 || call->evsip_state > 14)
        QZ_WARN(DEBUG_EVSIP, "CALL_STATE: Invalid state (%u)", call->evsip_state);
      else enum_label(line, " state=%s", nullptr, "callStates", call->evsip_state, 1, 14);
      return;
    case CALL_CSTATE:
      if (parse_uint32(key, data, n, &call->conf_state))
        enum_label(line, " cstate=%s", " cstate=Invalid(%u)", "confStates", call->conf_state, 1, 5);
      return;
    case CALL_MODE:
      if (parse_uint32(key, data, n, &call->dialling_mode))
        enum_label(line, " mode=%s", " mode=Invalid(%u)", "diallingModes", call->dialling_mode, 0, 1);
      return;
    case CALL_ROLE:
      if (!parse_uint32(key, data, n, &call->call_role)) return;
      if (call->call_role < 1 || call->call_role > 3)
        QZ_WARN(DEBUG_EVSIP, "CALL_ROLE: Invalid state %u", call->call_role);
      else enum_label(line, " call_role=%s", nullptr, "callRoles", call->call_role, 1, 3);
      return;
    default:
      return;
  }
}

// Our own dial's request id: the placeholder call of the dial goes; a
// repeated id for this very call must not delete the record being parsed.
void call_request_id(evsip_log_line *line, model_call_t *call, uint32_t v) {
  model_call_t *placeholder = model_find_local_call(v);
  if (placeholder && placeholder != call) model_delete_local_call(v);
  // Set only after the lookup above; set earlier, the lookup for v could return this record and
  // the placeholder would remain.
  call->local_id = v;
  call->local_state = CALL_LOCAL_STATE_REQUESTED;
  line->add(" local_id=%u", v);
}

// One item of the selected call.
void call_item(evsip_log_line *line, model_call_t *call, const evsip_walk &walk, bool utf8) {
  // A listed item that was refused also ends here, so it is not reported a second time as
  // unexpected. Only keys without a row go on to the switch.
  if (evsip_item_field(call_fields, call, line, walk, utf8) != EVSIP_FIELD_UNLISTED) return;
  uint32_t key = walk.key, n = walk.length, v;
  const uint8_t *data = walk.value;
  switch (key) {
    case CALL_OWNER:
      // Parsed for the summary line alone; the record is not touched.
      if (parse_uint32(key, data, n, &v)) line->add(" owner=%u (ignored)", v);
      return;
    case CALL_PARENT_ID:
      if (!parse_uint32(key, data, n, &v)) return;
      line->add(" parent=%u", v);
      // The link is resolved at this moment and not retried here, so a parent has to be in the
      // model before its child is parsed. An unknown id replaces an earlier parent with null; 0
      // does so without a warning.
      call->parent = model_find_call(v);
      if (v != 0 && !call->parent) QZ_WARN(DEBUG_EVSIP, "CALL_PARENT_ID is for unknown call (%u)", v);
      return;
    case CALL_STATE:
    case CALL_CSTATE:
    case CALL_MODE:
    case CALL_ROLE:
      call_enum_item(line, call, key, data, n);
      return;
    case CALL_HAS_RECORD:
      // Accepts 0, 1, 2, 3, 5 and 6.
      if (parse_uint32(key, data, n, &v))
        checked_u32(line, "CALL_HAS_RECORD", " has_record=%u", v, v <= 6 && v != 4, &call->recording_state);
      return;
    case CALL_CONFERENCE_CONTROL_SET:
      if (parse_uint32(key, data, n, &v))
        checked_u32(line, "CALL_CONFERENCE_CONTROL_SET", " conference_control_set=%u", v, v <= 5,
                    &call->conference_control);
      return;
    case CALL_SELFVIEW_ON:
      if (!parse_uint32(key, data, n, &v)) return;
      if (v > 1) {
        QZ_WARN(DEBUG_EVSIP, "Invalid CALL_SELFVIEW_ON=%u", v);
      } else if (v != call->selfview) {
        // Reached only for a real change, so a repeated value does not trigger another video
        // update.
        call->selfview = v;
        state_update_push_by_type(STATE_TYPE_VIDEO);
      }
      // Shows what the record holds, not what was received: after a refused 2 it is the old
      // setting.
      line->add(" video_show_selfview=%u", call->selfview);
      return;
    case CALL_LAYOUT:
      if (parse_uint32(key, data, n, &v)) call_layout(call, v);
      return;
    case CALL_CONVERSATION_ID: {
      uint64_t id;
      if (!parse_uint64(key, data, n, &id)) return;
      call->conversation_id = id;
      // An id of 0 means no conversation, so receiving it clears the flag again.
      call->has_conversation = id != 0;
      line->add(" conversation_id=%llu", static_cast<unsigned long long>(id));
      return;
    }
    case CALL_HAS_COMPOSITION_OVERLAY: {
      bool b;
      if (!parse_qz_bool(key, data, n, &b)) return;
      call->has_composition_overlay = b;
      line->add(" has_composition_overlay=%d", b ? 1 : 0);
      return;
    }
    case CALL_TYPE:
      // Known keys that are not used get their own case so that they do not end in the
      // unexpected-value warning.
      evsip_ignoring("CALL_TYPE", key, n);
      return;
    case CALL_PERMITTED_TYPES:
      evsip_ignoring("CALL_PERMITTED_TYPES", key, n);
      return;
    case CONTACT_REQUEST_ID:
      if (parse_uint32(key, data, n, &v)) call_request_id(line, call, v);
      return;
    case CALL_CONFERENCE_BUTTON:
      // The nested container is walked by its own handler, which writes into the same call record.
      parse_conf_button_state(data, n, call);
      return;
    case CALL_PARTICIPANT:
      parse_participant(data, n, call, utf8);
      return;
    default:
      evsip_unexpected(key, n);
      return;
  }
}

}  // namespace

// A container without a usable CALL_ID changes no record, yet its line is still logged and the
// calls state is still pushed.
void parse_call(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[CALL_LOG_SIZE];
  evsip_log_line line(buffer, sizeof buffer, "CALL:");
  model_call_t *call = nullptr;
  uint32_t pbx_id = 0;
  bool created = false;
  evsip_walk walk(data, length);
  while (walk.next()) {
    if (walk.key == CALL_ID) {
      if (call) {
        // The first id stays in force, and the items after the second one still go to the first
        // call.
        QZ_WARN(DEBUG_EVSIP, "Multiple CALL_ID received within CALL");
        continue;
      }
      // After an unreadable id call is still null, so the items that follow are dropped until a
      // valid CALL_ID arrives.
      if (!parse_uint32(walk.key, walk.value, walk.length, &pbx_id)) continue;
      line.add(" id=%u", pbx_id);
      call = model_find_call(pbx_id);
      // A known call keeps its fields; only those whose items are present get overwritten.
      if (call) continue;
      // Calls that ended remotely give their slots back before a new one is
      // taken, so that a full pool does not refuse the new call.
      controller_calls_cleanup_ended();
      call = model_new_call(pbx_id);
      if (!call) {
        // The rest of the container is abandoned, since there is no record to hold it. The push
        // still happens because the cleanup may already have changed the list of calls.
        QZ_INFO(DEBUG_EVSIP, "%s: Failed to create a new call", line.text);
        state_update_push_by_type(STATE_TYPE_CALLS);
        return;
      }
      line.add(" (NEW)");
      created = true;
      continue;
    }
    if (!call) {
      // Items ahead of the id are dropped, not kept for later.
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid CALL_ID", walk.key);
      continue;
    }
    call_item(&line, call, walk, ctx->evsip_utf8);
  }
  // A nested container that ran past the call is noted on the line.
  if (!walk.exact() && (walk.key == CALL_CONFERENCE_BUTTON || walk.key == CALL_PARTICIPANT) && call &&
      walk.value && walk.extra() > 0)
    line.add(walk.key == CALL_PARTICIPANT ? " CALL_PARTITICIPANT size is invalid (%u, msg_length=%u)"
                                          : " CALL_CONFERENCE_BUTTON size is invalid (%u, msg_length=%u)",
             walk.length, length);
  line.log();
  // Announced after the walk, so the new record already holds its items. pbx_id is still the
  // created call's id, because a further CALL_ID is not parsed once a call is selected.
  if (created) controller_calls_pushed(pbx_id);
  // A wrong length is only reported; items applied before the walk broke off are not undone.
  if (!walk.exact()) evsip_invalid_length("CALL", length, walk.extra());
  state_update_push_by_type(STATE_TYPE_CALLS);
}
