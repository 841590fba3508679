/*
 * Opens, creates and closes SQLite databases that carry their version in a qz_metadata table, and
 * wraps transactions and a few schema statements. Both versioned opens run through open_versioned,
 * which has open_existing open the file, reads the version, then compares it or hands over to
 * sqlite_migrate_checked. A version or migration failure closes the connection, nulls the caller's
 * pointer and turns the SQLite code into a verdict. Creation deletes the old file, begins a
 * transaction, writes the version and returns with that transaction still open. The opens and the
 * creation first call sqlite_initialize, whose lock and flag are the shared state.
 */
#include "base/sqlite/sqlite_helper.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/sync/os_lock.h"

// Held through the whole library set-up, so a second thread waits until the first has finished
// instead of using SQLite half prepared.
os_lock sqlite_init_lock;

namespace {

// Read and written only under sqlite_init_lock; it turns true only after sqlite3_initialize
// succeeded.
bool initialised;

// SQLite calls this from inside its own work, so it must not call back into SQLite.
void log_callback(void *, int code, const char *message) {
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "sqlite: code %d: %s.", code, message);
}

error_code error_from_errno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_NOT_ALLOWED;
    case ENOMEM: return ERROR_OUT_OF_MEMORY;
    case ENAMETOOLONG: return ERROR_OVERFLOW;
    default: return ERROR_IO;
  }
}

// The UTF-8 form of a path; the buffer holds the longest path, so nothing
// is ever cut.
const char *utf8_path(const path *file, char *buffer) {
  return path_cstr(file, buffer, SQLITE_PATH_BYTES);
}

// Failures that say the file is not a usable database of ours, as opposed to
// a file we merely cannot reach right now.
bool damage_code(int code) {
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff gives 11, SQLITE_CORRUPT. SQLITE_ERROR counts as damage because preparing a SELECT on a
  // table that does not exist reports it.
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_ERROR ||
         primary == SQLITE_SCHEMA || primary == SQLITE_MISMATCH || primary == SQLITE_RANGE;
}

void set_verdict(sqlite_open_verdict *verdict, sqlite_open_verdict value) {
  if (verdict) *verdict = value;
}

// Opens a connection on an existing or new file made private first.
error_code open_connection(const char *name, sqlite3 **db, sqlite_connection_use use) {
  *db = nullptr;
  // Comes before the open so that SQLite finds a file that already has its private mode, rather
  // than creating one under the process umask. SQLite gives its journal and write-ahead files the
  // mode of the main file.
  int perr = sqlite_file_make_private(name);
  if (perr) {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to sqlite3_open(%s): %d (%s)", name, SQLITE_CANTOPEN,
           strerror(perr));
    return ERROR_UNKNOWN;
  }
  sqlite3 *handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (use == SQLITE_CONNECTION_ONE_THREAD) flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name, &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails, and the message lives in it. The
    // handle is null when there was no memory for it, so the text then comes from the code alone.
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to sqlite3_open(%s): %d (%s)", name, rc,
           handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    // A failed open still leaves a handle to release; a null one is accepted and ignored.
    sqlite3_close_v2(handle);
    return ERROR_UNKNOWN;
  }
  // Later results then carry detail above the low byte, which is why damage_code masks them. A
  // failure here is only logged and the connection is still handed out.
  rc = sqlite3_extended_result_codes(handle, 1);
  if (rc != SQLITE_OK)
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to set sqlite3_extended_result_codes(%s): %d (%s)", name,
           rc, sqlite3_errmsg(handle));
  *db = handle;
  return ERROR_SUCCESS;
}

// Reads the version; on failure gives the SQLite code that caused it.
error_code read_version(sqlite3 *db, int64_t *version, int *cause) {
  sqlite3_stmt *stmt = nullptr;
  *cause = SQLITE_OK;
  int rc = sqlite3_prepare_v2(db, "SELECT version FROM qz_metadata LIMIT 1;", -1, &stmt, nullptr);
  // Without a qz_metadata table the failure shows up here, at prepare, and not at the step. No
  // statement exists then, so there is nothing to finalize.
  if (rc != SQLITE_OK) {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to find version: %d (%s)", rc, sqlite3_errmsg(db));
    *cause = rc;
    return ERROR_IO;
  }
  rc = sqlite3_step(stmt);
  error_code err = ERROR_SUCCESS;
  if (rc == SQLITE_ROW) {
    *version = sqlite3_column_int64(stmt, 0);
  } else {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to find version: %d (%s)", rc, sqlite3_errmsg(db));
    // An empty version table is as good as none.
    *cause = rc == SQLITE_DONE ? SQLITE_NOTADB : rc;
    err = ERROR_IO;
  }
  // Runs after the log call, which needs the message of the step, and on both outcomes, so no
  // statement stays behind on the connection.
  sqlite3_finalize(stmt);
  return err;
}

