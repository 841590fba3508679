// Conversation and member rows of im.db, and the operations that store a
// batch of conversations and read one back with its recent messages.

#include <cstring>
#include <string>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/datastore/datastore.h"
#include "phone/im/im_store.h"
#include "phone/im/im_store_columns.h"

namespace qz::phone::datastore {

namespace {

constexpr uint32_t MEMBER_FLAG_TYPING = 1u << 7;

enum : int {
  C_ID, C_TYPE, C_TITLE, C_DESCRIPTION, C_AVATAR_TYPE, C_AVATAR_COLOUR, C_AVATAR_INITIALS, C_CLOUD_MESSAGE_COUNT,
  C_UNREAD, C_DELIVERED, C_READ, C_LAST_ACTIVITY, C_FLAGS, C_PERMITTED, C_CHANGE_SEQUENCE, C_ECAPI_SEQUENCE,
  C_KEY,
};

enum : int {
  MB_CONVERSATION_ID, MB_INDEX, MB_UID, MB_ADDRESS, MB_DISPLAY_ADDRESS, MB_NAME, MB_AVATAR_TYPE, MB_AVATAR_COLOUR,
  MB_AVATAR_INITIALS, MB_HAS_PRESENCE, MB_CLOUD_READ, MB_CLOUD_DELIVERED, MB_READ, MB_FLAGS,
};

template <typename T>
T *zeroed() {
  auto *p = static_cast<T *>(small_alloc(sizeof(T)));
  if (p) memset(p, 0, sizeof(T));
  return p;
}

void bind_conversation(sqlite3_stmt *stmt, const im_conversation *c) {
  sqlite3_bind_int64(stmt, 1, (int64_t)c->id);
  sqlite3_bind_int(stmt, 2, (int)c->type);
  bind_optional_text(stmt, 3, c->title);
  bind_optional_text(stmt, 4, c->description);
  sqlite3_bind_int(stmt, 5, (int)c->avatar.type);
  sqlite3_bind_int(stmt, 6, (int)c->avatar.colour);
  bind_optional_text(stmt, 7, c->avatar.initials);
  sqlite3_bind_int(stmt, 8, (int)c->cloud_message_count);
  sqlite3_bind_int(stmt, 9, (int)c->unread_messages);
  sqlite3_bind_int(stmt, 10, (int)c->aggregate_delivered_index);
  sqlite3_bind_int(stmt, 11, (int)c->aggregate_read_index);
  sqlite3_bind_int64(stmt, 12, c->last_activity);
  sqlite3_bind_int64(stmt, 13, (int64_t)c->flags);
  sqlite3_bind_int64(stmt, 14, (int64_t)c->permitted_actions);
  sqlite3_bind_int64(stmt, 15, (int64_t)c->change_sequence);
  sqlite3_bind_int64(stmt, 16, (int64_t)c->ecapi_change_sequence);
  sqlite3_bind_blob(stmt, 17, c->encryption_key, sizeof c->encryption_key, NO_COPY);
}

bool read_conversation(sqlite3_stmt *stmt, im_conversation *c) {
  c->id = (uint64_t)column_i64(stmt, C_ID);
  c->type = column_u32(stmt, C_TYPE);
  c->avatar.type = column_u32(stmt, C_AVATAR_TYPE);
  c->avatar.colour = column_u32(stmt, C_AVATAR_COLOUR);
  c->cloud_message_count = column_u32(stmt, C_CLOUD_MESSAGE_COUNT);
  c->unread_messages = column_u32(stmt, C_UNREAD);
  c->aggregate_delivered_index = column_u32(stmt, C_DELIVERED);
  c->aggregate_read_index = column_u32(stmt, C_READ);
  c->last_activity = column_i64(stmt, C_LAST_ACTIVITY);
  c->flags = column_u32(stmt, C_FLAGS);
  c->permitted_actions = column_u32(stmt, C_PERMITTED);
  c->change_sequence = (uint64_t)column_i64(stmt, C_CHANGE_SEQUENCE);
  c->ecapi_change_sequence = (uint64_t)column_i64(stmt, C_ECAPI_SEQUENCE);
  column_fixed_blob(stmt, C_KEY, c->encryption_key, sizeof c->encryption_key);
  return column_text(stmt, C_TITLE, &c->title) && column_text(stmt, C_DESCRIPTION, &c->description) &&
         column_text(stmt, C_AVATAR_INITIALS, &c->avatar.initials);
}

bool read_member(sqlite3_stmt *stmt, im_member *m) {
  m->member_index = column_u32(stmt, MB_INDEX);
  // A uid of another length came from another writer: no uid at all.
  m->has_user_uid = column_fixed_blob(stmt, MB_UID, m->user_uid, sizeof m->user_uid);
  m->avatar.type = column_u32(stmt, MB_AVATAR_TYPE);
  m->avatar.colour = column_u32(stmt, MB_AVATAR_COLOUR);
  m->cloud_read_index = column_u32(stmt, MB_CLOUD_READ);
  m->cloud_delivered_index = column_u32(stmt, MB_CLOUD_DELIVERED);
  m->read_index = column_u32(stmt, MB_READ);
  m->flags = column_u32(stmt, MB_FLAGS);
  m->stored = 1;
  m->dirty = 0;
  return column_text(stmt, MB_ADDRESS, &m->address) && column_text(stmt, MB_DISPLAY_ADDRESS, &m->display_address) &&
         column_text(stmt, MB_NAME, &m->name) && column_text(stmt, MB_AVATAR_INITIALS, &m->avatar.initials);
}

class store_conversations : public datastore_op {
 public:
  store_conversations(dlist *list, void *user_data, im_store_list_fn completion)
      : user_data(user_data), completion(completion) {
    dlist_init(&conversations);
    dlist_push_back_list(&conversations, list);
  }
  std::string name() const override {
    return "store_conversations(count=" + std::to_string(dlist_size(&conversations)) + ")";
  }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("conversation-insert");
    if (!stmt) return ERROR_IO;
    for (auto *c = static_cast<const im_conversation *>(dlist_head(&conversations)); c;
         c = static_cast<const im_conversation *>(dlist_next_i(c))) {
      error_code err = ERROR_UNKNOWN;
      bind_conversation(stmt, c);
      int rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE) {
        QZ_WARN(DEBUG_IM, "Failed to store conversation %llu: %d(%s).", (unsigned long long)c->id, rc,
                sqlite3_errstr(rc));
        QZ_WARN(DEBUG_IM, "Failed to store conversation %llu, err = %p{error}", (unsigned long long)c->id, &err);
        return err;
      }
      if (!store_members(connection, c)) {
        QZ_WARN(DEBUG_IM, "Failed to store conversation %llu, err = %p{error}", (unsigned long long)c->id, &err);
        return err;
      }
      sqlite3_reset(stmt);
    }
    return ERROR_SUCCESS;
  }
  void finish(error_code code) override { completion(code, user_data, &conversations); }

