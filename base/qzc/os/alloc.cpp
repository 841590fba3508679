/*
 * Forwards heap requests to one of three tables of function pointers and holds the plain-heap
 * table itself. A request goes through backend(), which indexes alloc_type_table with alloc_type,
 * and a failed allocation is logged here before the null reaches the caller. Properties are
 * gathered in a caller-owned qz_alloc_props by the setters, then checked and applied by
 * qz_alloc_init, which stores the new type as its last step. Until that store the platform heap
 * serves requests, so blocks handed out earlier came from there.
 */
#include "base/qzc/os/alloc.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc_backend.h"

// ---- system back end: the platform heap, aligned by over-allocation; the
// heap address sits in the 8 bytes just before the block.

void *system_block(size_t alignment, size_t size) {
  // Room for the block, the worst-case shift to the alignment and the 8-byte slot. Without the
  // overflow checks a huge size would wrap to a small total and malloc would succeed with too
  // little memory.
  size_t total;
  if (__builtin_add_overflow(size, alignment, &total) || __builtin_add_overflow(total, 8, &total)) {
    QZ_ERROR(DEBUG_BASE, "malloc(%lu, %lu) failed: errno %d.", static_cast<unsigned long>(alignment),
             static_cast<unsigned long>(size), ENOMEM);
    return nullptr;
  }
  auto *raw = static_cast<char *>(std::malloc(total));
  if (!raw) {
    QZ_ERROR(DEBUG_BASE, "malloc(%lu, %lu) failed: errno %d.", static_cast<unsigned long>(alignment),
             static_cast<unsigned long>(size), errno);
    return nullptr;
  }
  // Skipping 8 bytes before rounding up keeps the slot inside the allocation. With raw 0x1010 and
  // alignment 64, start is 0x1018, rounds up to 0x1040, and the slot at 0x1038 holds 0x1010.
  // Alignment 0 leaves start at raw + 8.
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 8;
  // Every caller asks for a power of two; the mask spares two divisions on
  // each allocation of the process.
  if (alignment && (alignment & (alignment - 1)) == 0) start = (start + alignment - 1) & ~(alignment - 1);
  else if (alignment) start += (alignment - start % alignment) % alignment;
  reinterpret_cast<void **>(start)[-1] = raw;
  return reinterpret_cast<void *>(start);
}

namespace {
void *system_small_alloc(size_t size, void *) { return system_block(64, size); }
void *system_small_alloc_aligned(size_t alignment, size_t size, void *) {
  return system_block(alignment, size);
}
}  // namespace

// The pointer is not what malloc returned, so the address to free is read from the slot
// system_block filled. Use it just for blocks from system_block; anything else has no such slot.
void system_small_free(void *pointer, void *) {
  if (pointer) std::free(static_cast<void **>(pointer)[-1]);
}

void *system_huge_alloc(long pages, void *) {
  // A product past SIZE_MAX would wrap to a small size. With a 64-bit size_t the limit is 2^40 - 1
  // pages, since 2^40 pages of 2^24 bytes is exactly 2^64.
  if (pages < 0 || static_cast<unsigned long>(pages) > SIZE_MAX / HUGE_PAGE_SIZE) {
    QZ_ERROR(DEBUG_BASE, "malloc(%lu, %lu) failed: errno %d.", 64ul,
             static_cast<unsigned long>(pages) * HUGE_PAGE_SIZE, ENOMEM);
    return nullptr;
  }
  return system_block(64, static_cast<size_t>(pages) * HUGE_PAGE_SIZE);
}
namespace {
// The page count is not needed, because the slot before the block already leads to the heap
// address.
void system_huge_free(void *pointer, long, void *) { system_small_free(pointer, nullptr); }
}  // namespace

