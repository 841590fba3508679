// The decoder context's huge pages: the context, its macroblocks and
// picture records in the first page, pictures behind them and in up to
// seven more pages; and the threads the context may own.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h263/h263_codec_util.h"
#include "codecs/video/h263/h263_decode_plan.h"
#include "codecs/video/h263/h263_decoder.h"

namespace {

uintptr_t align16(uintptr_t v) { return (v + 15) & ~uintptr_t{15}; }

}  // namespace

bool h263_decode_plan(int32_t max_width, int32_t max_height, int32_t outstanding, h263_decode_plan_t *plan) {
  if (max_width < 16 || max_height < 16 || max_width > H263_LIMIT_WIDTH || max_height > H263_LIMIT_HEIGHT ||
      outstanding < 1 || outstanding > H263_MAX_OUTSTANDING)
    return false;
  const int w = (max_width + 15) & ~15, h = (max_height + 15) & ~15;
  plan->mb_count = (w / 16) * (h / 16);
  plan->pictures = outstanding + 3;
  const int chroma = ((w / 2) + 15) & ~15;
  int pitches[3] = {w, chroma, chroma};
  plan->picture_bytes = static_cast<int32_t>(
      align16(static_cast<uintptr_t>(image_expected_size_helper(IMAGE_FORMAT_I420, w, h, 16, 3, pitches))));
  uintptr_t at = align16(sizeof(h263_decode_context_t));
  plan->mbs_offset = at;
  at += static_cast<uintptr_t>(plan->mb_count) * sizeof(h263_mb_t);
  plan->decode_bytes = at - sizeof(h263_decode_context_t);
  at = align16(at);
  plan->entries_offset = at;
  at += static_cast<uintptr_t>(plan->pictures) * sizeof(image_pool_entry_t);
  at = align16(at);
  plan->first_picture_offset = at;
  if (at > HUGE_PAGE_SIZE || static_cast<size_t>(plan->picture_bytes) > HUGE_PAGE_SIZE) return false;
  // Pages the pictures need, filling the first one first.
  int pages = 1;
  uintptr_t used = at;
  for (int i = 0; i < plan->pictures; i++) {
    if (used + static_cast<uintptr_t>(plan->picture_bytes) > HUGE_PAGE_SIZE) {
      pages++;
      used = 0;
    }
    used += static_cast<uintptr_t>(plan->picture_bytes);
  }
  plan->pages = pages;
  return pages <= H263_MAX_PAGES;
}

error_code h263_decode_create_context(h263_decode_context_t **out) {
  static_assert(sizeof(h263_decode_context_t) < HUGE_PAGE_SIZE / 4, "the context leaves room in its page");
  auto *page = static_cast<uint8_t *>(huge_alloc(1));
  if (!page) {
    QZ_WARN(DEBUG_VIDEO, "Can't create decode context: huge alloc failed?");
    return ERROR_OUT_OF_MEMORY;
  }
  auto *ctx = reinterpret_cast<h263_decode_context_t *>(page);
  memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  ctx->pages[0] = page;
  ctx->max_width = 704;
  ctx->max_height = 576;
  ctx->max_outstanding = 1;
  ctx->packetisation = H263_PACKETISATION_NONE;
  qz_cpu_set_init(&ctx->cpus);
  *out = ctx;
  return ERROR_SUCCESS;
}

