#pragma once
// The local API: one running action, the registry of named actions and the
// dispatcher, and the start-up of the whole layer.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/time/qz_time.h"

enum action_run_state : int32_t {
  ACTION_STATE_NEW = 1,
  ACTION_STATE_RUNNING = 2,
  ACTION_STATE_PAUSED = 3,
  ACTION_STATE_FINISHED = 4,
};

enum action_source : int32_t {
  ACTION_SOURCE_INTERNAL = 1,
  ACTION_SOURCE_LOOPBACK = 2,
  ACTION_SOURCE_SERIAL = 3,
  ACTION_SOURCE_NETWORK = 4,
};

// Bits of a caller's feature mask: an action or state part is open to a
// caller whose level's mask holds the row's bit.
enum action_feature_bit : int32_t {
  ACTION_FEATURE_BASIC = 0,          // help, state, auth: every level that has any feature
  ACTION_FEATURE_CALL = 1,           // basic call control
  ACTION_FEATURE_ENDPOINT = 2,       // endpoint controls: presence, volume, mute, layout, device choice
  ACTION_FEATURE_TRANSFER = 3,
  ACTION_FEATURE_CONFERENCE = 4,     // conference control
  ACTION_FEATURE_PROVISION = 5,
  ACTION_FEATURE_SIGN_IN = 6,        // sign-in, sign-out and quiescing provisioning
  ACTION_FEATURE_INVITE = 7,
  ACTION_FEATURE_CONTACTS_READ = 8,
  ACTION_FEATURE_CONTACTS_EDIT = 9,
  ACTION_FEATURE_CAMERA = 10,
  ACTION_FEATURE_LAYOUT = 12,        // layout control
  ACTION_FEATURE_RAW = 13,           // the service's raw values beside the rendered ones
  ACTION_FEATURE_HANDSET = 14,       // handset details
  ACTION_FEATURE_MESSAGING = 15,     // messaging, searches and the video adjunct
  ACTION_FEATURE_ROOM_SYSTEM = 16,   // the room-system adapter's contacts
  ACTION_FEATURE_FULL = 17,          // the full client's extras
};

constexpr int32_t ACTION_LEVEL_SYSTEM = 4;
constexpr size_t ACTION_ERROR_TEXT_SIZE = 256;

struct action;
struct auth_session;
typedef error_code (*action_handler_function)(action *a);
typedef void (*action_per_pass_function)();

struct action_handler {
  action_handler *next;  // bucket link
  const char *name;
  action_handler_function handler;
  int32_t feature_bit;
  action_per_pass_function per_pass;
};

struct action {
  arbitree_node *args;
  arbitree_node *response;
  const char *name;
  int32_t state;
  const action_handler *handler;
  void *context;
  int32_t level;
  auth_session *session;
  int32_t source;
  uint64_t source_id;
  // Sent by the user interface the supervisor started (action_own_client.h).
  bool own_client;
  uint64_t features;
  int32_t error;
  char error_text[ACTION_ERROR_TEXT_SIZE];
  const char *request_tag;
  qz_time start_time;
  // Set when the answer leaves only as JSON text written with
  // response_json_options: a handler may then put in pieces it wrote
  // before. Unset, the answer is read as a tree.
  bool response_as_text;
  int32_t response_json_options;
};

// Start-up of the local API on "main_thread"; false fails the core's start-up.
bool action_create();
// Any thread: an action pass runs at the loop's next turn.
void action_signal_update();
// One action pass now ("main_thread").
void action_update();

void action_handler_register(action_handler *rows, size_t count);
const action_handler *action_handler_find(const char *name);
void action_handler_list_all();
// Every registered row, bucket by bucket; for listings and checks.
size_t action_handler_count();
const action_handler *action_handler_at(size_t index);

error_code action_init(action *a, arbitree_node *args, arbitree_node *response);
error_code action_dispatch(action *a);
void action_pause(action *a);
void action_unpause(action *a);
void action_finish(action *a);
void action_update_all();
void action_log_finished(const action *a);
// Whether every request gets level SYSTEM (the option action_no_auth).
bool action_no_auth();

// Handlers of the spine.
error_code action_help(action *a);

// Registers a family's table before main.
#define ACTION_REGISTER_FAMILY(family, rows)                                             \
  QZ_INITDATA(register_action_##family##_handlers) {                                     \
    action_handler_register(rows, sizeof(rows) / sizeof(rows[0]));                       \
  }
