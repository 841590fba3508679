/*
 * Implements an open-addressing table with linear probing over slots that hold the caller's
 * pointers. Set, get and delete by key first ask the table's find function for a slot index, then
 * act on that slot. A slot goes from empty to used to deleted and can be used again, but does not
 * return to empty. The slot count is fixed at creation and there is no lock, so callers that share
 * a table must serialize their calls.
 */
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzloop/cache.h"

error_code cache_table_init(cache_hash_table *t, uint64_t slots) {
  t->slots = slots;
  t->slot = static_cast<cache_slot *>(small_alloc(sizeof(cache_slot) * (slots ? slots : 1)));
  if (!t->slot) return ERROR_OUT_OF_MEMORY;
  // Zeroed memory is a valid empty table because CACHE_SLOT_EMPTY is 0.
  memset(static_cast<void *>(t->slot), 0, sizeof(cache_slot) * (slots ? slots : 1));
  return ERROR_SUCCESS;
}

void cache_table_deinit(cache_hash_table *t) {
  small_free(t->slot);
  t->slot = nullptr;
  t->slots = 0;
}

void cache_table_set_entry(cache_hash_table *t, uint64_t i, const void *key, size_t key_length, const void *value,
                           size_t value_length) {
  t->slot[i] = cache_slot{CACHE_SLOT_USED, key, key_length, value, value_length};
}

error_code cache_table_get_entry(cache_hash_table *t, uint64_t i, const void **value) {
  if (t->slot[i].state != CACHE_SLOT_USED) return ERROR_NOT_FOUND;
  *value = t->slot[i].value;
  return ERROR_SUCCESS;
}

error_code cache_table_delete_entry(cache_hash_table *t, uint64_t i) {
  if (t->slot[i].state != CACHE_SLOT_USED) return ERROR_INVALID_ARGUMENT;
  // Marked deleted, not empty, because a search stops at an empty slot and would miss keys stored
  // further along the same probe path.
  t->slot[i].state = CACHE_SLOT_DELETED;
  return ERROR_SUCCESS;
}

bool cache_bytes_equal(const void *a, size_t a_length, const void *b, size_t b_length) {
  // The length test keeps memcmp away from empty ranges, whose pointers may be null.
  return a_length == b_length && (a_length == 0 || memcmp(a, b, a_length) == 0);
}

bool cache_bytes_identical(const void *a, size_t a_length, const void *b, size_t b_length) {
  return a == b && a_length == b_length;
}

error_code cache_hash_table_create(cache_find_function find, cache_hash_function hash, uint64_t slots,
                                   cache_hash_table **out) {
  auto *t = static_cast<cache_hash_table *>(small_alloc(sizeof(cache_hash_table)));
  if (!t) return ERROR_OUT_OF_MEMORY;
  if (cache_table_init(t, slots) != ERROR_SUCCESS) {
    small_free(t);
    return ERROR_OUT_OF_MEMORY;
  }
  t->find = find;
  t->hash = hash;
  *out = t;
  return ERROR_SUCCESS;
}

// Sets just the two functions, for a table whose slots come from cache_table_init. Such a table
// ends with cache_table_deinit, as cache_hash_table_destroy would also free the struct.
void cache_hash_table_probe_linear_init(cache_hash_table *t, cache_hash_function hash) {
  t->find = cache_hash_table_probe_linear_find;
  t->hash = hash;
}

void cache_hash_table_destroy(cache_hash_table *t) {
  if (!t) return;
  cache_table_deinit(t);
  small_free(t);
}

// Walks from hash modulo slots until it meets the key, an empty slot or its starting point, and
// offers the first deleted slot passed for reuse. With 4 slots and hash 5 it visits 1, 2, 3, 0; if
// slot 2 is deleted and the others hold different keys, it returns ERROR_NOT_FOUND with index 2.
error_code cache_hash_table_probe_linear_find(cache_hash_table *t, const void *key, size_t length, uint64_t *index) {
  if (t->slots == 0) return ERROR_OUT_OF_MEMORY;
  uint64_t start = t->hash(key, length) % t->slots;
  bool have_deleted = false;
  uint64_t deleted = 0;
  uint64_t i = start;
  do {
    const cache_slot &s = t->slot[i];
    if (s.state == CACHE_SLOT_USED && cache_bytes_equal(s.key, s.key_length, key, length)) {
      *index = i;
      return ERROR_SUCCESS;
    }
    // Only remembered, since the key itself may still lie beyond a deleted slot.
    if (s.state == CACHE_SLOT_DELETED && !have_deleted) {
      have_deleted = true;
      deleted = i;
    }
    if (s.state == CACHE_SLOT_EMPTY) {
      *index = have_deleted ? deleted : i;
      return ERROR_NOT_FOUND;
    }
    i = (i + 1) % t->slots;
  } while (i != start);
  // A full circle with no deleted slot means that every slot is used by another key.
  if (!have_deleted) return ERROR_OUT_OF_MEMORY;
  *index = deleted;
  return ERROR_NOT_FOUND;
}

error_code cache_hash_table_set(cache_hash_table *t, const void *key, size_t length, const void *value,
                                size_t value_length) {
  uint64_t i;
  error_code err = t->find(t, key, length, &i);
  if (err != ERROR_SUCCESS && err != ERROR_NOT_FOUND) return err;
  // For an existing key this also swaps in the new key pointer, so the table no longer refers to
  // the old key's memory.
  cache_table_set_entry(t, i, key, length, value, value_length);
  return ERROR_SUCCESS;
}

error_code cache_hash_table_get(cache_hash_table *t, const void *key, size_t length, const void **value) {
  uint64_t i;
  error_code err = t->find(t, key, length, &i);
  if (err) return err;
  return cache_table_get_entry(t, i, value);
}

error_code cache_hash_table_delete(cache_hash_table *t, const void *key, size_t length) {
  uint64_t i;
  // An absent key gives ERROR_INVALID_ARGUMENT here, whereas cache_delete reports ERROR_NOT_FOUND.
  if (t->find(t, key, length, &i) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  return cache_table_delete_entry(t, i);
}

namespace {
void skip_unused(cache_hash_table_iterator *it) {
  while (it->index < it->table->slots && it->table->slot[it->index].state != CACHE_SLOT_USED) it->index++;
}
}  // namespace

void cache_hash_table_iterator_begin(cache_hash_table_iterator *it, cache_hash_table *t) {
  *it = cache_hash_table_iterator{t, 0, nullptr, 0};
  skip_unused(it);
}

void cache_hash_table_iterator_next(cache_hash_table_iterator *it) {
  // At the end the index stays equal to slots, so further calls have no effect.
  if (it->index < it->table->slots) it->index++;
  skip_unused(it);
}

bool cache_hash_table_iterator_update(cache_hash_table_iterator *it) {
  if (it->index >= it->table->slots) return false;
  it->value = it->table->slot[it->index].value;
  it->value_length = it->table->slot[it->index].value_length;
  return true;
}
