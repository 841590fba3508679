#include "phone/datastore/datastore.h"

#include <cstring>

#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"

namespace qz::phone::datastore {

datastore::datastore(const path *folder) {
  if (sqlite_initialize() != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "SQLite cannot start: messages are kept in memory for this run");
    open_memory();
    return;
  }
  path file;
  path_init_clone(&file, folder);
  if (path_append_c(&file, "im.db") != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "The store folder's path is too long for im.db: messages are kept in memory for this run");
    open_memory();
  } else {
    open_file(&file);
  }
  set_pragmas();
}

void datastore::open_file(const path *file) {
  char name[SQLITE_PATH_BYTES];
  path_cstr(file, name, sizeof name);
  sqlite_open_verdict verdict;
  error_code err = sqlite_open_with_migrations_checked(file, IM_DB_VERSION, datastore_get_migrations(), &handle_,
                                                       &verdict, SQLITE_CONNECTION_ONE_THREAD);
  if (err == ERROR_SUCCESS) {
    create_tables();
    return;
  }
  // A file that is there but out of reach now (busy, full, denied) keeps
  // what it holds; only a missing or broken one is made anew.
  if (verdict != SQLITE_OPEN_MISSING && verdict != SQLITE_OPEN_DAMAGED) {
    QZ_ERROR(DEBUG_IM, "Keeping %s, which cannot be opened now (%p{error}): messages are kept in memory for this run",
             name, &err);
    open_memory();
    return;
  }
  char aside[SQLITE_PATH_BYTES + 64];
  int moved = verdict == SQLITE_OPEN_DAMAGED ? sqlite_file_set_aside(name, aside, sizeof aside) : 0;
  if (moved) {
    QZ_ERROR(DEBUG_IM, "Keeping the damaged %s, which cannot be moved aside (%s): messages are kept in memory for this run",
             name, strerror(moved));
    open_memory();
    return;
  }
  sqlite_transaction *transaction = nullptr;
  err = sqlite_create(file, IM_DB_VERSION, &handle_, &transaction, SQLITE_CONNECTION_ONE_THREAD);
  if (err == ERROR_SUCCESS) {
    err = create_tables();
    if (err == ERROR_SUCCESS) err = sqlite_commit_transaction(transaction);
    if (err != ERROR_SUCCESS) {
      sqlite_rollback_or_release(transaction);
      sqlite_close(handle_);
      handle_ = nullptr;
    }
  }
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Cannot make %s (%p{error}): messages are kept in memory for this run", name, &err);
    open_memory();
  }
}

void datastore::open_memory() {
  in_memory_ = true;
  if (sqlite_open_memory(&handle_, SQLITE_CONNECTION_ONE_THREAD) != ERROR_SUCCESS || create_tables() != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_IM, "Cannot make the store even in memory: every operation will fail");
    sqlite_close(handle_);
    handle_ = nullptr;
  }
}

