// Any run of contact items as the answer to a chat list's fetch: summaries,
// conversations or recent calls, ends and invalidations, in any order and
// of any size. Beyond not crashing or reading outside a value: the list
// stays ordered by index without two entries of one place, its range
// matches what it holds, and signing out leaves nothing behind.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_search.h"

namespace {

const uint32_t keys[] = {2944, 2815, 2818, 2950, 2570};
uint32_t last_request;

}  // namespace

// The link wraps it: the fetch is recorded, not sent.
extern "C" bool __wrap__Z33controller_pbx_subscribe_contactsjjjiijjj(uint32_t, uint32_t id, uint32_t, int32_t, int32_t,
                                                                     uint32_t, uint32_t, uint32_t) {
  last_request = id;
  return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

// The first byte picks the list; then items, each a key byte, a length
// byte and that many bytes of value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  im_search_view *view = im_search_get_view(data[0] % IM_SEARCH_TYPES);
  if (!view) return 0;
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  for (size_t at = 1; at + 2 <= size;) {
    uint32_t key = keys[data[at] % (sizeof keys / sizeof keys[0])];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> value(data + at, data + at + n);
    value.shrink_to_fit();
    at += n;
    state_update_push_contacts(key, key == 2570 ? CONTACT_NO_REQUEST : last_request, value.data(),
                               static_cast<uint32_t>(value.size()), true);
  }
  int64_t previous = -1;
  size_t held = 0;
  for (auto *c = static_cast<const action_contact *>(dlist_head(&view->entries)); c;
       c = static_cast<const action_contact *>(dlist_next_i(c))) {
    FUZZ_CHECK(static_cast<int64_t>(c->index) > previous, "index %u after %lld", c->index,
               static_cast<long long>(previous));
    FUZZ_CHECK(c->index < view->total_entries, "index %u of %u", c->index, view->total_entries);
    previous = c->index;
    held++;
  }
  if (held) {
    auto *first = static_cast<const action_contact *>(dlist_head(&view->entries));
    FUZZ_CHECK(view->local_start == first->index && view->local_start + view->local_count == previous + 1,
               "range %lld+%lld", static_cast<long long>(view->local_start), static_cast<long long>(view->local_count));
  }
  im_search_delete_all();
  action_contacts_clear_invalidation_handlers();
  FUZZ_CHECK(dlist_empty(&view->entries) && dlist_empty(&view->search_fetches), "left after signing out");
  return 0;
}
