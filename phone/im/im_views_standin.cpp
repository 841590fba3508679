#include "phone/im/im_views.h"

// Stand-in until messaging keeps its avatars and pending actions: no
// avatars, and an action cache that is still loading.

im_avatar_model *im_avatar_model_get() { return nullptr; }

uint32_t im_avatar_model_change_sequence(im_avatar_model *) { return 0; }

im_action_cache *im_action_cache_get() { return nullptr; }

error_code im_action_cache_count_by_type(im_action_cache *, uint32_t, uint32_t *count) {
  *count = 0;
  return ERROR_NO_DATA_YET;
}
