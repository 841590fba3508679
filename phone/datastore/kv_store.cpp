/*
 * Keeps typed values under text keys in tables of one SQLite connection. Table names are written
 * into the SQL text, because SQLite cannot bind an identifier, so they are checked before they
 * reach a statement. Calls for one key borrow a kept statement through cached_statement(), bind,
 * step and hand it back with release(), copying out what they need first. Calls on a whole table
 * prepare a statement of their own and finalize it. The kept statements belong to the store and
 * have to be finalized before its connection is closed.
 */
#include "phone/datastore/kv_store.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/sqlite/sqlite_helper.h"

// Holds the table the functions without a table argument use. The extern declaration in the header
// gives this const external linkage.
const char *const KV_DEFAULT_TABLE = "kv_data";

namespace {

// The key alone is unique, not the pair of key and type, so a key holds one value of one type.
// insert() relies on this to notice a type clash.
const char *const CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS %s ( key TEXT NOT NULL, type INT NOT NULL, value BLOB, UNIQUE(key));";

// Prepares a statement built from a table name. An invalid name, or a text
// that would not fit, gives 2; a statement SQLite refuses gives
// `prepare_error`.
error_code prepare(kv_store *store, const char *table, const char *format, error_code prepare_error,
                   sqlite3_stmt **stmt) {
  *stmt = nullptr;
  if (!kv_store_table_name_valid(table)) return ERROR_INVALID_ARGUMENT;
  char sql[SQLITE_STATEMENT_SIZE];
  if (!sqlite_format_statement(sql, format, table)) return ERROR_INVALID_ARGUMENT;
  if (sqlite3_prepare_v2(store->db, sql, -1, stmt, nullptr) != SQLITE_OK) {
    // A failed prepare leaves the pointer null, and finalizing null does nothing.
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return prepare_error;
  }
  return ERROR_SUCCESS;
}

// Indexed by the KV_STATEMENT_ constants, so the order must match them. UPDATE and INSERT number
// their parameters alike (key 1, type 2, value 3), which lets bind_value() serve both. SELECT must
// keep value directly after type, as column_value() reads it there.
const char *const STATEMENT_FORMATS[KV_STATEMENT_KINDS] = {
    "UPDATE %s SET value = ?3 WHERE key = ?1 and type = ?2;",
    "INSERT INTO %s ( key, type, value) values (?1, ?2, ?3);",
    "SELECT type, value FROM %s WHERE key = ?1;",
    "DELETE FROM %s WHERE key = ?1;",
};

// Finalizes the slot's statements, frees the name it owns and leaves it free for reuse. It also
// runs on slots that are already free, which is why the pointers are set back to null.
void forget_table(kv_cached_table *entry) {
  for (sqlite3_stmt *&stmt : entry->statements) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  small_free(entry->name);
  entry->name = nullptr;
}

// Must run before the connection is closed, since sqlite3_close refuses a connection that still
// has prepared statements.
void forget_tables(kv_store *store) {
  for (kv_cached_table &entry : store->cached) forget_table(&entry);
}

// The table's kept statement of this kind, prepared on first use; the
// caller hands it back with release() once it is done with it.
error_code cached_statement(kv_store *store, const char *table, int32_t kind, error_code prepare_error,
                            sqlite3_stmt **stmt) {
  *stmt = nullptr;
  kv_cached_table *entry = nullptr;
  // At most one slot can match, because a name is added only after this search has missed.
  for (kv_cached_table &candidate : store->cached)
    if (candidate.name && strcmp(candidate.name, table) == 0) entry = &candidate;
  if (!entry) {
    // Only a valid name is ever kept, so a kept one needs no check.
    if (!kv_store_table_name_valid(table)) return ERROR_INVALID_ARGUMENT;
    size_t length = strlen(table);
    // Copied before a slot is given up, so running out of memory leaves the cache as it was. The
    // slot needs its own copy because the caller's string may not outlive the call.
    auto *name = (char *)small_alloc(length + 1);
    if (!name) return ERROR_OUT_OF_MEMORY;
    memcpy(name, table, length + 1);
    // Slots are taken in turn, whatever their last use: the first four new tables fill slots 0 to
    // 3, and the fifth takes 4 % 4 = 0 and drops the first. The evicted statements must not be in
    // use, so callers release one before asking for another.
    entry = &store->cached[store->next_evicted++ % KV_CACHED_TABLES];
    forget_table(entry);
    entry->name = name;
  }
  // If preparing fails, the slot keeps the name with a null statement, and the next call simply
  // tries again.
  if (!entry->statements[kind]) {
    error_code err = prepare(store, table, STATEMENT_FORMATS[kind], prepare_error, &entry->statements[kind]);
    if (err != ERROR_SUCCESS) return err;
  }
  *stmt = entry->statements[kind];
  return ERROR_SUCCESS;
}

// Resetting ends any read the statement holds, as finalizing did.
void release(sqlite3_stmt *stmt) {
  // Bindings survive a reset, so they are cleared separately; otherwise the copied key and value
  // would stay in memory until the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// Runs a statement that returns no rows: only "done" is success.
error_code step_done(sqlite3_stmt *stmt) {
  // Takes over the statement and finalizes it whatever the result, so the caller must not touch it
  // afterwards.
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO;
}

// Uses a one-off statement, which takes no cache slot. A bad name gives ERROR_INVALID_ARGUMENT,
// any other failure ERROR_IO.
error_code exec_table(kv_store *store, const char *table, const char *format) {
  sqlite3_stmt *stmt;
  error_code err = prepare(store, table, format, ERROR_IO, &stmt);
  return err != ERROR_SUCCESS ? err : step_done(stmt);
}

// Fills parameters 2 and 3 only; the caller binds the key as parameter 1.
void bind_value(sqlite3_stmt *stmt, const kv_store_value *value) {
  sqlite3_bind_int(stmt, 2, value->type);
  switch (value->type) {
    case KV_TYPE_INT: sqlite3_bind_int64(stmt, 3, value->integer); break;
    // The length -1 makes SQLite read up to the NUL, so value->length plays no part for text.
    case KV_TYPE_TEXT: sqlite3_bind_text(stmt, 3, (const char *)value->data, -1, SQLITE_TRANSIENT); break;
    default:
      // A null pointer would bind NULL; an empty blob is still a blob.
      sqlite3_bind_blob(stmt, 3, value->data ? value->data : "", (int)value->length, SQLITE_TRANSIENT);
      break;
  }
}

// Tries the update first and inserts only if no row matched. With "a" stored as integer 5, writing
// integer 7 changes one row and ends there. Writing text to "a" matches no row, because the type
// differs, and the insert then breaks UNIQUE(key). A table that does not exist gives
// ERROR_INVALID_ARGUMENT here, while reads and removals give ERROR_IO.
error_code insert(kv_store *store, const char *table, const char *key, const kv_store_value *value) {
  sqlite3_stmt *stmt;
  error_code err = cached_statement(store, table, KV_STATEMENT_UPDATE, ERROR_INVALID_ARGUMENT, &stmt);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
  bind_value(stmt, value);
  int rc = sqlite3_step(stmt);
  release(stmt);
  // Only a finished update that changed nothing means "not there yet".
  if (rc != SQLITE_DONE) return ERROR_IO;
  // SQLite counts a matched row as changed even if the new value equals the old one, so rewriting
  // the same value also ends here.
  if (sqlite3_changes(store->db) > 0) return ERROR_SUCCESS;
  err = cached_statement(store, table, KV_STATEMENT_INSERT, ERROR_INVALID_ARGUMENT, &stmt);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
  bind_value(stmt, value);
  rc = sqlite3_step(stmt);
  release(stmt);
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  // The key exists under another type. This is an extended result code, so the comparison relies
  // on the connection having extended codes switched on.
  return rc == SQLITE_CONSTRAINT_UNIQUE ? ERROR_WRONG_TYPE : ERROR_IO;
}

// Reads the value column of the current row into a record whose pointers
// live until the statement moves on.
void column_value(sqlite3_stmt *stmt, int type_column, kv_store_value *value) {
  // The stored type decides which field is filled. The value is read from the column right after
  // the type: 0 and 1 for select_key(), 1 and 2 for the enumeration.
  value->type = sqlite3_column_int(stmt, type_column);
  value->integer = 0;
  value->data = nullptr;
  value->length = 0;
  int column = type_column + 1;
  switch (value->type) {
    case KV_TYPE_INT: value->integer = sqlite3_column_int64(stmt, column); break;
    case KV_TYPE_TEXT: {
      // A NULL column gives no pointer, so it reads as empty text. The length stays 0 for text;
      // readers measure it with strlen.
      const unsigned char *text = sqlite3_column_text(stmt, column);
      value->data = text ? (const void *)text : "";
      break;
    }
    default:
      // The bytes are fetched before their count, since fetching may convert the value and the
      // count must describe the converted form.
      value->data = sqlite3_column_blob(stmt, column);
      value->length = (uint32_t)sqlite3_column_bytes(stmt, column);
      // SQLite gives no pointer for an empty blob.
      if (!value->data) value->data = "";
      break;
  }
}

// Selects the key; on success the statement stands on its row.
error_code select_key(kv_store *store, const char *table, const char *key, int32_t type, sqlite3_stmt **stmt,
                      kv_store_value *value) {
  // On success the caller owes a release(), and must copy what the value points to before that. On
  // failure the statement is already released and set to null.
  error_code err = cached_statement(store, table, KV_STATEMENT_SELECT, ERROR_IO, stmt);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_bind_text(*stmt, 1, key, -1, SQLITE_TRANSIENT);
  // One step is enough, as UNIQUE(key) allows at most one row.
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    column_value(*stmt, 0, value);
    err = value->type == type ? ERROR_SUCCESS : ERROR_WRONG_TYPE;
  } else {
    err = rc == SQLITE_DONE ? ERROR_NOT_FOUND : ERROR_IO;
  }
  if (err != ERROR_SUCCESS) {
    // After a type clash the value has been filled in, but its pointers end with this reset.
    release(*stmt);
    *stmt = nullptr;
  }
  return err;
}

// Returns a buffer from small_alloc that passes to the caller. Text "abc" has length 3 and extra
// 1, giving 4 bytes with a closing NUL; an empty blob has length 0 and extra 1, giving a single
// zero byte.
void *copy_bytes(const void *data, size_t length, size_t extra) {
  auto *out = (char *)small_alloc(length + extra);
  if (!out) return nullptr;
  if (length) memcpy(out, data, length);
  if (extra) out[length] = 0;
  return out;
}

// Creates the file and its default table in one transaction. If creating or committing the table
// fails, the transaction is ended before the connection is closed.
error_code make_file(kv_store *store, const path *file) {
  sqlite_transaction *tx;
  error_code err = sqlite_create(file, 0, &store->db, &tx);
  if (err != ERROR_SUCCESS) return err;
  char sql[SQLITE_STATEMENT_SIZE];
  sqlite_format_statement(sql, CREATE_TABLE, KV_DEFAULT_TABLE);
  int rc = sqlite3_exec(store->db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // Logged before the rollback, while sqlite3_errmsg still describes the failed statement.
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to exec create kv_data table: %d (%s)", rc,
           sqlite3_errmsg(store->db));
    err = ERROR_IO;
    sqlite_rollback_or_release(tx);
  } else {
    err = sqlite_commit_transaction(tx);
    if (err != ERROR_SUCCESS) {
      QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to commit kv_data table: %p{error}", &err);
      sqlite_rollback_or_release(tx);
    }
  }
  if (err != ERROR_SUCCESS) {
    sqlite_close(store->db);
    store->db = nullptr;
  }
  return err;
}

}  // namespace

