#pragma once
// The contacts cache: views of the service's contact lists, filled by
// fetches that ask the service only for what is missing, and the favourites
// the service pushes unasked.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wchar.h"
#include "phone/action/contacts/action_contact.h"

constexpr size_t CONTACTS_MAX_VIEWS = 16;
constexpr size_t CONTACTS_MAX_ALLOCATED = 1024;
constexpr size_t CONTACTS_MAX_PER_VIEW = 768;
constexpr size_t CONTACTS_LEND_ABOVE = 64;
constexpr size_t CONTACTS_MAX_FETCHES = 16;
constexpr int64_t CONTACTS_MAX_PER_FETCH = 50;
constexpr size_t CONTACTS_SEARCH_LEN = 321;  // a search text of up to 320 characters
constexpr uint32_t CONTACTS_NO_SEQUENCE = 0xFFFFFFFFu;
constexpr size_t CONTACTS_INDEX_BUCKETS = 1024;  // a power of two

struct contacts_view {
  dlist_node link;
  uint32_t type;
  bool searched;
  uint32_t view_sequence;
  qz_time last_update;
  uint32_t type_mask;
  uint32_t field_mask;
  int32_t view_index;  // -1: an ordinary view
  uint32_t sort;
  qz_wchar search[CONTACTS_SEARCH_LEN];
  bool total_known;
  uint32_t total;
  uint32_t outstanding;
  dlist contacts;  // most recently used first
  // The same records by index (unknown indices too), chained per bucket,
  // and the stamp that orders their use as the list does.
  action_contact *by_index[CONTACTS_INDEX_BUCKETS];
  uint64_t clock;
  bool ribbon_valid;
  uint32_t ribbon[27];
  bool unread_valid;
  uint32_t unread;
};

typedef void (*contacts_callback)(void *user_data, contacts_view *view);

bool action_contacts_create_cache();
// Finishes every fetch and clears every view but the favourites, whose
// contacts go too when drop_favourites is set.
void action_contacts_clear_cache(bool drop_favourites);
// 0: the callback has run; 15: it will run later; 2 refused; 7 a detail by
// index not in the cache; 1 the request could not be sent.
error_code action_contacts_search(uint32_t type, int64_t start, int64_t count, uint32_t type_mask,
                                  uint32_t field_mask, int32_t view_index, uint32_t sort, const qz_wchar *search,
                                  bool detail, uint32_t contact_id, contacts_callback callback, void *user_data);
error_code action_contacts_detail(uint32_t type, int32_t view_index, uint32_t sort, const uint8_t *user_uid,
                                  contacts_callback callback, void *user_data);
// With the cache lock held until the release.
contacts_view *action_contacts_get_favourites();
void action_contacts_release_favourites(contacts_view *view);
// Lookups for callers that hold the lock or run inside a callback.
error_code action_contacts_find_by_index(contacts_view *view, uint32_t index, action_contact **out);
// 0 all found, 31 some, 7 none (or a start outside the list).
error_code action_contacts_find_by_index_range(contacts_view *view, int64_t start, int64_t n, action_contact **out);
error_code action_contacts_find_by_id(contacts_view *view, uint32_t id, action_contact **out);
error_code action_contacts_find_by_user_uid(contacts_view *view, const uint8_t *uid, action_contact **out);
void action_contacts_cache_invalidate_views(uint32_t type, bool persistent_only);
void action_contacts_update_cache();
// How many records the cache holds, for checks.
size_t action_contacts_allocated();
const char *action_contacts_type_name(uint32_t type);
