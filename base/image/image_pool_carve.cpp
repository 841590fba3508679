// Carving pool pictures out of one memory block.

#include <new>

#include "base/image/image_pool.h"
#include "base/image/image_pool_internal.h"
#include "base/qzc/debug/debug.h"

namespace {

constexpr uintptr_t kHugePage = uintptr_t{1} << 24;

uint8_t *align16(uint8_t *p) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t{15});
}

uint8_t *next_edge(const uint8_t *p) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) / kHugePage + 1) * kHugePage);
}

image_pool_entry_t *place_entry(uint8_t *record, uint8_t *raw, int width, int height) {
  auto *entry = new (record) image_pool_entry_t{};
  image_t &im = entry->image;
  im.format = IMAGE_FORMAT_I420;
  im.width = width;
  im.height = height;
  im.raw = raw;
  return entry;
}

// The padded layout of one size.
struct padded_layout {
  int64_t w16, h16, luma_pitch, chroma_pitch, luma_area, chroma_area, minimum;
  // From one 16-aligned picture start to the next when no plane meets a
  // page edge: the record, then the planes' regions, each 32 bytes apart.
  int64_t stride;
};

padded_layout layout_of(int width, int height) {
  padded_layout l{};
  l.w16 = (width + 15) & ~15;
  l.h16 = (height + 15) & ~15;
  l.luma_pitch = l.w16 + 48;
  l.chroma_pitch = (l.w16 / 2 + 31) & ~15;
  l.luma_area = (l.h16 + 40) * l.luma_pitch;
  l.chroma_area = (l.h16 / 2 + 16) * l.chroma_pitch;
  l.minimum = l.luma_area + 2 * l.chroma_area + 336;
  l.stride = static_cast<int64_t>((sizeof(image_pool_entry_t) + 15) & ~size_t{15}) + l.luma_area +
             2 * l.chroma_area + 96;
  return l;
}

struct padded_place {
  uint8_t *record, *raw, *y, *u, *v, *v_end;
};

// Where the picture starting at `pos` goes, or false when it does not fit
// before `end`. `log`: say so when a plane is moved off a page edge.
bool place_padded(const padded_layout &l, uint8_t *pos, uint8_t *end, bool log, padded_place *out) {
  if (end - pos < l.minimum) return false;
  uint8_t *record = align16(pos);
  uint8_t *raw = align16(record + sizeof(image_pool_entry_t));
  // Plane starts and region ends, in address order, so that a page-edge
  // move shifts a plane and everything after it.
  uint8_t *y = raw + 20 * l.luma_pitch + 32;
  uint8_t *u_region = raw + l.luma_area + 32;
  uint8_t *u = u_region + 8 * l.chroma_pitch + 32;
  uint8_t *v_region = u_region + l.chroma_area + 32;
  uint8_t *v = v_region + 8 * l.chroma_pitch + 32;
  uint8_t *v_end = v_region + l.chroma_area + 32;
  uint8_t *edge = next_edge(raw);
  uint8_t **planes[3] = {&y, &u, &v};
  for (int i = 0; i < 3; i++) {
    uint8_t *start = *planes[i];
    const int64_t pitch = i == 0 ? l.luma_pitch : l.chroma_pitch;
    const int64_t extent = i == 0 ? pitch * l.h16 : (pitch * l.h16) / 2;
    if (!(edge > start && edge < start + extent)) continue;
    const int64_t offset = (edge - start) % pitch;
    if (log)
      QZ_INFO(DEBUG_VIDEO,
              "Page edge fixup: p %p page_edge %p plane %p pitch %d height %d lines %d offset %d.",
              static_cast<void *>(raw), static_cast<void *>(edge), static_cast<void *>(start),
              static_cast<int>(pitch), static_cast<int>(l.h16),
              static_cast<int>((edge - start) / pitch), static_cast<int>(offset));
    for (int j = i; j < 3; j++) *planes[j] += offset;
    v_end += offset;
  }
  if (v_end > end) return false;
  *out = {record, raw, y, u, v, v_end};
  return true;
}

