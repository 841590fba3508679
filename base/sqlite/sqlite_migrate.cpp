/*
 * Moves an open database from its stored version to a target by following steps of a chain.
 * sqlite_next_migration_step picks one step, and sqlite_can_migrate walks those picks without
 * touching the database. sqlite_migrate_checked refuses a chain that falls short, then repeats the
 * same walk inside one transaction, where each step runs its actions and then stores its new
 * version. Either the whole way is committed or the transaction is rolled back.
 */
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/sqlite/sqlite_helper.h"

namespace {

const char *file_name(sqlite3 *db) {
  const char *name = sqlite3_db_filename(db, "main");
  return name && *name ? name : ":memory:";
}

error_code run_action(sqlite3 *db, const sqlite_migration_action *action) {
  switch (action->kind) {
    case SQLITE_MIGRATION_ADD_COLUMN: return sqlite_add_column(db, action->table, action->column);
    case SQLITE_MIGRATION_DROP_TABLE: return sqlite_drop_table(db, action->table);
    // Unused action slots have kind SQLITE_MIGRATION_NONE and end up here, so a partly filled step
    // runs through all its slots without error.
    default: return ERROR_SUCCESS;
  }
}

error_code set_version(sqlite3 *db, int64_t version) {
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "UPDATE qz_metadata SET version = ?1;", -1, &stmt, nullptr);
  error_code err = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to prepare statement: %d (%s)", rc, sqlite3_errmsg(db));
    err = ERROR_IO;
  } else {
    sqlite3_bind_int64(stmt, 1, version);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_ERROR, "Failed to update version: %d (%s)", rc, sqlite3_errmsg(db));
      err = ERROR_IO;
    }
  }
  // Also reached when the prepare failed; finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  return err;
}

error_code run_step(sqlite3 *db, const sqlite_migration_step *step) {
  for (const auto &action : step->actions) {
    error_code err = run_action(db, &action);
    if (err != ERROR_SUCCESS) return err;
  }
  // The version is written after the actions, so a failed action returns with the old number still
  // in place.
  return set_version(db, step->to);
}

}  // namespace

// Among the steps that start exactly at `current` and do not pass `target`, picks the one reaching
// furthest; on a tie the earlier entry stays. With 1 -> 2, 1 -> 3 and 3 -> 5, going from 1 to 4
// gives 1 -> 3. A null or empty chain gives null.
const sqlite_migration_step *sqlite_next_migration_step(int64_t current, int64_t target,
                                                        const sqlite_migration_chain *chain) {
  const sqlite_migration_step *best = nullptr;
  for (size_t i = 0; chain && i < chain->count; i++) {
    const sqlite_migration_step *step = &chain->steps[i];
    if (step->to > target) continue;
    // Relies on the ascending order of `from`: an unsorted chain could have its matching step
    // behind this point and never found.
    if (step->from > current) break;
    if (step->from < current) continue;
    if (!best || step->to > best->to) best = step;
  }
  return best;
}

// Ends because every step raises the version. It follows only the longest step and never goes
// back: with 1 -> 2, 1 -> 3 and 2 -> 4, target 4 is not reachable from 1, so a chain has to
// continue from where its longest steps end. A version above the target gives false.
bool sqlite_can_migrate(int64_t current, int64_t target, const sqlite_migration_chain *chain) {
  while (current < target) {
    const sqlite_migration_step *step = sqlite_next_migration_step(current, target, chain);
    if (!step) break;
    current = step->to;
  }
  return current == target;
}

error_code sqlite_migrate_checked(sqlite3 *db, int64_t target, const sqlite_migration_chain *chain, int *cause) {
  *cause = SQLITE_OK;
  int64_t start;
  error_code err = sqlite_get_version(db, &start);
  if (err != ERROR_SUCCESS) {
    *cause = sqlite3_extended_errcode(db);
    return err;
  }
  if (start == target) return ERROR_SUCCESS;
  const char *name = file_name(db);
  QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Migration is required for %s, %lld -> %lld", name, (long long)start,
         (long long)target);
  // Checked before the transaction begins, so a chain that falls short changes nothing in the
  // database.
  if (!sqlite_can_migrate(start, target, chain)) {
    *cause = SQLITE_NOTADB;
    err = ERROR_NOT_FOUND;
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Migration for %s, %lld -> %lld, failed, err = %p{error}", name,
           (long long)start, (long long)target, &err);
    return err;
  }
  sqlite_transaction *tx;
  err = sqlite_begin_transaction(db, &tx);
  if (err != ERROR_SUCCESS) {
    *cause = sqlite3_extended_errcode(db);
    return err;
  }
  int64_t current = start;
  while (current < target) {
    const sqlite_migration_step *step = sqlite_next_migration_step(current, target, chain);
    if (!step) break;
    err = run_step(db, step);
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Executed migration step %lld -> %lld, err = %p{error}",
           (long long)step->from, (long long)step->to, &err);
    // The code is taken before the rollback below, which would replace the connection's last error
    // with its own result.
    if (err != ERROR_SUCCESS) {
      *cause = sqlite3_extended_errcode(db);
      break;
    }
    current = step->to;
  }
  if (err == ERROR_SUCCESS && current == target) {
    // A commit can fail with the transaction still open, for instance when another connection
    // holds a lock, hence the rollback after it.
    if (sqlite_commit_transaction(tx) != ERROR_SUCCESS) {
      *cause = sqlite3_extended_errcode(db);
      err = ERROR_IO;
      // Leave the file as it was and the connection usable.
      sqlite_rollback_or_release(tx);
    }
  } else {
    sqlite_rollback_or_release(tx);
    // Replaces whatever the failing step returned; the reason remains available in `cause`.
    err = ERROR_NOT_FOUND;
  }
  if (err == ERROR_SUCCESS)
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Migration for %s, %lld -> %lld succeeded", name, (long long)start,
           (long long)target);
  else
    QZ_LOG(DEBUG_SQLITE, DEBUG_LEVEL_WARNING, "Migration for %s, %lld -> %lld, failed, err = %p{error}", name,
           (long long)start, (long long)target, &err);
  return err;
}

error_code sqlite_migrate(sqlite3 *db, int64_t target, const sqlite_migration_chain *chain) {
  int cause;
  return sqlite_migrate_checked(db, target, chain, &cause);
}
