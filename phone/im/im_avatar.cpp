#include "phone/im/im_avatar.h"

#include "phone/im/im_parts.h"

void im_evsip_parse_contact_avatar_custom(const uint8_t *uid, uint64_t convid, uint32_t avatar_type,
                                          uint32_t avatar_sequence) {
  if (uid) im_avatar_controller_push_user(uid, avatar_type, avatar_sequence);
  else im_avatar_controller_push_conversation(convid, avatar_type, avatar_sequence);
}
