/*
 * Hands out blocks from a ring and takes them back oldest first. Live blocks run from end up to
 * start, wrapping at the top, and place puts each new one at start or back at 0. Free, undo and
 * trim find the block's offset and size through the words stored with it, so they need just the
 * data pointer.
 */
#include "base/qzc/os/fifo_alloc.h"

#include <sys/types.h>

#include "base/qzc/debug/debug.h"

// Block layout at offset o: u64 block size, then the data at o + 16 (or
// aligned above it); the 8-aligned word below the data holds o.

static size_t round8(size_t n) { return (n + 7) & ~(size_t)7; }

void fifo_alloc_init(fifo_alloc_t *fa, void *memory, size_t size) {
  uintptr_t aligned = ((uintptr_t)memory + 7) & ~(uintptr_t)7;
  size_t lost = (size_t)(aligned - (uintptr_t)memory);
  fa->base = (uint8_t *)aligned;
  fa->size = size > lost ? size - lost : 0;
  fa->start = fa->previous_start = fa->end = 0;
}

static void *place(fifo_alloc_t *fa, size_t block, size_t alignment) {
  size_t o;
  if (fa->start >= fa->end) {
    // Strict comparison keeps start from landing on end, which would make a full ring look empty.
    // A block too big for the tail goes whole to 0.
    if (block < fa->size - fa->start)
      o = fa->start;
    else if (block < fa->end)
      o = 0;
    else
      return nullptr;
  } else {
    if (block < fa->end - fa->start)
      o = fa->start;
    else
      return nullptr;
  }
  uint8_t *at = fa->base + o;
  *(uint64_t *)at = block;
  uintptr_t data = (uintptr_t)at + 16;
  // The mask needs a power of two. It adds less than alignment bytes, which fifo_alloc_aligned has
  // already counted into block.
  if (alignment > 1) data = (data + alignment - 1) & ~(uintptr_t)(alignment - 1);
  *(uint64_t *)((data - 8) & ~(uintptr_t)7) = o;
  fa->previous_start = fa->start;
  fa->start = o + block;
  return (void *)data;
}

void *fifo_alloc(fifo_alloc_t *fa, size_t n) {
  if (n > SIZE_MAX - 32) return nullptr;
  return place(fa, round8(n + 24), 8);
}

void *fifo_alloc_aligned(fifo_alloc_t *fa, size_t n, size_t alignment) {
  if (n > SIZE_MAX - 32 - alignment) return nullptr;
  return place(fa, round8(n + alignment + 16), alignment);
}

static size_t available(const fifo_alloc_t *fa) {
  if (fa->start < fa->end) return fa->end - fa->start;
  size_t tail = fa->size - fa->start;
  return tail > fa->end ? tail : fa->end;
}

size_t fifo_alloc_max_available(const fifo_alloc_t *fa) {
  size_t a = available(fa);
  if (a < 8 + 25) return 0;
  // 32 is the 24 bytes fifo_alloc adds plus 8 for the strict comparison: 256 free gives 224, whose
  // block takes 248.
  return (a - 32) & ~(size_t)7;
}

size_t fifo_alloc_aligned_max_available(const fifo_alloc_t *fa, size_t alignment) {
  size_t a = available(fa);
  if (a <= 8 + alignment + 16) return 0;
  return (a - 8 - alignment - 16) & ~(size_t)7;
}

// The block's offset and its stored size, found from its data pointer.
static size_t block_of(const fifo_alloc_t *fa, void *pointer, uint64_t *size) {
  size_t from = (size_t) * (uint64_t *)(((uintptr_t)pointer - 8) & ~(uintptr_t)7);
  *size = *(uint64_t *)(fa->base + from);
  return from;
}

void fifo_alloc_free(fifo_alloc_t *fa, void *pointer) {
  const fifo_alloc_t *fal = fa;
  uint64_t size;
  size_t from = block_of(fa, pointer, &size);
  // After a wrap the oldest block is at 0 while end still marks the unused tail, so 0 is accepted
  // as well.
  QZ_ASSERT(from == 0 || from == fal->end, "fifo_alloc_free not in FIFO order!");
  fa->end = from + size;
}

void fifo_alloc_undo_last(fifo_alloc_t *fa, void *pointer) {
  const fifo_alloc_t *fal = fa;
  uint64_t size;
  size_t from = block_of(fa, pointer, &size);
  QZ_ASSERT(fal->start == from + size, "fifo_alloc_undo_last not called on last alloc.");
  // Not from: a block that wrapped lies at 0, while start was still up at the tail.
  fa->start = fa->previous_start;
}

void fifo_alloc_trim_last(fifo_alloc_t *fa, void *pointer, size_t requested) {
  const fifo_alloc_t *fal = fa;
  uint64_t size;
  size_t from = block_of(fa, pointer, &size);
  QZ_ASSERT(fal->start == from + size, "fifo_alloc_trim_last not called on last alloc.");
  uint64_t new_size = round8(requested + 16);
  QZ_ASSERT(new_size <= size, "fifo_alloc_trim_last called with new_size > old_size (%zd>%zd)",
            (ssize_t)new_size, (ssize_t)size);
  // Trimming a 128-byte block to 20 gives round8(36) = 40, so start drops by 88.
  fa->start -= size - new_size;
  *(uint64_t *)(fa->base + from) = new_size;
}
