#pragma once
// What messaging keeps in im.db: conversations with their members and
// recent messages, contacts and the search views, queued actions, the
// account snapshot and custom avatars. Each maker returns a handle holding
// the only reference to a new operation; the caller submits it. Completions
// run on the submitter's loop and own whatever record they are handed.

#include <sqlite3.h>

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/wc/qz_wchar.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/datastore/datastore_op.h"
#include "phone/im/im_records.h"
#include "phone/im/im_views.h"

namespace qz::phone::datastore {

class datastore;

constexpr uint32_t IM_STORE_RECENT_MESSAGES = 250;
constexpr size_t IM_STORE_TEXT_BYTES = 240;

struct im_conversation_dto {
  uint64_t conversation_id;
  im_conversation *conversation;  // null until read
  dlist messages;  // of im_message, ascending by message index
  dlist contacts;  // of action_contact
};

struct im_action_dto {
  dlist_node link;
  uint32_t id;
  int32_t type;
  uint64_t conversation_id;
  uint32_t message_index;
};

struct im_endpoint_dto {
  uint8_t has_user_uid;
  uint8_t user_uid[QZ_USER_UID_SIZE];
  uint8_t has_avatar;
  qz_wchar avatar_initials[CONTACT_NAME_LEN];
  uint32_t avatar_colour;
  uint8_t has_org;
  char org_name[IM_STORE_TEXT_BYTES];
  uint8_t has_plan;
  char plan_name[IM_STORE_TEXT_BYTES];
  int64_t storage_limit_self;
  int64_t storage_limit_org;
  int64_t storage_used_self;
  int64_t storage_used_org;
  int64_t max_file_size;
  qz_wchar user_display_name[CONTACT_NAME_LEN];
  qz_wchar number[CONTACT_NAME_LEN];
  uint32_t capabilities;
  int64_t dnd_end_time;
  uint32_t evsip_major;
  uint32_t evsip_minor;
  action_contact *self_contact;  // filled only by load_endpoint
};

enum : uint32_t {
  IM_AVATAR_KEY_USER = 0,
  IM_AVATAR_KEY_CONVERSATION = 1,
};

struct im_avatar_key {
  uint32_t kind;
  union {
    uint8_t user_uid[QZ_USER_UID_SIZE];
    uint64_t conversation_id;
  };
};

// From malloc, released with free.
struct im_avatar_dto {
  dlist_node link;
  im_avatar_key key;
  uint32_t change_sequence;
  uint32_t type;
  uint8_t value_rest[8];
};

using im_store_done_fn = void (*)(error_code, void *user_data);
using im_store_list_fn = void (*)(error_code, void *user_data, dlist *list);
using im_store_conversation_fn = void (*)(error_code, void *user_data, im_conversation_dto *result);
using im_store_contact_fn = void (*)(error_code, void *user_data, action_contact *contact);
using im_store_view_fn = void (*)(error_code, void *user_data, im_search_view *view);
using im_store_endpoint_fn = void (*)(error_code, void *user_data, im_endpoint_dto *endpoint);

// Rows shared by several operations.
error_code datastore_im_store_message(datastore *connection, const im_message *message, uint64_t conversation_id,
                                      bool preview);
// Fills a zeroed message from a "select *" row of messages.
error_code datastore_im_populate_message(sqlite3_stmt *stmt, im_message *message);
error_code datastore_im_store_member(sqlite3_stmt *stmt, const im_member *member, uint64_t conversation_id,
                                     bool preview);
error_code datastore_im_load_members(datastore *connection, uint64_t conversation_id, bool preview, dlist *members);
// A new contact in *out, handed over even when its numbers fail to read.
error_code datastore_im_populate_contact(datastore *connection, sqlite3_stmt *stmt, uint64_t conversation_id,
                                         action_contact **out);
// Frees what the reads of this store put in a contact, and the record.
void datastore_im_free_contact(action_contact *contact);
void datastore_im_free_search_view(im_search_view *view);
// A fixed wide field from a text column (converted), a blob (raw bytes) or
// NULL (empty).
void datastore_im_read_wide(sqlite3_stmt *stmt, int column, qz_wchar *out, size_t capacity);

}  // namespace qz::phone::datastore

using qz::phone::datastore::datastore_op_handle;
using qz::phone::datastore::im_action_dto;
using qz::phone::datastore::im_avatar_dto;
using qz::phone::datastore::im_conversation_dto;
using qz::phone::datastore::im_endpoint_dto;

datastore_op_handle *datastore_im_store_conversations(dlist *conversations, void *user_data,
                                                      qz::phone::datastore::im_store_list_fn completion);
datastore_op_handle *datastore_im_load_conversation(uint64_t conversation_id, void *user_data,
                                                    qz::phone::datastore::im_store_conversation_fn completion);
datastore_op_handle *datastore_im_store_messages(uint64_t conversation_id, dlist *messages, void *user_data,
                                                 qz::phone::datastore::im_store_list_fn completion);
datastore_op_handle *datastore_im_update_cloud_index(uint64_t conversation_id, uint32_t message_index,
                                                     uint32_t cloud_index, void *user_data,
                                                     qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_cull_messages(uint64_t conversation_id, uint32_t cloud_index, void *user_data,
                                                qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_store_contact(uint64_t conversation_id, uint32_t member_index,
                                                action_contact *contact, void *user_data,
                                                qz::phone::datastore::im_store_contact_fn completion);
datastore_op_handle *datastore_im_store_search_view(im_search_view *view, void *user_data,
                                                    qz::phone::datastore::im_store_view_fn completion);
datastore_op_handle *datastore_im_load_search_view(uint32_t type, void *user_data,
                                                   qz::phone::datastore::im_store_view_fn completion);
datastore_op_handle *datastore_im_store_action(const im_action_dto *action, void *user_data,
                                               qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_load_actions(void *user_data, qz::phone::datastore::im_store_list_fn completion);
datastore_op_handle *datastore_im_delete_action(uint32_t id, void *user_data,
                                                qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_store_endpoint(const im_endpoint_dto *endpoint, void *user_data,
                                                 qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_load_endpoint(void *user_data, qz::phone::datastore::im_store_endpoint_fn completion);
datastore_op_handle *datastore_im_store_avatar(im_avatar_dto *avatar, void *user_data,
                                               qz::phone::datastore::im_store_done_fn completion);
datastore_op_handle *datastore_im_load_avatars(void *user_data, qz::phone::datastore::im_store_list_fn completion);
