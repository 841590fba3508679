#pragma once
// Calls, their participants, shared lines and scheduled conferences in fixed
// pools: nothing is allocated when a record is taken. "main_thread" only.

#include <cstdint>

#include "phone/common/model/model_pool.h"
#include "phone/common/model/model_types.h"

enum : uint32_t {
  MODEL_MAX_CALLS = 3,
  MODEL_MAX_PARTICIPANTS = 99,
  MODEL_MAX_SHARED_LINES = 14,
  MODEL_MAX_SCHEDULED_CONFERENCES = 10,
};

// The service's call states (callStates) and conference states (confStates).
enum : uint32_t {
  CALL_STATE_OFFHOOK = 1,
  CALL_STATE_DIALING = 2,
  CALL_STATE_WAITING = 3,
  CALL_STATE_INCALL = 4,
  CALL_STATE_HELD = 5,
  CALL_STATE_RINGING = 6,
  CALL_STATE_JOINING = 7,
  CONF_STATE_CONFERENCE = 2,
  CONF_STATE_MUTED = 3,
  CONF_STATE_TRANSFER = 5,
  SCHEDULED_CONF_STATE_ENDED = 5,
  SCHEDULED_CONF_TYPE_ROOM_BOOKING = 1,
  SCHEDULED_CONF_TYPE_SERVICE = 2,
};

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

struct model_avatar_t {
  void *key;
  void *data;  // heap block owned by the participant
  void *extra[2];
};

struct model_participant_t {
  uint32_t id;
  uint32_t state;
  qz_wchar name[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar label[MODEL_TEXT_LEN];
  uint32_t checksum;
  uint32_t redirect_reason;
  qz_wchar target_name[MODEL_TEXT_LEN];
  qz_wchar target_number[MODEL_TEXT_LEN];
  qz_wchar target_label[MODEL_TEXT_LEN];
  uint32_t conf_state;
  uint32_t conf_value;
  uint32_t audio_muted;
  uint32_t video_muted;
  uint8_t has_user_uid;
  uint8_t user_uid[15];
  uint8_t has_avatar;
  model_avatar_t avatar;
  uint32_t call_role;
};

struct model_call_t {
  uint32_t evsip_id;  // -1: a local call the service does not know yet
  model_call_t *parent;
  uint32_t evsip_state;
  uint32_t parser_value;
  qz_wchar name[MODEL_TEXT_LEN];
  qz_wchar text2[MODEL_TEXT_LEN];
  qz_wchar text3[MODEL_TEXT_LEN];
  uint32_t permitted_actions;
  uint32_t permitted_values[3];
  int64_t start_time;
  uint32_t conf_state;
  uint32_t conference_id;
  qz_wchar display_name[MODEL_TEXT_LEN];
  uint32_t ignored;
  uint32_t video_availability;
  uint32_t pc_availability;
  uint32_t recording_state;  // 5: nothing to report
  uint32_t conference_control;
  uint32_t conference_lock;
  uint32_t conference_values[2];
  uint32_t all_muted;
  uint32_t conference_layout;
  uint32_t classification_value;
  uint8_t has_conversation;
  uint64_t conversation_id;
  uint32_t parser_fields[4];
  uint32_t local_id;
  uint32_t mode;
  uint32_t one;
  uint8_t byte1;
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

struct model_shared_line_t {
  uint32_t line_key;
  uint32_t appearance;
  qz_wchar text1[MODEL_TEXT_LEN];
  qz_wchar name[MODEL_TEXT_LEN];
  qz_wchar number[MODEL_TEXT_LEN];
  qz_wchar uri[MODEL_TEXT_LEN];
  qz_wchar legacy_uri[MODEL_TEXT_LEN];
  qz_wchar text2[MODEL_TEXT_LEN];
  int64_t time1;
  qz_wchar text3[MODEL_TEXT_LEN];
  qz_wchar text4[MODEL_TEXT_LEN];
  uint32_t value;
  int64_t time2;
};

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
model_call_t *model_get_held_call();
model_call_t *model_get_incoming_call();
model_call_t *model_get_additional_incoming_call();

// Participants of a call.
model_participant_t *model_new_participant(model_call_t *call, uint32_t id);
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
  SCHEDULED_CONF_INCLUDE_ENDED = 1,
  SCHEDULED_CONF_BEFORE_HORIZON = 2,
  SCHEDULED_CONF_SKIP_ROOM_BOOKINGS = 4,
};
model_scheduled_conference_t *model_new_scheduled_conference(uint32_t id);
void model_delete_scheduled_conference(uint32_t id);
model_scheduled_conference_t *model_find_scheduled_conference(uint32_t id);
model_scheduled_conference_t *model_get_first_scheduled_conference();
model_scheduled_conference_t *model_get_next_scheduled_conference(const model_scheduled_conference_t *conference);
model_scheduled_conference_t *model_get_first_scheduled_conference_ext(uint32_t flags);
model_scheduled_conference_t *model_get_next_scheduled_conference_ext(const model_scheduled_conference_t *conference,
                                                                      uint32_t flags);
void model_reset_scheduled_conferences();
