// Avatar items and bold markers of the service's texts.

#include "phone/common/evsip/controller_evsip_common.h"

#include <cstring>

#include "base/qzc/os/alloc.h"

namespace {

constexpr char BOLD_MARKER = 0x08;

// Drops the spaces before the first character and after the last.
void trim(char *text) {
  size_t start = 0;
  while (text[start] == ' ') start++;
  size_t length = strlen(text + start);
  memmove(text, text + start, length + 1);
  while (length && text[length - 1] == ' ') text[--length] = 0;
}

uint32_t read_u32(bytebuf *reader) { return bytebuf_size_remaining(reader) >= 4 ? bytebuf_read_4(reader) : 0; }

}  // namespace

error_code controller_parse_avatar(controller_avatar *record, uint32_t key, bytebuf *reader) {
  switch (key) {
    case CONTACT_AVATAR_INITIALS: {
      size_t length = bytebuf_size_remaining(reader);
      auto *text = static_cast<char *>(small_alloc(length + 1));
      if (!text) return ERROR_OUT_OF_MEMORY;
      bytebuf_read_blob(reader, text, length);
      text[length] = 0;
      small_free(record->initials);
      record->initials = text;
      break;
    }
    case CONTACT_AVATAR_COLOUR:
      record->colour = read_u32(reader);
      break;
    case CONTACT_ENTITY_TYPE:
      record->entity_type = read_u32(reader);
      break;
    case CONTACT_AVATAR_PORTS:
      bytebuf_skip(reader, bytebuf_size_remaining(reader));
      break;
    case CONTACT_AVATAR_TYPE:
      record->uploaded = true;
      record->type = read_u32(reader);
      break;
    case CONTACT_AVATAR_SEQ:
      record->uploaded = true;
      record->sequence = read_u32(reader);
      break;
    default:
      break;
  }
  return ERROR_SUCCESS;
}

void controller_avatar_clear(controller_avatar *record) {
  small_free(record->initials);
  *record = {};
}

error_code controller_parse_bold_delimited_string(const char *text, char *bold, char *plain) {
  char *out[2] = {plain, bold};
  size_t length[2] = {0, 0};
  int in_bold = 0;
  for (const char *p = text; *p; p++) {
    if (*p == BOLD_MARKER) {
      in_bold ^= 1;
      continue;
    }
    out[in_bold][length[in_bold]++] = *p;
  }
  plain[length[0]] = 0;
  bold[length[1]] = 0;
  trim(plain);
  trim(bold);
  return ERROR_SUCCESS;
}

error_code controller_strip_bold_markers(const char *text, char *out) {
  size_t n = 0;
  for (const char *p = text; *p; p++) {
    if (*p != BOLD_MARKER) out[n++] = *p;
  }
  out[n] = 0;
  return ERROR_SUCCESS;
}
