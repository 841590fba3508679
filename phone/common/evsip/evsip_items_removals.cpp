// Removals of what the service described before, and the camera presets.
#include "base/qzc/debug/debug.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

// Takes lines, participants, calls, media streams, tunnels, scheduled conferences and camera
// presets away at the service's request, and fills in camera presets. evsip_remove_item checks an
// item's length against a table before reading its words, then calls the matching helper or
// controller. evsip_camera_item handles the camera keys; for a preset container, one walk selects
// a preset by index and a nested walk fills its positions. Preset changes are made in place in the
// phone model, so an abandoned container leaves behind what was already written. Preset 0 is the
// default one: completing or removing it also sends the default preset on.
enum : uint32_t {
  KEY_CAMERA_PRESET = 0x680,
  KEY_CAMERA_PRESET_INDEX = 0x681,
  KEY_CAMERA_PRESET_NAME = 0x682,
  KEY_CAMERA_GO_TO_PRESET = 0x683,
  KEY_CAMERA_ACTIVE_INDEX = 0x684,
  KEY_CAMERA_POSITION = 0x690,
  KEY_CAMERA_POSITION_REQ_ID = 0x691,
  KEY_CAMERA_POSITION_INDEX = 0x692,
  KEY_CAMERA_POSITION_PAN = 0x693,
  KEY_CAMERA_POSITION_TILT = 0x694,
  KEY_CAMERA_POSITION_ZOOM = 0x695,
  KEY_REMOVE_LINE = 0x700,
  KEY_REMOVE_PARTICIPANT = 0x701,
  KEY_REMOVE_CALL = 0x702,
  KEY_REMOVE_MEDIA_STREAM = 0x703,
  KEY_REMOVE_MEDIA_TUNNEL = 0x706,
  KEY_REMOVE_SCHEDULED_CONF = 0x707,
  KEY_REMOVE_CAMERA_PRESET = 0x708,
};

struct removal {
  uint32_t key;
  const char *name;
  // The exact payload size in bytes, four for each u32: 4 is one id, 8 is two words and 12 is
  // three.
  uint32_t length;
};

// Removing a camera preset is not listed, since evsip_remove_item handles that key before it
// searches here.
const removal removals[] = {
    {KEY_REMOVE_LINE, "REMOVE_LINE", 8},           {KEY_REMOVE_PARTICIPANT, "REMOVE_PARTICIPANT", 8},
    {KEY_REMOVE_CALL, "REMOVE_CALL", 4},           {KEY_REMOVE_MEDIA_STREAM, "REMOVE_MEDIA_STREAM", 12},
    {KEY_REMOVE_MEDIA_TUNNEL, "REMOVE_MEDIA_TUNNEL", 4}, {KEY_REMOVE_SCHEDULED_CONF, "REMOVE_SCHEDULED_CONF", 4},
};

void remove_line(uint32_t id, int32_t appearance) {
  QZ_INFO(DEBUG_EVSIP, "REMOVE_LINE: id=%u, appearance=%i", id, appearance);
  model_phone_t *phone = model_get_phone();
  // A line is identified by key and appearance together, so both must match. The phone's own
  // pointer is dropped before the delete below, so it does not go on naming a line that is being
  // removed.
  if (phone->own_line && phone->own_line->line_key == id &&
      phone->own_line->appearance == static_cast<uint32_t>(appearance))
    phone->own_line = nullptr;
  model_delete_shared_line(id, static_cast<uint32_t>(appearance));
  state_update_push_by_type(STATE_TYPE_LINE);
}

// The service never learns the ids the phone gives its streams: it names
// a stream by the device that holds it (0, the phone itself), its media
// type and its direction, as it set the stream up.
void remove_media_stream(uint32_t id, uint32_t type, int32_t direction) {
  QZ_INFO(DEBUG_EVSIP, "REMOVE_MEDIA_STREAM: id=%u, type=%u, dir=%i", id, type, direction);
  media_stream_t *stream = model_find_media_stream(id, type, static_cast<uint32_t>(direction));
  if (!stream) {
    QZ_WARN(DEBUG_EVSIP, "(id, type, direction) is not a valid tuple");
    return;
  }
  // A stream that is already invalid is left untouched, so a repeated removal does not set
  // prev_valid.
  if (!stream->valid) {
    QZ_WARN(DEBUG_EVSIP, "Media stream wasn't valid");
    return;
  }
  // The stream is only marked: it stays in the model, with prev_valid recording that it was valid
  // until now.
  stream->valid = 0;
  stream->prev_valid = 1;
}

void remove_scheduled_conference(uint32_t id) {
  QZ_INFO(DEBUG_EVSIP, "REMOVE_SCHEDULED_CONF: %u", id);
  // 0 names no conference: the slots use it for "free".
  if (id == 0) {
    QZ_WARN(DEBUG_EVSIP, "REMOVE_SCHEDULED_CONF 0 is not a conference id");
    return;
  }
  // Looked up before the delete because the conversation id has to be read from the entry while it
  // still exists. A conversation id of 0 means there is nothing to invalidate.
  model_scheduled_conference_t *conference = model_find_scheduled_conference(id);
  if (conference && conference->conversation_id) state_update_im_invalidate(conference->conversation_id);
  model_delete_scheduled_conference(id);
  state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES);
}

