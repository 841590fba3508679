#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"

// Stand-ins until the local API's notifications are built: nothing listens
// yet, so hand-overs are dropped.

void state_update_push_notification(uint32_t, const uint8_t *, uint32_t) {}

// Programs without the contacts library (the API's own tests) drop contact
// answers and start no cache; where it is linked, its definitions win.
__attribute__((weak)) void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

__attribute__((weak)) bool action_contacts_create_cache() { return true; }

__attribute__((weak)) void action_contacts_clear_cache(bool) {}

__attribute__((weak)) void state_update_im_invalidate(uint64_t) {}
