#pragma once
// Large short-lived blocks kept per thread for the next request of the same
// size. Arenas and text buffers that grow by doubling ask for the same
// sizes page after page; without the cache every such block is freed, the
// heap's top handed back to the kernel and faulted in again on the next use.

#include <cstddef>

// A block of exactly `size` bytes: a kept one, else from small_alloc. NULL
// when out of memory.
void *block_cache_take(size_t size);
// Keeps the block (taken with `size`) for this thread, or frees it.
void block_cache_give(void *block, size_t size);
// Keeps the block for whichever thread takes that size next, or frees it:
// for a block written on one thread and done with on another.
void block_cache_give_shared(void *block, size_t size);
