/*
 * Hands out equal slots from one region and chains returned ones through their own first word, so
 * the pool needs no memory beyond its header. Call freelist_init_i first; nothing here locks, so
 * callers sharing a pool must serialise.
 */
#include "base/qzc/ds/freelist.h"

namespace {
void *&link_of(void *item) { return *static_cast<void **>(item); }

// Uses division, so the step need not be a power of two: 20 in steps of 8 gives 24.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }
}  // namespace

size_t freelist_init_i(freelist *pool, void *region, size_t item_size, size_t alignment,
                       size_t region_size) {
  size_t align = alignment ? round_up(alignment, 8) : 8;
  // An item must at least hold the link word of the free chain.
  pool->item_size = round_up(item_size ? item_size : 1, align);
  uintptr_t base = reinterpret_cast<uintptr_t>(region);
  uintptr_t end = base + region_size;
  uintptr_t start = round_up(base, align);
  pool->start = reinterpret_cast<uint8_t *>(start);
  pool->end = reinterpret_cast<uint8_t *>(end);
  pool->next_fresh = start <= end && end - start >= pool->item_size ? pool->start : nullptr;
  pool->free_head = pool->free_tail = nullptr;
  return pool->item_size;
}

size_t freelist_total_items_i(const freelist *pool) {
  // Rounding the start up can carry it past the end of a tiny region.
  if (pool->start >= pool->end) return 0;
  return static_cast<size_t>(pool->end - pool->start) / pool->item_size;
}

void *freelist_alloc_i(freelist *pool) {
  void *item = pool->free_head;
  if (item) {
    pool->free_head = link_of(item);
    // The tail must be cleared with the head, or freelist_add_list_i would append to an item
    // already handed out.
    if (!pool->free_head) pool->free_tail = nullptr;
  } else if (pool->next_fresh) {
    item = pool->next_fresh;
    uint8_t *next = pool->next_fresh + pool->item_size;
    pool->next_fresh =
        next <= pool->end && static_cast<size_t>(pool->end - next) >= pool->item_size ? next : nullptr;
  } else {
    return nullptr;
  }
  link_of(item) = nullptr;
  return item;
}

void freelist_free_i(freelist *pool, void *item) {
  link_of(item) = pool->free_head;
  pool->free_head = item;
  if (!pool->free_tail) pool->free_tail = item;
}

// Needs first through last already linked by their first words; the chain joins the end in
// constant time.
void freelist_add_list_i(freelist *pool, void *first, void *last) {
  if (!first) return;
  link_of(last) = nullptr;
  if (pool->free_tail) link_of(pool->free_tail) = first;
  else pool->free_head = first;
  pool->free_tail = last;
}
