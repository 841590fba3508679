#pragma once
// Contacts written as the JSON members the user interface decodes: what is
// written depends on the contact type, the caller's sort order and field
// mask, and the caller's feature bits ACTION_FEATURE_FULL and ACTION_FEATURE_RAW.

#include <cstddef>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "phone/action/contacts/action_contact.h"

struct action;

enum : uint32_t {
  CONTACTS_SORT_FIRST_LAST = 1,
  CONTACTS_SORT_LAST_FIRST = 2,
  CONTACTS_SORT_MOST_RECENT_FIRST = 3,
  CONTACTS_SORT_ALPHABETICAL = 4,
};

// One entry of a page's "results": the index, the match mask when asked,
// then the contact. When the answer leaves as compact text, the entry is the
// record's kept text if it was written for the same request shape, and is
// kept for the next page otherwise. *rendering is the contact rendering's
// result (the entry keeps what was written even when it failed); the return
// is that of building the entry.
error_code action_contacts_add_result(const action *a, arbitree_node *results, action_contact *contact,
                                      int64_t index, bool with_match_mask, uint32_t sort, uint32_t field_mask,
                                      error_code *rendering);
// The whole page at once: when the answer leaves as compact text and every
// record found (found[i] at index start + i, NULL for none) has or can be
// given its kept text, the empty array results becomes one JSON text of
// their entries and the answer is true (*err that of building it). False
// leaves results as it was, for action_contacts_add_result.
bool action_contacts_add_kept_results(const action *a, arbitree_node *results, action_contact *const *found,
                                      int64_t n, int64_t start, bool with_match_mask, uint32_t sort,
                                      uint32_t field_mask, error_code *err);
// 2 for a type that has no rendering.
error_code action_contacts_render_contact(const action *a, arbitree_node *object, const action_contact *contact,
                                          uint32_t sort, uint32_t field_mask);
// "avatar", aimed at the user uid, else the conversation or duologue id.
error_code action_contacts_render_avatar(arbitree_node *object, const action_contact *contact);
error_code action_contacts_render_conversation(arbitree_node *object, const action_contact *contact,
                                               uint32_t field_mask);
error_code action_contacts_render_message_preview(arbitree_node *object, const im_message_preview *preview);
error_code action_contacts_render_message_interstice_contact(arbitree_node *object,
                                                             const im_interstice_contact *party);
error_code action_contacts_render_phone_number(const action_contact *contact, const action_contact_number *number,
                                               bool full, arbitree_node *object);
// The text without bold bits, into count characters (terminated).
void action_contacts_display_name(const qz_wchar *text, qz_wchar *out, size_t count);
// The number type of the actions (1 to 5) for a number key, 0 for others.
uint32_t action_contacts_number_type(uint32_t key);
// The favourite's presence value (0 to 6) for a presence word.
int32_t action_contacts_favourite_presence(uint32_t presence);
