// Coding one picture as block tasks: slice tasks, or wavefront tasks whose
// rows chain into each other, and the deblocking of the rows behind them;
// a frame starts once its input is converted and scaled and the frame
// before it deblocked. In the asynchronous mode an encode task takes the
// newest ready picture and the frame's last task runs its epilogue.

#include <cstring>

#include "base/image/image_block.h"
#include "base/image/image_convert.h"
#include "base/image/image_scale.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_threads.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

constexpr int kOwnPoolRecords = 64;
// A row starts its successor once the successor's first macroblocks can go.
constexpr int32_t kRowLead = 6;
// Slice mode's deblocking tasks of a frame, at least: one per processor the
// pool likely has.
constexpr int32_t kDeblockTasks = 4;

inline int32_t min_of(int32_t a, int32_t b) { return a < b ? a : b; }

error_code do_nothing(void *, int) { return ERROR_SUCCESS; }

void issue(h264_encoder_threads_t *t, const char *name, block_task_function function, int arg) {
  block_task_issue(t->pool, name, function, t, arg, t->priority, 0);
}

// A task record to submit later, at the encoder's priority.
block_task *task_record(h264_encoder_threads_t *t, const char *name, block_task_function function, void *data,
                        int arg) {
  block_task *task = block_task_alloc(t->pool);
  task->name = name;
  task->function = function;
  task->data = data;
  task->arg = arg;
  task->priority = t->priority;
  return task;
}

void count_frame_start(h264_encoder_threads_t *t);

// The picture is deblocked: its hand-over, then the next frame may start.
error_code deblock_end_task(void *data, int) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  h264_snapshot_hand_on(t);
  count_frame_start(t);
  return ERROR_SUCCESS;
}

// The frame is coded and, with a check, its check record queued: the
// epilogue may run while the deblocking goes on.
void count_coded(h264_encoder_threads_t *t) {
  if (t->coded_wait.fetch_sub(1, std::memory_order_acq_rel) == 1) block_task_submit(t->coded_task);
}

void count_deblock_end(h264_encoder_threads_t *t) {
  if (t->deblock_end_wait.fetch_sub(1, std::memory_order_acq_rel) == 1)
    issue(t, "H.264 encoder (deblock end)", deblock_end_task, 0);
}

error_code deblock_row_task(void *data, int row);

void count_deblock_row(h264_encoder_threads_t *t, int32_t row) {
  if (t->deblock_wait[row].fetch_sub(1, std::memory_order_acq_rel) == 1)
    issue(t, "H.264 encoder (deblock row)", deblock_row_task, row);
}

// Wavefront mode: a row follows the row above a macroblock and more
// behind, and starts the row below once that one's first macroblocks can
// go. Every row counts the deblocking's end as it leaves: once the rows
// below have passed it, the frame may end and the encoder go.
error_code deblock_row_task(void *data, int row) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  const int32_t w = t->columns, lead = min_of(w, kRowLead);
  for (int32_t x = 0; x < w; x++) {
    if (row > 0) h264_wait_progress(t->deblocked_row[row - 1], min_of(w, x + 2));
    h264_deblock_macroblock(&t->ctx->pic, row * w + x, 1);
    h264_publish_progress(t->deblocked_row[row], x + 1);
    if (x + 1 == lead && row + 1 < t->rows) count_deblock_row(t, row + 1);
  }
  h264_row_deblocked(t, row);
  count_deblock_end(t);
  return ERROR_SUCCESS;
}

// Slice mode. Slice tasks all code at once, and rows become final in
// order as they pass the row below: a row per task, each issued by the row
// above, would wait behind the coding tasks and pay a pool thread's wake
// per row. So each slice task deblocks the final rows once it has coded,
// and a few tasks take the rest in order; a row waits only on rows taken
// before it, so on tasks already running.
error_code deblock_rows_task(void *data, int) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  for (;;) {
    const int32_t row = t->next_deblock.mbs.fetch_add(1, std::memory_order_acq_rel);
    if (row >= t->rows) break;
    h264_deblock_row(t, row);
  }
  // The last task out ends the deblocking: no task of this frame may still
  // be taking rows when the next frame resets them.
  if (t->deblock_tasks_left.fetch_sub(1, std::memory_order_acq_rel) == 1) count_deblock_end(t);
  return ERROR_SUCCESS;
}

