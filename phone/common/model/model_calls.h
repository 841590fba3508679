/*
 * Declares the records for calls, participants, shared lines and scheduled conferences, with the
 * functions that create, find, walk and delete them. Calls live in a pool, and each call carries
 * its own pool of participants, so a participant is reached through its call. Creating functions
 * return null when a pool is full, and callers then fill in the fields directly through the
 * returned pointer. Such a pointer is borrowed: after a delete or reset its slot can be handed to
 * another record. Lists are walked with a first and a next function until null.
 */
#pragma once
// Calls, their participants, shared lines and scheduled conferences in fixed
// pools: nothing is allocated when a record is taken. "main_thread" only.

#include <cstdint>

#include "phone/common/evsip/controller_evsip_common.h"
#include "phone/common/model/model_pool.h"
#include "phone/common/model/model_types.h"

enum : uint32_t {
  // model_get_held_call leans on this size: beside the active call there can be at most two others
  // on hold.
  MODEL_MAX_CALLS = 3,
  // The pool inside model_call_t is declared with the literal 99, so both numbers have to change
  // together.
  MODEL_MAX_PARTICIPANTS = 99,
  MODEL_MAX_SHARED_LINES = 14,
  MODEL_MAX_SCHEDULED_CONFERENCES = 10,
};

// The service's call states (callStates) and conference states (confStates).
enum : uint32_t {
  // Several separate code sets share this enum and their numbers overlap: 2 is CALL_STATE_DIALING,
  // CONF_STATE_CONFERENCE and SCHEDULED_CONF_STATE_SOON. Compare a constant only with the field it
  // belongs to, as the compiler will not catch a mix-up.
  CALL_STATE_OFFHOOK = 1,
  CALL_STATE_DIALING = 2,
  CALL_STATE_WAITING = 3,
  CALL_STATE_INCALL = 4,
  CALL_STATE_HELD = 5,
  CALL_STATE_RINGING = 6,
  CALL_STATE_JOINING = 7,
  // The failure states from here to CALL_STATE_FAILED_NO_MEDIA must stay one unbroken run, because
  // model_call_state_failed tests only the two ends.
  CALL_STATE_FAILEDD = 8,
  CALL_STATE_FAILEDU = 9,
  CALL_STATE_FAILEDB = 10,
  CALL_STATE_FAILEDR = 11,
  CALL_STATE_FAILEDDIS = 12,
  CALL_STATE_FAILED_NO_ANSWER = 13,
  CALL_STATE_FAILED_NO_MEDIA = 14,
  CONF_STATE_CONFERENCE = 2,
  CONF_STATE_MUTED = 3,
  CONF_STATE_TRANSFER = 5,
  SCHEDULED_CONF_STATE_SOON = 2,
  SCHEDULED_CONF_STATE_ENDED = 5,
  SCHEDULED_CONF_TYPE_ROOM_BOOKING = 1,
  SCHEDULED_CONF_TYPE_SERVICE = 2,
};

// Kept by the phone itself, apart from the service's evsip_state. A new call starts at
// CALL_LOCAL_STATE_NEW, which is zero.
enum CALL_LOCAL_STATE : uint32_t {
  CALL_LOCAL_STATE_NEW,
  CALL_LOCAL_STATE_NORMAL,
  CALL_LOCAL_STATE_WAITING_TO_PROVISION,
  CALL_LOCAL_STATE_WAITING_TO_CONNECT,
  CALL_LOCAL_STATE_REQUESTED,
  CALL_LOCAL_STATE_ENDED_REMOTE,
  CALL_LOCAL_STATE_ENDED_LOCAL,
  CALL_LOCAL_STATE_DISCONNECTED,
  CALL_LOCAL_STATE_NEVER_CONNECTED,
  CALL_LOCAL_STATE_HIDDEN,
};

// A participant's avatar as the service describes it: the record that every
// parser of avatar items fills.
typedef controller_avatar model_avatar_t;

