// Contacts of conversation members and the search views (chat lists and
// recent calls) with the previews of their conversations.

#include <cstring>
#include <string>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/datastore/datastore.h"
#include "phone/im/im_store.h"
#include "phone/im/im_store_columns.h"

namespace qz::phone::datastore {

namespace {

enum : int {
  CT_CONVERSATION_ID, CT_MEMBER_INDEX, CT_UID, CT_DUOLOGUE, CT_EMAIL, CT_AVATAR_TYPE, CT_AVATAR_COLOUR,
  CT_AVATAR_INITIALS, CT_NAME,
};
enum : int { N_CONVERSATION_ID, N_MEMBER_INDEX, N_TYPE, N_LABEL, N_NUMBER, N_DISPLAY_NUMBER };
enum : int {
  CC_TYPE, CC_INDEX, CC_CONVERSATION_ID, CC_CONVERSATION_TYPE, CC_TITLE, CC_LAST_ACTIVITY, CC_AVATAR_TYPE,
  CC_AVATAR_COLOUR, CC_AVATAR_INITIALS, CC_HAS_PRESENCE, CC_UNREAD, CC_FLAGS, CC_MEMBER_FLAGS, CC_UID,
};
enum : int {
  RC_TYPE, RC_INDEX, RC_RECENT_ID, RC_DISPLAY_NAME, RC_UID, RC_START_TIME, RC_DURATION, RC_OUTCOME, RC_COUNT,
  RC_MEDIA_STATUS, RC_NUMBER, RC_NUMBER_TYPE, RC_NUMBER_DISPLAY, RC_AVATAR_TYPE, RC_AVATAR_COLOUR,
  RC_AVATAR_INITIALS,
};

action_contact *new_contact() {
  auto *c = static_cast<action_contact *>(small_alloc(sizeof(action_contact)));
  if (c) memset(c, 0, sizeof *c);
  return c;
}

void read_uid(sqlite3_stmt *stmt, int column, action_contact *c) {
  c->has_user_uid = column_fixed_blob(stmt, column, c->user_uid, sizeof c->user_uid);
}

// The avatar columns of a view entry: NULL type means none stored.
bool read_entry_avatar(sqlite3_stmt *stmt, int first, action_contact *c) {
  if (column_null(stmt, first)) return true;
  c->has_avatar = true;
  c->avatar.type = column_u32(stmt, first);
  c->avatar.colour = column_u32(stmt, first + 1);
  return column_text(stmt, first + 2, &c->avatar.initials);
}

// NULL without an avatar, bound explicitly: the recent-call statement keeps
// its bindings from one entry to the next.
void bind_entry_avatar(sqlite3_stmt *stmt, int first, const action_contact *c) {
  if (!c->has_avatar) {
    for (int i = 0; i < 3; i++) sqlite3_bind_null(stmt, first + i);
    return;
  }
  sqlite3_bind_int(stmt, first, (int)c->avatar.type);
  sqlite3_bind_int(stmt, first + 1, (int)c->avatar.colour);
  bind_optional_text(stmt, first + 2, c->avatar.initials);
}

error_code load_numbers(datastore *connection, uint64_t conversation_id, action_contact *c) {
  sqlite3_stmt *stmt = connection->prepare_statement("contact-numbers-select");
  if (!stmt) return ERROR_IO;
  sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
  sqlite3_bind_int(stmt, 2, (int)c->index);
  size_t slot = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (slot == CONTACT_NUMBERS) return ERROR_UNKNOWN;
    action_contact_number *n = &c->numbers[slot++];
    n->used = true;
    n->key = column_u32(stmt, N_TYPE);
    datastore_im_read_wide(stmt, N_LABEL, n->label, CONTACT_LABEL_LEN);
    datastore_im_read_wide(stmt, N_NUMBER, n->number, CONTACT_NAME_LEN);
    datastore_im_read_wide(stmt, N_DISPLAY_NUMBER, n->display_number, CONTACT_NAME_LEN);
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

class store_contact : public datastore_op {
 public:
  store_contact(uint64_t conversation_id, uint32_t member_index, action_contact *contact, void *user_data,
                im_store_contact_fn completion)
      : conversation_id(conversation_id),
        member_index(member_index),
        contact(contact),
        user_data(user_data),
        completion(completion) {}
  std::string name() const override { return "store_contact"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("contact-insert");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
    sqlite3_bind_int(stmt, 2, (int)member_index);
    bind_uid(stmt, 3, contact->has_user_uid, contact->user_uid, sizeof contact->user_uid);
    sqlite3_bind_int64(stmt, 4, (int64_t)contact->duologue_id);
    bind_optional_text(stmt, 5, contact->email);
    sqlite3_bind_int(stmt, 6, (int)contact->avatar.type);
    sqlite3_bind_int(stmt, 7, (int)contact->avatar.colour);
    bind_optional_text(stmt, 8, contact->avatar.initials);
    sqlite3_bind_text32(stmt, 9, contact->name);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      QZ_WARN(DEBUG_IM, "Failed to store contact %llu/ %u. %d(%s).", (unsigned long long)conversation_id,
              member_index, rc, sqlite3_errstr(rc));
      return ERROR_UNKNOWN;
    }
    stmt = connection->prepare_statement("contact-numbers-insert");
    if (!stmt) return ERROR_IO;
    for (const action_contact_number &n : contact->numbers) {
      if (!n.used) continue;
      sqlite3_bind_int64(stmt, 1, (int64_t)conversation_id);
      sqlite3_bind_int(stmt, 2, (int)member_index);
      sqlite3_bind_int(stmt, 3, (int)n.key);
      sqlite3_bind_text32(stmt, 4, n.label);
      sqlite3_bind_text32(stmt, 5, n.number);
      sqlite3_bind_text32(stmt, 6, n.display_number);
      if (!step_done(stmt)) return ERROR_UNKNOWN;
      sqlite3_reset(stmt);
    }
    return ERROR_SUCCESS;
  }
  void finish(error_code code) override { completion(code, user_data, contact); }

 private:
  uint64_t conversation_id;
  uint32_t member_index;
  action_contact *contact;
  void *user_data;
  im_store_contact_fn completion;
};

class store_search_view : public datastore_op {
 public:
  store_search_view(im_search_view *view, void *user_data, im_store_view_fn completion)
      : view(view), user_data(user_data), completion(completion) {}
  std::string name() const override { return "store_search_view(type=" + std::to_string(view->type) + ")"; }
  error_code exec(datastore *connection) override {
    bool recent = view->type == CONTACT_RECENT;
    sqlite3_stmt *stmt = connection->prepare_statement(recent ? "recent-contacts-clear" : "conversation-contacts-clear");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int(stmt, 1, (int)view->type);
    if (!step_done(stmt)) return ERROR_UNKNOWN;
    stmt = connection->prepare_statement("im-search-view-insert");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int(stmt, 1, (int)view->type);
    sqlite3_bind_int(stmt, 2, (int)view->total_entries);
    sqlite3_bind_int(stmt, 3, (int)view->badge_count);
    sqlite3_bind_int(stmt, 4, (int)view->clear_timestamp);
    if (!step_done(stmt)) return ERROR_UNKNOWN;
    return recent ? store_recent(connection) : store_conversations(connection);
  }
  void finish(error_code code) override { completion(code, user_data, view); }