error_code h263_decode_init_context(h263_decode_context_t *ctx) {
  h263_decode_plan_t plan;
  if (!h263_decode_plan(ctx->max_width, ctx->max_height, ctx->max_outstanding, &plan)) {
    QZ_WARN(DEBUG_VIDEO, "Maximum size %dx%d with %d outstanding images does not fit the decoder's pages.",
            ctx->max_width, ctx->max_height, ctx->max_outstanding);
    return ERROR_INVALID_ARGUMENT;
  }
  uint8_t *base = ctx->pages[0];
  ctx->mbs = reinterpret_cast<h263_mb_t *>(base + plan.mbs_offset);
  ctx->entries = reinterpret_cast<image_pool_entry_t *>(base + plan.entries_offset);
  QZ_DEBUG(DEBUG_VIDEO, "Context memory: base %p size %d.", static_cast<void *>(ctx),
           static_cast<int>(sizeof *ctx));
  QZ_DEBUG(DEBUG_VIDEO, "Decode memory: base %p size %d blocks %d.", static_cast<void *>(base + sizeof *ctx),
           static_cast<int>(plan.decode_bytes), plan.mb_count);
  image_pool_init(&ctx->pool);
  int page = 0;
  uintptr_t used = plan.first_picture_offset;
  for (int i = 0; i < plan.pictures; i++) {
    if (used + static_cast<uintptr_t>(plan.picture_bytes) > HUGE_PAGE_SIZE) {
      page++;
      ctx->pages[page] = static_cast<uint8_t *>(huge_alloc(1));
      if (!ctx->pages[page]) {
        QZ_WARN(DEBUG_VIDEO, "Can't allocate decoder picture page %d.", page);
        return ERROR_OUT_OF_MEMORY;
      }
      used = 0;
    }
    image_pool_entry_t *entry = &ctx->entries[i];
    memset(static_cast<void *>(entry), 0, sizeof *entry);
    uint8_t *memory = ctx->pages[page] + used;
    const int no_pitches[3] = {0, 0, 0};
    image_make_aligned_helper(&entry->image, IMAGE_FORMAT_I420, 0, 0, 16, memory, plan.picture_bytes, 3, no_pitches);
    QZ_DEBUG(DEBUG_VIDEO, "Page %d image %d: base %p size %d.", page, i, static_cast<void *>(memory),
             plan.picture_bytes);
    image_pool_append_image(&ctx->pool, entry);
    used += static_cast<uintptr_t>(plan.picture_bytes);
  }
  ctx->picture_count = plan.pictures;
  ctx->picture_bytes = plan.picture_bytes;
  os_lock_init(&ctx->lock);
  os_lock_init(&ctx->frame.lock);
  ctx->frame.ctx = ctx;
  ctx->frame.format = ctx->frame.format_saved = &ctx->format;
  ctx->frame.mbs = ctx->mbs;
  ctx->frame.last_gn = -1;
  if (!ctx->external_pool) {
    block_task_init(&ctx->own_pool, ctx->task_memory, sizeof ctx->task_memory);
    ctx->tasks = &ctx->own_pool;
    if (ctx->static_cpus) {
      ctx->workers_started = h263_start_workers(&ctx->own_pool, ctx->workers, H263_MAX_WORKERS, &ctx->cpus);
    } else {
      ctx->async = 0;
    }
  }
  ctx->initialised = 1;
  return ERROR_SUCCESS;
}

namespace {

error_code nothing(void *, int) { return ERROR_SUCCESS; }

int outstanding(h263_decode_context_t *ctx) {
  os_lock_obtain(&ctx->lock);
  ctx->destroying = 1;
  int n = ctx->outstanding;
  os_lock_release(&ctx->lock);
  return n;
}

}  // namespace

void h263_decode_destroy_context(h263_decode_context_t *ctx) {
  if (ctx->initialised) {
    // Without threads of their own, queued tasks run only when this thread
    // runs them: a marker task queued behind them does that.
    if (!ctx->async && !ctx->external_pool && ctx->workers_started == 0) {
      block_task *marker = block_task_alloc(ctx->tasks);
      marker->name = "H.263 decode drain";
      marker->function = nothing;
      marker->priority = ctx->priority;
      marker->free_when_done = 0;
      block_task_submit(marker);
      block_task_process_until_complete(ctx->tasks, marker);
      block_task_free(marker);
    }
    while (outstanding(ctx) > 0) time_sleep(qz_dur_from_ms(10));
    h263_decode_frame_t *f = &ctx->frame;
    if (f->frame_end_task && !ctx->async) {
      if (f->frame_end_task->submitted) block_task_wait_until_complete(ctx->tasks, f->frame_end_task);
      block_task_free(f->frame_end_task);
      f->frame_end_task = nullptr;
    }
    for (int i = 0; i < ctx->workers_started; i++) block_task_thread_join(&ctx->own_pool, &ctx->workers[i]);
    if (f->current) image_pool_dec_ref(f->current);
    if (f->reference) image_pool_dec_ref(f->reference);
    if (ctx->last_image) image_pool_dec_ref(ctx->last_image);
    f->current = f->reference = ctx->last_image = nullptr;
    image_pool_wait_for_outstanding(&ctx->pool);
    image_pool_deinit(&ctx->pool);
    os_lock_deinit(&ctx->lock);
    os_lock_deinit(&ctx->frame.lock);
    for (int p = 1; p < H263_MAX_PAGES && ctx->pages[p]; p++) huge_free(ctx->pages[p], 1);
  }
  qz_cpu_set_destroy(&ctx->cpus);
  huge_free(ctx->pages[0], 1);
}
