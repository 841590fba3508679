// Requests that read the service's contact lists, subscribe to them, fetch
// details and edit favourites and personal contacts.
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"

namespace {

constexpr uint32_t KEY_LIST_TYPE = 2562;
constexpr uint32_t KEY_CONTACT_REQUEST_ID = 2560;
constexpr uint32_t KEY_SORT_ORDER = 2561;
constexpr uint32_t KEY_FIRST = 2563;
constexpr uint32_t KEY_COUNT = 2564;
constexpr uint32_t KEY_SEARCH = 2565;
constexpr uint32_t KEY_NO_LIST = 2566;
constexpr uint32_t KEY_TYPE_FILTER = 2567;
constexpr uint32_t KEY_FIELDS = 2568;
constexpr uint32_t KEY_SUBSCRIBE = 2569;
constexpr uint32_t KEY_LIST = 2571;
constexpr uint32_t KEY_VIEW_SEQUENCE = 2948;
constexpr uint32_t KEY_CONTACT_TYPE = 2945;
// This key is filled in three widths: a 32-bit index for listed contacts, a 64-bit id for
// conversations, and the byte string from pbx_member_id for conversation members. The contact type
// sent beside it has to match the form used.
constexpr uint32_t KEY_CONTACT_ID = 2824;
constexpr uint32_t KEY_CONTACT_DISPLAY_NAME = 2825;
constexpr uint32_t KEY_CONTACT_ENTITY_UID = 2852;
constexpr uint32_t KEY_CONTACT_CALL_TIME = 2834;
constexpr uint32_t KEY_CONTACT_PERSONAL = 2817;
constexpr uint32_t KEY_PHONE_SETTINGS = 3072;
constexpr uint32_t KEY_CONTACTS_USERNAME = 3073;
constexpr uint32_t KEY_CONTACTS_PASSWORD = 3074;

constexpr uint32_t CONTACT_GLOBAL = 1;
constexpr uint32_t CONTACT_OMNI = 5;
constexpr uint32_t CONTACT_IM_CONVERSATION = 7;
constexpr uint32_t CONTACT_IM_MEMBER = 20;
constexpr uint32_t FAVOURITES_LIST = 3;
// Marks an absent view sequence, as 0 does; fetch_contacts_full sends neither.
constexpr uint32_t NO_VALUE = 0xFFFFFFFF;

enum : uint32_t {
  SETTINGS = 257,
  OPEN_CONTACTS = 772,
  GET_CONTACT_LIST = 2048,
  GET_CONTACT_DETAIL = 2049,
  CLOSE_CONTACT_LIST = 2050,
  ADD_AS_FAVOURITE = 2053,
  REMOVE_FAVOURITE = 2054,
  CLEAR_RECENT_CALLS = 2055,
  NEW_CONTACT = 2056,
  UPDATE_CONTACT = 2057,
  REMOVE_CONTACT = 2058,
  CLEAR_MISSED_CALL_COUNT = 2059,
};

// Only the searchable lists take a search text and a type filter.
bool searchable(uint32_t type) {
  // For every other list type the caller's search text and filter are dropped silently, not
  // rejected.
  return type == CONTACT_GLOBAL || type == CONTACT_OMNI || type == CONTACT_IM_CONVERSATION;
}

// Common builder for plain fetches and subscriptions. Sort order, filter and fields are left out
// when 0, so a caller cannot send an explicit zero for them.
bool fetch_contacts_full(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start, int32_t count,
                         const qz_wchar *search, uint32_t list, uint32_t filter, uint32_t fields, bool subscribe,
                         uint32_t extra) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, GET_CONTACT_LIST);
  pbx_u32(&r, KEY_LIST_TYPE, type);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, request_id);
  if (sort_order != 0) pbx_u32(&r, KEY_SORT_ORDER, sort_order);
  // Start and count are signed for the caller but go out as unsigned, so -1 is sent as 0xFFFFFFFF.
  pbx_u32(&r, KEY_FIRST, static_cast<uint32_t>(start));
  pbx_u32(&r, KEY_COUNT, static_cast<uint32_t>(count));
  // The search pointer is handed on as it is, and a subscription passes null here.
  if (searchable(type)) {
    pbx_string(&r, KEY_SEARCH, search);
    if (filter != 0) pbx_u32(&r, KEY_TYPE_FILTER, filter);
  }
  if (fields != 0) pbx_u32(&r, KEY_FIELDS, fields);
  // Exactly one of the two list keys is sent: a flag when there is no list, otherwise the list id
  // itself.
  if (list == CONTROLLER_PBX_NO_LIST) pbx_u32(&r, KEY_NO_LIST, 1);
  else pbx_u32(&r, KEY_LIST, list);
  // The view sequence matters only to a subscription, so extra is ignored when subscribe is false.
  if (subscribe) {
    pbx_u32(&r, KEY_SUBSCRIBE, 1);
    if (extra != 0 && extra != NO_VALUE) pbx_u32(&r, KEY_VIEW_SEQUENCE, extra);
  }
  return pbx_send(&r);
}

