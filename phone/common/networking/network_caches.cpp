// The network stack's caches and their rows in the settings store. A row is
// the entry's key in hexadecimal and a blob of an 8-byte wall-clock expiry
// (seconds, host order, 0 for none) followed by the value. The cache runs on
// the internal clock, so expiries are converted at both ends.
#include "phone/common/networking/network_caches.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"
#include "phone/net/net_luff.h"

namespace {

constexpr uint64_t MAX_ENTRIES = 128;
constexpr size_t MAX_KEY = 1024;
constexpr size_t EXPIRY_BYTES = 8;

struct network_cache {
  const char *table;
  bool persistent;
  cache *entries;
  kv_store_async *store;  // null: nothing is written
  std::atomic<bool> loaded;
  int restored;  // written by the store's worker until loaded
};

network_cache qzinki = {"qzinki_cache", true, nullptr, nullptr, {false}, 0};
network_cache tls = {"tls_cache", false, nullptr, nullptr, {false}, 0};
void (*on_loaded)();

int64_t wall_seconds() {
  timeval now;
  time_get_timeval_utc(&now);
  return now.tv_sec;
}

bool hex_key(const void *key, size_t length, char (&text)[2 * MAX_KEY + 1]) {
  return length <= MAX_KEY && binary_to_hex_string(text, sizeof text, key, length) == ERROR_SUCCESS;
}

// Under the cache's lock, on whichever thread uses the cache: only queues.
void entry_added(cache *, const void *key, size_t key_length, const void *value, size_t value_length,
                 qz_time expiry, void *user) {
  auto *nc = static_cast<network_cache *>(user);
  char text[2 * MAX_KEY + 1];
  if (!nc->loaded || !nc->store || !hex_key(key, key_length, text)) return;
  int64_t wall = 0;
  if (expiry) {
    qz_dur left = expiry - time_internal_clock();
    // Not worth a row: it is gone before anyone reads it back.
    if (left < qz_dur_from_secs(1)) return;
    wall = wall_seconds() + qz_dur_to_secs(left);
  }
  kv_store_blob_piece pieces[] = {{&wall, EXPIRY_BYTES}, {value, value_length}};
  kv_store_tbl_async_insert_blob_v(nc->store, nc->table, text, pieces, 2, nullptr, nullptr);
}

void entry_removed(cache *, const void *key, size_t key_length, const void *, size_t, qz_time, void *user) {
  auto *nc = static_cast<network_cache *>(user);
  char text[2 * MAX_KEY + 1];
  if (nc->loaded && nc->store && hex_key(key, key_length, text))
    kv_store_tbl_async_remove(nc->store, nc->table, text, nullptr, nullptr);
}

// A row's key back into bytes; false when it is not hexadecimal of at most
// MAX_KEY bytes.
bool key_bytes(const char *text, uint8_t (&key)[MAX_KEY], size_t *length) {
  size_t n = strlen(text);
  if (n % 2 || n > 2 * MAX_KEY) return false;
  *length = n / 2;
  return hex_to_binary(key, sizeof key, text, n) == ERROR_SUCCESS;
}

// On the store's worker: restores one row, or deletes it when it cannot be
// read or has expired.
void restore_row(kv_store_async *store, int32_t, const char *text, const kv_store_value *value, void *argument) {
  if (!text) return;  // the end of the table
  auto *nc = static_cast<network_cache *>(argument);
  uint8_t key[MAX_KEY];
  size_t key_length = 0;
  int64_t wall = 0;
  bool usable = value->type == KV_TYPE_BLOB && value->length >= EXPIRY_BYTES && key_bytes(text, key, &key_length);
  if (usable) {
    memcpy(&wall, value->data, EXPIRY_BYTES);
    usable = wall == 0 || wall > wall_seconds();
  }
  if (!usable) {
    kv_store_tbl_async_remove(store, nc->table, text, nullptr, nullptr);
    return;
  }
  qz_time expiry = wall ? time_internal_clock() + qz_dur_from_secs(wall - wall_seconds()) : 0;
  const auto *bytes = static_cast<const uint8_t *>(value->data);
  if (cache_set(nc->entries, key, key_length, bytes + EXPIRY_BYTES, value->length - EXPIRY_BYTES, expiry) ==
      ERROR_SUCCESS)
    nc->restored++;
}

void mark_loaded(network_cache *nc) {
  nc->loaded = true;
  if (qzinki.loaded && tls.loaded && on_loaded) on_loaded();
}

// On the phone loop, once the table was read.
void table_read(kv_store_op *op, void *argument) {
  auto *nc = static_cast<network_cache *>(argument);
  if (kv_store_op_status(op) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_PHONE, "Failed to read the %s table: %p{error}", nc->table,
            static_cast<const void *>(&op->status));
  mark_loaded(nc);
}

void create_cache(network_cache *nc) {
  cache_params params = {MAX_ENTRIES, entry_added, entry_removed, nc};
  error_code err = cache_create_ext(&params, &nc->entries);
  QZ_ASSERT(err == ERROR_SUCCESS, "cache_create() failed: %p{error}", static_cast<const void *>(&err));
}

// Reads the table back; without a store (or when it refuses work) the cache
// starts empty and stays in memory.
void load(network_cache *nc, kv_store_async *store) {
  if (nc->persistent && store && kv_store_async_create_table(store, nc->table, nullptr, nullptr) == ERROR_SUCCESS &&
      kv_store_tbl_async_enumerate(store, nc->table, restore_row, nc, table_read, nc) == ERROR_SUCCESS) {
    nc->store = store;
    return;
  }
  mark_loaded(nc);
}

}  // namespace

void network_caches_create(void (*loaded)()) {
  on_loaded = loaded;
  create_cache(&qzinki);
  create_cache(&tls);
  net_set_qzinki_cache(qzinki.entries);
  net_set_tls_cache(tls.entries);
  kv_store_async *store = model_get_phone()->settings_store;
  load(&tls, store);
  load(&qzinki, store);
}

bool network_caches_loaded(int *qzinki_entries, int *tls_entries) {
  if (!qzinki.loaded || !tls.loaded) return false;
  *qzinki_entries = qzinki.restored;
  *tls_entries = tls.restored;
  return true;
}
