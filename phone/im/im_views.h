#pragma once
// What the state document reads of messaging: the search views, the
// conversations and their subscriptions, the avatar model's change sequence
// and the pending actions.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/im/im_records.h"

struct im_model;
struct im_avatar_model;
struct im_subscription_model;
struct im_action_cache;

// Kinds of search views: 0 all, 1 favourites, 2 non-favourites, 3 calls.
struct im_search_view {
  uint32_t kind;
  uint32_t search_sequence;
  uint32_t badge_count;
};

// The views and their number.
const im_search_view *im_search_get_views(size_t *count);

im_model *im_model_get();
// The conversation after previous (the first for null), or null at the end.
const im_conversation *im_model_iterate_conversations(im_model *model, const im_conversation *previous);
void im_model_update_conversation(im_model *model, uint64_t conversation_id);

im_subscription_model *im_subscription_model_get();
uint32_t im_subscription_state(im_subscription_model *model, uint64_t conversation_id);
bool im_subscription_is_super(im_subscription_model *model, uint64_t conversation_id);

im_avatar_model *im_avatar_model_get();
uint32_t im_avatar_model_change_sequence(im_avatar_model *model);

im_action_cache *im_action_cache_get();
// An error while the cache is still loading.
error_code im_action_cache_count_by_type(im_action_cache *cache, uint32_t kind, uint32_t *count);
