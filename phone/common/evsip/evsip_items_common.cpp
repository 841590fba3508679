// What the item handlers share: container walks, log lines, log texts.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_enums.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/common/model/model_types.h"
#include "phone/dictionary/dictionary.h"

// Provides the steps that container handlers share: walking the items, storing their values in a
// record and building one summary line. A handler loops on next() and can pass each item to
// evsip_item_field, which finds its row by key, parses the value by the row's kind and adds to the
// line only when the value was stored. When a walk breaks off, key and length still describe the
// last head that could be read, so the handler can name the item that overran.
bool evsip_walk::next() {
  const uint8_t *head = at;
  evsip_inner_item item{};
  bool whole = evsip_next_inner(&at, end, &item);
  // A head takes 8 bytes; with fewer left, key, length and value keep those of the previous item.
  bool head_read = end - head >= 8;
  if (head_read) {
    key = item.key;
    length = item.length;
    value = item.value;
  }
  // The call that ends the walk sets stop to the container size plus the miss. With 20 bytes and a
  // miss of 5, stop is 25, extra() gives 5 and exact() is false.
  if (whole) {
    stop = at - start;
    return true;
  }
  // Not applied: the walk ends where the last head or value would.
  stop = (end - start) + evsip_extra(head, end);
  // Moves past the item that did not fit, so another call cannot read the same head again.
  if (head_read) at = end;
  return false;
}

// The buffer is borrowed and must outlive the line. The log level is read once, so a line is built
// entirely or not at all.
evsip_log_line::evsip_log_line(char *buffer, size_t buffer_size, const char *first)
    : text(buffer), size(buffer_size), used(0),
      enabled(DEBUG_LEVEL_INFO <= debug_max_runtime_level.load(std::memory_order_relaxed)) {
  // Terminated even when logging is off, because callers may print text directly.
  text[0] = 0;
  if (enabled) add("%s", first);
}

