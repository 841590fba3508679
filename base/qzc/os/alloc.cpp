// Interim system back end; replaced by the full front end with its back ends.
#include "base/qzc/os/alloc.h"

#include <cstdint>
#include <cstdlib>

namespace {
void *aligned_block(size_t alignment, size_t size) {
  auto *raw = static_cast<char *>(std::malloc(size + alignment + 8));
  if (!raw) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
  if (alignment) start = (start + alignment - 1) & ~(uintptr_t)(alignment - 1);
  reinterpret_cast<void **>(start)[-1] = raw;
  return reinterpret_cast<void *>(start);
}
void free_block(void *p) {
  if (p) std::free(static_cast<void **>(p)[-1]);
}
}  // namespace

void *small_alloc(size_t size) { return aligned_block(64, size); }
void *small_alloc_aligned(size_t alignment, size_t size) { return aligned_block(alignment, size); }
void small_free(void *pointer) { free_block(pointer); }
void *huge_alloc(long pages) { return aligned_block(64, static_cast<size_t>(pages) * HUGE_PAGE_SIZE); }
void huge_free(void *pointer, long) { free_block(pointer); }
bool pointer_readable(const void *, size_t) { return true; }
