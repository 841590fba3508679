#pragma once
// Column helpers of the IM store's rows. im.db is outside input: a value is
// read only within its stored length, and a blob of the wrong size is
// reported to the caller rather than copied.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wchar.h"
#include "phone/datastore/datastore.h"

namespace qz::phone::datastore {

inline bool column_null(sqlite3_stmt *stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }

inline uint32_t column_u32(sqlite3_stmt *stmt, int column) { return (uint32_t)sqlite3_column_int(stmt, column); }

inline int64_t column_i64(sqlite3_stmt *stmt, int column) { return sqlite3_column_int64(stmt, column); }

// A new small_alloc text in *out (null for NULL); false without memory.
// Only a missing text needs its type asked: a call fewer for every other.
inline bool column_text(sqlite3_stmt *stmt, int column, char **out) {
  const unsigned char *text = sqlite3_column_text(stmt, column);
  if (!text && column_null(stmt, column)) {
    *out = nullptr;
    return true;
  }
  size_t length = text ? (size_t)sqlite3_column_bytes(stmt, column) : 0;
  *out = static_cast<char *>(small_alloc(length + 1));
  if (!*out) return false;
  if (length) memcpy(*out, text, length);
  (*out)[length] = 0;
  return true;
}

// Copies a blob of exactly `size` bytes; false for any other value (NULL
// included), leaving out untouched.
inline bool column_fixed_blob(sqlite3_stmt *stmt, int column, uint8_t *out, size_t size) {
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return false;
  const void *blob = sqlite3_column_blob(stmt, column);
  if ((size_t)sqlite3_column_bytes(stmt, column) != size || !blob) return false;
  memcpy(out, blob, size);
  return true;
}

// A field of the operation's own record is bound without a copy (NO_COPY):
// the operation holds its records until it completes, and the worker
// clears every binding before that, so SQLite never reads one freed.
inline const auto NO_COPY = SQLITE_STATIC;

inline int bind_optional_text(sqlite3_stmt *stmt, int index, const char *text) {
  return text ? sqlite3_bind_text(stmt, index, text, -1, NO_COPY) : sqlite3_bind_null(stmt, index);
}

inline int bind_uid(sqlite3_stmt *stmt, int index, bool present, const uint8_t *uid, size_t size) {
  return present ? sqlite3_bind_blob(stmt, index, uid, (int)size, NO_COPY) : sqlite3_bind_null(stmt, index);
}

inline bool step_done(sqlite3_stmt *stmt) { return sqlite3_step(stmt) == SQLITE_DONE; }

}  // namespace qz::phone::datastore
