#pragma once
// A binned small-block allocator living entirely inside one caller region:
// 19 size bins, a bump pointer for fresh memory, coalescing of free
// neighbours and return of a free tail to the bump pointer. Every chunk
// header carries a magic value that is checked on free.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/dlist.h"
#include "base/qzc/sync/os_lock.h"

constexpr int SALLOC_BINS = 19;
constexpr uint32_t SA_MAGIC_IN_USE = 0xDEADBEEF;
constexpr uint32_t SA_MAGIC_FREED = 0xFEEDF00D;
constexpr uint32_t SA_MAGIC_RETURNED = 0xBEEFCA5E;

extern const size_t salloc_bin_sizes[SALLOC_BINS];
extern const size_t salloc_mspace_overhead_bytes;

struct sa_mspace {
  uint8_t *heap_start;
  size_t heap_size;
  size_t heap_used;  // handed out from the bump pointer so far
  dlist bins[SALLOC_BINS];
  dlist chunks;  // every chunk, in address order
  os_lock lock;
};

struct sa_chunk {
  dlist_node all;  // in sa_mspace::chunks
  dlist_node bin;  // while free
  sa_mspace *owner;
  uint8_t in_use;
  uint32_t size;  // usable bytes, a multiple of 8
  uint32_t lead;  // from the end of the previous chunk's data (or the used mark) to this data
  uint32_t magic;
};
static_assert(sizeof(sa_chunk) == 56);

sa_mspace *sa_mspace_init(void *region, size_t size);
void *sa_malloc(sa_mspace *space, size_t n);
void *sa_memalign(sa_mspace *space, size_t alignment, size_t n);
void sa_free(void *pointer);
void sa_check(sa_mspace *space);
void sa_debug(sa_mspace *space);
int sa_bin_of(size_t size);
