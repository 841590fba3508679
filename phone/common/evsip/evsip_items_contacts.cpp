// Contact entries, list summaries, dial responses and contact removals.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model_lists.h"

namespace {

constexpr uint32_t NO_ID = 0xFFFFFFFFu;
constexpr uint32_t KEY_CONTACT_REQUEST_ID = 0xA00;
constexpr uint32_t KEY_CONTACT_RESULT = 0xB06;

enum : uint32_t {
  KEY_CONTACT_INDEX = 0xB05,
  KEY_CONTACT_FOLDER = 0xB07,
  KEY_CONTACT_ID = 0xB08,
  KEY_CONTACT_DISPLAY_NAME = 0xB09,
  KEY_CONTACT_MISC = 0xB0A,
  KEY_CONTACT_EMAIL = 0xB0B,
  KEY_CONTACT_HASPHOTO = 0xB0C,
  KEY_CONTACT_PHOTO = 0xB0D,
  KEY_CONTACT_PHOTO_OVERALL_SIZE = 0xB0E,
  KEY_CONTACT_CALL_OUTCOME = 0xB0F,
  KEY_CONTACT_CALL_DURATION = 0xB10,
  KEY_CONTACT_PRESENCE = 0xB11,
  KEY_CONTACT_CALL_TIME = 0xB12,
  KEY_CONTACT_COMPANY = 0xB13,
  KEY_CONTACT_NAME = 0xB14,
  KEY_PHONE_NUMBER_NUMBER = 0xB1A,
  KEY_PHONE_NUMBER_LABEL = 0xB1B,
  KEY_PHONE_NUMBER_IS_FAVOURITE = 0xB1C,
  KEY_CONTACT_CALL_COUNT = 0xB1D,
  KEY_CONTACT_ICON = 0xB30,
  KEY_CONTACT_TYPE = 0xB81,
  KEY_CONTACT_RIBBON_INDEX = 0xB82,
  KEY_CONTACT_TOTAL_ENTRIES = 0xB83,
};

constexpr uint32_t PHOTO_AVAILABLE = 3;
constexpr uint32_t CONTACT_TYPE_FAVOURITE = 4;
constexpr uint32_t CONTACT_TYPE_IM_CONVERSATION = 7;
// Limits the log only; a sixth number is still parsed and handed to the list.
constexpr int LOGGED_NUMBERS = 5;
constexpr size_t NUMBER_TEXT_CAPACITY = 60;
constexpr size_t LOG_TEXT_CAPACITY = 255;

// Photos of 180 rows of 282 bytes behind a 52-byte header, spread into rows
// of 320 bytes: 20 zero bytes, 280 bytes of the row, 20 zero bytes.
constexpr uint32_t PHOTO_HEADER = 52;
constexpr uint32_t PHOTO_ROWS = 180;
constexpr uint32_t PHOTO_SOURCE_ROW = 282;
constexpr uint32_t PHOTO_ROW = 320;
constexpr uint32_t PHOTO_MARGIN = 20;
// 52 + 180 * 282 = 50812 bytes as received. Once spread the photo takes 52 + 180 * 320 = 57652, so
// its buffer needs room beyond the received size.
constexpr uint32_t PHOTO_COMPLETE = PHOTO_HEADER + PHOTO_ROWS * PHOTO_SOURCE_ROW;

// Ties a number item's key to its log name and to the code kept in model_phone_number_t::value;
// internal and external numbers share code 0 and differ only by the key kept in type.
struct phone_kind {
  uint32_t key;
  const char *name;
  uint32_t type_code;
};

const phone_kind phone_kinds[] = {
    {0xB15, "PHONE_INTERNAL", 0}, {0xB16, "PHONE_EXTERNAL", 0}, {0xB17, "PHONE_WORK", 101},
    {0xB18, "PHONE_HOME", 102},   {0xB19, "PHONE_MOBILE", 103}, {0xB1E, "PHONE_MEET_ME", 104},
    {0xB1F, "PHONE_CLOUD", 105},
    // The voicemail items' numbers, in the order of the first five.
    {0xF84, "PHONE_INTERNAL", 0}, {0xF85, "PHONE_EXTERNAL", 0}, {0xF86, "PHONE_WORK", 101},
    {0xF87, "PHONE_HOME", 102},   {0xF88, "PHONE_MOBILE", 103},
};

const phone_kind *find_phone_kind(uint32_t key) {
  for (const phone_kind &k : phone_kinds)
    if (k.key == key) return &k;
  return nullptr;
}

struct ignored_key {
  uint32_t key;
  const char *name;
};

const ignored_key ignored_keys[] = {
    {0xB22, "CONTACT_MATCH_MASK"},          {0xB24, "CONTACT_ENTITY_UID"},
    {0xB25, "CONTACT_IM_DUOLOGUE_ID"},      {0xB27, "CONTACT_AVATAR_INITIALS"},
    {0xB28, "CONTACT_AVATAR_COLOUR"},       {0xB2B, "CONTACT_CALL_MEDIA_STATUS"},
    {0xB2C, "CONTACT_CALL_REDIRECT_REASON"}, {0xB2F, "CONTACT_ENTITY_TYPE"},
};

// Strings that are only logged, with their field names.
const char *logged_only_name(uint32_t key) {
  switch (key) {
    case KEY_CONTACT_MISC: return "misc";
    case KEY_CONTACT_EMAIL: return "email";
    case KEY_CONTACT_COMPANY: return "company";
    case KEY_CONTACT_NAME: return "name";
    default: return nullptr;
  }
}

// True when the list's current request makes an answer to request_id
// stale; warns unless the list has no request open.
bool is_stale(const model_contact_list_handler *ops, uint32_t request_id, const char *what) {
  // With no request id to compare, or a list that doesn't track requests, the answer is accepted.
  if (request_id == NO_ID || !ops->current_request_id) return false;
  uint32_t current = ops->current_request_id();
  if (current == request_id) return false;
  // Current 0 means no request is open: the answer is still stale but no warning is made. With
  // current 9, an answer to 7 warns and is dropped, while one to 9 is kept.
  if (current != 0)
    QZ_WARN(DEBUG_EVSIP, "%s is stale (request_id=%i, current_request_id=%i)", what, static_cast<int>(request_id),
            static_cast<int>(current));
  return true;
}

using u32_setter = void (*)(void *, uint32_t);

// One row per number-valued item. The member pointer picks the handler's setter, which may be null
// when a list doesn't support the item, so apply_item tests it before the call.
struct u32_slot {
  uint32_t key;
  const char *field;  // "%s_<field>" in the warning
  u32_setter model_contact_list_handler::*slot;
  const char *log;  // " <log>=%u"
};

const u32_slot u32_slots[] = {
    {KEY_CONTACT_HASPHOTO, "HASPHOTO", &model_contact_list_handler::set_has_photo, "has_photo"},
    {KEY_CONTACT_PHOTO_OVERALL_SIZE, "PHOTO_OVERALL_SIZE", &model_contact_list_handler::set_photo_size, "photo_size"},
    {KEY_CONTACT_CALL_COUNT, "CALL_COUNT", &model_contact_list_handler::set_count, "call_count"},
    {KEY_CONTACT_CALL_TIME, "CALL_TIME", &model_contact_list_handler::set_time, "call_time"},
    {KEY_CONTACT_CALL_OUTCOME, "CALL_OUTCOME", &model_contact_list_handler::set_outcome, "call_outcome"},
    {KEY_CONTACT_CALL_DURATION, "CALL_DURATION", &model_contact_list_handler::set_duration, "call_duration"},
    {KEY_CONTACT_PRESENCE, "PRESENCE", &model_contact_list_handler::set_presence, "presence"},
    {KEY_CONTACT_ICON, "ICON", &model_contact_list_handler::set_icon, "icon"},
};

// State of one contact entry while parse_contact walks its items. record stays null until an index
// or id finds one, and items are skipped meanwhile; id 0 means no usable id so far. line writes
// into line_text, and numbers counts past LOGGED_NUMBERS, so code indexing number_text must check
// the limit itself.
struct entry_walk {
  const model_contact_list_handler *ops;
  bool utf8;
  void *record;
  bool have_index;
  uint32_t id;
  strbuf line;
  char line_text[1024];
  char number_text[LOGGED_NUMBERS][600];
  int numbers;
};

void apply_photo(entry_walk *w, const evsip_inner_item &it) {
  if (!w->ops->add_photo_bytes) {
    QZ_WARN(DEBUG_EVSIP, "%s does not support being sent a %s_PHOTO", w->ops->name, w->ops->name);
    return;
  }
  // Only the two directory lists keep photos; their records are contacts.
  model_photo_t *photo = static_cast<model_contact_t *>(w->record)->photo;
  // Read before add_photo_bytes, which may advance the count, so the test below can tell whether
  // this item added anything.
  uint32_t before = photo ? photo->received : 0;
  int32_t received = w->ops->add_photo_bytes(w->record, it.value, it.length);
  strbuf_appendf(&w->line, " photo_received=%d", received);
  // Only the item that completes the photo re-lays it: a later one would
  // spread rows that are already spread.
  if (photo && before != photo->received)
    evsip_photo_relayout(photo->data, sizeof photo->data, photo->received, photo->size);
}

// Gives parse_phone_number a log buffer for the first five numbers and null for later ones, then
// stores the number only if the whole item parsed.
void apply_number(entry_walk *w, const evsip_inner_item &it) {
  if (!w->ops->set_number) {
    QZ_WARN(DEBUG_EVSIP, "%s does not support being sent a phone number", w->ops->name);
    return;
  }
  model_phone_number_t number;
  strbuf sb;
  strbuf *log = nullptr;
  if (w->numbers < LOGGED_NUMBERS) {
    strbuf_init(&sb, w->number_text[w->numbers], sizeof w->number_text[0]);
    log = &sb;
  }
  w->numbers++;
  if (parse_phone_number(log, it.key, &number, it.value, it.length, w->utf8)) w->ops->set_number(w->record, &number);
}

// An item of an entry whose record is known.
void apply_item(entry_walk *w, const evsip_inner_item &it) {
  const model_contact_list_handler *ops = w->ops;
  // The tables are tried first, then phone numbers, logged-only strings and the keys needing their
  // own code. The first match handles the item, and a key left over at the end is reported as
  // unexpected.
  for (const u32_slot &s : u32_slots) {
    if (s.key != it.key) continue;
    uint32_t v;
    // A value that fails to parse ends the item here, so the setter never sees an unset v.
    if (!parse_uint32(it.key, it.value, it.length, &v)) return;
    auto slot = ops->*s.slot;
    if (!slot) {
      QZ_WARN(DEBUG_EVSIP, "%s does not support being sent a %s_%s", ops->name, ops->name, s.field);
      return;
    }
    // HASPHOTO is reduced to true or false for the record (3 gives 1, 2 gives 0), but the log line
    // below shows the raw value.
    slot(w->record, s.key == KEY_CONTACT_HASPHOTO ? v == PHOTO_AVAILABLE : v);
    strbuf_appendf(&w->line, " %s=%u", s.log, v);
    return;
  }
  for (const ignored_key &k : ignored_keys)
    if (k.key == it.key) {
      QZ_DEBUG(DEBUG_EVSIP, "Ignoring %s (Key: 0x%X, Len: %u)", k.name, it.key, it.length);
      return;
    }
  // The table also holds the voicemail keys 0xF84 to 0xF88; the bound keeps them out of contact
  // entries, where they end up as unexpected.
  if (find_phone_kind(it.key) && it.key < 0xF00) return apply_number(w, it);
  qz_wchar text[LOG_TEXT_CAPACITY], scratch[LOG_TEXT_CAPACITY];
  if (const char *field = logged_only_name(it.key)) {
    if (parse_string(it.key, text, LOG_TEXT_CAPACITY, it.value, it.length, w->utf8))
      strbuf_appendf(&w->line, " %s=%ls", field, evsip_log_text(text, scratch, LOG_TEXT_CAPACITY));
    return;
  }
  uint32_t v;
  switch (it.key) {
    case KEY_CONTACT_RESULT:
      if (!parse_uint32(it.key, it.value, it.length, &v)) return;
      if (!ops->update_result) {
        QZ_WARN(DEBUG_EVSIP, "%s does not support being sent a CONTACT_RESULT", ops->name);
        return;
      }
      ops->update_result(v);
      strbuf_appendf(&w->line, " result=0x%03X", v);
      return;
    case KEY_CONTACT_FOLDER:
      if (parse_uint32(it.key, it.value, it.length, &v)) strbuf_appendf(&w->line, " folder=%u", v);
      return;
    case KEY_CONTACT_DISPLAY_NAME:
      if (!ops->set_name) {
        QZ_WARN(DEBUG_EVSIP, "%s does not support being sent a %s_DISPLAY_NAME", ops->name, ops->name);
        return;
      }
      if (!parse_string(it.key, text, MODEL_TEXT_LEN, it.value, it.length, w->utf8)) return;
      ops->set_name(w->record, text);
      strbuf_appendf(&w->line, " display_name=%ls", evsip_log_text(text, scratch, LOG_TEXT_CAPACITY));
      return;
    case KEY_CONTACT_PHOTO:
      return apply_photo(w, it);
    default:
      evsip_unexpected(it.key, it.length);
      return;
  }
}

// CONTACT_INDEX and CONTACT_ID; false when the entry is abandoned.
bool apply_identity(entry_walk *w, const evsip_inner_item &it) {
  // Index and id may come in either order: the first to find a record selects it, and the other is
  // then written into that record when the list has a setter. With index 4 then id 77,
  // find_by_index(4) gives the record and set_id stores 77. If the index finds nothing, the id
  // gets its own lookup.
  const model_contact_list_handler *ops = w->ops;
  const char *n = ops->name;
  uint32_t v;
  if (it.key == KEY_CONTACT_INDEX) {
    if (w->have_index) {
      QZ_WARN(DEBUG_EVSIP, "Multiple %s_INDEXES received within the same %s", n, n);
      return true;
    }
    if (!parse_uint32(it.key, it.value, it.length, &v)) return true;
    w->have_index = true;
    strbuf_appendf(&w->line, " index=%u", v);
    if (w->record) {
      if (ops->set_index) ops->set_index(w->record, v);
    } else if (!ops->find_by_index) {
      QZ_WARN(DEBUG_EVSIP, "%s does not support being sent %s_INDEX before %s_ID", n, n, n);
      // Abandoning stops the whole entry, so parse_contact returns before ops->update.
      return false;
    } else {
      w->record = ops->find_by_index(v);
    }
    return true;
  }
  if (w->id != 0) {
    QZ_WARN(DEBUG_EVSIP, "Multiple %s_ID received within the same %s", n, n);
    return true;
  }
  if (!parse_uint32(it.key, it.value, it.length, &v)) return true;
  w->id = v;
  strbuf_appendf(&w->line, " id=%u", v);
  // Id 0 looks nothing up and leaves w->id at 0, so a later id item is still accepted and, with no
  // index, other items stay refused.
  if (v == 0) return true;
  if (w->record) {
    if (ops->set_id) ops->set_id(w->record, v);
  } else if (!ops->find_by_id) {
    QZ_WARN(DEBUG_EVSIP, "%s does not support being sent %s_ID before %s_INDEX", n, n, n);
    return false;
  } else {
    w->record = ops->find_by_id(v);
  }
  return true;
}

// The numbers follow the entry line on lines of their own; both bounds matter, as the count can
// exceed the five texts kept.
void log_entry(entry_walk *w) {
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&w->line));
  for (int i = 0; i < w->numbers && i < LOGGED_NUMBERS; i++) QZ_INFO(DEBUG_EVSIP, "%s", w->number_text[i]);
}

}  // namespace

