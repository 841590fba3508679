#pragma once
// The error numbers users see, each with a dictionary text.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

enum : uint32_t {
  USER_ERROR_CODE_FIRST = 75000001,
  USER_ERROR_CODE_LAST = 75000011,
};

// The dictionary entry, or 0 outside the codes.
uint32_t user_error_codes_get_message(uint32_t code);
uint32_t user_error_codes_get_second_message(uint32_t code);
// The text, " (QZ<code>)", and for some codes a line feed and a second text.
// Further arguments are those of the first entry's text.
void user_error_codes_to_string(qz_wchar *text, size_t size, uint32_t code, ...);