// Every slice task and wavefront row ends here; the last one counts the
// frame's end, which also waits for the deblocking of the last row, and
// the frame's coding. In slice mode it issues the tasks for the rows left
// to deblock (one at least, to end the deblocking).
void frame_end_test(h264_encoder_threads_t *t) {
  if (t->tasks_finished.fetch_add(1, std::memory_order_acq_rel) + 1 != t->tasks) return;
  count_deblock_end(t);
  if (t->slice_mode) {
    const int32_t left = t->rows - min_of(t->rows, t->next_deblock.mbs.load(std::memory_order_acquire));
    const int32_t most = t->workers > kDeblockTasks ? t->workers : kDeblockTasks;
    const int32_t n = left < 1 ? 1 : min_of(left, most);
    t->deblock_tasks_left.store(n, std::memory_order_release);
    for (int32_t i = 0; i < n; i++) issue(t, "H.264 encoder (deblock rows)", deblock_rows_task, i);
  }
  count_coded(t);
}

error_code slice_task(void *data, int i) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  h264_encode_slice_group_in(t->ctx, &t->group[i], t->task_first[i], t->task_first[i + 1]);
  while (h264_deblock_ready_row(t)) {
  }
  frame_end_test(t);
  return ERROR_SUCCESS;
}

bool row_coded(const h264_encoder_threads_t *t, int32_t row) {
  return t->coded_row[row].mbs.load(std::memory_order_acquire) == t->columns;
}

// Rows are written in order, each once the row below it is coded too.
// A written row makes the row above final for deblocking (the writer
// changes the records of skipped macroblocks); the last row is final
// once written.
void write_ready_rows(h264_encoder_threads_t *t, h264_enc_wavefront_t *wf) {
  h264_encoder_ctx_t *ctx = t->ctx;
  const int32_t w = t->columns;
  bool finished = false;
  os_lock_obtain(&wf->write_lock);
  const int32_t from = wf->next_row;
  while (wf->next_row <= wf->last_row && row_coded(t, wf->next_row) &&
         (wf->next_row == wf->last_row || row_coded(t, wf->next_row + 1))) {
    for (int32_t x = 0; x < w; x++) h264_wavefront_write_macroblock(ctx, wf, wf->next_row * w + x);
    finished = ++wf->next_row > wf->last_row;
  }
  const int32_t to = wf->next_row;
  os_lock_release(&wf->write_lock);
  for (int32_t row = from; row < to; row++)
    if (row > wf->first_row) count_deblock_row(t, row - 1);
  if (!finished) return;
  h264_wavefront_finish(ctx, t, wf);
  count_deblock_row(t, wf->last_row);
}

error_code wavefront_row_task(void *data, int arg) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  const int32_t row = arg & 0xFFFF;
  h264_enc_wavefront_t *wf = &t->wavefront[arg >> 16];
  const int32_t w = t->columns, lead = min_of(w, kRowLead);
  for (int32_t x = 0; x < w; x++) {
    if (row > wf->first_row) h264_wait_progress(t->coded_row[row - 1], min_of(w, x + 2));
    h264_encode_macroblock(t->ctx, row * w + x);
    h264_publish_progress(t->coded_row[row], x + 1);
    if (x + 1 == lead && row < wf->last_row) issue(t, "H.264 encoder (wavefront row)", wavefront_row_task, arg + 1);
  }
  write_ready_rows(t, wf);
  // Every row counts: none may still look at the wavefront when the next
  // frame sets it up.
  frame_end_test(t);
  return ERROR_SUCCESS;
}

// The converter records the size in its destination: each share writes
// its own view of the picture, whose size the encoder set beforehand, so
// that the shares do not write one record side by side.
error_code rgb_to_i420_share(image_t *dst, const image_t *src, int share, int shares) {
  image_t view = *dst;
  return image_rgb_to_i420_threaded(&view, src, share, shares);
}

// Pending conversion and scaling, as block tasks continued by the next
// step; packed RGB is shared out by row pairs, as among the worker
// threads. Where the tasks' shared record is not to be had, the step runs
// on this thread.
error_code post_scale_task(void *data, int) {
  count_frame_start(static_cast<h264_encoder_threads_t *>(data));
  return ERROR_SUCCESS;
}

