// Error codes of the local API: the action's error, its message and status.

#include <cstdarg>
#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "phone/action/action.h"
#include "phone/action/action_error.h"

// The code is stored even without a format, and the old text is emptied first so that it cannot
// pass for the new code's detail. No argument may therefore point into the action's own
// error_text: it would already be empty when formatted.
void action_set_error(action *a, int32_t code, const char *format, ...) {
  a->error = code;
  a->error_text[0] = 0;
  if (!format) return;
  va_list args;
  va_start(args, format);
  qz_vsprintf(a->error_text, sizeof a->error_text, format, args);
  va_end(args);
}

// The stored text plays a different part for each code: the action's name when that is unknown,
// the argument's name when one is missing or too long, a free detail for others, and nothing for
// codes with a fixed sentence. With code 4, name "state" and text "id" the result is: Missing
// argument "id" for action state.
error_code action_write_error_message(const action *a, char *buffer, size_t size) {
  const char *name = a->name ? a->name : "";
  const char *text = a->error_text;
  switch (a->error) {
    case ACTION_ERROR_NONE:
      qz_sprintf(buffer, size, "No error.");
      break;
    case ACTION_ERROR_MISSING_ACTION:
      qz_sprintf(buffer, size, "Missing action.");
      break;
    case ACTION_ERROR_UNKNOWN_ACTION:
      qz_sprintf(buffer, size, "Unknown action %s.", text);
      break;
    case ACTION_ERROR_MISSING_ARGUMENT:
      qz_sprintf(buffer, size, "Missing argument \"%s\" for action %s.", text, name);
      break;
    case ACTION_ERROR_WRONG_TYPE:
      qz_sprintf(buffer, size, "Wrong argument type for action %s: %s.", name, text);
      break;
    case ACTION_ERROR_TOO_LONG:
      qz_sprintf(buffer, size, "Argument \"%s\" too long for action %s.", text, name);
      break;
    case ACTION_ERROR_INVALID_STATE:
      qz_sprintf(buffer, size, "Invalid state for action %s: %s.", name, text);
      break;
    case ACTION_ERROR_INVALID_ARGUMENT:
      qz_sprintf(buffer, size, "Invalid argument for action %s: %s.", name, text);
      break;
    case ACTION_ERROR_PBX:
      qz_sprintf(buffer, size, "PBX communication failure.");
      break;
    case ACTION_ERROR_RESPONSE_TOO_LONG:
      qz_sprintf(buffer, size, "Response too long.");
      break;
    case ACTION_ERROR_CANCELLED:
      qz_sprintf(buffer, size, "Request cancelled: %s.", text);
      break;
    // ACTION_ERROR_INTERNAL has no case of its own, so it lands here with the unlisted codes and
    // shows its text in the brackets.
    default:
      if (text[0]) {
        qz_sprintf(buffer, size, "Unknown error (%s).", text);
      } else {
        qz_sprintf(buffer, size, "Unknown error.");
      }
      break;
  }
  return ERROR_SUCCESS;
}

// Internal, PBX and oversized-response errors fall through to 500 with the unlisted codes, so a
// new code that blames the request needs its own case.
int action_error_http_status(int32_t code) {
  switch (code) {
    case ACTION_ERROR_NONE:
      return 200;
    case ACTION_ERROR_INVALID_STATE:
      return 409;
    case ACTION_ERROR_MISSING_ACTION:
    case ACTION_ERROR_UNKNOWN_ACTION:
    case ACTION_ERROR_MISSING_ARGUMENT:
    case ACTION_ERROR_WRONG_TYPE:
    case ACTION_ERROR_TOO_LONG:
    case ACTION_ERROR_INVALID_ARGUMENT:
    case ACTION_ERROR_CANCELLED:
      return 400;
    default:
      return 500;
  }
}

error_code action_replace_with_error(action *a, arbitree_node *root) {
  char message[1024];
  action_write_error_message(a, message, sizeof message);
  error_code err = arbitree_make_null(root);
  if (err == ERROR_SUCCESS) err = arbitree_make_object(root);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(root, "error_code", a->error);
  // The message lives on this function's stack, so the tree must hold its own copy. After a failed
  // step the later ones are skipped, and the root may lack one or both members.
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(root, "error_message", message);
  return err;
}
