/*
 * Builds one outgoing message in place and hands it to the connection. controller_message_init has
 * to run first: the adds append at msg->length, and controller_message_add_string reads the
 * version back from the header to choose its encoding. A container is opened with a placeholder in
 * its length field, which completion replaces with the real length, and sending is refused while a
 * container is still open. A text form of the message grows in msg->log beside the bytes and is
 * printed on sending, with secret strings replaced.
 */
#include "phone/common/evsip/controller_message.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/evsip_enums.h"
#include "phone/common/model/model.h"

namespace {

// Occupies a container's length field while it is open; completion looks for it to tell an open
// container from other data.
constexpr uint32_t CONTAINER_PLACEHOLDER = 0xDEADBEEF;
// Counts elements of the expanded text, so bold markers and the terminator use it up as well as
// characters.
constexpr size_t UTF8_TEMP_CHARS = 512;
constexpr qz_wchar LOCALISATION_PREFIX = 0xA7;  // "§"

// Keys whose values are secrets: never printed in the log line.
constexpr uint32_t KEY_PHONE_SETTINGS = 3072;
constexpr uint32_t KEY_CONTACTS_PASSWORD = 3074;
constexpr uint32_t KEY_SETTINGS_PIN = 3076;

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Relies on msg->length never passing EVSIP_MAX_MESSAGE_LEN: a negative difference would become a
// huge size_t and has_room would accept anything.
size_t free_bytes(const controller_message_t *msg) {
  return static_cast<size_t>(EVSIP_MAX_MESSAGE_LEN - msg->length);
}

bool has_room(const controller_message_t *msg, size_t required) {
  if (free_bytes(msg) >= required) return true;
  QZ_WARN(DEBUG_EVSIP, "Insufficient free space in PBX message (free=%zd, required=%zd)",
          static_cast<ssize_t>(free_bytes(msg)), static_cast<ssize_t>(required));
  return false;
}

// Writes the item head; the caller has checked the room.
uint8_t *put_head(controller_message_t *msg, uint32_t key, uint32_t length) {
  // msg->length is not moved here; callers advance it by the 8 bytes of head plus the value, so by
  // 12 for a 4-byte value.
  uint8_t *p = msg->body + msg->length;
  put_u32(p, key);
  put_u32(p + 4, length);
  return p + 8;
}

// The PIN key is secret wherever it appears, the password key only when the enclosing container is
// KEY_PHONE_SETTINGS.
bool is_secret(const controller_message_t *msg, uint32_t key) {
  if (key == KEY_SETTINGS_PIN) return true;
  if (key != KEY_CONTACTS_PASSWORD || msg->open_containers == 0) return false;
  // Containers beyond EVSIP_MAX_NESTING are counted without their keys being stored, so the depth
  // is clamped to keep the index inside container_keys.
  int depth = msg->open_containers <= EVSIP_MAX_NESTING ? msg->open_containers : EVSIP_MAX_NESTING;
  return msg->container_keys[depth - 1] == KEY_PHONE_SETTINGS;
}

// Uses the version already written in the header, not the phone model, so the string encoding
// agrees with what this message announces.
bool utf8_message(const controller_message_t *msg) {
  uint16_t major = static_cast<uint16_t>((msg->body[0] << 8) | msg->body[1]);
  uint16_t minor = static_cast<uint16_t>((msg->body[2] << 8) | msg->body[3]);
  return controller_message_version_is_utf8(major, minor);
}

void log_string_value(controller_message_t *msg, uint32_t key, const qz_wchar *text) {
  strbuf_appendf(&msg->log, " (key=0x%X, val=", key);
  if (is_secret(msg, key)) {
    strbuf_append(&msg->log, "<redacted>)");
    return;
  }
  strbuf_appendc(&msg->log, '"');
  controller_message_log_wide(&msg->log, text);
  strbuf_append(&msg->log, "\")");
}

}  // namespace

// The switch lies between 0.6, still UTF-32, and 0.7; a major version other than 0 is UTF-8
// whatever its minor.
bool controller_message_version_is_utf8(uint16_t major, uint16_t minor) { return major != 0 || minor > 6; }

// A PBX version of 0.0 gives 0.6, and with it UTF-32 strings. Versions 0.1 to 0.15 are returned
// unchanged, and higher ones such as 0.16 or 1.2 are capped at 0.15.
void controller_message_header_version(uint16_t pbx_major, uint16_t pbx_minor, uint16_t *major, uint16_t *minor) {
  *major = 0;
  if (pbx_major == 0 && pbx_minor == 0) *minor = 6;
  else if (pbx_major == 0 && pbx_minor <= EVSIP_CLIENT_VERSION) *minor = pbx_minor;
  else *minor = EVSIP_CLIENT_VERSION;
}

