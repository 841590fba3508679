// The guard back end, a debugging aid: blocks live in mappings between
// inaccessible pages, so that overruns fault at once, and carry magic values
// checked on free.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc_backend.h"

namespace {
constexpr uint32_t GUARD_SMH_PRE_MAGIC = 0x12345678;
constexpr uint32_t GUARD_SMH_POST_MAGIC = 0xFDCBA987;
// The header fills 24 of these 64 bytes. The full 64 keep a block 64-byte aligned when the area
// starts on a page boundary.
constexpr size_t HEADER_AREA = 64;

// Packed, the fields take 4 + 8 + 8 + 4 = 24 bytes; natural alignment would pad them to 32. length
// and base describe the whole mapping, guard pages included, because that is what munmap needs.
struct __attribute__((packed)) guard_header {
  uint32_t pre_magic;
  uint64_t length;
  uint64_t base;
  uint32_t post_magic;
};
static_assert(sizeof(guard_header) == 24);

// Written by alloc_guard_init and just read afterwards. page must be set before a guarded block is
// made, since round_up divides by it.
struct guard_state {
  size_t page;
  bool small_pages;
  bool small_end;
  bool huge_pages;
};
guard_state guard;

// Works for multiples that are not powers of two; round_up(100, 8) is 107 / 8 * 8 = 104. The sum
// can wrap for sizes near SIZE_MAX, so the caller checks the result.
size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

void protect(void *at) {
  // A failure is just logged: the block stays usable but lacks this guard page.
  if (mprotect(at, guard.page, PROT_NONE) != 0) QZ_WARN(DEBUG_BASE, "mprotect() failed: %m");
}

void *guard_small_aligned(size_t alignment, size_t size, void *) {
  if (!guard.small_pages) return system_block(alignment, size);
  size_t rounded = alignment ? round_up(size, alignment) : size;
  // The first test catches a wrapped rounding; the second leaves room to add the header area and
  // guard pages without overflow.
  if (rounded < size || rounded > SIZE_MAX / 2) return nullptr;
  // With 4096-byte pages, 100 bytes aligned to 8 become 104, plus 64 is 168, which takes one page,
  // and two guards make 12288.
  size_t length = round_up(rounded + HEADER_AREA, guard.page) + 2 * guard.page;
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    QZ_ERROR(DEBUG_BASE, "mmap(%lu) (small alloc of %lu) failed: %m.", static_cast<unsigned long>(length),
             static_cast<unsigned long>(size));
    return nullptr;
  }
  auto *base = static_cast<uint8_t *>(map);
  protect(base);
  protect(base + length - guard.page);
  // At the end, the 12288-byte example puts the header at 8024 and the block at 8088, so its 104
  // bytes stop at the guard page at 8192. Otherwise the header follows the front guard and the
  // block starts at 4160.
  uint8_t *area = guard.small_end ? base + length - guard.page - rounded - HEADER_AREA : base + guard.page;
  guard_header h{GUARD_SMH_PRE_MAGIC, length, reinterpret_cast<uint64_t>(base), GUARD_SMH_POST_MAGIC};
  memcpy(area, &h, sizeof h);
  return area + HEADER_AREA;
}

// Rounds to 8 rather than 64, so with small_end at most 7 spare bytes lie between the block and
// the guard page.
void *guard_small(size_t size, void *caller) { return guard_small_aligned(8, size, caller); }

