// Message rows of im.db and the operations on a conversation's messages.

#include <alloca.h>

#include <cstring>
#include <string>

#include "base/json/arbitree.h"
#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/datastore/datastore.h"
#include "phone/im/im_store.h"
#include "phone/im/im_store_columns.h"

namespace qz::phone::datastore {

namespace {

constexpr size_t JSON_ARENA = 4096;

// Columns of "select * from messages", in table order.
enum : int {
  M_CONVERSATION_ID, M_MESSAGE_INDEX, M_CLOUD_INDEX, M_LOCAL, M_STATE, M_TYPE, M_TIMESTAMP, M_ORIGIN,
  M_PAYLOAD, M_ATTACHMENT_ID, M_ATTACHMENT_IV, M_ATTACHMENT_HASH, M_ATTACHMENT_INDEX, M_ATTACHMENT_PATH,
  M_ATTACHMENT_STATE, M_ATTACHMENT_META, M_ATTACHMENT_PREVIEW, M_ATTACHMENT_PREVIEW_PATH,
  M_ATTACHMENT_MAX_FILE_SIZE, M_SUBJECT_INDEX, M_OBJECT_INDEX, M_TITLE, M_CONV_FLAGS, M_CALL_OUTCOME,
  M_CALL_REDIRECT_REASON, M_CALL_MEDIA_STATUS, M_CALL_DURATION, M_CALL_START_TIME, M_SUBJECT_NUMBER,
  M_METADATA = 39,
};

bool is_stub_type(uint32_t type) {
  return type == IM_MESSAGE_DUMMY || type == IM_MESSAGE_DUOLOGUE_START || type == IM_MESSAGE_UNSUPPORTED ||
         type > IM_MESSAGE_AVATAR_CHANGED;
}

const char *statement_for(uint32_t type) {
  if (type == IM_MESSAGE_STRING) return "message-insert-string";
  if (type == IM_MESSAGE_CALL) return "message-insert-interstice-call";
  if (type == IM_MESSAGE_ATTACHMENT) return "message-insert-attachment";
  if (is_stub_type(type)) return "message-insert-stub";
  return "message-insert-interstice";
}

// A record as its JSON text, encoded over a fixed arena; NULL when it does
// not encode.
template <typename R>
void bind_json(sqlite3_stmt *stmt, int index, const R *record, error_code (*encode)(const R *, arbitree_node *)) {
  void *arena = alloca(JSON_ARENA);
  arbitree tree;
  if (arbitree_init(&tree, arena, JSON_ARENA) != ERROR_SUCCESS) return;
  if (encode(record, arbitree_get_root(&tree)) == ERROR_SUCCESS) sqlite3_bind_arbitree(stmt, index, &tree);
  arbitree_destroy(&tree);
}

// The metadata only when it says something: mentions or a reply.
void bind_metadata(sqlite3_stmt *stmt, int index, const message_metadata *metadata) {
  if (dlist_empty(&metadata->mentions) && metadata->reply.index == 0) return;
  bind_json(stmt, index, metadata, im_message_metadata_to_json);
}

int bind_path(sqlite3_stmt *stmt, int index, const char *path) {
  return path && path[0] ? sqlite3_bind_text(stmt, index, path, -1, NO_COPY) : sqlite3_bind_null(stmt, index);
}

void bind_call_contact(sqlite3_stmt *stmt, int first, const im_interstice_contact *contact) {
  if (!contact) return;
  bind_optional_text(stmt, first, contact->number);
  bind_optional_text(stmt, first + 1, contact->display_number);
  bind_optional_text(stmt, first + 2, contact->label);
}

void bind_type_columns(sqlite3_stmt *stmt, const im_message *m) {
  switch (m->type) {
    case IM_MESSAGE_STRING:
      sqlite3_bind_int(stmt, 9, (int)m->origin);
      bind_optional_text(stmt, 10, m->payload_string);
      bind_metadata(stmt, 11, &m->metadata);
      return;
    case IM_MESSAGE_CALL:
      sqlite3_bind_int(stmt, 9, (int)m->interstice_subject_index);
      sqlite3_bind_int(stmt, 10, (int)m->interstice_call_outcome);
      sqlite3_bind_int(stmt, 11, (int)m->interstice_call_redirect_reason);
      sqlite3_bind_int(stmt, 12, (int)m->interstice_call_media_status);
      // The row keeps the low 32 bits; reading sign-extends them.
      sqlite3_bind_int(stmt, 13, (int)(uint32_t)m->interstice_call_duration);
      sqlite3_bind_int(stmt, 14, (int)(uint32_t)m->interstice_call_start_time);
      bind_call_contact(stmt, 15, m->interstice_subject);
      bind_call_contact(stmt, 18, m->interstice_object);
      bind_call_contact(stmt, 21, m->interstice_original_target);
      if (m->interstice_original_target)
        bind_optional_text(stmt, 24, m->interstice_original_target->display_name);
      bind_metadata(stmt, 25, &m->metadata);
      return;
    case IM_MESSAGE_ATTACHMENT:
      sqlite3_bind_int(stmt, 9, (int)m->origin);
      bind_optional_text(stmt, 10, m->payload_string);
      bind_optional_text(stmt, 11, m->attachment_id);
      sqlite3_bind_blob(stmt, 12, m->attachment_iv.iv, sizeof m->attachment_iv.iv, NO_COPY);
      sqlite3_bind_blob(stmt, 13, m->attachment_hash, sizeof m->attachment_hash, NO_COPY);
      sqlite3_bind_int(stmt, 14, (int)m->attachment_index);
      bind_path(stmt, 15, m->attachment_path);
      bind_json(stmt, 16, &m->attachment_meta, im_attachment_meta_to_json);
      sqlite3_bind_int(stmt, 17, (int)m->attachment_state);
      if (m->attachment_preview)
        sqlite3_bind_blob(stmt, 18, m->attachment_preview, (int)m->attachment_preview_length, NO_COPY);
      bind_path(stmt, 19, m->attachment_preview_path);
      sqlite3_bind_int64(stmt, 20, m->attachment_max_file_size);
      bind_metadata(stmt, 21, &m->metadata);
      return;
    default:
      if (is_stub_type(m->type)) return;
      sqlite3_bind_int(stmt, 9, (int)m->interstice_subject_index);
      sqlite3_bind_int(stmt, 10, (int)m->interstice_object_index);
      bind_optional_text(stmt, 11, m->interstice_title);
      sqlite3_bind_int(stmt, 12, (int)m->interstice_conv_flags);
      bind_metadata(stmt, 13, &m->metadata);
      return;
  }
}

// A path column: text as it is, a blob's bytes up to the path's capacity.
bool column_path(sqlite3_stmt *stmt, int column, char **out) {
  *out = nullptr;
  int kind = sqlite3_column_type(stmt, column);
  if (kind == SQLITE_NULL) return true;
  if (kind != SQLITE_BLOB) return column_text(stmt, column, out);
  const void *blob = sqlite3_column_blob(stmt, column);
  size_t length = (size_t)sqlite3_column_bytes(stmt, column);
  if (length > SQLITE_PATH_BYTES - 1) length = SQLITE_PATH_BYTES - 1;
  *out = static_cast<char *>(small_alloc(length + 1));
  if (!*out) return false;
  if (length) memcpy(*out, blob, length);
  (*out)[length] = 0;
  return true;
}

// Parses a JSON column into a tree over the arena and decodes it.
template <typename R>
error_code decode_json_column(sqlite3_stmt *stmt, int column, R *record,
                              error_code (*decode)(const arbitree_node *, R *)) {
  void *arena = alloca(JSON_ARENA);
  arbitree tree;
  error_code err = arbitree_init(&tree, arena, JSON_ARENA);
  if (err != ERROR_SUCCESS) return err;
  const char *text = (const char *)sqlite3_column_text(stmt, column);
  err = text ? arbitree_from_json(&tree, text) : ERROR_OUT_OF_MEMORY;
  if (err == ERROR_SUCCESS) err = decode(arbitree_get_root(&tree), record);
  arbitree_destroy(&tree);
  return err;
}

bool read_call_contact(sqlite3_stmt *stmt, int first, bool with_name, im_interstice_contact **out) {
  *out = nullptr;
  int columns = with_name ? 4 : 3;
  bool any = false;
  for (int i = 0; i < columns; i++) any |= !column_null(stmt, first + i);
  if (!any) return true;
  auto *c = static_cast<im_interstice_contact *>(small_alloc(sizeof(im_interstice_contact)));
  if (!c) return false;
  memset(c, 0, sizeof *c);
  *out = c;
  return column_text(stmt, first, &c->number) && column_text(stmt, first + 1, &c->display_number) &&
         column_text(stmt, first + 2, &c->label) && (!with_name || column_text(stmt, first + 3, &c->display_name));
}

error_code read_call(sqlite3_stmt *stmt, im_message *m) {
  m->interstice_subject_index = column_u32(stmt, M_SUBJECT_INDEX);
  m->interstice_call_outcome = column_u32(stmt, M_CALL_OUTCOME);
  m->interstice_call_redirect_reason = column_u32(stmt, M_CALL_REDIRECT_REASON);
  m->interstice_call_media_status = column_u32(stmt, M_CALL_MEDIA_STATUS);
  m->interstice_call_duration = sqlite3_column_int(stmt, M_CALL_DURATION);
  m->interstice_call_start_time = sqlite3_column_int(stmt, M_CALL_START_TIME);
  bool ok = read_call_contact(stmt, M_SUBJECT_NUMBER, false, &m->interstice_subject) &&
            read_call_contact(stmt, M_SUBJECT_NUMBER + 3, false, &m->interstice_object) &&
            read_call_contact(stmt, M_SUBJECT_NUMBER + 6, true, &m->interstice_original_target);
  return ok ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

// The row's conversation, read only for the warnings that name it.
unsigned long long row_conversation(sqlite3_stmt *stmt) {
  return (unsigned long long)column_i64(stmt, M_CONVERSATION_ID);
}

error_code read_attachment(sqlite3_stmt *stmt, im_message *m) {
  // This store writes both as 16 bytes; anything else came from another
  // writer and is not an attachment that can be opened.
  if (!column_fixed_blob(stmt, M_ATTACHMENT_IV, m->attachment_iv.iv, sizeof m->attachment_iv.iv) ||
      !column_fixed_blob(stmt, M_ATTACHMENT_HASH, m->attachment_hash, sizeof m->attachment_hash)) {
    QZ_WARN(DEBUG_IM, "Stored message %llu/%u has an attachment IV or hash that is not 16 bytes: loaded as a stub",
            row_conversation(stmt), m->message_index);
    memset(&m->attachment_iv, 0, sizeof m->attachment_iv);
    memset(m->attachment_hash, 0, sizeof m->attachment_hash);
    m->type = IM_MESSAGE_DUMMY;
    return ERROR_SUCCESS;
  }
  m->origin = column_u32(stmt, M_ORIGIN);
  m->attachment_index = column_u32(stmt, M_ATTACHMENT_INDEX);
  m->attachment_state = column_u32(stmt, M_ATTACHMENT_STATE);
  if (!column_text(stmt, M_PAYLOAD, &m->payload_string) || !column_text(stmt, M_ATTACHMENT_ID, &m->attachment_id) ||
      !column_path(stmt, M_ATTACHMENT_PATH, &m->attachment_path))
    return ERROR_OUT_OF_MEMORY;
  if (column_null(stmt, M_ATTACHMENT_META)) return ERROR_SUCCESS;
  error_code err = decode_json_column(stmt, M_ATTACHMENT_META, &m->attachment_meta, im_json_to_attachment_meta);
  if (err != ERROR_SUCCESS) {
    im_reset_attachment_meta(&m->attachment_meta);
    memset(&m->attachment_meta, 0, sizeof m->attachment_meta);
    QZ_WARN(DEBUG_IM, "Stored message %llu/%u has attachment meta that does not read (%p{error}): loaded without it",
            row_conversation(stmt), m->message_index, &err);
    return ERROR_SUCCESS;
  }
  if (sqlite3_column_type(stmt, M_ATTACHMENT_PREVIEW) == SQLITE_BLOB) {
    size_t length = (size_t)sqlite3_column_bytes(stmt, M_ATTACHMENT_PREVIEW);
    const void *blob = sqlite3_column_blob(stmt, M_ATTACHMENT_PREVIEW);
    if (length && blob) {
      m->attachment_preview = static_cast<uint8_t *>(small_alloc(length));
      if (!m->attachment_preview) return ERROR_SUCCESS;  // the rest is not read either
      memcpy(m->attachment_preview, blob, length);
      m->attachment_preview_length = (uint32_t)length;
    }
  }
  if (!column_path(stmt, M_ATTACHMENT_PREVIEW_PATH, &m->attachment_preview_path)) return ERROR_OUT_OF_MEMORY;
  m->attachment_max_file_size = column_i64(stmt, M_ATTACHMENT_MAX_FILE_SIZE);
  return ERROR_SUCCESS;
}

class store_messages : public datastore_op {
 public:
  store_messages(uint64_t conversation_id, dlist *list, void *user_data, im_store_list_fn completion)
      : conversation_id(conversation_id), user_data(user_data), completion(completion) {
    dlist_init(&messages);
    dlist_push_back_list(&messages, list);
  }
  std::string name() const override {
    return "store_messages(" + std::to_string(conversation_id) + ", count=" + std::to_string(dlist_size(&messages)) +
           ")";
  }
  error_code exec(datastore *connection) override {
    for (auto *m = static_cast<const im_message *>(dlist_head(&messages)); m;
         m = static_cast<const im_message *>(dlist_next_i(m))) {
      error_code err = datastore_im_store_message(connection, m, conversation_id, false);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_IM, "Failed to store message %llu/%u, err = %p{error}", (unsigned long long)conversation_id,
                m->message_index, &err);
        return err;
      }
    }
    return ERROR_SUCCESS;
  }
  void finish(error_code code) override { completion(code, user_data, &messages); }