// Spreads a finished photo in place, leaving the 52-byte header alone. It works only when received
// and total are both exactly 50812 and the buffer holds at least 57652 bytes; otherwise it returns
// false and touches nothing. It must run once per photo, since the counts alone can't show that
// the rows were already moved.
bool evsip_photo_relayout(uint8_t *buffer, size_t capacity, uint32_t received, uint32_t total) {
  if (received != PHOTO_COMPLETE || total != PHOTO_COMPLETE) return false;
  if (capacity < PHOTO_HEADER + PHOTO_ROWS * PHOTO_ROW) return false;
  uint8_t *pixels = buffer + PHOTO_HEADER;
  // Last row first: each row moves to a place at or after its own, so the
  // rows above it are still where they were. The row moves before its
  // margins are written, which overlap its old place in the first rows.
  for (uint32_t r = PHOTO_ROWS; r-- > 0;) {
    uint8_t *row = pixels + r * PHOTO_ROW;
    // Row r moves by 38 * r + 20 bytes, so rows 0 to 6 overlap their own old place and need
    // memmove; row 1, for example, goes from offset 282 to 340. Of each 282-byte source row 280
    // bytes are kept and the last 2 are dropped.
    memmove(row + PHOTO_MARGIN, pixels + r * PHOTO_SOURCE_ROW, PHOTO_ROW - 2 * PHOTO_MARGIN);
    memset(row, 0, PHOTO_MARGIN);
    memset(row + PHOTO_ROW - PHOTO_MARGIN, 0, PHOTO_MARGIN);
  }
  return true;
}

