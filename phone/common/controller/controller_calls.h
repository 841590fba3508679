#pragma once
// The calls controller: the local side of every call, the pending dial
// intent, dials of every kind, hang-up, reject and ignore. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_message.h"
#include "phone/common/model/model_calls.h"
#include "phone/common/model/model_contacts.h"

// Results: 0 success, 5 no free call record, 6 not allowed, 7 not found,
// 8 not connected (the request could not be sent), 13 a URI that does not
// parse.

// Listens to the connection and provisioning messages and dials the
// "dial_uri" option when one was given; false when the timer cannot be made.
bool controller_calls_create(qzloop *loop, qzloop_message_queue *queue);
void controller_calls_destroy();

// Each dial writes the new intent's local id to `local_id`, or 0 when the
// request went to the service at once.
error_code controller_calls_dial_uri(const char *uri, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_string(const qz_wchar *text, uint32_t container_key, uint32_t call_type,
                                        uint32_t *local_id);
error_code controller_calls_dial_vvm(uint32_t *local_id);
error_code controller_calls_dial_member(uint64_t conversation, uint32_t member, uint32_t call_type,
                                        uint32_t *local_id);
error_code controller_calls_dial_recent(uint32_t index, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_conf_id(uint32_t conference, uint32_t call_type, uint32_t *local_id);
error_code controller_calls_dial_contact(uint32_t contact_type, uint32_t index, const model_phone_number_t *number,
                                         uint32_t call_type, uint32_t *local_id);

error_code controller_calls_hangup(uint32_t local_id, bool hide);
error_code controller_calls_reject(uint32_t local_id);
error_code controller_calls_ignore(uint32_t local_id);

// What a dial is aimed at.
enum : uint32_t {
  DIAL_INTENT_URI = 0,
  DIAL_INTENT_VVM = 1,
  DIAL_INTENT_MEMBER = 2,
  DIAL_INTENT_RECENT = 3,
  DIAL_INTENT_CONFERENCE = 4,
  DIAL_INTENT_CONTACT = 5,
};
constexpr uint32_t DIAL_INTENT_TEXT_LEN = 320;
// The service reads the dial text under one of these containers.
constexpr uint32_t DIAL_KEY_NUMBER = 2837;
constexpr uint32_t DIAL_KEY_URI = 2847;

// The one pending dial: all zero when none is pending.
struct dial_intent {
  uint32_t local_id;
  uint32_t kind;
  uint32_t call_type;
  uint32_t container_key;
  qz_wchar text[DIAL_INTENT_TEXT_LEN];
  uint64_t conversation;
  uint32_t member;
  uint32_t recent;
  uint32_t conference;
  uint32_t contact_type;
  uint32_t contact_index;
  model_phone_number_t number;
};

// Parses a dial URI into the intent's container key and text; 0 or 13.
error_code controller_calls_parse_quorvane_uri(const char *uri, dial_intent *intent);

// Called by the signalling parser.
error_code controller_calls_pushed(uint32_t evsip_id);
error_code controller_calls_remove(uint32_t evsip_id);
error_code controller_calls_respond(uint32_t local_id, uint32_t result);
// Frees the slots of calls that ended remotely.
void controller_calls_cleanup_ended();

// Moves a call to another local state; a move the transition table does not
// allow is a programming error. 0 when the call remains, 7 when the move
// deleted it.
error_code controller_calls_advance_call(model_call_t *call, uint32_t to_state);
// Sends the pending dial once the signalling connection is up.
void controller_calls_process_dial_intent();
const dial_intent *controller_calls_dial_intent();
const char *controller_calls_local_state_name(uint32_t state);
