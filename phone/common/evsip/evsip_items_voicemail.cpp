// Voicemail items of the voicemail tunnel's messages.
#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model_lists.h"

namespace {

enum : uint32_t {
  KEY_VVM_TOTAL_MESSAGES = 0xF00,
  KEY_VVM_MESSAGE = 0xF80,
  KEY_VVM_MESSAGE_ID = 0xF81,
  KEY_VVM_MESSAGE_INDEX = 0xF82,
  KEY_VVM_MESSAGE_DISPLAY_NAME = 0xF83,
  KEY_VVM_PHONE_FIRST = 0xF84,
  KEY_VVM_PHONE_LAST = 0xF88,
  KEY_VVM_MESSAGE_TIME = 0xF89,
  KEY_VVM_MESSAGE_DURATION = 0xF8A,
  KEY_VVM_MESSAGE_URI = 0xF8B,
  KEY_VVM_MESSAGE_READ = 0xF8C,
  KEY_VVM_MESSAGE_HAS_VIDEO = 0xF8D,
  KEY_VVM_REMOVE_MESSAGE = 0xFF0,
};

// Marks a message without an index item; the cast to a signed number at the update turns it into
// -1.
constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;
// One log buffer for each of the five phone number keys, 0xF84 to 0xF88.
constexpr int LOGGED_NUMBERS = 5;
constexpr size_t URI_CAPACITY = 255;

}  // namespace

// Works on a local copy of the message's record: the id item loads it, later items overwrite
// single fields, and the result goes back to the list only after the whole container was walked.
// Fields the container leaves out thus keep what the loaded record held.
void parse_vvm_message(const uint8_t *data, uint32_t length, bool utf8) {
  model_message_t record = {};
  bool have_id = false;
  uint32_t id = 0, index = NO_INDEX;
  char text[512], number_text[LOGGED_NUMBERS][600];
  int numbers = 0;
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_append(&line, "VVM_MESSAGE:");
  qz_wchar scratch[MODEL_TEXT_LEN];
  const uint8_t *at = data, *end = data + length;
  evsip_inner_item it;
  while (evsip_next_inner(&at, end, &it)) {
    // The id has to come first because loading its record writes over the local copy, and with it
    // any field read earlier.
    if (!have_id && it.key != KEY_VVM_MESSAGE_ID) {
      QZ_WARN(DEBUG_EVSIP, "Key 0x%X received before valid VVM_MESSAGE_ID", it.key);
      continue;
    }
    bool flag;
    switch (it.key) {
      case KEY_VVM_MESSAGE_ID:
        if (!parse_uint32(it.key, it.value, it.length, &id)) break;
        // A later id starts over with the record of that id.
        model_messages_get_by_id(id, &record);
        have_id = true;
        strbuf_appendf(&line, " id=%u", id);
        break;
      case KEY_VVM_MESSAGE_INDEX:
        if (parse_uint32(it.key, it.value, it.length, &index)) strbuf_appendf(&line, " index=%u", index);
        break;
      case KEY_VVM_MESSAGE_DISPLAY_NAME:
        if (parse_string(it.key, record.display_name, MODEL_TEXT_LEN, it.value, it.length, utf8))
          strbuf_appendf(&line, " display_name=\"%ls\"", evsip_log_text(record.display_name, scratch, MODEL_TEXT_LEN));
        break;
      case KEY_VVM_MESSAGE_TIME:
        if (parse_uint32(it.key, it.value, it.length, &record.time)) strbuf_appendf(&line, " time=%u", record.time);
        break;
      case KEY_VVM_MESSAGE_DURATION:
        if (parse_uint32(it.key, it.value, it.length, &record.duration))
          strbuf_appendf(&line, " duration=%u", record.duration);
        break;
      case KEY_VVM_MESSAGE_URI:
        if (parse_url(it.key, record.uri, URI_CAPACITY, it.value, it.length)) strbuf_appendf(&line, " uri=%s", record.uri);
        break;
      case KEY_VVM_MESSAGE_READ:
      case KEY_VVM_MESSAGE_HAS_VIDEO:
        if (!parse_qz_bool(it.key, it.value, it.length, &flag)) break;
        if (it.key == KEY_VVM_MESSAGE_READ) record.read = flag;
        else record.has_video = flag;
        strbuf_appendf(&line, " %s=%s", it.key == KEY_VVM_MESSAGE_READ ? "read" : "has_video", flag ? "true" : "false");
        break;
      default:
        // The phone number keys form a range, so they are matched here rather than by a case each.
        // They all fill parts of the same record.number, and the key is passed along to tell them
        // apart.
        if (it.key >= KEY_VVM_PHONE_FIRST && it.key <= KEY_VVM_PHONE_LAST) {
          strbuf sb;
          strbuf *log = nullptr;
          // Only the first five numbers get a log buffer. Further ones are still parsed into the
          // record, with a null log.
          if (numbers < LOGGED_NUMBERS) {
            strbuf_init(&sb, number_text[numbers], sizeof number_text[0]);
            log = &sb;
          }
          numbers++;
          parse_phone_number(log, it.key, &record.number, it.value, it.length, utf8);
        } else {
          evsip_unexpected(it.key, it.length);
        }
        break;
    }
  }
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&line));
  // The counter also includes numbers that got no buffer, hence the second bound.
  for (int i = 0; i < numbers && i < LOGGED_NUMBERS; i++) QZ_INFO(DEBUG_EVSIP, "%s", number_text[i]);
  if (at != end) {
    QZ_WARN(DEBUG_EVSIP, "VVM_MESSAGE had invalid length (%u, extra=%ti)", length, evsip_extra(at, end));
    // Leaves before the update, so a container with a broken length changes nothing in the message
    // list.
    return;
  }
  if (have_id) model_messages_update_message(id, &record, static_cast<int32_t>(index));
}

// Tells the caller whether the key belongs to voicemail, not whether its value was good. A
// malformed count or id still returns true, which keeps parse_tunneled from also logging the key
// as unexpected.
bool evsip_voicemail_item(uint32_t key, const uint8_t *data, uint32_t length, bool utf8) {
  uint32_t v;
  switch (key) {
    case KEY_VVM_TOTAL_MESSAGES:
      if (!parse_uint32(key, data, length, &v)) return true;
      model_messages_set_count(v);
      QZ_INFO(DEBUG_EVSIP, "VVM_TOTAL_MESSAGES: %u", v);
      return true;
    case KEY_VVM_REMOVE_MESSAGE:
      if (!parse_uint32(key, data, length, &v)) return true;
      model_messages_delete_message(v);
      QZ_INFO(DEBUG_EVSIP, "VVM_REMOVE_MESSAGE: %u", v);
      return true;
    case KEY_VVM_MESSAGE:
      parse_vvm_message(data, length, utf8);
      return true;
    default:
      return false;
  }
}
