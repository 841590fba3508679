#pragma once
// The offline snapshot of account and endpoint data.

bool phone_offline_state_create();

#include <cstdint>

#include "phone/common/model/model_calls.h"

// The owner record and the storage figures messaging keeps beside it.
struct phone_offline_owner {
  model_owner_t owner;
  int64_t user_total;
  int64_t org_total;
  int64_t user_used;
  int64_t org_used;
  int64_t max_file_size;  // largest attachment the service accepts; 0 unknown
};

struct phone_offline_state_record {
  bool line_present;
  model_shared_line_t line;
  model_scheduled_conference_t conferences[MODEL_MAX_SCHEDULED_CONFERENCES];  // sorted, empty last
  int64_t clock_offset;  // internal-clock seconds minus the service's time
  int64_t local_offset;  // local wall-clock seconds minus internal-clock seconds
  int64_t midnight_today;
  int64_t midnight_next;
  bool capabilities_received;
  bool im;
  bool attachments;
  bool avatar_upload;
  bool manage_conferences;
  phone_offline_owner owner;
  int64_t dnd_end_time;  // 0 while do-not-disturb is off
  uint32_t evsip_version[2];
  bool dirty;
};

// The message store's endpoint row.
struct phone_offline_endpoint_row {
  phone_offline_owner owner;
  qz_wchar line_name[MODEL_TEXT_LEN];
  qz_wchar line_number[MODEL_TEXT_LEN];
  uint32_t capabilities;  // 0: never received
  int64_t dnd_end_time;
  uint32_t evsip_version[2];
};

enum : uint32_t {
  OFFLINE_CAPABILITY_MANAGE_CONFERENCES_OFF = 1u << 5,
  OFFLINE_CAPABILITY_IM = 1u << 8,
  OFFLINE_CAPABILITY_ATTACHMENTS = 1u << 12,
  OFFLINE_CAPABILITY_AVATAR_UPLOAD = 1u << 16,
};

const phone_offline_state_record *phone_offline_state();
void phone_offline_state_copy();
void phone_offline_state_build_row(phone_offline_endpoint_row *row);
void phone_offline_state_load(const phone_offline_endpoint_row *row);
void phone_offline_state_reset();
// Messaging's storage figures of the signed-in user and organisation.
void phone_offline_state_set_storage(int64_t user_total, int64_t org_total, int64_t user_used, int64_t org_used);
void phone_offline_state_set_max_file_size(int64_t max_file_size);
// The endpoint row in im.db: stored when the snapshot changed, loaded once
// at start-up so that the account shows before the service is reached.
void phone_offline_state_store_row(const phone_offline_endpoint_row *row);
void phone_offline_state_load_stored();
// Used slots by start time, empty slots last; a stable sort keeps ties in
// slot order.
int compare_scheduled_conferences(const model_scheduled_conference_t *a, const model_scheduled_conference_t *b);
// Whether the service's signalling version supports do-not-disturb with an end.
bool phone_offline_state_timed_dnd();
