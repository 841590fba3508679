#pragma once
// An indexed binary min-heap of item pointers over caller memory. Handles
// stay valid while their item is in the heap, so a caller whose item's key
// changed can restore the order with binheap_update.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

typedef bool (*binheap_less_t)(const void *a, const void *b);

struct binheap_slot_t {
  int32_t position;  // heap position, or the next free slot while free
  void *item;
};

struct binheap_t {
  int32_t count;
  int32_t capacity;
  int32_t *position;  // heap position (from 1) -> slot index
  binheap_slot_t *slots;
  int32_t free_head;
  binheap_less_t less;
};

// Bytes of memory per 4 entries.
constexpr size_t BINHEAP_BYTES_PER_4_ENTRIES = 96;

// The memory must be 8-byte aligned. Returns the capacity.
int32_t binheap_init(binheap_t *heap, void *memory, size_t size, binheap_less_t less);
inline int32_t binheap_count(const binheap_t *heap) { return heap->count; }
inline int32_t binheap_capacity(const binheap_t *heap) { return heap->capacity; }
// Only with a count above 0.
void *binheap_peek(const binheap_t *heap);
error_code binheap_insert(binheap_t *heap, void *item, int32_t *handle);
void *binheap_pop(binheap_t *heap);
error_code binheap_update(binheap_t *heap, int32_t handle);