// Fills number from the nested items of one number container. The record is reset first, so
// missing items keep their reset values, and it may hold partial data on a false return; callers
// must use it only on true. log_line may be null, in which case a warning takes the place of the
// text built here.
bool parse_phone_number(strbuf *log_line, uint32_t key, model_phone_number_t *number, const uint8_t *data,
                        uint32_t length, bool utf8) {
  const phone_kind *kind = find_phone_kind(key);
  if (!kind) {
    QZ_WARN(DEBUG_EVSIP, "Unhandled contact phone key (%u)", key);
    return false;
  }
  model_reset_phone_number(number);
  number->valid = 1;
  number->type = key;
  number->value = kind->type_code;
  char text[600];
  strbuf sb;
  strbuf_init(&sb, text, sizeof text);
  strbuf_appendf(&sb, "  %-14s:", kind->name);
  qz_wchar scratch[LOG_TEXT_CAPACITY];
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    bool favourite;
    switch (it.key) {
      case KEY_PHONE_NUMBER_NUMBER:
        if (parse_string(it.key, number->number, NUMBER_TEXT_CAPACITY, it.value, it.length, utf8))
          strbuf_appendf(&sb, " number=%ls", evsip_log_text(number->number, scratch, LOG_TEXT_CAPACITY));
        break;
      case KEY_PHONE_NUMBER_LABEL:
        if (parse_string(it.key, number->label, MODEL_NUMBER_LABEL_LEN, it.value, it.length, utf8))
          strbuf_appendf(&sb, " label=%ls", evsip_log_text(number->label, scratch, LOG_TEXT_CAPACITY));
        break;
      case KEY_PHONE_NUMBER_IS_FAVOURITE:
        if (parse_qz_bool(it.key, it.value, it.length, &favourite)) {
          number->trailing = favourite;
          strbuf_appendf(&sb, " favourite=%d", favourite);
        }
        break;
      default:
        evsip_unexpected(it.key, it.length);
        break;
    }
  }
  if (log_line) strbuf_append(log_line, text);
  else QZ_WARN(DEBUG_EVSIP, "no strbuf for %s", kind->name);
  if (at == end) return true;
  QZ_WARN(DEBUG_EVSIP, "%s had invalid length (%u, extra=%ti)", kind->name, length, evsip_extra(at, end));
  return false;
}

