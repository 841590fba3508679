// The small state of messaging that outlives a run: queued actions, the
// account snapshot (endpoint row) and custom avatar versions.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/datastore/datastore.h"
#include "phone/im/im_store.h"
#include "phone/im/im_store_columns.h"

namespace qz::phone::datastore {

namespace {

enum : int {
  E_UID, E_DISPLAY_NAME, E_AVATAR_TYPE, E_AVATAR_COLOR, E_AVATAR_INITIALS, E_NUMBER, E_CAPABILITIES, E_ORG_NAME,
  E_PLAN_NAME, E_LIMIT_SELF, E_LIMIT_ORG, E_USED_SELF, E_USED_ORG, E_MAX_FILE_SIZE, E_DND_END, E_EVSIP_MAJOR,
  E_EVSIP_MINOR,
};
enum : int { AV_KEY_TYPE, AV_UID, AV_CONVERSATION_ID, AV_CHANGE_SEQUENCE, AV_TYPE };

// A text column into a fixed UTF-8 field, cut to fit.
void read_fixed_text(sqlite3_stmt *stmt, int column, char *out, size_t size) {
  const char *text = (const char *)sqlite3_column_text(stmt, column);
  snprintf(out, size, "%s", text ? text : "");
}

class store_action : public datastore_op {
 public:
  store_action(const im_action_dto &action, void *user_data, im_store_done_fn completion)
      : action(action), user_data(user_data), completion(completion) {
    this->action.link = {};
  }
  std::string name() const override {
    return "store_action(id=" + std::to_string(action.id) + ", type=" + std::to_string(action.type) + ")";
  }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("action-queue-insert");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, action.id);
    sqlite3_bind_int(stmt, 2, action.type);
    sqlite3_bind_int64(stmt, 3, (int64_t)action.conversation_id);
    sqlite3_bind_int64(stmt, 4, action.message_index);
    return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override { completion(code, user_data); }

 private:
  im_action_dto action;
  void *user_data;
  im_store_done_fn completion;
};

class load_actions : public datastore_op {
 public:
  load_actions(void *user_data, im_store_list_fn completion) : user_data(user_data), completion(completion) {
    dlist_init(&actions);
  }
  std::string name() const override { return "load_actions"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("action-queue-select");
    if (!stmt) return ERROR_IO;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto *a = static_cast<im_action_dto *>(small_alloc(sizeof(im_action_dto)));
      if (!a) return ERROR_OUT_OF_MEMORY;
      memset(a, 0, sizeof *a);
      a->id = column_u32(stmt, 0);
      a->type = sqlite3_column_int(stmt, 1);
      a->conversation_id = (uint64_t)column_i64(stmt, 2);
      a->message_index = column_u32(stmt, 3);
      dlist_push_back_i(&actions, a);
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override { completion(code, user_data, &actions); }

 private:
  dlist actions;
  void *user_data;
  im_store_list_fn completion;
};

class delete_action : public datastore_op {
 public:
  delete_action(uint32_t id, void *user_data, im_store_done_fn completion)
      : action_id(id), user_data(user_data), completion(completion) {}
  std::string name() const override { return "delete_action(id=" + std::to_string(action_id) + ")"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("action-queue-delete");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, action_id);
    return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override {
    if (completion) completion(code, user_data);
  }

