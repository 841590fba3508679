#pragma once
// What the rest of the core hands to the local API: state reports, contact
// lists, authentication and notification items, and the offline snapshot;
// and the registry of state reports behind the long-poll.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"

struct action;

// The state reports a push marks as changed.
enum : int {
  STATE_TYPE_NONE = 0,
  STATE_TYPE_ENDPOINT = 1,
  STATE_TYPE_LINE = 2,
  STATE_TYPE_CALLS = 3,
  STATE_TYPE_FAVORITES = 4,
  STATE_TYPE_SCHEDULED_CONFERENCES = 5,
  STATE_TYPE_AUDIO = 6,
  STATE_TYPE_VIDEO = 7,
  STATE_TYPE_NETWORK = 8,
  STATE_TYPE_PROVISIONING = 9,
  STATE_TYPE_SETUP = 10,
  STATE_TYPE_DEVICE_SELECTION = 12,
  STATE_TYPE_IM = 13,
  STATE_TYPE_DEBUG = 14,
  STATE_TYPE_NOTIFICATIONS = 15,
  STATE_TYPE_ACCOUNT = 17,
  STATE_TYPE_VERSION = 18,
  STATE_TYPE_OPTIONS = 19,
  STATE_TYPE_ZEL = 20,
  STATE_TYPE_MAX = 20,
};

struct state_handler;
typedef error_code (*state_render_function)(action *a, arbitree_node *object);
typedef bool (*state_poll_function)(state_handler *row);

struct state_handler {
  state_handler *next;
  int32_t type;
  const char *name;
  int32_t feature_bit;
  bool in_default;
  state_render_function render;
  state_poll_function poll;
  int32_t number;          // position in the registry, the part's request bit
  int64_t change_count;
  int64_t last_change;     // global counter at the part's last change
  bool pending;
};

constexpr size_t STATE_MAX_HANDLERS = 64;
constexpr size_t STATE_MAX_WAITING = 32;

void state_handler_register(state_handler *rows, size_t count);
// Any thread.
void state_update_push_by_type(int type);
void state_update_push_by_name(const char *name);
// Change detection: the first step of every action pass.
void state_update_poll();

struct state_hook;
typedef void (*state_hook_callback)(int type, void *user);
error_code state_hook_register(int type, state_hook **hook, state_hook_callback callback, void *user);
void state_hook_unregister(state_hook *hook);

error_code action_state(action *a);
error_code action_state_fill_request(action *a, const uint64_t *bitmap);
error_code action_state_force_update(action *a);
int64_t action_state_global_counter_get();

// Registers a group's rows before main.
#define STATE_REGISTER_GROUP(group, rows)                                                \
  QZ_INITDATA(register_state_##group##_handlers) {                                       \
    state_handler_register(rows, sizeof(rows) / sizeof(rows[0]));                        \
  }

void action_reset_on_disconnect();
// Whether the key counts for the offline snapshot.
bool phone_offline_state_update(uint32_t key);
void phone_offline_state_invalidate();
error_code action_auth_message(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_notification(uint32_t key, const uint8_t *data, uint32_t length);
void state_update_push_contacts(uint32_t key, uint32_t request_id, const uint8_t *data, uint32_t length, bool utf8);
// Has messaging refresh the conversation a scheduled conference links to.
void state_update_im_invalidate(uint64_t conversation_id);
// Messaging's search results may have changed: raises the search sequence.
void im_state_search_invalidate();
