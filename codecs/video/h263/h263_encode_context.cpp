// The encoder context's huge pages, its choice of coded format from the
// configuration, and the threads it may own.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_codec_util.h"
#include "codecs/video/h263/h263_encoder.h"

namespace {

uintptr_t align16(uintptr_t v) { return (v + 15) & ~uintptr_t{15}; }

bool standard_size(int32_t w, int32_t h) { return h263_encode_source_format(w, h) >= 1 && h263_encode_source_format(w, h) <= 5; }

bool custom_size(int32_t w, int32_t h) {
  return w % 4 == 0 && h % 4 == 0 && w >= 4 && w <= H263_LIMIT_WIDTH && h >= 4 && h <= H263_LIMIT_HEIGHT;
}

}  // namespace

int32_t h263_encode_source_format(int32_t width, int32_t height) {
  static const int32_t sizes[5][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  for (int i = 0; i < 5; i++)
    if (width == sizes[i][0] && height == sizes[i][1]) return i + 1;
  return custom_size(width, height) ? 6 : 0;
}

error_code h263_encode_create_context(h263_encode_t **out) {
  static_assert(sizeof(h263_encode_t) < HUGE_PAGE_SIZE / 8, "the context leaves room in its page");
  auto *page = static_cast<uint8_t *>(huge_alloc(1));
  if (!page) {
    QZ_WARN(DEBUG_VIDEO, "Can't create encode context: huge alloc failed?");
    return ERROR_OUT_OF_MEMORY;
  }
  auto *ctx = reinterpret_cast<h263_encode_t *>(page);
  memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  ctx->pages[0] = page;
  ctx->max_width = 352;
  ctx->max_height = 288;
  ctx->rate_kbps_setting = 256;
  ctx->motion_search_type = MOTION_SEARCH_DESCENT;
  ctx->half_pel = 1;
  ctx->packetisation_setting = H263_PACKETISATION_RFC2190;
  qz_cpu_set_init(&ctx->cpus);
  *out = ctx;
  return ERROR_SUCCESS;
}

error_code h263_encode_configure_context(h263_encode_t *ctx) {
  const uint64_t a = ctx->max_bitrate > 0 ? ctx->max_bitrate : uint64_t(ctx->rate_kbps_setting) * 1000;
  const int32_t plus = ctx->packetisation_setting > H263_PACKETISATION_RFC2190 ? 1 : 0;
  QZ_DEBUG(DEBUG_VIDEO, "Configuring for bitrate %llu (plus %d).", static_cast<unsigned long long>(a), plus);
  ctx->usable_count = 0;
  for (int i = 0; i < ctx->size_count && ctx->usable_count < H263_ENCODE_SIZES; i++) {
    const h263_encode_size_t &e = ctx->sizes[i];
    if (!standard_size(e.width, e.height) && !(plus && custom_size(e.width, e.height))) continue;
    if (e.min_bit_rate > a) continue;
    if (ctx->initialised && (e.width > ctx->max_width || e.height > ctx->max_height)) {
      QZ_WARN(DEBUG_VIDEO, "Image size %dx%d at configure exceeds maximum configured size %dx%d.", e.width, e.height,
              ctx->max_width, ctx->max_height);
      continue;
    }
    ctx->usable[ctx->usable_count++] = e;
  }
  if (ctx->usable_count == 0) ctx->usable[ctx->usable_count++] = {176, 144, 15, 0, 2};
  const h263_encode_size_t *best = nullptr;
  uint32_t best_rate = 0;
  int64_t best_area = 0;
  for (int i = 0; i < ctx->usable_count; i++) {
    h263_encode_size_t *e = &ctx->usable[i];
    e->source_format = h263_encode_source_format(e->width, e->height);
    QZ_DEBUG(DEBUG_VIDEO, "%dx%d (SF %d) usable at %d fps %d bps.", e->width, e->height, e->source_format,
             static_cast<int>(e->frame_rate), static_cast<int>(e->min_bit_rate));
    const int64_t area = int64_t{e->width} * e->height;
    const bool wins = ctx->low_motion ? area > best_area
                                      : e->frame_rate > best_rate || (e->frame_rate == best_rate && area > best_area);
    if (wins || !best) {
      best = e;
      best_rate = e->frame_rate;
      best_area = area;
    }
  }
  ctx->source_format = best->source_format;
  ctx->width = best->width;
  ctx->height = best->height;
  ctx->frame_rate = best->frame_rate ? best->frame_rate : 1;
  ctx->rate_kbps = static_cast<int64_t>(a / 1000);
  if (ctx->rate_kbps < 1) ctx->rate_kbps = 1;
  ctx->plus = plus;
  if (ctx->packetisation_setting != 0) ctx->packetisation = ctx->packetisation_setting;
  ctx->configured = 1;
  QZ_INFO(DEBUG_VIDEO, "Frame: source format %d size %dx%d framerate %d bitrate %lld low_motion %d.", ctx->source_format,
          ctx->width, ctx->height, static_cast<int>(ctx->frame_rate), static_cast<long long>(ctx->rate_kbps),
          ctx->low_motion);
  return ERROR_SUCCESS;
}

namespace {

// Macroblock records behind the context, then the picture entries, then
// the pictures, in as many pages as they need.
error_code setup_images(h263_encode_t *ctx) {
  const int w = (ctx->max_width + 15) & ~15, h = (ctx->max_height + 15) & ~15;
  const int mb_count = (w / 16) * (h / 16);
  uint8_t *base = ctx->pages[0];
  uintptr_t at = align16(sizeof(h263_encode_t));
  ctx->mbs = reinterpret_cast<h263_mb_t *>(base + at);
  QZ_DEBUG(DEBUG_VIDEO, "Context memory: base %p size %d.", static_cast<void *>(ctx), static_cast<int>(sizeof *ctx));
  QZ_DEBUG(DEBUG_VIDEO, "Decode memory: base %p size %d blocks %d.", static_cast<void *>(base + at),
           static_cast<int>(mb_count * sizeof(h263_mb_t)), mb_count);
  at = align16(at + static_cast<uintptr_t>(mb_count) * sizeof(h263_mb_t));
  ctx->entries = reinterpret_cast<image_pool_entry_t *>(base + at);
  at = align16(at + H263_ENCODE_PICTURES * sizeof(image_pool_entry_t));
  const int chroma = ((w / 2) + 15) & ~15;
  const int pitches[3] = {w, chroma, chroma};
  ctx->picture_bytes = static_cast<int32_t>(
      align16(static_cast<uintptr_t>(image_expected_size_helper(IMAGE_FORMAT_I420, w, h, 16, 3, pitches))));
  if (at > HUGE_PAGE_SIZE || static_cast<size_t>(ctx->picture_bytes) > HUGE_PAGE_SIZE) {
    QZ_WARN(DEBUG_VIDEO, "Setup images failed: error %d.", ERROR_OUT_OF_MEMORY);
    return ERROR_OUT_OF_MEMORY;
  }
  image_pool_init(&ctx->pool);
  int page = 0;
  for (int i = 0; i < H263_ENCODE_PICTURES; i++) {
    if (at + static_cast<uintptr_t>(ctx->picture_bytes) > HUGE_PAGE_SIZE) {
      if (++page >= H263_MAX_PAGES || !(ctx->pages[page] = static_cast<uint8_t *>(huge_alloc(1)))) {
        QZ_WARN(DEBUG_VIDEO, "Setup images failed: error %d.", ERROR_OUT_OF_MEMORY);
        return ERROR_OUT_OF_MEMORY;
      }
      at = 0;
    }
    image_pool_entry_t *entry = &ctx->entries[i];
    memset(static_cast<void *>(entry), 0, sizeof *entry);
    uint8_t *memory = ctx->pages[page] + at;
    const int none[3] = {0, 0, 0};
    image_make_aligned_helper(&entry->image, IMAGE_FORMAT_I420, 0, 0, 16, memory, ctx->picture_bytes, 3, none);
    QZ_DEBUG(DEBUG_VIDEO, "Page %d image %d: base %p size %d.", page, i, static_cast<void *>(memory),
             ctx->picture_bytes);
    image_pool_append_image(&ctx->pool, entry);
    at += static_cast<uintptr_t>(ctx->picture_bytes);
  }
  return ERROR_SUCCESS;
}

void free_extra_pages(h263_encode_t *ctx) {
  for (int p = 1; p < H263_MAX_PAGES; p++)
    if (ctx->pages[p]) {
      huge_free(ctx->pages[p], 1);
      ctx->pages[p] = nullptr;
    }
}

}  // namespace

error_code h263_encode_init_context(h263_encode_t *ctx) {
  if (ctx->initialised) return ERROR_NOT_ALLOWED;
  if (!ctx->configured) h263_encode_configure_context(ctx);
  if (ctx->fixed_size) {
    ctx->max_width = H263_LIMIT_WIDTH;
    ctx->max_height = H263_LIMIT_HEIGHT;
  }
  if (ctx->max_width < 16 || ctx->max_height < 16 || ctx->max_width > H263_LIMIT_WIDTH ||
      ctx->max_height > H263_LIMIT_HEIGHT) {
    QZ_WARN(DEBUG_VIDEO, "Maximum size %dx%d is outside what H.263 codes.", ctx->max_width, ctx->max_height);
    return ERROR_INVALID_ARGUMENT;
  }
  error_code rc = setup_images(ctx);
  if (rc != ERROR_SUCCESS) {
    free_extra_pages(ctx);
    return rc;
  }
  os_lock_init(&ctx->pipeline_lock);
  os_lock_init(&ctx->frame.lock);
  if (!ctx->external_pool) {
    block_task_init(&ctx->own_pool, ctx->task_memory, sizeof ctx->task_memory);
    ctx->tasks = &ctx->own_pool;
    if (ctx->static_cpus) {
      ctx->workers_started = h263_start_workers(&ctx->own_pool, ctx->workers, H263_MAX_WORKERS, &ctx->cpus);
    }
    ctx->async = 0;
  }
  h263_rate_control_reset(&ctx->rc, time_internal_clock());
  ctx->initialised = 1;
  return ERROR_SUCCESS;
}

namespace {

int pending_while_destroying(h263_encode_t *ctx) {
  os_lock_obtain(&ctx->pipeline_lock);
  ctx->destroying = 1;
  const int n = ctx->pending;
  os_lock_release(&ctx->pipeline_lock);
  return n;
}

void release(image_t **picture) {
  if (*picture) image_pool_dec_ref(*picture);
  *picture = nullptr;
}

}  // namespace

void h263_encode_destroy_context(h263_encode_t *ctx) {
  if (ctx->initialised) {
    while (pending_while_destroying(ctx) > 0) time_sleep(qz_dur_from_ms(10));
    for (int i = 0; i < ctx->workers_started; i++) block_task_thread_join(&ctx->own_pool, &ctx->workers[i]);
    h263_encode_frame_t *f = &ctx->frame;
    // A picture whose last GOB met the destroy never reached its frame end.
    if (f->frame_end_task && !f->frame_end_task->submitted) block_task_free(f->frame_end_task);
    f->frame_end_task = nullptr;
    if (f->source == f->input) f->source = nullptr;
    release(&f->input);
    release(&f->source);
    release(&f->reconstruction);
    release(&ctx->reference);
    release(&ctx->queued);
    release(&ctx->attached);
    image_pool_wait_for_outstanding(&ctx->pool);
    image_pool_deinit(&ctx->pool);
    os_lock_deinit(&ctx->pipeline_lock);
    os_lock_deinit(&ctx->frame.lock);
    free_extra_pages(ctx);
  }
  qz_cpu_set_destroy(&ctx->cpus);
  huge_free(ctx->pages[0], 1);
}
