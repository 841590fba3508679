// Typed readers of an action's arguments.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"

namespace {

// Finds the first member of the name; sets the action error when it fails.
error_code find_arg(action *a, const char *name, arbitree_node **node) {
  error_code err = arbitree_find_in_object(a->args, node, name);
  if (err == ERROR_NOT_FOUND) {
    // The name as "%s" prints it, without formatting: most requests lack
    // several optional arguments.
    a->error = ACTION_ERROR_MISSING_ARGUMENT;
    size_t n = strnlen(name, sizeof a->error_text - 1);
    memcpy(a->error_text, name, n);
    a->error_text[n] = 0;
  } else if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  }
  return err;
}

error_code wrong_type(action *a, const char *format, const char *name) {
  action_set_error(a, ACTION_ERROR_WRONG_TYPE, format, name);
  return ERROR_WRONG_TYPE;
}

error_code find_typed(action *a, const char *name, int32_t type, const char *wrong, arbitree_node **node) {
  error_code err = find_arg(a, name, node);
  if (err != ERROR_SUCCESS) return err;
  if (arbitree_get_type(*node) != type) return wrong_type(a, wrong, name);
  return ERROR_SUCCESS;
}

// Reads one character; false for an invalid sequence (then consumed).
bool next_char(bytebuf *in, qz_wchar *c) {
  error_code err = bytebuf_read_utf8_char_checked(in, c);
  in->underflow = 0;
  return err == ERROR_SUCCESS && qz_wcharisvalid(*c);
}

// The leading decimal number, saturating on overflow as strtoll does.
int64_t leading_integer(const char *text) { return strtoll(text, nullptr, 10); }

}  // namespace

bool utf8_is_strict(const char *text, size_t length) {
  bytebuf in;
  bytebuf_init(&in, const_cast<char *>(text), length, BYTEBUF_BIG_ENDIAN);
  while (bytebuf_size_remaining(&in)) {
    qz_wchar c = 0;
    if (!next_char(&in, &c)) return false;
  }
  return true;
}

error_code utf8_copy_repaired(char *out, size_t size, const char *text, size_t length) {
  if (size == 0) return ERROR_TRUNCATED;
  bytebuf in, dest;
  bytebuf_init(&in, const_cast<char *>(text), length, BYTEBUF_BIG_ENDIAN);
  // The writer keeps room for the terminator itself.
  bytebuf_init(&dest, out, size, BYTEBUF_BIG_ENDIAN);
  while (bytebuf_size_remaining(&in)) {
    const uint8_t *at = in.cur;
    qz_wchar c = 0;
    if (*at < 0x80) {
      c = *in.cur++;
    } else if (!next_char(&in, &c)) {
      // One replacement per bad sequence; what follows it is read afresh.
      size_t used = static_cast<size_t>(in.cur - at), n = 1;
      while (n < used && (at[n] & 0xC0) == 0x80) n++;
      in.cur = const_cast<uint8_t *>(at) + n;
      c = 0xFFFD;
    }
    if (bytebuf_write_utf8_char(&dest, c) != ERROR_SUCCESS) {
      out[bytebuf_size_written(&dest)] = 0;
      return ERROR_TRUNCATED;
    }
  }
  out[bytebuf_size_written(&dest)] = 0;
  return ERROR_SUCCESS;
}

error_code action_arg_boolean(action *a, const char *name, bool *value) {
  arbitree_node *node = nullptr;
  error_code err = find_arg(a, name, &node);
  if (err != ERROR_SUCCESS) return err;
  if (arbitree_get_type(node) == ARBITREE_BOOLEAN) {
    *value = arbitree_get_boolean(node);
    return ERROR_SUCCESS;
  }
  if (arbitree_get_type(node) == ARBITREE_STRING) {
    const char *s = arbitree_get_string(node);
    if (strcmp(s, "true") == 0 || strcmp(s, "false") == 0) {
      *value = s[0] == 't';
      return ERROR_SUCCESS;
    }
  }
  return wrong_type(a, "%s should be a boolean value", name);
}

