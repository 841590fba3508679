#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"

// Stand-ins until the local API's contacts, notifications and offline
// snapshot are built: nothing listens yet, so hand-overs are dropped, and the
// caches they start succeed without doing anything.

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

void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

bool action_contacts_create_cache() { return true; }

void action_contacts_clear_cache(bool) {}

void state_update_im_invalidate(uint64_t) {}
