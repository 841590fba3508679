// The "contacts" query, answered from the contacts cache or after the
// service's answer, and the actions that edit personal contacts, favourites
// and the recent calls.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_contacts.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/action/action_error.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/controller_pbx.h"

namespace {

// The table below drives three things: find_type matches the name, answer_help lists the rows
// marked help, and read_request reads the rows marked mask_flag as boolean arguments whose type is
// the bit to set in type_mask.
struct contact_type_row {
  const char *name;
  bool help;
  bool mask_flag;
  uint32_t type;
};

// Several names may share a type, as "favorite" and "favourite" both give 4. No two rows marked
// mask_flag share one, so each flag argument owns its bit. The types must stay below 32 for those
// rows, because the bit is shifted into a 32-bit mask.
const contact_type_row contact_type_list[] = {
    {"global", true, true, 1},
    {"personal", true, true, 2},
    {"recent", true, true, 3},
    {"favorite", false, true, 4},
    {"omni", false, false, 5},
    {"conversation", false, false, 7},
    {"duologue", false, true, 8},
    {"group_with_active_membership", false, true, 9},
    {"group_with_inactive_membership", false, true, 10},
    {"joinable_group", false, true, 11},
    {"global_im_capable", false, true, 12},
    {"global_meeting_room", false, true, 13},
    {"global_not_im_capable", false, true, 14},
    {"recent_email", false, true, 6},
    {"dialstring", false, true, 15},
    {"favourited", false, true, 16},
    {"not_favourited", false, true, 17},
    {"directory", false, false, 1},
    {"history", false, false, 3},
    {"favourite", true, false, 4},
    {"omnibox", false, false, 5},
};

// The number keys of the actions' number types 1 to 5.
const uint32_t number_keys[] = {0, 2837, 2847, 2841, 2839, 2840};

constexpr size_t MAX_REQUESTS = 32;
// Bits 8, 9 and 10 of the type numbers above: duologue and the two group_with rows.
constexpr uint32_t MASK_CONVERSATION_DEFAULT = 0x700;
// Bits 2, 3, 6, 9, 10, 12, 13, 14 and 15. Plain global (1), favourites (4), duologues (8) and
// joinable groups (11) are therefore left out unless the caller asks for them.
constexpr uint32_t MASK_OMNI_DEFAULT = 0xF64C;
// Bit 11, joinable_group, and nothing else. read_request compares the whole mask with it, so one
// further type in the mask prevents the conversion to an omni search.
constexpr uint32_t MASK_JOINABLE_ONLY = 0x800;
constexpr int ROOM_MODEL_A = 36, ROOM_MODEL_B = 42;

// One query from its arguments to its reply. The single link serves both the free list and the
// request list, so a request must leave one before it joins the other.
struct contacts_request {
  dlist_node link;
  action *act;
  uint32_t type;
  uint32_t sort;
  int64_t start;
  int64_t count;
  uint32_t type_mask;
  uint32_t field_mask;
  // 0 to 3, or -1 where no view was chosen or the one given was out of range.
  int32_t view_index;
  bool detail;
  bool by_contact_id;
  // Passed to the search even when by_contact_id is false, and then it is the 0 left by
  // take_request.
  uint32_t contact_id;
  bool by_user_uid;
  uint8_t user_uid[CONTACT_UID_SIZE];
  qz_wchar search[CONTACTS_SEARCH_LEN];
};

// Guards the two lists and pool_ready. action_contacts also holds it from the start of a search
// until the request is queued.
os_lock action_contacts_lock;
contacts_request action_contacts_list_storage[MAX_REQUESTS];
dlist action_contacts_free_list;
dlist action_contacts_request_list;
bool pool_ready;

// Returns null once all 32 requests are in use. The free list is filled on the first call, under
// the lock, so that two first callers cannot both fill it.
contacts_request *take_request() {
  os_lock_obtain(&action_contacts_lock);
  if (!pool_ready) {
    for (auto &r : action_contacts_list_storage) dlist_push_back_i(&action_contacts_free_list, &r);
    pool_ready = true;
  }
  auto *r = static_cast<contacts_request *>(dlist_pop_front(&action_contacts_free_list));
  os_lock_release(&action_contacts_lock);
  if (r) {
    // read_request counts on these zeros: type_mask starts empty before flags are or-ed in,
    // by_contact_id and by_user_uid start false, and search starts as an empty string. The request
    // has left the free list by now, so clearing its link outside the lock disturbs nobody.
    memset(r, 0, sizeof *r);
  }
  return r;
}

// Pass waiting as true just for a request that was put on the request list, since the removal
// needs a linked node. The caller must not touch the request afterwards: another action may take
// it at once.
void give_back(contacts_request *r, bool waiting) {
  os_lock_obtain(&action_contacts_lock);
  if (waiting) dlist_remove_i(&action_contacts_request_list, r);
  dlist_push_back_i(&action_contacts_free_list, r);
  os_lock_release(&action_contacts_lock);
}

// The match is exact and case-sensitive, and an unknown name gives null, which callers must check
// before using the row.
const contact_type_row *find_type(const char *name) {
  for (const auto &row : contact_type_list) {
    if (strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The types that accept a search (1, 5 and 7) do not get here. Types without a name of their own
// read as "invalid": a search with type "duologue" (8) is refused with "search not allowed in type
// invalid".
const char *search_refusal_name(uint32_t type) {
  switch (type) {
    case 2: return "personal";
    case 3: return "recent";
    case 4: return "favourite";
    default: return "invalid";
  }
}

// Used when contactid comes with a type other than global or personal, so 1 and 2 need no case.
const char *detail_refusal_name(uint32_t type) {
  switch (type) {
    case 3: return "recent";
    case 4: return "favourite";
    case 5: return "omni";
    case 7: return "conversation";
    default: return "invalid";
  }
}

// Reads an optional argument: absent clears the error and answers false.
template <typename T, typename F>
error_code optional_arg(action *a, F reader, const char *name, T *value, bool *present) {
  error_code err = reader(a, name, value);
  *present = err == ERROR_SUCCESS;
  // The reader has recorded an action error for the missing argument, and it would spoil the reply
  // if it stayed. Other failures, such as a value that cannot be read, are passed on with their
  // error in place. Callers choose their default by present, not by the returned code.
  if (err == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
    return ERROR_SUCCESS;
  }
  return err;
}

error_code invalid(action *a, const char *text) {
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", text);
  return ERROR_INVALID_ARGUMENT;
}

// Two results come back from the renderer. The returned error ends the reply, while a rendering
// error is just logged, so one contact that fails to render does not cost the caller the others.
error_code add_result(const contacts_request *r, arbitree_node *results, action_contact *c, int64_t index) {
  error_code rendering = ERROR_SUCCESS;
  error_code err = action_contacts_add_result(r->act, results, c, index, r->type == CONTACT_OMNI, r->sort,
                                              r->field_mask, &rendering);
  if (err == ERROR_SUCCESS && rendering != ERROR_SUCCESS)
    QZ_WARN(DEBUG_ACTION, "Failed to render contact: %p{error}.", &rendering);
  return err;
}

// Writes the reply from the view. Runs with the cache lock held, maybe under
// action_contacts_lock too: it takes neither.
void action_contacts_callback(void *user, contacts_view *view) {
  auto *r = static_cast<contacts_request *>(user);
  action *a = r->act;
  arbitree_node *root = a->response;
  // This replaces the empty array that action_contacts put in the response before it started the
  // search.
  error_code err = arbitree_make_object(root);
  if (err == ERROR_SUCCESS && r->type != CONTACT_FAVOURITE) {
    err = arbitree_add_integer_to_object(root, "view_sequence", view->view_sequence);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(root, "total_entries", view->total);
  }
  // The ribbon goes out just to callers with the raw feature, for a global or personal list whose
  // view has a valid one, and not with a detail query.
  if (err == ERROR_SUCCESS && (a->features & (1ull << ACTION_FEATURE_RAW)) &&
      (r->type == CONTACT_GLOBAL || r->type == CONTACT_PERSONAL) && view->ribbon_valid && !r->detail) {
    arbitree_node *ribbon = nullptr;
    err = arbitree_add_array_to_object(root, &ribbon, "ribbon");
    for (uint32_t v : view->ribbon) {
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_array(ribbon, v);
    }
  }
  if (err == ERROR_SUCCESS && view->unread_valid) err = arbitree_add_integer_to_object(root, "unread_im", view->unread);
  arbitree_node *results = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(root, &results, "results");
  if (err == ERROR_SUCCESS) {
    // A single contact is looked up by its id or uid and reported at index 0. If the view does not
    // hold it, the reply keeps an empty results array and is no error.
    if (r->by_contact_id || r->by_user_uid) {
      action_contact *c = nullptr;
      error_code found = r->by_contact_id ? action_contacts_find_by_id(view, r->contact_id, &c)
                                          : action_contacts_find_by_user_uid(view, r->user_uid, &c);
      if (found == ERROR_SUCCESS) err = add_result(r, results, c, 0);
      else QZ_DEBUG(DEBUG_ACTION, "Contact detail request has no results?");
    } else {
      // Starts as nulls so that positions the view cannot fill stay null and are skipped below.
      action_contact *found[CONTACTS_MAX_PER_FETCH] = {};
      // read_request sets no upper limit on count, so it is cut here to the size of the array.
      int64_t n = r->count < CONTACTS_MAX_PER_FETCH ? r->count : CONTACTS_MAX_PER_FETCH;
      int got = 0;
      if (n > 0) action_contacts_find_by_index_range(view, r->start, n, found);
      // True means the results were already added from kept text. The loop below then just counts
      // them for the log, and an error set here stops it before its first step.
      bool kept = action_contacts_add_kept_results(a, results, found, n, r->start, r->type == CONTACT_OMNI, r->sort,
                                                   r->field_mask, &err);
      for (int64_t i = 0; err == ERROR_SUCCESS && i < n; i++) {
        if (!found[i]) continue;
        // The index is the position in the whole view, not in the reply: with start 40, the entry
        // at i = 3 is reported as 43 even if earlier positions were empty.
        if (!kept) err = add_result(r, results, found[i], r->start + i);
        got++;
      }
      if (got) QZ_DEBUG(DEBUG_ACTION, "Contacts request returns %d of %d results.", got, static_cast<int>(n));
      else QZ_DEBUG(DEBUG_ACTION, "Contacts request has no results.");
    }
  }
  if (err != ERROR_SUCCESS) action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
  // Waking the action leads to the second run of action_contacts, which returns the request to the
  // pool. The request must stay valid until then, so it is not given back here.
  if (a->state == ACTION_STATE_PAUSED) action_unpause(a);
}

// The reply is a plain array of the rows marked help, in table order: global, personal, recent,
// favourite.
error_code answer_help(action *a) {
  error_code err = arbitree_make_array(a->response);
  for (const auto &row : contact_type_list) {
    if (err == ERROR_SUCCESS && row.help) err = arbitree_add_string_to_array(a->response, row.name);
  }
  return err;
}

// Steps 3 to 9 of a query: the request from the arguments. 0, or the
// helper's result with the action error set.
error_code read_request(action *a, contacts_request *r, bool *help) {
  char name[32];
  error_code err = action_arg_string(a, "type", name, sizeof name);
  if (err != ERROR_SUCCESS) return err;
  if (strcmp(name, "help") == 0) {
    *help = true;
    // The request is left unfilled, and the caller must give it back without starting a search.
    return ERROR_SUCCESS;
  }
  const contact_type_row *row = find_type(name);
  if (!row) return invalid(a, "invalid contact type");
  r->type = row->type;
  arbitree_node *search = nullptr;
  // The lookup goes straight to the argument tree, so a missing search leaves no action error to
  // clear. The type is checked first: where searching is not allowed, even an empty search is
  // refused.
  if (arbitree_find_in_object(a->args, &search, "search") == ERROR_SUCCESS) {
    if (r->type != CONTACT_GLOBAL && r->type != CONTACT_OMNI && r->type != CONTACT_IM_CONVERSATION) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "search not allowed in type %s", search_refusal_name(r->type));
      return ERROR_INVALID_ARGUMENT;
    }
    const char *text = arbitree_get_string(search);
    // A search that is not a string, is not strict UTF-8 or cannot be copied becomes an empty one
    // instead of an error.
    if (text && utf8_is_strict(text, arbitree_string_length(search)) &&
        arbitree_copy_string32(search, r->search, 64) != ERROR_SUCCESS)
      r->search[0] = 0;
    if (!text) r->search[0] = 0;
  }
  int64_t v = 0;
  bool present = false;
  err = optional_arg(a, action_arg_integer, "type_mask", &v, &present);
  if (err != ERROR_SUCCESS) return err;
  // An explicit type_mask wins, and the single flags are then not even read.
  if (present) {
    r->type_mask = static_cast<uint32_t>(v);
  } else {
    for (const auto &flag : contact_type_list) {
      bool on = false, given = false;
      if (!flag.mask_flag) continue;
      err = optional_arg(a, action_arg_boolean, flag.name, &on, &given);
      if (err != ERROR_SUCCESS) return err;
      // The type is the bit number: "personal" and "recent" both true give (1 << 2) | (1 << 3) =
      // 0xC.
      if (on) r->type_mask |= 1u << flag.type;
    }
  }
  // An explicit type_mask of 0 gets the defaults too, as does a query whose flags are all false.
  // For other types the mask stays 0.
  if (r->type_mask == 0 && r->type == CONTACT_IM_CONVERSATION) r->type_mask = MASK_CONVERSATION_DEFAULT;
  if (r->type_mask == 0 && r->type == CONTACT_OMNI) r->type_mask = MASK_OMNI_DEFAULT;
  err = optional_arg(a, action_arg_integer, "field_mask", &v, &present);
  if (err != ERROR_SUCCESS) return err;
  r->field_mask = present ? static_cast<uint32_t>(v) : 0;
  err = optional_arg(a, action_arg_integer, "view_index", &v, &present);
  if (err != ERROR_SUCCESS) return err;
  if (present) {
    // An out-of-range view is not refused: 7 becomes -1, just as if no view had been chosen.
    r->view_index = v >= 0 && v <= 3 ? static_cast<int32_t>(v) : -1;
  } else if (r->type == CONTACT_FAVOURITE) {
    r->view_index = 0;
  } else {
    // Without an argument, the two room models above use view 1 and other devices use none.
    int model = room_system_get_model();
    r->view_index = model == ROOM_MODEL_A || model == ROOM_MODEL_B ? 1 : -1;
  }
  // Must be read before contactid, user_uid and count, since each of them is judged or defaulted
  // by it.
  err = optional_arg(a, action_arg_boolean, "detail", &r->detail, &present);
  if (err != ERROR_SUCCESS) return err;
  err = optional_arg(a, action_arg_integer, "contactid", &v, &present);
  if (err != ERROR_SUCCESS) return err;
  // A contactid takes precedence: user_uid, start and count are then ignored, and the range is
  // fixed at one entry so that the detail check below holds.
  if (present) {
    if (!r->detail) return invalid(a, "contactid not allowed without detail");
    if (r->type != CONTACT_GLOBAL && r->type != CONTACT_PERSONAL) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "detail not allowed in type %s", detail_refusal_name(r->type));
      return ERROR_INVALID_ARGUMENT;
    }
    r->by_contact_id = true;
    r->contact_id = static_cast<uint32_t>(v);
    r->start = 0;
    r->count = 1;
  } else {
    char uid_text[64];
    // Adapts the string reader, which needs a buffer size, to the three-argument form optional_arg
    // calls. The 64 must match the size of uid_text.
    err = optional_arg(a, [](action *x, const char *n, char *out) { return action_arg_string(x, n, out, 64); },
                       "user_uid", uid_text, &present);
    if (err != ERROR_SUCCESS) return err;
    if (present) {
      if (!r->detail) return invalid(a, "user_uid not allowed without detail");
      qz_user_uid uid;
      if (qz_user_uid_from_string(&uid, uid_text) != ERROR_SUCCESS) return invalid(a, "invalid user_uid");
      memcpy(r->user_uid, uid.bytes, CONTACT_UID_SIZE);
      r->by_user_uid = true;
      r->start = 0;
      r->count = 1;
    } else {
      err = optional_arg(a, action_arg_integer, "start", &r->start, &present);
      if (err != ERROR_SUCCESS) return err;
      if (!present) r->start = 0;
      if (r->start < 0) return invalid(a, "start must be nonnegative");
      err = optional_arg(a, action_arg_integer, "count", &r->count, &present);
      if (err != ERROR_SUCCESS) return err;
      // A plain list defaults to 20 entries, a detail query to the single one it may have.
      if (!present) r->count = r->detail ? 1 : 20;
      if (r->count < 1) return invalid(a, "count must be positive");
    }
  }
  // Just the start and count path can fail here, for example detail with a count of 5. The id and
  // uid paths have set count to 1.
  if (r->detail && r->count != 1) return invalid(a, "count must be one to fetch a detailed contact");
  char sort[64];
  err = optional_arg(a, [](action *x, const char *n, char *out) { return action_arg_string(x, n, out, 64); }, "sort",
                     sort, &present);
  if (err != ERROR_SUCCESS) return err;
  if (!present) {
    // Recent calls and conversations default to newest first, everything else to last name first.
    r->sort = r->type == CONTACT_RECENT || r->type == CONTACT_IM_CONVERSATION ? CONTACTS_SORT_MOST_RECENT_FIRST
                                                                            : CONTACTS_SORT_LAST_FIRST;
  } else if (strcmp(sort, "first,last") == 0) {
    r->sort = CONTACTS_SORT_FIRST_LAST;
  } else if (strcmp(sort, "last,first") == 0) {
    r->sort = CONTACTS_SORT_LAST_FIRST;
  } else if (strcmp(sort, "most_recent_first") == 0) {
    r->sort = CONTACTS_SORT_MOST_RECENT_FIRST;
  } else if (strcmp(sort, "alphabetical") == 0) {
    r->sort = CONTACTS_SORT_ALPHABETICAL;
  } else {
    return invalid(a, "sort must be first,last or last,first");
  }
  // Runs after the default masks are applied, so the converted query keeps its mask of 0x800
  // instead of getting the omni default. The sort is replaced even if the caller gave one.
  if (r->type == CONTACT_IM_CONVERSATION && r->type_mask == MASK_JOINABLE_ONLY) {
    QZ_INFO(DEBUG_ACTION, "Conversation + joinable_group converted to omni search");
    r->type = CONTACT_OMNI;
    r->sort = CONTACTS_SORT_LAST_FIRST;
  }
  return ERROR_SUCCESS;
}

