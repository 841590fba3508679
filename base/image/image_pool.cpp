// Pool bookkeeping: the pool's condition guards its lists and counts; a
// reference count changes only atomically, so references to different
// pictures never contend and only the release to 0 takes the pool's mutex.

#include "base/image/image_pool.h"
#include "base/image/image_pool_internal.h"

#include <atomic>

#include "base/qzc/debug/debug.h"

namespace {

// Hands out reference-counted pictures from a free list and takes each back when its last
// reference goes. Callers see only the image_t, and the cast here recovers the entry around it,
// which needs the image to be the entry's first member. Allocation pops an entry and raises its
// count from 0 to 1; inc_ref and dec_ref then work on the count alone until it returns to 0, when
// dec_ref pushes the entry back and signals. Functions ending in _locked expect the pool's
// condition to be held already.
image_pool_entry_t *entry_of(image_t *image) { return reinterpret_cast<image_pool_entry_t *>(image); }

// The count's changes publish the picture's contents to the next holder.
std::atomic_ref<int> count_of(image_pool_entry_t *e) { return std::atomic_ref<int>(e->ref_count); }

// Holders on several threads record themselves at once; the last store wins.
void note_caller(void **field, void *caller) {
  // Relaxed order is enough because these addresses serve only diagnostics and guard no other
  // data.
  std::atomic_ref<void *>(*field).store(caller, std::memory_order_relaxed);
}

void log_entry(image_pool_entry_t *e) {
  QZ_ERROR(DEBUG_BASE,
           "image_pool_entry_t: ref_count = %d, last_alloc = %p, last_inc_ref = %p, last_dec_ref = "
           "%p, image = %p, magic = %08x.",
           count_of(e).load(std::memory_order_relaxed), e->last_alloc, e->last_inc_ref,
           e->last_dec_ref,
           static_cast<const void *>(&e->image), e->magic);
}

// Holding the condition keeps entries from being linked during the walk.
void enumerate_locked(image_pool_t *pool) {
  for (image_pool_entry_t *e = pool->all_head; e != nullptr; e = e->next_all) log_entry(e);
}

}  // namespace

// Puts the entry on two lists at once: the full list, which it does not leave, and the free list.
// An entry must not be linked twice, as that would turn a list into a loop.
void image_pool_link_locked(image_pool_t *pool, image_pool_entry_t *entry) {
  entry->ref_count = 0;
  entry->pool = pool;
  entry->magic = IMAGE_POOL_ENTRY_MAGIC;
  entry->last_alloc = entry->last_inc_ref = entry->last_dec_ref = nullptr;
  entry->next_all = pool->all_head;
  pool->all_head = entry;
  entry->next_free = pool->free_head;
  pool->free_head = entry;
  // Both counts rise together, so adding a picture does not change how many are outstanding.
  pool->free_count++;
  pool->total_count++;
}

namespace {

// Called with the pool's condition held: a free entry, carved from the
// reserve when none is left.
bool has_free_locked(image_pool_t *pool) {
  // The reserve is touched only when the free list is empty, so returned pictures are reused
  // before new ones are carved.
  if (pool->free_head == nullptr)
    if (image_pool_entry_t *entry = image_pool_carve_reserved(pool)) image_pool_link_locked(pool, entry);
  return pool->free_head != nullptr;
}

// Called with the pool's condition held and a free entry present.
image_t *take_locked(image_pool_t *pool, void *caller) {
  image_pool_entry_t *ent = pool->free_head;
  // The list is last in, first out: the picture released most recently is handed out next.
  pool->free_head = ent->next_free;
  ent->next_free = nullptr;
  pool->free_count--;
  // fetch_add returns the old value, hence the + 1. An entry on the free list must have count 0,
  // so another result means someone used it after release.
  const int ref_count = count_of(ent).fetch_add(1, std::memory_order_acq_rel) + 1;
  QZ_ASSERT(ref_count == 1,
            "Image pool %p inconsistent: allocated image has ref count != 1 (%d). last_inc_ref = "
            "%p, last_dec_ref = %p, here = %p.",
            static_cast<void *>(pool), ref_count, ent->last_inc_ref, ent->last_dec_ref, caller);
  // Recorded after the assert, so that its message still shows the previous holder's addresses.
  // Clearing last_dec_ref makes a later non-null value belong to the current use.
  note_caller(&ent->last_alloc, caller);
  note_caller(&ent->last_inc_ref, caller);
  note_caller(&ent->last_dec_ref, nullptr);
  return &ent->image;
}

// Does not wait: a null pool and an exhausted one both return null.
image_t *alloc_from(image_pool_t *pool, void *caller) {
  if (pool == nullptr) return nullptr;
  os_cond_obtain(&pool->cond);
  image_t *image = has_free_locked(pool) ? take_locked(pool, caller) : nullptr;
  os_cond_release(&pool->cond);
  return image;
}

}  // namespace

error_code image_pool_init(image_pool_t *pool) {
  if (pool == nullptr) return ERROR_INVALID_ARGUMENT;
  pool->free_head = nullptr;
  pool->all_head = nullptr;
  pool->free_count = 0;
  pool->total_count = 0;
  pool->reserve = {};
  pool->magic = IMAGE_POOL_MAGIC;
  // The pool is usable only if this succeeds, since the calls below take the condition.
  return os_cond_init(&pool->cond);
}