 private:
  error_code store_recent(datastore *connection) {
    sqlite3_stmt *stmt = connection->prepare_statement("recent-contact-insert");
    if (!stmt) return ERROR_IO;
    for (auto *c = static_cast<const action_contact *>(dlist_head(&view->entries)); c;
         c = static_cast<const action_contact *>(dlist_next_i(c))) {
      sqlite3_bind_int(stmt, 1, (int)CONTACT_RECENT);
      sqlite3_bind_int(stmt, 2, (int)c->index);
      sqlite3_bind_int64(stmt, 3, c->id);
      sqlite3_bind_text32_replacing(stmt, 4, c->name);
      bind_uid(stmt, 5, c->has_user_uid, c->user_uid, sizeof c->user_uid);
      sqlite3_bind_int64(stmt, 6, c->call_time);
      sqlite3_bind_int64(stmt, 7, c->call_duration);
      sqlite3_bind_int64(stmt, 8, c->call_outcome);
      sqlite3_bind_int64(stmt, 9, c->call_count);
      sqlite3_bind_int64(stmt, 10, c->media_status);
      sqlite3_bind_text32_replacing(stmt, 11, c->numbers[0].number);
      sqlite3_bind_int64(stmt, 12, c->numbers[0].key);
      sqlite3_bind_text32(stmt, 13, c->numbers[0].display_number);
      bind_entry_avatar(stmt, 14, c);
      if (!step_done(stmt)) return ERROR_UNKNOWN;
      sqlite3_reset(stmt);
    }
    return ERROR_SUCCESS;
  }

