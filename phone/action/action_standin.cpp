#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"

// Stand-ins until the local API's contacts and notifications are built:
// nothing listens yet, so hand-overs are dropped, and the caches they start
// succeed without doing anything.

void state_update_push_notification(uint32_t, const uint8_t *, uint32_t) {}

void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

bool action_contacts_create_cache() { return true; }

void action_contacts_clear_cache(bool) {}

void state_update_im_invalidate(uint64_t) {}