void evsip_log_line::add(const char *format, ...) {
  if (!enabled || used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  // With size 512 and used 500, a result of 30 would reach 530, so used becomes 511 and later
  // additions return at once.
  int n = qz_vsprintf(text + used, size - used, format, args);
  va_end(args);
  if (n < 0) return;
  // Longer lines are cut at the buffer's end.
  used = used + static_cast<size_t>(n) < size ? used + static_cast<size_t>(n) : size - 1;
}

void evsip_log_line::log() const {
  // The text can contain characters from the message, so it is passed as an argument and not as
  // the format.
  if (enabled) QZ_INFO(DEBUG_EVSIP, "%s", text);
}

const wchar_t *evsip_log_text(const qz_wchar *text, qz_wchar *out, size_t capacity) {
  size_t i = 0, o = 0;
  // Only the first character of the dictionary prefix is compared, and one character is skipped.
  if (text[0] == i18n_wstring_prefix[0]) i = 1;
  // One place is kept for the terminator, so capacity must be at least 1. The bold bit is cleared
  // in the copy alone.
  for (; text[i] && o + 1 < capacity; i++) out[o++] = text[i] & ~EVSIP_BOLD_BIT;
  out[o] = 0;
  return reinterpret_cast<const wchar_t *>(out);
}

bool evsip_item_text(evsip_log_line *line, const char *format, uint32_t key, qz_wchar *field, const uint8_t *data,
                     uint32_t length, bool utf8) {
  if (!parse_string(key, field, MODEL_TEXT_LEN, data, length, utf8)) return false;
  qz_wchar shown[MODEL_TEXT_LEN];
  // The stored field keeps its prefix and bold bits; only the local copy is prepared for the log.
  line->add(format, evsip_log_text(field, shown, MODEL_TEXT_LEN));
  return true;
}

bool evsip_item_u32(evsip_log_line *line, const char *format, uint32_t key, uint32_t *field, const uint8_t *data,
                    uint32_t length) {
  if (!parse_uint32(key, data, length, field)) return false;
  line->add(format, *field);
  return true;
}

namespace {

// A boolean item into a field of 4 or 1 bytes.
bool item_flag(evsip_log_line *line, const char *format, const evsip_walk &walk, void *field, bool wide) {
  bool flag;
  if (!parse_qz_bool(walk.key, walk.value, walk.length, &flag)) return false;
  // wide must match the real field: four bytes written to a one-byte flag would overwrite its
  // neighbours.
  if (wide) *static_cast<uint32_t *>(field) = flag;
  else *static_cast<uint8_t *>(field) = flag;
  line->add(format, flag ? "true" : "false");
  return true;
}

}  // namespace

evsip_field_outcome evsip_item_field(const evsip_field *table, size_t rows, void *record, evsip_log_line *line,
                                     const evsip_walk &walk, bool utf8) {
  // The first row with the key wins, so a second row for the same key would have no effect.
  const evsip_field *row = table, *end = table + rows;
  while (row != end && row->key != walk.key) row++;
  if (row == end) return EVSIP_FIELD_UNLISTED;
  // The pointer has lost its type here. The casts below are right because a row's kind and address
  // come from the same member.
  void *field = row->address(record);
  uint32_t key = walk.key, n = walk.length;
  const uint8_t *data = walk.value;
  bool stored = false;
  switch (row->kind) {
    case EVSIP_FIELD_U32:
      stored = evsip_item_u32(line, row->format, key, static_cast<uint32_t *>(field), data, n);
      break;
    case EVSIP_FIELD_TEXT:
      stored = evsip_item_text(line, row->format, key, static_cast<qz_wchar *>(field), data, n, utf8);
      break;
    case EVSIP_FIELD_I64: {
      int64_t v;
      // Parsed into a local, so a refused value leaves the record as it was.
      stored = parse_int64(key, data, n, &v);
      if (stored) *static_cast<int64_t *>(field) = v, line->add(row->format, static_cast<long long>(v));
      break;
    }
    case EVSIP_FIELD_U64: {
      uint64_t v;
      stored = parse_uint64(key, data, n, &v);
      if (stored) *static_cast<uint64_t *>(field) = v, line->add(row->format, static_cast<unsigned long long>(v));
      break;
    }
    case EVSIP_FIELD_FLAG32:
    case EVSIP_FIELD_FLAG8:
      stored = item_flag(line, row->format, walk, field, row->kind == EVSIP_FIELD_FLAG32);
      break;
  }
  return stored ? EVSIP_FIELD_STORED : EVSIP_FIELD_REFUSED;
}

const char *evsip_enum_name(const char *enumeration, uint32_t value) {
  return evsip_enum_value_name(evsip_enum_find(enumeration), value);
}

void evsip_unexpected(uint32_t key, uint32_t length) {
  QZ_WARN(DEBUG_EVSIP, "Unexpected value (Key: 0x%X, Len: %u)", key, length);
}

void evsip_ignoring(const char *name, uint32_t key, uint32_t length) {
  QZ_DEBUG(DEBUG_EVSIP, "Ignoring %s (Key: 0x%X, Len: %u)", name, key, length);
}

void evsip_invalid_length(const char *name, uint32_t length, ptrdiff_t extra) {
  QZ_WARN(DEBUG_EVSIP, "%s had invalid length (%u, extra=%ti)", name, length, extra);
}

// The high byte comes first: 0x01 0x2C gives 300. Any other length leaves out untouched.
bool parse_uint16(uint32_t key, const uint8_t *data, uint32_t length, uint16_t *out) {
  if (length != 2) {
    QZ_WARN(DEBUG_EVSIP, "Key 0x%X had invalid length (%u), expecting 2", key, length);
    return false;
  }
  *out = static_cast<uint16_t>((data[0] << 8) | data[1]);
  return true;
}

bool evsip_url_is_web(const char *url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Until the video-device report is built, there is nothing to send it with.
__attribute__((weak)) bool controller_pbx_update_video_device() { return false; }
