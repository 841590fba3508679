// The state document's favourites, room-system presentation, messaging and
// notifications parts, and the helpers by which messaging asks for an "im"
// push.

#include <atomic>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_contacts.h"
#include "phone/action/contacts/action_contacts_render.h"
#include "phone/action/action_state.h"
#include "phone/action/notification.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/model/model.h"
#include "phone/dictionary/dictionary_var_args.h"
#include "phone/im/im_records.h"
#include "phone/im/im_views.h"

namespace {

// Serves as both the length of the lookup array and the end of the index range asked for, so the
// two cannot drift apart. Favourites beyond the first 32 positions do not appear in the document.
constexpr int64_t FAVOURITES_SHOWN = 32;
constexpr size_t HELP_TEXT_SIZE = 1024;
// Bits tested against the phone's capability_mask_1 in render_zel; a mask of 516, for example, has
// bits 2 and 9 set, so the calendar counts as connected and outgoing calls as disallowed.
enum : uint32_t {
  CAPABILITY_CALENDAR_CONNECTED = 1u << 2,
  CAPABILITY_DISALLOW_OUTGOING_CALLS = 1u << 9,
  CAPABILITY_HIDE_LOCAL_PRESENTATION = 1u << 11,
};
// Dictionary entries behind the built-in help, used when no help was sent to the phone.
// ENTRY_HELP_MIRACAST is the one that is formatted with an argument, the marked-up device name.
enum : uint32_t {
  ENTRY_HELP_HEADING = 576,
  ENTRY_HELP_ITEM = 577,
  ENTRY_HELP_MIRACAST = 578,
  ENTRY_HELP_ITEM_MODEL_42 = 579,
};
enum : uint32_t { ACTION_COPY_ATTACHMENT = 7, ACTION_MOVE_ATTACHMENT = 8 };

// Raised by im_state_search_invalidate and read by render_im. Being atomic, it lets the two run on
// different threads without a lock.
std::atomic<uint32_t> im_search_sequence;

// Adds one object to the list for a contact. Each step runs only while err is still success, so
// the first failure skips the rest and is what the caller gets. Only the contact's first number is
// shown, and its key decides the "type".
error_code render_favourite(const action *a, arbitree_node *list, const action_contact *c) {
  arbitree_node *o = nullptr;
  error_code err = arbitree_add_object_to_array(list, &o);
  qz_wchar name[CONTACT_NAME_LEN];
  action_contacts_display_name(c->name, name, CONTACT_NAME_LEN);
  qz_wchar number[CONTACT_NAME_LEN];
  action_contacts_display_name(c->numbers[0].number, number, CONTACT_NAME_LEN);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "id", c->type_id);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectw(o, "display_name", name);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(o, "type", action_contacts_number_type(c->numbers[0].key));
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectw(o, "number", number);
  // The favourite's presence word travels in its duration slot.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(o, "presence", action_contacts_favourite_presence(c->call_duration));
  // Features are bits of a mask indexed by the feature's number; the 64-bit one keeps the shift
  // valid for numbers of 32 and above.
  if (err == ERROR_SUCCESS && (a->features & (1ull << ACTION_FEATURE_RAW)))
    err = arbitree_add_integer_to_object(o, "evsip_presence", c->call_duration);
  if (err == ERROR_SUCCESS && (a->features & (1ull << ACTION_FEATURE_FULL))) {
    // The status is a single character code, made into a string by the zero after it; a status of
    // 0 therefore gives an empty icon.
    qz_wchar icon[2] = {static_cast<qz_wchar>(c->media_status), 0};
    err = arbitree_add_string_to_objectw(o, "icon", icon);
  }
  return err;
}

// The list is added before the view is asked for, so a phone without a favourites view still
// reports an empty "list" and success.
error_code render_favorites(action *a, arbitree_node *part) {
  arbitree_node *list = nullptr;
  error_code err = arbitree_add_array_to_object(part, &list, "list");
  if (err != ERROR_SUCCESS) return err;
  contacts_view *view = action_contacts_get_favourites();
  if (!view) {
    QZ_DEBUG(DEBUG_ACTION, "No favourites view.");
    return ERROR_SUCCESS;
  }
  // Zeroed so that positions the lookup leaves untouched stay null and are skipped below.
  action_contact *found[FAVOURITES_SHOWN] = {};
  action_contacts_find_by_index_range(view, 0, FAVOURITES_SHOWN, found);
  // An error ends the loop instead of returning, because the view must still be released. The
  // found contacts are read only before that release.
  for (int64_t i = 0; err == ERROR_SUCCESS && i < FAVOURITES_SHOWN; i++) {
    if (found[i]) err = render_favourite(a, list, found[i]);
  }
  action_contacts_release_favourites(view);
  return err;
}

