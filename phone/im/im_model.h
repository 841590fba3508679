#pragma once
// What the local API starts of messaging: the IM model with its queue, the
// search cache and the cloud storage client.

#include <cstddef>
#include <cstdint>

struct im_cloud_queue;

bool im_model_create();
// The model's request queue, or null before it is created.
im_cloud_queue *im_cloud_queue_get();
bool im_search_cache_create();
bool im_cloud_storage_init();

// The avatar key of a user (15-byte uid) or else of a conversation.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id);