  error_code store_conversations(datastore *connection) {
    for (auto *c = static_cast<const action_contact *>(dlist_head(&view->entries)); c;
         c = static_cast<const action_contact *>(dlist_next_i(c))) {
      // Taken again for every entry: the preview's message and members use
      // other statements in between.
      sqlite3_stmt *stmt = connection->prepare_statement("conversation-contact-insert");
      if (!stmt) return ERROR_IO;
      sqlite3_bind_int(stmt, 1, (int)view->type);
      sqlite3_bind_int(stmt, 2, (int)c->index);
      sqlite3_bind_int64(stmt, 3, (int64_t)c->conversation_id);
      sqlite3_bind_int64(stmt, 4, c->conversation_type);
      sqlite3_bind_text32_replacing(stmt, 5, c->name);
      sqlite3_bind_int(stmt, 6, (int)(uint32_t)c->last_activity);
      bind_entry_avatar(stmt, 7, c);
      sqlite3_bind_int(stmt, 10, 0);
      sqlite3_bind_int64(stmt, 11, c->unread);
      sqlite3_bind_int64(stmt, 12, c->conversation_flags);
      sqlite3_bind_int64(stmt, 13, c->member_flags);
      bind_uid(stmt, 14, c->has_user_uid, c->user_uid, sizeof c->user_uid);
      if (!step_done(stmt)) return ERROR_UNKNOWN;
      error_code err = store_preview(connection, c);
      if (err != ERROR_SUCCESS) return err;
    }
    return ERROR_SUCCESS;
  }

  static error_code store_preview(datastore *connection, const action_contact *c) {
    for (const char *name : {"member-preview-delete", "message-preview-delete"}) {
      sqlite3_stmt *stmt = connection->prepare_statement(name);
      if (!stmt) return ERROR_IO;
      sqlite3_bind_int64(stmt, 1, (int64_t)c->conversation_id);
      if (!step_done(stmt)) return ERROR_UNKNOWN;
    }
    const im_message_preview *preview = c->preview;
    if (!preview) return ERROR_SUCCESS;
    if (preview->message &&
        datastore_im_store_message(connection, preview->message, c->conversation_id, true) != ERROR_SUCCESS)
      return ERROR_UNKNOWN;
    sqlite3_stmt *member_insert = connection->prepare_statement("member-insert");
    if (!member_insert) return ERROR_IO;
    for (uint32_t i = 0; i < preview->member_count; i++) {
      if (!preview->members[i]) continue;
      if (datastore_im_store_member(member_insert, preview->members[i], c->conversation_id, true) != ERROR_SUCCESS)
        return ERROR_UNKNOWN;
      sqlite3_reset(member_insert);
    }
    return ERROR_SUCCESS;
  }

  im_search_view *view;
  void *user_data;
  im_store_view_fn completion;
};

class load_search_view : public datastore_op {
 public:
  load_search_view(uint32_t type, void *user_data, im_store_view_fn completion)
      : type(type), user_data(user_data), completion(completion) {}
  std::string name() const override { return "load_search_view(type=" + std::to_string(type) + ")"; }
  error_code exec(datastore *connection) override {
    sqlite3_stmt *stmt = connection->prepare_statement("im-search-view-select");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int(stmt, 1, (int)type);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ERROR_NOT_FOUND;
    if (rc != SQLITE_ROW) return ERROR_UNKNOWN;
    view = static_cast<im_search_view *>(small_alloc(sizeof(im_search_view)));
    if (!view) return ERROR_OUT_OF_MEMORY;
    memset(view, 0, sizeof *view);
    dlist_init(&view->entries);
    dlist_init(&view->staging_views);
    dlist_init(&view->search_fetches);
    view->type = type;
    view->total_entries = column_u32(stmt, 1);
    view->badge_count = column_u32(stmt, 2);
    view->clear_timestamp = column_u32(stmt, 3);
    return type == CONTACT_RECENT ? load_recent(connection) : load_conversations(connection);
  }
  void finish(error_code code) override { completion(code, user_data, view); }

