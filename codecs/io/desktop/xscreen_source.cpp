// Strict reading of screen-source texts: nothing but the one parameter
// may ride along into a parameter list.

#include <cstring>

#include "codecs/io/desktop/xscreen.h"

// Writes *out only on success, so a refused text leaves the caller's value as it was.
bool xscreen_parse_id(const char *value, uint32_t *out) {
  if (value == nullptr || value[0] != '0' || value[1] != 'x') return false;
  uint32_t v = 0;
  int digits = 0;
  for (const char *p = value + 2; *p != '\0'; p++, digits++) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tested before the multiply, so v cannot overflow: eight digits fill 32 bits, and 0x123456789
    // fails at its 9. Leading zeros count too.
    if (digits == 8) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (digits == 0) return false;
  *out = v;
  return true;
}

bool xscreen_source_text_valid(const char *text) {
  if (text == nullptr) return false;
  const char *value;
  if (strncmp(text, "monitor=", 8) == 0) value = text + 8;
  else if (strncmp(text, "window=", 7) == 0) value = text + 7;
  else return false;
  uint32_t id;
  // The whole remainder must parse, so "0x2f:image_pool=0x1234" fails at the colon.
  return xscreen_parse_id(value, &id);
}
