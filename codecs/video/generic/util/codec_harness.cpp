/*
 * Setup helpers for codec programs: matching file name endings, choosing CPUs, and building lump
 * streams and picture pools on newly allocated memory. The stream and pool functions return the
 * memory through an out parameter, and the caller has to keep it for as long as the stream or pool
 * is used.
 */
#include "codecs/video/generic/util/codec_harness.h"

#include <cstring>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

bool file_extension_is(const char *name, const char *ending) {
  const size_t n = strlen(name), e = strlen(ending);
  // The length test comes first, since a name shorter than the ending would put the comparison
  // before its start.
  return n >= e && memcmp(name + n - e, ending, e) == 0;
}

error_code init_cpus(qz_cpu_set *set) {
  error_code r = qz_cpu_set_init(set);
  if (r != ERROR_SUCCESS) return r;
  r = qz_cpu_set_get_tilera_dataplane_cpus(set);
  if (r != ERROR_SUCCESS) return r;
  // Takes one CPU out of the set for the caller itself; the rest stay in the set for other use.
  return qz_cpu_set_my_cpu(qz_cpu_set_pop(set));
}

error_code make_stream(lump_stream_t *stream, uint8_t **block, int pages) {
  constexpr uint32_t kRing = 0xA00000, kMaxLump = 0x80000;
  constexpr uint64_t kLumps = 8000;
  // The ring comes first and the lump entries directly behind it, so both must fit in the first
  // page. Further pages are zeroed but not used by the stream.
  static_assert(kRing + kLumps * sizeof(lump_t) <= HUGE_PAGE_SIZE);
  auto *b = static_cast<uint8_t *>(pages > 0 ? huge_alloc(pages) : nullptr);
  if (b == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(b, 0, static_cast<size_t>(pages) * HUGE_PAGE_SIZE);
  stream_init(stream, b, kRing, kMaxLump, reinterpret_cast<lump_t *>(b + kRing), kLumps);
  *block = b;
  return ERROR_SUCCESS;
}

error_code make_encoder_image_pool(image_pool_t *pool, uint8_t **memory, int pages, int width,
                                   int height, bool use_huge_pages) {
  constexpr int kMaxTaken = 2000;
  image_pool_init(pool);
  // A negative page count is treated as 0 and ends in the allocation error, instead of turning
  // into a huge size.
  const size_t bytes = static_cast<size_t>(pages > 0 ? pages : 0) * HUGE_PAGE_SIZE;
  uint8_t *m = nullptr;
  if (bytes > 0)
    m = static_cast<uint8_t *>(use_huge_pages ? huge_alloc(pages) : small_alloc(bytes));
  *memory = m;
  if (m == nullptr) {
    QZ_ERROR(DEBUG_VIDEO, "Allocation of %d * 16MB failed.", pages);
    return ERROR_OUT_OF_MEMORY;
  }
  image_pool_setup_pics_for_h264(pool, m, bytes, width != 0 ? width : 1920,
                                 height != 0 ? height : 1088);
  // Every picture is taken once, so each gets adjusted, and exactly those
  // taken are given back.
  std::vector<image_t *> taken;
  while (taken.size() < kMaxTaken) {
    image_t *im = image_pool_alloc(pool);
    if (im == nullptr) break;
    taken.push_back(im);
    im->raw = im->plane[0];
    if (width != 0 && height != 0) {
      im->width = width;
      im->height = height;
    } else {
      im->format = IMAGE_FORMAT_BLANK;
    }
  }
  // Reaching the cap is reported as an error even though the pool is set up, and memory still
  // holds the block.
  const bool full = taken.size() >= kMaxTaken;
  for (image_t *im : taken) image_pool_dec_ref(im);
  return full ? ERROR_OUT_OF_MEMORY : ERROR_SUCCESS;
}
