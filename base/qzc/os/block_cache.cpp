#include "base/qzc/os/block_cache.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/qzc/os/alloc.h"

namespace {

// Smaller blocks come cheaply from the heap's free lists; larger ones are
// rare enough to pay for themselves.
constexpr size_t SMALLEST_KEPT = 32 * 1024;
constexpr size_t LARGEST_KEPT = 1024 * 1024;
constexpr size_t MOST_BYTES_KEPT = 2 * 1024 * 1024;
// A thread's own blocks, and those on their way between threads: a reply
// body is out on the HTTP thread for as long as its connection takes to send
// it, and a burst holds one per connection.
constexpr int THREAD_SLOTS = 8;
constexpr int SHARED_SLOTS = 32;

struct kept_blocks {
  explicit kept_blocks(int count) : slots(count) {}
  void *block[SHARED_SLOTS] = {};
  size_t size[SHARED_SLOTS] = {};
  uint64_t given[SHARED_SLOTS] = {};  // when each block came, in gives
  size_t bytes = 0;
  int slots;
  uint64_t gives = 0;
  ~kept_blocks();
};

thread_local kept_blocks kept(THREAD_SLOTS);
// Trivially destroyed: still readable while other objects of an exiting
// thread free their blocks after the cache's own destructor ran.
thread_local bool kept_gone;

// Blocks handed from the thread that wrote them to one that frees them come
// back through here; `shared_count` lets a take skip the lock when empty.
std::mutex shared_lock;
kept_blocks shared(SHARED_SLOTS);
std::atomic<int> shared_count{0};

kept_blocks::~kept_blocks() {
  for (int i = 0; i < slots; i++) {
    ASAN_UNPOISON_MEMORY_REGION(block[i], size[i]);
    small_free(block[i]);
    block[i] = nullptr;
  }
  if (this == &kept) kept_gone = true;
}

bool keepable(size_t size) { return size >= SMALLEST_KEPT && size <= LARGEST_KEPT; }

void drop(kept_blocks *k, int i) {
  ASAN_UNPOISON_MEMORY_REGION(k->block[i], k->size[i]);
  small_free(k->block[i]);
  k->bytes -= k->size[i];
  k->block[i] = nullptr;
  k->size[i] = 0;
}

// The block of the size given last: the likeliest still in a cache.
void *take_from(kept_blocks *k, size_t size) {
  int best = -1;
  for (int i = 0; i < k->slots; i++) {
    if (k->block[i] && k->size[i] == size && (best < 0 || k->given[i] > k->given[best])) best = i;
  }
  if (best < 0) return nullptr;
  void *block = k->block[best];
  k->block[best] = nullptr;
  k->size[best] = 0;
  k->bytes -= size;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

// An empty slot, else the one holding the oldest block; -1 when none is
// held but `except`.
int oldest_slot(const kept_blocks *k, bool empty_too, int except) {
  int best = -1;
  for (int i = 0; i < k->slots; i++) {
    if (i == except) continue;
    if (!k->block[i]) {
      if (empty_too) return i;
      continue;
    }
    if (best < 0 || k->given[i] < k->given[best]) best = i;
  }
  return best;
}

// Returns how many blocks the slots hold afterwards.
int give_to(kept_blocks *k, void *block, size_t size) {
  // Into an empty slot where there is one: the block overwritten, and any
  // others needed to make room, are the oldest, so sizes no longer asked
  // for age out.
  int slot = oldest_slot(k, true, -1);
  if (k->block[slot]) drop(k, slot);
  while (k->bytes + size > MOST_BYTES_KEPT) {
    int old = oldest_slot(k, false, slot);
    if (old < 0) break;
    drop(k, old);
  }
  // A kept block is still unused memory to the sanitizer: a use after the
  // give is reported as it would be after a free.
  ASAN_POISON_MEMORY_REGION(block, size);
  k->block[slot] = block;
  k->size[slot] = size;
  k->given[slot] = ++k->gives;
  k->bytes += size;
  int held = 0;
  for (int i = 0; i < k->slots; i++) held += k->block[i] != nullptr;
  return held;
}

}  // namespace

void *block_cache_take(size_t size) {
  if (!keepable(size)) return small_alloc(size);
  void *block = kept_gone ? nullptr : take_from(&kept, size);
  if (!block && shared_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> hold(shared_lock);
    block = take_from(&shared, size);
    if (block) shared_count.fetch_sub(1, std::memory_order_relaxed);
  }
  return block ? block : small_alloc(size);
}

void block_cache_give(void *block, size_t size) {
  if (!block || !keepable(size) || kept_gone) {
    small_free(block);
    return;
  }
  give_to(&kept, block, size);
}

void block_cache_give_shared(void *block, size_t size) {
  if (!block || !keepable(size)) {
    small_free(block);
    return;
  }
  std::lock_guard<std::mutex> hold(shared_lock);
  shared_count.store(give_to(&shared, block, size), std::memory_order_relaxed);
}
