#pragma once
// The protocol's vocabulary: ACTION ids and the value sets of its
// enumerations, each with its printable names. Read-only tables.

#include <cstddef>
#include <cstdint>

struct evsip_enum_entry {
  uint32_t value;
  const char *name;
};

struct evsip_enum {
  const char *name;  // the enumeration's protocol name, e.g. "authStatuses"
  const evsip_enum_entry *entries;
  size_t count;
};

// Every enumeration of the protocol definition, in its order.
extern const evsip_enum evsip_enums[];
extern const size_t evsip_enum_count;

// Null for an unknown enumeration name.
const evsip_enum *evsip_enum_find(const char *name);
// Null when the value has no name.
const char *evsip_enum_value_name(const evsip_enum *table, uint32_t value);

// The 118 ACTION ids with their names; "UNKNOWN" for any other id.
extern const evsip_enum evsip_actions;
const char *controller_message_action_to_string(uint32_t id);

enum : uint32_t {
  AUTH_STATUS_NONE = 0,
  AUTH_STATUS_SUCCESS = 3,
  AUTH_STATUS_ALLOWED_BY_NONCE = 4,
  AUTH_STATUS_ALLOWED_IMPLICITLY = 5,
  AUTH_STATUS_BAD_TOKEN = 21,
  AUTH_STATUS_MAX = 22,
};
// "unknown" above 22.
const char *controller_evsip_auth_status_to_str(uint32_t value);

enum evsip_connection_state : int {
  EVSIP_STATE_NEW = 0,
  EVSIP_STATE_CONNECTING = 1,
  EVSIP_STATE_WAITING_FOR_REPLY = 2,
  EVSIP_STATE_CONNECTED = 3,
  EVSIP_STATE_ERROR = 4,
};
// "UNKNOWN" for any other value.
const char *evsip_connection_state_to_string(int state);
