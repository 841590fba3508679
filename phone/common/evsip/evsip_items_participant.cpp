// CALL_PARTICIPANT containers: one party of the call the enclosing CALL
// selected.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"
#include "phone/im/im_avatar.h"

namespace {

// Turns one CALL_PARTICIPANT container into updates of a participant in the given call. The walk
// in parse_participant must meet CALL_P_ID first, since that item finds or creates the participant
// the later items are written to. Plain items go through the field table, and the rest through the
// switch in participant_item. Fields are written as they are met, so leaving early keeps what was
// already stored. The checksum, the log line and the request for a custom avatar wait until the
// walk has ended.
enum : uint32_t {
  CALL_P_ID = 0x401,
  CALL_P_STATE = 0x402,
  CALL_P_NAME = 0x404,
  CALL_P_LABEL = 0x405,
  CALL_P_NUMBER = 0x406,
  CALL_P_CSTATE = 0x407,
  CALL_P_AUDIO_MUTED = 0x408,
  CALL_P_VIDEO_MUTED = 0x409,
  CALL_P_REDIRECT_REASON = 0x40A,
  CALL_P_TARGET_NAME = 0x40B,
  CALL_P_TARGET_LABEL = 0x40C,
  CALL_P_TARGET_NUMBER = 0x40D,
  CALL_P_USER_UID = 0x40E,
  CALL_P_ROLL = 0x40F,
  CONTACT_HASPHOTO = 0xB0C,
  CONTACT_PHOTO = 0xB0D,
  CONTACT_PHOTO_OVERALL_SIZE = 0xB0E,
  PHOTO_AVAILABLE = 3,
};

constexpr size_t USER_UID_SIZE = 15;

// An enumerated value 1 to high, stored whatever it is.
void enum_item(evsip_log_line *line, const char *name, const char *enumeration, const char *format,
               const evsip_walk &walk, uint32_t high, uint32_t *field) {
  // The range only decides how the value is logged. With high 14, a state of 14 is logged by name,
  // while 0 or 15 gives a warning and still stays in the field.
  if (!parse_uint32(walk.key, walk.value, walk.length, field)) return;
  if (*field >= 1 && *field <= high) line->add(format, evsip_enum_name(enumeration, *field));
  else QZ_WARN(DEBUG_EVSIP, "%s: Invalid state %u", name, *field);
}

// The participant's plain items.
const evsip_field participant_fields[] = {
    evsip_field_of<&model_participant_t::name>(CALL_P_NAME, " name=\"%ls\""),
    evsip_field_of<&model_participant_t::label>(CALL_P_LABEL, " label=\"%ls\""),
    evsip_field_of<&model_participant_t::number>(CALL_P_NUMBER, " number=\"%ls\""),
    evsip_field_of<&model_participant_t::target_name>(CALL_P_TARGET_NAME, " target_name=\"%ls\""),
    evsip_field_of<&model_participant_t::target_label>(CALL_P_TARGET_LABEL, " target_label=\"%ls\""),
    evsip_field_of<&model_participant_t::target_number>(CALL_P_TARGET_NUMBER, " target_number=\"%ls\""),
    evsip_field_of<&model_participant_t::audio_muted>(CALL_P_AUDIO_MUTED, " audio_muted=%u"),
    evsip_field_of<&model_participant_t::video_muted>(CALL_P_VIDEO_MUTED, " video_muted=%u"),
    evsip_field_of<&model_participant_t::redirect_reason>(CALL_P_REDIRECT_REASON, " redirect_reason=%u"),
};

// One item of the selected participant; false when the container must be
// left at once.
bool participant_item(evsip_log_line *line, model_participant_t *p, const evsip_walk &walk, bool utf8) {
  // Any result but EVSIP_FIELD_UNLISTED means the table has dealt with the key, so the switch
  // below sees just the keys the table lacks.
  if (evsip_item_field(participant_fields, p, line, walk, utf8) != EVSIP_FIELD_UNLISTED) return true;
  uint32_t key = walk.key, n = walk.length;
  const uint8_t *data = walk.value;
  uint32_t v;
  switch (key) {
    case CALL_P_STATE:
      enum_item(line, "CALL_P_STATE", "callStates", " state=%s", walk, 14, &p->state);
      return true;
    case CALL_P_CSTATE:
      enum_item(line, "CALL_P_CSTATE", "confStates", " cstate=%s", walk, 5, &p->conf_state);
      return true;
    case CALL_P_ROLL:
      enum_item(line, "CALL_P_ROLL", "callRoles", " call_role=%s", walk, 3, &p->call_role);
      return true;
    case CALL_P_USER_UID:
      // The copy below takes a fixed 15 bytes, so another length is refused first and the stored
      // uid and its flag stay as they were.
      if (n != USER_UID_SIZE) {
        QZ_WARN(DEBUG_EVSIP, "Key %#x has invalid length %u, expecting %zu.", key, n, USER_UID_SIZE);
        return true;
      }
      memcpy(p->user_uid, data, USER_UID_SIZE);
      p->has_user_uid = 1;
      return true;
    case CONTACT_HASPHOTO:
      if (!parse_uint32(key, data, n, &v)) return true;
      // The field becomes a yes or no: 3 sets it, and other values clear it. The log keeps the raw
      // number.
      p->has_photo = v == PHOTO_AVAILABLE;
      line->add(" hasphoto=%u", v);
      return true;
    // Accepted without a word; without this case the key would be reported as unexpected.
    case CONTACT_PHOTO:
      return true;
    case CONTACT_PHOTO_OVERALL_SIZE:
      if (parse_uint32(key, data, n, &v)) line->add(" photo_size=%u", v);
      return true;
    case CONTACT_AVATAR_INITIALS:
    case CONTACT_AVATAR_COLOUR:
    case CONTACT_ENTITY_TYPE:
    case CONTACT_AVATAR_PORTS:
    case CONTACT_AVATAR_TYPE:
    case CONTACT_AVATAR_SEQ: {
      // The reader covers just this item's n bytes. Avatar items arrive one at a time and fill the
      // same p->avatar, so has_avatar means at least one was parsed, not that the set is complete.
      bytebuf reader;
      bytebuf_init(&reader, const_cast<uint8_t *>(data), n, BYTEBUF_BIG_ENDIAN);
      if (controller_parse_avatar(&p->avatar, key, &reader) != ERROR_SUCCESS) return false;
      p->has_avatar = 1;
      return true;
    }
    default:
      evsip_unexpected(key, n);
      return true;
  }
}

}  // namespace