 private:
  uint64_t conversation_id;
  dlist messages;
  void *user_data;
  im_store_list_fn completion;
};

class update_cloud_index : public datastore_op {
 public:
  update_cloud_index(uint64_t conversation_id, uint32_t message_index, uint32_t cloud_index, void *user_data,
                     im_store_done_fn completion)
      : conversation_id(conversation_id),
        message_index(message_index),
        cloud_index(cloud_index),
        user_data(user_data),
        completion(completion) {}
  std::string name() const override {
    return "update_cloud_index(" + std::to_string(conversation_id) + ", " + std::to_string(message_index) + ", " +
           std::to_string(cloud_index) + ")";
  }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("message-update-cloud-index");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int(stmt, 1, (int)cloud_index);
    sqlite3_bind_int64(stmt, 2, (int64_t)conversation_id);
    sqlite3_bind_int(stmt, 3, (int)message_index);
    if (!step_done(stmt)) return ERROR_UNKNOWN;
    int rows_affected = sqlite3_changes(connection->handle());
    QZ_ASSERT(rows_affected <= 1);
    return rows_affected == 0 ? ERROR_NOT_FOUND : ERROR_SUCCESS;
  }
  void finish(error_code code) override { completion(code, user_data); }

 private:
  uint64_t conversation_id;
  uint32_t message_index;
  uint32_t cloud_index;
  void *user_data;
  im_store_done_fn completion;
};

