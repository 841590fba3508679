#include "phone/im/im_parts.h"

// Stand-ins until the cloud history, attachment
// store and avatar controller are built: the history answers "not
// supported", so messages arrive only by pushes, and the others do nothing.

error_code im_cloud_history_fetch_start(uint64_t, uint32_t, uint32_t, const char *, uint16_t, void *,
                                        im_cloud_history_done_fn, im_cloud_history_fetch **out) {
  *out = nullptr;
  return ERROR_NOT_SUPPORTED;
}

void im_cloud_history_fetch_cancel(im_cloud_history_fetch *) {}

void im_cloud_history_reset() {}

void im_action_serialise_preview_submit(uint64_t, const im_message *) {}

void im_attachment_paths_absolute(im_message *) {}

void im_attachment_paths_relative(im_message *) {}

void im_avatar_controller_push_user(const uint8_t *, uint32_t, uint32_t) {}

void im_avatar_controller_push_conversation(uint64_t, uint32_t, uint32_t) {}

void im_avatar_controller_set_enabled(bool) {}

void im_avatar_controller_set_storage_port(uint32_t) {}

void im_avatar_controller_set_org_uid(uint32_t) {}

void im_avatar_controller_set_node_fqdn(const char *) {}

void im_avatar_model_clear() {}
