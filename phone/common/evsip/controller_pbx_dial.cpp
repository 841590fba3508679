// Every way of starting a call or sending digits, and the contact request
// ids the service echoes in its answers.
#include "base/qzc/time/qz_time.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"

namespace {

constexpr uint32_t KEY_CALL_TYPE = 791;
constexpr uint32_t KEY_CONTACT_REQUEST_ID = 2560;
constexpr uint32_t KEY_CONTACT_TYPE = 2945;
constexpr uint32_t KEY_CONTACT_ID = 2824;
constexpr uint32_t KEY_PHONE_NUMBER_NUMBER = 2842;
constexpr uint32_t KEY_CONTACT_ENTITY_UID = 2852;
constexpr uint32_t KEY_SCHEDULED_CONF_ID = 705;
constexpr uint32_t KEY_NO_LIST = 2566;
constexpr uint32_t KEY_LIST = 2571;
constexpr uint32_t KEY_DIGIT = 1536;
constexpr uint32_t KEY_EVENT_TIME = 1537;
constexpr uint32_t KEY_EVENT_DIGIT = 1538;

constexpr uint32_t CONTACT_NONE = 0;
constexpr uint32_t CONTACT_RECENT = 3;
constexpr uint32_t CONTACT_FAVOURITE = 4;
constexpr uint32_t CONTACT_IM_MEMBER = 20;
// "#" marked bold: the end of a dialled number.
constexpr qz_wchar END_OF_DIALLING = 0x80000023u;
// Added to the end event's time stamp only; nothing waits for this long.
constexpr uint32_t DTMF_LENGTH_MS = 100;

enum : uint32_t {
  DIGIT = 515,
  JOIN_SCHEDULED_CONF = 783,
  DIAL_VVM_PILOT = 786,
  DIAL_BY_UID = 790,
  TELEPHONY_EVENT_START = 1872,
  TELEPHONY_EVENT_END = 1873,
  DIAL_CONTACT = 2052,
};

// Adds one item per character, in order and under the same repeated key, so "12" becomes two
// KEY_DIGIT items. A null or empty string adds none.
void add_digits(pbx_request *r, const qz_wchar *digits) {
  for (; digits && *digits; digits++) pbx_u32(r, KEY_DIGIT, *digits);
}

// The items every dial of a listed entry starts with.
void begin_entry_dial(pbx_request *r, uint32_t request_id, uint32_t call_type, uint32_t contact_type,
                      uint32_t index) {
  // The request is initialised here, so callers hand in a fresh one, append their own items and
  // then send it.
  pbx_request_init(r, EVSIP_MESSAGE_ACTION, DIAL_CONTACT);
  pbx_u32(r, KEY_CONTACT_REQUEST_ID, pbx_request_id(request_id));
  pbx_u32(r, KEY_CALL_TYPE, call_type);
  pbx_u32(r, KEY_CONTACT_TYPE, contact_type);
  pbx_u32(r, KEY_CONTACT_ID, index);
}

bool send_event(uint32_t action, uint32_t digit, uint32_t time) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, action, true);
  pbx_u32(&r, KEY_EVENT_DIGIT, digit);
  pbx_u32(&r, KEY_EVENT_TIME, time);
  return pbx_send(&r);
}

}  // namespace

// Holds the last id handed out. It starts at 0 as a global, so the first id is 1.
uint32_t controller_pbx_contact_request_id;

uint32_t controller_pbx_next_contact_request_id() {
  // 0 and 0xFFFFFFFF both read as "no request id" at the service's end.
  uint32_t &id = controller_pbx_contact_request_id;
  // After 0xFFFFFFFD comes 0xFFFFFFFE, and then the count restarts at 1. The comparison also
  // catches a stored 0xFFFFFFFF, which would otherwise step to 0.
  id = id >= 0xFFFFFFFEu ? 1 : id + 1;
  return id;
}

// The conversation id and the member index, packed as the service keys a member.
void pbx_member_id(uint8_t *out, uint64_t conversation, uint32_t member) {
  // Highest byte first, eight bytes of conversation and then four of member, so out needs room for
  // 12. Conversation 0x0102 with member 5 gives six zero bytes, 01 02, then 00 00 00 05.
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(conversation >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(member >> (24 - 8 * i));
}

// The container key says what kind of number it is: callers pass either the number's own type or a
// key they chose. The request must already be initialised.
void pbx_number(pbx_request *r, uint32_t container_key, const qz_wchar *number) {
  uint8_t *container = pbx_open(r, container_key);
  pbx_string(r, KEY_PHONE_NUMBER_NUMBER, number);
  pbx_close(r, container);
}

bool controller_pbx_dial_uid(const uint8_t *uid, uint32_t call_type) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DIAL_BY_UID, true);
  pbx_u32(&r, KEY_CALL_TYPE, call_type);
  pbx_bytes(&r, KEY_CONTACT_ENTITY_UID, uid, CONTROLLER_PBX_UID_SIZE);
  return pbx_send(&r);
}

