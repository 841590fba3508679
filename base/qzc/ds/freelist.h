#pragma once
// A pool of fixed-size items carved from one caller region. Never-used slots
// are handed out only when no returned item is waiting.

#include <cstddef>
#include <cstdint>

struct freelist {
  uint8_t *next_fresh;  // NULL once no further whole slot fits
  uint8_t *start;
  uint8_t *end;
  void *free_head;  // returned items, linked through their first word
  void *free_tail;
  size_t item_size;
};

// Returns the item size rounded up to the alignment (a multiple of 8).
size_t freelist_init_i(freelist *pool, void *region, size_t item_size, size_t alignment,
                       size_t region_size);
size_t freelist_total_items_i(const freelist *pool);
void *freelist_alloc_i(freelist *pool);
void freelist_free_i(freelist *pool, void *item);
void freelist_add_list_i(freelist *pool, void *first, void *last);
