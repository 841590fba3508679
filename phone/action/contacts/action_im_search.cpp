// The chat lists as pages: "im_search" reads a range of a search view of
// messaging (loading it from im.db first, or extending it from the
// service), and "im_search_clear_calls_count" clears the missed-call badge.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_search.h"

namespace {

// Answers the two chat list actions. A request names a view by type and a range by start and
// count; the arguments are checked before the view is fetched. A view not loaded yet starts a load
// and the handler returns ERROR_NO_DATA_YET; when the load's callback unpauses the action, the
// handler runs again from the top and finds the view filled. Otherwise the reply is written at
// once from the entries the view holds, even when an extension has just been requested.
constexpr int64_t MAX_COUNT = 50;
constexpr size_t TYPE_SIZE = 32;  // 31 bytes and the terminator

// Frees the request whether or not there is an action to wake, so nothing may use it after the
// callback. The state check keeps an action that is not paused from being woken.
void load_callback(im_search_load_request *request) {
  auto *a = static_cast<action *>(request->user_data);
  small_free(request);
  if (a && a->state == ACTION_STATE_PAUSED) action_unpause(a);
}

// An absent type is "all"; a type too long to be a name is refused.
error_code search_type(action *a, uint32_t *type) {
  *type = IM_SEARCH_ALL;
  char name[TYPE_SIZE] = "";
  error_code err = action_arg_string(a, "type", name, sizeof name);
  if (err == ERROR_NOT_FOUND) {
    // Failing to find the argument leaves an error on the action; it is cleared because an absent
    // type is allowed.
    action_set_error(a, 0, nullptr);
    return ERROR_SUCCESS;
  }
  if (err != ERROR_SUCCESS) return err;
  for (uint32_t t = 0; t < IM_SEARCH_TYPES; t++) {
    if (strcmp(im_search_type_name(t), name) == 0) {
      *type = t;
      return ERROR_SUCCESS;
    }
  }
  // An unknown name that fits the buffer is not an error: *type still holds IM_SEARCH_ALL from the
  // top.
  QZ_INFO(DEBUG_ACTION, "Unknown search type \"%s\", assuming ALL", name);
  return ERROR_SUCCESS;
}

// Calls are rendered as contacts, entries of the other views as conversations. The avatar is
// written just for entries that have one.
error_code render_entry(const action *a, const im_search_view *view, arbitree_node *results, const action_contact *c) {
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_array(results, &o);
  if (err == ERROR_SUCCESS && c->has_avatar) err = action_contacts_render_avatar(o, c);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "index", c->index);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "result_type", c->type);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "search_sequence", c->search_sequence);
  if (err != ERROR_SUCCESS) return err;
  if (view->type == IM_SEARCH_CALLS) return action_contacts_render_contact(a, o, c, 0, 0);
  return action_contacts_render_conversation(o, c, 0);
}

error_code write_reply(action *a, const im_search_view *view, int64_t start, int64_t count, bool since_given,
                       int64_t since) {
  arbitree_node *r = a->response;
  // Until the view is loaded its total is left out of the reply, so a reader should look at
  // "initialised" before relying on "total_entries".
  bool initialised = view->state == IM_SEARCH_VIEW_LOADED;
  error_code err = arbitree_make_object(r);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "local_start", view->local_start);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "local_count", view->local_count);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "badge_count", view->badge_count);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "search_sequence", view->search_sequence);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(r, "initialised", initialised);
  if (err == ERROR_SUCCESS && initialised) err = arbitree_add_integer_to_object(r, "total_entries", view->total_entries);
  // A view without a sequence omits the field rather than sending the marker value.
  if (err == ERROR_SUCCESS && view->view_sequence != IM_SEARCH_NO_SEQUENCE)
    err = arbitree_add_integer_to_object(r, "view_sequence", view->view_sequence);
  arbitree_node *results = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(r, &results, "results");
  int64_t written = 0;
  for (auto *c = static_cast<const action_contact *>(dlist_head(&view->entries));
       err == ERROR_SUCCESS && c && written < count; c = static_cast<const action_contact *>(dlist_next_i(c))) {
    if (static_cast<int64_t>(c->index) < start) continue;
    // Skipped entries do not use up count, so a page can reach past start + count. With start 10,
    // count 2 and search_sequence 4, entries 10, 11 and 12 with sequences 3, 8 and 9 yield 11 and
    // 12.
    if (since_given && static_cast<int64_t>(c->search_sequence) <= since) continue;
    err = render_entry(a, view, results, c);
    written++;
  }
  return err;
}

error_code action_im_search(action *a) {
  uint32_t type = IM_SEARCH_ALL;
  int64_t start = 0, count = 0, since = 0;
  error_code err = search_type(a, &type);
  // Unlike type and search_sequence, start and count are required: failing to read either ends the
  // action.
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "start", &start);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "count", &count);
  if (err != ERROR_SUCCESS) return err;
  // The first rule that fails supplies the message. Count may be 1 to 50, and start must fit in 32
  // bits.
  const char *bad = start < 0             ? "start must be nonnegative"
                    : start > UINT32_MAX  ? "start must be at most 4294967295"
                    : count <= 0          ? "count must be positive"
                    : count > MAX_COUNT   ? "count must be less than or equal to 50"
                                          : nullptr;
  if (bad) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", bad);
    return ERROR_INVALID_ARGUMENT;
  }
  error_code read = action_arg_integer(a, "search_sequence", &since);
  bool since_given = read == ERROR_SUCCESS;
  // An absent search_sequence means no filtering; a value that is present but cannot be read ends
  // the action.
  if (!since_given && !action_arg_absent(a, read)) return read;
  im_search_view *view = im_search_get_view(type);
  if (!view) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return ERROR_OUT_OF_MEMORY;
  }
  error_code result = ERROR_SUCCESS;
  if (view->state == IM_SEARCH_VIEW_NEW) {
    // A first load begins at the top of the list, so asking a new view for start 50 is refused
    // instead of leaving entries 0 to 49 unread.
    if (start != 0) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "start must be 0 for new view");
      return ERROR_INVALID_ARGUMENT;
    }
    auto *request = static_cast<im_search_load_request *>(small_alloc(sizeof(im_search_load_request)));
    if (!request) {
      action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
      return ERROR_OUT_OF_MEMORY;
    }
    *request = {type, start, count, load_callback, a};
    // ERROR_NO_DATA_YET reports a load under way, not a failure. If the load cannot start, the
    // reply is still built below and an internal error is set on the action.
    result = im_search_load_view(request) == ERROR_SUCCESS ? ERROR_NO_DATA_YET : ERROR_UNKNOWN;
  } else if (!im_search_view_contains_range(view, start, count) &&
             im_search_extend_view(view, start, count) != ERROR_SUCCESS) {
    // Failing to extend is just logged: the reader still gets the entries already held.
    QZ_INFO(DEBUG_ACTION, "failed to issue fetch to extend view");
  }
  // The pause's reply is written again when the handler runs after the load.
  if (result == ERROR_NO_DATA_YET) return result;
  err = write_reply(a, view, start, count, since_given, since);
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  if (result != ERROR_SUCCESS && err == ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  return err != ERROR_SUCCESS ? err : result;
}

error_code action_im_search_clear_recents(action *) {
  im_search_set_missed_call_count(0, 1);
  return ERROR_SUCCESS;
}

// Both actions are tied to the messaging feature.
action_handler action_im_search_handlers[] = {
    {nullptr, "im_search", action_im_search, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "im_search_clear_calls_count", action_im_search_clear_recents, ACTION_FEATURE_MESSAGING, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(im_search, action_im_search_handlers)