// One person in a call, stored in the call's own pool and looked up by id within that call.
struct model_participant_t {
  uint32_t id;
  uint32_t state;
  qz_wchar name[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar label[MODEL_TEXT_LEN];
  // XOR of the CRCs of name, number and label. It goes stale when one of them is written, until
  // model_participant_update_checksum runs; the target texts do not count towards it.
  uint32_t checksum;
  uint32_t redirect_reason;
  qz_wchar target_name[MODEL_TEXT_LEN];
  qz_wchar target_number[MODEL_TEXT_LEN];
  qz_wchar target_label[MODEL_TEXT_LEN];
  uint32_t conf_state;
  uint32_t conf_value;
  uint32_t audio_muted;
  // Zero means the video is on, which is how model_all_participants_video_muted reads it.
  uint32_t video_muted;
  uint8_t has_user_uid;
  uint8_t user_uid[15];
  uint8_t has_photo;
  uint8_t has_avatar;
  // avatar.initials is a separate small allocation owned by this record, and it is freed when the
  // slot is taken again. Copying the record would leave two owners of one text.
  model_avatar_t avatar;
  uint32_t call_role;
};

// The buttons of a conference, as the service reports their states.
enum : uint32_t {
  // These are indexes into conference_buttons. Index 2 has no name here but still takes a place,
  // so the count is 5.
  CONFERENCE_BUTTON_LOCK = 0,
  CONFERENCE_BUTTON_END = 1,
  CONFERENCE_BUTTON_MUTE_ALL = 3,
  CONFERENCE_BUTTON_LAYOUT = 4,
  CONFERENCE_BUTTON_COUNT = 5,
};

// One call, created by model_new_call and found by evsip_id or local_id. The participants are
// embedded, so the record is large and is meant to be passed by pointer.
struct model_call_t {
  uint32_t evsip_id;  // -1: a local call the service does not know yet
  // Borrowed pointer to another call in the same pool. Deleting that call sets it to null.
  model_call_t *parent;
  uint32_t evsip_state;
  qz_wchar label[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar dialled[MODEL_TEXT_LEN];
  uint32_t permitted_actions;
  uint32_t permitted_values[3];
  int64_t start_time;
  uint32_t conf_state;
  uint32_t conference_id;
  qz_wchar conf_title[MODEL_TEXT_LEN];
  // A non-zero value hides a ringing call from model_get_incoming_call, but not from
  // model_get_additional_incoming_call.
  uint32_t ignored;
  uint32_t has_video;
  uint32_t has_screen_sharing;
  uint32_t has_fecc;
  uint32_t recording_state;  // 5: nothing to report
  uint32_t conference_control;
  uint32_t conference_buttons[CONFERENCE_BUTTON_COUNT];
  uint32_t dialling_mode;
  uint32_t line;
  uint32_t appearance;
  uint32_t call_role;
  uint32_t selfview;
  uint32_t video_layout;  // the local API's layouts: 2 remote video, 3 local screen, 4 remote content
  uint32_t requested_video_layout;
  uint8_t layout_variant;    // layout 2 on one screen: the conference view
  uint32_t restore_layout;   // the layout the device controller returns to
  uint8_t pip_enabled;
  uint32_t pip_position;     // 0 top left, 1 top right, 2 bottom left, 3 bottom right
  uint32_t composition_seq;
  uint8_t has_composition_overlay;
  uint8_t has_conversation;
  uint64_t conversation_id;
  // Second key, for calls that have no service id of their own yet; model_new_call leaves it to
  // the caller.
  uint32_t local_id;
  // Taken from the phone's power_values[2] when the call is created.
  uint32_t mode;
  uint32_t one;
  uint8_t byte1;
  // Starts at -1, as does time2, so zero is not the unset value.
  int64_t time1;
  uint8_t byte2;
  uint32_t layout_mode;
  uint32_t values2[2];
  uint32_t value17;
  int64_t time2;
  uint8_t flags[5];
  uint32_t layout_setting;
  uint8_t layout_flag;
  uint32_t value3;
  uint8_t composited;
  uint32_t local_state;
  int64_t local_state_deadline;
  model_pool<model_participant_t, 99> participants;
};

// Identified by line_key and appearance together, so one line can have several records.
struct model_shared_line_t {
  uint32_t line_key;  // the service's line id
  uint32_t appearance;
  qz_wchar label[MODEL_TEXT_LEN];
  qz_wchar name[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar uri[MODEL_TEXT_LEN];
  qz_wchar legacy_uri[MODEL_TEXT_LEN];
  qz_wchar peer_number[MODEL_TEXT_LEN];
  qz_wchar peer_label[MODEL_TEXT_LEN];
  qz_wchar did[MODEL_TEXT_LEN];
  uint32_t state;
  uint32_t conf_state;
  uint8_t primary;
  int64_t start_time;
  uint32_t value;
};

// The signed-in user as the service describes it.
struct model_owner_t {
  uint8_t uid_valid;
  uint8_t uid[15];
  uint8_t avatar_data_present;
  qz_wchar initials[MODEL_TEXT_LEN];
  uint32_t colour;
  uint8_t text1_present;
  char text1[240];
  uint8_t text2_present;
  char text2[240];
};

// The user's personal meeting room; the one record always exists.
struct model_meet_me_t {
  qz_wchar label[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar uri[MODEL_TEXT_LEN];
  uint32_t participants;
};

// Walked in start_time order, not in the order of creation.
struct model_scheduled_conference_t {
  uint32_t id;  // non-zero while the slot is used
  qz_wchar label[MODEL_TEXT_LEN];
  uint32_t start_time;
  uint32_t end_time;
  uint32_t state;
  qz_wchar dn[MODEL_TEXT_LEN];
  uint64_t conversation_id;
  uint32_t type;
  uint8_t uid[15];
  uint64_t occurrence_id;
};

// Calls.
model_call_t *model_new_call(uint32_t evsip_id);
void model_delete_call(uint32_t evsip_id);
void model_delete_local_call(uint32_t local_id);
model_call_t *model_find_call(uint32_t evsip_id);
model_call_t *model_find_local_call(uint32_t local_id);
model_call_t *model_get_first_call();
model_call_t *model_get_next_call(const model_call_t *call);
uint32_t model_get_call_count();
void model_reset_calls();
model_call_t *model_get_existing_conference();
bool model_is_conference_call(const model_call_t *call);
model_call_t *model_get_child_call(const model_call_t *call);
bool model_is_transfer(const model_call_t *call);
bool model_call_state_failed(uint32_t evsip_state);
// Null if nothing suitable is on hold, including when the one held call is the active call's
// parent.
model_call_t *model_get_held_call();
model_call_t *model_get_incoming_call();
model_call_t *model_get_additional_incoming_call();

// Participants of a call.
model_participant_t *model_new_participant(model_call_t *call, uint32_t id);
// Needed after each direct change to name, number or label.
void model_participant_update_checksum(model_participant_t *participant);
void model_delete_participant(uint32_t evsip_call_id, uint32_t participant_id);
model_participant_t *model_find_participant(model_call_t *call, uint32_t id);
model_participant_t *model_get_first_participant(model_call_t *call);
model_participant_t *model_get_next_participant(model_call_t *call, const model_participant_t *participant);
uint32_t model_get_participant_count(model_call_t *call);
bool model_all_participants_video_muted();
model_participant_t *model_get_dummy_participant();

// Shared lines.
model_shared_line_t *model_new_shared_line(uint32_t line_key, uint32_t appearance);
void model_delete_shared_line(uint32_t line_key, uint32_t appearance);
model_shared_line_t *model_find_shared_line(uint32_t line_key, uint32_t appearance);
model_shared_line_t *model_get_first_shared_line();
model_shared_line_t *model_get_next_shared_line(const model_shared_line_t *line);
uint32_t model_get_shared_line_count();
void model_reset_shared_lines();

// Scheduled conferences (the slots live in the phone record).
enum : uint32_t {
  // Bits that can be combined, for example 2 | 4 for conferences before the horizon without room
  // bookings.
  SCHEDULED_CONF_INCLUDE_ENDED = 1,
  SCHEDULED_CONF_BEFORE_HORIZON = 2,
  SCHEDULED_CONF_SKIP_ROOM_BOOKINGS = 4,
};
model_scheduled_conference_t *model_new_scheduled_conference(uint32_t id);
void model_delete_scheduled_conference(uint32_t id);
model_scheduled_conference_t *model_find_scheduled_conference(uint32_t id);
// Leaves out ended conferences and room bookings; the _ext pair lets the caller choose. Pass the
// same flags to first and next.
model_scheduled_conference_t *model_get_first_scheduled_conference();
model_scheduled_conference_t *model_get_next_scheduled_conference(const model_scheduled_conference_t *conference);
model_scheduled_conference_t *model_get_first_scheduled_conference_ext(uint32_t flags);
model_scheduled_conference_t *model_get_next_scheduled_conference_ext(const model_scheduled_conference_t *conference,
                                                                      uint32_t flags);
void model_reset_scheduled_conferences();