class cull_messages : public datastore_op {
 public:
  cull_messages(uint64_t conversation_id, uint32_t cloud_index, void *user_data, im_store_done_fn completion)
      : conversation_id(conversation_id), cloud_index(cloud_index), user_data(user_data), completion(completion) {}
  std::string name() const override {
    return "cull_messages(" + std::to_string(conversation_id) + ", " + std::to_string(cloud_index) + ")";
  }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("message-cull-except");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
    sqlite3_bind_int(stmt, 2, (int)cloud_index);
    return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override {
    if (completion) completion(code, user_data);
  }

 private:
  uint64_t conversation_id;
  uint32_t cloud_index;
  void *user_data;
  im_store_done_fn completion;
};

}  // namespace

error_code datastore_im_store_message(datastore *connection, const im_message *message, uint64_t conversation_id,
                                      bool preview) {
  sqlite3_stmt *stmt = connection->prepare_statement(statement_for(message->type));
  if (!stmt) return ERROR_IO;
  bind_type_columns(stmt, message);
  sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
  sqlite3_bind_int(stmt, 2, (int)message->message_index);
  if (preview || message->cloud_index != 0) sqlite3_bind_int(stmt, 3, (int)message->cloud_index);
  sqlite3_bind_int(stmt, 4, message->local ? 1 : 0);
  sqlite3_bind_int(stmt, 5, (int)message->type);
  sqlite3_bind_int(stmt, 6, (int)message->state);
  sqlite3_bind_int64(stmt, 7, message->timestamp);
  sqlite3_bind_int(stmt, 8, preview ? 1 : 0);
  return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

error_code datastore_im_populate_message(sqlite3_stmt *stmt, im_message *m) {
  QZ_ASSERT(stmt);
  m->message_index = column_u32(stmt, M_MESSAGE_INDEX);
  m->cloud_index = column_u32(stmt, M_CLOUD_INDEX);
  m->local = sqlite3_column_int64(stmt, M_LOCAL) != 0;
  m->state = column_u32(stmt, M_STATE);
  m->type = column_u32(stmt, M_TYPE);
  m->timestamp = column_i64(stmt, M_TIMESTAMP);
  error_code err = ERROR_SUCCESS;
  if (m->type == IM_MESSAGE_STRING) {
    m->origin = column_u32(stmt, M_ORIGIN);
    if (!column_text(stmt, M_PAYLOAD, &m->payload_string)) err = ERROR_OUT_OF_MEMORY;
  } else if (m->type == IM_MESSAGE_CALL) {
    err = read_call(stmt, m);
  } else if (m->type == IM_MESSAGE_ATTACHMENT) {
    err = read_attachment(stmt, m);
  } else if (!is_stub_type(m->type)) {
    m->interstice_subject_index = column_u32(stmt, M_SUBJECT_INDEX);
    m->interstice_object_index = column_u32(stmt, M_OBJECT_INDEX);
    m->interstice_conv_flags = column_u32(stmt, M_CONV_FLAGS);
    if (!column_text(stmt, M_TITLE, &m->interstice_title)) err = ERROR_OUT_OF_MEMORY;
  }
  if (err != ERROR_SUCCESS || column_null(stmt, M_METADATA)) return err;
  // The arena is the same for every row, so a text that overflows it is as
  // unreadable as a malformed one.
  err = decode_json_column(stmt, M_METADATA, &m->metadata, im_json_to_message_metadata);
  if (err != ERROR_SUCCESS) {
    // One unreadable row must not cost the whole conversation, and with it
    // the unsent messages that refer to it.
    im_reset_message_metadata(&m->metadata);
    memset(&m->metadata, 0, sizeof m->metadata);
    QZ_WARN(DEBUG_IM, "Stored message %llu/%u has metadata that does not read (%p{error}): loaded without it",
            row_conversation(stmt), m->message_index, &err);
  }
  return ERROR_SUCCESS;
}

}  // namespace qz::phone::datastore

using namespace qz::phone::datastore;

datastore_op_handle *datastore_im_store_messages(uint64_t conversation_id, dlist *messages, void *user_data,
                                                 im_store_list_fn completion) {
  QZ_ASSERT(messages);
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<store_messages>(conversation_id, messages, user_data, completion));
}

datastore_op_handle *datastore_im_update_cloud_index(uint64_t conversation_id, uint32_t message_index,
                                                     uint32_t cloud_index, void *user_data,
                                                     im_store_done_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(
      std::make_shared<update_cloud_index>(conversation_id, message_index, cloud_index, user_data, completion));
}

datastore_op_handle *datastore_im_cull_messages(uint64_t conversation_id, uint32_t cloud_index, void *user_data,
                                                im_store_done_fn completion) {
  return datastore_make_handle(std::make_shared<cull_messages>(conversation_id, cloud_index, user_data, completion));
}
