// Renderers and parsers shared by the local API's handlers.

#include "phone/action/ecapi/ecapi_common.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/im/im_avatar_controller.h"
#include "phone/im/im_model.h"

namespace {

// Gives -1 for anything that is not a digit, the terminating zero included, which is what stops
// scan_hex at the end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to `width` hexadecimal digits; false when there is none.
bool scan_hex(const char **p, int width, uint64_t *value) {
  *value = 0;
  int n = 0;
  // Each digit shifts the value by 4 bits, so "1ab" gives 0x1ab and the widest field, 16 digits,
  // just fills 64 bits. The caller's pointer is left on the first character not taken.
  for (; n < width && hex_value(**p) >= 0; n++, (*p)++) *value = (*value << 4) | static_cast<uint64_t>(hex_value(**p));
  return n > 0;
}

// Stores the low byte first whatever the host's byte order, and drops bits above the requested
// size: 258 in 4 bytes becomes 02 01 00 00.
void put_le(uint8_t *out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

error_code add_object_field(arbitree_node *object, const char *key, const char *value) {
  return arbitree_add_string_to_object_copied(object, key, value);
}

}  // namespace

// The three hexadecimal fields have no separators, so each takes as many digits as its width
// allows before the next begins. The uid is written only after every field has been read, so a
// syntax error leaves it unchanged.
error_code qz_user_uid_from_string(qz_user_uid *uid, const char *text) {
  // "%d-%16llx%4x%2x", read without sscanf so that no field can overflow.
  const char *p = text;
  bool negative = *p == '-';
  if (negative || *p == '+') p++;
  int64_t number = 0;
  int digits = 0;
  // Stopping at 11 digits keeps the sum far inside 64 bits while still letting too large a number
  // reach the range check. A 12th digit fails the test for the dash.
  for (; *p >= '0' && *p <= '9' && digits < 11; p++, digits++) number = number * 10 + (*p - '0');
  // The negative side reaches one further, as in a signed 32-bit integer: -2147483648 is accepted,
  // 2147483648 is not.
  if (!digits || *p != '-' || number > (negative ? 2147483648LL : 2147483647LL)) return ERROR_SYNTAX;
  p++;
  uint64_t a = 0, b = 0, c = 0;
  if (!scan_hex(&p, 16, &a) || !scan_hex(&p, 4, &b) || !scan_hex(&p, 2, &c)) return ERROR_SYNTAX;
  // The conversion to unsigned gives two's complement, so -1 is stored as ff ff ff ff.
  put_le(uid->bytes, static_cast<uint64_t>(negative ? -number : number), 4);
  put_le(uid->bytes + 4, a, 8);
  put_le(uid->bytes + 12, b, 2);
  put_le(uid->bytes + 14, c, 1);
  return ERROR_SUCCESS;
}

// The order of the tests is the priority: do not disturb hides a call, a call hides IM activity,
// and the last active time counts only when none of these bits is set. Without a connection the
// bits are not consulted at all.
error_code qz_im_presence_render_user(arbitree_node *object, uint32_t presence, int64_t last_active, int64_t dnd_end) {
  if (!controller_evsip_is_connected()) return arbitree_add_integer_to_object(object, "im_presence", 0);
  if (presence & PRESENCE_DND) {
    error_code err = arbitree_add_integer_to_object(object, "im_presence", ECAPI_IM_PRESENCE_DND);
    // An end time of 0 leaves the field out, so do not disturb is reported without an end.
    if (err == ERROR_SUCCESS && dnd_end) err = arbitree_add_integer_to_object(object, "dnd_end_time", dnd_end);
    return err;
  }
  if (presence & PRESENCE_INCALL) return arbitree_add_integer_to_object(object, "im_presence", ECAPI_IM_PRESENCE_IN_CALL);
  if (presence & PRESENCE_IM_ACTIVE) return arbitree_add_integer_to_object(object, "im_presence", ECAPI_IM_PRESENCE_ONLINE);
  if (last_active == 0) return arbitree_add_integer_to_object(object, "im_presence", ECAPI_IM_PRESENCE_NONE);
  error_code err = arbitree_add_integer_to_object(object, "im_presence", ECAPI_IM_PRESENCE_LAST_ACTIVE);
  return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(object, "last_active_im", last_active) : err;
}

// A room is online only if it is idle and not marked disconnected; a presence of 0 therefore gives
// none. The call bit is tested first and wins over the disconnected bit.
error_code qz_im_presence_render_room(arbitree_node *object, uint32_t presence) {
  int32_t value = ECAPI_IM_PRESENCE_ONLINE;
  if (!controller_evsip_is_connected()) {
    value = ECAPI_IM_PRESENCE_NONE;
  } else if (presence & PRESENCE_INCALL) {
    value = ECAPI_IM_PRESENCE_IN_CALL;
  } else if ((presence & PRESENCE_DISCONNECTED) || !(presence & PRESENCE_IDLE)) {
    value = ECAPI_IM_PRESENCE_NONE;
  }
  return arbitree_add_integer_to_object(object, "im_presence", value);
}

error_code qz_im_render_member_name(arbitree_node *object, const char *name, bool typing) {
  // Each buffer has the size of the whole name plus its terminator, since either part may take up
  // all of it, as when nothing is marked bold.
  std::string bold(strlen(name) + 1, '\0'), plain(strlen(name) + 1, '\0'), whole(strlen(name) + 1, '\0');
  controller_parse_bold_delimited_string(name, bold.data(), plain.data());
  controller_strip_bold_markers(name, whole.data());
  error_code err = add_object_field(object, typing ? "typing_name" : "name", whole.c_str());
  // The unmarked part of the name is reported as the first name and the bold part as the last
  // name.
  if (err == ERROR_SUCCESS) err = add_object_field(object, typing ? "typing_first_name" : "first_name", plain.c_str());
  if (err == ERROR_SUCCESS) err = add_object_field(object, typing ? "typing_last_name" : "last_name", bold.c_str());
  return err;
}

// Returns the reason without setting the action's error, which is left to the caller. Fields are
// stored as they are read, so after a failure the crop may be partly filled and must not be used.
error_code qz_im_parse_avatar_crop(action *a, im_avatar_crop *crop) {
  arbitree_node *object = nullptr;
  error_code err = arbitree_find_in_object(a->args, &object, "crop");
  if (err != ERROR_SUCCESS) return err;
  if (arbitree_get_type(object) != ARBITREE_OBJECT) return ERROR_WRONG_TYPE;
  // Both arrays are walked with the same index, so their order has to stay the same.
  int32_t *fields[] = {&crop->x, &crop->y, &crop->w, &crop->h};
  const char *names[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; i++) {
    arbitree_node *node = nullptr;
    err = arbitree_find_in_object(object, &node, names[i]);
    if (err != ERROR_SUCCESS) return err;
    if (arbitree_get_type(node) != ARBITREE_INTEGER) return ERROR_WRONG_TYPE;
    // A narrowing cast would turn 4294967297 into 1, a crop inside the picture.
    const int64_t value = arbitree_get_integer(node);
    if (value < INT32_MIN || value > INT32_MAX) return ERROR_OVERFLOW;
    *fields[i] = static_cast<int32_t>(value);
  }
  return ERROR_SUCCESS;
}

error_code qz_im_upload_avatar(action *a, const im_avatar_key *key) {
  const char *path = nullptr;
  error_code err = action_arg_string_ref(a, "path", &path);
  if (err != ERROR_SUCCESS) return err;
  // Not initialised here: it may be used only once the parser has succeeded and filled all four
  // fields.
  im_avatar_crop crop;
  if ((err = qz_im_parse_avatar_crop(a, &crop)) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "failed to parse crop parameter");
    return err;
  }
  // Answered at once: the upload runs on the attachment worker.
  im_avatar_controller_upload(im_avatar_controller_get(), path, &crop, key);
  return ERROR_SUCCESS;
}

// Either identifier may be null. The uid takes precedence if both are given, and with neither the
// avatar has no "target_id".
error_code qz_avatar_render(arbitree_node *object, const im_avatar *avatar, const qz_user_uid *uid,
                            const char *conversation_id) {
  arbitree_node *out = nullptr;
  error_code err = arbitree_add_object_to_object(object, &out, "avatar");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(out, "type", avatar->type);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(out, "colour", avatar->colour);
  // Type 0 always carries "initials", empty if there are none; other types carry them only when
  // they are set.
  if (err == ERROR_SUCCESS && (avatar->initials || avatar->type == 0)) {
    err = add_object_field(out, "initials", avatar->initials ? avatar->initials : "");
  }
  if (err != ERROR_SUCCESS || (!uid && !conversation_id)) return err;
  char key[128];
  im_avatar_key_text(key, sizeof key, uid ? uid->bytes : nullptr, uid ? nullptr : conversation_id);
  return add_object_field(out, "target_id", key);
}
