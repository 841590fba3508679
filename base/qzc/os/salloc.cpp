/*
 * Hands out blocks from one caller region, each with a 56-byte header just before its data. An
 * allocation first searches the bins of freed chunks, splitting one that is much too large, and
 * falls back to the bump pointer. A free merges the chunk with free neighbours, then either bins
 * the result or, when it is the last chunk, lowers the bump pointer. The address-ordered chunk
 * list is what finds the neighbours, and no two free chunks stay side by side. Allocation and
 * freeing change the lists under the space's lock.
 */
#include "base/qzc/os/salloc.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

const size_t salloc_bin_sizes[SALLOC_BINS] = {
    64,      128,     256,     512,     1024,    2048,     4096,     8192,     16384,     32768,
    65536,   131072,  262144,  524288,  1048576, 2097152,  4194304,  8388608,  size_t{1} << 31,
};
const size_t salloc_mspace_overhead_bytes = (sizeof(sa_mspace) + 63) / 64 * 64;

namespace {
constexpr size_t HEADER = sizeof(sa_chunk);
// Sizes from 8 MiB up share the last bin and have no bin above to search, so such requests go
// straight to the bump pointer.
constexpr size_t BIG = size_t{1} << 23;

// Divides instead of masking, so the step need not be a power of two: an alignment of 192 works as
// well.
uintptr_t round_up(uintptr_t v, uintptr_t to) { return (v + to - 1) / to * to; }

// Both list links sit inside the header, so a node maps back to its chunk.
sa_chunk *from_all(void *node) { return static_cast<sa_chunk *>(node); }
// The bin link is not the header's first member, so its offset is taken off. Null passes through
// and ends the list walks.
sa_chunk *from_bin(void *node) {
  return node ? reinterpret_cast<sa_chunk *>(static_cast<uint8_t *>(node) - offsetof(sa_chunk, bin)) : nullptr;
}
uint8_t *data_of(sa_chunk *h) { return reinterpret_cast<uint8_t *>(h) + HEADER; }
sa_chunk *header_of(void *p) { return reinterpret_cast<sa_chunk *>(static_cast<uint8_t *>(p) - HEADER); }
sa_chunk *prev_chunk(sa_chunk *h) { return from_all(h->all.prev); }
sa_chunk *next_chunk(sa_chunk *h) { return from_all(h->all.next); }

// The bin is worked out from the size, so a chunk must leave its bin before its size changes.
void bin_remove(sa_mspace *sp, sa_chunk *h) { dlist_remove_i(&sp->bins[sa_bin_of(h->size)], &h->bin); }
void bin_push(sa_mspace *sp, sa_chunk *h) { dlist_push_front_i(&sp->bins[sa_bin_of(h->size)], &h->bin); }

// Moves a header (forward or down) while keeping its place in the chunk list.
sa_chunk *move_header(sa_mspace *sp, sa_chunk *h, uint8_t *new_data) {
  sa_chunk *prev = prev_chunk(h);
  dlist_remove_i(&sp->chunks, h);
  auto *moved = reinterpret_cast<sa_chunk *>(new_data - HEADER);
  // Old and new header can overlap, as with a shift of 8 bytes, so the value goes through a
  // temporary. The links it carries are replaced by the insert below.
  sa_chunk copy = *h;
  *moved = copy;
  if (prev) dlist_insert_after_i(&sp->chunks, prev, moved);
  else dlist_push_front_i(&sp->chunks, moved);
  return moved;
}

// The first free chunk of a bin above c's that still holds n bytes once
// its data is aligned to a.
sa_chunk *take_from_bins(sa_mspace *sp, size_t a, size_t n, size_t c) {
  // Starting one bin up means that each chunk seen is larger than c: 1000 bytes belong to bin 4,
  // and the search begins at bin 5 with chunks of 1024 or more.
  for (int k = sa_bin_of(c) + 1; k < SALLOC_BINS; k++) {
    for (sa_chunk *h = from_bin(dlist_head(&sp->bins[k])); h; h = from_bin(h->bin.next)) {
      uintptr_t user = reinterpret_cast<uintptr_t>(data_of(h));
      size_t shift = round_up(user, a) - user;
      // The first comparison keeps the unsigned subtraction from wrapping.
      if (h->size < shift || h->size - shift < n) continue;
      dlist_remove_i(&sp->bins[k], &h->bin);
      if (shift) {
        h = move_header(sp, h, data_of(h) + shift);
        // Bytes skipped for alignment pass from the size to the lead, so their sum still covers
        // the whole chunk.
        h->lead += static_cast<uint32_t>(shift);
        h->size -= static_cast<uint32_t>(shift);
      }
      return h;
    }
  }
  return nullptr;
}

void split(sa_mspace *sp, sa_chunk *h, size_t n) {
  // A surplus of up to 256 bytes stays with the block.
  if (h->size <= n + 256) return;
  uint8_t *end = data_of(h) + h->size;
  uint8_t *kept_end = data_of(h) + n;
  // For aligned data, n = 104 and a chunk of 1000, the rest's data starts at 192. Its lead is 88
  // and its size 808, and 104 + 88 + 808 = 1000.
  auto *rest_data = reinterpret_cast<uint8_t *>(round_up(reinterpret_cast<uintptr_t>(kept_end) + HEADER, 64));
  if (rest_data >= end) return;
  auto *rest = reinterpret_cast<sa_chunk *>(rest_data - HEADER);
  memset(static_cast<void *>(rest), 0, HEADER);
  rest->owner = sp;
  rest->size = static_cast<uint32_t>(end - rest_data);
  // The lead counts the header too, so that absorbing the chunk or handing
  // it back to the bump pointer accounts for every byte.
  rest->lead = static_cast<uint32_t>(rest_data - kept_end);
  rest->magic = SA_MAGIC_FREED;
  h->size = static_cast<uint32_t>(n);
  dlist_insert_after_i(&sp->chunks, h, rest);
  bin_push(sp, rest);
}

void *from_bump(sa_mspace *sp, size_t a, size_t n) {
  uintptr_t mark = reinterpret_cast<uintptr_t>(sp->heap_start) + sp->heap_used;
  uintptr_t user = round_up(mark + HEADER, a);
  size_t lead = user - mark;
  // With 72 bytes used, rounding 72 + 56 up gives 128, a lead of 56. That is below 64, so the
  // block moves on to 192 with a lead of 120.
  if (lead < 64) {
    user += a;
    lead += a;
  }
  if (lead + n > sp->heap_size - sp->heap_used) return nullptr;
  sp->heap_used += lead + n;
  sa_chunk *h = header_of(reinterpret_cast<void *>(user));
  memset(static_cast<void *>(h), 0, HEADER);
  h->owner = sp;
  h->in_use = 1;
  h->size = static_cast<uint32_t>(n);
  h->lead = static_cast<uint32_t>(lead);
  h->magic = SA_MAGIC_IN_USE;
  dlist_push_back_i(&sp->chunks, h);
  return data_of(h);
}

// The victim leaves the chunk list, and its bin when it is in one.
void absorb(sa_mspace *sp, sa_chunk *into, sa_chunk *victim, bool in_bin) {
  if (in_bin) bin_remove(sp, victim);
  dlist_remove_i(&sp->chunks, victim);
  into->size += victim->lead + victim->size;
}
}  // namespace

