#pragma once
// What the search cache's files share: the view list, fetches, clones for
// the store and the pool's schedule.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/im/im_search.h"

struct action_contact;

struct im_search_fetch {
  dlist_node link;
  uint32_t request_id;
  uint32_t type;
  int64_t start;
  int64_t count;
  bool delta;
  im_search_view *view;
  im_search_view *staging;  // once the list information came
  action_contact *pending;  // the record the parser is filling
};

dlist *im_search_views();
// view_sequence: IM_SEARCH_NO_SEQUENCE for a full fetch.
error_code im_search_make_fetch(im_search_view *view, int64_t start, int64_t count, uint32_t view_sequence);
void im_search_remove_fetch(im_search_view *view, im_search_fetch *fetch);
void im_search_remove_all_fetches(im_search_view *view);
// A clone of the view handed to im.db.
void im_search_store_view(const im_search_view *view);
// Before the first entry whose index is not below its own; the later
// entries' indexes rise by one.
void im_search_insert_entry(im_search_view *view, action_contact *entry);
void im_search_free_entry(action_contact *entry);
void im_search_free_entries(im_search_view *view);
void im_search_recompute_range(im_search_view *view);
void im_search_schedule_pool_update();
void im_search_return_pool();
// The missed-call clear timestamp goes to the service when it is set.
void im_search_send_clear_timestamp(const im_search_view *view);