image_pool_entry_t *make_padded(const padded_layout &l, const padded_place &p) {
  image_pool_entry_t *entry = place_entry(p.record, p.raw, static_cast<int>(l.w16), static_cast<int>(l.h16));
  image_t &im = entry->image;
  im.plane[0] = p.y;
  im.plane[1] = p.u;
  im.plane[2] = p.v;
  im.pitch[0] = static_cast<int>(l.luma_pitch);
  im.pitch[1] = im.pitch[2] = static_cast<int>(l.chroma_pitch);
  im.raw_size = im.size_bytes = static_cast<int>(p.v_end - p.raw);
  return entry;
}

// How many pictures the carving from `pos` places. Between page edges every
// picture is one stride after the last and nothing moves, so those are
// counted at once and only a picture that may meet an edge is placed.
int count_padded(const padded_layout &l, uint8_t *pos, uint8_t *end) {
  int count = 0;
  for (;;) {
    // Pictures from `pos` that end by the next edge and start at least
    // `minimum` before the end.
    const int64_t before_edge = (next_edge(pos) - pos) / l.stride;
    const int64_t before_end = end - pos >= l.minimum ? (end - pos - l.minimum) / l.stride + 1 : 0;
    const int64_t plain = before_edge < before_end ? before_edge : before_end;
    count += static_cast<int>(plain);
    pos += plain * l.stride;
    padded_place p;
    if (!place_padded(l, pos, end, false, &p)) return count;
    count++;
    pos = p.v_end;
  }
}

}  // namespace

int image_pool_setup_pics_for_h264(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                   int height) {
  const padded_layout l = layout_of(width, height);
  uint8_t *pos = align16(memory);
  const size_t skip = static_cast<size_t>(pos - memory);
  if (skip > size) return 0;
  uint8_t *const end = pos + (size - skip);
  int count = 0;
  padded_place p;
  // One hold of the pool for the whole carving.
  os_cond_obtain(&pool->cond);
  while (place_padded(l, pos, end, true, &p)) {
    image_pool_link_locked(pool, make_padded(l, p));
    count++;
    pos = p.v_end;
  }
  if (count > 0) os_cond_broadcast(&pool->cond);
  os_cond_release(&pool->cond);
  return count;
}

int image_pool_reserve_pics_for_h264(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                     int height) {
  uint8_t *pos = align16(memory);
  const size_t skip = static_cast<size_t>(pos - memory);
  if (skip > size) return 0;
  uint8_t *const end = pos + (size - skip);
  const int count = count_padded(layout_of(width, height), pos, end);
  os_cond_obtain(&pool->cond);
  pool->reserve = {pos, end, width, height};
  os_cond_release(&pool->cond);
  return count;
}

image_pool_entry_t *image_pool_carve_reserved(image_pool_t *pool) {
  image_pool_reserve_t &r = pool->reserve;
  if (!r.pos) return nullptr;
  const padded_layout l = layout_of(r.width, r.height);
  padded_place p;
  if (!place_padded(l, r.pos, r.end, true, &p)) {
    r = {};
    return nullptr;
  }
  r.pos = p.v_end;
  return make_padded(l, p);
}

int image_pool_setup_pics_generic(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                  int height) {
  const int64_t w16 = (width + 15) & ~15, h16 = (height + 15) & ~15;
  uint8_t *pos = align16(memory);
  uint8_t *const end = memory + size;
  int count = 0;
  while (pos < end && static_cast<size_t>(end - pos) > sizeof(image_pool_entry_t)) {
    uint8_t *record = align16(pos);
    uint8_t *raw = align16(record + sizeof(image_pool_entry_t));
    uint8_t *u = raw + h16 * w16 + 16;
    uint8_t *v = u + (h16 / 2) * (w16 / 2) + 16;
    uint8_t *v_end = v + (h16 / 2) * (w16 / 2);
    if (v_end > end) break;
    image_pool_entry_t *entry = place_entry(record, raw, width, height);
    image_t &im = entry->image;
    im.plane[0] = raw;
    im.plane[1] = u;
    im.plane[2] = v;
    im.pitch[0] = static_cast<int>(w16);
    im.pitch[1] = im.pitch[2] = static_cast<int>(w16 / 2);
    im.raw_size = im.size_bytes = static_cast<int>(v_end - record);
    image_pool_append_image(pool, entry);
    count++;
    pos = v_end;
  }
  return count;
}
