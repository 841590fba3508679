#pragma once
// Every heap block of the runtime and the modules above it comes from here.
// The front end forwards to one back end chosen once per process by
// qz_alloc_init: 0 the platform heap (the default), 1 a preallocated pool
// of huge pages, 2 guard pages around every block.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

void *small_alloc(size_t size);
void *small_alloc_aligned(size_t alignment, size_t size);
void small_free(void *pointer);

constexpr size_t HUGE_PAGE_SIZE = 16u * 1024 * 1024;
void *huge_alloc(long pages);
void huge_free(void *pointer, long pages);

bool pointer_readable(const void *address, size_t length);
// The standard library's executable range, known once the pool back end
// has read the process map.
bool qz_alloc_libc_range(uintptr_t *start, uintptr_t *end);

// Stops at and returns the first non-zero result of the callback.
typedef int (*qz_alloc_page_callback)(void *argument, void *page);
int qz_alloc_for_each_huge_page(qz_alloc_page_callback callback, void *argument);

struct qz_alloc_stats {
  uint32_t free_huge_pages;
  uint32_t used_huge_pages;
  uint32_t total_huge_pages;
};
error_code qz_alloc_get_stats(qz_alloc_stats *stats);

enum qz_alloc_prop_kind : int {
  QZ_ALLOC_PROP_NUM_HUGE_PAGES = 0,
  QZ_ALLOC_PROP_SMALL_ALLOC_ARENA_PAGES = 1,
  QZ_ALLOC_PROP_DMA = 2,
  QZ_ALLOC_PROP_SHM = 3,
  QZ_ALLOC_PROP_GUARD_SMALL_PAGES = 4,
  QZ_ALLOC_PROP_GUARD_SMALL_END = 5,
  QZ_ALLOC_PROP_GUARD_HUGE_PAGES = 6,
};

typedef void (*qz_alloc_dma_callback)(void *page);

enum : int { QZ_ALLOC_MAX_PROPS = 7 };

struct qz_alloc_props {
  struct {
    union {
      int num;
      qz_alloc_dma_callback dma;
      const char *name;
    } value;
    int kind;
  } props[QZ_ALLOC_MAX_PROPS];
  int count;  // keeps counting past the last slot
};

void qz_alloc_prop_init(qz_alloc_props *props);
// Each appends one entry: 0, or 1 when all slots were already set.
int qz_alloc_prop_set_num_huge_pages(qz_alloc_props *props, int pages);
int qz_alloc_prop_set_small_alloc_arena_pages(qz_alloc_props *props, int pages);
int qz_alloc_prop_set_dma(qz_alloc_props *props, qz_alloc_dma_callback callback);
int qz_alloc_prop_set_shm(qz_alloc_props *props, const char *name);
int qz_alloc_prop_set_guard_small_pages(qz_alloc_props *props, int on);
int qz_alloc_prop_set_guard_small_end(qz_alloc_props *props, int on);
int qz_alloc_prop_set_guard_huge_pages(qz_alloc_props *props, int on);

// Selects the back end; call once, before the first allocation.
error_code qz_alloc_init(int type, const qz_alloc_props *props);
