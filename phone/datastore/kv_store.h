#pragma once
// A small persistent dictionary on one SQLite file (settings.db): named
// tables of text keys with typed values. Synchronous and single-threaded;
// the rest of the core reaches it through kv_store_async.

#include <sqlite3.h>

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"

enum : int32_t {
  KV_TYPE_INT = 1,
  KV_TYPE_TEXT = 2,
  KV_TYPE_BLOB = 3,
};

// The statements of the most recent tables stay prepared between calls:
// preparing one cost more than the lookup or write it serves.
enum : int32_t {
  KV_STATEMENT_UPDATE = 0,
  KV_STATEMENT_INSERT = 1,
  KV_STATEMENT_SELECT = 2,
  KV_STATEMENT_DELETE = 3,
  KV_STATEMENT_KINDS = 4,
};
constexpr size_t KV_CACHED_TABLES = 4;

struct kv_cached_table {
  char *name;  // null for a free slot
  sqlite3_stmt *statements[KV_STATEMENT_KINDS];
};

struct kv_store {
  path file;
  sqlite3 *db;
  kv_cached_table cached[KV_CACHED_TABLES];
  uint32_t next_evicted;
};

// One value handed to an enumeration; pointers live only during the call.
struct kv_store_value {
  int32_t type;
  int64_t integer;
  const void *data;  // text (NUL-terminated) or blob bytes
  uint32_t length;   // blob length
};

// Called for each entry with a running count from 1, then once more with
// the total and no key or value.
typedef void (*kv_store_enumerate_callback)(kv_store *store, int32_t count, const char *key,
                                            const kv_store_value *value, void *argument);

extern const char *const KV_DEFAULT_TABLE;  // "kv_data"

bool kv_store_table_name_valid(const char *table);

error_code kv_store_open(const path *file, int64_t version, kv_store **store);
error_code kv_store_close(kv_store *store);
error_code kv_store_delete(kv_store *store);
error_code kv_store_create_table(kv_store *store, const char *table);
error_code kv_store_delete_table(kv_store *store, const char *table);

error_code kv_store_tbl_insert_int64(kv_store *store, const char *table, const char *key, int64_t value);
error_code kv_store_tbl_insert_text(kv_store *store, const char *table, const char *key, const char *text);
error_code kv_store_tbl_insert_blob(kv_store *store, const char *table, const char *key, const void *bytes,
                                    uint32_t length);
error_code kv_store_tbl_get_int64(kv_store *store, const char *table, const char *key, int64_t *value);
error_code kv_store_tbl_get_text(kv_store *store, const char *table, const char *key, char **text);
error_code kv_store_tbl_get_blob(kv_store *store, const char *table, const char *key, void **bytes,
                                 uint32_t *length);
error_code kv_store_tbl_remove(kv_store *store, const char *table, const char *key);
error_code kv_store_tbl_remove_all_from_table(kv_store *store, const char *table);
error_code kv_store_tbl_enumerate(kv_store *store, const char *table, kv_store_enumerate_callback callback,
                                  void *argument);

error_code kv_store_insert_int64(kv_store *store, const char *key, int64_t value);
error_code kv_store_insert_text(kv_store *store, const char *key, const char *text);
error_code kv_store_insert_blob(kv_store *store, const char *key, const void *bytes, uint32_t length);
error_code kv_store_get_int64(kv_store *store, const char *key, int64_t *value);
error_code kv_store_get_text(kv_store *store, const char *key, char **text);
error_code kv_store_get_blob(kv_store *store, const char *key, void **bytes, uint32_t *length);
error_code kv_store_remove(kv_store *store, const char *key);
error_code kv_store_remove_all_from_table(kv_store *store);
error_code kv_store_enumerate(kv_store *store, kv_store_enumerate_callback callback, void *argument);