void controller_message_log_wide(strbuf *sb, const qz_wchar *text) {
  if (text[0] == LOCALISATION_PREFIX) text++;
  char utf8[8];
  for (; *text; text++) {
    // Converting one character at a time means that one without a UTF-8 form drops out alone. Bit
    // 31 has to go first, since no valid code point has it set.
    qz_wchar one[2] = {*text & ~EVSIP_BOLD_BIT, 0};
    long n = qz_wcstombs(utf8, one, sizeof utf8);
    if (n > 0) strbuf_append_n(sb, utf8, static_cast<size_t>(n));
  }
}

const char *controller_message_type_to_string(uint32_t type) {
  switch (type) {
    case EVSIP_MESSAGE_ACTION: return "ACTION";
    case EVSIP_MESSAGE_REPLY: return "REPLY";
    case EVSIP_MESSAGE_TUNNELED: return "TUNNELED";
    default: return "UNKNOWN";
  }
}

void controller_message_id_to_string(uint32_t type, uint32_t id, char *buffer, size_t size) {
  const char *name = "UNKNOWN";
  // For a tunneled message the id is the tunnel number. Action ids end up as "UNKNOWN" here;
  // controller_message_init gets their names from controller_message_action_to_string.
  if (type == EVSIP_MESSAGE_TUNNELED) {
    qz_sprintf(buffer, size, "tunnel=%i", static_cast<int>(id));
    return;
  }
  if (type == EVSIP_MESSAGE_REPLY) {
    static const char *const replies[] = {"WELCOME", "REJECT", "UPDATE"};
    if (id < 3) name = replies[id];
  }
  qz_sprintf(buffer, size, "%s", name);
}

// Resets the length, the container count and the log, so the same storage can be used for one
// message after another. The PBX version is read from the phone model at this moment; a later
// change there does not affect a message already begun.
bool controller_message_init(controller_message_t *msg, uint32_t type, uint32_t id) {
  const model_phone_t *phone = model_get_phone();
  uint16_t major, minor;
  controller_message_header_version(phone->evsip_version[0], phone->evsip_version[1], &major, &minor);
  put_u16(msg->body, major);
  put_u16(msg->body + 2, minor);
  put_u32(msg->body + 4, type);
  put_u32(msg->body + 8, id);
  msg->length = EVSIP_HEADER_LEN;
  msg->open_containers = 0;
  strbuf_init(&msg->log, msg->log_text, sizeof msg->log_text);
  strbuf_append(&msg->log, "Sending PBX message");
  if (type == EVSIP_MESSAGE_ACTION)
    strbuf_appendf(&msg->log, " (%s, %s", "ACTION", controller_message_action_to_string(id));
  else if (type == EVSIP_MESSAGE_TUNNELED)
    strbuf_appendf(&msg->log, " (%s, tunnel=%u", "TUNNELED", id);
  else
    strbuf_appendf(&msg->log, " (type=%s, id=%i/0x%X", controller_message_type_to_string(type), static_cast<int>(id),
                   id);
  // Closes the parenthesis that each of the branches above leaves open.
  strbuf_appendf(&msg->log, ", version=%u.%u):", major, minor);
  return true;
}

bool controller_message_add_uint32(controller_message_t *msg, uint32_t key, uint32_t value) {
  if (!has_room(msg, 12)) return false;
  put_u32(put_head(msg, key, 4), value);
  msg->length += 12;
  strbuf_appendf(&msg->log, " (key=0x%X, val=%u)", key, value);
  return true;
}

bool controller_message_add_int32(controller_message_t *msg, uint32_t key, int32_t value) {
  if (!has_room(msg, 12)) return false;
  // The cast keeps the two's complement bits: -2 goes out as FF FF FF FE.
  put_u32(put_head(msg, key, 4), static_cast<uint32_t>(value));
  msg->length += 12;
  strbuf_appendf(&msg->log, " (key=0x%X, val=%i)", key, value);
  return true;
}

bool controller_message_add_uint64(controller_message_t *msg, uint32_t key, uint64_t value) {
  if (!has_room(msg, 16)) return false;
  uint8_t *p = put_head(msg, key, 8);
  put_u32(p, static_cast<uint32_t>(value >> 32));
  put_u32(p + 4, static_cast<uint32_t>(value));
  msg->length += 16;
  strbuf_appendf(&msg->log, " (key=0x%X, val=%llu)", key, static_cast<unsigned long long>(value));
  return true;
}

