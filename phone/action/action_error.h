#pragma once
// Error codes of the local API, their messages and HTTP statuses.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"

struct action;

enum action_error : int32_t {
  ACTION_ERROR_NONE = 0,
  ACTION_ERROR_INTERNAL = 1,
  ACTION_ERROR_MISSING_ACTION = 2,
  ACTION_ERROR_UNKNOWN_ACTION = 3,
  ACTION_ERROR_MISSING_ARGUMENT = 4,
  ACTION_ERROR_WRONG_TYPE = 5,
  ACTION_ERROR_TOO_LONG = 6,
  ACTION_ERROR_INVALID_STATE = 7,
  ACTION_ERROR_INVALID_ARGUMENT = 8,
  ACTION_ERROR_PBX = 9,
  ACTION_ERROR_RESPONSE_TOO_LONG = 10,
  ACTION_ERROR_CANCELLED = 11,
};

// A null format leaves the text empty; code 0 without a format clears.
void action_set_error(action *a, int32_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
error_code action_write_error_message(const action *a, char *buffer, size_t size);
int action_error_http_status(int32_t code);
// Replaces the response by {"error_code": <code>, "error_message": <text>}.
error_code action_replace_with_error(action *a, arbitree_node *root);