// Guards each use of a received number as an index into camera_presets. The highest index accepted
// is MODEL_CAMERA_PRESETS - 1.
bool preset_index_valid(uint32_t index) {
  if (index < MODEL_CAMERA_PRESETS) return true;
  QZ_WARN(DEBUG_EVSIP, "Invalid camera preset index: %u", index);
  return false;
}

void remove_camera_preset(uint32_t index) {
  QZ_INFO(DEBUG_EVSIP, "REMOVE_CAMERA_PRESET: %u", index);
  if (!preset_index_valid(index)) return;
  // Only the flag is cleared; the name and positions stay in the slot until a new container
  // selects it.
  model_get_phone()->camera_presets[index].valid = 0;
  if (index == 0) controller_camera_send_default_preset();
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

// One CAMERA_POSITION of a preset; false abandons the preset container.
bool parse_camera_position(model_camera_preset_t *preset, const uint8_t *data, uint32_t length) {
  // Null until a CAMERA_POSITION_INDEX has been accepted. Axis values go to the position selected
  // last, so one container can describe several, each index followed by its axes.
  model_camera_position_t *position = nullptr;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    static const char *const axes[] = {"PAN", "TILT", "ZOOM"};
    uint32_t v;
    if (it.key == KEY_CAMERA_POSITION_INDEX) {
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      // Checked before v is used as an array index. An index out of range gives up the whole
      // preset, not just this position.
      if (v >= MODEL_CAMERA_POSITIONS) {
        QZ_WARN(DEBUG_EVSIP, "Invalid CAMERA_POSITION_INDEX: %u", v);
        return false;
      }
      position = &preset->positions[v];
      // Valid as soon as it is selected, before any axis arrives. An axis the container leaves out
      // keeps the value the slot held before.
      position->valid = 1;
      QZ_INFO(DEBUG_EVSIP, "CAMERA_POSITION_INDEX: %d", static_cast<int>(v));
    } else if (it.key >= KEY_CAMERA_POSITION_PAN && it.key <= KEY_CAMERA_POSITION_ZOOM) {
      // Relies on the pan, tilt and zoom keys being consecutive and in the order of axes: 0x694 -
      // 0x693 is 1, which gives "TILT".
      const char *axis = axes[it.key - KEY_CAMERA_POSITION_PAN];
      if (!position) {
        QZ_WARN(DEBUG_EVSIP, "No CAMERA_POSITION_INDEX before CAMERA_POSITION_%s", axis);
        return false;
      }
      int32_t value;
      if (!parse_int32(it.key, it.value, it.length, &value)) continue;
      int32_t *field = it.key == KEY_CAMERA_POSITION_PAN    ? &position->pan
                       : it.key == KEY_CAMERA_POSITION_TILT ? &position->tilt
                                                            : &position->zoom;
      *field = value;
      QZ_INFO(DEBUG_EVSIP, it.key == KEY_CAMERA_POSITION_PAN    ? "pan: %d"
                           : it.key == KEY_CAMERA_POSITION_TILT ? "tilt: %d"
                                                                : "zoom: %d",
              value);
    } else {
      // An unknown item is reported and passed over here, whereas in the enclosing preset
      // container it ends the walk.
      evsip_unexpected(it.key, it.length);
    }
  }
  return true;
}

