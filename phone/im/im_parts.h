#pragma once
// The calls messaging makes into its other parts (search cache, action
// cache, cloud history, attachment store, avatar controller); those not
// built yet are the least stand-ins.

#include <cstdint>

#include "base/qzc/debug/error.h"

struct im_action_cache;
struct im_message;
struct im_cloud_history_fetch;

using im_cloud_history_done_fn = void (*)(void *user, error_code result, struct dlist *messages);

// 15 when the fetch is under way (done runs later); anything else: no fetch.
error_code im_cloud_history_fetch_start(uint64_t conversation_id, uint32_t start, uint32_t count, const char *token,
                                        uint16_t port, void *user, im_cloud_history_done_fn done,
                                        im_cloud_history_fetch **out);
void im_cloud_history_fetch_cancel(im_cloud_history_fetch *fetch);
void im_cloud_history_reset();

void im_action_cache_notify(im_action_cache *cache, uint32_t event);
void im_action_cache_update(im_action_cache *cache, uint64_t conversation_id);
void im_action_cache_clear(im_action_cache *cache);

void im_search_cache_notify(uint32_t event);
void im_search_set_missed_call_count(uint32_t count, uint32_t flag);
void im_search_delete_all();

// Store paths: absolute in memory, relative to the data folder in im.db.
void im_attachment_paths_absolute(im_message *message);
void im_attachment_paths_relative(im_message *message);

void im_avatar_controller_push_user(const uint8_t *uid, uint32_t custom_type, uint32_t version);
void im_avatar_controller_push_conversation(uint64_t conversation_id, uint32_t custom_type, uint32_t version);
void im_avatar_controller_set_enabled(bool enabled);
void im_avatar_controller_set_storage_port(uint32_t port);
void im_avatar_controller_set_org_uid(uint32_t org_uid);
void im_avatar_controller_set_node_fqdn(const char *fqdn);
void im_avatar_model_clear();

// Returns every conversation reference the local API holds.
void im_local_api_unref_all();