// Runs once or twice per action. The first run reads the arguments and starts the search. If the
// answer is not at hand, it returns ERROR_NO_DATA_YET with the request in the context, and the
// callback later wakes the action for a second run that just cleans up.
error_code action_contacts(action *a) {
  if (a->context) {
    // The reply was written; this run finishes the action.
    give_back(static_cast<contacts_request *>(a->context), true);
    a->context = nullptr;
    return ERROR_SUCCESS;
  }
  contacts_request *r = take_request();
  if (!r) {
    QZ_WARN(DEBUG_ACTION, "Search request discarded: too many outstanding requests.");
    action_set_error(a, ACTION_ERROR_INTERNAL, "too many outstanding contact requests");
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  bool help = false;
  error_code err = read_request(a, r, &help);
  // The request has not been queued yet, so it goes back without being unlinked.
  if (err != ERROR_SUCCESS || help) {
    give_back(r, false);
    return help ? answer_help(a) : err;
  }
  err = arbitree_make_array(a->response);
  if (err != ERROR_SUCCESS) {
    give_back(r, false);
    return err;
  }
  // Both are set before the search starts, because the callback may run inside that call and
  // reaches the action through the request.
  r->act = a;
  a->context = r;
  // Held until the request is queued. An answer on another thread may wake the action at once, and
  // its second run must wait for this lock in give_back. Otherwise it could unlink the request
  // before it was linked.
  os_lock_obtain(&action_contacts_lock);
  if (r->by_user_uid) {
    err = action_contacts_detail(r->type, r->view_index, r->sort, r->user_uid, action_contacts_callback, r);
  } else {
    // A contactid query comes this way too, with detail set, start 0 and count 1. Just user_uid
    // has a call of its own.
    err = action_contacts_search(r->type, r->start, r->count, r->type_mask, r->field_mask, r->view_index, r->sort,
                                 r->search, r->detail, r->contact_id, action_contacts_callback, r);
  }
  if (err == ERROR_NO_DATA_YET) dlist_push_back_i(&action_contacts_request_list, r);
  os_lock_release(&action_contacts_lock);
  // The context stays set, and that is how the next run knows the reply has been written.
  if (err == ERROR_NO_DATA_YET) return err;
  // The query ended within this run, so the context must not point to a request that is about to
  // be reused.
  a->context = nullptr;
  give_back(r, false);
  if (err == ERROR_SUCCESS) {
    QZ_DEBUG(DEBUG_ACTION, "Search request completed from cache.");
    return ERROR_SUCCESS;
  }
  QZ_WARN(DEBUG_ACTION, "Search request failed: %p{error}.", &err);
  // The caller sees three kinds of failure: a contact the search does not hold, an argument the
  // search refused, and everything else as a PBX error.
  if (err == ERROR_NOT_FOUND) action_set_error(a, ACTION_ERROR_INVALID_STATE, "contact not present in search");
  else if (err == ERROR_INVALID_ARGUMENT) action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "not very sure what, though");
  else action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return err;
}