// The walk of a preset container; false when it was abandoned.
bool walk_camera_preset(const uint8_t *data, uint32_t length, bool utf8, int *selected) {
  model_camera_preset_t *preset = nullptr;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  qz_wchar scratch[MODEL_TEXT_LEN];
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    // Names the items that write to the selected preset, and is null for the others. The check
    // below then keeps the cases in the switch from using a null preset.
    const char *needs = it.key == KEY_CAMERA_PRESET_NAME     ? "CAMERA_PRESET_NAME"
                        : it.key == KEY_CAMERA_ACTIVE_INDEX ? "CAMERA_ACTIVE_INDEX"
                        : it.key == KEY_CAMERA_POSITION     ? "CAMERA_POSITION"
                                                            : nullptr;
    if (needs && !preset) {
      QZ_WARN(DEBUG_EVSIP, "No CAMERA_PRESET_INDEX before %s", needs);
      return false;
    }
    switch (it.key) {
      case KEY_CAMERA_PRESET_INDEX:
        // This continue belongs to the while loop, so an index that does not parse is skipped and
        // the walk goes on.
        if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
        if (!preset_index_valid(v)) return false;
        *selected = static_cast<int>(v);
        // Selecting a preset resets it: the active index returns to 0 and the old positions become
        // invalid, so only positions named after this item count. The old name stays unless a new
        // one follows.
        preset = &model_get_phone()->camera_presets[v];
        preset->valid = 1;
        preset->active_index = 0;
        for (auto &p : preset->positions) p.valid = 0;
        QZ_INFO(DEBUG_EVSIP, "CAMERA_PRESET_INDEX: %d", static_cast<int>(v));
        break;
      case KEY_CAMERA_PRESET_NAME:
        if (parse_string(it.key, preset->name, MODEL_TEXT_LEN, it.value, it.length, utf8))
          QZ_INFO(DEBUG_EVSIP, "CAMERA_PRESET_NAME: %ls", evsip_log_text(preset->name, scratch, MODEL_TEXT_LEN));
        break;
      case KEY_CAMERA_ACTIVE_INDEX:
        if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
        // Refused before it is stored, so active_index always stays within the positions array
        // here.
        if (v >= MODEL_CAMERA_POSITIONS) {
          QZ_WARN(DEBUG_EVSIP, "Invalid CAMERA_ACTIVE_INDEX: %u", v);
          return false;
        }
        preset->active_index = v;
        QZ_INFO(DEBUG_EVSIP, "CAMERA_ACTIVE_INDEX: %d", static_cast<int>(v));
        break;
      case KEY_CAMERA_POSITION:
        if (!parse_camera_position(preset, it.value, it.length)) return false;
        break;
      default:
        evsip_unexpected(it.key, it.length);
        return false;
    }
  }
  // Leftover bytes that do not form a whole item count as an abandoned walk, so the default preset
  // is not sent for them.
  return at == end;
}

}  // namespace

void parse_camera_preset(const uint8_t *data, uint32_t length, bool utf8) {
  // Starts at -1 so that a container without an index is not mistaken for one about preset 0. The
  // video push below is unconditional, because even an abandoned walk may have changed the model.
  int selected = -1;
  if (walk_camera_preset(data, length, utf8, &selected) && selected == 0) controller_camera_send_default_preset();
  state_update_push_by_type(STATE_TYPE_VIDEO);
}

void evsip_camera_item(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  uint32_t v;
  // The preset container is taken out first because it holds nested items, while the remaining
  // keys carry a single u32.
  if (key == KEY_CAMERA_PRESET) return parse_camera_preset(data, length, ctx->evsip_utf8);
  if (!parse_uint32(key, data, length, &v)) return;
  if (key == KEY_CAMERA_GO_TO_PRESET) {
    QZ_INFO(DEBUG_EVSIP, "CAMERA_GO_TO_PRESET: %u", v);
    if (preset_index_valid(v)) controller_camera_goto_preset(v);
  } else {
    // Reached for any key but the two tested above, so the caller must send only
    // CAMERA_POSITION_REQ_ID this way.
    QZ_INFO(DEBUG_EVSIP, "CAMERA_POSITION_REQ_ID: %u", v);
    controller_camera_collect_positions(v);
  }
}

void evsip_remove_item(const evsip_parse_context *, uint32_t key, const uint8_t *data, uint32_t length) {
  if (key == KEY_REMOVE_CAMERA_PRESET) {
    uint32_t index;
    if (parse_uint32(key, data, length, &index)) remove_camera_preset(index);
    return;
  }
  for (const removal &r : removals) {
    if (r.key != key) continue;
    // An exact match is required, because the reads below take four bytes at fixed offsets without
    // checking again.
    if (length != r.length) {
      QZ_WARN(DEBUG_EVSIP, "Expect %s to have length %u", r.name, r.length);
      return;
    }
    uint32_t a = evsip_read_u32(data);
    // A 4-byte item has no second word, so b is 0 there. The third word is read only in the media
    // stream case, whose listed length is 12.
    uint32_t b = length >= 8 ? evsip_read_u32(data + 4) : 0;
    switch (key) {
      case KEY_REMOVE_LINE:
        return remove_line(a, static_cast<int32_t>(b));
      case KEY_REMOVE_PARTICIPANT:
        QZ_INFO(DEBUG_EVSIP, "REMOVE_PARTICIPANT: %u (from call: %u)", a, b);
        // The item carries the participant first and the call second, while the model takes the
        // call first, hence b before a.
        model_delete_participant(b, a);
        state_update_push_by_type(STATE_TYPE_CALLS);
        return;
      case KEY_REMOVE_CALL:
        QZ_INFO(DEBUG_EVSIP, "REMOVE_CALL: %u", a);
        controller_calls_remove(a);
        return;
      case KEY_REMOVE_MEDIA_STREAM:
        return remove_media_stream(a, b, static_cast<int32_t>(evsip_read_u32(data + 8)));
      case KEY_REMOVE_MEDIA_TUNNEL:
        QZ_INFO(DEBUG_EVSIP, "REMOVE_MEDIA_TUNNEL: %u", a);
        tunnel_stop_media_tunnel(a);
        return;
      case KEY_REMOVE_SCHEDULED_CONF:
        return remove_scheduled_conference(a);
      default:
        return;
    }
  }
}