bool controller_pbx_dial_contact(uint32_t contact_type, uint32_t index, const model_phone_number_t *number,
                                 uint32_t call_type, uint32_t request_id) {
  pbx_request r;
  begin_entry_dial(&r, request_id, call_type, contact_type, index);
  // A recent entry is dialled by its index alone, so a number passed with it is ignored. For other
  // types a null number simply leaves the item out.
  if (contact_type != CONTACT_RECENT && number) pbx_number(&r, number->type, number->number);
  return pbx_send(&r);
}

bool controller_pbx_dial_recent(uint32_t index, uint32_t call_type, uint32_t list, uint32_t request_id) {
  pbx_request r;
  begin_entry_dial(&r, request_id, call_type, CONTACT_RECENT, index);
  // An index into the recent calls is sent together with the list it came from, or with the flag
  // for no list.
  if (list == CONTROLLER_PBX_NO_LIST) pbx_u32(&r, KEY_NO_LIST, 1);
  else pbx_u32(&r, KEY_LIST, list);
  return pbx_send(&r);
}

// Sends no request id, which is why it does not start from begin_entry_dial.
bool controller_pbx_dial_favourite(uint32_t index, uint32_t call_type) {
  pbx_item items[] = {{KEY_CALL_TYPE, call_type}, {KEY_CONTACT_TYPE, CONTACT_FAVOURITE}, {KEY_CONTACT_ID, index}};
  return pbx_send_items(DIAL_CONTACT, items);
}

// Cannot use begin_entry_dial, which writes the contact id as a 32-bit index; a member needs the
// packed bytes.
bool controller_pbx_dial_im_member(uint64_t conversation, uint32_t member, uint32_t call_type, uint32_t request_id) {
  uint8_t id[PBX_MEMBER_ID_SIZE];
  pbx_member_id(id, conversation, member);
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DIAL_CONTACT);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, pbx_request_id(request_id));
  pbx_u32(&r, KEY_CONTACT_TYPE, CONTACT_IM_MEMBER);
  pbx_bytes(&r, KEY_CONTACT_ID, id, sizeof id);
  pbx_u32(&r, KEY_CALL_TYPE, call_type);
  return pbx_send(&r);
}

// Dials something that is not a listed contact: the type is CONTACT_NONE, no contact id is sent,
// and the address sits in the container the caller names.
bool controller_pbx_dial_uri(const qz_wchar *uri, uint32_t container_key, uint32_t call_type, uint32_t request_id) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DIAL_CONTACT);
  pbx_u32(&r, KEY_CONTACT_REQUEST_ID, pbx_request_id(request_id));
  pbx_u32(&r, KEY_CONTACT_TYPE, CONTACT_NONE);
  pbx_u32(&r, KEY_CALL_TYPE, call_type);
  pbx_number(&r, container_key, uri);
  return pbx_send(&r);
}

bool controller_pbx_join_scheduled_conference(uint32_t conference, uint32_t call_type, uint32_t request_id) {
  pbx_item items[] = {
      {KEY_CONTACT_REQUEST_ID, pbx_request_id(request_id)}, {KEY_CALL_TYPE, call_type}, {KEY_SCHEDULED_CONF_ID, conference}};
  return pbx_send_items(JOIN_SCHEDULED_CONF, items);
}

// Takes no number and no call type; the action alone selects what is dialled.
bool controller_pbx_dial_vvm_pilot(uint32_t request_id) {
  pbx_item items[] = {{KEY_CONTACT_REQUEST_ID, pbx_request_id(request_id)}};
  return pbx_send_items(DIAL_VVM_PILOT, items);
}

// Sends no end marker, so further digits can follow in later requests. Null or empty digits still
// produce a request, holding just the call type.
bool controller_pbx_send_digits(const qz_wchar *digits, uint32_t call_type) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DIGIT);
  pbx_u32(&r, KEY_CALL_TYPE, call_type);
  add_digits(&r, digits);
  return pbx_send(&r);
}

bool controller_pbx_call_number(const qz_wchar *number, uint32_t call_type) {
  // Nothing to dial counts as success, and no request is sent.
  if (!number || !*number) return true;
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_ACTION, DIGIT);
  pbx_u32(&r, KEY_CALL_TYPE, call_type);
  add_digits(&r, number);
  // The top bit keeps this marker apart from a "#" within the number, which goes out as plain
  // 0x23. It must come after the last digit.
  pbx_u32(&r, KEY_DIGIT, END_OF_DIALLING);
  return pbx_send(&r);
}

bool controller_pbx_send_dtmf_digit(uint32_t digit) {
  // Cutting the clock to 32 bits makes the stamp wrap about every 49.7 days.
  uint32_t now = static_cast<uint32_t>(qz_dur_to_ms(time_internal_clock()));
  // Both events go out back to back, with the end merely stamped later: a start at 5000 gives an
  // end at 5100. If the start fails, the end is not sent; false can also mean that only the end
  // failed.
  return send_event(TELEPHONY_EVENT_START, digit, now) &&
         send_event(TELEPHONY_EVENT_END, digit, now + DTMF_LENGTH_MS);
}
