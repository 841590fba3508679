// Typed readers of an action's arguments.

#include <cmath>
#include <cstdint>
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

error_code holds_nul(action *a, const char *name) {
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s holds a NUL byte", name);
  return ERROR_INVALID_ARGUMENT;
}

// A string argument, refused when it holds a NUL.
error_code find_string(action *a, const char *name, arbitree_node **node) {
  error_code err = find_typed(a, name, ARBITREE_STRING, "%s should be a string", node);
  if (err != ERROR_SUCCESS) return err;
  return arbitree_string_holds_nul(*node) ? holds_nul(a, name) : ERROR_SUCCESS;
}

// Reads one character; false for an invalid sequence (then consumed).
bool next_char(bytebuf *in, qz_wchar *c) {
  error_code err = bytebuf_read_utf8_char_checked(in, c);
  in->underflow = 0;
  return err == ERROR_SUCCESS && qz_wcharisvalid(*c);
}

// A whole number as sign and magnitude, or false. Decimal text must be digits
// only, after a "-" as a JSON number may have: "9; DROP TABLE" is no number,
// and neither is " 9" nor "+9", so that a query's text and a body's number
// read alike. A floating number counts only where a double holds it
// exactly. Null and the booleans are no numbers: an "absolute": null or a
// bare "?absolute" must not set a volume.
bool whole_number(const arbitree_node *node, bool *negative, uint64_t *magnitude) {
  *negative = false;
  *magnitude = 0;
  switch (arbitree_get_type(node)) {
    case ARBITREE_INTEGER: {
      int64_t v = arbitree_get_integer(node);
      *negative = v < 0;
      *magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return true;
    }
    case ARBITREE_UNSIGNED:
      *magnitude = arbitree_get_unsigned(node);
      return true;
    case ARBITREE_FLOATING: {
      double d = arbitree_get_floating(node);
      constexpr double exact = 9007199254740992.0;  // 2^53
      if (!(std::fabs(d) <= exact) || std::trunc(d) != d) return false;
      *negative = d < 0;
      *magnitude = static_cast<uint64_t>(std::fabs(d));
      return true;
    }
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string(node);
      size_t length = arbitree_string_length(node);
      size_t first = length > 0 && text[0] == '-' ? 1 : 0;
      if (length == first) return false;
      *negative = first == 1;
      uint64_t v = 0;
      for (size_t i = first; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(text[i] - '0'), &v))
          return false;
      }
      *magnitude = v;
      return true;
    }
    default:
      return false;
  }
}

// The argument as sign and magnitude. What is no whole number is the wrong
// type (error 5), as the local API has it for a value that does not convert;
// a number beyond the reader's range is error 8.
error_code whole_arg(action *a, const char *name, bool *negative, uint64_t *magnitude, arbitree_node **found) {
  arbitree_node *&node = *found;
  error_code err = find_arg(a, name, &node);
  if (err != ERROR_SUCCESS) return err;
  int32_t type = arbitree_get_type(node);
  if (type == ARBITREE_OBJECT || type == ARBITREE_ARRAY) return wrong_type(a, "%s should be an integer value", name);
  if (arbitree_string_holds_nul(node)) return holds_nul(a, name);
  if (!whole_number(node, negative, magnitude)) return wrong_type(a, "%s should be an integer value", name);
  return ERROR_SUCCESS;
}

error_code out_of_range(action *a, const char *name) {
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s out of range", name);
  return ERROR_INVALID_ARGUMENT;
}

// Later readers of the argument find the integer it stands for.
error_code convert_in_place(action *a, arbitree_node *node, int64_t v) {
  if (arbitree_get_type(node) == ARBITREE_INTEGER) return ERROR_SUCCESS;
  error_code err = arbitree_make_integer(node, v);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err;
}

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

bool action_arg_absent(action *a, error_code err) {
  if (err != ERROR_NOT_FOUND) return false;
  action_set_error(a, 0, nullptr);
  return true;
}

error_code action_arg_boolean(action *a, const char *name, bool *value) {
  arbitree_node *node = nullptr;
  error_code err = find_arg(a, name, &node);
  if (err != ERROR_SUCCESS) return err;
  if (arbitree_get_type(node) == ARBITREE_BOOLEAN) {
    *value = arbitree_get_boolean(node);
    return ERROR_SUCCESS;
  }
  if (arbitree_get_type(node) == ARBITREE_STRING && !arbitree_string_holds_nul(node)) {
    const char *s = arbitree_get_string(node);
    if (strcmp(s, "true") == 0 || strcmp(s, "false") == 0) {
      *value = s[0] == 't';
      return ERROR_SUCCESS;
    }
  }
  return wrong_type(a, "%s should be a boolean value", name);
}

error_code action_arg_integer(action *a, const char *name, int64_t *value) {
  return action_arg_number(a, name, INT64_MIN, INT64_MAX, value);
}

error_code action_arg_number(action *a, const char *name, int64_t min, int64_t max, int64_t *value) {
  bool negative;
  uint64_t magnitude;
  arbitree_node *node = nullptr;
  error_code err = whole_arg(a, name, &negative, &magnitude, &node);
  if (err != ERROR_SUCCESS) return err;
  // Compared in magnitude first: the value may not fit a signed word at all.
  if (negative ? magnitude > static_cast<uint64_t>(INT64_MAX) + 1 : magnitude > static_cast<uint64_t>(INT64_MAX))
    return out_of_range(a, name);
  int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (v < min || v > max) return out_of_range(a, name);
  if ((err = convert_in_place(a, node, v)) != ERROR_SUCCESS) return err;
  *value = v;
  return ERROR_SUCCESS;
}

error_code action_arg_id(action *a, const char *name, uint64_t *value) {
  bool negative;
  uint64_t magnitude;
  arbitree_node *node = nullptr;
  error_code err = whole_arg(a, name, &negative, &magnitude, &node);
  if (err != ERROR_SUCCESS) return err;
  if (negative && magnitude != 0) return out_of_range(a, name);
  if (magnitude <= static_cast<uint64_t>(INT64_MAX) &&
      (err = convert_in_place(a, node, static_cast<int64_t>(magnitude))) != ERROR_SUCCESS)
    return err;
  *value = magnitude;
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
  error_code err = find_string(a, name, &node);
  if (err != ERROR_SUCCESS) return err;
  err = utf8_copy_repaired(buffer, size, arbitree_get_string(node), arbitree_string_length(node));
  if (err == ERROR_TRUNCATED) action_set_error(a, ACTION_ERROR_TOO_LONG, "%s", name);
  return err;
}

error_code action_arg_string_ref(action *a, const char *name, const char **value) {
  arbitree_node *node = nullptr;
  error_code err = find_string(a, name, &node);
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
  error_code err = find_string(a, name, &node);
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
