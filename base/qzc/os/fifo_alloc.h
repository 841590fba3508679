#pragma once
// A ring allocator over caller memory whose blocks are freed in the order they
// were allocated. Misuse of that order aborts.

#include <cstddef>
#include <cstdint>

struct fifo_alloc_t {
  uint8_t *base;
  size_t size;
  size_t start;           // where the next block goes
  size_t previous_start;  // start before the last allocation, for undo
  size_t end;             // the oldest live block
};

void fifo_alloc_init(fifo_alloc_t *fa, void *memory, size_t size);
void *fifo_alloc(fifo_alloc_t *fa, size_t n);
void *fifo_alloc_aligned(fifo_alloc_t *fa, size_t n, size_t alignment);
size_t fifo_alloc_max_available(const fifo_alloc_t *fa);
size_t fifo_alloc_aligned_max_available(const fifo_alloc_t *fa, size_t alignment);
void fifo_alloc_free(fifo_alloc_t *fa, void *pointer);
void fifo_alloc_undo_last(fifo_alloc_t *fa, void *pointer);
void fifo_alloc_trim_last(fifo_alloc_t *fa, void *pointer, size_t new_size);