// The edits answer an empty object: nothing to show but success.
error_code sent_or_failed(action *a, bool sent) {
  if (!sent) {
    action_set_error(a, ACTION_ERROR_PBX, "PBX communication failure.");
    return ERROR_IO;
  }
  return arbitree_make_object(a->response);
}

// Shared by the contact edits and "add_favorite". The type is checked first because it indexes
// number_keys, whose entry 0 is a filler: type 2 gives key 2847, and types 0 and 6 are refused.
error_code number_of_type(action *a, int64_t type, const char *text, model_phone_number_t *number) {
  if (type < 1 || type > 5) return invalid(a, "number type not known");
  // Called without a buffer, to measure the text. 59 characters pass and 60 are refused, so a
  // number is rejected instead of being cut short.
  if (qz_mbstowcs(nullptr, text, 0) >= static_cast<long>(CONTACT_NAME_LEN)) return invalid(a, "number is too long");
  *number = {};
  number->valid = 1;
  number->type = number_keys[type];
  qz_mbstowcs(number->number, text, CONTACT_NAME_LEN - 1);
  return ERROR_SUCCESS;
}

// The personal contact of "add_contact" and "update_contact": the first
// name, a space and the last name in bold, and up to five numbers.
error_code populate_contact(action *a, model_contact_t *contact) {
  qz_wchar first[CONTACT_NAME_LEN], last[CONTACT_NAME_LEN];
  error_code err = action_arg_string32(a, "first_name", first, CONTACT_NAME_LEN);
  if (err == ERROR_SUCCESS) err = action_arg_string32(a, "last_name", last, CONTACT_NAME_LEN);
  if (err != ERROR_SUCCESS) return err;
  *contact = {};
  // n runs through all three steps and stops at 59, which leaves room for the terminator. A first
  // name of 40 characters and a last name of 30 give 40 + 1 + 18, so the last 12 are dropped
  // without an error.
  size_t n = 0;
  for (size_t i = 0; first[i] && n < CONTACT_NAME_LEN - 1; i++) contact->name[n++] = first[i];
  // The space is added just between two non-empty parts, so a contact with one name has no stray
  // space at either end.
  if (last[0] && first[0] && n < CONTACT_NAME_LEN - 1) contact->name[n++] = ' ';
  for (size_t i = 0; last[i] && n < CONTACT_NAME_LEN - 1; i++) contact->name[n++] = last[i] | EVSIP_BOLD_BIT;
  contact->name[n] = 0;
  arbitree_node *numbers = nullptr;
  // With a "numbers" array, the top-level "type" and "number" are ignored, and an empty array
  // gives a contact without numbers. Without one, or if it is not an array, the single pair below
  // is required.
  if (arbitree_find_in_object_with_type(a->args, &numbers, "numbers", ARBITREE_ARRAY) == ERROR_SUCCESS) {
    arbitree_node *element = nullptr;
    size_t slot = 0;
    // The slot is tested before the next element is fetched, so a sixth element and those after it
    // are neither checked nor reported. One bad element among the first five refuses the whole
    // contact.
    while (slot < CONTACT_NUMBERS && arbitree_iterate_array(numbers, &element) == ERROR_SUCCESS) {
      if (arbitree_get_type(element) != ARBITREE_OBJECT) return invalid(a, "number array element should be an object");
      arbitree_node *type = nullptr, *number = nullptr;
      if (arbitree_find_in_object_with_type(element, &type, "type", ARBITREE_INTEGER) != ERROR_SUCCESS)
        return invalid(a, "missing type in number array element");
      if (arbitree_find_in_object_with_type(element, &number, "number", ARBITREE_STRING) != ERROR_SUCCESS)
        return invalid(a, "missing number in number array element");
      err = number_of_type(a, arbitree_get_integer(type), arbitree_get_string(number), &contact->numbers[slot++]);
      if (err != ERROR_SUCCESS) return err;
    }
    return ERROR_SUCCESS;
  }
  int64_t type = 0;
  const char *number = nullptr;
  // Here "type" is an integer from 1 to 5, the kind of number, not the contact type name that
  // "contacts" and "add_favorite" read under the same key.
  err = action_arg_integer(a, "type", &type);
  if (err == ERROR_SUCCESS) err = action_arg_string_ref(a, "number", &number);
  if (err != ERROR_SUCCESS) return err;
  return number_of_type(a, type, number, &contact->numbers[0]);
}