error_code post_convert_task(void *data, int) {
  auto *t = static_cast<h264_encoder_threads_t *>(data);
  h264_encoder_ctx_t *ctx = t->ctx;
  ctx->convert_src = nullptr;
  if (!ctx->scale_src) return post_scale_task(t, 0);
  image_t *src = ctx->scale_src;
  ctx->scale_src = nullptr;
  block_task *next = task_record(t, "H.264 encode frame prestart (post scale)", post_scale_task, t, 0);
  if (image_scale_block(t->pool, &ctx->scale_dst, src, next, t->priority, 0) == ERROR_SUCCESS) return ERROR_SUCCESS;
  image_scale(&ctx->scale_dst, src);
  return block_task_submit(next);
}

void prestart(h264_encoder_threads_t *t) {
  h264_encoder_ctx_t *ctx = t->ctx;
  image_t *src = ctx->convert_src;
  if (!src) {
    post_convert_task(t, 0);
    return;
  }
  image_t *dst = ctx->scale_src ? ctx->scale_src : ctx->input_pic;
  block_task *next = task_record(t, "H.264 encode frame prestart (post convert)", post_convert_task, t, 0);
  const bool planar = src->format == IMAGE_FORMAT_RGB_PLANAR;
  const error_code rc = planar ? image_convert_block(t->pool, dst, src, next, t->priority, 0)
                               : image_block_run(t->pool, dst, src, src->height / 64, rgb_to_i420_share,
                                                 {"Image convert", "Image convert complete"}, next, t->priority, 0);
  if (rc == ERROR_SUCCESS) return;
  if (planar)
    image_rgb_planar_to_i420(dst, src);
  else
    image_rgb_to_i420(dst, src);
  block_task_submit(next);
}

// Sets the frame's tasks up and issues them.
void start_frame(h264_encoder_threads_t *t) {
  h264_encoder_begin_coding(t->ctx);
  h264_threads_frame_reset(t);
  h264_snapshot_take(t);
  t->coded_wait.store(t->snapshot.check_row >= 0 ? 2 : 1, std::memory_order_relaxed);
  t->tasks_finished.store(0, std::memory_order_relaxed);
  h264_task_split(t);
  for (int32_t row = 0; row < t->rows; row++)
    t->deblock_wait[row].store(row > 0 ? 2 : 1, std::memory_order_relaxed);
  // The coding's end, and the deblocking tasks' (slice mode: the last of
  // them; wavefronts: every row).
  t->deblock_end_wait.store(t->slice_mode ? 2 : t->rows + 1, std::memory_order_release);
  t->next_deblock.mbs.store(0, std::memory_order_relaxed);
  // The frame may end, and the encoder go, once its last task is issued:
  // nothing of it is read after that.
  if (t->slice_mode) {
    h264_slice_groups_begin(t, t->tasks, t->task_first);
    const int tasks = t->tasks;
    for (int i = 0; i < tasks; i++) issue(t, "H.264 encoder (slice)", slice_task, i);
    return;
  }
  int32_t first_rows[H264_MAX_SLICE_TASKS];
  const int wavefronts = t->num_wavefronts;
  for (int i = 0; i < wavefronts; i++) first_rows[i] = t->wavefront[i].first_row;
  for (int i = 0; i < wavefronts; i++)
    issue(t, "H.264 encoder (wavefront top)", wavefront_row_task, first_rows[i] | i << 16);
}

error_code start_task(void *data, int) {
  start_frame(static_cast<h264_encoder_threads_t *>(data));
  return ERROR_SUCCESS;
}

// The second count starts the frame, or completes the task of a thread
// that waits for the frame before to be deblocked.
void count_frame_start(h264_encoder_threads_t *t, block_task *waiter) {
  os_lock_obtain(&t->start_lock);
  if (waiter) t->start_waiter = waiter;
  const bool go = ++t->start_count == 2;
  if (go) {
    t->start_count = 0;
    waiter = t->start_waiter;
    t->start_waiter = nullptr;
  }
  os_lock_release(&t->start_lock);
  if (!go) return;
  if (waiter)
    block_task_submit(waiter);
  else
    issue(t, "H.264 encoder (start)", start_task, 0);
}

void count_frame_start(h264_encoder_threads_t *t) { count_frame_start(t, nullptr); }

// Runs tasks until the frame before is deblocked; the rendezvous is then
// where the deblocking left it, unless `joining`.
void wait_deblocked(h264_encoder_threads_t *t, bool joining) {
  block_task *waiter = task_record(t, "H.264 encoder (start)", do_nothing, nullptr, 0);
  waiter->free_when_done = 0;
  count_frame_start(t, waiter);
  block_task_process_until_complete(t->pool, waiter);
  block_task_free(waiter);
  if (!joining) count_frame_start(t);
}