 private:
  // Each row of the entry statement becomes a new contact at the end of the
  // view, filled by `fill`.
  template <typename Fill>
  error_code load_entries(datastore *connection, const char *statement, Fill fill) {
    // The entry statement stays stepping while a preview is read with
    // others, so it is taken once and never reset in between.
    sqlite3_stmt *stmt = connection->prepare_statement(statement);
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int(stmt, 1, (int)type);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      action_contact *c = new_contact();
      if (!c) return ERROR_OUT_OF_MEMORY;
      dlist_push_back_i(&view->entries, c);
      error_code err = fill(stmt, c);
      if (err != ERROR_SUCCESS) return err;
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }

  error_code load_recent(datastore *connection) {
    return load_entries(connection, "recent-contacts-select", [](sqlite3_stmt *stmt, action_contact *c) {
      c->type = CONTACT_RECENT;
      c->index = column_u32(stmt, RC_INDEX);
      c->id = c->type_id = column_u32(stmt, RC_RECENT_ID);
      datastore_im_read_wide(stmt, RC_DISPLAY_NAME, c->name, CONTACT_NAME_LEN);
      read_uid(stmt, RC_UID, c);
      c->call_time = column_u32(stmt, RC_START_TIME);
      c->call_duration = column_u32(stmt, RC_DURATION);
      c->call_outcome = column_u32(stmt, RC_OUTCOME);
      c->call_count = column_u32(stmt, RC_COUNT);
      c->media_status = column_u32(stmt, RC_MEDIA_STATUS);
      datastore_im_read_wide(stmt, RC_NUMBER, c->numbers[0].number, CONTACT_NAME_LEN);
      c->numbers[0].key = column_u32(stmt, RC_NUMBER_TYPE);
      datastore_im_read_wide(stmt, RC_NUMBER_DISPLAY, c->numbers[0].display_number, CONTACT_NAME_LEN);
      return read_entry_avatar(stmt, RC_AVATAR_TYPE, c) ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
    });
  }

  error_code load_conversations(datastore *connection) {
    return load_entries(connection, "conversation-contacts-select", [connection](sqlite3_stmt *stmt, action_contact *c) {
      c->type = CONTACT_IM_CONVERSATION;
      c->index = column_u32(stmt, CC_INDEX);
      c->conversation_id = (uint64_t)column_i64(stmt, CC_CONVERSATION_ID);
      c->conversation_type = column_u32(stmt, CC_CONVERSATION_TYPE);
      datastore_im_read_wide(stmt, CC_TITLE, c->name, CONTACT_NAME_LEN);
      c->last_activity = (uint64_t)(int64_t)sqlite3_column_int(stmt, CC_LAST_ACTIVITY);
      c->unread = column_u32(stmt, CC_UNREAD);
      c->conversation_flags = column_u32(stmt, CC_FLAGS);
      c->member_flags = column_u32(stmt, CC_MEMBER_FLAGS);
      read_uid(stmt, CC_UID, c);
      if (!read_entry_avatar(stmt, CC_AVATAR_TYPE, c)) return ERROR_OUT_OF_MEMORY;
      return load_preview(connection, c);
    });
  }

  static error_code load_preview(datastore *connection, action_contact *c) {
    sqlite3_stmt *stmt = connection->prepare_statement("message-preview-select");
    if (!stmt) return ERROR_IO;
    sqlite3_bind_int64(stmt, 1, (int64_t)c->conversation_id);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return ERROR_UNKNOWN;
    auto *preview = static_cast<im_message_preview *>(small_alloc(sizeof(im_message_preview)));
    if (!preview) return ERROR_OUT_OF_MEMORY;
    memset(preview, 0, sizeof *preview);
    c->preview = preview;
    auto *message = static_cast<im_message *>(small_alloc(sizeof(im_message)));
    if (!message) return ERROR_OUT_OF_MEMORY;
    memset(message, 0, sizeof *message);
    preview->message = message;
    error_code err = datastore_im_populate_message(stmt, message);
    if (err != ERROR_SUCCESS) return err;
    dlist members;
    dlist_init(&members);
    err = datastore_im_load_members(connection, c->conversation_id, true, &members);
    uint64_t count = dlist_size(&members);
    if (count) preview->members = static_cast<im_member **>(small_alloc(count * sizeof(im_member *)));
    while (auto *m = static_cast<im_member *>(dlist_pop_front(&members))) {
      if (preview->members)
        preview->members[preview->member_count++] = m;
      else
        im_member_free(m);
    }
    if (count && !preview->members && err == ERROR_SUCCESS) err = ERROR_OUT_OF_MEMORY;
    return err;
  }