// The kernel copies one byte per page into a scratch byte; a page it cannot
// read fails the copy instead of faulting this process.
bool system_pointer_readable(const void *address, size_t length) {
  static const long page = sysconf(_SC_PAGESIZE);
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (length == 0) return true;
  // A range that wraps past the top of the address space is refused; otherwise end would be below
  // a and the loop would report success without probing.
  if (a + length < a) return false;
  uintptr_t end = a + length;
  while (a < end) {
    char scratch;
    iovec local{&scratch, 1};
    iovec remote{reinterpret_cast<void *>(a), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
    // Moves to the start of the next page, so later probes hit first bytes. With 4096-byte pages,
    // 4 bytes at 0x1FFE are probed at 0x1FFE and 0x2000, and the loop ends at 0x3000.
    a = (a / page + 1) * page;
  }
  return true;
}

namespace {
int system_for_each_huge_page(qz_alloc_page_callback, void *) { return ERROR_NOT_SUPPORTED; }

error_code system_get_stats(qz_alloc_stats *stats) {
  std::memset(stats, 0, sizeof *stats);
  return ERROR_SUCCESS;
}

const alloc_ops system_ops = {0, system_small_alloc, system_small_alloc_aligned, system_small_free,
                              system_huge_alloc, system_huge_free, system_pointer_readable,
                              system_for_each_huge_page, system_get_stats};
// Indexed by the type given to qz_alloc_init, so the order must match the type numbers 0, 1 and 2
// and the range check there.
const alloc_ops *const alloc_type_table[] = {&system_ops, &alloc_pages_ops, &alloc_guard_ops};

// Relaxed order does not publish the state a back end set up in its init to other threads. That is
// why the switch has to come before other threads allocate.
std::atomic<int> alloc_type{0};

const alloc_ops &backend() { return *alloc_type_table[alloc_type.load(std::memory_order_relaxed)]; }

int add_prop(qz_alloc_props *props, int kind, int num, const void *pointer) {
  // The count grows even when the entry is refused. The eighth call gets i = 7, returns 1 and
  // leaves count at 8, so readers of the array must clamp to QZ_ALLOC_MAX_PROPS.
  int i = props->count++;
  if (i < 0 || i >= QZ_ALLOC_MAX_PROPS) return 1;
  std::memset(&props->props[i], 0, sizeof props->props[i]);
  props->props[i].kind = kind;
  if (kind == QZ_ALLOC_PROP_DMA)
    props->props[i].value.dma = reinterpret_cast<qz_alloc_dma_callback>(const_cast<void *>(pointer));
  else if (kind == QZ_ALLOC_PROP_SHM)
    props->props[i].value.name = static_cast<const char *>(pointer);
  else
    props->props[i].value.num = num;
  return 0;
}

// Checks the properties the way the chosen back end applies them.
error_code check_props(int type, const qz_alloc_props *props) {
  if (!props) return ERROR_SUCCESS;
  int count = props->count < QZ_ALLOC_MAX_PROPS ? props->count : QZ_ALLOC_MAX_PROPS;
  // The platform heap has nothing to configure, so even one property is an error.
  if (count > 0 && type == 0) return ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < count; i++) {
    int kind = props->props[i].kind;
    int num = props->props[i].value.num;
    bool pool_kind = kind >= QZ_ALLOC_PROP_NUM_HUGE_PAGES && kind <= QZ_ALLOC_PROP_SHM;
    bool guard_kind = kind >= QZ_ALLOC_PROP_GUARD_SMALL_PAGES && kind <= QZ_ALLOC_PROP_GUARD_HUGE_PAGES;
    if ((type == 1 && !pool_kind) || (type == 2 && !guard_kind)) {
      QZ_ERROR(DEBUG_BASE, "Unknown allocation property specified: %d", kind);
      return ERROR_INVALID_ARGUMENT;
    }
    // These are just the outer limits. A count of 0 pages passes here and is turned down by
    // alloc_pages_init, which also compares the arena pages with the pool size.
    if (kind == QZ_ALLOC_PROP_NUM_HUGE_PAGES && (num < 0 || num > 256)) return ERROR_INVALID_ARGUMENT;
    if (kind == QZ_ALLOC_PROP_SMALL_ALLOC_ARENA_PAGES && (num < 0 || num > 32))
      return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

}  // namespace

void *small_alloc(size_t size) {
  // The return address must be taken in the front-end function itself, where it names the code
  // asking for memory; inside a shared helper it would name this front end.
  void *p = backend().small_alloc(size, __builtin_return_address(0));
  if (!p) QZ_ERROR(DEBUG_BASE, "small_alloc(%lu) failed.", static_cast<unsigned long>(size));
  return p;
}

void *small_alloc_aligned(size_t alignment, size_t size) {
  void *p = backend().small_alloc_aligned(alignment, size, __builtin_return_address(0));
  if (!p)
    QZ_ERROR(DEBUG_BASE, "small_alloc_aligned(%lu,%lu) failed.", static_cast<unsigned long>(alignment),
             static_cast<unsigned long>(size));
  else
    QZ_TRACE(DEBUG_BASE, "small_alloc_aligned(%lu,%lu) = %p.", static_cast<unsigned long>(alignment),
             static_cast<unsigned long>(size), p);
  return p;
}

// Every back end ignores a null pointer; records free many empty fields.
void small_free(void *pointer) {
  if (pointer) backend().small_free(pointer, __builtin_return_address(0));
}

void *huge_alloc(long pages) {
  void *p = backend().huge_alloc(pages, __builtin_return_address(0));
  if (!p)
    QZ_ERROR(DEBUG_BASE, "huge_alloc(%ld) failed.", pages);
  else
    QZ_TRACE(DEBUG_BASE, "huge_alloc(%ld) = %p.", pages, p);
  return p;
}

// Unlike small_free, this passes null on: the heap and guard back ends ignore it, while the pool
// logs an error.
void huge_free(void *pointer, long pages) {
  QZ_TRACE(DEBUG_BASE, "huge_free(%p, %ld).", pointer, pages);
  backend().huge_free(pointer, pages, __builtin_return_address(0));
}

bool pointer_readable(const void *address, size_t length) {
  return backend().pointer_readable(address, length);
}

// The result is either the callback's or, from the heap and guard back ends, ERROR_NOT_SUPPORTED,
// so a callback should not return that value for its own ends.
int qz_alloc_for_each_huge_page(qz_alloc_page_callback callback, void *argument) {
  return backend().for_each_huge_page(callback, argument);
}

error_code qz_alloc_get_stats(qz_alloc_stats *stats) { return backend().get_stats(stats); }

void qz_alloc_prop_init(qz_alloc_props *props) { std::memset(props, 0, sizeof *props); }

int qz_alloc_prop_set_num_huge_pages(qz_alloc_props *props, int pages) {
  return add_prop(props, QZ_ALLOC_PROP_NUM_HUGE_PAGES, pages, nullptr);
}
int qz_alloc_prop_set_small_alloc_arena_pages(qz_alloc_props *props, int pages) {
  return add_prop(props, QZ_ALLOC_PROP_SMALL_ALLOC_ARENA_PAGES, pages, nullptr);
}
int qz_alloc_prop_set_dma(qz_alloc_props *props, qz_alloc_dma_callback callback) {
  return add_prop(props, QZ_ALLOC_PROP_DMA, 0, reinterpret_cast<const void *>(callback));
}
// Stores the pointer and not the text, so the name must stay valid until qz_alloc_init returns.
int qz_alloc_prop_set_shm(qz_alloc_props *props, const char *name) {
  return add_prop(props, QZ_ALLOC_PROP_SHM, 0, name);
}
// Keeps the low byte of the flag: 1 stays 1, but 256 becomes 0 and so means off.
int qz_alloc_prop_set_guard_small_pages(qz_alloc_props *props, int on) {
  return add_prop(props, QZ_ALLOC_PROP_GUARD_SMALL_PAGES, static_cast<unsigned char>(on), nullptr);
}
int qz_alloc_prop_set_guard_small_end(qz_alloc_props *props, int on) {
  return add_prop(props, QZ_ALLOC_PROP_GUARD_SMALL_END, static_cast<unsigned char>(on), nullptr);
}
int qz_alloc_prop_set_guard_huge_pages(qz_alloc_props *props, int on) {
  return add_prop(props, QZ_ALLOC_PROP_GUARD_HUGE_PAGES, static_cast<unsigned char>(on), nullptr);
}

error_code qz_alloc_init(int type, const qz_alloc_props *props) {
  if (type < 0 || type > 2) return ERROR_INVALID_ARGUMENT;
  error_code rc = check_props(type, props);
  if (rc != ERROR_SUCCESS) return rc;
  if (type == 1) rc = alloc_pages_init(props);
  else if (type == 2) rc = alloc_guard_init(props);
  if (rc != ERROR_SUCCESS) return rc;
  // Stored after the back end's init succeeded, so a failed call leaves the former back end
  // serving requests.
  alloc_type.store(type, std::memory_order_relaxed);
  QZ_DEBUG(DEBUG_IO, "qz_alloc_init() success; alloc type now %d", type);
  return ERROR_SUCCESS;
}