void parse_participant(const uint8_t *data, uint32_t length, model_call_t *call, bool utf8) {
  char buffer[256];
  evsip_log_line line(buffer, sizeof buffer, "CALL_PARTICIPANT:");
  model_participant_t *p = nullptr;
  evsip_walk walk(data, length);
  while (walk.next()) {
    if (walk.key == CALL_P_ID) {
      uint32_t id;
      // A second id is skipped rather than followed, so the items after it still go to the first
      // participant.
      if (p) {
        QZ_WARN(DEBUG_EVSIP, "Multiple CALL_P_ID received within CALL_PARTICIPANT");
        continue;
      }
      if (!parse_uint32(walk.key, walk.value, walk.length, &id)) continue;
      line.add(" id=%u", id);
      // Looking up before creating lets a repeated container update the participant in place.
      p = model_find_participant(call, id);
      if (p) continue;
      p = model_new_participant(call, id);
      if (!p) {
        QZ_INFO(DEBUG_EVSIP, "%s: Failed to create a new participant", line.text);
        return;
      }
      line.add(" (NEW)");
      continue;
    }
    if (!p) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid CALL_P_ID", walk.key);
      continue;
    }
    // A failed avatar item ends here, before the checksum, the log line and the length check.
    if (!participant_item(&line, p, walk, utf8)) return;
  }
  if (p) {
    // Taken after the last item so that it covers the final field values. The flags tested below
    // may date from an earlier container, as nothing here clears them.
    model_participant_update_checksum(p);
    line.log();
    if (p->has_user_uid && p->has_avatar && p->avatar.uploaded)
      im_evsip_parse_contact_avatar_custom(p->user_uid, 0, p->avatar.type, p->avatar.sequence);
  }
  if (!walk.exact()) evsip_invalid_length("CALL_PARTICIPANT", length, walk.extra());
}
