// The registry of named actions and the dispatcher that runs them.

#include <cinttypes>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/hash/one_at_a_time.h"
#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_error.h"

namespace {

// Each bucket is a singly linked chain, so a lookup hashes the name to one of three chains and
// compares along it.
constexpr size_t BUCKETS = 3;
// Hashing stops after 32 bytes. Longer names that share those bytes land in one bucket, where the
// full strcmp in action_handler_find tells them apart.
constexpr size_t HASHED_BYTES = 32;

// Constant-initialised: families register before static constructors run.
action_handler *bucket_head[BUCKETS];
// The last row of each chain, so that appending needs no walk and rows keep their order of
// registration. Null means the bucket is empty.
action_handler *bucket_tail[BUCKETS];
bool opt_action_no_auth;

// Registration and lookup must both come through here, or a row would be sought in another chain
// than the one holding it. strnlen keeps the copy within head, with one byte left for the
// terminator.
size_t bucket_of(const char *name) {
  char head[HASHED_BYTES + 1];
  size_t n = strnlen(name, HASHED_BYTES);
  memcpy(head, name, n);
  head[n] = 0;
  return one_at_a_time_hash(head) % BUCKETS;
}

// The fallback for a caller to whom action_auth_set_level gave no level. A source not listed gets
// 0.
int32_t default_level(int32_t source) {
  switch (source) {
    case ACTION_SOURCE_INTERNAL:
    case ACTION_SOURCE_LOOPBACK:
      return ACTION_LEVEL_SYSTEM;
    case ACTION_SOURCE_SERIAL:
      return 1;
    default:
      return 0;
  }
}

int64_t ms_since(qz_time start) { return qz_dur_to_ms(time_internal_clock() - start); }

// Checks and prepares a new action. It returns ERROR_SUCCESS even for a refusal: the caller must
// look at the state, which is FINISHED with an error set when refused and RUNNING when the handler
// may be called.
error_code dispatch_new(action *a) {
  arbitree_node *name = nullptr;
  if (arbitree_find_in_object_with_type(a->args, &name, "action", ARBITREE_STRING) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Action has no action type.");
    action_set_error(a, ACTION_ERROR_MISSING_ACTION, nullptr);
    a->state = ACTION_STATE_FINISHED;
    return ERROR_SUCCESS;
  }
  a->name = arbitree_get_string(name);
  // Cut at an embedded NUL the name would run another action than the one sent.
  if (arbitree_string_holds_nul(name)) {
    QZ_WARN(DEBUG_ACTION, "Action type holds a NUL byte.");
    a->name = "(name with a NUL byte)";
    action_set_error(a, ACTION_ERROR_UNKNOWN_ACTION, "%s", a->name);
    a->state = ACTION_STATE_FINISHED;
    return ERROR_SUCCESS;
  }
  a->handler = action_handler_find(a->name);
  if (!a->handler) {
    QZ_WARN(DEBUG_ACTION, "Action has unknown action type \"%s\".", a->name);
    action_set_error(a, ACTION_ERROR_UNKNOWN_ACTION, "%s", a->name);
    a->state = ACTION_STATE_FINISHED;
    return ERROR_SUCCESS;
  }
  action_auth_set_level(a);
  if (a->level == 0) a->level = default_level(a->source);
  // The option overrides both the level found and the default, so it comes after them and before
  // the features are worked out.
  if (opt_action_no_auth) a->level = ACTION_LEVEL_SYSTEM;
  action_auth_set_features(a);
  // feature_bit is a bit position: 17 tests 0x20000. The 64-bit constant keeps the shift as wide
  // as the mask. A refusal gives the same error as an unknown name, so the caller can't learn that
  // the action exists.
  if (!(a->features & (1ull << a->handler->feature_bit))) {
    QZ_WARN(DEBUG_ACTION, "Action \"%s\" is not allowed at level %d (feature mask %" PRIx64 ").", a->name, a->level,
            a->features);
    action_set_error(a, ACTION_ERROR_UNKNOWN_ACTION, "%s", a->name);
    a->state = ACTION_STATE_FINISHED;
    return ERROR_SUCCESS;
  }
  const char *tag = nullptr;
  if (action_arg_string_ref(a, "request_tag", &tag) == ERROR_SUCCESS) {
    a->request_tag = tag;
  } else {
    // The tag is optional, but a failed read leaves its error in the action. Left there,
    // run_handler would take the handler for failed and finish it when it asks to wait or run
    // again.
    action_set_error(a, 0, nullptr);
  }
  a->start_time = time_internal_clock();
  a->state = ACTION_STATE_RUNNING;
  return ERROR_SUCCESS;
}

// Calls the handler once and turns its result into the next state. A handler that has finished the
// action itself keeps that state; otherwise the result decides, so one that wants to wait must
// return ERROR_NO_DATA_YET.
void run_handler(action *a, bool first) {
  error_code result = a->handler->handler(a);
  if (a->state != ACTION_STATE_FINISHED) {
    // A handler that failed yet asks to run again would never end.
    bool failed = a->error != ACTION_ERROR_NONE;
    if (result == ERROR_NO_DATA_YET && !failed) {
      a->state = ACTION_STATE_PAUSED;
    } else if (result == ERROR_TRY_AGAIN && !failed) {
      a->state = ACTION_STATE_RUNNING;
    } else {
      a->state = ACTION_STATE_FINISHED;
    }
  }
  if (!first || !a->request_tag) return;
  if (a->state == ACTION_STATE_FINISHED) {
    QZ_INFO(DEBUG_ACTION, "Dispatched and finished synchronous action \"%s\" (request_tag=%s, time=%" PRId64 "ms)",
            a->name, a->request_tag, ms_since(a->start_time));
    // With the tag gone action_log_finished stays silent, so a synchronous action is logged once.
    a->request_tag = nullptr;
  } else if (a->state == ACTION_STATE_PAUSED) {
    QZ_INFO(DEBUG_ACTION, "Dispatching action \"%s\" (request_tag=%s)", a->name, a->request_tag);
  }
}

}  // namespace