// Bin k runs from table entry k - 1 to just below entry k, so 127 is in bin 1 and 128 in bin 2.
int sa_bin_of(size_t size) {
  if (size < salloc_bin_sizes[0]) return 0;
  for (int k = 1; k < SALLOC_BINS - 1; k++)
    if (size < salloc_bin_sizes[k]) return k;
  return SALLOC_BINS - 1;
}

sa_mspace *sa_mspace_init(void *region, size_t size) {
  // The region must at least hold the aligned control block, which is cleared here before the heap
  // size is worked out.
  uintptr_t base = round_up(reinterpret_cast<uintptr_t>(region), 8);
  uintptr_t end = reinterpret_cast<uintptr_t>(region) + size;
  auto *sp = reinterpret_cast<sa_mspace *>(base);
  memset(static_cast<void *>(sp), 0, sizeof *sp);
  uintptr_t heap = round_up(base + sizeof *sp, 64);
  sp->heap_start = reinterpret_cast<uint8_t *>(heap);
  sp->heap_size = end > heap ? end - heap : 0;
  for (auto &b : sp->bins) dlist_init(&b);
  dlist_init(&sp->chunks);
  os_lock_init(&sp->lock);
  return sp;
}

void *sa_malloc(sa_mspace *space, size_t n) { return sa_memalign(space, 64, n); }

void *sa_memalign(sa_mspace *space, size_t alignment, size_t n) {
  // Chunk sizes are stored in 32 bits, so larger requests are refused before rounding.
  if (n > UINT32_MAX - 1024 || alignment > (size_t{1} << 30)) return nullptr;
  n = round_up(n, 8);
  size_t a = alignment ? round_up(alignment, 64) : 64;
  // Adds the shift that a 64-aligned chunk may need to reach a multiple of a: 200 bytes at 4096
  // give 4232.
  size_t c = n + a - 64;
  os_lock_obtain(&space->lock);
  void *p = nullptr;
  if (c < BIG) {
    if (sa_chunk *h = take_from_bins(space, a, n, c)) {
      h->owner = space;
      h->in_use = 1;
      h->magic = SA_MAGIC_IN_USE;
      split(space, h, n);
      p = data_of(h);
    }
  }
  if (!p) p = from_bump(space, a, n);
  os_lock_release(&space->lock);
  return p;
}

