// State reports: their registry and counters, change detection, and the
// long-poll of the action "state".

#include <cinttypes>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/sync/os_lock.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"

namespace {

constexpr size_t FILTER_SIZE = 256;
constexpr size_t REQUESTER_SIZE = 16;

// Allocated on the first run of action_state, kept in the owner's context and freed by
// finish_request. It joins the waiting list only if no selected part has news yet.
struct state_request {
  state_request *next;
  action *owner;
  int64_t counter;
  bool anonymous;
  char requester[REQUESTER_SIZE];
  qz_time start;
  uint64_t bitmap;
};

// Constant-initialised: groups register before static constructors run.
state_handler *table[STATE_MAX_HANDLERS];
// table[0] to table[table_count - 1] stay sorted by document_rank, and each row's number equals
// its index there. That number is the row's bit in a 64-bit request bitmap, so STATE_MAX_HANDLERS
// cannot exceed 64.
size_t table_count;
state_handler *by_type[STATE_TYPE_MAX + 1];
// Rises by one for each changed part and for each forced update. Clients send it back as "counter"
// to ask for anything newer.
int64_t global_counter;
// Guards the pending flags, the counters and the waiting list.
os_lock state_lock;
state_request *waiting;  // oldest first

}  // namespace

// One subscriber to changes of a single state type; user is handed back to the callback untouched.
struct state_hook {
  state_hook *next;
  int type;
  state_hook_callback callback;
  void *user;
};

namespace {

state_hook *hooks;

// The parts in the order the document lists them; others follow.
constexpr const char *document_order[] = {
    "time",  "locale", "version",   "options", "setup", "network",       "provisioning",
    "endpoint", "line", "calls", "scheduled_conferences", "audio", "video", "favorites",
    "debug", "zel",    "im",        "account", "notifications", "device_selection",
};

// Index in document_order, so "time" gives 0 and "calls" gives 9. A name that is not listed gives
// 20, the length of the list, and so sorts behind every listed one.
size_t document_rank(const char *name) {
  size_t n = sizeof document_order / sizeof document_order[0];
  for (size_t i = 0; i < n; i++) {
    if (strcmp(document_order[i], name) == 0) return i;
  }
  return n;
}

// feature_bit is a bit position, not a mask.
bool visible(const state_handler *row, const action *a) { return a->features & (1ull << row->feature_bit); }

// Call with state_lock held. It only takes the request out of the list; freeing it stays with
// finish_request.
void unlink_request(state_request *r) {
  for (state_request **p = &waiting; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      return;
    }
  }
}

// The request stays in the waiting list: its owner, once unpaused, runs action_state again, and
// that run unlinks and frees it. Call with state_lock held, since the list is being walked.
void cancel(state_request *r, const char *format, const char *detail) {
  action_set_error(r->owner, ACTION_ERROR_CANCELLED, format, detail);
  action_unpause(r->owner);
}

// Compares whole names between commas: with "calls,audio" the first piece has length 5, so "calls"
// matches and "call" does not. Blanks around a comma count as part of the name.
bool name_in_list(const char *list, const char *name) {
  size_t n = strlen(name);
  for (const char *p = list;;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len == n && memcmp(p, name, n) == 0) return true;
    if (!comma) return false;
    p = comma + 1;
  }
}

// "all" and "default" work only as the entire filter; inside a comma list they are compared as
// ordinary part names. Parts the caller may not see are skipped first, so naming one explicitly
// does not select it.
uint64_t select_parts(const action *a, const char *filter) {
  uint64_t bits = 0;
  for (size_t i = 0; i < table_count; i++) {
    const state_handler *row = table[i];
    if (!visible(row, a)) continue;
    bool chosen = strcmp(filter, "all") == 0       ? true
                  : strcmp(filter, "default") == 0 ? row->in_default
                                                   : name_in_list(filter, row->name);
    if (chosen) bits |= 1ull << row->number;
  }
  return bits;
}

error_code answer_help(action *a) {
  error_code err = arbitree_make_array(a->response);
  for (size_t i = 0; err == ERROR_SUCCESS && i < table_count; i++) {
    if (visible(table[i], a)) err = arbitree_add_string_to_array(a->response, table[i]->name);
  }
  // The help list is alphabetical, unlike the state document, which follows the table.
  if (err == ERROR_SUCCESS) err = arbitree_sort(a->response, arbitree_compare_string);
  return err;
}

