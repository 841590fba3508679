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

void lin_alloc_init(lin_alloc_t *la, void *memory, size_t size);
void *lin_alloc(lin_alloc_t *la, size_t n);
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
void *dyn_lin_alloc(dyn_lin_alloc_t *d, size_t n);
void *dyn_lin_alloc_get_base(const dyn_lin_alloc_t *d);
void dyn_lin_alloc_free(dyn_lin_alloc_t *d);
