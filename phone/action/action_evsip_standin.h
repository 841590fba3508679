#pragma once
// Stand-in until the local API's state reports, contacts, authentication,
// notifications and offline snapshot are built: what the signalling
// connection and its parser call of them.

#include <cstddef>
#include <cstdint>

enum : int {
  STATE_TYPE_SETUP = 10,
  STATE_TYPE_ACCOUNT = 17,
};

void state_update_push_by_type(int type);
void action_reset_on_disconnect();
// Whether the key counts for the offline snapshot.
bool phone_offline_state_update(uint32_t key);
void phone_offline_state_invalidate();
void action_auth_message(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_notification(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_contacts(uint32_t key, uint32_t request_id, const uint8_t *data, uint32_t length, bool utf8);