error_code exec_logged(sqlite3 *db, const char *sql, const char *what, int32_t level) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  QZ_LOG(DEBUG_SQLITE, level, "%s failed: %d (%s)", what, rc, sqlite3_errmsg(db));
  return ERROR_IO;
}

// The handle is freed only when the statement succeeded. After a failure the caller still owns it
// and may try again or pass it to sqlite_rollback_or_release.
error_code end_transaction(sqlite_transaction *transaction, const char *sql, const char *what) {
  error_code err = exec_logged(transaction->db, sql, what, DEBUG_LEVEL_WARNING);
  if (err == ERROR_SUCCESS) small_free(transaction);
  return err;
}

error_code open_existing(const path *file, sqlite3 **db, sqlite_open_verdict *verdict, char *name,
                         sqlite_connection_use use) {
  *db = nullptr;
  error_code err = sqlite_initialize();
  if (err != ERROR_SUCCESS) {
    set_verdict(verdict, SQLITE_OPEN_TRANSIENT);
    return err;
  }
  // Filled before the existence check; after a successful open the caller's buffer holds the name
  // for its own log line.
  utf8_path(file, name);
  // open_connection would create a missing file, so absence has to be found out first for an open
  // to leave nothing behind.
  if (!path_exists(file)) {
    set_verdict(verdict, SQLITE_OPEN_MISSING);
    return ERROR_FILE_NOT_FOUND;
  }
  err = open_connection(name, db, use);
  if (err != ERROR_SUCCESS) set_verdict(verdict, SQLITE_OPEN_TRANSIENT);
  return err;
}

// The cause must have been fetched before this call, because closing the connection takes its
// error state with it.
void fail_open(sqlite3 **db, sqlite_open_verdict *verdict, int cause) {
  sqlite_close(*db);
  *db = nullptr;
  set_verdict(verdict, damage_code(cause) ? SQLITE_OPEN_DAMAGED : SQLITE_OPEN_TRANSIENT);
}

}  // namespace

bool sqlite_format_statement(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, SQLITE_STATEMENT_SIZE, format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs, without the terminator: 1023 characters
  // still fit in 1024 bytes, 1024 do not. A negative result is a formatting error and is refused
  // as well.
  if (n >= 0 && (size_t)n < SQLITE_STATEMENT_SIZE) return true;
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Statement does not fit in %zu bytes", SQLITE_STATEMENT_SIZE);
  // Leaves an empty statement rather than a cut one, which might still be valid SQL with another
  // meaning.
  buffer[0] = 0;
  return false;
}