error_code add_help_text(arbitree_node *object, const char *tag, const qz_wchar *text) {
  return arbitree_add_string_to_objectw(object, tag, text);
}

// Builds "help" from one of two sources, never a mixture: the help sent to the phone if it is
// enabled, otherwise texts from the dictionary.
error_code render_help(arbitree_node *part) {
  const model_phone_t *phone = model_get_phone();
  arbitree_node *help = nullptr;
  error_code err = arbitree_add_object_to_object(part, &help, "help");
  if (err != ERROR_SUCCESS) return err;
  const model_presentation_help_t &sent = phone->presentation_help;
  arbitree_node *items = nullptr;
  // Enabled help wins even when it is blank: with no heading and no items the "help" object stays
  // empty, and the built-in texts are not used in its place.
  if (sent.enabled) {
    if (sent.heading[0]) err = add_help_text(help, "heading", sent.heading);
    bool any = false;
    // A first pass looks for a non-empty item, so that "items" is left out altogether instead of
    // being added as an empty array.
    for (const auto &item : sent.items) any = any || item[0];
    if (err == ERROR_SUCCESS && any) err = arbitree_add_array_to_object(help, &items, "items");
    for (const auto &item : sent.items) {
      if (err == ERROR_SUCCESS && any && item[0]) err = arbitree_add_string_to_arrayw(items, item);
    }
    return err;
  }
  // One buffer serves the heading and both items in turn, so each text has to be added before the
  // next one is formatted over it.
  static qz_wchar text[HELP_TEXT_SIZE];
  dictionary_entry_to_string(text, HELP_TEXT_SIZE, ENTRY_HELP_HEADING);
  err = add_help_text(help, "heading", text);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(help, &items, "items");
  // Model 42 gets its own wording for the first item; every other model shares the common entry.
  uint32_t first = room_system_get_model() == 42 ? ENTRY_HELP_ITEM_MODEL_42 : ENTRY_HELP_ITEM;
  dictionary_entry_to_string(text, HELP_TEXT_SIZE, first);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_arrayw(items, text);
  // The 8 extra places are exactly used by a name of full length: 3 for the opening tag, 4 for the
  // closing one and 1 for the terminating zero.
  qz_wchar wrapped[MODEL_TEXT_LEN + 8] = {'<', 'b', '>'};
  size_t n = 3;
  for (size_t i = 0; i < MODEL_TEXT_LEN && phone->miracast_name[i]; i++) wrapped[n++] = phone->miracast_name[i];
  for (const char *c = "</b>"; *c; c++) wrapped[n++] = static_cast<qz_wchar>(*c);
  wrapped[n] = 0;
  dictionary_entry_to_string(text, HELP_TEXT_SIZE, ENTRY_HELP_MIRACAST, wrapped);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_arrayw(items, text);
  return err;
}

error_code render_zel(action *, arbitree_node *part) {
  const model_phone_t *phone = model_get_phone();
  uint32_t mask = phone->capability_mask_1;
  error_code err = arbitree_add_boolean_to_object(part, "disallow_outgoing_calls",
                                                  (mask & CAPABILITY_DISALLOW_OUTGOING_CALLS) != 0);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_boolean_to_object(part, "hide_local_presentation", (mask & CAPABILITY_HIDE_LOCAL_PRESENTATION) != 0);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_boolean_to_object(part, "calendar_connected", (mask & CAPABILITY_CALENDAR_CONNECTED) != 0);
  // No controllable camera is ever attached to a room-system adapter here.
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(part, "camera_controllable", false);
  return err == ERROR_SUCCESS ? render_help(part) : err;
}

