#include "base/qzc/os/block_cache.h"

#include <sanitizer/asan_interface.h>

#include "base/qzc/os/alloc.h"

namespace {

// Smaller blocks come cheaply from the heap's free lists; larger ones are
// rare enough to pay for themselves.
constexpr size_t SMALLEST_KEPT = 32 * 1024;
constexpr size_t LARGEST_KEPT = 1024 * 1024;
constexpr size_t MOST_BYTES_KEPT = 2 * 1024 * 1024;
constexpr int SLOTS = 8;

struct kept_blocks {
  void *block[SLOTS] = {};
  size_t size[SLOTS] = {};
  size_t bytes = 0;
  int next = 0;  // the slot written next
  ~kept_blocks();
};

thread_local kept_blocks kept;
// Trivially destroyed: still readable while other objects of an exiting
// thread free their blocks after the cache's own destructor ran.
thread_local bool kept_gone;

kept_blocks::~kept_blocks() {
  for (int i = 0; i < SLOTS; i++) {
    ASAN_UNPOISON_MEMORY_REGION(block[i], size[i]);
    small_free(block[i]);
  }
  kept_gone = true;
}

bool keepable(size_t size) { return size >= SMALLEST_KEPT && size <= LARGEST_KEPT && !kept_gone; }

void drop(int i) {
  ASAN_UNPOISON_MEMORY_REGION(kept.block[i], kept.size[i]);
  small_free(kept.block[i]);
  kept.bytes -= kept.size[i];
  kept.block[i] = nullptr;
  kept.size[i] = 0;
}

}  // namespace

void *block_cache_take(size_t size) {
  if (keepable(size)) {
    for (int i = 0; i < SLOTS; i++) {
      if (kept.block[i] && kept.size[i] == size) {
        void *block = kept.block[i];
        kept.block[i] = nullptr;
        kept.size[i] = 0;
        kept.bytes -= size;
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
      }
    }
  }
  return small_alloc(size);
}

void block_cache_give(void *block, size_t size) {
  if (!block || !keepable(size)) {
    small_free(block);
    return;
  }
  // Written round the slots: the block overwritten, and any others needed to
  // make room, are the oldest, so sizes no longer asked for age out.
  int slot = kept.next;
  if (kept.block[slot]) drop(slot);
  for (int i = 1; i < SLOTS && kept.bytes + size > MOST_BYTES_KEPT; i++) {
    if (kept.block[(slot + i) % SLOTS]) drop((slot + i) % SLOTS);
  }
  // A kept block is still unused memory to the sanitizer: a use after the
  // give is reported as it would be after a free.
  ASAN_POISON_MEMORY_REGION(block, size);
  kept.block[slot] = block;
  kept.size[slot] = size;
  kept.bytes += size;
  kept.next = (slot + 1) % SLOTS;
}
