/*
 * Declares two layers: a locked store, and the hash table beneath it, which can also be used
 * alone. The store owns its items' memory and hands out references, while the table keeps bare
 * pointers and takes its lookup and hash as function pointers. A store lives from cache_create or
 * cache_create_ext to cache_destroy; references from cache_get are given back separately, even
 * after the destroy.
 */
#pragma once
// A bounded key/value store with least-recently-used eviction and optional
// expiry, safe from several threads. Readers hold a counted reference, so a
// value stays readable after eviction. Hooks see every insertion and removal
// and run under the cache's lock (they must not call the cache).

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

struct cache;
// Key and value point into the item's own memory, which may be freed once a removal hook returns,
// so a hook must copy what it wants to keep.
typedef void (*cache_callback)(cache *c, const void *key, size_t key_length, const void *value,
                               size_t value_length, qz_time expiry, void *user);

// Either hook may be null. What user points to must stay usable until cache_destroy returns, since
// that call still reports removals. With max_items at 0, cache_set fails with ERROR_OUT_OF_MEMORY.
struct cache_params {
  uint64_t max_items;
  cache_callback added;
  cache_callback removed;
  void *user;
};

struct cache_bytes {
  const void *data;
  size_t length;
};

struct cache_item {
  // Kept first: the list functions are given the item pointer itself, with no offset to its node.
  dlist_node link;
  // One reference belongs to the cache, and a cache_get that hands out the item adds another.
  uint32_t refs;  // atomic
  cache_bytes key;
  cache_bytes value;
  qz_time expiry;  // 0: never
  void *block;
};

// Open-addressing hash table over caller keys and values (nothing copied).
enum : int { CACHE_SLOT_EMPTY = 0, CACHE_SLOT_USED = 1, CACHE_SLOT_DELETED = 2 };

// Check state before the other fields: a deleted slot still holds its old pointers.
struct cache_slot {
  int state;
  const void *key;
  size_t key_length;
  const void *value;
  size_t value_length;
};

struct cache_hash_table;
typedef uint32_t (*cache_hash_function)(const void *key, size_t length);
// On ERROR_SUCCESS index is the matching slot, and on ERROR_NOT_FOUND it is the slot where the key
// may be inserted. With other errors index is not set and must not be used.
typedef error_code (*cache_find_function)(cache_hash_table *table, const void *key, size_t length, uint64_t *index);

struct cache_hash_table {
  uint64_t slots;
  cache_slot *slot;
  cache_find_function find;
  cache_hash_function hash;
};

// The lock guards table, items and count, where count is the number of listed items and of used
// slots.
struct cache {
  cache_hash_table *table;
  uint64_t max_items;
  cache_callback added;
  cache_callback removed;
  void *user;
  uint64_t count;
  dlist items;  // most recently used first
  os_lock lock;
};

error_code cache_create_ext(const cache_params *params, cache **out);
error_code cache_create(uint64_t max_items, cache **out);
error_code cache_set(cache *c, const void *key, size_t key_length, const void *value, size_t value_length,
                     qz_time expiry);
// The item must be released with cache_item_dec_ref.
error_code cache_get(cache *c, const void *key, size_t key_length, cache_item **item);
error_code cache_delete(cache *c, const void *key, size_t key_length);
cache_bytes cache_item_value(const cache_item *item);
void cache_item_dec_ref(cache_item *item);
void cache_destroy(cache *c);

error_code cache_hash_table_create(cache_find_function find, cache_hash_function hash, uint64_t slots,
                                   cache_hash_table **table);
void cache_hash_table_probe_linear_init(cache_hash_table *table, cache_hash_function hash);
void cache_hash_table_destroy(cache_hash_table *table);
error_code cache_hash_table_probe_linear_find(cache_hash_table *table, const void *key, size_t length,
                                              uint64_t *index);
error_code cache_hash_table_set(cache_hash_table *table, const void *key, size_t length, const void *value,
                                size_t value_length);
error_code cache_hash_table_get(cache_hash_table *table, const void *key, size_t length, const void **value);
error_code cache_hash_table_delete(cache_hash_table *table, const void *key, size_t length);

// Call begin, then alternate update and next until update returns false. The value fields are
// filled by update, not by begin or next.
struct cache_hash_table_iterator {
  cache_hash_table *table;
  uint64_t index;
  const void *value;
  size_t value_length;
};
void cache_hash_table_iterator_begin(cache_hash_table_iterator *it, cache_hash_table *table);
void cache_hash_table_iterator_next(cache_hash_table_iterator *it);
bool cache_hash_table_iterator_update(cache_hash_table_iterator *it);

error_code cache_table_init(cache_hash_table *table, uint64_t slots);
void cache_table_deinit(cache_hash_table *table);
void cache_table_set_entry(cache_hash_table *table, uint64_t index, const void *key, size_t key_length,
                           const void *value, size_t value_length);
error_code cache_table_get_entry(cache_hash_table *table, uint64_t index, const void **value);
error_code cache_table_delete_entry(cache_hash_table *table, uint64_t index);
bool cache_bytes_equal(const void *a, size_t a_length, const void *b, size_t b_length);
bool cache_bytes_identical(const void *a, size_t a_length, const void *b, size_t b_length);
