/*
 * Converts the text of an option into a typed value and stores it through the pointer given at
 * registration. The numeric, boolean, size and address handlers check the text first and write
 * last, so a refused value leaves the previous or default one in place. The integer handlers share
 * two strict readers and add range and width checks of their own. Text that cannot be read gives
 * ERROR_SYNTAX, which cmdline_parse() reports together with the option's name.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cmdline/cmdline.h"

namespace {

// Setting bit 0x20 folds upper case to lower, so 'A' (0x41) is tested as 'a' (0x61).
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A decimal number, or hexadecimal after "0x"; the whole text must be used.
bool read_signed(const char *text, long *out) {
  if (!text) return false;
  const char *digits = text;
  int base = 10;
  if (text[0] == '0' && text[1] == 'x') {
    digits = text + 2;
    base = 16;
    // strtol would accept a space or a sign here, so "0x-5" is refused before the call, as is a
    // bare "0x".
    if (!is_hex(*digits)) return false;
  } else if (!(*digits >= '0' && *digits <= '9') && !(*digits == '-' && digits[1] >= '0' && digits[1] <= '9')) {
    // Keeps out what strtol would skip or allow in front of the digits, such as " 5" or "+5".
    return false;
  }
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long v = std::strtol(digits, &end, base);
  // "12abc" stops at 'a', which leaves *end nonzero. Base 10 is fixed, so "010" is ten, not octal
  // eight.
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool read_unsigned(const char *text, unsigned long *out) {
  if (!text) return false;
  const char *digits = text;
  int base = 10;
  if (text[0] == '0' && text[1] == 'x') {
    digits = text + 2;
    base = 16;
    if (!is_hex(*digits)) return false;
  } else if (!(*digits >= '0' && *digits <= '9')) {
    return false;  // strtoul would wrap "-1" to the largest value
  }
  char *end;
  errno = 0;
  unsigned long v = std::strtoul(digits, &end, base);
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

// A missing value means true, which is how a bare "--x" switches an option on. The words are
// case-sensitive, so "Yes" is an error.
error_code cmdline_boolean_handler(const char *, const char *value, void *storage) {
  bool v;
  if (!value || !std::strcmp(value, "yes") || !std::strcmp(value, "1") || !std::strcmp(value, "true"))
    v = true;
  else if (!std::strcmp(value, "no") || !std::strcmp(value, "0") || !std::strcmp(value, "false"))
    v = false;
  else
    return ERROR_SYNTAX;
  *static_cast<bool *>(storage) = v;
  return ERROR_SUCCESS;
}

error_code cmdline_int_handler(const char *name, const char *value, void *storage) {
  auto *s = static_cast<cmdline_int_storage *>(storage);
  long v;
  if (!read_signed(value, &v)) return ERROR_SYNTAX;
  // Both limits are inclusive, and the check is skipped only when both are zero: [0,5] is still
  // enforced.
  if ((s->minimum || s->maximum) && (v < s->minimum || v > s->maximum)) {
    std::fprintf(stderr, "'%s': value '%ld' out of allowed range [%d,%d]\n", name, v, s->minimum, s->maximum);
    return ERROR_SYNTAX;
  }
  if (v < INT32_MIN || v > INT32_MAX) return ERROR_SYNTAX;  // would not fit the target
  *s->target = static_cast<int32_t>(v);
  return ERROR_SUCCESS;
}

error_code cmdline_uint_handler(const char *name, const char *value, void *storage) {
  auto *s = static_cast<cmdline_uint_storage *>(storage);
  unsigned long v;
  if (!read_unsigned(value, &v)) return ERROR_SYNTAX;
  if ((s->minimum || s->maximum) && (v < s->minimum || v > s->maximum)) {
    std::fprintf(stderr, "'%s': value '%lu' out of allowed range [%u,%u]\n", name, v, s->minimum, s->maximum);
    return ERROR_SYNTAX;
  }
  // Where unsigned long has 64 bits, 4294967296 gets this far and the cast would store 0.
  if (v > UINT32_MAX) return ERROR_SYNTAX;
  *s->target = static_cast<uint32_t>(v);
  return ERROR_SUCCESS;
}

error_code cmdline_float_handler(const char *, const char *value, void *storage) {
  float v;
  if (!value || std::sscanf(value, "%f", &v) != 1) return ERROR_SYNTAX;
  *static_cast<float *>(storage) = v;
  return ERROR_SUCCESS;
}

error_code cmdline_dimension_handler(const char *, const char *value, void *storage) {
  int32_t w, h;
  // "1280" gives one conversion instead of two. Reading into locals keeps a half-read size out of
  // the storage.
  if (!value || std::sscanf(value, "%dx%d", &w, &h) != 2) return ERROR_SYNTAX;
  auto *out = static_cast<int32_t *>(storage);
  out[0] = w;
  out[1] = h;
  return ERROR_SUCCESS;
}

// Stores the pointer, not a copy, so the argument text must outlive every use of the option.
error_code cmdline_string_handler(const char *, const char *value, void *storage) {
  *static_cast<const char **>(storage) = value;
  return ERROR_SUCCESS;
}

// Read digit by digit: a number too large for an octet is an error, never
// wrapped into one ("4294967297.0.0.1" is not 1.0.0.1).
error_code cmdline_ip_handler(const char *, const char *value, void *storage) {
  if (!value) return ERROR_SYNTAX;
  const char *p = value;
  // Remembered rather than returned at once, so a malformed address gives ERROR_SYNTAX even when
  // an earlier octet is too large, as in "999.1".
  bool too_large = false;
  for (int i = 0; i < 4; i++) {
    if (i > 0 && *p++ != '.') return ERROR_SYNTAX;
    if (*p < '0' || *p > '9') return ERROR_SYNTAX;
    unsigned v = 0;
    // Stops accumulating above 255 but still walks the digits: 4294967297 goes 4, 42, 429 and
    // stays there, so no length of number can overflow v.
    for (; *p >= '0' && *p <= '9'; p++)
      if (v <= 255) v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 255) too_large = true;
  }
  if (too_large) return ERROR_INVALID_ARGUMENT;
  *static_cast<const char **>(storage) = value;
  return ERROR_SUCCESS;
}

// Casts the storage back to the function it was registered as, so its signature must match
// cmdline_callback. The callback's result becomes the handler's result.
error_code cmdline_callback_handler(const char *name, const char *value, void *storage) {
  return reinterpret_cast<cmdline_callback>(storage)(name, value);
}