bool controller_message_add_string(controller_message_t *msg, uint32_t key, const qz_wchar *text) {
  // With a shorter length the version bytes that select the encoding have not been written yet.
  if (msg->length < EVSIP_HEADER_LEN) {
    QZ_WARN(DEBUG_EVSIP, "PBX message has incomplete header");
    return false;
  }
  return utf8_message(msg) ? controller_message_add_string_utf8(msg, key, text)
                           : controller_message_add_string_utf32(msg, key, text);
}

bool controller_message_add_string_utf8(controller_message_t *msg, uint32_t key, const qz_wchar *text) {
  size_t chars = qz_wcslen(text);
  if (chars + 1 >= UTF8_TEMP_CHARS) {
    QZ_WARN(DEBUG_EVSIP, "String too long for temporary storage (%zd > %zd)", static_cast<ssize_t>(chars + 1),
            static_cast<ssize_t>(UTF8_TEMP_CHARS));
    return false;
  }
  // Bold runs become 0x08 markers around plain characters.
  qz_wchar expanded[UTF8_TEMP_CHARS];
  size_t n = 0;
  bool bold = false;
  // Runs through the terminator as well: its bold bit is clear, so a bold run reaching the end of
  // the text still gets its closing marker. Bold "ab" becomes 08 'a' 'b' 08 0.
  for (size_t i = 0; i <= chars; i++) {
    bool want = (text[i] & EVSIP_BOLD_BIT) != 0;
    int needed = want != bold ? 2 : 1;
    // A change of weight needs a marker and the character, hence 2. At most 510 elements are
    // accepted, terminator included, so 509 plain characters fit, but not 509 with a bold first
    // one.
    if (n + static_cast<size_t>(needed) > UTF8_TEMP_CHARS - 2) {
      QZ_WARN(DEBUG_EVSIP, "Bold-expanded string too long for temporary storage (%zd)",
              static_cast<ssize_t>(n + static_cast<size_t>(needed)));
      return false;
    }
    if (want != bold) {
      expanded[n++] = 0x08;
      bold = want;
    }
    expanded[n++] = text[i] & ~EVSIP_BOLD_BIT;
  }
  // This first pass only measures, so the room can be checked before the message body is written
  // to.
  long bytes = qz_wcstombs(nullptr, expanded, 0);
  // The text must be strictly shorter than this. At a length of 18420 the limit is 2, so a single
  // byte is accepted and the item takes 10 of the 12 bytes left.
  long limit = 18422 - msg->length;
  if (bytes < 0 || bytes >= limit) {
    QZ_WARN(DEBUG_EVSIP, "Insufficient free space in PBX message (free=%zd, required>=%zd)",
            static_cast<ssize_t>(free_bytes(msg)), static_cast<ssize_t>(bytes < 0 ? 0 : bytes + 9));
    return false;
  }
  // The conversion is bounded by the room behind the item's head.
  char *out = reinterpret_cast<char *>(msg->body + msg->length + 8);
  long written = qz_wcstombs(out, expanded, static_cast<size_t>(bytes) + 1);
  if (written != bytes) {
    QZ_WARN(DEBUG_EVSIP, "String could not be converted to UTF-8 (key=0x%X)", key);
    return false;
  }
  out[bytes] = 0;
  // The head is written and the length moved only after the conversion succeeded; until then the
  // bytes behind msg->length do not count as part of the message.
  put_head(msg, key, static_cast<uint32_t>(bytes + 1));
  msg->length += static_cast<int32_t>(bytes + 9);
  log_string_value(msg, key, text);
  return true;
}

bool controller_message_add_string_utf32(controller_message_t *msg, uint32_t key, const qz_wchar *text) {
  size_t chars = qz_wcslen(text);
  // Bounding the character count first keeps 4 * (chars + 1) from wrapping round and passing the
  // room check.
  if (chars > static_cast<size_t>(EVSIP_MAX_MESSAGE_LEN) || !has_room(msg, 8 + 4 * (chars + 1))) return false;
  uint8_t *p = put_head(msg, key, static_cast<uint32_t>(4 * (chars + 1)));
  // Elements go out whole, so bold stays as bit 31 and no markers are needed; the terminator is
  // copied too.
  for (size_t i = 0; i <= chars; i++) put_u32(p + 4 * i, text[i]);
  msg->length += static_cast<int32_t>(8 + 4 * (chars + 1));
  log_string_value(msg, key, text);
  return true;
}

