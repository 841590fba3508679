// LINE containers (one shared line appearance) and the MEET_ME room.
#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

enum : uint32_t {
  LINE_ID = 0x201,
  LINE_LABEL = 0x202,
  LINE_NAME = 0x203,
  LINE_NUMBER = 0x204,
  LINE_STATE = 0x205,
  LINE_PRIMARY = 0x206,
  LINE_KEY_APPEARANCE = 0x207,
  LINE_PEER_NUMBER = 0x208,
  LINE_PEER_LABEL = 0x209,
  LINE_CONF_STATE = 0x20A,
  LINE_START_TIME = 0x20B,
  LINE_URI = 0x20C,
  LINE_LEGACY_URI = 0x20D,
  LINE_DID = 0x20E,
  MEET_ME_ID = 0x281,
  MEET_ME_LABEL = 0x282,
  MEET_ME_NUMBER = 0x283,
  MEET_ME_URI = 0x284,
  MEET_ME_PARTICIPANTS = 0x285,
};

constexpr uint32_t NONE = 0xFFFFFFFFu;

void line_item(evsip_log_line *log, model_shared_line_t *line, const evsip_walk &walk, bool utf8) {
  uint32_t key = walk.key, n = walk.length;
  const uint8_t *data = walk.value;
  switch (key) {
    case LINE_LABEL:
      evsip_item_text(log, " label=\"%ls\"", key, line->label, data, n, utf8);
      return;
    case LINE_NAME:
      evsip_item_text(log, " name=\"%ls\"", key, line->name, data, n, utf8);
      return;
    case LINE_NUMBER:
      evsip_item_text(log, " number=\"%ls\"", key, line->number, data, n, utf8);
      return;
    case LINE_PEER_NUMBER:
      evsip_item_text(log, " peer_number=\"%ls\"", key, line->peer_number, data, n, utf8);
      return;
    case LINE_PEER_LABEL:
      evsip_item_text(log, " peer_label=\"%ls\"", key, line->peer_label, data, n, utf8);
      return;
    case LINE_URI:
      evsip_item_text(log, " uri=\"%ls\"", key, line->uri, data, n, utf8);
      return;
    case LINE_LEGACY_URI:
      evsip_item_text(log, " legacy_uri=\"%ls\"", key, line->legacy_uri, data, n, utf8);
      return;
    case LINE_DID:
      evsip_item_text(log, " did=\"%ls\"", key, line->did, data, n, utf8);
      return;
    case LINE_STATE:
      evsip_item_u32(log, " state=%u", key, &line->state, data, n);
      return;
    case LINE_CONF_STATE:
      evsip_item_u32(log, " conf_state=%u", key, &line->conf_state, data, n);
      return;
    case LINE_START_TIME: {
      int64_t t;
      if (!parse_int64(key, data, n, &t)) return;
      line->start_time = t;
      log->add(" start_time=%lli", static_cast<long long>(t));
      return;
    }
    case LINE_PRIMARY: {
      bool primary;
      if (!parse_qz_bool(key, data, n, &primary)) return;
      line->primary = primary;
      model_phone_t *phone = model_get_phone();
      if (primary) phone->own_line = line;
      else if (phone->own_line == line) phone->own_line = nullptr;
      log->add(" primary=%s", primary ? "true" : "false");
      return;
    }
    default:
      evsip_unexpected(key, n);
      return;
  }
}

}  // namespace

void parse_line(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "LINE:");
  uint32_t line_id = NONE;
  model_shared_line_t *line = nullptr;
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t v;
    if (!line && line_id == NONE && walk.key != LINE_ID) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid LINE_ID", walk.key);
    } else if (!line && line_id != NONE && walk.key != LINE_KEY_APPEARANCE) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid LINE_KEY_APPEARANCE", walk.key);
    } else if (walk.key == LINE_ID) {
      if (line) QZ_WARN(DEBUG_EVSIP, "Multiple LINE_ID received within LINE");
      else if (parse_uint32(walk.key, walk.value, walk.length, &v)) line_id = v, log.add(" id=%u", v);
    } else if (walk.key == LINE_KEY_APPEARANCE) {
      if (line) {
        QZ_WARN(DEBUG_EVSIP, "Multiple LINE_KEY_APPEARANCE received within LINE");
        continue;
      }
      if (!parse_uint32(walk.key, walk.value, walk.length, &v)) continue;
      log.add(" appearance=%u", v);
      line = model_find_shared_line(line_id, v);
      if (line) continue;
      line = model_new_shared_line(line_id, v);
      if (!line) {
        QZ_INFO(DEBUG_EVSIP, "%s: Failed to create a new line", log.text);
        state_update_push_by_type(STATE_TYPE_LINE);
        return;
      }
      log.add(" (NEW)");
    } else {
      line_item(&log, line, walk, ctx->evsip_utf8);
    }
  }
  log.log();
  if (!walk.exact()) evsip_invalid_length("LINE", length, walk.extra());
  state_update_push_by_type(STATE_TYPE_LINE);
}

void parse_meetme(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "MEET_ME:");
  model_meet_me_t *room = &model_get_phone()->meet_me;
  bool utf8 = ctx->evsip_utf8;
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t key = walk.key, n = walk.length, id;
    const uint8_t *value = walk.value;
    switch (key) {
      case MEET_ME_ID:
        if (parse_uint32(key, value, n, &id)) log.add(" id=%u", id);
        break;
      case MEET_ME_LABEL:
        evsip_item_text(&log, " label=\"%ls\"", key, room->label, value, n, utf8);
        break;
      case MEET_ME_NUMBER:
        evsip_item_text(&log, " number=\"%ls\"", key, room->number, value, n, utf8);
        break;
      case MEET_ME_URI:
        evsip_item_text(&log, " uri=\"%ls\"", key, room->uri, value, n, utf8);
        break;
      case MEET_ME_PARTICIPANTS:
        evsip_item_u32(&log, " participants=%u", key, &room->participants, value, n);
        break;
      default:
        evsip_unexpected(key, n);
        break;
    }
  }
  log.log();
  if (!walk.exact()) evsip_invalid_length("MEET_ME", length, walk.extra());
}
