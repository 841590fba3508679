// SCHEDULED_CONF containers: one of the user's meetings.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

// SCHEDULED_CONF_ID has to come first: parse_scheduled_conf drops other items until it has picked
// a record. The uid is the one key here with neither a row in conference_fields nor a case in the
// parser's loop, so conference_item takes it by hand.
enum : uint32_t {
  SCHEDULED_CONF_ID = 0x2C1,
  SCHEDULED_CONF_LABEL = 0x2C2,
  SCHEDULED_CONF_START_TIME = 0x2C3,
  SCHEDULED_CONF_END_TIME = 0x2C4,
  SCHEDULED_CONF_STATE = 0x2C5,
  SCHEDULED_CONF_DN = 0x2C7,
  SCHEDULED_CONF_TYPE = 0x2CA,
  SCHEDULED_CONF_CONVERSATION_ID = 0x2D0,
  SCHEDULED_CONF_UID = 0x2D2,
  SCHEDULED_CONF_OCCUR_ID = 0x2D3,
};

constexpr uint32_t CONF_UID_SIZE = 15;

// Zero or an empty label counts as not set. The test reads the stored record, not the container,
// so an update that carries only a state passes when label and times came earlier; dn, type, uid,
// conversation and occurrence ids may be missing.
bool complete(const model_scheduled_conference_t *c) {
  return c->label[0] != 0 && c->start_time != 0 && c->end_time != 0 && c->state != 0;
}

// A scheduled conference's plain items.
const evsip_field conference_fields[] = {
    evsip_field_of<&model_scheduled_conference_t::label>(SCHEDULED_CONF_LABEL, " label=\"%ls\""),
    evsip_field_of<&model_scheduled_conference_t::dn>(SCHEDULED_CONF_DN, " dn=%ls"),
    evsip_field_of<&model_scheduled_conference_t::start_time>(SCHEDULED_CONF_START_TIME, " start_time=%u"),
    evsip_field_of<&model_scheduled_conference_t::end_time>(SCHEDULED_CONF_END_TIME, " end_time=%u"),
    evsip_field_of<&model_scheduled_conference_t::state>(SCHEDULED_CONF_STATE, " state=%u"),
    evsip_field_of<&model_scheduled_conference_t::type>(SCHEDULED_CONF_TYPE, " type=%u"),
    evsip_field_of<&model_scheduled_conference_t::conversation_id>(SCHEDULED_CONF_CONVERSATION_ID,
                                                                   " conversation_id=%llu"),
    evsip_field_of<&model_scheduled_conference_t::occurrence_id>(SCHEDULED_CONF_OCCUR_ID, " occur_id=%llu"),
};

void conference_item(evsip_log_line *log, model_scheduled_conference_t *c, const evsip_walk &walk, bool utf8) {
  // A refused value ends here too, so only keys missing from the table reach the code below.
  if (evsip_item_field(conference_fields, c, log, walk, utf8) != EVSIP_FIELD_UNLISTED) return;
  uint32_t key = walk.key, n = walk.length;
  if (key != SCHEDULED_CONF_UID) {
    evsip_unexpected(key, n);
    return;
  }
  if (n != CONF_UID_SIZE) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting %u", key, n, CONF_UID_SIZE);
    return;
  }
  memcpy(c->uid, walk.value, CONF_UID_SIZE);
  log->add(" conf_uid=%p{qz_user_uid}", static_cast<const void *>(c->uid));
}

}  // namespace

// Items are written straight into the model record as they are read; the checks after the loop
// decide whether it is published or deleted, but restore no earlier values.
void parse_scheduled_conf(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "SCHEDULED_CONF:");
  model_scheduled_conference_t *conference = nullptr;
  evsip_walk walk(data, length);
  while (walk.next()) {
    if (walk.key == SCHEDULED_CONF_ID) {
      uint32_t id;
      if (!parse_uint32(walk.key, walk.value, walk.length, &id)) continue;
      log.add(" id=%u", id);
      // 0 names no conference: the slots use it for "free".
      if (id == 0) {
        QZ_WARN(DEBUG_EVSIP, "SCHEDULED_CONF_ID 0 is not a conference id");
        // Without this, items after a zero id would land in the conference named before it.
        conference = nullptr;
        continue;
      }
      conference = model_find_scheduled_conference(id);
      if (!conference) conference = model_new_scheduled_conference(id);
      if (!conference) {
        // No record could be made, so the rest is dropped; the state push still goes out.
        state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES);
        return;
      }
      continue;
    }
    if (!conference) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid SCHEDULED_CONF_ID", walk.key);
      continue;
    }
    conference_item(&log, conference, walk, ctx->evsip_utf8);
  }
  log.log();
  if (!walk.exact()) {
    evsip_invalid_length("SCHEDULED_CONF", length, walk.extra());
  } else if (conference && complete(conference)) {
    if (conference->conversation_id != 0) state_update_im_invalidate(conference->conversation_id);
    controller_conference_push(conference);
  } else if (conference) {
    QZ_WARN(DEBUG_EVSIP, "Incomplete SCHEDULED_CONF");
    // This also removes a conference that was known before, if its record still lacks a required
    // field; only the last one named in the container is checked.
    model_delete_scheduled_conference(conference->id);
  }
  state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES);
}