error_code action_add_contact(action *a) {
  model_contact_t contact;
  error_code err = populate_contact(a, &contact);
  if (err != ERROR_SUCCESS) return err;
  return sent_or_failed(a, controller_pbx_new_personal_contact(&contact));
}

// Takes the same arguments as "add_contact" plus the id. The whole record is sent, so number slots
// the caller did not fill go out zeroed, not with their former values.
error_code action_update_contact(action *a) {
  model_contact_t contact;
  error_code err = populate_contact(a, &contact);
  int64_t id = 0;
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "contactid", &id);
  if (err != ERROR_SUCCESS) return err;
  // Must follow populate_contact, which zeroes the record and would wipe the id.
  contact.index = static_cast<uint32_t>(id);
  return sent_or_failed(a, controller_pbx_update_personal_contact(&contact));
}

error_code action_delete_contact(action *a) {
  int64_t id = 0;
  error_code err = action_arg_integer(a, "contactid", &id);
  if (err != ERROR_SUCCESS) return err;
  return sent_or_failed(a, controller_pbx_delete_personal_contact(static_cast<uint32_t>(id)));
}

error_code action_add_favorite(action *a) {
  char name[32];
  int64_t id = 0, number_type = 0;
  const char *text = nullptr;
  error_code err = action_arg_string(a, "type", name, sizeof name);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "contactid", &id);
  if (err == ERROR_SUCCESS) err = action_arg_integer(a, "number_type", &number_type);
  if (err == ERROR_SUCCESS) err = action_arg_string_ref(a, "number", &text);
  if (err != ERROR_SUCCESS) return err;
  // The name goes through the shared table, so "directory" is accepted as global. The resolved
  // type, 1 or 2, is what gets sent.
  const contact_type_row *row = find_type(name);
  if (!row || (row->type != CONTACT_GLOBAL && row->type != CONTACT_PERSONAL))
    return invalid(a, "contact type to favorite must be global or personal");
  model_phone_number_t number;
  err = number_of_type(a, number_type, text, &number);
  if (err != ERROR_SUCCESS) return err;
  return sent_or_failed(a, controller_pbx_add_favourite(row->type, static_cast<uint32_t>(id), &number));
}

