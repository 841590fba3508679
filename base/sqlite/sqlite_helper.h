#pragma once
// A thin layer over SQLite shared by the core's stores: one-time library
// set-up and log routing, a one-row version table in every file, migration
// chains applied in one transaction, and small transaction handles.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"

// A statement text built from a name never exceeds this; longer ones are
// refused rather than cut.
constexpr size_t SQLITE_STATEMENT_SIZE = 1024;
// Any path in UTF-8, terminator included.
constexpr size_t SQLITE_PATH_BYTES = 4 * PATH_CHARS + 1;

struct sqlite_transaction {
  sqlite3 *db;
};

enum : int32_t {
  SQLITE_MIGRATION_NONE = 0,
  SQLITE_MIGRATION_ADD_COLUMN = 1,
  SQLITE_MIGRATION_DROP_TABLE = 2,
};

constexpr int SQLITE_MIGRATION_ACTIONS = 10;

struct sqlite_migration_action {
  int32_t kind;
  const char *table;
  const char *column;  // add-column only: name and type
};

struct sqlite_migration_step {
  int64_t from;
  int64_t to;
  sqlite_migration_action actions[SQLITE_MIGRATION_ACTIONS];
};

// Steps in ascending order of `from`; every `to` is above its `from`.
struct sqlite_migration_chain {
  const sqlite_migration_step *steps;
  size_t count;
};

// Why an open failed, for the stores' choice between rebuilding the file and
// keeping it: only a file that is not a usable database at all may be
// replaced; a busy, unreadable or full disk must never cost its data.
enum sqlite_open_verdict : int32_t {
  SQLITE_OPEN_OK = 0,
  SQLITE_OPEN_MISSING = 1,   // no file: make one
  SQLITE_OPEN_DAMAGED = 2,   // not a database, corrupt, no version, no migration path
  SQLITE_OPEN_TRANSIENT = 3, // busy, I/O, full, denied, out of memory: keep the file
};

// A connection that one thread at a time uses alone may go without
// SQLite's lock around every call on it.
enum sqlite_connection_use : int32_t {
  SQLITE_CONNECTION_SHARED = 0,
  SQLITE_CONNECTION_ONE_THREAD = 1,
};

error_code sqlite_initialize();
error_code sqlite_config_log();

error_code sqlite_create(const path *file, int64_t version, sqlite3 **db, sqlite_transaction **transaction,
                         sqlite_connection_use use = SQLITE_CONNECTION_SHARED);
error_code sqlite_open(const path *file, int64_t expected, sqlite3 **db);
error_code sqlite_open_with_migrations(const path *file, int64_t target, const sqlite_migration_chain *chain,
                                       sqlite3 **db);
// The same opens, also telling why they failed (verdict may be null).
error_code sqlite_open_checked(const path *file, int64_t expected, sqlite3 **db, sqlite_open_verdict *verdict);
error_code sqlite_open_with_migrations_checked(const path *file, int64_t target,
                                               const sqlite_migration_chain *chain, sqlite3 **db,
                                               sqlite_open_verdict *verdict,
                                               sqlite_connection_use use = SQLITE_CONNECTION_SHARED);
// A database that lives in memory for this run only.
error_code sqlite_open_memory(sqlite3 **db, sqlite_connection_use use = SQLITE_CONNECTION_SHARED);

error_code sqlite_get_version(sqlite3 *db, int64_t *version);
error_code sqlite_migrate(sqlite3 *db, int64_t target, const sqlite_migration_chain *chain);
const sqlite_migration_step *sqlite_next_migration_step(int64_t current, int64_t target,
                                                        const sqlite_migration_chain *chain);
bool sqlite_can_migrate(int64_t current, int64_t target, const sqlite_migration_chain *chain);

error_code sqlite_begin_transaction(sqlite3 *db, sqlite_transaction **transaction);
error_code sqlite_commit_transaction(sqlite_transaction *transaction);
error_code sqlite_rollback_transaction(sqlite_transaction *transaction);
// Rolls back and always releases the handle, whatever the rollback gave:
// for the paths where the caller cannot keep a handle to try again.
error_code sqlite_rollback_or_release(sqlite_transaction *transaction);

error_code sqlite_add_column(sqlite3 *db, const char *table, const char *column);
error_code sqlite_drop_table(sqlite3 *db, const char *table);

// Formats a statement into a SQLITE_STATEMENT_SIZE buffer; false (and a
// log line) when it would not fit.
bool sqlite_format_statement(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Files: every store file and its companions are private to the user.
// Creates the file 0600 when missing and tightens it and any companion
// (-journal, -wal, -shm) that is looser. Errors as errno values.
int sqlite_file_make_private(const char *utf8_path);
// Deletes the file and its companions; 0, or the errno of the first failure
// other than a missing file.
int sqlite_file_delete(const char *utf8_path);
// Moves a damaged store file (and its companions) aside before it is made
// anew, as "<file>.corrupt-<UTC time>" (0600), keeping the newest
// SQLITE_ASIDE_KEPT such copies; the new name goes to aside. An empty or
// missing file has nothing to keep: 0 and aside empty. Errors as errno
// values; the file is where it was then.
constexpr size_t SQLITE_ASIDE_KEPT = 3;
int sqlite_file_set_aside(const char *utf8_path, char *aside, size_t aside_size);
// The closing of a connection that may still hold statements.
void sqlite_close(sqlite3 *db);

// sqlite_migrate, also giving the SQLite code behind a failure (SQLITE_NOTADB
// when the chain has no path).
error_code sqlite_migrate_checked(sqlite3 *db, int64_t target, const sqlite_migration_chain *chain, int *cause);
