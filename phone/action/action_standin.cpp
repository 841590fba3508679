#include "phone/action/action_state.h"

// Stand-in until the local API's state, contacts and snapshot are built:
// nothing listens yet, so pushes and hand-overs are dropped.

void state_update_push_by_type(int) {}

void action_reset_on_disconnect() {}

bool phone_offline_state_update(uint32_t key) {
  switch (key) {
    case 1: case 257: case 280: case 307: case 317: case 704: case 1799: case 5280:
      return true;
    default:
      return false;
  }
}

void phone_offline_state_invalidate() {}

void action_auth_message(uint32_t, const uint8_t *, uint32_t) {}

void state_update_push_notification(uint32_t, const uint8_t *, uint32_t) {}

void state_update_push_contacts(uint32_t, uint32_t, const uint8_t *, uint32_t, bool) {}

void state_update_im_invalidate(uint64_t) {}