// Accepts ASCII letters, digits and underscores, with no leading digit, because the name stands
// unquoted in the SQL. "_t1" passes; "1t", "a-b", an empty name and null do not. An SQL keyword
// such as "select" passes here and is refused when SQLite prepares the statement.
bool kv_store_table_name_valid(const char *table) {
  if (!table || !*table || (*table >= '0' && *table <= '9')) return false;
  for (const char *c = table; *c; c++) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (!ok) return false;
  }
  return true;
}

error_code kv_store_open(const path *file, int64_t version, kv_store **out) {
  *out = nullptr;
  auto *store = (kv_store *)small_alloc(sizeof(kv_store));
  if (!store) return ERROR_OUT_OF_MEMORY;
  // Zeroing marks the cache slots as free and starts the eviction counter at slot 0.
  memset(store, 0, sizeof *store);
  // The store keeps the path because kv_store_delete() needs it after the connection is closed.
  path_init_clone(&store->file, file);
  sqlite_open_verdict verdict;
  error_code err = sqlite_open_checked(file, version, &store->db, &verdict);
  if (err != ERROR_SUCCESS) {
    // A file we merely cannot reach now (busy, full, denied) keeps its data;
    // only a missing, foreign or broken one is made anew.
    char name[SQLITE_PATH_BYTES], aside[SQLITE_PATH_BYTES + 64];
    path_cstr(file, name, sizeof name);
    // What a damaged file still holds is kept aside for a person to read.
    int moved = verdict == SQLITE_OPEN_DAMAGED ? sqlite_file_set_aside(name, aside, sizeof aside) : 0;
    // Zero means either that the file was set aside or that no move was called for; otherwise it
    // is an errno value. A damaged file that stays in place is not replaced, so opening fails.
    if (moved) {
      QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_ERROR, "Keeping the damaged %s, which cannot be moved aside: %s", name,
             strerror(moved));
      err = ERROR_IO;
    } else if (verdict == SQLITE_OPEN_MISSING || verdict == SQLITE_OPEN_DAMAGED) {
      // This overwrites the error from opening, so a newly made file counts as a successful open
      // of an empty store.
      err = make_file(store, file);
    } else {
      QZ_LOG(DEBUG_KVSTORE, DEBUG_LEVEL_ERROR, "Keeping %s, which cannot be opened now: %p{error}", name, &err);
    }
  }
  if (err != ERROR_SUCCESS) {
    small_free(store);
    return err;
  }
  *out = store;
  return ERROR_SUCCESS;
}