// Walks one entry for one list: stale answers are dropped first, then the index or id picks the
// record, later items go to apply_item, and update is called only when the whole entry was walked.
// Setters have already run by then, so a record whose entry has a bad length keeps the changes but
// gets no update call.
void parse_contact(const model_contact_list_handler *ops, uint32_t request_id, const uint8_t *data, uint32_t length,
                   bool utf8) {
  if (is_stale(ops, request_id, "Contact data")) return;
  entry_walk w = {};
  w.ops = ops;
  w.utf8 = utf8;
  strbuf_init(&w.line, w.line_text, sizeof w.line_text);
  strbuf_appendf(&w.line, "%s:", ops->name);
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    bool identity = it.key == KEY_CONTACT_INDEX || it.key == KEY_CONTACT_ID;
    // Stops being true once an index or a non-zero id was read, even if no record was found; from
    // then on items without a record are noted as skipped instead of warned about.
    if (!w.have_index && w.id == 0 && !identity) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before a valid %s_INDEX or %s_ID", it.key, ops->name, ops->name);
      continue;
    }
    if (identity) {
      if (!apply_identity(&w, it)) {
        log_entry(&w);
        return;
      }
    } else if (!w.record) {
      strbuf_appendf(&w.line, " (skipping key 0x%X)", it.key);
    } else {
      apply_item(&w, it);
    }
  }
  log_entry(&w);
  if (at != end) {
    QZ_WARN(DEBUG_EVSIP, "%s had invalid length (%u, extra=%ti)", ops->name, length, evsip_extra(at, end));
    return;
  }
  if (w.record) ops->update(w.record);
}

