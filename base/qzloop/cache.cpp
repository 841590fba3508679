/*
 * Keeps copies of caller keys and values up to an item limit and finds them by hash. A stored item
 * sits in two structures at once, a hash table for lookup and a list ordered by use, and remove_at
 * takes it out of both. Set, get and delete change these under the lock, while a new item is built
 * before the lock is taken. The table's slots point into the item's own memory, so remove_at
 * clears the slot before it drops the cache's reference.
 */
#include "base/qzloop/cache.h"

#include <cstring>

#include "base/hash/lookup3.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/lin_alloc.h"

namespace {

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32.
size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

cache_item *item_at(cache_hash_table *t, uint64_t i) {
  return static_cast<cache_item *>(const_cast<void *>(t->slot[i].value));
}

// Needs no lock: the count is atomic, and whoever takes it to 0 frees the block that holds the
// item, its key and its value.
void item_release(cache_item *item) {
  if (__atomic_sub_fetch(&item->refs, 1, __ATOMIC_ACQ_REL) == 0) small_free(item->block);
}

void report_removed(cache *c, cache_item *item) {
  if (c->removed)
    c->removed(c, item->key.data, item->key.length, item->value.data, item->value.length, item->expiry, c->user);
}

// Removes the item in slot i: hook, list, slot, the cache's reference.
void remove_at(cache *c, uint64_t i, bool hook) {
  cache_item *item = item_at(c->table, i);
  // The hook comes first and the release last, because the hook reads key and value bytes that the
  // release may free.
  if (hook) report_removed(c, item);
  dlist_remove_i(&c->items, item);
  cache_table_delete_entry(c->table, i);
  c->count--;
  item_release(item);
}

uint32_t lookup3(const void *key, size_t length) { return jenkins_lookup3_hash(key, length); }

}  // namespace