 private:
  uint32_t action_id;
  void *user_data;
  im_store_done_fn completion;
};

class store_endpoint : public datastore_op {
 public:
  store_endpoint(const im_endpoint_dto &endpoint, void *user_data, im_store_done_fn completion)
      : endpoint(endpoint), user_data(user_data), completion(completion) {
    // The copy carries no contact: only load_endpoint fills one.
    this->endpoint.self_contact = nullptr;
  }
  std::string name() const override { return "store_endpoint"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("endpoint-delete");
    if (!stmt || !step_done(stmt)) return stmt ? ERROR_UNKNOWN : ERROR_IO;
    stmt = connection->prepare_statement("endpoint-insert");
    if (!stmt) return ERROR_IO;
    const im_endpoint_dto &e = endpoint;
    bind_uid(stmt, 1, e.has_user_uid, e.user_uid, sizeof e.user_uid);
    sqlite3_bind_text32(stmt, 2, e.user_display_name);
    if (e.has_avatar) {
      sqlite3_bind_int(stmt, 3, 0);
      sqlite3_bind_int64(stmt, 4, e.avatar_colour);
      sqlite3_bind_text32(stmt, 5, e.avatar_initials);
    }
    sqlite3_bind_text32(stmt, 6, e.number);
    sqlite3_bind_int64(stmt, 7, e.capabilities);
    if (e.has_org) bind_fixed_text(stmt, 8, e.org_name);
    if (e.has_plan) {
      bind_fixed_text(stmt, 9, e.plan_name);
      sqlite3_bind_int64(stmt, 10, e.storage_limit_self);
      sqlite3_bind_int64(stmt, 11, e.storage_limit_org);
      sqlite3_bind_int64(stmt, 12, e.storage_used_self);
      sqlite3_bind_int64(stmt, 13, e.storage_used_org);
      sqlite3_bind_int64(stmt, 14, e.max_file_size);
    }
    sqlite3_bind_int64(stmt, 15, e.dnd_end_time);
    sqlite3_bind_int64(stmt, 16, e.evsip_major);
    sqlite3_bind_int64(stmt, 17, e.evsip_minor);
    return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override {
    if (completion) completion(code, user_data);
  }

 private:
  // The field may lack its terminator: never more than its size.
  static void bind_fixed_text(sqlite3_stmt *stmt, int index, const char *field) {
    sqlite3_bind_text(stmt, index, field, (int)strnlen(field, IM_STORE_TEXT_BYTES), SQLITE_TRANSIENT);
  }

  im_endpoint_dto endpoint;
  void *user_data;
  im_store_done_fn completion;
};

class load_endpoint : public datastore_op {
 public:
  load_endpoint(void *user_data, im_store_endpoint_fn completion) : user_data(user_data), completion(completion) {
    memset(&endpoint, 0, sizeof endpoint);
  }
  std::string name() const override { return "load_endpoint"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("endpoint-select");
    if (!stmt) return ERROR_IO;
    if (sqlite3_step(stmt) != SQLITE_ROW) return ERROR_NOT_FOUND;
    im_endpoint_dto &e = endpoint;
    e.has_user_uid = column_fixed_blob(stmt, E_UID, e.user_uid, sizeof e.user_uid);
    datastore_im_read_wide(stmt, E_DISPLAY_NAME, e.user_display_name, CONTACT_NAME_LEN);
    if (!column_null(stmt, E_AVATAR_TYPE)) {
      e.has_avatar = 1;
      e.avatar_colour = column_u32(stmt, E_AVATAR_COLOR);
      datastore_im_read_wide(stmt, E_AVATAR_INITIALS, e.avatar_initials, CONTACT_NAME_LEN);
    }
    datastore_im_read_wide(stmt, E_NUMBER, e.number, CONTACT_NAME_LEN);
    e.capabilities = column_u32(stmt, E_CAPABILITIES);
    if (!column_null(stmt, E_ORG_NAME)) {
      e.has_org = 1;
      read_fixed_text(stmt, E_ORG_NAME, e.org_name, sizeof e.org_name);
    }
    if (!column_null(stmt, E_PLAN_NAME)) {
      e.has_plan = 1;
      read_fixed_text(stmt, E_PLAN_NAME, e.plan_name, sizeof e.plan_name);
      e.storage_limit_self = column_i64(stmt, E_LIMIT_SELF);
      e.storage_limit_org = column_i64(stmt, E_LIMIT_ORG);
      e.storage_used_self = column_i64(stmt, E_USED_SELF);
      e.storage_used_org = column_i64(stmt, E_USED_ORG);
      e.max_file_size = column_i64(stmt, E_MAX_FILE_SIZE);
    }
    e.dnd_end_time = column_i64(stmt, E_DND_END);
    e.evsip_major = column_u32(stmt, E_EVSIP_MAJOR);
    e.evsip_minor = column_u32(stmt, E_EVSIP_MINOR);
    return load_self_contact(connection);
  }
  void finish(error_code code) override { completion(code, user_data, &endpoint); }

 private:
  error_code load_self_contact(datastore *connection) {
    sqlite3_stmt *stmt = connection->prepare_statement("contact-select");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, -1);
    sqlite3_bind_int(stmt, 2, -1);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return ERROR_SUCCESS;
    return datastore_im_populate_contact(connection, stmt, (uint64_t)-1, &endpoint.self_contact);
  }