error_code action_delete_favorite(action *a) {
  int64_t id = 0;
  error_code err = action_arg_integer(a, "favoriteid", &id);
  if (err != ERROR_SUCCESS) return err;
  return sent_or_failed(a, controller_pbx_delete_favourite(static_cast<uint32_t>(id)));
}

error_code action_clear_recent(action *a) {
  // The cached views are invalidated before the request goes out, and they stay so even if sending
  // fails.
  action_contacts_cache_invalidate_views(CONTACT_RECENT, false);
  return sent_or_failed(a, controller_pbx_clear_recent_calls());
}

// Unlike the edits, this does not depend on a message being sent: the cache is cleared and an
// empty object is the answer.
error_code action_refresh_contacts(action *a) {
  action_contacts_clear_cache(false);
  return arbitree_make_object(a->response);
}

void action_contacts_update() { action_contacts_update_cache(); }

// Each row ties an action name to its function and the feature it is registered under.
// "clear_recent" goes with the read feature although it changes data, and "contacts" is the one
// row with an update hook.
action_handler action_contacts_handlers[] = {
    {nullptr, "contacts", action_contacts, ACTION_FEATURE_CONTACTS_READ, action_contacts_update},
    {nullptr, "clear_recent", action_clear_recent, ACTION_FEATURE_CONTACTS_READ, nullptr},
    {nullptr, "add_contact", action_add_contact, ACTION_FEATURE_CONTACTS_EDIT, nullptr},
    {nullptr, "delete_contact", action_delete_contact, ACTION_FEATURE_CONTACTS_EDIT, nullptr},
    {nullptr, "update_contact", action_update_contact, ACTION_FEATURE_CONTACTS_EDIT, nullptr},
    {nullptr, "add_favorite", action_add_favorite, ACTION_FEATURE_CONTACTS_EDIT, nullptr},
    {nullptr, "delete_favorite", action_delete_favorite, ACTION_FEATURE_CONTACTS_EDIT, nullptr},
    {nullptr, "refresh_contacts", action_refresh_contacts, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

// Spelled out rather than through the family macro so that the build sees
// that this library registers, and links it whole.
QZ_INITDATA(register_action_contacts_handlers) {
  // The count comes from the array itself, so a new row is registered without a change here.
  action_handler_register(action_contacts_handlers, sizeof action_contacts_handlers / sizeof action_contacts_handlers[0]);
}
