// The preallocated-pages back end: a fixed pool of 16 MiB pages taken once,
// runs of whole pages for huge_alloc, and binned arenas made of the last
// pages of the pool for small blocks.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc_backend.h"
#include "base/qzc/os/salloc.h"
#include "base/qzc/sync/os_lock.h"

namespace {
// These size the arrays in pages_state, and check_props repeats the same limits, 256 and 32, as
// plain numbers. Change both together.
constexpr int MAX_PAGES = 256;
constexpr int MAX_ARENAS = 32;

// The lock covers in_use, which changes while the program runs. The other fields are filled during
// alloc_pages_init and just read later, so they are used without it.
struct pages_state {
  int n;
  int arena_pages;
  uint8_t *base;
  // One byte for each page, 0 or 1, with the arenas' pages set for good at init. The count in
  // pages_huge_alloc adds these bytes up, so they must hold no other value.
  uint8_t in_use[MAX_PAGES];
  os_lock lock;
  sa_mspace *arenas[MAX_ARENAS];
  int arena_count;
  alloc_maps_table maps;
  bool maps_read;
};
pages_state pages;

// The end is exclusive. Before the pool exists base is null and the answer is false.
bool in_pool(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return pages.base && b >= pages.base && b < pages.base + static_cast<size_t>(pages.n) * HUGE_PAGE_SIZE;
}

// Matches on the file name alone: libc.so.6 and libc-2.31.so pass, while libcrypto.so.3 differs at
// the fifth letter.
bool is_libc(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  return strncmp(base, "libc.so", 7) == 0 || strncmp(base, "libc-", 5) == 0;
}

void read_maps() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QZ_WARN(DEBUG_BASE, "Unable to open /proc/self/maps: %m");
    return;
  }
  static char text[65536];
  // One read may return less than the whole map, so later lines can be absent. The spare byte is
  // for the terminator.
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n < 0) {
    QZ_WARN(DEBUG_BASE, "Unable to read from /proc/self/maps: %m");
    return;
  }
  text[n] = '\0';
  alloc_maps_parse(&pages.maps, text);
  pages.maps_read = true;
}

void *pages_small_aligned(size_t alignment, size_t size, void *) {
  // Tries the arenas in order, so later ones fill up once earlier ones refuse. There is no
  // fallback to the platform heap: with no arenas, or with none that fits, the result is null.
  for (int i = 0; i < pages.arena_count; i++)
    if (void *p = sa_memalign(pages.arenas[i], alignment, size)) return p;
  return nullptr;
}

void *pages_small(size_t size, void *caller) { return pages_small_aligned(64, size, caller); }

// Blocks handed out by the platform heap before the switch go back there.
void pages_small_free(void *pointer, void *caller) {
  if (!pointer) return;
  // The address alone decides the owner, so no record of the back end that made a block is needed.
  if (in_pool(pointer)) sa_free(pointer);
  else system_small_free(pointer, caller);
}

void *pages_huge_alloc(long want, void *) {
  // Past this check want is at most 256, so the cast to int below loses nothing.
  if (want <= 0 || want > pages.n) {
    QZ_ERROR(DEBUG_BASE, "%ld out of sensible range (1-%d).", want, pages.n);
    return nullptr;
  }
  int n = static_cast<int>(want);
  os_lock_obtain(&pages.lock);
  int start = 0;
  // First fit: the lowest run of n free pages wins. Search and marking happen under one lock, so
  // two threads cannot be given the same run.
  while (start + n <= pages.n) {
    int k = 0;
    while (k < n && !pages.in_use[start + k]) k++;
    if (k == n) {
      memset(pages.in_use + start, 1, static_cast<size_t>(n));
      os_lock_release(&pages.lock);
      return pages.base + static_cast<size_t>(start) * HUGE_PAGE_SIZE;
    }
    // No run can contain the used page at start + k, so the search resumes right after it. With
    // pages 0 and 1 free, page 2 used and n = 3, k stops at 2 and start becomes 3.
    start += k + 1;
  }
  int used = 0;
  for (int i = 0; i < pages.n; i++) used += pages.in_use[i];
  os_lock_release(&pages.lock);
  QZ_ERROR(DEBUG_BASE, "Out of huge pages (%d/%d allocated, want %d).", used, pages.n, n);
  return nullptr;
}

