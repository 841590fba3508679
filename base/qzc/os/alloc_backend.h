#pragma once
// The operations behind the allocation front end, one table per back end.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/alloc.h"

struct alloc_ops {
  int type;
  void *(*small_alloc)(size_t size, void *caller);
  void *(*small_alloc_aligned)(size_t alignment, size_t size, void *caller);
  void (*small_free)(void *pointer, void *caller);
  void *(*huge_alloc)(long pages, void *caller);
  void (*huge_free)(void *pointer, long pages, void *caller);
  bool (*pointer_readable)(const void *address, size_t length);
  int (*for_each_huge_page)(qz_alloc_page_callback callback, void *argument);
  error_code (*get_stats)(qz_alloc_stats *stats);
};

// The platform heap, shared by the back ends that fall back on it.
void *system_block(size_t alignment, size_t size);
void system_small_free(void *pointer, void *caller);
void *system_huge_alloc(long pages, void *caller);
bool system_pointer_readable(const void *address, size_t length);

extern const alloc_ops alloc_pages_ops;
extern const alloc_ops alloc_guard_ops;
error_code alloc_pages_init(const qz_alloc_props *props);
error_code alloc_guard_init(const qz_alloc_props *props);

// One line of /proc/self/maps into the readable-region table; exposed for tests.
struct alloc_maps_table {
  struct region {
    uintptr_t start, end;
  } regions[32];
  int count;
  unsigned long own_inode;
  bool first_line_seen;
  uintptr_t libc_start, libc_end;
};
void alloc_maps_parse(alloc_maps_table *table, const char *text);