// Renders under the lock and frees the request.
error_code finish_request(action *a, state_request *r) {
  // The counters and the parts are read in one locked stretch, so the rows' render functions run
  // with state_lock held.
  os_lock_obtain(&state_lock);
  error_code err = action_state_fill_request(a, &r->bitmap);
  os_lock_release(&state_lock);
  // A context left in place would make a later run of action_state take the freed request for a
  // finished wait.
  a->context = nullptr;
  small_free(r);
  return err;
}

// Optional string argument into buffer; false (error set) when present but unusable.
bool optional_string(action *a, const char *name, char *buffer, size_t size, const char *fallback, bool *absent) {
  error_code err = action_arg_string(a, name, buffer, size);
  *absent = err == ERROR_NOT_FOUND;
  if (err == ERROR_SUCCESS) return true;
  if (!*absent) return false;
  // The failed read has recorded a missing argument; for an optional one that must not end up in
  // the reply.
  action_set_error(a, 0, nullptr);
  strcpy(buffer, fallback);
  return true;
}

}  // namespace

// Insertion sort into the table. With "time" (0) and "audio" (11) present, "calls" (9) moves
// "audio" to index 2 and takes index 1. The table keeps pointers to the rows, so they must live as
// long as the registry.
void state_handler_register(state_handler *rows, size_t count) {
  for (size_t i = 0; i < count && table_count < STATE_MAX_HANDLERS; i++) {
    state_handler *row = &rows[i];
    // Groups register in link order; the document keeps its own order.
    size_t at = table_count;
    // The strict comparison leaves rows of equal rank, such as two unlisted names, in the order
    // they were registered.
    while (at > 0 && document_rank(table[at - 1]->name) > document_rank(row->name)) {
      table[at] = table[at - 1];
      table[at]->number = static_cast<int32_t>(at);
      at--;
    }
    row->number = static_cast<int32_t>(at);
    table[at] = row;
    table_count++;
    // Rows of STATE_TYPE_NONE get no entry here and can be pushed by name only. A later row of the
    // same type takes over the entry.
    if (row->type > 0 && row->type <= STATE_TYPE_MAX) by_type[row->type] = row;
  }
}

// Only marks the row. Counters move and waiters wake in the next state_update_poll, so several
// pushes before it count as one change.
void state_update_push_by_type(int type) {
  if (type < 1 || type > STATE_TYPE_MAX) return;
  state_handler *row = by_type[type];
  if (!row) {
    QZ_DEBUG(DEBUG_ACTION, "No handler set for state type %d.", type);
  } else {
    os_lock_obtain(&state_lock);
    row->pending = true;
    os_lock_release(&state_lock);
    QZ_DEBUG(DEBUG_ACTION, "State update (push): %s.", row->name);
  }
  action_signal_update();
}

// Also reaches rows without a type, which state_update_push_by_type cannot address.
void state_update_push_by_name(const char *name) {
  for (size_t i = 0; i < table_count; i++) {
    if (strcmp(table[i]->name, name) == 0) {
      os_lock_obtain(&state_lock);
      table[i]->pending = true;
      os_lock_release(&state_lock);
      QZ_DEBUG(DEBUG_ACTION, "State update (push): %s.", name);
      break;
    }
  }
  action_signal_update();
}

void state_update_poll() {
  for (size_t i = 0; i < table_count; i++) {
    state_handler *row = table[i];
    os_lock_obtain(&state_lock);
    bool pending = row->pending;
    // Cleared before the change is handled, so a push that arrives during the hooks sets the flag
    // again and is picked up by the next pass.
    row->pending = false;
    os_lock_release(&state_lock);
    if (pending) {
      QZ_DEBUG(DEBUG_ACTION, "State update (pending): %s.", row->name);
    } else if (row->poll && row->poll(row)) {
      QZ_DEBUG(DEBUG_ACTION, "State update (poll): %s.", row->name);
    } else {
      continue;
    }
    if (row->type != STATE_TYPE_NONE) {
      // Hooks run without the lock and before the waiters wake, so whatever they refresh is in
      // place when a waiting request renders. A callback must not unregister its own hook, because
      // h->next is read after it returns.
      for (state_hook *h = hooks; h; h = h->next) {
        if (h->type == row->type) h->callback(row->type, h->user);
      }
    }
    os_lock_obtain(&state_lock);
    row->change_count++;
    // Each changed row takes a counter value of its own: from 41, a pass that finds calls and
    // audio changed gives calls 42 and audio 43.
    row->last_change = ++global_counter;
    for (state_request *r = waiting; r; r = r->next) {
      // A cancelled or already woken request remains listed until its owner runs; the state test
      // keeps it from being unpaused twice.
      if ((r->bitmap & (1ull << row->number)) && r->owner->state == ACTION_STATE_PAUSED) action_unpause(r->owner);
    }
    os_lock_release(&state_lock);
  }
}