  uint32_t type;
  im_search_view *view = nullptr;
  void *user_data;
  im_store_view_fn completion;
};

}  // namespace

void datastore_im_read_wide(sqlite3_stmt *stmt, int column, qz_wchar *out, size_t capacity) {
  memset(out, 0, capacity * sizeof(qz_wchar));
  int kind = sqlite3_column_type(stmt, column);
  if (kind == SQLITE_NULL) return;
  if (kind == SQLITE_BLOB) {
    // Never written by this store: raw characters, within the field.
    const void *blob = sqlite3_column_blob(stmt, column);
    size_t length = (size_t)sqlite3_column_bytes(stmt, column);
    size_t room = (capacity - 1) * sizeof(qz_wchar);
    if (blob) memcpy(out, blob, length < room ? length : room);
  } else {
    const char *text = (const char *)sqlite3_column_text(stmt, column);
    if (text) qz_mbstowcs(out, text, capacity);
  }
  out[capacity - 1] = 0;
}

error_code datastore_im_populate_contact(datastore *connection, sqlite3_stmt *stmt, uint64_t conversation_id,
                                         action_contact **out) {
  *out = new_contact();
  action_contact *c = *out;
  if (!c) return ERROR_OUT_OF_MEMORY;
  c->type = CONTACT_GLOBAL;
  c->detailed = true;
  c->has_duologue = true;
  c->duologue_id = conversation_id;
  c->index = column_u32(stmt, CT_MEMBER_INDEX);
  read_uid(stmt, CT_UID, c);
  c->avatar.type = column_u32(stmt, CT_AVATAR_TYPE);
  c->avatar.colour = column_u32(stmt, CT_AVATAR_COLOUR);
  datastore_im_read_wide(stmt, CT_NAME, c->name, CONTACT_NAME_LEN);
  if (!column_text(stmt, CT_EMAIL, &c->email) || !column_text(stmt, CT_AVATAR_INITIALS, &c->avatar.initials))
    return ERROR_OUT_OF_MEMORY;
  return load_numbers(connection, conversation_id, c);
}

void datastore_im_free_contact(action_contact *contact) {
  if (!contact) return;
  small_free(contact->email);
  small_free(contact->avatar.initials);
  small_free(contact->description);
  small_free(contact->rendered);
  if (im_message_preview *preview = contact->preview) {
    for (uint32_t i = 0; i < preview->member_count; i++) im_member_free(preview->members[i]);
    small_free(preview->members);
    im_message_free(preview->message);
    small_free(preview);
  }
  small_free(contact);
}

void datastore_im_free_search_view(im_search_view *view) {
  if (!view) return;
  while (auto *c = static_cast<action_contact *>(dlist_pop_front(&view->entries))) datastore_im_free_contact(c);
  small_free(view);
}

}  // namespace qz::phone::datastore

using namespace qz::phone::datastore;

datastore_op_handle *datastore_im_store_contact(uint64_t conversation_id, uint32_t member_index,
                                                action_contact *contact, void *user_data,
                                                im_store_contact_fn completion) {
  QZ_ASSERT(contact);
  QZ_ASSERT(completion);
  return datastore_make_handle(
      std::make_shared<store_contact>(conversation_id, member_index, contact, user_data, completion));
}

datastore_op_handle *datastore_im_store_search_view(im_search_view *view, void *user_data,
                                                    im_store_view_fn completion) {
  QZ_ASSERT(view);
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<store_search_view>(view, user_data, completion));
}

datastore_op_handle *datastore_im_load_search_view(uint32_t type, void *user_data, im_store_view_fn completion) {
  QZ_ASSERT(completion);
  return datastore_make_handle(std::make_shared<load_search_view>(type, user_data, completion));
}
