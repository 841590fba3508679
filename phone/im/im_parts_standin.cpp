#include "phone/im/im_parts.h"

// Stand-ins until the avatar controller is built: they do nothing.

void im_action_serialise_preview_submit(uint64_t, const im_message *) {}

void im_avatar_controller_push_user(const uint8_t *, uint32_t, uint32_t) {}

void im_avatar_controller_push_conversation(uint64_t, uint32_t, uint32_t) {}

void im_avatar_controller_set_enabled(bool) {}

void im_avatar_controller_set_storage_port(uint32_t) {}

void im_avatar_controller_set_org_uid(uint32_t) {}

void im_avatar_controller_set_node_fqdn(const char *) {}

void im_avatar_model_clear() {}
