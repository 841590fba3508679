// Any bytes as the value of a contact item the service sends: contacts of
// every kind, list summaries and ends, removals and view invalidations, in
// UTF-8 or UTF-32, asked for or pushed. Beyond not crashing or reading
// outside the value (it lies in a buffer of exactly its size): every record
// handed out stays within its own consumer, and the favourites the cache
// keeps never count more than it allocated.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"

namespace {

const uint32_t keys[] = {2814, 2815, 2816, 2817, 2818, 2819, 2849, 2854, 2944, 2950, 1796, 2570};
constexpr uint32_t ASKED = 1;

action_contact records[8];
int used;

action_contact *hand_out(uint32_t index, uint32_t id) {
  for (int i = 0; i < used; i++) {
    if ((index != CONTACT_NO_INDEX && records[i].index == index) || (id && records[i].id == id)) return &records[i];
  }
  if (used == 8) return nullptr;
  action_contact *c = &records[used++];
  c->index = index;
  c->id = id;
  return c;
}

void reset_records() {
  for (int i = 0; i < used; i++) action_contacts_clear_contact(&records[i]);
  used = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  if (!action_contacts_create_cache()) return 1;
  contacts_request_context *c = nullptr;
  if (action_contacts_evsip_create_handler(ASKED, 0, &c) != ERROR_SUCCESS) return 1;
  c->get_contact_by_index = [](uint32_t index, uint32_t, contacts_request_context *) { return hand_out(index, 0); };
  c->get_contact_by_id = [](uint32_t id, uint32_t, contacts_request_context *) {
    return hand_out(CONTACT_NO_INDEX, id);
  };
  c->push_contact = [](action_contact *contact, contacts_request_context *) {
    FUZZ_CHECK(contact >= records && contact < records + 8, "record %p not handed out", static_cast<void *>(contact));
  };
  c->push_list_info = [](const contacts_list_info *, contacts_request_context *) {};
  c->push_view_sequence = [](uint32_t, contacts_request_context *) {};
  c->list_end = [](contacts_request_context *) {};
  return 0;
}

// The first byte picks the item, the second its encoding and whether it was
// asked for; the rest is the item's value. Each input starts from an empty
// cache.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t key = keys[data[0] % (sizeof keys / sizeof keys[0])];
  bool utf8 = data[1] & 1;
  uint32_t request_id = data[1] & 2 ? CONTACT_NO_REQUEST : ASKED;
  std::vector<uint8_t> value(data + 2, data + size);
  value.shrink_to_fit();
  action_contacts_evsip_invalidate_register(5, nullptr, [](void *, uint32_t) {});
  state_update_push_contacts(key, request_id, value.data(), static_cast<uint32_t>(value.size()), utf8);
  contacts_view *favourites = action_contacts_get_favourites();
  if (favourites) {
    FUZZ_CHECK(dlist_size(&favourites->contacts) <= action_contacts_allocated(), "favourites %zu of %zu",
               static_cast<size_t>(dlist_size(&favourites->contacts)), action_contacts_allocated());
    action_contacts_release_favourites(favourites);
  }
  reset_records();
  // Nothing of one input outlives it (the favourites, the invalidation
  // handler), so that libFuzzer can tell a leak from kept state.
  action_contacts_clear_cache(true);
  return 0;
}
