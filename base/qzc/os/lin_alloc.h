#pragma once
// Bump allocators over caller memory: nothing is freed block by block.
// lin_alloc works in one fixed buffer; dyn_lin_alloc chains heap chunks when
// the current one is full, so its first chunk's base never moves.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct lin_alloc_t {
  uint8_t *base;
  size_t position;
  size_t size;
};

// Offset of the next position aligned as asked, or SIZE_MAX past the end.
inline size_t lin_alloc_aligned_offset(const uint8_t *base, size_t position, size_t size, size_t alignment) {
  uintptr_t at = (uintptr_t)base + position;
  if (alignment > 1) at = (at + alignment - 1) & ~(uintptr_t)(alignment - 1);
  size_t offset = (size_t)(at - (uintptr_t)base);
  return offset > size ? SIZE_MAX : offset;
}

// n bytes at the next aligned position, or NULL. Inline: tree building takes
// one block per node.
inline void *lin_alloc_take(uint8_t *base, size_t *position, size_t size, size_t n, size_t alignment) {
  size_t at = lin_alloc_aligned_offset(base, *position, size, alignment);
  if (at == SIZE_MAX || size - at < n) return nullptr;
  *position = at + n;
  return base + at;
}

void lin_alloc_init(lin_alloc_t *la, void *memory, size_t size);
// 8-byte aligned.
inline void *lin_alloc(lin_alloc_t *la, size_t n) { return lin_alloc_take(la->base, &la->position, la->size, n, 8); }
void *lin_alloc_aligned(lin_alloc_t *la, size_t n, size_t alignment);
size_t lin_alloc_remaining(const lin_alloc_t *la, size_t alignment);

struct dyn_lin_chunk {
  uint8_t *base;
  size_t position;
  size_t size;
  dyn_lin_chunk *next;
};

struct dyn_lin_alloc_t {
  dyn_lin_chunk first;
  dyn_lin_chunk *current;  // NULL while the first chunk is current
};

error_code dyn_lin_alloc_init(dyn_lin_alloc_t *d, size_t size);
// Chains a new chunk for n bytes and takes them from it, or NULL.
void *dyn_lin_alloc_grow(dyn_lin_alloc_t *d, size_t n);
// 8-byte aligned. Inline while the current chunk has room: trees take one
// block per node.
inline void *dyn_lin_alloc(dyn_lin_alloc_t *d, size_t n) {
  dyn_lin_chunk *c = d->current ? d->current : &d->first;
  if (void *p = lin_alloc_take(c->base, &c->position, c->size, n, 8)) return p;
  return dyn_lin_alloc_grow(d, n);
}
void *dyn_lin_alloc_get_base(const dyn_lin_alloc_t *d);
void dyn_lin_alloc_free(dyn_lin_alloc_t *d);