void sa_free(void *pointer) {
  if (!pointer) return;
  sa_chunk *h = header_of(pointer);
  // A chunk freed before still carries the freed magic: that is a double
  // free, told apart from a pointer the space never handed out.
  if (h->magic == SA_MAGIC_FREED) QZ_ASSERT(h->in_use, "block not in use");
  QZ_ASSERT(h->magic == SA_MAGIC_IN_USE, "magic wrong");
  QZ_ASSERT(h->in_use, "block not in use");
  sa_mspace *sp = h->owner;
  os_lock_obtain(&sp->lock);
  h->in_use = 0;
  h->magic = SA_MAGIC_FREED;

  sa_chunk *prev = prev_chunk(h);
  sa_chunk *next = next_chunk(h);
  // A wide lead, as an aligned block can leave, becomes usable again by sliding the header down. A
  // free previous chunk absorbs the lead anyway, and a lone chunk goes back whole, so neither case
  // needs it.
  if (h->lead >= 128 && ((prev && prev->in_use) || (!prev && next))) {
    uintptr_t floor = prev ? reinterpret_cast<uintptr_t>(data_of(prev)) + prev->size
                           : reinterpret_cast<uintptr_t>(sp->heap_start);
    auto *new_data = reinterpret_cast<uint8_t *>(round_up(floor + 64, 64) + HEADER);
    if (new_data < data_of(h)) {
      uint32_t gain = static_cast<uint32_t>(data_of(h) - new_data);
      h = move_header(sp, h, new_data);
      h->size += gain;
      h->lead -= gain;
    }
  }

  sa_chunk *result = h;
  if (prev && !prev->in_use) {
    // prev is about to grow, so it leaves its bin while its size still names that bin.
    bin_remove(sp, prev);
    absorb(sp, prev, h, false);
    if (next && !next->in_use) absorb(sp, prev, next, true);
    result = prev;
  } else if (next && !next->in_use) {
    absorb(sp, h, next, true);
  }

  // With no chunk after it, the result borders on unused heap, and lead plus size is exactly what
  // the bump pointer had advanced over it.
  if (!next_chunk(result)) {
    dlist_remove_i(&sp->chunks, result);
    result->magic = SA_MAGIC_RETURNED;
    sp->heap_used -= result->lead + result->size;
  } else {
    bin_push(sp, result);
  }
  os_lock_release(&sp->lock);
}

void sa_check(sa_mspace *space) {
  os_lock_obtain(&space->lock);
  for (sa_chunk *h = from_all(dlist_head(&space->chunks)); h; h = next_chunk(h)) {
    if (h->in_use) QZ_ASSERT(h->magic == SA_MAGIC_IN_USE, "in-use chunk %p corrupt", static_cast<void *>(h));
    else QZ_ASSERT(h->magic == SA_MAGIC_FREED, "out-of-use chunk %p corrupt", static_cast<void *>(h));
  }
  os_lock_release(&space->lock);
}

void sa_debug(sa_mspace *space) {
  os_lock_obtain(&space->lock);
  QZ_WARN(DEBUG_BASE, "mspace %p:", static_cast<void *>(space));
  for (int k = 0; k < SALLOC_BINS; k++) {
    if (dlist_empty(&space->bins[k])) continue;
    QZ_WARN(DEBUG_BASE, " bin %d:", k);
    for (sa_chunk *h = from_bin(dlist_head(&space->bins[k])); h; h = from_bin(h->bin.next))
      QZ_WARN(DEBUG_BASE, "  c( %p size %d align %d [n %p] [p %p] [bn %p] )", static_cast<void *>(h),
              static_cast<int>(h->size), static_cast<int>(h->lead), h->all.next, h->all.prev,
              static_cast<void *>(from_bin(h->bin.next)));
  }
  QZ_WARN(DEBUG_BASE, " all blocks:");
  for (sa_chunk *h = from_all(dlist_head(&space->chunks)); h; h = next_chunk(h))
    QZ_WARN(DEBUG_BASE, "  c( %p size %d align %d )", static_cast<void *>(h), static_cast<int>(h->size),
            static_cast<int>(h->lead));
  os_lock_release(&space->lock);
}