void guard_small_free(void *pointer, void *caller) {
  if (!guard.small_pages) {
    system_small_free(pointer, caller);
    return;
  }
  if (!pointer) return;
  guard_header header;
  // Both magics are checked before base and length are used, as a damaged header could make munmap
  // hit some other mapping.
  memcpy(&header, static_cast<uint8_t *>(pointer) - HEADER_AREA, sizeof header);
  QZ_ASSERT(header.pre_magic == GUARD_SMH_PRE_MAGIC, "Memory corruption: small alloc header pre-magic: 0x%08x should be 0x%08x",
            header.pre_magic, GUARD_SMH_PRE_MAGIC);
  QZ_ASSERT(header.post_magic == GUARD_SMH_POST_MAGIC,
            "Memory corruption: small alloc header post-magic: 0x%08x should be 0x%08x", header.post_magic,
            GUARD_SMH_POST_MAGIC);
  void *base = reinterpret_cast<void *>(header.base);
  if (munmap(base, header.length) != 0)
    QZ_WARN(DEBUG_BASE, "munmap(%p, %zu) failed: %m", base, static_cast<size_t>(header.length));
}

void *guard_huge_alloc(long pages, void *caller) {
  if (!guard.huge_pages) return system_huge_alloc(pages, caller);
  // The bound sets aside the two guard pages before dividing, so the length below cannot wrap.
  if (pages < 0 || static_cast<unsigned long>(pages) > (SIZE_MAX - 2 * guard.page) / HUGE_PAGE_SIZE) return nullptr;
  size_t length = static_cast<size_t>(pages) * HUGE_PAGE_SIZE + 2 * guard.page;
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    QZ_ERROR(DEBUG_BASE, "mmap(%lu) (%lu huge pages) failed: %m.", static_cast<unsigned long>(length),
             static_cast<unsigned long>(pages));
    return nullptr;
  }
  auto *base = static_cast<uint8_t *>(map);
  protect(base);
  protect(base + length - guard.page);
  return base + guard.page;
}

void guard_huge_free(void *pointer, long pages, void *caller) {
  if (!guard.huge_pages) {
    system_small_free(pointer, caller);
    return;
  }
  if (!pointer) return;
  void *base = static_cast<uint8_t *>(pointer) - guard.page;
  // Huge blocks have no header, so the length is worked out again from pages. The caller must pass
  // the count it allocated; a smaller one leaves the tail mapped.
  unsigned long length = static_cast<unsigned long>(pages) * HUGE_PAGE_SIZE + 2 * guard.page;
  if (munmap(base, length) != 0) QZ_WARN(DEBUG_BASE, "munmap(%p, %lu) failed: %m", base, length);
}

int guard_for_each(qz_alloc_page_callback, void *) { return ERROR_NOT_SUPPORTED; }

error_code guard_stats(qz_alloc_stats *stats) {
  memset(stats, 0, sizeof *stats);
  return ERROR_SUCCESS;
}
}  // namespace

error_code alloc_guard_init(const qz_alloc_props *props) {
  // Starts with both kinds of guard off, so without properties requests go to the platform heap.
  guard = {static_cast<size_t>(sysconf(_SC_PAGESIZE)), false, false, false};
  int count = props ? (props->count < QZ_ALLOC_MAX_PROPS ? props->count : QZ_ALLOC_MAX_PROPS) : 0;
  for (int i = 0; i < count; i++) {
    const auto &p = props->props[i];
    bool on = p.value.num != 0;
    switch (p.kind) {
      case QZ_ALLOC_PROP_GUARD_SMALL_PAGES: guard.small_pages = on; break;
      case QZ_ALLOC_PROP_GUARD_SMALL_END: guard.small_end = on; break;
      case QZ_ALLOC_PROP_GUARD_HUGE_PAGES: guard.huge_pages = on; break;
      default:
        QZ_ERROR(DEBUG_BASE, "Unknown allocation property specified: %d", p.kind);
        return ERROR_INVALID_ARGUMENT;
    }
  }
  return ERROR_SUCCESS;
}

// The kernel probe of the platform heap serves here too; it reports a guard page as unreadable,
// since the copy from it fails.
const alloc_ops alloc_guard_ops = {2,
                                   guard_small,
                                   guard_small_aligned,
                                   guard_small_free,
                                   guard_huge_alloc,
                                   guard_huge_free,
                                   system_pointer_readable,
                                   guard_for_each,
                                   guard_stats};
