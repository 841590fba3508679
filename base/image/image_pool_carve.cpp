// Carving pool pictures out of one memory block.

#include <new>

#include "base/image/image_pool.h"
#include "base/qzc/debug/debug.h"

namespace {

constexpr uintptr_t kHugePage = uintptr_t{1} << 24;

uint8_t *align16(uint8_t *p) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t{15});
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

}  // namespace

int image_pool_setup_pics_for_h264(image_pool_t *pool, uint8_t *memory, size_t size, int width,
                                   int height) {
  const int64_t w16 = (width + 15) & ~15, h16 = (height + 15) & ~15;
  const int64_t luma_pitch = w16 + 48;
  const int64_t chroma_pitch = (w16 / 2 + 31) & ~15;
  const int64_t luma_area = (h16 + 40) * luma_pitch;
  const int64_t chroma_area = (h16 / 2 + 16) * chroma_pitch;
  const int64_t minimum = luma_area + 2 * chroma_area + 336;

  uint8_t *pos = align16(memory);
  const size_t skip = static_cast<size_t>(pos - memory);
  if (skip > size) return 0;
  uint8_t *const end = pos + (size - skip);
  int count = 0;
  while (end - pos >= minimum) {
    uint8_t *record = align16(pos);
    uint8_t *raw = align16(record + sizeof(image_pool_entry_t));
    // Plane starts and region ends, in address order, so that a page-edge
    // move shifts a plane and everything after it.
    uint8_t *y = raw + 20 * luma_pitch + 32;
    uint8_t *u_region = raw + luma_area + 32;
    uint8_t *u = u_region + 8 * chroma_pitch + 32;
    uint8_t *v_region = u_region + chroma_area + 32;
    uint8_t *v = v_region + 8 * chroma_pitch + 32;
    uint8_t *v_end = v_region + chroma_area + 32;
    uint8_t *edge = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) / kHugePage + 1) *
                                                kHugePage);
    uint8_t **planes[3] = {&y, &u, &v};
    for (int i = 0; i < 3; i++) {
      uint8_t *start = *planes[i];
      const int64_t pitch = i == 0 ? luma_pitch : chroma_pitch;
      const int64_t extent = i == 0 ? pitch * h16 : (pitch * h16) / 2;
      if (!(edge > start && edge < start + extent)) continue;
      const int64_t offset = (edge - start) % pitch;
      QZ_INFO(DEBUG_VIDEO,
              "Page edge fixup: p %p page_edge %p plane %p pitch %d height %d lines %d offset %d.",
              static_cast<void *>(raw), static_cast<void *>(edge), static_cast<void *>(start),
              static_cast<int>(pitch), static_cast<int>(h16),
              static_cast<int>((edge - start) / pitch), static_cast<int>(offset));
      for (int j = i; j < 3; j++) *planes[j] += offset;
      v_end += offset;
    }
    if (v_end > end) break;
    image_pool_entry_t *entry = place_entry(record, raw, static_cast<int>(w16), static_cast<int>(h16));
    image_t &im = entry->image;
    im.plane[0] = y;
    im.plane[1] = u;
    im.plane[2] = v;
    im.pitch[0] = static_cast<int>(luma_pitch);
    im.pitch[1] = im.pitch[2] = static_cast<int>(chroma_pitch);
    im.raw_size = im.size_bytes = static_cast<int>(v_end - raw);
    image_pool_append_image(pool, entry);
    count++;
    pos = v_end;
  }
  return count;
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