// Asks for the first statement again after each finalize, since the finalized one has left the
// connection's list. With statements left over, sqlite3_close_v2 would only postpone the real
// close until they were gone. Statement pointers a caller still holds are dead afterwards. Null
// does nothing.
void sqlite_close(sqlite3 *db) {
  if (!db) return;
  sqlite3_stmt *stmt;
  while ((stmt = sqlite3_next_stmt(db, nullptr)) != nullptr) sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

// Has to run before sqlite3_initialize: once the library is up, sqlite3_config refuses this option
// with SQLITE_MISUSE.
error_code sqlite_config_log() {
  int rc = sqlite3_config(SQLITE_CONFIG_LOG, log_callback, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to set up log callback: %d (%s).", rc, sqlite3_errstr(rc));
  return ERROR_UNKNOWN;
}

error_code sqlite_initialize() {
  os_lock_obtain(&sqlite_init_lock);
  error_code err = ERROR_SUCCESS;
  if (!initialised) {
    // The result does not stop the set-up; a database without its log routed is still usable.
    sqlite_config_log();
    int rc = sqlite3_initialize();
    if (rc == SQLITE_OK) {
      initialised = true;
    } else {
      QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to initialise sqlite library: %d (%s).", rc,
             sqlite3_errstr(rc));
      // The flag stays false, so the next call tries the whole set-up again.
      err = ERROR_UNKNOWN;
    }
  }
  os_lock_release(&sqlite_init_lock);
  return err;
}

// On success the caller owns both the connection and the open transaction. It adds its tables and
// commits, so version and schema reach the file together or not at all. On every failure both
// outputs stay null.
error_code sqlite_create(const path *file, int64_t version, sqlite3 **db, sqlite_transaction **transaction,
                         sqlite_connection_use use) {
  *db = nullptr;
  *transaction = nullptr;
  error_code err = sqlite_initialize();
  if (err != ERROR_SUCCESS) return err;
  char name[SQLITE_PATH_BYTES];
  utf8_path(file, name);
  // Carrying on with an old file we could not delete would hand back a
  // database that is not the fresh one the caller asked for.
  int uerr = sqlite_file_delete(name);
  // A file that was not there counts as deleted, so only a real obstacle ends up here.
  if (uerr) {
    err = error_from_errno(uerr);
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to unlink %s: %p{error}", name, &err);
    return err;
  }
  sqlite3 *handle;
  err = open_connection(name, &handle, use);
  if (err != ERROR_SUCCESS) return err;
  sqlite_transaction *tx;
  err = sqlite_begin_transaction(handle, &tx);
  if (err != ERROR_SUCCESS) {
    // No transaction handle exists at this point, so closing the connection is the whole clean-up.
    sqlite_close(handle);
    return err;
  }
  bool ok = false;
  int rc = sqlite3_exec(handle, "CREATE TABLE IF NOT EXISTS qz_metadata (version INT NOT NULL);", nullptr,
                        nullptr, nullptr);
  if (rc != SQLITE_OK) {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to create metadata table: %d (%s)", rc,
           sqlite3_errmsg(handle));
  } else {
    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v2(handle, "INSERT INTO qz_metadata (version) VALUES (?1);", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to prepare statement: %d (%s)", rc,
             sqlite3_errmsg(handle));
    } else {
      sqlite3_bind_int64(stmt, 1, version);
      rc = sqlite3_step(stmt);
      // An INSERT yields no rows, so success is SQLITE_DONE and not SQLITE_ROW.
      if (rc == SQLITE_DONE)
        ok = true;
      else
        QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Failed to insert version: %d (%s)", rc,
               sqlite3_errmsg(handle));
    }
    sqlite3_finalize(stmt);
  }
  if (!ok) {
    // Goes before the close, because the rollback runs on the connection stored in the
    // transaction.
    sqlite_rollback_or_release(tx);
    sqlite_close(handle);
    return ERROR_IO;
  }
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Created %s", name);
  *db = handle;
  *transaction = tx;
  return ERROR_SUCCESS;
}

namespace {

// Both opens: the version must equal `target`, or with a chain be brought to it.
error_code open_versioned(const path *file, int64_t target, const sqlite_migration_chain *chain, bool migrate,
                          sqlite3 **db, sqlite_open_verdict *verdict, sqlite_connection_use use) {
  char name[SQLITE_PATH_BYTES];
  error_code err = open_existing(file, db, verdict, name, use);
  if (err != ERROR_SUCCESS) return err;
  int64_t version = 0;
  int cause;
  // Done in both modes, so a file without a readable version is sorted out here, with the exact
  // cause, before any migration is tried.
  if (read_version(*db, &version, &cause) != ERROR_SUCCESS) {
    fail_open(db, verdict, cause);
    return ERROR_IO;
  }
  if (migrate) {
    // A version the chain cannot bring forward is as foreign as no version;
    // a step that fails for want of space or access is not.
    err = sqlite_migrate_checked(*db, target, chain, &cause);
  } else if (version != target) {
    // Nothing failed inside SQLite, so a code is chosen that damage_code accepts: a file at
    // version 3 opened for version 4 is judged SQLITE_OPEN_DAMAGED.
    cause = SQLITE_NOTADB;
    err = ERROR_VERSION_MISMATCH;
  }
  if (err != ERROR_SUCCESS) {
    fail_open(db, verdict, cause);
    return err;
  }
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Opened %s", name);
  set_verdict(verdict, SQLITE_OPEN_OK);
  return ERROR_SUCCESS;
}

}  // namespace