void pages_huge_free(void *pointer, long count, void *) {
  auto *p = static_cast<uint8_t *>(pointer);
  // The comparison comes first because division rounds towards zero: an address 100 bytes below
  // the pool would give 0 and pass for page 0. An address inside a page counts as that page.
  long index = p >= pages.base ? static_cast<long>((p - pages.base) / static_cast<long>(HUGE_PAGE_SIZE)) : -1;
  if (!pages.base || p < pages.base || index >= pages.n) {
    QZ_ERROR(DEBUG_BASE, "Tried to huge_free something not from huge_alloc.");
    return;
  }
  // A run past the last page would write beyond the in-use map.
  if (count > pages.n - index) {
    QZ_ERROR(DEBUG_BASE, "huge_free(%p, %ld) runs past the last page; freeing %ld.", pointer, count,
             pages.n - index);
    count = pages.n - index;
  }
  os_lock_obtain(&pages.lock);
  for (long i = 0; i < count; i++) {
    // An unused page is reported but does not stop the loop, so the rest of the run is still
    // freed. A count of zero or less frees nothing.
    if (!pages.in_use[index + i])
      QZ_ERROR(DEBUG_BASE, "Double-free or corruption on huge_free (page %d = %d/%ld of %p unused but freeing).",
               static_cast<int>(index + i), static_cast<int>(i + 1), count, pointer);
    pages.in_use[index + i] = 0;
  }
  os_lock_release(&pages.lock);
}

// Answers from the pool's bounds and the regions recorded at init, without a system call. Memory
// mapped later outside the pool is not known here, and a range has to fit within one region.
bool pages_pointer_readable(const void *address, size_t length) {
  auto a = reinterpret_cast<uintptr_t>(address);
  if (a + length < a) return false;
  auto base = reinterpret_cast<uintptr_t>(pages.base);
  if (pages.base && a >= base && a + length < base + static_cast<size_t>(pages.n) * HUGE_PAGE_SIZE) return true;
  for (int i = 0; i < pages.maps.count; i++)
    if (pages.maps.regions[i].start <= a && a + length < pages.maps.regions[i].end) return true;
  return false;
}

int pages_for_each(qz_alloc_page_callback callback, void *argument) {
  // Visits the whole pool, with free pages and arena pages included, and takes no lock.
  for (int i = 0; i < pages.n; i++)
    if (int r = callback(argument, pages.base + static_cast<size_t>(i) * HUGE_PAGE_SIZE)) return r;
  return 0;
}

error_code pages_stats(qz_alloc_stats *stats) {
  memset(stats, 0, sizeof *stats);
  os_lock_obtain(&pages.lock);
  for (int i = 0; i < pages.n; i++) {
    if (pages.in_use[i]) stats->used_huge_pages++;
    else stats->free_huge_pages++;
  }
  os_lock_release(&pages.lock);
  // The total includes the arenas' pages, which also count as used.
  stats->total_huge_pages += static_cast<uint32_t>(pages.n);
  return ERROR_SUCCESS;
}

uint8_t *pool_from_shm(const char *name, size_t size) {
  int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    QZ_ERROR(DEBUG_BASE, "SHM open failed: %m.");
    return nullptr;
  }
  // A new object has size 0, and touching its mapping would raise SIGBUS, so it gets its size
  // before use.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    QZ_ERROR(DEBUG_BASE, "SHM truncate failed: %m.");
    close(fd);
    shm_unlink(name);
    return nullptr;
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) {
    QZ_ERROR(DEBUG_BASE, "SHM map failed: %m.");
    shm_unlink(name);
    return nullptr;
  }
  // The name may belong to an object that already existed, and its old contents would show through
  // the mapping.
  memset(p, 0, size);
  return static_cast<uint8_t *>(p);
}
}  // namespace