bool controller_message_add_raw_string_utf8(controller_message_t *msg, uint32_t key, const char *text) {
  // The scan stops one byte past the capacity, which is enough for has_room to refuse an overlong
  // text without reading all of it.
  size_t bytes = strnlen(text, EVSIP_MAX_MESSAGE_LEN + 1);
  if (!has_room(msg, 9 + bytes)) return false;
  uint8_t *p = put_head(msg, key, static_cast<uint32_t>(bytes + 1));
  memcpy(p, text, bytes);
  p[bytes] = 0;
  msg->length += static_cast<int32_t>(9 + bytes);
  if (is_secret(msg, key)) strbuf_appendf(&msg->log, " (key=0x%X, val=<redacted>)", key);
  else strbuf_appendf(&msg->log, " (key=0x%X, val=\"%s\")", key, text);
  return true;
}

bool controller_message_add_bytes(controller_message_t *msg, uint32_t key, const void *data, size_t size) {
  // The size is compared on its own first, because 8 + size could wrap for a huge value. A size of
  // 0 is valid and gives an item with a head only.
  if (size > static_cast<size_t>(EVSIP_MAX_MESSAGE_LEN) || !has_room(msg, 8 + size)) return false;
  uint8_t *p = put_head(msg, key, static_cast<uint32_t>(size));
  if (size) memcpy(p, data, size);
  msg->length += static_cast<int32_t>(8 + size);
  strbuf_appendf(&msg->log, " (key=0x%X, val={%zu bytes})", key, size);
  return true;
}

// Later adds simply append behind the returned position; the caller keeps it and passes it to
// controller_message_complete_container.
uint8_t *controller_message_add_container(controller_message_t *msg, uint32_t key) {
  if (!has_room(msg, 8)) return nullptr;
  uint8_t *p = msg->body + msg->length;
  put_u32(p, key);
  uint32_t placeholder = CONTAINER_PLACEHOLDER;
  // Copied in native byte order and read back the same way on completion; it is not meant to be
  // sent.
  memcpy(p + 4, &placeholder, 4);
  msg->length += 8;
  if (msg->open_containers < EVSIP_MAX_NESTING) msg->container_keys[msg->open_containers] = key;
  msg->open_containers++;
  strbuf_appendf(&msg->log, " (key=0x%X)[", key);
  return p + 8;
}

// The length covers everything appended since the container was opened, so all nested items must
// be added before this call. It overwrites the placeholder, and completing the same position again
// therefore fails.
bool controller_message_complete_container(controller_message_t *msg, uint8_t *position) {
  if (msg->open_containers <= 0) {
    QZ_WARN(DEBUG_EVSIP, "Cannot complete container, no open containers");
    return false;
  }
  uint32_t placeholder;
  uint8_t *end = msg->body + msg->length;
  // The first possible container starts right after the header, so its contents begin at offset 20
  // at the earliest. The range is tested before position - 4 is read.
  if (position == nullptr || position < msg->body + EVSIP_HEADER_LEN + 8 || position > end ||
      (memcpy(&placeholder, position - 4, 4), placeholder != CONTAINER_PLACEHOLDER)) {
    QZ_WARN(DEBUG_EVSIP, "Cannot complete container, this is not a container");
    return false;
  }
  uint32_t length = static_cast<uint32_t>(end - position);
  put_u32(position - 4, length);
  msg->open_containers--;
  // The key is read back from the container's head, 8 bytes before its contents, for the log
  // alone.
  uint32_t key = (static_cast<uint32_t>(position[-8]) << 24) | (static_cast<uint32_t>(position[-7]) << 16) |
                 (static_cast<uint32_t>(position[-6]) << 8) | position[-5];
  strbuf_appendf(&msg->log, " ](key=0x%X, len=%u)", key, length);
  return true;
}

bool controller_message_add_evsip_version(controller_message_t *msg) {
  // Sends the client's own version, not the negotiated one: with a PBX of 0.7 the header says 7
  // and this item 15.
  return controller_message_add_uint32(msg, 9, EVSIP_CLIENT_VERSION);
}

bool controller_message_add_user_id(controller_message_t *) { return true; }

bool controller_message_send(controller_message_t *msg) {
  // Logged before the checks, so a message that is then refused still leaves its contents in the
  // log.
  QZ_INFO(DEBUG_EVSIP, "%s", strbuf_string(&msg->log));
  // An open container still has the placeholder where its length belongs, so the receiver could
  // not parse the body.
  if (msg->open_containers != 0) {
    QZ_WARN(DEBUG_EVSIP, "Cannot send PBX message, uncompleted containers (count=%i)", msg->open_containers);
    return false;
  }
  if (!controller_evsip_send(msg->body, msg->length)) {
    QZ_WARN(DEBUG_EVSIP, "PBX message couldn't be sent");
    return false;
  }
  return true;
}
