#include "phone/im/im_avatar_controller.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// Stand-in until messaging is built: there is no controller, and uploads and
// deletions are logged and dropped.

im_avatar_controller *im_avatar_controller_get() { return nullptr; }

void im_avatar_key_from_uid(im_avatar_key *key, const uint8_t *uid) {
  memset(key, 0, sizeof *key);
  memcpy(key->uid, uid, sizeof key->uid);
}

void im_avatar_controller_upload(im_avatar_controller *, const char *, const im_avatar_crop *, const im_avatar_key *) {
  QZ_INFO(DEBUG_IM, "Avatar upload is not available in this build");
}

void im_avatar_controller_delete(im_avatar_controller *, const im_avatar_key *) {
  QZ_INFO(DEBUG_IM, "Avatar deletion is not available in this build");
}
