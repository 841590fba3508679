#include "phone/im/im_model.h"

// Stand-in key until the avatar store exists: the uid's bytes in hexadecimal,
// or the conversation id as it is.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id) {
  static const char digits[] = "0123456789abcdef";
  size_t n = 0;
  if (uid) {
    for (size_t i = 0; i < 15 && n + 2 < size; i++) {
      out[n++] = digits[uid[i] >> 4];
      out[n++] = digits[uid[i] & 15];
    }
  } else if (conversation_id) {
    for (; conversation_id[n] && n + 1 < size; n++) out[n] = conversation_id[n];
  }
  if (size) out[n < size ? n : size - 1] = 0;
}
