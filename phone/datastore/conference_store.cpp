#include "phone/datastore/conference_store.h"

#include "base/qzc/debug/debug.h"
#include "phone/datastore/datastore.h"

namespace qz::phone::datastore {

std::string store_occurrence::name() const { return "store_occurrence(" + uid + "," + std::to_string(start) + ")"; }

error_code store_occurrence::exec(datastore *connection) {
  sqlite3_stmt *stmt = connection->prepare_statement("conference-insert");
  if (!stmt) return ERROR_IO;
  char *summary = nullptr;
  char *detail = nullptr;
  error_code err = jsonifiable_to_json(dto.summary, &summary);
  if (err == ERROR_SUCCESS && dto.detail) err = jsonifiable_to_json(*dto.detail, &detail);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_DATASTORE, "Cannot write the conference occurrence as JSON: %p{error}", &err);
  } else {
    sqlite3_bind_text(stmt, 1, uid.c_str(), (int)uid.size(), SQLITE_TRANSIENT);
    // All 64 bits: occurrences 2^32 apart are different rows.
    sqlite3_bind_int64(stmt, 2, start);
    sqlite3_bind_text(stmt, 3, summary, -1, SQLITE_TRANSIENT);
    if (detail)
      sqlite3_bind_text(stmt, 4, detail, -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(stmt, 4);
    err = sqlite3_step(stmt) == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
  }
  small_free(summary);
  small_free(detail);
  return err;
}

error_code load_occurrences::exec(datastore *connection) {
  sqlite3_stmt *stmt = connection->prepare_statement("conference-select");
  if (!stmt) return ERROR_IO;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The file is outside input: a row that does not read back is skipped.
    conference_dto dto;
    const char *summary = (const char *)sqlite3_column_text(stmt, 0);
    error_code err = summary ? jsonifiable_from_json(summary, dto.summary) : ERROR_SYNTAX;
    if (err == ERROR_SUCCESS && sqlite3_column_type(stmt, 1) == SQLITE_TEXT) {
      dto.detail.emplace();
      err = jsonifiable_from_json((const char *)sqlite3_column_text(stmt, 1), *dto.detail);
    }
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_DATASTORE, "Skipping a stored conference occurrence that does not read: %p{error}", &err);
      continue;
    }
    occurrences.push_back(std::move(dto));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

}  // namespace qz::phone::datastore