void datastore::set_pragmas() {
  if (!handle_) return;
  int rc = sqlite3_exec(handle_, "pragma journal_mode=WAL;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    QZ_WARN(DEBUG_IM, "Failed to set journal_mode=WAL. sqlite error %d(%s)", rc, sqlite3_errmsg(handle_));
  rc = sqlite3_exec(handle_, "pragma foreign_keys=ON;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    QZ_WARN(DEBUG_IM, "Failed to set foreign_keys=ON. sqlite error %d(%s)", rc, sqlite3_errmsg(handle_));
}

datastore::~datastore() {
  if (in_transaction_) rollback();
  finalize_statements();
  for (sqlite3_stmt *&stmt : controls_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  sqlite_close(handle_);
}

error_code datastore::create_tables() {
  for (const char *sql : datastore_tables) {
    int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      QZ_ERROR(DEBUG_IM, "Failed to create the tables of im.db: %d (%s)", rc, sqlite3_errmsg(handle_));
      return ERROR_IO;
    }
  }
  return ERROR_SUCCESS;
}

int datastore::run_control(control which) {
  static const char *const sql[CONTROL_COUNT] = {"BEGIN TRANSACTION;", "COMMIT TRANSACTION;",
                                                 "ROLLBACK TRANSACTION;"};
  sqlite3_stmt *&stmt = controls_[which];
  int rc = stmt ? SQLITE_OK : sqlite3_prepare_v2(handle_, sql[which], -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  if (rc != SQLITE_DONE)
    QZ_WARN(DEBUG_SQLITE, "%.*s failed: %d (%s)", (int)strlen(sql[which]) - 1, sql[which], rc,
            sqlite3_errmsg(handle_));
  return rc;
}

error_code datastore::begin() {
  QZ_ASSERT(!in_transaction_);
  if (!handle_) return ERROR_IO;
  if (run_control(CONTROL_BEGIN) != SQLITE_DONE) return ERROR_IO;
  in_transaction_ = true;
  return ERROR_SUCCESS;
}

error_code datastore::commit() {
  QZ_ASSERT(in_transaction_);
  error_code err = ERROR_SUCCESS;
  if (run_control(CONTROL_COMMIT) != SQLITE_DONE) {
    // A failed COMMIT may leave the transaction open, and the next BEGIN
    // would fail with it: undo it now.
    rollback();
    err = ERROR_IO;
  }
  in_transaction_ = false;
  return err;
}

error_code datastore::rollback() {
  QZ_ASSERT(in_transaction_);
  in_transaction_ = false;
  // A failed COMMIT may already have ended the transaction: then there is
  // nothing left to undo and "no transaction is active" is no failure.
  return run_control(CONTROL_ROLLBACK) == SQLITE_DONE || sqlite3_get_autocommit(handle_) ? ERROR_SUCCESS
                                                                                          : ERROR_IO;
}

error_code datastore::execute(const datastore_op_ref &op) {
  op->execute(this);
  return op->result;
}

size_t datastore::statement_index(const char *name) {
  // Callers name their statements with literals, so a name mostly comes
  // again at the same address: remembered by address (and checked, since
  // another text may come to live there), it needs no search of the table.
  name_slot &slot = names_[(reinterpret_cast<uintptr_t>(name) >> 3) % names_.size()];
  if (slot.name == name && strcmp(datastore_ops[slot.index].name, name) == 0) return slot.index;
  size_t index = 0;
  while (index < DATASTORE_OP_COUNT && strcmp(datastore_ops[index].name, name) != 0) index++;
  if (index < DATASTORE_OP_COUNT) slot = {name, index};
  return index;
}

sqlite3_stmt *datastore::prepare_statement(const char *name) {
  size_t index = statement_index(name);
  const datastore_statement *op = index < DATASTORE_OP_COUNT ? &datastore_ops[index] : nullptr;
  QZ_ASSERT(op);
  if (!op) return nullptr;
  const uint64_t bit = uint64_t{1} << index;
  sqlite3_stmt *&stmt = statements_[index];
  if (stmt) {
    // A statement not used since its release is already reset and clear.
    if (used_ & bit) {
      // Reset only repeats the previous step's error (a full disk, say); the
      // statement is ready for use all the same.
      sqlite3_reset(stmt);
      int err = sqlite3_clear_bindings(stmt);
      QZ_ASSERT(!err, "Failed to clear_bindings %s op: %d (%s).", name, err, sqlite3_errstr(err));
    }
    used_ |= bit;
    return stmt;
  }
  if (!handle_) return nullptr;
  int err = sqlite3_prepare_v2(handle_, op->sql, -1, &stmt, nullptr);
  if (err != SQLITE_OK && (err & 0xff) != SQLITE_ERROR) {
    // Memory or the file failed us, not the statement.
    QZ_ERROR(DEBUG_IM, "Failed to prepare %s op: %d (%s).", name, err, sqlite3_errstr(err));
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return nullptr;
  }
  QZ_ASSERT(!err, "Failed to prepare %s op: %d (%s).", name, err, sqlite3_errstr(err));
  QZ_ASSERT(sqlite3_bind_parameter_count(stmt) == op->parameters);
  used_ |= bit;
  return stmt;
}

void datastore::release_statements() {
  for (size_t index = 0; used_; index++, used_ >>= 1) {
    if (!(used_ & 1) || !statements_[index]) continue;
    sqlite3_reset(statements_[index]);
    sqlite3_clear_bindings(statements_[index]);
  }
}

void datastore::finalize_statements() {
  for (auto &stmt : statements_) {
    if (stmt) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  used_ = 0;
}

int sqlite3_bind_qz_path(sqlite3_stmt *stmt, int index, const path *value) {
  if (!value || path_empty(value)) return sqlite3_bind_null(stmt, index);
  char text[SQLITE_PATH_BYTES];
  return sqlite3_bind_text(stmt, index, path_cstr(value, text, sizeof text), -1, SQLITE_TRANSIENT);
}

int sqlite3_bind_text32(sqlite3_stmt *stmt, int index, const qz_wchar *text) {
  size_t length = qz_wcslen(text);
  size_t size = 4 * length + 1;
  auto *utf8 = (char *)small_alloc(size);
  int rc;
  if (!utf8 || qz_wcstombs(utf8, text, size) < 0)
    rc = sqlite3_bind_null(stmt, index);
  else
    rc = sqlite3_bind_text(stmt, index, utf8, -1, SQLITE_TRANSIENT);
  small_free(utf8);
  return rc;
}

int sqlite3_bind_text32_replacing(sqlite3_stmt *stmt, int index, const qz_wchar *text) {
  size_t length = qz_wcslen(text);
  auto *clean = (qz_wchar *)small_alloc((length + 1) * sizeof(qz_wchar));
  if (!clean) return sqlite3_bind_null(stmt, index);
  for (size_t i = 0; i <= length; i++) {
    // Bit 31 marks a bold character in names: the character stays. Surrogates
    // have no UTF-8 form of their own, whatever the converter makes of them.
    qz_wchar c = text[i] & 0x7FFFFFFFu;
    bool bad = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
    clean[i] = bad ? 0xFFFD : c;
  }
  int rc = sqlite3_bind_text32(stmt, index, clean);
  small_free(clean);
  return rc;
}

int sqlite3_bind_arbitree(sqlite3_stmt *stmt, int index, const arbitree *tree) {
  char *json = nullptr;
  if (arbitree_to_json_dynamic(arbitree_get_root(tree), &json, 4096, 0) != ERROR_SUCCESS) {
    // Never a cut text: without the whole of it, nothing.
    small_free(json);
    return sqlite3_bind_null(stmt, index);
  }
  int rc = sqlite3_bind_text(stmt, index, json, -1, SQLITE_TRANSIENT);
  small_free(json);
  return rc;
}

char *malloc_string_from_column(sqlite3_stmt *stmt, int column) {
  const unsigned char *text = sqlite3_column_text(stmt, column);
  size_t length = (size_t)sqlite3_column_bytes(stmt, column);
  auto *out = (char *)small_alloc(length + 1);
  if (!out) return nullptr;
  if (text) memcpy(out, text, length);
  out[length] = 0;
  return out;
}

}  // namespace qz::phone::datastore