error_code cache_create_ext(const cache_params *params, cache **out) {
  if (!params || !out) return ERROR_INVALID_ARGUMENT;
  auto *c = static_cast<cache *>(small_alloc(sizeof(cache)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(c), 0, sizeof(*c));
  // With twice as many slots as items, at least half are not in use, so a limit of 2 gets 4 slots
  // and an insertion finds room.
  if (cache_hash_table_create(cache_hash_table_probe_linear_find, lookup3, 2 * params->max_items, &c->table)) {
    small_free(c);
    return ERROR_OUT_OF_MEMORY;
  }
  c->max_items = params->max_items;
  c->added = params->added;
  c->removed = params->removed;
  c->user = params->user;
  dlist_init(&c->items);
  os_lock_init(&c->lock);
  *out = c;
  return ERROR_SUCCESS;
}

error_code cache_create(uint64_t max_items, cache **out) {
  cache_params p{max_items, nullptr, nullptr, nullptr};
  return cache_create_ext(&p, out);
}

error_code cache_set(cache *c, const void *key, size_t key_length, const void *value, size_t value_length,
                     qz_time expiry) {
  if (c->max_items == 0) return ERROR_OUT_OF_MEMORY;
  // One block carries header, key and value, with padding so the aligned pieces carved from it
  // below fit. An empty key or value still reserves one byte, padded to 16: a 5-byte key with an
  // empty value takes the header plus 32.
  size_t header = round16(sizeof(cache_item));
  size_t size = header + round16(key_length ? key_length : 1) + round16(value_length ? value_length : 1);
  void *block = small_alloc_aligned(16, size);
  if (!block) return ERROR_OUT_OF_MEMORY;
  lin_alloc_t la;
  lin_alloc_init(&la, block, size);
  auto *item = static_cast<cache_item *>(lin_alloc_aligned(&la, sizeof(cache_item), 16));
  QZ_ASSERT(item);
  memset(static_cast<void *>(item), 0, sizeof(*item));
  item->key.data = lin_alloc_aligned(&la, key_length ? key_length : 1, 16);
  QZ_ASSERT(item->key.data);
  item->value.data = lin_alloc_aligned(&la, value_length ? value_length : 1, 16);
  QZ_ASSERT(item->value.data);
  if (key_length) memcpy(const_cast<void *>(item->key.data), key, key_length);
  if (value_length) memcpy(const_cast<void *>(item->value.data), value, value_length);
  item->key.length = key_length;
  item->value.length = value_length;
  item->expiry = expiry;
  item->block = block;
  item->refs = 1;

  os_lock_obtain(&c->lock);
  uint64_t i;
  error_code err = c->table->find(c->table, item->key.data, key_length, &i);
  // A replaced entry is reported as removed, so mirrors of the cache drop it.
  if (err == ERROR_SUCCESS) remove_at(c, i, true);
  // A replaced key has already lowered the count, so replacing at the limit evicts nothing else.
  if (c->count >= c->max_items && c->items.tail) {
    cache_item *oldest = static_cast<cache_item *>(dlist_tail(&c->items));
    uint64_t j;
    if (c->table->find(c->table, oldest->key.data, oldest->key.length, &j) == ERROR_SUCCESS) remove_at(c, j, true);
  }
  // Search again, because the removals above may have freed a slot earlier on this key's probe
  // path. ERROR_NOT_FOUND now means that i is a slot to fill.
  err = c->table->find(c->table, item->key.data, key_length, &i);
  if (err != ERROR_NOT_FOUND) {
    os_lock_release(&c->lock);
    small_free(block);
    return ERROR_OUT_OF_MEMORY;
  }
  dlist_push_front_i(&c->items, item);
  cache_table_set_entry(c->table, i, item->key.data, key_length, item, value_length);
  c->count++;
  if (c->added) c->added(c, item->key.data, key_length, item->value.data, value_length, expiry, c->user);
  os_lock_release(&c->lock);
  return ERROR_SUCCESS;
}

error_code cache_get(cache *c, const void *key, size_t key_length, cache_item **out) {
  os_lock_obtain(&c->lock);
  uint64_t i;
  error_code err = c->table->find(c->table, key, key_length, &i);
  if (err != ERROR_SUCCESS) {
    os_lock_release(&c->lock);
    return ERROR_NOT_FOUND;
  }
  cache_item *item = item_at(c->table, i);
  // An expiry equal to the current clock still counts as live.
  if (item->expiry && item->expiry < time_internal_clock()) {
    remove_at(c, i, true);
    os_lock_release(&c->lock);
    return ERROR_NOT_FOUND;
  }
  dlist_remove_i(&c->items, item);
  dlist_push_front_i(&c->items, item);
  if (out) {
    // Relaxed order is enough: the lock and the cache's own reference keep the item alive while
    // the count goes up.
    __atomic_add_fetch(&item->refs, 1, __ATOMIC_RELAXED);
    *out = item;
  }
  os_lock_release(&c->lock);
  return ERROR_SUCCESS;
}

error_code cache_delete(cache *c, const void *key, size_t key_length) {
  os_lock_obtain(&c->lock);
  uint64_t i;
  error_code err = c->table->find(c->table, key, key_length, &i);
  if (err == ERROR_SUCCESS) remove_at(c, i, true);
  os_lock_release(&c->lock);
  return err == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

cache_bytes cache_item_value(const cache_item *item) { return item->value; }

void cache_item_dec_ref(cache_item *item) { item_release(item); }

void cache_destroy(cache *c) {
  if (!c) return;
  cache_hash_table_destroy(c->table);
  c->table = nullptr;
  // Pops the most recently used item first. An item that a reader still holds loses just the
  // cache's reference here, and its block stays until cache_item_dec_ref.
  while (auto *item = static_cast<cache_item *>(dlist_pop_front(&c->items))) {
    report_removed(c, item);
    item_release(item);
  }
  os_lock_deinit(&c->lock);
  small_free(c);
}
