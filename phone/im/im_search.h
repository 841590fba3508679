#pragma once
// The chat lists: a view per search type mirroring the part of the
// service's sorted list that the user interface has scrolled to, kept in
// im.db between runs and current through contact-list subscriptions, and
// the pool of subscriptions on the first conversations of "all". Phone
// loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/im/im_views.h"

enum : uint32_t {
  IM_SEARCH_ALL = 0,
  IM_SEARCH_FAVOURITES = 1,
  IM_SEARCH_NON_FAVOURITES = 2,
  IM_SEARCH_CALLS = 3,
  IM_SEARCH_TYPES = 4,
};

constexpr uint32_t IM_SEARCH_NO_SEQUENCE = 0xFFFFFFFFu;
constexpr uint32_t IM_SEARCH_POOL_SIZE = 15;
constexpr int64_t IM_SEARCH_FIRST_PAGE = 50;

struct im_search_load_request;
using im_search_load_fn = void (*)(im_search_load_request *request);

// Owned by the cache until the callback, then by the callback.
struct im_search_load_request {
  uint32_t type;
  int64_t start;
  int64_t count;
  im_search_load_fn callback;
  void *user_data;
};

im_search_view *im_search_get_view(uint32_t type);
// 0 started; 2 start not 0; 3 view not new; 1 the load could not start.
// The request is freed on refusal.
error_code im_search_load_view(im_search_load_request *request);
bool im_search_view_contains_range(const im_search_view *view, int64_t start, int64_t count);
// 0 fetch made; 1 fetch failed; 2 bad range; 3 view not loaded.
error_code im_search_extend_view(im_search_view *view, int64_t start, int64_t count);
error_code im_search_cache_set_message_preview(uint64_t conversation_id, const char *text, uint32_t origin,
                                               int64_t timestamp);
error_code im_search_cache_clear_unread(uint64_t conversation_id);
// How many pool references are held, for checks.
uint32_t im_search_pool_size();
// The search type's name, or null.
const char *im_search_type_name(uint32_t type);