error_code kv_store_close(kv_store *store) {
  if (!store) return ERROR_INVALID_ARGUMENT;
  forget_tables(store);
  sqlite_close(store->db);
  small_free(store);
  return ERROR_SUCCESS;
}

// Frees the store even if the file cannot be deleted, so the pointer is dead after either result.
error_code kv_store_delete(kv_store *store) {
  if (!store) return ERROR_INVALID_ARGUMENT;
  forget_tables(store);
  sqlite_close(store->db);
  char name[SQLITE_PATH_BYTES];
  // Runs after the close, and before the store that holds the path is freed.
  int e = sqlite_file_delete(path_cstr(&store->file, name, sizeof name));
  small_free(store);
  return e ? ERROR_IO : ERROR_SUCCESS;
}

error_code kv_store_create_table(kv_store *store, const char *table) {
  // Checked before the transaction begins, so a bad name starts none. Creating a table that
  // already exists succeeds and leaves its rows alone.
  if (!kv_store_table_name_valid(table)) return ERROR_INVALID_ARGUMENT;
  sqlite_transaction *tx;
  if (sqlite_begin_transaction(store->db, &tx) != ERROR_SUCCESS) return ERROR_IO;
  error_code err = exec_table(store, table, CREATE_TABLE);
  if (err == ERROR_SUCCESS) err = sqlite_commit_transaction(tx);
  // Reached after a failed commit as well as a failed create.
  if (err != ERROR_SUCCESS) sqlite_rollback_or_release(tx);
  return err;
}

