#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"

// Stand-ins until the local API's notifications and offline snapshot are
// built: nothing listens yet, so hand-overs are dropped.

bool phone_offline_state_update(uint32_t key) {
  switch (key) {
    case 1: case 257: case 280: case 307: case 317: case 704: case 1799: case 5280:
      return true;
    default:
      return false;
  }
}

void phone_offline_state_invalidate() {}

bool phone_offline_state_create() { return true; }

void state_update_push_notification(uint32_t, const uint8_t *, uint32_t) {}

// Programs without the contacts library (the API's own tests) drop contact
// answers and start no cache; where it is linked, its definitions win.
__attribute__((weak)) void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

__attribute__((weak)) bool action_contacts_create_cache() { return true; }

__attribute__((weak)) void action_contacts_clear_cache(bool) {}

__attribute__((weak)) void state_update_im_invalidate(uint64_t) {}