error_code image_pool_deinit(image_pool_t *pool) {
  if (pool == nullptr) return ERROR_INVALID_ARGUMENT;
  // Only the condition is destroyed. Entries are not freed, and no thread may still be using the
  // pool.
  return os_cond_destroy(&pool->cond);
}

// The pool keeps the entry's pointer, so the entry must live as long as the pool uses it.
error_code image_pool_append_image(image_pool_t *pool, image_pool_entry_t *entry) {
  if (pool == nullptr || entry == nullptr) return ERROR_INVALID_ARGUMENT;
  os_cond_obtain(&pool->cond);
  image_pool_link_locked(pool, entry);
  os_cond_signal(&pool->cond);
  os_cond_release(&pool->cond);
  return ERROR_SUCCESS;
}

// Kept out of line so that the return address names the code that asked for the picture.
__attribute__((noinline)) image_t *image_pool_alloc(image_pool_t *pool) {
  return alloc_from(pool, __builtin_return_address(0));
}

__attribute__((noinline)) image_t *image_pool_alloc_blocking(image_pool_t *pool) {
  if (pool == nullptr) return nullptr;
  void *caller = __builtin_return_address(0);
  // The loop tests again after each wake-up, as another thread may have taken the picture first.
  // The free entry found is still there for take_locked because the condition stays held in
  // between.
  os_cond_obtain(&pool->cond);
  while (!has_free_locked(pool)) os_cond_wait(&pool->cond);
  image_t *image = take_locked(pool, caller);
  os_cond_release(&pool->cond);
  return image;
}

__attribute__((noinline)) image_t *image_pool_alloc_checked(image_pool_t *image_pool) {
  QZ_ASSERT(image_pool, "image_pool should not be null");
  void *caller = __builtin_return_address(0);
  os_cond_obtain(&image_pool->cond);
  image_t *im = has_free_locked(image_pool) ? take_locked(image_pool, caller) : nullptr;
  // The pictures are logged under the same hold as the failed attempt, so the list shows the state
  // that caused it.
  if (im == nullptr) {
    QZ_ERROR(DEBUG_BASE, "image_pool_alloc_checked() got NULL image. Enumerating allocated images:");
    enumerate_locked(image_pool);
    QZ_ERROR(DEBUG_BASE, "Enumeration done.");
  }
  QZ_ASSERT(im, "NULL image in image_pool_alloc_checked");
  os_cond_release(&image_pool->cond);
  return im;
}

__attribute__((noinline)) void image_pool_inc_ref(image_t *image) {
  void *caller = __builtin_return_address(0);
  image_sane(image, 1);
  image_pool_entry_t *ent = entry_of(image);
  const int ref_count = count_of(ent).fetch_add(1, std::memory_order_acq_rel) + 1;
  // The caller must already hold a reference, so the new count is at least 2; a result of 1 means
  // the picture had been free.
  QZ_ASSERT(ref_count >= 2,
            "Image pool %p inconsistent: image %p lock count %d after inc_ref. last_inc_ref = %p, "
            "last_dec_ref = %p, here = %p.",
            static_cast<void *>(ent->pool), static_cast<void *>(image), ref_count,
            ent->last_inc_ref, ent->last_dec_ref, caller);
  note_caller(&ent->last_inc_ref, caller);
}

__attribute__((noinline)) void image_pool_dec_ref(image_t *image) {
  void *caller = __builtin_return_address(0);
  image_sane(image, 1);
  image_pool_entry_t *ent = entry_of(image);
  // Release order publishes this holder's writes, and acquire order lets the thread that reaches 0
  // see those of earlier holders.
  const int ref_count = count_of(ent).fetch_sub(1, std::memory_order_acq_rel) - 1;
  QZ_ASSERT(ref_count >= 0,
            "Image pool %p inconsistent: image %p has been freed multiple times (ref_count %d). "
            "last_inc_ref = %p, last_dec_ref = %p, here = %p.",
            static_cast<void *>(ent->pool), static_cast<void *>(image), ref_count,
            ent->last_inc_ref, ent->last_dec_ref, caller);
  note_caller(&ent->last_dec_ref, caller);
  // Only one thread can bring the count to 0, so the entry is pushed onto the free list once.
  // Callers must not touch the picture after giving up their reference.
  if (ref_count != 0) return;
  image_pool_t *pool = ent->pool;
  os_cond_obtain(&pool->cond);
  ent->next_free = pool->free_head;
  pool->free_head = ent;
  pool->free_count++;
  os_cond_signal(&pool->cond);
  os_cond_release(&pool->cond);
}

// Returns once the linked pictures are all back on the free list, and at once for an empty pool,
// where both counts are 0.
void image_pool_wait_for_outstanding(image_pool_t *pool) {
  os_cond_obtain(&pool->cond);
  while (pool->free_count != pool->total_count) os_cond_wait(&pool->cond);
  os_cond_release(&pool->cond);
}

// With 5 pictures linked and 3 free the answer is 2. It is a snapshot that may be out of date once
// the condition is released.
int image_pool_num_outstanding(image_pool_t *pool) {
  os_cond_obtain(&pool->cond);
  int outstanding = pool->total_count - pool->free_count;
  os_cond_release(&pool->cond);
  return outstanding;
}

// Walks the full list, so free pictures are logged too; a ref_count of 0 tells them apart.
void image_pool_enumerate_allocated_images(image_pool_t *pool) {
  os_cond_obtain(&pool->cond);
  enumerate_locked(pool);
  os_cond_release(&pool->cond);
}
