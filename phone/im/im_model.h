#pragma once
// What the local API starts of messaging: the IM model with its queue, the
// search cache and the cloud storage client.

#include <cstddef>
#include <cstdint>

bool im_model_create();
bool im_search_cache_create();
bool im_cloud_storage_init();

// The avatar key of a user (15-byte uid) or else of a conversation.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id);