 private:
  static bool store_members(datastore *connection, const im_conversation *c) {
    sqlite3_stmt *stmt = connection->prepare_statement("member-insert");
    if (!stmt) return false;
    for (auto *m = static_cast<const im_member *>(dlist_head(&c->members)); m;
         m = static_cast<const im_member *>(dlist_next_i(m))) {
      if (m->stored && !m->dirty) continue;
      error_code err = datastore_im_store_member(stmt, m, c->id, false);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_IM, "Failed to store member %llu/%u, err = %p{error}", (unsigned long long)c->id,
                m->member_index, &err);
        return false;
      }
      sqlite3_reset(stmt);
    }
    return true;
  }

  dlist conversations;
  void *user_data;
  im_store_list_fn completion;
};

class load_conversation : public datastore_op {
 public:
  load_conversation(uint64_t id, void *user_data, im_store_conversation_fn completion)
      : user_data(user_data), completion(completion) {
    result.conversation_id = id;
    result.conversation = nullptr;
    dlist_init(&result.messages);
    dlist_init(&result.contacts);
  }
  std::string name() const override { return "load_conversation(" + std::to_string(result.conversation_id) + ")"; }
  error_code exec(datastore *connection) override {
    error_code err = read_row(connection);
    if (err == ERROR_SUCCESS) err = datastore_im_load_members(connection, result.conversation_id, false,
                                                              &result.conversation->members);
    if (err == ERROR_SUCCESS) err = read_messages(connection);
    if (err == ERROR_SUCCESS) err = read_contacts(connection);
    return err;
  }
  void finish(error_code code) override { completion(code, user_data, &result); }