error_code kv_store_delete_table(kv_store *store, const char *table) {
  // The default table may not be dropped, since the functions without a table argument use it
  // without creating it.
  if (!kv_store_table_name_valid(table) || strcmp(table, KV_DEFAULT_TABLE) == 0) return ERROR_INVALID_ARGUMENT;
  // Drops the kept statements along with the table. Otherwise a later insert would fail when
  // stepping, with ERROR_IO, rather than when preparing, with ERROR_INVALID_ARGUMENT.
  for (kv_cached_table &entry : store->cached)
    if (entry.name && strcmp(entry.name, table) == 0) forget_table(&entry);
  return exec_table(store, table, "DROP TABLE IF EXISTS %s;");
}

error_code kv_store_tbl_insert_int64(kv_store *store, const char *table, const char *key, int64_t value) {
  kv_store_value v = {KV_TYPE_INT, value, nullptr, 0};
  return insert(store, table, key, &v);
}

error_code kv_store_tbl_insert_text(kv_store *store, const char *table, const char *key, const char *text) {
  if (!text) return ERROR_INVALID_ARGUMENT;
  kv_store_value v = {KV_TYPE_TEXT, 0, text, 0};
  return insert(store, table, key, &v);
}

error_code kv_store_tbl_insert_blob(kv_store *store, const char *table, const char *key, const void *bytes,
                                    uint32_t length) {
  // Null with length 0 is accepted and stored as an empty blob.
  if (!bytes && length) return ERROR_INVALID_ARGUMENT;
  kv_store_value v = {KV_TYPE_BLOB, 0, bytes, length};
  return insert(store, table, key, &v);
}

// Leaves *value untouched on failure, including when the key holds another type.
error_code kv_store_tbl_get_int64(kv_store *store, const char *table, const char *key, int64_t *value) {
  sqlite3_stmt *stmt;
  kv_store_value v;
  error_code err = select_key(store, table, key, KV_TYPE_INT, &stmt, &v);
  if (err != ERROR_SUCCESS) return err;
  *value = v.integer;
  release(stmt);
  return ERROR_SUCCESS;
}

