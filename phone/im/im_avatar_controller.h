#pragma once
// The avatar controller: uploads and deletes the user's own avatar picture
// in the service's storage. Phone loop only.

#include <cstdint>

struct im_avatar_controller;
struct im_avatar_crop;

// Whose avatar: a user (15-byte uid) or a conversation.
struct im_avatar_key {
  uint8_t is_conversation;
  uint8_t uid[15];
  uint64_t conversation_id;
};

im_avatar_controller *im_avatar_controller_get();
void im_avatar_key_from_uid(im_avatar_key *key, const uint8_t *uid);
// Scales the picture at path, cut to crop, and uploads it as the key's next
// avatar version on the attachment worker.
void im_avatar_controller_upload(im_avatar_controller *controller, const char *path, const im_avatar_crop *crop,
                                 const im_avatar_key *key);
// Deletes the key's uploaded avatar from the service's storage.
void im_avatar_controller_delete(im_avatar_controller *controller, const im_avatar_key *key);