// Adding and removing share the contact type and the 64-bit id; the caller must pass an action
// that agrees with the add flag.
bool conversation_favourite(uint32_t action, uint64_t conversation, bool add) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, action, true);
  pbx_u32(&r, KEY_CONTACT_TYPE, CONTACT_IM_CONVERSATION);
  pbx_u64(&r, KEY_CONTACT_ID, conversation);
  // The favourites list number goes out under the sort order key, not under KEY_LIST, and only
  // when adding.
  if (add) pbx_u32(&r, KEY_SORT_ORDER, FAVOURITES_LIST);
  return pbx_send(&r);
}

// The contact is dereferenced without a check, so it must not be null.
bool personal_contact(uint32_t action, const model_contact_t *contact, bool with_index) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, action);
  // Everything added between pbx_open and pbx_close belongs to the contact, and the pointer from
  // the open must be given back to the close before sending.
  uint8_t *container = pbx_open(&r, KEY_CONTACT_PERSONAL);
  // An index of 0 counts as not set and is left out even on an update.
  if (with_index && contact->index != 0) pbx_u32(&r, KEY_CONTACT_ID, contact->index);
  pbx_string(&r, KEY_CONTACT_DISPLAY_NAME, contact->name);
  // Empty number slots are skipped. Each remaining number opens its own container inside the
  // contact's, with the number's type as the container key.
  for (const model_phone_number_t &number : contact->numbers)
    if (number.number[0]) pbx_number(&r, number.type, number.number);
  pbx_close(&r, container);
  return pbx_send(&r);
}

}  // namespace

void controller_pbx_open_contact_list() { pbx_send_empty(OPEN_CONTACTS); }

bool controller_pbx_fetch_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                   int32_t count, const qz_wchar *search, uint32_t list, uint32_t filter,
                                   uint32_t fields) {
  // Fetching without a list also subscribes, while fetching from a given list does not. The
  // trailing 0 keeps the view sequence out of the request.
  return fetch_contacts_full(type, request_id, sort_order, start, count, search, list, filter, fields,
                             list == CONTROLLER_PBX_NO_LIST, 0);
}

// Always works without a list and without search text, so the two are not parameters. This is the
// only way to send a view sequence.
bool controller_pbx_subscribe_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                       int32_t count, uint32_t filter, uint32_t fields, uint32_t extra) {
  return fetch_contacts_full(type, request_id, sort_order, start, count, nullptr, CONTROLLER_PBX_NO_LIST, filter,
                             fields, true, extra);
}

bool controller_pbx_close_contact_list(uint32_t type, uint32_t list) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, CLOSE_CONTACT_LIST);
  pbx_u32(&r, KEY_LIST_TYPE, type);
  // With list 0 the request names just the list type.
  if (list != 0) pbx_u32(&r, KEY_LIST, list);
  return pbx_send(&r);
}

bool controller_pbx_fetch_detailed_contact(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                           uint32_t contact_id, const qz_wchar *search, uint32_t list) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, GET_CONTACT_DETAIL);
  pbx_u32(&r, KEY_CONTACT_TYPE, type);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, request_id);
  // Sent even when 0, whereas the list fetch leaves a zero sort order out.
  pbx_u32(&r, KEY_SORT_ORDER, sort_order);
  pbx_string(&r, KEY_SEARCH, search);
  pbx_u32(&r, KEY_CONTACT_ID, contact_id);
  // Follows the rule of controller_pbx_fetch_contacts: no list means the request subscribes as
  // well.
  if (list == CONTROLLER_PBX_NO_LIST) {
    pbx_u32(&r, KEY_NO_LIST, 1);
    pbx_u32(&r, KEY_SUBSCRIBE, 1);
  } else {
    pbx_u32(&r, KEY_LIST, list);
  }
  return pbx_send(&r);
}