void alloc_maps_parse(alloc_maps_table *t, const char *text) {
  for (const char *line = text; line && *line;) {
    const char *eol = strchr(line, '\n');
    char one[512];
    size_t len = eol ? static_cast<size_t>(eol - line) : strlen(line);
    // Longer lines are cut to 511 bytes. The path is the last field, so the numbers before it are
    // still parsed.
    if (len >= sizeof one) len = sizeof one - 1;
    memcpy(one, line, len);
    one[len] = '\0';
    line = eol ? eol + 1 : nullptr;
    if (!one[0]) continue;

    unsigned long start, end, offset, inode;
    unsigned int major, minor;
    char perms[5] = "", path[256] = "";
    int got = sscanf(one, "%lx-%lx %4s %lx %2x:%2x %lu %255s", &start, &end, perms, &offset, &major, &minor, &inode,
                     path);
    // Seven fields are enough, because an anonymous mapping has no path. A bad line is logged and
    // skipped, and parsing goes on.
    if (got < 7) {
      QZ_WARN(DEBUG_BASE, "Error parsing /proc/self/maps line, got %d tokens: %s", got, one);
      continue;
    }
    // The first line is taken to be the program's own file; its inode later tells the program's
    // data from that of libraries.
    if (!t->first_line_seen) {
      t->first_line_seen = true;
      t->own_inode = inode;
    }
    bool exec = perms[2] == 'x';
    // Inode 0 means memory without a file, such as heap and stack, which goes on to the region
    // table together with the program's own parts. From other files just the executable parts of
    // libc are used, for its range.
    if (inode != 0 && inode != t->own_inode) {
      if (!is_libc(path) || !exec) continue;
      // A start of 0 means not found yet. Later parts extend the range just when they begin where
      // it ends, so it has no holes.
      if (!t->libc_start) {
        t->libc_start = start;
        t->libc_end = end;
      } else if (start == t->libc_end) {
        t->libc_end = end;
      } else {
        QZ_INFO(DEBUG_BASE, "Unexpected libc mappings: not continuous. Initial %lu-%lu, next %lu-%lu",
                static_cast<unsigned long>(t->libc_start), static_cast<unsigned long>(t->libc_end), start, end);
      }
      continue;
    }
    if (exec) {
      QZ_TRACE(DEBUG_BASE, "Found executable page at %lu-%lu; not adding to maps.", start, end);
      continue;
    }
    if (perms[0] != 'r') continue;
    QZ_TRACE(DEBUG_BASE, "Adding mapped region of %lx-%lx", start, end);
    // Joining neighbours lets a range across two lines pass the one-region test in
    // pages_pointer_readable. Comparing with the last region is enough because the kernel lists
    // mappings in address order. A join still works when the 32 slots are full.
    if (t->count > 0 && t->regions[t->count - 1].end == start) {
      t->regions[t->count - 1].end = end;
    } else if (t->count == 32) {
      QZ_INFO(DEBUG_BASE, "Ran out of map storage, couldn't add mapping of %lx-%lx", start, end);
    } else {
      t->regions[t->count++] = {start, end};
    }
  }
}

bool qz_alloc_libc_range(uintptr_t *start, uintptr_t *end) {
  // On false the two outputs are left untouched. That covers a map that could not be read and one
  // where no executable libc line was seen.
  if (!pages.maps_read || !pages.maps.libc_start) return false;
  *start = pages.maps.libc_start;
  *end = pages.maps.libc_end;
  return true;
}

