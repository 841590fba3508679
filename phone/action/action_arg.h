#pragma once
// Typed readers of an action's arguments. Every failure leaves an action
// error; optional arguments clear it with action_set_error(a, 0, nullptr).

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

struct action;

// An optional argument's read failed: true (the error cleared) when the
// argument is absent and its default applies; false when it is present but
// unreadable, its error left for the caller to answer.
bool action_arg_absent(action *a, error_code err);

error_code action_arg_boolean(action *a, const char *name, bool *value);
// Every number argument goes through one reader: a JSON integer, a whole
// JSON number (exact in a double), a boolean (0 or 1), null (0), or a string
// of decimal digits only. Anything else, or a value outside [min, max], is
// error 8; an object or array is error 5.
error_code action_arg_number(action *a, const char *name, int64_t min, int64_t max, int64_t *value);
error_code action_arg_integer(action *a, const char *name, int64_t *value);
// An unsigned 64-bit id (a conversation's), 0 to 2^64 - 1.
error_code action_arg_id(action *a, const char *name, uint64_t *value);
error_code action_arg_floating(action *a, const char *name, double *value);
// A string with a NUL inside is error 8: read up to the NUL it would be
// another value.
error_code action_arg_string(action *a, const char *name, char *buffer, size_t size);
error_code action_arg_string_ref(action *a, const char *name, const char **value);
error_code action_arg_string32(action *a, const char *name, qz_wchar *buffer, size_t count);
error_code action_arg_object(action *a, const char *name, arbitree_node **node);
error_code action_arg_array(action *a, const char *name, arbitree_node **node);

enum : int32_t { ACTION_BUTTON_TOGGLE = 0, ACTION_BUTTON_ON = 1, ACTION_BUTTON_OFF = 2 };
error_code action_arg_button(action *a, int32_t *button);

// Copies UTF-8 text, each invalid sequence becoming U+FFFD; ERROR_TRUNCATED
// when it does not fit with its terminator.
error_code utf8_copy_repaired(char *out, size_t size, const char *text, size_t length);
// Valid UTF-8 without surrogates, noncharacters or code points past U+10FFFF.
bool utf8_is_strict(const char *text, size_t length);