error_code kv_store_tbl_get_text(kv_store *store, const char *table, const char *key, char **text) {
  sqlite3_stmt *stmt;
  kv_store_value v;
  error_code err = select_key(store, table, key, KV_TYPE_TEXT, &stmt, &v);
  if (err != ERROR_SUCCESS) return err;
  *text = (char *)copy_bytes(v.data, strlen((const char *)v.data), 1);
  // Released only after the copy, because v.data points into the statement's current row.
  release(stmt);
  return *text ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

error_code kv_store_tbl_get_blob(kv_store *store, const char *table, const char *key, void **bytes,
                                 uint32_t *length) {
  sqlite3_stmt *stmt;
  kv_store_value v;
  error_code err = select_key(store, table, key, KV_TYPE_BLOB, &stmt, &v);
  if (err != ERROR_SUCCESS) return err;
  // At least one byte, so an empty blob still comes back as a valid buffer.
  *bytes = copy_bytes(v.data, v.length, v.length ? 0 : 1);
  *length = *bytes ? v.length : 0;
  release(stmt);
  return *bytes ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
}

error_code kv_store_tbl_remove(kv_store *store, const char *table, const char *key) {
  sqlite3_stmt *stmt;
  error_code err = cached_statement(store, table, KV_STATEMENT_DELETE, ERROR_IO, &stmt);
  if (err != ERROR_SUCCESS) return err;
  sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  release(stmt);
  // Removing a key that is not there also succeeds, as a DELETE that matches nothing still
  // finishes with SQLITE_DONE.
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_IO;
}

// Removes the rows but keeps the table, so its kept statements remain usable.
error_code kv_store_tbl_remove_all_from_table(kv_store *store, const char *table) {
  return exec_table(store, table, "DELETE FROM %s WHERE 1;");
}

error_code kv_store_tbl_enumerate(kv_store *store, const char *table, kv_store_enumerate_callback callback,
                                  void *argument) {
  sqlite3_stmt *stmt;
  // Prepared outside the cache, so a callback that uses the store for other keys or tables cannot
  // reset or evict the statement being stepped.
  error_code err = prepare(store, table, "SELECT key, type, value FROM %s;", ERROR_IO, &stmt);
  if (err != ERROR_SUCCESS) return err;
  int32_t count = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    kv_store_value v;
    column_value(stmt, 1, &v);
    const unsigned char *key = sqlite3_column_text(stmt, 0);
    // Three rows give counts 1, 2 and 3, and the closing call then repeats 3 with null key and
    // value.
    callback(store, ++count, key ? (const char *)key : "", &v, argument);
  }
  if (rc != SQLITE_DONE) {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to enumerate table (count=%d): %d (%s)", count, rc,
           sqlite3_errmsg(store->db));
    err = ERROR_IO;
  }
  sqlite3_finalize(stmt);
  // The closing call comes after the statement is finalized, so no read is open during it. It is
  // also made after a read error, with the rows seen so far, but not when preparing failed.
  callback(store, count, nullptr, nullptr, argument);
  return err;
}

error_code kv_store_insert_int64(kv_store *store, const char *key, int64_t value) {
  return kv_store_tbl_insert_int64(store, KV_DEFAULT_TABLE, key, value);
}
error_code kv_store_insert_text(kv_store *store, const char *key, const char *text) {
  return kv_store_tbl_insert_text(store, KV_DEFAULT_TABLE, key, text);
}
error_code kv_store_insert_blob(kv_store *store, const char *key, const void *bytes, uint32_t length) {
  return kv_store_tbl_insert_blob(store, KV_DEFAULT_TABLE, key, bytes, length);
}
error_code kv_store_get_int64(kv_store *store, const char *key, int64_t *value) {
  return kv_store_tbl_get_int64(store, KV_DEFAULT_TABLE, key, value);
}
error_code kv_store_get_text(kv_store *store, const char *key, char **text) {
  return kv_store_tbl_get_text(store, KV_DEFAULT_TABLE, key, text);
}
error_code kv_store_get_blob(kv_store *store, const char *key, void **bytes, uint32_t *length) {
  return kv_store_tbl_get_blob(store, KV_DEFAULT_TABLE, key, bytes, length);
}
error_code kv_store_remove(kv_store *store, const char *key) {
  return kv_store_tbl_remove(store, KV_DEFAULT_TABLE, key);
}
// Takes no table despite its name: it empties the default one.
error_code kv_store_remove_all_from_table(kv_store *store) {
  return kv_store_tbl_remove_all_from_table(store, KV_DEFAULT_TABLE);
}
error_code kv_store_enumerate(kv_store *store, kv_store_enumerate_callback callback, void *argument) {
  return kv_store_tbl_enumerate(store, KV_DEFAULT_TABLE, callback, argument);
}
