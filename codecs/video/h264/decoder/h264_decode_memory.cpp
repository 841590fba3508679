// One allocation at init holds the decode context, the thread info, the
// macroblock coefficient records and the pictures; nothing else is taken
// while decoding pictures of the configured size.

#include "codecs/video/h264/decoder/h264_decode_memory.h"
#include "codecs/video/h264/decoder/h264_feedback.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/qzc/os/alloc.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"

namespace {

constexpr uint64_t align16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }
// The thread info keeps its progress counters on cache lines of their own.
constexpr uint64_t align_line(uint64_t n) { return (n + 63) & ~uint64_t{63}; }
static_assert(alignof(h264_thread_info_t) <= 64);

// One picture as the pool carves it, with its record and alignment slack.
uint64_t picture_bytes(int w, int h) {
  const uint64_t w16 = (static_cast<uint64_t>(w) + 15) & ~uint64_t{15};
  const uint64_t h16 = (static_cast<uint64_t>(h) + 15) & ~uint64_t{15};
  const uint64_t luma_pitch = w16 + 48;
  const uint64_t chroma_pitch = (w16 / 2 + 31) & ~uint64_t{15};
  const uint64_t luma = (h16 + 40) * luma_pitch;
  const uint64_t chroma = (h16 / 2 + 16) * chroma_pitch;
  // A plane that straddles a huge-page edge moves by up to a pitch.
  return align16(luma + 2 * chroma + 336 + sizeof(image_pool_entry_t) + 64 + luma_pitch +
                 2 * chroma_pitch);
}

void rtp_ssrc_change(void *decoder) { h264_decoder_rtp_ssrc_change_callback(decoder); }

// The macroblock rows and columns whose progress counters a context's
// pictures may have left set; all of them where that is not known.
struct progress_extent {
  int32_t rows = H264_MAX_MB_ROWS;
  int32_t columns = H264_MAX_MB_ROWS;
};

// Zeroes the thread info but for the progress counters outside `extent`,
// which are zero already: a finished picture clears its own rows, and a
// picture's dependency counts go back to zero as its macroblocks run.
void clear_thread_info(uint8_t *memory, const progress_extent &extent) {
  auto *ti = reinterpret_cast<h264_thread_info_t *>(memory);
  auto *progress = reinterpret_cast<uint8_t *>(ti->progress);
  auto *past = reinterpret_cast<uint8_t *>(ti->progress + H264_FRAME_CONTEXTS);
  memset(memory, 0, static_cast<size_t>(progress - memory));
  memset(past, 0, static_cast<size_t>(memory + sizeof(h264_thread_info_t) - past));
  const size_t rows = static_cast<size_t>(extent.rows < H264_MAX_MB_ROWS ? extent.rows : H264_MAX_MB_ROWS);
  constexpr size_t deps_count = sizeof ti->progress[0].deps / sizeof ti->progress[0].deps[0];
  const size_t deps = rows == 0 ? 0 : (rows - 1) * H264_MAX_MB_ROWS + static_cast<size_t>(extent.columns);
  for (h264_frame_progress_t &p : ti->progress) {
    memset(static_cast<void *>(p.parsed), 0, rows * sizeof p.parsed[0]);
    memset(static_cast<void *>(p.done[0]), 0, rows * sizeof p.done[0][0]);
    memset(static_cast<void *>(p.done[1]), 0, rows * sizeof p.done[1][0]);
    memset(p.deps, 0, (deps < deps_count ? deps : deps_count) * sizeof p.deps[0]);
    auto *rest = reinterpret_cast<uint8_t *>(p.deps + deps_count);
    memset(rest, 0, static_cast<size_t>(reinterpret_cast<uint8_t *>(&p + 1) - rest));
  }
}

// Zeroes a workerless decoder's thread info but for its progress counters,
// which such a decoder never reads, and, when `kept`, for the queue's and
// own pool's areas too: only workers' set-ups write those, so the build
// that made this info left them zero.
void clear_workerless_thread_info(uint8_t *memory, bool kept) {
  auto *ti = reinterpret_cast<h264_thread_info_t *>(memory);
  struct area {
    const void *at;
    size_t size;
  };
  const area left[] = {{ti->progress, sizeof ti->progress},
                       {ti->queue_area, kept ? sizeof ti->queue_area : 0},
                       {ti->own_pool_memory, kept ? sizeof ti->own_pool_memory : 0}};
  uint8_t *from = memory;
  for (const area &a : left) {
    const auto *at = static_cast<const uint8_t *>(a.at);
    memset(from, 0, static_cast<size_t>(at - from));
    from = memory + (at - memory) + a.size;
  }
  memset(from, 0, static_cast<size_t>(memory + sizeof(h264_thread_info_t) - from));
}

