/*
 * Keeps three independent sets of records in fixed storage and mostly hands out pointers into it.
 * Favourites and history entries are filled field by field through list handlers, and count as
 * valid only after the handler's update call, while a voicemail message arrives whole in one call.
 * History and voicemail are requested by a fetch or open call and emptied by the matching release
 * or close, after which pointers obtained earlier no longer refer to the same entries.
 */
#pragma once
// Favourites (up to 14), the recent-calls history (up to 40 entries per
// fetch) and voicemail messages (up to 30), filled by the signalling parser.

#include <cstdint>

#include "phone/common/model/model_types.h"

enum : uint32_t {
  MODEL_MAX_FAVOURITES = 14,
  MODEL_MAX_RECENT_CALLS = 40,
  MODEL_MAX_MESSAGES = 30,
  MODEL_MESSAGE_URI_SIZE = 256,
};

struct model_favourite_t {
  uint32_t id;
  uint32_t index;  // display order
  qz_wchar name[MODEL_TEXT_LEN];
  model_phone_number_t number;
  uint32_t presence;
  uint32_t icon;
};

struct model_recent_call_t {
  uint32_t index;
  uint32_t id;
  qz_wchar name[MODEL_TEXT_LEN];
  model_phone_number_t number;
  uint32_t count;
  uint32_t time;
  uint32_t outcome;
  uint32_t duration;
};

struct model_message_t {
  uint32_t id;
  qz_wchar display_name[MODEL_TEXT_LEN];
  model_phone_number_t number;
  uint32_t time;
  uint32_t duration;
  char uri[MODEL_MESSAGE_URI_SIZE];
  uint32_t read;
  uint32_t has_video;
};

// Favourites.
model_favourite_t *model_favourites_get_first();
// Expects a pointer obtained from these calls, not a copy of the record; returns null after the
// last favourite.
model_favourite_t *model_favourites_get_next(const model_favourite_t *favourite);
uint32_t model_favourites_get_size();
void model_favourites_delete_favourite(uint32_t id);
void model_favourites_delete_all();

// History.
bool model_history_fetch_data(uint32_t count);
model_recent_call_t *model_history_find_by_index(uint32_t index);
void model_history_set_size(uint32_t size);
uint32_t model_history_get_size();
// True once the entry at this index was completed, whatever size was set.
bool model_history_index_is_valid(uint32_t index);
void model_history_release_data();

// Voicemail.
bool model_messages_open();
void model_messages_close();
int64_t model_messages_get_tunnel_id();
bool model_messages_update_message(uint32_t id, const model_message_t *message, int32_t index);
void model_messages_delete_message(uint32_t id);
void model_messages_get_by_id(uint32_t id, model_message_t *out);
model_message_t *model_messages_get_by_index(int32_t index);
model_message_t *model_messages_get_by_index_ext(int32_t index, uint32_t *slot);
void model_messages_set_count(uint32_t count);