error_code state_hook_register(int type, state_hook **out, state_hook_callback callback, void *user) {
  auto *h = static_cast<state_hook *>(small_alloc(sizeof(state_hook)));
  if (!h) return ERROR_OUT_OF_MEMORY;
  *h = {nullptr, type, callback, user};
  // Appending at the end makes hooks run in the order of registration.
  state_hook **p = &hooks;
  while (*p) p = &(*p)->next;
  *p = h;
  if (out) *out = h;
  return ERROR_SUCCESS;
}

// Frees the hook, so the pointer is dead afterwards. A pointer that is not in the list changes
// nothing.
void state_hook_unregister(state_hook *hook) {
  for (state_hook **p = &hooks; *p; p = &(*p)->next) {
    if (*p == hook) {
      *p = hook->next;
      small_free(hook);
      return;
    }
  }
}

int64_t action_state_global_counter_get() {
  os_lock_obtain(&state_lock);
  int64_t v = global_counter;
  os_lock_release(&state_lock);
  return v;
}

// Takes no lock itself; finish_request holds state_lock around the call. Parts come out in table
// order.
error_code action_state_fill_request(action *a, const uint64_t *bitmap) {
  error_code err = arbitree_make_object(a->response);
  // This is the value to send with the next request. The "counter" inside each part is its
  // change_count, which runs on a scale of its own.
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "counter", global_counter);
  for (size_t i = 0; err == ERROR_SUCCESS && i < table_count; i++) {
    state_handler *row = table[i];
    if (!(*bitmap & (1ull << row->number))) continue;
    arbitree_node *part = nullptr;
    err = arbitree_add_object_to_object(a->response, &part, row->name);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(part, "counter", row->change_count);
    if (err != ERROR_SUCCESS) break;
    // A row without a render function yields an object holding just its counter.
    error_code rendered = row->render ? row->render(a, part) : ERROR_SUCCESS;
    if (rendered == ERROR_SUCCESS) continue;
    QZ_WARN(DEBUG_ACTION, "Failed to render state for %s: %p{error}.", row->name, &rendered);
    // Running out of memory ends the whole document, while any other render error turns only this
    // part into null and the rest goes on.
    if (rendered == ERROR_OUT_OF_MEMORY) return rendered;
    err = arbitree_make_null(part);
  }
  return err;
}

