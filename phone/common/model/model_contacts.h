#pragma once
// The directory (type 1) and personal (type 2) contact lists: a window of
// at most 30 entries around the position being looked at, fetched from the
// service in blocks as it slides, and 10 photo buffers per list.

#include <cstdint>

#include "phone/common/model/model_types.h"

enum : uint32_t {
  CONTACT_TYPE_GLOBAL = 1,
  CONTACT_TYPE_PERSONAL = 2,
  CONTACT_TYPE_RECENT = 3,
  MODEL_CONTACT_WINDOW = 30,
  MODEL_CONTACT_NUMBERS = 5,
  MODEL_CONTACT_PHOTOS = 10,
  MODEL_PHOTO_SIZE = 57652,
  MODEL_RIBBON_ENTRIES = 27,
  MODEL_SEARCH_LEN = 30,
};

struct model_photo_t {
  uint32_t photo_id;
  uint32_t size;
  uint32_t received;
  uint8_t data[MODEL_PHOTO_SIZE];
  int64_t last_alloc;  // internal clock; 0: free
};

struct model_contact_t {
  uint32_t index;  // -1: empty
  uint32_t id;
  qz_wchar name[MODEL_TEXT_LEN];
  model_phone_number_t numbers[MODEL_CONTACT_NUMBERS];
  uint32_t has_photo;
  model_photo_t *photo;
  uint8_t valid;
  uint8_t detail;
};

typedef void (*model_contacts_update_callback)(uint32_t type, model_contact_t *entry);

void model_contacts_init();
bool model_contacts_fetch_data(uint32_t type, uint32_t sort_order, const qz_wchar *search,
                               model_contacts_update_callback callback);
void model_contacts_release_data(uint32_t type);
void model_contacts_update_data(uint32_t type, int32_t wanted);
bool model_contacts_fetch_detail(uint32_t type, uint32_t contact_id);
void model_contacts_release_detail(uint32_t type);
int32_t model_contacts_get_size(uint32_t type);
uint32_t model_contacts_get_sort_order(uint32_t type);
model_contact_t *model_contacts_find_by_index(uint32_t type, uint32_t index);
bool model_contacts_index_is_valid(uint32_t type, uint32_t index);
bool model_contacts_detail_is_valid(uint32_t type, uint32_t index);
void model_contacts_reset_range(uint32_t type);
void model_contacts_global_set_ribbon_index(const uint8_t *data, uint32_t length);
void model_contacts_personal_set_ribbon_index(const uint8_t *data, uint32_t length);
bool model_contacts_have_ribbon_index(uint32_t type);
int32_t model_contacts_ribbon_index_to_index(uint32_t type, uint32_t position);
void model_contacts_global_set_size(uint32_t size);
void model_contacts_personal_set_size(uint32_t size);
uint32_t model_contacts_get_result(uint32_t type);

// The window's bounds: first index, low mark, high mark, last index.
struct model_contacts_window {
  int32_t first, low, high, last;
};
model_contacts_window model_contacts_get_window(uint32_t type);

// The signalling parser fills the lists through one handler record per list
// kind; a slot a list does not support is null. Entries are the list's own
// records (contacts, favourites or recent calls).
struct model_contact_list_handler {
  const char *name;
  uint32_t (*current_request_id)();
  void (*update_result)(uint32_t result);
  void *(*find_by_index)(uint32_t index);
  void *(*find_by_id)(uint32_t id);
  void (*set_index)(void *entry, uint32_t index);
  void (*set_id)(void *entry, uint32_t id);
  void (*set_name)(void *entry, const qz_wchar *name);
  void (*set_number)(void *entry, const model_phone_number_t *number);
  void (*set_has_photo)(void *entry, uint32_t has_photo);
  void (*set_photo_size)(void *entry, uint32_t size);
  int32_t (*add_photo_bytes)(void *entry, const uint8_t *data, uint32_t length);
  void (*set_count)(void *entry, uint32_t count);
  void (*set_time)(void *entry, uint32_t time);
  void (*set_outcome)(void *entry, uint32_t outcome);
  void (*set_duration)(void *entry, uint32_t duration);
  void (*set_presence)(void *entry, uint32_t presence);
  void (*set_icon)(void *entry, uint32_t icon);
  void (*update)(void *entry);
};

// "GLOBAL", "PERSONAL", "FAVOURITE", "RECENT", in this order.
extern const model_contact_list_handler model_contact_list_handlers[4];