QZ_INITDATA(action_register_no_auth_option) {
  cmdline_option_register("action_no_auth", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &opt_action_no_auth,
                          "Trust every request to the local API without its key (for tests only: any local program "
                          "gets full control)", "false");
}

bool action_no_auth() { return opt_action_no_auth; }

// Links the caller's rows in place, without copying. The array must outlive the registry and be
// registered once: a second pass would overwrite the next pointers and could close a chain into a
// loop. Duplicate names are not checked; the first one registered is found.
void action_handler_register(action_handler *rows, size_t count) {
  for (size_t i = 0; i < count; i++) {
    action_handler *row = &rows[i];
    size_t b = bucket_of(row->name);
    row->next = nullptr;
    if (bucket_tail[b]) {
      bucket_tail[b]->next = row;
    } else {
      bucket_head[b] = row;
    }
    bucket_tail[b] = row;
  }
}

const action_handler *action_handler_find(const char *name) {
  for (const action_handler *row = bucket_head[bucket_of(name)]; row; row = row->next) {
    if (strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

size_t action_handler_count() {
  size_t n = 0;
  for (size_t b = 0; b < BUCKETS; b++) {
    for (const action_handler *row = bucket_head[b]; row; row = row->next) n++;
  }
  return n;
}

// Counts down through the chains, bucket by bucket, so index 0 is the first row of the first
// bucket that has one. An index past the end gives null.
const action_handler *action_handler_at(size_t index) {
  for (size_t b = 0; b < BUCKETS; b++) {
    for (const action_handler *row = bucket_head[b]; row; row = row->next) {
      if (index-- == 0) return row;
    }
  }
  return nullptr;
}

void action_handler_list_all() {
  QZ_ERROR(DEBUG_ACTION, "List of action handlers:");
  for (size_t i = 0, n = action_handler_count(); i < n; i++) {
    const action_handler *row = action_handler_at(i);
    QZ_ERROR(DEBUG_ACTION, "  %12s  %p", row->name, reinterpret_cast<const void *>(row->handler));
  }
}

// Wipes the whole action, so a source or other field set earlier is lost and must be set
// afterwards. The two trees are kept as pointers.
error_code action_init(action *a, arbitree_node *args, arbitree_node *response) {
  memset(a, 0, sizeof *a);
  a->args = args;
  a->response = response;
  a->state = ACTION_STATE_NEW;
  return ERROR_SUCCESS;
}

// Runs at most one handler call. ERROR_SUCCESS means finished, even with an error in the action;
// ERROR_TRY_AGAIN asks for another call; ERROR_NO_DATA_YET means wait for action_unpause.
error_code action_dispatch(action *a) {
  bool first = a->state == ACTION_STATE_NEW;
  if (first) {
    dispatch_new(a);
    if (a->state == ACTION_STATE_FINISHED) return ERROR_SUCCESS;
  }
  switch (a->state) {
    case ACTION_STATE_RUNNING:
      run_handler(a, first);
      break;
    case ACTION_STATE_PAUSED:
      return ERROR_NO_DATA_YET;
    default:
      return ERROR_SUCCESS;
  }
  if (a->state == ACTION_STATE_RUNNING) return ERROR_TRY_AGAIN;
  if (a->state == ACTION_STATE_PAUSED) return ERROR_NO_DATA_YET;
  return ERROR_SUCCESS;
}

void action_pause(action *a) { a->state = ACTION_STATE_PAUSED; }

// The state changes before the signal, so whoever it wakes finds the action ready to run.
void action_unpause(action *a) {
  a->state = ACTION_STATE_RUNNING;
  action_signal_update();
}

void action_finish(action *a) {
  a->state = ACTION_STATE_FINISHED;
  action_signal_update();
}

void action_update_all() {
  for (size_t b = 0; b < BUCKETS; b++) {
    for (const action_handler *row = bucket_head[b]; row; row = row->next) {
      // The hook belongs to a row, so a family that wants one call per pass sets it on a single
      // row, as "contacts" does.
      if (row->per_pass) row->per_pass();
    }
  }
}

void action_log_finished(const action *a) {
  // There is no tag when none was sent, when the action was refused, or when run_handler has
  // already logged the end.
  if (!a->request_tag) return;
  QZ_INFO(DEBUG_ACTION, "Finishing action \"%s\" (request_tag=%s, time=%" PRId64 "ms)", a->name, a->request_tag,
          ms_since(a->start_time));
}