// Runs twice for a request that has to wait: the first run queues it and returns
// ERROR_NO_DATA_YET, the second finds it in the context after a change, a cancellation or a forced
// update.
error_code action_state(action *a) {
  auto *r = static_cast<state_request *>(a->context);
  if (r) {
    os_lock_obtain(&state_lock);
    // Must come before finish_request frees the node, or the list would point at freed memory.
    unlink_request(r);
    os_lock_release(&state_lock);
    QZ_DEBUG(DEBUG_ACTION, "State request for counter %" PRId64 " from %s %p{qz_reltime} finished waiting.",
             r->counter, r->requester, &r->start);
    return finish_request(a, r);
  }
  char filter[FILTER_SIZE];
  bool absent = false;
  if (!optional_string(a, "filter", filter, sizeof filter, "default", &absent)) return ERROR_INVALID_ARGUMENT;
  if (strcmp(filter, "help") == 0) return answer_help(a);
  int64_t counter = 0;
  if (action_arg_integer(a, "counter", &counter) != ERROR_SUCCESS) {
    // Only a missing counter is forgiven; it becomes 0, which asks for an immediate answer.
    if (a->error != ACTION_ERROR_MISSING_ARGUMENT) return ERROR_INVALID_ARGUMENT;
    action_set_error(a, 0, nullptr);
    counter = 0;
  }
  int64_t current = action_state_global_counter_get();
  // The count starts again at 0 with the process, so a client may hold a value from an earlier
  // run. An error tells it so, where waiting would last until the count caught up.
  if (counter > current) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "state counter too high (current value is %" PRId64 ")",
                     current);
    return ERROR_INVALID_ARGUMENT;
  }
  r = static_cast<state_request *>(small_alloc(sizeof(state_request)));
  if (!r) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "out of memory for state requests");
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // Also clears next, which the append to the waiting list relies on to end the list.
  memset(r, 0, sizeof *r);
  r->owner = a;
  r->counter = counter;
  if (!optional_string(a, "requester", r->requester, sizeof r->requester, "anonymous", &r->anonymous)) {
    small_free(r);
    return ERROR_INVALID_ARGUMENT;
  }
  r->bitmap = select_parts(a, filter);
  QZ_DEBUG(DEBUG_ACTION, "Handler set after filter: %016" PRIx64 ".", r->bitmap);
  // With no part selected, no change could ever wake the request.
  if (!r->bitmap) {
    small_free(r);
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "empty filter \"%s\"", filter);
    return ERROR_INVALID_ARGUMENT;
  }
  r->start = time_internal_clock();
  a->context = r;

  // Held from the comparison until the request is queued. state_update_poll raises counters and
  // wakes waiters under the same lock, so a change cannot fall between the two steps and be
  // missed.
  os_lock_obtain(&state_lock);
  if (!r->anonymous) {
    // Only the same requester from the same peer replaces a waiting request.
    for (state_request *w = waiting; w; w = w->next) {
      if (w->anonymous || strcmp(w->requester, r->requester) != 0 || w->owner->source_id != a->source_id ||
          w->owner->state != ACTION_STATE_PAUSED) {
        continue;
      }
      QZ_WARN(DEBUG_ACTION, "Clearing duplicate request (from %s %p{qz_reltime}).", w->requester, &w->start);
      cancel(w, "duplicate requester \"%s\"", w->requester);
    }
  }
  bool now = counter <= 0;
  // Compares the selected parts rather than the global counter. For counter 41, a part last
  // changed at 42 answers at once, while one at 41 waits even if other parts have moved on.
  for (size_t i = 0; !now && i < table_count; i++) {
    const state_handler *row = table[i];
    if ((r->bitmap & (1ull << row->number)) && row->last_change > counter) {
      QZ_DEBUG(DEBUG_ACTION, "Request counter %" PRId64 " < %s state counter %" PRId64 ".", counter, row->name,
               row->last_change);
      now = true;
    }
  }
  if (now) {
    os_lock_release(&state_lock);
    QZ_DEBUG(DEBUG_ACTION, "State request for counter %" PRId64 " from %s returns immediately.", counter,
             r->requester);
    return finish_request(a, r);
  }
  QZ_DEBUG(DEBUG_ACTION, "State request for counter %" PRId64 " from %s needs to wait.", counter, r->requester);
  state_request **tail = &waiting;
  size_t count = 0;
  while (*tail) {
    tail = &(*tail)->next;
    count++;
  }
  *tail = r;
  count++;
  // The newest request of our own user interface keeps a place of its own
  // beyond the others' count, so that other local clients cannot end it.
  state_request *kept = nullptr;
  // The list runs oldest first, so the last match is the newest.
  for (state_request *w = waiting; w; w = w->next)
    if (w->owner->own_client) kept = w;
  if (kept) count--;
  // Ends the oldest first. With 33 waiting and none of them kept, one is cancelled and 32 remain;
  // if one is kept, the count is already 32 and nothing happens.
  for (state_request *w = waiting; w && count > STATE_MAX_WAITING; w = w->next) {
    if (w == kept) continue;
    count--;
    // Already woken and about to leave the list, so it lowers the count without a second
    // cancellation.
    if (w->owner->state != ACTION_STATE_PAUSED) continue;
    QZ_WARN(DEBUG_ACTION, "Clearing old request (from %s %p{qz_reltime}).", w->requester, &w->start);
    cancel(w, "%s", "too many simultaneous requests");
  }
  os_lock_release(&state_lock);
  return ERROR_NO_DATA_YET;
}

// Wakes every paused request whatever its filter, and each renders its own selection. No part's
// own counters move, so a request that arrives later with an older counter does not return early
// because of it.
error_code action_state_force_update(action *) {
  os_lock_obtain(&state_lock);
  global_counter++;
  for (state_request *r = waiting; r; r = r->next) {
    if (r->owner->state == ACTION_STATE_PAUSED) action_unpause(r->owner);
  }
  os_lock_release(&state_lock);
  return ERROR_SUCCESS;
}