  im_endpoint_dto endpoint;
  void *user_data;
  im_store_endpoint_fn completion;
};

class store_avatar : public datastore_op {
 public:
  store_avatar(im_avatar_dto *avatar, void *user_data, im_store_done_fn completion)
      : avatar(avatar), user_data(user_data), completion(completion) {}
  ~store_avatar() override { free(avatar); }
  std::string name() const override { return "store_avatar"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("avatar-insert");
    if (!stmt) return ERROR_IO;
    static const uint8_t zero = 0;
    const im_avatar_key &key = avatar->key;
    sqlite3_bind_int64(stmt, 1, key.kind);
    if (key.kind == IM_AVATAR_KEY_USER) {
      sqlite3_bind_blob(stmt, 2, key.user_uid, sizeof key.user_uid, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, 0);
    } else {
      QZ_ASSERT(key.kind == IM_AVATAR_KEY_CONVERSATION);
      sqlite3_bind_blob(stmt, 2, &zero, 1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 3, (int64_t)key.conversation_id);
    }
    sqlite3_bind_int64(stmt, 4, avatar->change_sequence);
    sqlite3_bind_int64(stmt, 5, avatar->type);
    return step_done(stmt) ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override {
    if (completion) completion(code, user_data);
  }

 private:
  im_avatar_dto *avatar;
  void *user_data;
  im_store_done_fn completion;
};

class load_avatars : public datastore_op {
 public:
  load_avatars(void *user_data, im_store_list_fn completion) : user_data(user_data), completion(completion) {
    dlist_init(&avatars);
  }
  std::string name() const override { return "load_avatars"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("avatar-select");
    if (!stmt) return ERROR_IO;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto *a = static_cast<im_avatar_dto *>(calloc(1, sizeof(im_avatar_dto)));
      if (!a) return ERROR_OUT_OF_MEMORY;
      if (!read_row(stmt, a)) {
        free(a);
        continue;
      }
      dlist_push_back_i(&avatars, a);
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  void finish(error_code code) override { completion(code, user_data, &avatars); }

 private:
  // The file is outside input: a row of an unknown kind or with a uid of
  // another length is skipped, not trusted.
  static bool read_row(sqlite3_stmt *stmt, im_avatar_dto *a) {
    a->key.kind = column_u32(stmt, AV_KEY_TYPE);
    if (a->key.kind == IM_AVATAR_KEY_CONVERSATION) {
      a->key.conversation_id = (uint64_t)column_i64(stmt, AV_CONVERSATION_ID);
    } else if (a->key.kind == IM_AVATAR_KEY_USER) {
      if (!column_fixed_blob(stmt, AV_UID, a->key.user_uid, sizeof a->key.user_uid)) {
        QZ_WARN(DEBUG_IM, "Skipping a stored user avatar whose uid is %d bytes, not 15",
                sqlite3_column_bytes(stmt, AV_UID));
        return false;
      }
    } else {
      QZ_WARN(DEBUG_IM, "Skipping a stored avatar of unknown key type %u", a->key.kind);
      return false;
    }
    a->change_sequence = column_u32(stmt, AV_CHANGE_SEQUENCE);
    a->type = column_u32(stmt, AV_TYPE);
    return true;
  }

  dlist avatars;
  void *user_data;
  im_store_list_fn completion;
};

}  // namespace

}  // namespace qz::phone::datastore

using namespace qz::phone::datastore;

datastore_op_handle *datastore_im_store_action(const im_action_dto *action, void *user_data,
                                               im_store_done_fn completion) {
  QZ_ASSERT(action);
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<store_action>(*action, user_data, completion));
}

datastore_op_handle *datastore_im_load_actions(void *user_data, im_store_list_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<load_actions>(user_data, completion));
}

datastore_op_handle *datastore_im_delete_action(uint32_t id, void *user_data, im_store_done_fn completion) {
  return datastore_make_handle(std::make_shared<delete_action>(id, user_data, completion));
}

datastore_op_handle *datastore_im_store_endpoint(const im_endpoint_dto *endpoint, void *user_data,
                                                 im_store_done_fn completion) {
  QZ_ASSERT(endpoint);
  return datastore_make_handle(std::make_shared<store_endpoint>(*endpoint, user_data, completion));
}

datastore_op_handle *datastore_im_load_endpoint(void *user_data, im_store_endpoint_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<load_endpoint>(user_data, completion));
}

datastore_op_handle *datastore_im_store_avatar(im_avatar_dto *avatar, void *user_data, im_store_done_fn completion) {
  QZ_ASSERT(avatar);
  return datastore_make_handle(std::make_shared<store_avatar>(avatar, user_data, completion));
}

datastore_op_handle *datastore_im_load_avatars(void *user_data, im_store_list_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<load_avatars>(user_data, completion));
}