error_code alloc_pages_init(const qz_alloc_props *props) {
  pages.n = 28;
  pages.arena_pages = 1;
  os_lock_init(&pages.lock);
  const char *shm_name = nullptr;
  qz_alloc_dma_callback page_callback = nullptr;
  int count = props ? (props->count < QZ_ALLOC_MAX_PROPS ? props->count : QZ_ALLOC_MAX_PROPS) : 0;
  for (int i = 0; i < count; i++) {
    const auto &p = props->props[i];
    switch (p.kind) {
      case QZ_ALLOC_PROP_NUM_HUGE_PAGES: pages.n = p.value.num; break;
      case QZ_ALLOC_PROP_SMALL_ALLOC_ARENA_PAGES: pages.arena_pages = p.value.num; break;
      case QZ_ALLOC_PROP_DMA: page_callback = p.value.dma; break;
      case QZ_ALLOC_PROP_SHM: shm_name = p.value.name; break;
      default: return ERROR_INVALID_ARGUMENT;
    }
  }
  // As many arena pages as pool pages is allowed and leaves nothing for huge_alloc; 0 arena pages
  // makes small_alloc return null.
  if (pages.n < 1 || pages.n > MAX_PAGES || pages.arena_pages < 0 || pages.arena_pages > MAX_ARENAS ||
      pages.arena_pages > pages.n)
    return ERROR_INVALID_ARGUMENT;
  // Read before the pool is allocated, so the table describes memory from before it;
  // pages_pointer_readable checks the pool by its own bounds. A failed read does not stop the
  // init.
  read_maps();

  size_t size = static_cast<size_t>(pages.n) * HUGE_PAGE_SIZE;
  if (shm_name) {
    pages.base = pool_from_shm(shm_name, size);
  } else {
    // Calls the platform heap directly, as the front end has not switched yet. The pool's base is
    // therefore 64-byte aligned, not aligned to 16 MiB.
    pages.base = static_cast<uint8_t *>(system_block(64, size));
    if (!pages.base) QZ_ERROR(DEBUG_BASE, "Can't allocate %d huge pages.", pages.n);
  }
  if (!pages.base) return ERROR_OUT_OF_MEMORY;
  // The callback has run for the whole pool before the bytes below are written or an arena is
  // built.
  for (int i = 0; i < pages.n; i++) {
    uint8_t *page = pages.base + static_cast<size_t>(i) * HUGE_PAGE_SIZE;
    if (page_callback) page_callback(page);
  }
  for (int i = 0; i < pages.n; i++) {
    uint8_t *page = pages.base + static_cast<size_t>(i) * HUGE_PAGE_SIZE;
    page[0] = 0xFF;
    page[1] = 0x00;
    // Sets bits 1, 3, 5 and 7 and keeps the others; the next line clears those same bits in byte
    // 3. A zeroed page thus gets 0xAA and 0x00.
    page[2] |= 0xAA;
    page[3] &= 0x55;
  }
  // Arenas take the end of the pool, which leaves one unbroken run for huge_alloc: with 28 pages
  // and 1 arena, page 27 is taken and 0 to 26 stay free.
  for (int i = pages.n - pages.arena_pages; i < pages.n; i++) {
    uint8_t *page = pages.base + static_cast<size_t>(i) * HUGE_PAGE_SIZE;
    // Marked so that huge_alloc skips the page. No lock is needed, since requests do not reach
    // this back end until qz_alloc_init stores the type.
    pages.in_use[i] = 1;
    sa_mspace *arena = sa_mspace_init(page, HUGE_PAGE_SIZE);
    pages.arenas[pages.arena_count++] = arena;
    QZ_DEBUG(DEBUG_BASE, "Created small alloc arena %p for region (%p,%p]", static_cast<void *>(arena),
             static_cast<void *>(page), static_cast<void *>(page + HUGE_PAGE_SIZE));
  }
  return ERROR_SUCCESS;
}

const alloc_ops alloc_pages_ops = {1,
                                   pages_small,
                                   pages_small_aligned,
                                   pages_small_free,
                                   pages_huge_alloc,
                                   pages_huge_free,
                                   pages_pointer_readable,
                                   pages_for_each,
                                   pages_stats};