// No length is passed, so uid must point to at least CONTROLLER_PBX_UID_SIZE bytes. Neither a list
// nor a subscription is requested here.
bool controller_pbx_fetch_detailed_contact_by_user_uid(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                                       const uint8_t *uid) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, GET_CONTACT_DETAIL, true);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, request_id);
  pbx_u32(&r, KEY_CONTACT_TYPE, type);
  pbx_u32(&r, KEY_SORT_ORDER, sort_order);
  pbx_bytes(&r, KEY_CONTACT_ENTITY_UID, uid, CONTROLLER_PBX_UID_SIZE);
  return pbx_send(&r);
}

// A member has no single index, so the conversation and the member are packed into one key, which
// takes the place of the contact id.
bool controller_pbx_fetch_detailed_im_contact(uint32_t request_id, uint64_t conversation, uint32_t member) {
  uint8_t id[PBX_MEMBER_ID_SIZE];
  pbx_member_id(id, conversation, member);
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, GET_CONTACT_DETAIL);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, request_id);
  pbx_u32(&r, KEY_CONTACT_TYPE, CONTACT_IM_MEMBER);
  pbx_bytes(&r, KEY_CONTACT_ID, id, sizeof id);
  return pbx_send(&r);
}

// The number is required and must not be null, unlike in controller_pbx_dial_contact, where it is
// optional.
bool controller_pbx_add_favourite(uint32_t type, uint32_t index, const model_phone_number_t *number) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, ADD_AS_FAVOURITE);
  pbx_u32(&r, KEY_CONTACT_TYPE, type);
  pbx_u32(&r, KEY_CONTACT_ID, index);
  pbx_number(&r, number->type, number->number);
  return pbx_send(&r);
}

bool controller_pbx_delete_favourite(uint32_t index) {
  pbx_item items[] = {{KEY_CONTACT_ID, index}};
  // A failed send returns before the release, so the details stay loaded while the favourite has
  // not been asked to go.
  if (!pbx_send_items(REMOVE_FAVOURITE, items)) return false;
  // The details may show the favourite mark that just went.
  model_contacts_release_detail(1);
  model_contacts_release_detail(2);
  return true;
}

bool controller_pbx_add_conversation_favourite(uint64_t conversation) {
  return conversation_favourite(ADD_AS_FAVOURITE, conversation, true);
}

bool controller_pbx_remove_conversation_favourite(uint64_t conversation) {
  return conversation_favourite(REMOVE_FAVOURITE, conversation, false);
}

// Passing false keeps any index already set in the contact out of the request.
bool controller_pbx_new_personal_contact(const model_contact_t *contact) {
  return personal_contact(NEW_CONTACT, contact, false);
}

bool controller_pbx_update_personal_contact(const model_contact_t *contact) {
  return personal_contact(UPDATE_CONTACT, contact, true);
}

// The index stands at the top level here, not inside a KEY_CONTACT_PERSONAL container as in an
// update.
bool controller_pbx_delete_personal_contact(uint32_t index) {
  pbx_item items[] = {{KEY_CONTACT_ID, index}};
  return pbx_send_items(REMOVE_CONTACT, items);
}

bool controller_pbx_clear_recent_calls() { return pbx_send_empty(CLEAR_RECENT_CALLS); }

bool controller_pbx_clear_missed_call_count(uint32_t value) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, CLEAR_MISSED_CALL_COUNT, true);
  pbx_u32(&r, KEY_CONTACT_CALL_TIME, value);
  return pbx_send(&r);
}

// The builder's log line shows the password as "<redacted>".
bool controller_pbx_send_contacts_login(const qz_wchar *user, const qz_wchar *password) {
  // A null user or password leaves its item out, while an empty but non-null string is still
  // added. With both null, the request goes out with an empty settings container.
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, SETTINGS);
  uint8_t *container = pbx_open(&r, KEY_PHONE_SETTINGS);
  if (user) pbx_string(&r, KEY_CONTACTS_USERNAME, user);
  if (password) pbx_string(&r, KEY_CONTACTS_PASSWORD, password);
  pbx_close(&r, container);
  return pbx_send(&r);
}
