// The search boxes' actions: paged searches over the service's omni list,
// each restricted to a set of contact sub-types and asking for a set of
// contact fields, answered from the contacts cache.

#include <cstdint>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_contacts.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/action/action_error.h"

namespace {

// The limit leaves out the terminator: the buffer in action_search_generic holds one more, 321,
// and that full size is what action_arg_string32 is given.
constexpr size_t SEARCH_MAX_CHARACTERS = 320;

// What one search must remember until its reply is written. action_search_generic allocates it,
// hangs it on the action's context and frees it; search_callback only borrows it.
struct search_context {
  int64_t start;
  int64_t count;
  uint32_t sort;
  // The same mask goes to the search and later to the rendering, so the reply shows the fields
  // that were asked for.
  uint32_t field_mask;
  action *act;
};

// Writes the totals first and the entries after them, so a page without entries still tells the
// caller view_sequence and total_entries beside an empty results array.
error_code fill_reply(search_context *s, contacts_view *view) {
  action *a = s->act;
  arbitree_node *results = nullptr;
  error_code err = arbitree_make_object(a->response);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "view_sequence", view->view_sequence);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(a->response, "total_entries", view->total);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(a->response, &results, "results");
  if (err != ERROR_SUCCESS || s->count <= 0) return err;
  // Zeroed because a partly answered range may leave slots unset; the loop below skips a null
  // slot.
  action_contact *found[CONTACTS_MAX_PER_FETCH] = {};
  int64_t n = s->count < CONTACTS_MAX_PER_FETCH ? s->count : CONTACTS_MAX_PER_FETCH;
  error_code range = action_contacts_find_by_index_range(view, s->start, n, found);
  // Nothing found in the range is an empty page, not a failure; the totals are already in the
  // reply.
  if (range == ERROR_NOT_FOUND) return ERROR_SUCCESS;
  if (range != ERROR_SUCCESS && range != ERROR_TRUNCATED) return range;
  // True means the results have been dealt with and err holds the outcome; otherwise the entries
  // are rendered one by one below.
  if (action_contacts_add_kept_results(a, results, found, n, s->start, true, s->sort, s->field_mask, &err)) return err;
  for (int64_t i = 0; err == ERROR_SUCCESS && i < n; i++) {
    if (!found[i]) continue;
    error_code rendering = ERROR_SUCCESS;
    // Two results have to be good: the returned one and the rendering's own. The index counts from
    // the whole list, so with start 20 the slot 3 is entry 23, even if slot 2 was null.
    err = action_contacts_add_result(a, results, found[i], s->start + i, true, s->sort, s->field_mask, &rendering);
    if (err == ERROR_SUCCESS) err = rendering;
  }
  return err;
}

// Runs when the range is complete, failed or timed out; possibly with the
// cache lock held: it takes no lock.
void search_callback(void *user, contacts_view *view) {
  auto *s = static_cast<search_context *>(user);
  action *a = s->act;
  // Without a known total there is no answer to render, so the failure is reported as the
  // service's; a failure in fill_reply counts as internal.
  if (!view->total_known) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
  } else if (fill_reply(s, view) != ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  }
  // The callback may run before the action has been paused, and then there is nothing to wake.
  if (a->state == ACTION_STATE_PAUSED) action_unpause(a);
}

// Runs twice for a search that has to wait. The first run stores the context and returns
// ERROR_NO_DATA_YET; after the callback has written the reply or the error, the second finds the
// context, frees it and returns.
error_code action_search_generic(action *a, uint32_t type_mask, uint32_t field_mask) {
  if (a->context) {
    small_free(a->context);
    a->context = nullptr;
    return ERROR_SUCCESS;
  }
  int64_t start = 0, count = 0;
  // A bad start is the caller's mistake, never the service's failure.
  error_code err = action_arg_number(a, "start", 0, UINT32_MAX, &start);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "count", &count);
  if (err != ERROR_SUCCESS) return err;
  // Keeps the page within the found array of fill_reply; a count equal to the limit passes.
  if (count > CONTACTS_MAX_PER_FETCH) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "count must be <= %d", static_cast<int>(CONTACTS_MAX_PER_FETCH));
    return ERROR_INVALID_ARGUMENT;
  }
  // The whole text is kept and sent: searches that share a long beginning
  // must not share a view.
  qz_wchar search[SEARCH_MAX_CHARACTERS + 1] = {};
  err = action_arg_string32(a, "search", search, SEARCH_MAX_CHARACTERS + 1);
  // The text is optional: the error left by the lookup is reset and the search goes on with the
  // zeroed buffer.
  if (err == ERROR_NOT_FOUND) action_set_error(a, 0, nullptr);
  else if (err != ERROR_SUCCESS) return err;
  auto *s = static_cast<search_context *>(small_alloc(sizeof(search_context)));
  if (!s) {
    action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    return ERROR_OUT_OF_MEMORY;
  }
  *s = {start, count, CONTACTS_SORT_LAST_FIRST, field_mask, a};
  // Stored before the search starts, because a rerun is told from a first run by this pointer
  // alone.
  a->context = s;
  err = action_contacts_search(CONTACT_OMNI, start, count, type_mask, field_mask, -1, CONTACTS_SORT_LAST_FIRST, search,
                               false, 0, search_callback, s);
  // The pending search still holds s as its user pointer, so it must not be freed here; the rerun
  // does that.
  if (err == ERROR_NO_DATA_YET) return err;
  small_free(s);
  // Cleared along with the free, or another run would take the stale pointer for a finished search
  // and free it again.
  a->context = nullptr;
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return err;
}

// A handler receives nothing but the action, so the macro makes one function per pair of masks.
#define SEARCH_ACTION(name, type_mask, field_mask) \
  error_code name(action *a) { return action_search_generic(a, type_mask, field_mask); }

// The type masks overlap: bit 0x1000 is the whole of search_imable_contacts and is also part of
// 0x8F704, 0xF004, 0x1200 and 0x5000.
SEARCH_ACTION(search_omni, 0x8F704, 0x6002D)
SEARCH_ACTION(search_groups, 0x30A00, 0x6002D)
SEARCH_ACTION(search_imable_contacts, 0x1000, 0x6002D)
SEARCH_ACTION(search_callable, 0xF004, 0xB02A0)
SEARCH_ACTION(search_attachment_sendable, 0x1200, 0x6002D)
SEARCH_ACTION(search_personal_contacts, 0x4, 0x80080)
SEARCH_ACTION(search_meeting_rooms, 0x2000, 0x6002D)
SEARCH_ACTION(search_conference_invitable, 0x5000, 0x280)

action_handler action_search_handlers[] = {
    {nullptr, "search_omni", search_omni, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_groups", search_groups, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_imable_contacts", search_imable_contacts, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_callable", search_callable, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_attachment_sendable", search_attachment_sendable, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_personal_contacts", search_personal_contacts, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_meeting_rooms", search_meeting_rooms, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "search_conference_invitable", search_conference_invitable, ACTION_FEATURE_MESSAGING, nullptr},
};

}  // namespace

// The count comes from the array's size, eight rows here, so an added row is registered without
// another change.
QZ_INITDATA(register_action_search_handlers) {
  action_handler_register(action_search_handlers, sizeof action_search_handlers / sizeof action_search_handlers[0]);
}