error_code encode_task(void *data, int arg);

// Takes ready pictures until one starts coding; false when none is left.
void encode_loop(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  for (;;) {
    os_lock_obtain(&t->async_lock);
    image_t *picture = t->ready;
    const int64_t time = t->ready_time;
    t->ready = nullptr;
    if (!picture) t->running = false;
    os_lock_release(&t->async_lock);
    if (!picture) return;
    error_code rc = h264_encoder_attach_frame_internal(ctx, picture, time);
    if (rc != ERROR_SUCCESS) {
      QZ_INFO(DEBUG_VIDEO, "Attach frame %p failed (%d).", static_cast<void *>(picture), rc);
      image_pool_dec_ref(picture);
      continue;
    }
    rc = h264_encoder_next_prologue(ctx, picture->height);
    if (rc != ERROR_SUCCESS) {
      QZ_INFO(DEBUG_VIDEO, "Encoder next prologue %p failed (%d).", static_cast<void *>(picture), rc);
      image_pool_dec_ref(picture);
      continue;
    }
    h264_encode_frame_block_task(ctx, task_record(t, "H.264 encode task (end)", encode_task, ctx, 1));
    image_pool_dec_ref(picture);
    return;
  }
}

error_code encode_task(void *data, int arg) {
  auto *ctx = static_cast<h264_encoder_ctx_t *>(data);
  if (arg == 1) h264_encoder_next_epilogue(ctx);
  encode_loop(ctx);
  return ERROR_SUCCESS;
}

}  // namespace

void h264_tasks_check_queued(h264_encoder_threads_t *t) { count_coded(t); }

void h264_tasks_wait_deblocked(h264_encoder_threads_t *t) { wait_deblocked(t, false); }

int h264_slice_task_count(const h264_encoder_ctx_t *ctx) {
  const int32_t mbs = ctx->pic.pic_info.size_in_mbs, rate = ctx->config.rate_kbps;
  int e = ctx->config.non_interleaved_packets ? (mbs / 3000 > rate / 2000 ? mbs / 3000 : rate / 2000)
                                              : (mbs / 500 > rate / 180 ? mbs / 500 : rate / 180);
  return e + 1 < H264_MAX_SLICE_TASKS ? e + 1 : H264_MAX_SLICE_TASKS;
}

void h264_task_split(h264_encoder_threads_t *t) {
  h264_encoder_ctx_t *ctx = t->ctx;
  const int32_t n = ctx->pic.pic_info.size_in_mbs, rows = ctx->pic.pic_info.height_in_mbs;
  const int tasks = h264_slice_task_count(ctx);
  if (t->slice_mode) {
    const int32_t per = (n + tasks - 1) / tasks;
    t->tasks = (n + per - 1) / per;
    for (int i = 0; i <= t->tasks; i++) t->task_first[i] = min_of(n, i * per);
    return;
  }
  const int32_t lump = ctx->config.lump_size;
  QZ_ASSERT(lump == 0 || lump >= static_cast<int32_t>(ENCODE_SLICE_GROUP_OUTPUT_SIZE),
            "enc_ctx->config.lump_size == 0 || enc_ctx->config.lump_size >= ENCODE_SLICE_GROUP_OUTPUT_SIZE: %d",
            lump);
  const int32_t per = (rows + min_of(tasks, rows) - 1) / min_of(tasks, rows);
  t->num_wavefronts = (rows + per - 1) / per;
  t->tasks = rows;
  for (int i = 0; i < t->num_wavefronts; i++) {
    h264_enc_wavefront_t &wf = t->wavefront[i];
    wf.first_row = i * per;
    wf.last_row = min_of(rows, (i + 1) * per) - 1;
    wf.threads = 1;
    wf.next_row = wf.first_row;
    h264_wavefront_begin(ctx, &wf);
  }
}

