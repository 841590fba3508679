#include "phone/im/im_views.h"

// Stand-in until messaging keeps its views: no search views, conversations
// or avatars, and an action cache that is still loading.

const im_search_view *im_search_get_views(size_t *count) {
  *count = 0;
  return nullptr;
}

im_model *im_model_get() { return nullptr; }

const im_conversation *im_model_iterate_conversations(im_model *, const im_conversation *) { return nullptr; }

void im_model_update_conversation(im_model *, uint64_t) {}

im_subscription_model *im_subscription_model_get() { return nullptr; }

uint32_t im_subscription_state(im_subscription_model *, uint64_t) { return 0; }

bool im_subscription_is_super(im_subscription_model *, uint64_t) { return false; }

im_avatar_model *im_avatar_model_get() { return nullptr; }

uint32_t im_avatar_model_change_sequence(im_avatar_model *) { return 0; }

im_action_cache *im_action_cache_get() { return nullptr; }

error_code im_action_cache_count_by_type(im_action_cache *, uint32_t, uint32_t *count) {
  *count = 0;
  return ERROR_NO_DATA_YET;
}