error_code sqlite_open_checked(const path *file, int64_t expected, sqlite3 **db, sqlite_open_verdict *verdict) {
  return open_versioned(file, expected, nullptr, false, db, verdict, SQLITE_CONNECTION_SHARED);
}

error_code sqlite_open(const path *file, int64_t expected, sqlite3 **db) {
  return sqlite_open_checked(file, expected, db, nullptr);
}

error_code sqlite_open_with_migrations_checked(const path *file, int64_t target,
                                               const sqlite_migration_chain *chain, sqlite3 **db,
                                               sqlite_open_verdict *verdict, sqlite_connection_use use) {
  return open_versioned(file, target, chain, true, db, verdict, use);
}

error_code sqlite_open_with_migrations(const path *file, int64_t target, const sqlite_migration_chain *chain,
                                       sqlite3 **db) {
  return sqlite_open_with_migrations_checked(file, target, chain, db, nullptr);
}

// The new database is empty and has no qz_metadata table, so sqlite_get_version fails on it until
// the caller makes one.
error_code sqlite_open_memory(sqlite3 **db, sqlite_connection_use use) {
  error_code err = sqlite_initialize();
  if (err != ERROR_SUCCESS) return err;
  return open_connection(":memory:", db, use);
}

error_code sqlite_get_version(sqlite3 *db, int64_t *version) {
  int cause;
  return read_version(db, version, &cause);
}

// The handle is allocated before BEGIN, so running out of memory cannot leave a transaction open
// with nothing to end it. SQLite does not nest BEGIN: a second call on the same connection gives
// ERROR_IO and a null handle.
error_code sqlite_begin_transaction(sqlite3 *db, sqlite_transaction **transaction) {
  *transaction = nullptr;
  auto *tx = (sqlite_transaction *)small_alloc(sizeof(sqlite_transaction));
  if (!tx) return ERROR_OUT_OF_MEMORY;
  tx->db = db;
  error_code err = exec_logged(db, "BEGIN TRANSACTION;", "BEGIN TRANSACTION", DEBUG_LEVEL_WARNING);
  if (err != ERROR_SUCCESS) {
    small_free(tx);
    return err;
  }
  *transaction = tx;
  return ERROR_SUCCESS;
}

error_code sqlite_commit_transaction(sqlite_transaction *transaction) {
  return end_transaction(transaction, "COMMIT TRANSACTION;", "COMMIT TRANSACTION");
}

error_code sqlite_rollback_transaction(sqlite_transaction *transaction) {
  return end_transaction(transaction, "ROLLBACK TRANSACTION;", "ROLLBACK TRANSACTION");
}

// Both texts go into the statement as they are, without quoting, which lets the column carry its
// type and default, as in "d int default 7".
error_code sqlite_add_column(sqlite3 *db, const char *table, const char *column) {
  char sql[SQLITE_STATEMENT_SIZE];
  if (!sqlite_format_statement(sql, "ALTER TABLE %s ADD COLUMN %s;", table, column))
    return ERROR_INVALID_ARGUMENT;
  return exec_logged(db, sql, "ALTER TABLE", DEBUG_LEVEL_WARNING);
}

// A table that does not exist counts as dropped and gives success.
error_code sqlite_drop_table(sqlite3 *db, const char *table) {
  char sql[SQLITE_STATEMENT_SIZE];
  if (!sqlite_format_statement(sql, "DROP TABLE IF EXISTS %s;", table)) return ERROR_INVALID_ARGUMENT;
  return exec_logged(db, sql, "DROP TABLE", DEBUG_LEVEL_WARNING);
}

error_code sqlite_rollback_or_release(sqlite_transaction *transaction) {
  // Kept aside because a successful rollback frees the transaction, while the check below still
  // needs the connection after a failed one.
  sqlite3 *db = transaction->db;
  error_code err = sqlite_rollback_transaction(transaction);
  if (err == ERROR_SUCCESS) return err;
  // A failed COMMIT may already have ended the transaction: then there is
  // nothing left to undo and "no transaction is active" is no failure.
  if (sqlite3_get_autocommit(db)) err = ERROR_SUCCESS;
  // Reached only after a failed rollback, where end_transaction has left the handle alive. If a
  // transaction is still open, the error is passed on but the handle is gone all the same.
  small_free(transaction);
  return err;
}
