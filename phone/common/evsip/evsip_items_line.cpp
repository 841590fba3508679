// LINE containers (one shared line appearance) and the MEET_ME room.
#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model.h"

namespace {

// LINE needs its first two items in order, LINE_ID and then LINE_KEY_APPEARANCE, because the pair
// selects the record. MEET_ME items may come in any sequence.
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

// Stands for no LINE_ID yet, so a line whose id is 0xFFFFFFFF would never be taken as identified.
constexpr uint32_t NONE = 0xFFFFFFFFu;

// A shared line's plain items.
const evsip_field line_fields[] = {
    evsip_field_of<&model_shared_line_t::label>(LINE_LABEL, " label=\"%ls\""),
    evsip_field_of<&model_shared_line_t::name>(LINE_NAME, " name=\"%ls\""),
    evsip_field_of<&model_shared_line_t::number>(LINE_NUMBER, " number=\"%ls\""),
    evsip_field_of<&model_shared_line_t::peer_number>(LINE_PEER_NUMBER, " peer_number=\"%ls\""),
    evsip_field_of<&model_shared_line_t::peer_label>(LINE_PEER_LABEL, " peer_label=\"%ls\""),
    evsip_field_of<&model_shared_line_t::uri>(LINE_URI, " uri=\"%ls\""),
    evsip_field_of<&model_shared_line_t::legacy_uri>(LINE_LEGACY_URI, " legacy_uri=\"%ls\""),
    evsip_field_of<&model_shared_line_t::did>(LINE_DID, " did=\"%ls\""),
    evsip_field_of<&model_shared_line_t::state>(LINE_STATE, " state=%u"),
    evsip_field_of<&model_shared_line_t::conf_state>(LINE_CONF_STATE, " conf_state=%u"),
    evsip_field_of<&model_shared_line_t::start_time>(LINE_START_TIME, " start_time=%lli"),
};

// The meet-me room's plain items.
const evsip_field meet_me_fields[] = {
    evsip_field_of<&model_meet_me_t::label>(MEET_ME_LABEL, " label=\"%ls\""),
    evsip_field_of<&model_meet_me_t::number>(MEET_ME_NUMBER, " number=\"%ls\""),
    evsip_field_of<&model_meet_me_t::uri>(MEET_ME_URI, " uri=\"%ls\""),
    evsip_field_of<&model_meet_me_t::participants>(MEET_ME_PARTICIPANTS, " participants=%u"),
};

// Stores one item in a known line. Table fields are done by evsip_item_field; the primary flag is
// handled apart because it also moves the phone's own_line pointer.
void line_item(evsip_log_line *log, model_shared_line_t *line, const evsip_walk &walk, bool utf8) {
  if (evsip_item_field(line_fields, line, log, walk, utf8) != EVSIP_FIELD_UNLISTED) return;
  if (walk.key != LINE_PRIMARY) {
    evsip_unexpected(walk.key, walk.length);
    return;
  }
  bool primary;
  if (!parse_qz_bool(walk.key, walk.value, walk.length, &primary)) return;
  line->primary = primary;
  model_phone_t *phone = model_get_phone();
  // own_line follows the last line marked primary. A false flag clears it only if it points at
  // this line: when line B took over from line A, a later primary=false for A leaves B in place.
  if (primary) phone->own_line = line;
  else if (phone->own_line == line) phone->own_line = nullptr;
  log->add(" primary=%s", primary ? "true" : "false");
}

}  // namespace

// Runs in three stages kept in line_id and line: no id, id but no record, record known. Items go
// straight into the model record, so a length error found after the loop is reported but undoes
// nothing, and the state push still follows.
void parse_line(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "LINE:");
  uint32_t line_id = NONE;
  model_shared_line_t *line = nullptr;
  evsip_walk walk(data, length);
  while (walk.next()) {
    uint32_t v;
    // The id alone can't find a record, so only the expected key gets past the first two tests. A
    // second LINE_ID before the appearance is refused by the second test, and the first id stands.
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
        // This return skips log.log(), so the text gathered so far is written here.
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

// The room is part of the phone record, so there is nothing to look up or create and no item has
// to come first. The id is only logged.
void parse_meetme(const evsip_parse_context *ctx, uint32_t, const uint8_t *data, uint32_t length) {
  char buffer[256];
  evsip_log_line log(buffer, sizeof buffer, "MEET_ME:");
  model_meet_me_t *room = &model_get_phone()->meet_me;
  bool utf8 = ctx->evsip_utf8;
  evsip_walk walk(data, length);
  while (walk.next()) {
    if (evsip_item_field(meet_me_fields, room, &log, walk, utf8) != EVSIP_FIELD_UNLISTED) continue;
    uint32_t id;
    if (walk.key != MEET_ME_ID) evsip_unexpected(walk.key, walk.length);
    else if (parse_uint32(walk.key, walk.value, walk.length, &id)) log.add(" id=%u", id);
  }
  log.log();
  if (!walk.exact()) evsip_invalid_length("MEET_ME", length, walk.extra());
}
