#pragma once
// What the rest of the core hands to the local API: state reports, contact
// lists, authentication and notification items, and the offline snapshot.

#include <cstddef>
#include <cstdint>

// The state reports a push marks as changed.
enum : int {
  STATE_TYPE_LINE = 2,
  STATE_TYPE_CALLS = 3,
  STATE_TYPE_SCHEDULED_CONFERENCES = 5,
  STATE_TYPE_VIDEO = 7,
  STATE_TYPE_SETUP = 10,
  STATE_TYPE_ACCOUNT = 17,
  STATE_TYPE_OPTIONS = 19,
  STATE_TYPE_ZEL = 20,
};

void state_update_push_by_type(int type);
void action_reset_on_disconnect();
// Whether the key counts for the offline snapshot.
bool phone_offline_state_update(uint32_t key);
void phone_offline_state_invalidate();
void action_auth_message(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_notification(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_contacts(uint32_t key, uint32_t request_id, const uint8_t *data, uint32_t length, bool utf8);
// Has the conversation re-rendered in the "im" state.
void state_update_im_invalidate(uint64_t conversation);
