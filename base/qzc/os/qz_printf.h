#pragma once
// The runtime's own printf: positional arguments and named %p{name}
// conversions into caller buffers, with snprintf's truncation rules. Every
// conversion is checked before anything is printed; a malformed format
// yields "error:<check>:<text>" in the buffer instead of undefined behaviour.

#include <cstdarg>
#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

// Both return the length of the complete output, as snprintf does.
int qz_sprintf(char *buffer, size_t size, const char *format, ...);
int qz_vsprintf(char *buffer, size_t size, const char *format, va_list args);

// Format as UTF-8, then convert to at most count-1 characters; the result
// is the number of characters, or 0 (and an empty buffer) on failure.
int qz_swprintf(qz_wchar *buffer, size_t count, const char *format, ...);
int qz_vswprintf(qz_wchar *buffer, size_t count, const char *format, va_list args);

// What "%ls" prints in place of s when used bytes of the call's wide buffer
// are taken: "(null)", "mbsbuffer_exceeded", or NULL for s itself, whose
// UTF-8 form (characters beyond Unicode as U+FFFD) then takes *bytes.
const char *qz_printf_wide_stand_in(const qz_wchar *s, size_t used, size_t *bytes);
// The same for a text already measured (qz_UTF32toUTF8Measured).
const char *qz_printf_wide_stand_in_measured(size_t bytes, size_t count, bool beyond, size_t used);

// A user UID's 15 bytes as %p{qz_user_uid} prints them, into out (at least
// QZ_USER_UID_TEXT_SIZE bytes); returns out.
constexpr size_t QZ_USER_UID_TEXT_SIZE = 34;
const char *qz_user_uid_text(const void *bytes, char *out);

// A named conversion's callback: the pointer argument as passed, a scratch
// buffer and its size (always 1024).
typedef void (*qz_printf_conversion_callback)(const void *argument, char *buffer, size_t size);

// Names are 1 to 19 characters; the same name may be added twice and the
// first one wins. Slots are never freed.
error_code qz_printf_add_conversion_specifier(const char *name, qz_printf_conversion_callback callback);

// The argument of %p{bytes}.
struct qz_printf_bytes {
  const void *data;
  size_t length;
};