// key must be 0xB00 to 0xB03, as it indexes the table below directly; 0xB02 picks handler 3
// (recent) and 0xB03 handler 2 (favourites).
void evsip_contact_entry(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  // GLOBAL, PERSONAL, RECENT, FAVOURITE by key; the tables are in list order.
  static const int table_of_key[4] = {0, 1, 3, 2};
  parse_contact(&model_contact_list_handlers[table_of_key[key - 0xB00]], ctx->message_request_id, data, length,
                ctx->evsip_utf8);
  // Pushed even when parse_contact dropped the entry as stale.
  state_update_push_contacts(key, ctx->message_request_id, data, length, ctx->evsip_utf8);
}

// Applies a list's size and ribbon index. The type item must come first, because it chooses the
// setters for the items after it; a setter left null means that type doesn't take the item. The
// recent list takes a size but no ribbon, for instance.
void evsip_contact_list_info(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  QZ_INFO(DEBUG_EVSIP, "CONTACT_LIST_INFO:");
  bool have_type = false;
  void (*set_ribbon)(const uint8_t *, uint32_t) = nullptr;
  void (*set_size)(uint32_t) = nullptr;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  bool stopped = false;
  while (!stopped && evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    if (it.key == KEY_CONTACT_TYPE) {
      if (have_type) {
        QZ_WARN(DEBUG_EVSIP, "  Multiple CONTACT_TYPE received within CONTACT_LIST_INFO");
        continue;
      }
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      have_type = true;
      QZ_INFO(DEBUG_EVSIP, "  CONTACT_TYPE: %u", v);
      const model_contact_list_handler *ops = nullptr;
      if (v == CONTACT_TYPE_GLOBAL) {
        set_ribbon = model_contacts_global_set_ribbon_index;
        set_size = model_contacts_global_set_size;
        ops = &model_contact_list_handlers[0];
      } else if (v == CONTACT_TYPE_PERSONAL) {
        set_ribbon = model_contacts_personal_set_ribbon_index;
        set_size = model_contacts_personal_set_size;
        ops = &model_contact_list_handlers[1];
      } else if (v == CONTACT_TYPE_RECENT) {
        set_size = model_history_set_size;
        ops = &model_contact_list_handlers[3];
      } else if (v == CONTACT_TYPE_IM_CONVERSATION) {
        stopped = true;
      }
      // Stops before a later size or ribbon item can overwrite what belongs to another request.
      if (ops && is_stale(ops, ctx->message_request_id, "Contact list info")) stopped = true;
      continue;
    }
    if (!have_type) {
      QZ_WARN(DEBUG_EVSIP, "  Key 0x%X received before valid CONTACT_TYPE", it.key);
      continue;
    }
    if (it.key == KEY_CONTACT_RIBBON_INDEX) {
      if (set_ribbon) set_ribbon(it.value, it.length);
      else QZ_WARN(DEBUG_EVSIP, "Contact type does not support CONTACT_RIBBON_INDEX");
    } else if (it.key == KEY_CONTACT_TOTAL_ENTRIES) {
      if (!parse_uint32(it.key, it.value, it.length, &v)) continue;
      QZ_INFO(DEBUG_EVSIP, "  TOTAL_ENTRIES: %u", v);
      if (set_size) set_size(v);
      else QZ_WARN(DEBUG_EVSIP, "Contact type does not support CONTACT_TOTAL_ENTRIES");
    } else {
      QZ_WARN(DEBUG_EVSIP, "  Unexpected value (Key: 0x%X, Len: %u)", it.key, it.length);
    }
  }
  // A deliberate stop can leave at short of end, so it must not be reported as a length error.
  if (!stopped && at != end)
    QZ_WARN(DEBUG_EVSIP, "  CONTACT_LIST_INFO had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
  state_update_push_contacts(key, ctx->message_request_id, data, length, ctx->evsip_utf8);
}

// Pulls the request id and result out of the response and passes both on after the walk, so their
// order doesn't matter. A missing or unparsable item goes on as 0xFFFFFFFF, a repeated one
// overwrites the earlier value, and other keys are passed over silently.
void evsip_dial_response(const evsip_parse_context *, uint32_t, const uint8_t *data, uint32_t length) {
  uint32_t request_id = NO_ID, result = NO_ID;
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    uint32_t v;
    if (it.key == KEY_CONTACT_REQUEST_ID && parse_uint32(it.key, it.value, it.length, &v)) {
      QZ_DEBUG(DEBUG_EVSIP, "CONTACT_REQUEST_ID: %u", v);
      request_id = v;
    } else if (it.key == KEY_CONTACT_RESULT && parse_uint32(it.key, it.value, it.length, &v)) {
      QZ_DEBUG(DEBUG_EVSIP, "CONTACT_RESULT: %u", v);
      result = v;
    }
  }
  controller_calls_respond(request_id, result);
}

void evsip_remove_contact(const evsip_parse_context *ctx, uint32_t key, const uint8_t *data, uint32_t length) {
  // The layout is fixed, with no keyed items: four bytes of type, then four of id. The check has
  // to precede the reads.
  if (length != 8) {
    QZ_WARN(DEBUG_EVSIP, "Expect REMOVE_CONTACT to have length 8");
    return;
  }
  uint32_t type = evsip_read_u32(data), id = evsip_read_u32(data + 4);
  QZ_INFO(DEBUG_EVSIP, "REMOVE_CONTACT: type=%u, id=%u", type, id);
  // Only type 4 is acted on; the push below goes out either way, with request id 0.
  if (type == CONTACT_TYPE_FAVOURITE) model_favourites_delete_favourite(id);
  else QZ_WARN(DEBUG_EVSIP, "Don't understand REMOVE_CONTACT for this type");
  state_update_push_contacts(key, 0, data, length, ctx->evsip_utf8);
}