 private:
  error_code read_row(datastore *connection) {
    sqlite3_stmt *stmt = connection->prepare_statement("conversation-select");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)result.conversation_id);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ERROR_NOT_FOUND;
    if (rc != SQLITE_ROW) return ERROR_UNKNOWN;
    if (sqlite3_column_type(stmt, C_KEY) != SQLITE_BLOB ||
        sqlite3_column_bytes(stmt, C_KEY) != (int)IM_ENCRYPTION_KEY_SIZE) {
      // Without its key no message of it can be read or sent: let the
      // service send the conversation again.
      QZ_WARN(DEBUG_IM, "Stored conversation %llu has no 16-byte key: treated as not stored",
              (unsigned long long)result.conversation_id);
      return ERROR_NOT_FOUND;
    }
    result.conversation = zeroed<im_conversation>();
    if (!result.conversation) return ERROR_OUT_OF_MEMORY;
    dlist_init(&result.conversation->members);
    return read_conversation(stmt, result.conversation) ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
  }

  error_code read_messages(datastore *connection) {
    sqlite3_stmt *stmt = connection->prepare_statement("message-select-recent");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)result.conversation_id);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto *m = zeroed<im_message>();
      if (!m) return ERROR_OUT_OF_MEMORY;
      m->stored = 1;
      // Highest index first: pushing at the front leaves them ascending.
      dlist_push_front_i(&result.messages, m);
      error_code err = datastore_im_populate_message(stmt, m);
      if (err != ERROR_SUCCESS) return err;
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }

  error_code read_contacts(datastore *connection) {
    sqlite3_stmt *stmt = connection->prepare_statement("contacts-select");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)result.conversation_id);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      action_contact *contact = nullptr;
      error_code err = datastore_im_populate_contact(connection, stmt, result.conversation_id, &contact);
      if (contact) dlist_push_back_i(&result.contacts, contact);
      if (err != ERROR_SUCCESS) return err;
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }

  im_conversation_dto result;
  void *user_data;
  im_store_conversation_fn completion;
};

}  // namespace

error_code datastore_im_store_member(sqlite3_stmt *stmt, const im_member *m, uint64_t conversation_id, bool preview) {
  sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
  sqlite3_bind_int(stmt, 2, (int)m->member_index);
  bind_uid(stmt, 3, m->has_user_uid, m->user_uid, sizeof m->user_uid);
  bind_optional_text(stmt, 4, m->address);
  bind_optional_text(stmt, 5, m->display_address);
  bind_optional_text(stmt, 6, m->name);
  sqlite3_bind_int(stmt, 7, (int)m->avatar.type);
  sqlite3_bind_int(stmt, 8, (int)m->avatar.colour);
  bind_optional_text(stmt, 9, m->avatar.initials);
  // Presence and typing are of the moment, never of the stored record.
  sqlite3_bind_int(stmt, 10, 0);
  sqlite3_bind_int(stmt, 11, (int)m->cloud_read_index);
  sqlite3_bind_int(stmt, 12, (int)m->cloud_delivered_index);
  sqlite3_bind_int(stmt, 13, (int)m->read_index);
  sqlite3_bind_int64(stmt, 14, (int64_t)(m->flags & ~MEMBER_FLAG_TYPING));
  sqlite3_bind_int(stmt, 15, preview ? 1 : 0);
  return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

error_code datastore_im_load_members(datastore *connection, uint64_t conversation_id, bool preview, dlist *members) {
  sqlite3_stmt *stmt = connection->prepare_statement("member-select");
  if (!stmt) return ERROR_IO;
  sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
  sqlite3_bind_int(stmt, 2, preview ? 1 : 0);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto *m = zeroed<im_member>();
    if (!m) return ERROR_OUT_OF_MEMORY;
    dlist_push_back_i(members, m);
    if (!read_member(stmt, m)) return ERROR_OUT_OF_MEMORY;
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

}  // namespace qz::phone::datastore

using namespace qz::phone::datastore;

datastore_op_handle *datastore_im_store_conversations(dlist *conversations, void *user_data,
                                                      im_store_list_fn completion) {
  QZ_ASSERT(conversations);
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<store_conversations>(conversations, user_data, completion));
}

datastore_op_handle *datastore_im_load_conversation(uint64_t conversation_id, void *user_data,
                                                    im_store_conversation_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<load_conversation>(conversation_id, user_data, completion));
}