// The largest picture either context last held.
progress_extent extent_of(const h264_thread_info_t *ti) {
  progress_extent e{0, 0};
  for (const h264_picture_ctx_t *pic : ti->frames) {
    if (!pic) continue;
    const int32_t rows = pic->pic_info.height_in_mbs, columns = pic->pic_info.width_in_mbs;
    if (rows > e.rows) e.rows = rows;
    if (columns > e.columns) e.columns = columns;
  }
  return e;
}

}  // namespace

int h264_decoder_macroblock_limit(const h264_decoder_config_t *config) {
  const int limit = config->alloc_frame_size_limit;
  return limit >= 1 && limit < H264_MAX_MACROBLOCKS ? limit : H264_MAX_MACROBLOCKS;
}

error_code h264_decode_memory_sizes(const h264_decoder_config_t *config,
                                    h264_decode_memory_sizes_t *out) {
  if (h264_decoder_config_check(config) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  h264_decode_memory_sizes_t s{};
  h264_decoder_alloc_size(config, &s.width, &s.height);
  const uint64_t mbs = uint64_t{static_cast<uint32_t>(s.width) / 16} * (static_cast<uint32_t>(s.height) / 16);
  // The second picture context lets the parser read on while workers finish a picture.
  // The coefficient records follow on a line boundary: a record is whole
  // lines, so no 4x4 block of levels straddles two.
  s.fixed = align_line(sizeof(h264_decode_context_t)) + align_line(sizeof(h264_thread_info_t)) +
            align_line(sizeof(h264_picture_ctx_t));
  if (!config->decode_headers_only) {
    s.macroblocks = h264_decoder_macroblock_limit(config);
    s.decode_infos = static_cast<int>(config->keep_decode_info ? mbs * 3 : mbs / 3);
    // Parsed on a block-task thread, a picture must never wait for records
    // that only the tasks queued behind it would give back.
    if (config->async_next && config->threading_method != 1 && config->threading_method != 2)
      s.decode_infos = static_cast<int>(mbs * 2);
    if (s.decode_infos < H264_MIN_DECODE_INFOS) s.decode_infos = H264_MIN_DECODE_INFOS;
    s.pictures = config->num_ref_images + config->max_images_outstanding + 1;
    // Threaded, the parser starts a picture while the workers finish the one
    // before: one more, or the first threaded picture would carve a pool.
    if (config->block_tasks || !qz_cpu_set_is_empty(const_cast<qz_cpu_set *>(&config->cpus))) s.pictures++;
    s.decode_info_bytes = uint64_t{static_cast<uint32_t>(s.decode_infos)} * align16(sizeof(h264_decode_info_t));
    s.picture_bytes = uint64_t{static_cast<uint32_t>(s.pictures)} * picture_bytes(s.width, s.height) + 64;
  }
  s.total = s.fixed + s.decode_info_bytes + s.picture_bytes;
  *out = s;
  return ERROR_SUCCESS;
}

void h264_decode_context_apply_config(h264_decode_context_t *ctx) {
  const h264_decoder_config_t &c = ctx->config;
  ctx->stream = c.stream;
  ctx->user_data = c.user_data;
  ctx->rtcp_callback = c.rtcp_callback;
  ctx->image_callback = c.image_callback;
  ctx->debug_callback = c.debug_callback;
  ctx->ssrc = c.ssrc;
  ctx->ssrc_set = c.ssrc_set;
  ctx->keep_decode_info = c.keep_decode_info;
  ctx->qzv_rtp.extension_callback = reinterpret_cast<qzv_extension_callback_t>(c.rtp_extension_cb);
}

namespace {

// Where a context's parts lie in its block.
uint8_t *thread_info_memory(uint8_t *block) { return block + align_line(sizeof(h264_decode_context_t)); }
h264_picture_ctx_t *second_picture_of(uint8_t *block) {
  return reinterpret_cast<h264_picture_ctx_t *>(thread_info_memory(block) + align_line(sizeof(h264_thread_info_t)));
}

// The workers' set-up for `c`, whose context lies in `block`.
h264_thread_setup_t thread_setup_of(h264_decoder_config_t &c, uint8_t *block, const h264_decode_memory_sizes_t &s) {
  h264_thread_setup_t setup{};
  setup.cpus = &c.cpus;
  setup.second_picture = second_picture_of(block);
  setup.priority = c.block_task_priority;
  setup.group_id = c.block_task_group_id;
  setup.thread_count = qz_cpu_set_size(&c.cpus);
  setup.pool = c.block_tasks;
  setup.method = c.threading_method != 0 ? c.threading_method : c.async_next ? 3 : 1;
  setup.async = c.async_next;
  setup.decode_info_memory = block + s.fixed;
  setup.decode_info_size = static_cast<size_t>(s.decode_info_bytes);
  return setup;
}

// What a reset knows of the block it builds into again; a new block is
// taken to hold anything.
struct block_state {
  progress_extent extent;
  // Slice headers each picture context (the context's own, the second) wrote.
  int32_t slices[2] = {H264_MAX_SLICES, H264_MAX_SLICES};
  // The thread info holds parked workers, to resume.
  bool workers_kept = false;
  // The thread info, of a decoder without workers, lives on.
  bool info_kept = false;
  // The records and pictures are zero already.
  bool records_clear = false;
};

// Builds a decoder for `config` into `block`, sized by `s`: the context,
// its thread info and second picture context, the coefficient records and
// the carved pictures, with the workers started, or resumed as `state` says.
h264_decode_context_t *build_decode_context(uint8_t *block, const h264_decode_memory_sizes_t &s,
                                            const h264_decoder_config_t *config, const block_state &state = {}) {
  // The two picture contexts are zeroed only as far as the configured
  // picture size reaches; everything else in the block starts at zero.
  const int macroblocks = h264_decoder_macroblock_limit(config);
  auto *ctx = new (block) h264_decode_context_t;
  h264_decode_context_init(ctx, config->quorvane_video != 0, macroblocks, state.slices[0]);
  uint8_t *ti_memory = thread_info_memory(block);
  const bool kept = state.workers_kept;
  // Kept workers' thread info is resumed below, not cleared.
  auto *ti = kept || state.info_kept ? reinterpret_cast<h264_thread_info_t *>(ti_memory)
                                     : new (ti_memory) h264_thread_info_t;
  if (!kept && (config->block_tasks || !qz_cpu_set_is_empty(const_cast<qz_cpu_set *>(&config->cpus)))) {
    clear_thread_info(ti_memory, state.extent);
  } else if (!kept) {
    clear_workerless_thread_info(ti_memory, state.info_kept);
  }
  auto *second = new (second_picture_of(block)) h264_picture_ctx_t;
  h264_picture_ctx_clear(second, macroblocks, state.slices[1]);
  uint8_t *decode_info = block + s.fixed;
  uint8_t *pictures = decode_info + s.decode_info_bytes;
  if (!state.records_clear) memset(decode_info, 0, static_cast<size_t>(s.decode_info_bytes + s.picture_bytes));

  // The record is copied in; its cpu set carries a lock, so the copy gets its own.
  memcpy(static_cast<void *>(&ctx->config), config, sizeof *config);
  qz_cpu_set_init(&ctx->config.cpus);
  qz_cpu_set_copy(&ctx->config.cpus, const_cast<qz_cpu_set *>(&config->cpus));
  h264_decoder_config_t &c = ctx->config;

  ctx->quorvane_video = c.quorvane_video;
  ctx->rtcp_packet_loss_indication_capability = c.rtcp_pli;
  ctx->svc_allowed = c.svc_allowed;
  ctx->lync = c.lync;
  ctx->num_ref_images = c.num_ref_images;
  ctx->level = c.level;
  ctx->frame_check_sei = c.frame_check_sei;
  h264_decode_context_apply_config(ctx);
  ctx->threaded = c.block_tasks != nullptr || !qz_cpu_set_is_empty(&c.cpus);
  ctx->decode_info_memory = decode_info;
  ctx->decode_info_size = static_cast<size_t>(s.decode_info_bytes);
  ctx->memory_sizes = s;

  if (!c.decode_headers_only) {
    h264_output_pool_t &p = ctx->init_pool;
    image_pool_init(&p.pool);
    // Coded sizes are whole macroblocks.
    p.width = (s.width + 15) & ~15;
    p.height = (s.height + 15) & ~15;
    p.count = image_pool_setup_pics_for_h264(&p.pool, pictures, static_cast<size_t>(s.picture_bytes),
                                             s.width, s.height);
    p.memory = p.count > 0 ? pictures : nullptr;
  }

  const h264_thread_setup_t setup = thread_setup_of(c, block, s);
  if (c.async_next && c.threading_method != 0 && c.threading_method != 3)
    QZ_WARN(DEBUG_VIDEO, "Warning: asynchronous decoder_next() not implemented for threading method %d.",
            c.threading_method);
  if (kept)
    h264_resume_decoder_threads(ctx, &setup, ti, state.extent.rows, state.extent.columns);
  else
    h264_setup_decoder_threads(ctx, &setup, ti);

  // A reset builds the same layout again: said once, at init.
  if (!state.records_clear)
    QZ_INFO(DEBUG_VIDEO,
            "h264 decoder %p using: %d images in pool, %d threads, memory breakdown: %d pages "
            "(decode_info %d ref_pic %d orig %d)",
            static_cast<void *>(ctx), ctx->init_pool.count, setup.thread_count, 0,
            static_cast<int>(s.decode_info_bytes), static_cast<int>(s.picture_bytes),
            static_cast<int>(s.total));
  if (c.stream) h264_decoder_rtp_init(ctx);
  return ctx;
}

// Zeroes what the stream wrote of the coefficient records and the carved
// pictures, once no worker or user holds any: the records the parser took,
// their stacks, and every picture handed out since carving. The rest is
// still as the last clear left it.
void clear_stream_memory(h264_decode_context_t *ctx) {
  const h264_thread_info_t *ti = ctx->threads;
  // Unthreaded, the parser reuses one record of its own unless it keeps them.
  size_t records = 0, stacks = ctx->decode_info_size;
  if (ctx->decode_info_indexed || (ctx->threaded && !(ti && ti->free_slots))) {
    stacks = 0;
  } else if (ti && ti->free_slots) {
    const size_t record = align16(sizeof(h264_decode_info_t));
    const size_t count = ctx->decode_info_size / (record + 2 * sizeof(void *));
    records = (count - static_cast<size_t>(ti->fewest_free)) * record;
    stacks = count * record;
  }
  memset(ctx->decode_info_memory, 0, records);
  memset(ctx->decode_info_memory + stacks, 0, ctx->decode_info_size - stacks);
  if (!ctx->init_pool.memory) return;
  for (image_pool_entry_t *e = ctx->init_pool.pool.all_head; e; e = e->next_all)
    if (e->last_alloc) memset(e->image.raw, 0, static_cast<size_t>(e->image.raw_size));
}

// Ends everything the context holds but its block: the workers (parked
// instead when `keep_workers`), the picture in progress, references, output
// pools and the pictures the user still holds (waited for). `clear`: the
// stream's records and pictures are zeroed for the next stream, and a
// thread info without workers lives on.
void tear_down_decode_context(h264_decode_context_t *ctx, bool keep_workers = false, bool clear = false) {
  if (keep_workers)
    h264_park_decoder_threads(ctx);
  else
    h264_unsetup_decoder_threads(ctx);
  h264_decode_context_deinit(ctx);
  if (ctx->init_pool.memory) {
    // Pictures the user still holds live in this block.
    image_pool_wait_for_outstanding(&ctx->init_pool.pool);
  }
  if (clear) clear_stream_memory(ctx);
  if (ctx->init_pool.memory) image_pool_deinit(&ctx->init_pool.pool);
  qz_cpu_set_destroy(&ctx->config.cpus);
  h264_thread_info_t *ti = ctx->threads;
  if (ti && ti->frames[1]) ti->frames[1]->~h264_picture_ctx_t();
  static_assert(std::is_trivially_destructible_v<h264_thread_info_t>, "a thread info left alive ends nothing");
  if (ti && !keep_workers && !(clear && !ctx->threaded)) ti->~h264_thread_info_t();
  ctx->~h264_decode_context_t();
}

bool same_layout(const h264_decode_memory_sizes_t &a, const h264_decode_memory_sizes_t &b) {
  return a.width == b.width && a.height == b.height && a.pictures == b.pictures &&
         a.decode_infos == b.decode_infos && a.macroblocks == b.macroblocks && a.fixed == b.fixed &&
         a.decode_info_bytes == b.decode_info_bytes && a.picture_bytes == b.picture_bytes && a.total == b.total;
}

}  // namespace

error_code h264_create_decode_context(h264_decoder_config_t *config, h264_decode_context_t **out) {
  h264_decode_memory_sizes_t s;
  if (h264_decode_memory_sizes(config, &s) != ERROR_SUCCESS) return ERROR_INVALID_ARGUMENT;
  if (s.total > SIZE_MAX / 2) return ERROR_INVALID_ARGUMENT;
  auto *block = static_cast<uint8_t *>(small_alloc_aligned(64, static_cast<size_t>(s.total)));
  if (!block) return ERROR_OUT_OF_MEMORY;
  *out = build_decode_context(block, s, config);
  qz_cpu_set_destroy(&config->cpus);
  small_free(config);
  return ERROR_SUCCESS;
}

error_code h264_reset_decode_context(h264_decode_context_t *ctx) {
  h264_decode_memory_sizes_t s;
  if (h264_decode_memory_sizes(&ctx->config, &s) != ERROR_SUCCESS || !same_layout(s, ctx->memory_sizes))
    return ERROR_INVALID_ARGUMENT;
  h264_decoder_config_t config;
  memcpy(static_cast<void *>(&config), &ctx->config, sizeof config);
  qz_cpu_set_init(&config.cpus);
  qz_cpu_set_copy(&config.cpus, &ctx->config.cpus);
  block_state state;
  if (ctx->threaded && ctx->threads) state.extent = extent_of(ctx->threads);
  // The same workers serve the next stream unless their settings changed
  // since init: starting and stopping threads is no part of forgetting it.
  auto *block = reinterpret_cast<uint8_t *>(ctx);
  const h264_thread_setup_t wanted = thread_setup_of(config, block, s);
  state.workers_kept = h264_decoder_threads_match(ctx, &wanted);
  state.info_kept = !ctx->threaded && ctx->threads;
  state.records_clear = true;
  // The parser alone writes slice headers, and it has stopped.
  state.slices[0] = ctx->picture.slices_written;
  state.slices[1] = second_picture_of(block)->slices_written;
  tear_down_decode_context(ctx, state.workers_kept, true);
  build_decode_context(block, s, &config, state);
  qz_cpu_set_destroy(&config.cpus);
  return ERROR_SUCCESS;
}

void h264_destroy_decode_context(h264_decode_context_t *ctx) {
  if (!ctx) return;
  tear_down_decode_context(ctx);
  small_free(ctx);
}

void h264_decoder_rtp_init(h264_decode_context_t *ctx) {
  h264_rtp_decode_init(&ctx->rtp, ctx->stream, &ctx->parse_log_limit, rtp_ssrc_change, ctx,
                       h264_decoder_rtp_error_callback, ctx);
  qzv_rtp_decode_init(&ctx->qzv_rtp, ctx->stream, &ctx->parse_log_limit, rtp_ssrc_change, ctx,
                      h264_decoder_rtp_error_callback, ctx,
                      reinterpret_cast<qzv_extension_callback_t>(ctx->config.rtp_extension_cb));
  // Feedback reads the depacketiser in use: its sequence numbers and, with
  // QZV, its loss windows for the loss reports.
  ctx->feedback.rtp = ctx->quorvane_video ? &ctx->qzv_rtp.h264 : &ctx->rtp;
  ctx->feedback.loss_stats = ctx->quorvane_video ? &ctx->qzv_rtp.loss_stats : nullptr;
}

void h264_decoder_rtp_error_callback(void *decoder, const rtp_header_t *header) {
  auto *ctx = static_cast<h264_decode_context_t *>(decoder);
  // The NACK names the packet that failed; the step runs under the feedback lock.
  h264_decoder_feedback_rtp_error(ctx, header ? header->sequence_number : ctx->picture_report.rtp_sequence);
}
