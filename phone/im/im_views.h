#pragma once
// What the state document reads of messaging: the search views, the
// conversations and their subscriptions, the avatar model's change sequence
// and the pending actions.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "phone/im/im_model.h"
#include "phone/im/im_records.h"
#include "phone/im/im_subscription.h"

struct im_model;
struct im_avatar_model;
struct im_subscription_model;
struct im_action_cache;

// Search views: the cached chat lists (0 all, 1 favourites, 2 others) and
// the recent calls (3), stored in im.db between runs.
enum : uint32_t {
  IM_SEARCH_VIEW_NEW = 0,
  IM_SEARCH_VIEW_LOADING = 1,
  IM_SEARCH_VIEW_LOADED = 2,
};

struct im_search_view {
  dlist_node link;
  uint32_t type;  // contactTypes: 3 for recent calls
  uint32_t state;
  dlist entries;  // of action_contact, by contact index
  int64_t local_start;
  int64_t local_count;
  int64_t desired_start;
  int64_t desired_count;
  uint32_t view_sequence;  // all bits set: none
  uint32_t total_entries;
  uint32_t search_sequence;
  uint32_t badge_count;
  uint32_t clear_timestamp;
  dlist staging_views;  // of im_search_view
  dlist search_fetches;
};

// The views (im_search_view) in creation order.
const dlist *im_search_get_views();

im_avatar_model *im_avatar_model_get();
uint32_t im_avatar_model_change_sequence(im_avatar_model *model);

im_action_cache *im_action_cache_get();
// An error while the cache is still loading.
error_code im_action_cache_count_by_type(im_action_cache *cache, uint32_t kind, uint32_t *count);
