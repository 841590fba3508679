/*
 * Maps a code to dictionary entries by its position in one table, and builds the displayed text
 * from them. Both getters go through find, which returns null outside the range, so an unknown
 * code yields entry 0 and the formatter still prints the number alone.
 */
#include "phone/common/logging/user_error_codes.h"

#include <cstdarg>

#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/dictionary/dictionary.h"
#include "phone/dictionary/dictionary_var_args.h"

namespace {

struct user_error {
  uint32_t entry;
  uint32_t second;
};

// Indexed by code minus USER_ERROR_CODE_FIRST, so the order matters and the length must match the
// range: 75000005 is index 4, giving entries 323 and 324.
const user_error codes[] = {
    {314, 0}, {320, 0}, {321, 0}, {322, 0}, {323, 324}, {325, 326},
    {328, 0}, {331, 0}, {329, 0}, {316, 0}, {337, 0},
};

const user_error *find(uint32_t code) {
  if (code < USER_ERROR_CODE_FIRST || code > USER_ERROR_CODE_LAST) return nullptr;
  return &codes[code - USER_ERROR_CODE_FIRST];
}

}  // namespace

uint32_t user_error_codes_get_message(uint32_t code) {
  const user_error *e = find(code);
  return e ? e->entry : 0;
}

uint32_t user_error_codes_get_second_message(uint32_t code) {
  const user_error *e = find(code);
  return e ? e->second : 0;
}

void user_error_codes_to_string(qz_wchar *text, size_t size, uint32_t code, ...) {
  if (size == 0) return;
  text[0] = 0;
  uint32_t entry = user_error_codes_get_message(code);
  if (entry != 0) {
    va_list values;
    va_start(values, code);
    dictionary_var_args args = nullptr;
    dictionary_var_args_create_v(entry, &args, values);
    va_end(values);
    dictionary_var_args_to_string(text, size, entry, args);
    dictionary_var_args_destroy(&args);
  }

  size_t used = qz_wcslen(text);
  qz_swprintf(text + used, size - used, " (QZ%u)", code);
  used = qz_wcslen(text);
  uint32_t second = user_error_codes_get_second_message(code);
  const qz_wchar *second_text = second ? dictionary_lookup(second) : nullptr;
  // Three characters are the least that hold the line feed, one character of text and the
  // terminator.
  if (second_text && size - used >= 3) {
    text[used++] = '\n';
    qz_wcsncpy(text + used, second_text, size - used - 1);
    text[size - 1] = 0;
  }
}
