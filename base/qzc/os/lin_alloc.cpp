/*
 * Sets up and extends the bump allocators, whose fast paths are inline in the header. A
 * dyn_lin_alloc starts with one chunk held in the struct itself; when that is full, grow links a
 * larger one and makes it current, and free walks the links.
 */
#include "base/qzc/os/lin_alloc.h"

#include <cstring>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/block_cache.h"

void lin_alloc_init(lin_alloc_t *la, void *memory, size_t size) {
  la->base = (uint8_t *)memory;
  la->position = 0;
  la->size = memory ? size : 0;
}

void *lin_alloc_aligned(lin_alloc_t *la, size_t n, size_t alignment) {
  return lin_alloc_take(la->base, &la->position, la->size, n, alignment);
}

size_t lin_alloc_remaining(const lin_alloc_t *la, size_t alignment) {
  size_t at = lin_alloc_aligned_offset(la->base, la->position, la->size, alignment);
  return at == SIZE_MAX ? 0 : la->size - at;
}

error_code dyn_lin_alloc_init(dyn_lin_alloc_t *d, size_t size) {
  memset(d, 0, sizeof *d);
  // Size 0 still takes 1 byte, so a null base means failure alone; dyn_lin_alloc_free gives back
  // the same 1.
  d->first.base = (uint8_t *)block_cache_take(size ? size : 1);
  if (!d->first.base) return ERROR_OUT_OF_MEMORY;
  d->first.size = size;
  return ERROR_SUCCESS;
}

void *dyn_lin_alloc_grow(dyn_lin_alloc_t *d, size_t n) {
  dyn_lin_chunk *c = d->current ? d->current : &d->first;
  // The larger of request and current chunk is doubled: a 64-byte chunk and a request of 100 give
  // 200.
  size_t grow = n > c->size ? n : c->size;
  if (grow > SIZE_MAX / 2) return nullptr;
  auto *chunk = (dyn_lin_chunk *)small_alloc(sizeof(dyn_lin_chunk));
  if (!chunk) return nullptr;
  chunk->size = 2 * grow;
  chunk->base = (uint8_t *)block_cache_take(chunk->size);
  if (!chunk->base) {
    small_free(chunk);
    return nullptr;
  }
  chunk->position = 0;
  chunk->next = nullptr;
  // Linked once both allocations have succeeded, so a failure leaves the chain as it was.
  c->next = chunk;
  d->current = chunk;
  return lin_alloc_take(chunk->base, &chunk->position, chunk->size, n, 8);
}

void *dyn_lin_alloc_get_base(const dyn_lin_alloc_t *d) { return d->first.base; }

void dyn_lin_alloc_free(dyn_lin_alloc_t *d) {
  dyn_lin_chunk *c = d->first.next;
  while (c) {
    dyn_lin_chunk *next = c->next;
    block_cache_give(c->base, c->size);
    small_free(c);
    c = next;
  }
  block_cache_give(d->first.base, d->first.size ? d->first.size : 1);
  memset(d, 0, sizeof *d);
}
