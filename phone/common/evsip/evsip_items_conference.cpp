// SCHEDULED_CONF containers: one of the user's meetings.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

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

bool complete(const model_scheduled_conference_t *c) {
  return c->label[0] != 0 && c->start_time != 0 && c->end_time != 0 && c->state != 0;
}

void conference_item(evsip_log_line *log, model_scheduled_conference_t *c, const evsip_walk &walk, bool utf8) {
  uint32_t key = walk.key, n = walk.length;
  const uint8_t *data = walk.value;
  uint64_t u64;
  switch (key) {
    case SCHEDULED_CONF_LABEL:
      evsip_item_text(log, " label=\"%ls\"", key, c->label, data, n, utf8);
      return;
    case SCHEDULED_CONF_DN:
      evsip_item_text(log, " dn=%ls", key, c->dn, data, n, utf8);
      return;
    case SCHEDULED_CONF_START_TIME:
      evsip_item_u32(log, " start_time=%u", key, &c->start_time, data, n);
      return;
    case SCHEDULED_CONF_END_TIME:
      evsip_item_u32(log, " end_time=%u", key, &c->end_time, data, n);
      return;
    case SCHEDULED_CONF_STATE:
      evsip_item_u32(log, " state=%u", key, &c->state, data, n);
      return;
    case SCHEDULED_CONF_TYPE:
      evsip_item_u32(log, " type=%u", key, &c->type, data, n);
      return;
    case SCHEDULED_CONF_CONVERSATION_ID:
      if (!parse_uint64(key, data, n, &u64)) return;
      c->conversation_id = u64;
      log->add(" conversation_id=%llu", static_cast<unsigned long long>(u64));
      return;
    case SCHEDULED_CONF_OCCUR_ID:
      if (!parse_uint64(key, data, n, &u64)) return;
      c->occurrence_id = u64;
      log->add(" occur_id=%llu", static_cast<unsigned long long>(u64));
      return;
    case SCHEDULED_CONF_UID:
      if (n != CONF_UID_SIZE) {
        QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting %u", key, n, CONF_UID_SIZE);
        return;
      }
      memcpy(c->uid, data, CONF_UID_SIZE);
      log->add(" conf_uid=%p{qz_user_uid}", static_cast<const void *>(c->uid));
      return;
    default:
      evsip_unexpected(key, n);
      return;
  }
}

}  // namespace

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
        conference = nullptr;
        continue;
      }
      conference = model_find_scheduled_conference(id);
      if (!conference) conference = model_new_scheduled_conference(id);
      if (!conference) {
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
    model_delete_scheduled_conference(conference->id);
  }
  state_update_push_by_type(STATE_TYPE_SCHEDULED_CONFERENCES);
}