error_code h264_setup_encoder_block_tasks(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  h264_encoder_config_t &c = ctx->config;
  t->priority = c.block_task_priority >= 0 && c.block_task_priority < BLOCK_TASK_PRIORITIES
                    ? static_cast<uint32_t>(c.block_task_priority)
                    : 0;
  os_lock_init(&t->async_lock);
  os_lock_init(&t->start_lock);
  t->start_count = 1;
  t->pool = c.block_task_pool;
  if (t->pool) return ERROR_SUCCESS;
  // An own pool with one thread per processor of the set.
  const size_t records = sizeof(block_task) * kOwnPoolRecords + 4096;
  t->own_pool_memory = static_cast<uint8_t *>(small_alloc(records));
  t->own_threads = static_cast<block_task_thread *>(small_alloc(sizeof(block_task_thread) * size_t(t->workers)));
  if (!t->own_pool_memory || !t->own_threads) return ERROR_OUT_OF_MEMORY;
  block_task_init(&t->own_pool, t->own_pool_memory, records);
  t->pool = &t->own_pool;
  for (int k = 0; k < t->workers; k++) {
    if (block_task_thread_create(t->pool, &t->own_threads[k], qz_cpu_set_get_nth(&c.cpus, k)) != ERROR_SUCCESS)
      return ERROR_UNKNOWN;
    t->own_thread_count++;
  }
  return ERROR_SUCCESS;
}

void h264_unsetup_encoder_block_tasks(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  QZ_INFO(DEBUG_VIDEO, "Waiting to join encoder.");
  // No encode task may still run or start.
  for (;;) {
    os_lock_obtain(&t->async_lock);
    const bool running = t->running;
    if (!running) {
      t->running = true;
      for (image_t **slot : {&t->attached, &t->ready})
        if (*slot) {
          image_pool_dec_ref(*slot);
          *slot = nullptr;
        }
    }
    os_lock_release(&t->async_lock);
    if (!running) break;
    time_sleep(qz_dur_from_ms(10));
  }
  // The last frame may still be deblocked.
  if (t->pool) wait_deblocked(t, true);
  QZ_INFO(DEBUG_VIDEO, "Encoder finished.");
  for (int k = 0; k < t->own_thread_count; k++) block_task_thread_join(t->pool, &t->own_threads[k]);
  small_free(t->own_threads);
  small_free(t->own_pool_memory);
  os_lock_deinit(&t->start_lock);
  os_lock_deinit(&t->async_lock);
}

void h264_encode_frame_block_task(h264_encoder_ctx_t *ctx, block_task *done_task) {
  h264_encoder_threads_t *t = ctx->threads.state;
  block_task *done = done_task;
  if (!done) {
    done = task_record(t, "H.264 encoder (end)", do_nothing, nullptr, 0);
    done->free_when_done = 0;
  }
  t->coded_task = done;
  prestart(t);
  if (done_task) return;
  block_task_process_until_complete(t->pool, done);
  block_task_free(done);
}

error_code h264_encoder_async_attach(h264_encoder_ctx_t *ctx, image_t *picture, int64_t timestamp) {
  h264_encoder_threads_t *t = ctx->threads.state;
  image_pool_inc_ref(picture);
  os_lock_obtain(&t->async_lock);
  if (t->attached) {
    QZ_INFO(DEBUG_VIDEO, "Frame %p dropped on attach (running %d).", static_cast<void *>(t->attached), t->running);
    image_pool_dec_ref(t->attached);
  }
  t->attached = picture;
  t->attached_time = timestamp;
  os_lock_release(&t->async_lock);
  return ERROR_SUCCESS;
}

error_code h264_encoder_async_next(h264_encoder_ctx_t *ctx, int lines) {
  h264_encoder_threads_t *t = ctx->threads.state;
  os_lock_obtain(&t->async_lock);
  if (image_t *picture = t->attached) {
    if (lines >= picture->height) {
      if (t->ready) {
        QZ_INFO(DEBUG_VIDEO, "Frame %p dropped on next (running %d).", static_cast<void *>(t->ready), t->running);
        image_pool_dec_ref(t->ready);
      }
      t->ready = picture;
      t->ready_time = t->attached_time;
      t->attached = nullptr;
      QZ_DEBUG(DEBUG_VIDEO, "Frame %p ready (%d lines).", static_cast<void *>(picture), lines);
    } else {
      QZ_DEBUG(DEBUG_VIDEO, "Frame %p incomplete (%d/%d lines).", static_cast<void *>(picture), lines,
               picture->height);
    }
  }
  if (!t->running && t->ready) {
    t->running = true;
    block_task_issue(t->pool, "H.264 encode task (start)", encode_task, ctx, 0, t->priority,
                     static_cast<intptr_t>(ctx->config.block_task_group_id));
  }
  os_lock_release(&t->async_lock);
  return ERROR_SUCCESS;
}