// The result becomes a key of the "searches" object, so clients depend on these words. Kinds above
// 3 all fall under "unknown".
const char *search_view_name(uint32_t kind) {
  switch (kind) {
    case 0: return "all";
    case 1: return "favourites";
    case 2: return "non_favourites";
    case 3: return "calls";
    default: return "unknown";
  }
}

// Writes the counters and search views first and the conversations last. The "conversations" array
// is created before "avatars" but filled only in the final loop.
error_code render_im(action *, arbitree_node *part) {
  error_code err = arbitree_add_integer_to_object(part, "search_sequence", im_search_sequence.load());
  arbitree_node *searches = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(part, &searches, "searches");
  for (auto *v = static_cast<const im_search_view *>(dlist_head(im_search_get_views())); err == ERROR_SUCCESS && v;
       v = static_cast<const im_search_view *>(dlist_next_i(v))) {
    arbitree_node *o = nullptr;
    err = arbitree_add_object_to_object(searches, &o, search_view_name(v->type));
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "search_sequence", v->search_sequence);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "badge_count", v->badge_count);
  }
  arbitree_node *conversations = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(part, &conversations, "conversations");
  arbitree_node *avatars = nullptr;
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(part, &avatars, "avatars");
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(avatars, "change_sequence",
                                         im_avatar_model_change_sequence(im_avatar_model_get()));
  uint32_t copies = 0, moves = 0;
  im_action_cache *cache = im_action_cache_get();
  // The counts are compared in place and not stored in err, so if either fails the field is merely
  // left out and the rest is still rendered. With 2 copies and 1 move it reads 3.
  if (err == ERROR_SUCCESS && im_action_cache_count_by_type(cache, ACTION_COPY_ATTACHMENT, &copies) == ERROR_SUCCESS &&
      im_action_cache_count_by_type(cache, ACTION_MOVE_ATTACHMENT, &moves) == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(part, "attachment_copy_actions", copies + moves);
  im_model *model = im_model_get();
  im_subscription_model *subscriptions = im_subscription_model_get();
  for (const im_conversation *c = im_model_iterate_conversations(model, nullptr); err == ERROR_SUCCESS && c;
       c = im_model_iterate_conversations(model, c)) {
    // Conversations whose subscription state is 0 or 1 are left out of the document.
    if (im_subscription_state(subscriptions, c->id) < 2) continue;
    arbitree_node *o = nullptr;
    err = arbitree_add_object_to_array(conversations, &o);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_string_to_objectf(o, "id", "%llu", static_cast<unsigned long long>(c->id));
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "change_seq", static_cast<int64_t>(c->ecapi_change_sequence));
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(o, "type", c->type);
    if (err == ERROR_SUCCESS)
      err = arbitree_add_boolean_to_object(o, "super", im_subscription_is_super(subscriptions, c->id));
  }
  return err;
}

error_code render_notifications(action *, arbitree_node *part) {
  return arbitree_add_integer_to_object(part, "change_seq", notification_change_sequence());
}

// Ties each part's state type and key to the feature listed with it and to its renderer. The type
// in the "im" row has to match the one im_state_search_invalidate pushes.
state_handler state_parts[] = {
    {nullptr, STATE_TYPE_FAVORITES, "favorites", ACTION_FEATURE_CONTACTS_READ, false, render_favorites,
     nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_ZEL, "zel", ACTION_FEATURE_ROOM_SYSTEM, false, render_zel, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_IM, "im", ACTION_FEATURE_MESSAGING, true, render_im, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NOTIFICATIONS, "notifications", ACTION_FEATURE_FULL, false, render_notifications,
     nullptr, 0, 0, 0, false},
};

}  // namespace

QZ_INITDATA(register_state_favorites_zel_im_handlers) {
  // The count comes from the array itself, so a new row is registered without any change here.
  state_handler_register(state_parts, sizeof state_parts / sizeof state_parts[0]);
}

// Goes through the model for one conversation and leaves the search sequence alone. An id of 0
// stands for no conversation and is ignored.
void state_update_im_invalidate(uint64_t conversation_id) {
  if (conversation_id == 0) return;
  im_model_update_conversation(im_model_get(), conversation_id);
}

void im_state_search_invalidate() {
  // Raised before the push is requested, so a document rendered because of that push already
  // carries the new number.
  im_search_sequence++;
  state_update_push_by_type(STATE_TYPE_IM);
}
