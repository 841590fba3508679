/*
 * Clears the bold marker from wide text before it goes into the state document or a UTF-8 buffer,
 * and builds avatar objects. Both text writers share one bounded stack copy, so text beyond 1023
 * characters is cut without an error.
 */
#include "phone/action/state_text.h"

#include "base/qzc/wc/qz_wcs.h"
#include "phone/im/im_model.h"

namespace {

constexpr size_t PLAIN_MAX = 1024;
constexpr qz_wchar BOLD_BIT = 0x80000000u;

void plain_copy(const qz_wchar *text, qz_wchar *out, size_t capacity) {
  size_t i = 0;
  // Null text ends the loop at once and gives an empty string; the i + 1 test keeps room for the
  // terminator.
  for (; text && text[i] && i + 1 < capacity; i++) out[i] = text[i] & ~BOLD_BIT;
  out[i] = 0;
}

}  // namespace

error_code state_add_plain_text(arbitree_node *object, const char *tag, const qz_wchar *text) {
  qz_wchar plain[PLAIN_MAX];
  plain_copy(text, plain, PLAIN_MAX);
  return arbitree_add_string_to_objectw(object, tag, plain);
}

void state_plain_text_utf8(const qz_wchar *text, char *out, size_t size) {
  qz_wchar plain[PLAIN_MAX];
  plain_copy(text, plain, PLAIN_MAX);
  // Must come before the writes below, since size - 1 would wrap for an empty buffer.
  if (size == 0) return;
  if (qz_wcstombs(out, plain, size) < 0) out[0] = 0;
  out[size - 1] = 0;
}

error_code state_add_avatar(arbitree_node *object, uint32_t type, const char *initials, uint32_t colour,
                            const uint8_t *uid) {
  arbitree_node *avatar = nullptr;
  error_code err = arbitree_add_object_to_object(object, &avatar, "avatar");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(avatar, "type", type);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(avatar, "initials", initials ? initials : "");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(avatar, "colour", colour);
  // With no uid this returns success and the avatar simply has no target_id.
  if (err != ERROR_SUCCESS || !uid) return err;
  char key[128];
  im_avatar_key_text(key, sizeof key, uid, nullptr);
  return arbitree_add_string_to_object_copied(avatar, "target_id", key);
}
