#pragma once
// Renderers and parsers shared by the handlers and the state document: user
// identifiers, IM presence, member names, avatars and avatar crops.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"

struct action;

// The service's user identifier: 32-, 64-, 16- and 8-bit fields, little-endian.
struct qz_user_uid {
  uint8_t bytes[15];
};

// Presence bits of a contact.
enum : uint32_t {
  PRESENCE_IDLE = 1u << 0,
  PRESENCE_DND = 1u << 1,
  PRESENCE_CALL_FORWARD = 1u << 2,
  PRESENCE_INCALL = 1u << 3,
  PRESENCE_DISCONNECTED = 1u << 4,
  PRESENCE_NOTIFIABLE = 1u << 5,
  PRESENCE_IM_AVAILABLE = 1u << 6,
  PRESENCE_IM_NOTIFIABLE = 1u << 7,
  PRESENCE_IM_ONLINE = 1u << 8,
  PRESENCE_IM_ACTIVE = 1u << 9,
};

enum : int32_t {
  ECAPI_IM_PRESENCE_NONE = 0,
  ECAPI_IM_PRESENCE_LAST_ACTIVE = 1,
  ECAPI_IM_PRESENCE_ONLINE = 2,
  ECAPI_IM_PRESENCE_IN_CALL = 3,
  ECAPI_IM_PRESENCE_DND = 4,
};

struct im_avatar {
  uint32_t type;
  uint32_t colour;
  const char *initials;  // or null
};

struct im_avatar_crop {
  int32_t x, y, w, h;
};

error_code qz_user_uid_from_string(qz_user_uid *uid, const char *text);
error_code qz_im_presence_render_user(arbitree_node *object, uint32_t presence, int64_t last_active, int64_t dnd_end);
error_code qz_im_presence_render_room(arbitree_node *object, uint32_t presence);
error_code qz_im_render_member_name(arbitree_node *object, const char *name, bool typing);
error_code qz_im_parse_avatar_crop(action *a, im_avatar_crop *crop);
struct im_avatar_key;
// Reads "path" and "crop" and hands the picture to the avatar controller
// as the key's new avatar; otherwise the action's error.
error_code qz_im_upload_avatar(action *a, const im_avatar_key *key);
error_code qz_avatar_render(arbitree_node *object, const im_avatar *avatar, const qz_user_uid *uid,
                            const char *conversation_id);