error_code action_arg_integer(action *a, const char *name, int64_t *value) {
  arbitree_node *node = nullptr;
  error_code err = find_arg(a, name, &node);
  if (err != ERROR_SUCCESS) return err;
  int64_t v = 0;
  switch (arbitree_get_type(node)) {
    case ARBITREE_INTEGER:
      *value = arbitree_get_integer(node);
      return ERROR_SUCCESS;
    case ARBITREE_BOOLEAN:
      v = arbitree_get_boolean(node) ? 1 : 0;
      break;
    case ARBITREE_FLOATING: {
      double d = std::trunc(arbitree_get_floating(node));
      // Saturate instead of converting out of range.
      if (std::isnan(d)) {
        v = 0;
      } else if (d >= 9223372036854775807.0) {
        v = INT64_MAX;
      } else if (d <= -9223372036854775808.0) {
        v = INT64_MIN;
      } else {
        v = static_cast<int64_t>(d);
      }
      break;
    }
    case ARBITREE_STRING:
      v = leading_integer(arbitree_get_string(node));
      break;
    case ARBITREE_NULL:
      v = 0;
      break;
    default:
      return wrong_type(a, "%s should be an integer value", name);
  }
  err = arbitree_make_integer(node, v);
  if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return err;
  }
  *value = v;
  return ERROR_SUCCESS;
}

error_code action_arg_floating(action *a, const char *name, double *value) {
  arbitree_node *node = nullptr;
  error_code err = find_typed(a, name, ARBITREE_FLOATING, "%s should be a floating-point value", &node);
  if (err == ERROR_SUCCESS) *value = arbitree_get_floating(node);
  return err;
}

error_code action_arg_string(action *a, const char *name, char *buffer, size_t size) {
  arbitree_node *node = nullptr;
  error_code err = find_typed(a, name, ARBITREE_STRING, "%s should be a string", &node);
  if (err != ERROR_SUCCESS) return err;
  err = utf8_copy_repaired(buffer, size, arbitree_get_string(node), arbitree_string_length(node));
  if (err == ERROR_TRUNCATED) action_set_error(a, ACTION_ERROR_TOO_LONG, "%s", name);
  return err;
}

error_code action_arg_string_ref(action *a, const char *name, const char **value) {
  arbitree_node *node = nullptr;
  error_code err = find_typed(a, name, ARBITREE_STRING, "%s should be a string", &node);
  if (err != ERROR_SUCCESS) return err;
  const char *text = arbitree_get_string(node);
  if (!utf8_is_strict(text, arbitree_string_length(node))) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s is not valid UTF-8", name);
    return ERROR_WRONG_TYPE;
  }
  *value = text;
  return ERROR_SUCCESS;
}

error_code action_arg_string32(action *a, const char *name, qz_wchar *buffer, size_t count) {
  arbitree_node *node = nullptr;
  error_code err = find_typed(a, name, ARBITREE_STRING, "%s should be a string", &node);
  if (err != ERROR_SUCCESS) return err;
  if (!utf8_is_strict(arbitree_get_string(node), arbitree_string_length(node))) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return ERROR_SYNTAX;
  }
  err = arbitree_copy_string32(node, buffer, count);
  if (err == ERROR_TRUNCATED) {
    action_set_error(a, ACTION_ERROR_TOO_LONG, "%s", name);
  } else if (err != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  }
  return err;
}

error_code action_arg_object(action *a, const char *name, arbitree_node **node) {
  return find_typed(a, name, ARBITREE_OBJECT, "%s should be an object", node);
}

error_code action_arg_array(action *a, const char *name, arbitree_node **node) {
  return find_typed(a, name, ARBITREE_ARRAY, "%s should be an array", node);
}

error_code action_arg_button(action *a, int32_t *button) {
  static const char *const names[] = {"toggle", "on", "off"};
  bool values[3] = {};
  int present = 0;
  for (int i = 0; i < 3; i++) {
    arbitree_node *node = nullptr;
    if (arbitree_find_in_object(a->args, &node, names[i]) != ERROR_SUCCESS) continue;
    present++;
    error_code err = action_arg_boolean(a, names[i], &values[i]);
    if (err != ERROR_SUCCESS) return err;
  }
  if (present > 1) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "must specify at most one of toggle, on or off");
    return ERROR_INVALID_ARGUMENT;
  }
  *button = values[1] ? ACTION_BUTTON_ON : values[2] ? ACTION_BUTTON_OFF : ACTION_BUTTON_TOGGLE;
  return ERROR_SUCCESS;
}
