// The encoder's own worker threads: every frame they meet the encoding
// thread at barriers, convert and scale their share of the input, code
// slice groups or wavefront rows, and deblock rows of the picture.

#include "codecs/video/h264/encoder/h264_enc_threads.h"

#include <sched.h>

#include <climits>
#include <cstring>
#include <new>

#include "base/image/image_convert.h"
#include "base/image/image_scale.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_futex.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"
#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_headers.h"
#include "codecs/video/h264/encoder/h264_enc_macroblock.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "codecs/video/h264/common/h264_transform.h"
#include "codecs/video/h264/encoder/h264_encoder.h"

namespace {

inline int32_t min_of(int32_t a, int32_t b) { return a < b ? a : b; }

// A neighbour is usually a macroblock away: waits spin gently for a few
// microseconds before giving the processor up, which costs more.
constexpr int kSpinsBeforeYield = 512;
// A row task waiting on the row above spins for some macroblocks' time,
// then sleeps until that row moves: yielding in place keeps a processor
// from the row it waits for when the pool has more threads than it gets
// processors, while sleeping sooner makes the row above pay a wake-up for
// a wait of a macroblock or two.
constexpr int64_t kWaitSpinUs = 50;
// Workers and the encoding thread meet twice a frame. A waiter spins a
// little, for a partner a moment from done, then sleeps: on processors
// that other processes keep busy a long spin keeps the last one to arrive
// off its processor.
constexpr int64_t kBarrierSpinNs = 50'000;
// A row waits this long on the row above before its thread turns to
// another row: a macroblock above is often a moment from done.
constexpr int kSpinsBeforeLetGo = 128;
// A deblocking row waiting this long on the row above (tens of
// microseconds; a row takes about thirty) is held up by a thread that has
// lost its processor.
constexpr int kSpinsBeforeStall = 4096;
// Frames deblocked by one thread after a stall, before threads try again.
constexpr int32_t kFramesDeblockedAlone = 16;

size_t align_up(size_t n) { return (n + 63) & ~size_t{63}; }

// Worker k's share of the macroblocks in slice mode, the caller's being 0.
void group_range(const h264_encoder_threads_t *t, int k, int *first, int *end) {
  const int n = t->ctx->pic.pic_info.size_in_mbs, parts = t->workers + 1;
  *first = k * n / parts;
  *end = k + 1 == parts ? n : (k + 1) * n / parts;
}

// Share `part` of `parts` of the pending conversion, then of the scaling;
// every part meets the others at a barrier after each.
void convert_and_scale(h264_encoder_threads_t *t, int part, int parts) {
  h264_encoder_ctx_t *ctx = t->ctx;
  // Each part converts through its own view: the converters record the
  // size in the destination, which the encoding thread set beforehand.
  if (ctx->convert_src) {
    image_t *src = ctx->convert_src;
    image_t dst = *(ctx->scale_src ? ctx->scale_src : ctx->input_pic);
    if (src->format == IMAGE_FORMAT_RGB)
      image_rgb_to_i420_threaded(&dst, src, part, parts);
    else
      image_rgb_planar_to_i420_threaded(&dst, src, part, parts);
    os_spin_barrier_wait(&t->coded);
  }
  if (ctx->scale_src) {
    image_t dst = ctx->scale_dst;
    image_scale_threaded(&dst, ctx->scale_src, part, parts);
    os_spin_barrier_wait(&t->coded);
  }
}

// Macroblock (x, y) needs its left and upper-right neighbours (the one
// above in the last column); a wavefront's first row needs none above.
bool next_ready(const h264_encoder_threads_t *t, const h264_enc_wavefront_t &wf, int32_t y, int32_t x) {
  return y == wf.first_row || t->coded_row[y - 1].mbs.load(std::memory_order_acquire) >= min_of(t->columns, x + 2);
}

// Claims the uppermost row of the wavefront that is neither held nor done
// and whose next macroblock may be coded: upper rows hold up the ones
// below. -1 when there is none. Only threads looking for work test rows,
// so a thread coding a row never has to look at the rows below it.
int32_t claim_ready_row(h264_encoder_threads_t *t, const h264_enc_wavefront_t &wf) {
  const int32_t w = t->columns;
  for (int32_t y = wf.first_row; y <= wf.last_row; y++) {
    const int32_t done = t->coded_row[y].mbs.load(std::memory_order_acquire);
    if (done == w || t->row_state[y].held.load(std::memory_order_relaxed) != 0) continue;
    // Rows below one that cannot start cannot start either.
    if (!next_ready(t, wf, y, done)) {
      if (done == 0) break;
      continue;
    }
    int32_t expected = 0;
    if (t->row_state[y].held.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return y;
  }
  return -1;
}

// Codes a claimed row from its next macroblock on. A row that must wait
// on the row above longer than a short spin is let go, and the thread
// turns to other work rather than trail the row above in lockstep.
void code_row(h264_encoder_threads_t *t, const h264_enc_wavefront_t &wf, int32_t y) {
  h264_encoder_ctx_t *ctx = t->ctx;
  const int32_t w = t->columns;
  for (int32_t x = t->coded_row[y].mbs.load(std::memory_order_relaxed); x < w;) {
    for (int spins = 0; !next_ready(t, wf, y, x); spins++) {
      if (spins == kSpinsBeforeLetGo) {
        t->row_state[y].held.store(0, std::memory_order_release);
        return;
      }
      qz_thread_pause();
    }
    h264_encode_macroblock(ctx, y * w + x);
    x++;
    h264_publish_progress(t->coded_row[y], x);
  }
}

// Row r may be deblocked once the writer is past it (writing changes
// skipped macroblocks' records); the row below, which predicts from its
// unfiltered samples, is then coded. Rows go to whichever worker asks.
bool deblock_next_row(h264_encoder_threads_t *t) {
  std::atomic<int32_t> &next = t->next_deblock.mbs;
  int32_t row = next.load(std::memory_order_acquire);
  if (row >= t->rows || t->written_rows.mbs.load(std::memory_order_acquire) <= row) return false;
  if (next.compare_exchange_strong(row, row + 1, std::memory_order_acq_rel)) h264_deblock_row(t, row);
  return true;
}

// A row of any wavefront, this thread's own first: with fewer threads
// than wavefronts some have none of their own. -1 when none is ready.
int32_t claim_any_row(h264_encoder_threads_t *t, int own) {
  for (int i = 0; i < t->num_wavefronts; i++) {
    const h264_enc_wavefront_t &wf = t->wavefront[(own + i) % t->num_wavefronts];
    const int32_t row = claim_ready_row(t, wf);
    if (row >= 0) {
      code_row(t, wf, row);
      return row;
    }
  }
  return -1;
}

bool all_coded(const h264_encoder_threads_t *t) {
  for (int i = 0; i < t->num_wavefronts; i++)
    if (t->coded_row[t->wavefront[i].last_row].mbs.load(std::memory_order_acquire) < t->columns) return false;
  return true;
}

// The wavefronts' rows, shared by the threads, until every wavefront is
// coded (and, with deblocking alongside, every row is taken). Coding comes
// first: the writer deblocks rows whenever it waits, and the workers help
// when they have no row to code.
void run_wavefronts(h264_encoder_threads_t *t, int own) {
  for (int idle = 0;; idle++) {
    if (claim_any_row(t, own) >= 0) {
      idle = -1;
    } else if (t->deblock_while_coding && deblock_next_row(t)) {
      idle = -1;
    } else if (all_coded(t) &&
               (!t->deblock_while_coding || t->next_deblock.mbs.load(std::memory_order_acquire) >= t->rows)) {
      return;
    } else if (idle < kSpinsBeforeYield) {
      qz_thread_pause();
    } else {
      qz_thread_yield();
    }
  }
}

// Per frame, before the workers start.
void prepare_wavefront_rows(h264_encoder_threads_t *t) {
  for (int32_t y = 0; y < t->rows; y++) t->row_state[y].held.store(0, std::memory_order_relaxed);
  t->next_deblock.mbs.store(0, std::memory_order_relaxed);
}

// A slice-mode row is final, and may be deblocked, once every group has
// coded past the end of the row below, which predicts from its unfiltered
// samples.
bool slice_row_final(const h264_encoder_threads_t *t, int32_t row) {
  const int32_t need_to = min_of(t->ctx->pic.pic_info.size_in_mbs, (row + 2) * t->columns);
  for (int g = 0; g < t->frame_groups && t->group_first[g] < need_to; g++) {
    const int32_t need = min_of(t->group_first[g + 1], need_to);
    if (need > t->group_first[g] && t->group_coded[g].mbs.load(std::memory_order_acquire) < need) return false;
  }
  return true;
}

// Deblocks a row; true when the row above held it up for long, as when
// the thread deblocking that row has lost its processor.
bool deblock_row_noting_stalls(h264_encoder_threads_t *t, int32_t row) {
  const int32_t w = t->columns;
  bool stalled = false;
  for (int32_t x = 0; x < w; x++) {
    if (row > 0)
      for (int n = 0; t->deblocked_row[row - 1].mbs.load(std::memory_order_acquire) < min_of(w, x + 2); n++) {
        if (n == kSpinsBeforeStall) stalled = true;
        qz_thread_pause();
      }
    h264_deblock_macroblock(&t->ctx->pic, row * w + x, 1);
    h264_publish_progress(t->deblocked_row[row], x + 1);
  }
  h264_row_deblocked(t, row);
  return stalled;
}

// Leaves the deblocking unless this thread is the last one at it.
bool leave_deblocking(h264_encoder_threads_t *t) {
  int32_t n = t->deblockers.load(std::memory_order_acquire);
  while (n > 1)
    if (t->deblockers.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  return false;
}

// Slice mode: a thread whose group is coded deblocks rows in order as they
// become final, while the groups below are still coding. Rows deblocked
// side by side pay only while their threads run together: on busy cores a
// preempted one holds up every row below its own, so a thread held up
// after its row leaves the rest to the others, down to one thread, and
// the next frames are deblocked by the first thread done coding alone.
void deblock_rows_as_coded(h264_encoder_threads_t *t) {
  if (t->deblockers.fetch_add(1, std::memory_order_acq_rel) > 0 && t->deblock_alone > 0) {
    t->deblockers.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  for (;;) {
    const int32_t row = t->next_deblock.mbs.fetch_add(1, std::memory_order_acq_rel);
    if (row >= t->rows) break;
    for (int n = 0; !slice_row_final(t, row); n++) {
      if (n < kSpinsBeforeYield)
        qz_thread_pause();
      else
        qz_thread_yield();
    }
    if (!deblock_row_noting_stalls(t, row)) continue;
    t->deblock_stalled.store(true, std::memory_order_relaxed);
    if (t->deblock_alone == 0 && leave_deblocking(t)) return;
  }
  t->deblockers.fetch_sub(1, std::memory_order_acq_rel);
}

// Counts one more on progress that several threads add to.
void add_progress(h264_row_progress_t &progress) {
  progress.mbs.fetch_add(1, std::memory_order_seq_cst);
  if (progress.sleepers.load(std::memory_order_seq_cst) == 0) return;
  progress.wakes.fetch_add(1, std::memory_order_release);
  os_futex_wake(&progress.wakes, INT_MAX);
}

// Slice mode: the thread that leaves the frame's deblocking last hands the
// picture on and ends the frame.
void leave_frame_deblocking(h264_encoder_threads_t *t) {
  if (t->deblock_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  h264_snapshot_hand_on(t);
  h264_publish_progress(t->frame_done, 1);
}

// Slice mode, the encoding thread back for the next frame: while the
// frame before is still deblocked it takes the rows no thread has taken
// yet, rather than sleep until the workers end. It counts itself in first
// unless the last one has already left.
void rejoin_frame_deblocking(h264_encoder_threads_t *t) {
  int32_t n = t->deblock_left.load(std::memory_order_acquire);
  while (n > 0)
    if (t->deblock_left.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      if (t->deblock_alone == 0)
        while (h264_deblock_ready_row(t)) {
        }
      leave_frame_deblocking(t);
      return;
    }
}

// Slice mode, the encoding thread: it deblocks rows as they become final
// until every group is coded and the check line is deblocked, then leaves
// the rest to the workers and goes on to the epilogue. After a stall the
// workers deblock alone, and it only waits.
void help_deblock(h264_encoder_threads_t *t) {
  const int32_t parts = t->workers + 1;
  const bool help = t->deblock_alone == 0;
  for (int idle = 0;;) {
    const bool coded = t->groups_coded.mbs.load(std::memory_order_acquire) >= parts;
    const bool checked = t->snapshot.check_row < 0 || t->check_done.mbs.load(std::memory_order_acquire) > 0;
    if (coded && checked) return;
    if (help && h264_deblock_ready_row(t)) {
      idle = 0;
    } else if (coded) {
      // Every row is taken: the check line is a moment away.
      h264_wait_progress(t->check_done, 1);
      return;
    } else if (++idle < kSpinsBeforeYield) {
      qz_thread_pause();
    } else {
      qz_thread_yield();
    }
  }
}

void deblock_share(h264_encoder_threads_t *t, int part, int parts) {
  for (int32_t y = part; y < t->rows; y += parts) h264_deblock_row(t, y);
}

// The next macroblock of a wavefront may be written once every macroblock
// that reads it as a neighbour is coded: the writer changes skipped ones.
bool writable(const h264_encoder_threads_t *t, const h264_enc_wavefront_t &wf) {
  const int32_t w = t->columns;
  const int32_t x = wf.written % w, y = wf.first_row + wf.written / w;
  const int32_t row = y < wf.last_row ? y + 1 : y;
  return t->coded_row[row].mbs.load(std::memory_order_acquire) >= min_of(w, x + 2);
}

// The encoding thread writes the wavefronts' bitstreams while the workers
// code them, turning to another wavefront whenever one is not ready. With
// one wavefront it deblocks the written rows while it waits: writing takes
// a small share of the work, deblocking a larger one. With fewer workers
// than the wavefronts were split for, it codes rows too.
void write_wavefronts(h264_encoder_threads_t *t) {
  h264_encoder_ctx_t *ctx = t->ctx;
  const int32_t w = t->columns;
  int active = t->num_wavefronts;
  for (int idle = 0; active > 0;) {
    bool moved = false;
    for (int i = 0; i < t->num_wavefronts; i++) {
      h264_enc_wavefront_t &wf = t->wavefront[i];
      const int32_t total = (wf.last_row - wf.first_row + 1) * w;
      if (wf.written == total) continue;
      while (wf.written < total && writable(t, wf)) {
        h264_wavefront_write_macroblock(ctx, &wf, wf.first_row * w + wf.written);
        moved = true;
        if (wf.written % w == 0) t->written_rows.mbs.store(wf.first_row + wf.written / w, std::memory_order_release);
      }
      if (wf.written == total) {
        h264_wavefront_finish(ctx, t, &wf);
        active--;
      }
    }
    if (moved || (t->deblock_while_coding && deblock_next_row(t)) || (t->writer_codes && claim_any_row(t, 0) >= 0))
      idle = 0;
    else if (++idle < kSpinsBeforeYield) qz_thread_pause();
    else qz_thread_yield();
  }
  // The rows left to deblock go to every thread.
  if (t->deblock_while_coding)
    while (deblock_next_row(t)) {
    }
}

void *worker_main(void *argument) {
  auto *worker = static_cast<h264_enc_worker_t *>(argument);
  h264_encoder_threads_t *t = worker->threads;
  const int k = worker->number, parts = t->workers + 1;
  for (;;) {
    os_spin_barrier_wait(&t->frame_start);
    if (t->stop.load(std::memory_order_acquire)) break;
    convert_and_scale(t, k, parts);
    if (t->slice_mode) {
      int first = 0, end = 0;
      group_range(t, k, &first, &end);
      h264_encode_slice_group_in(t->ctx, &t->group[k], first, end);
      add_progress(t->groups_coded);
      deblock_rows_as_coded(t);
      leave_frame_deblocking(t);
      continue;
    }
    run_wavefronts(t, (k - 1) % t->num_wavefronts);
    if (!t->deblock_while_coding) {
      os_spin_barrier_wait(&t->coded);
      deblock_share(t, k, parts);
    }
    os_spin_barrier_wait(&t->done);
  }
  return nullptr;
}

}  // namespace

// The count of sleepers is raised before the progress is read again, and
// the writer stores progress before it reads the count (both sequentially
// consistent): either the reader sees the progress or the writer sees the
// sleeper. The wake word is read before either, so a wake that comes
// between the reader's test and its sleep makes the sleep return at once.
void h264_wait_progress(h264_row_progress_t &progress, int32_t need) {
  qz_time deadline = 0;
  for (int n = 1;; n++) {
    if (progress.mbs.load(std::memory_order_acquire) >= need) return;
    qz_thread_pause();
    if (n % 64 != 0) continue;
    const qz_time now = time_internal_clock();
    if (deadline == 0)
      deadline = now + qz_dur_from_us(kWaitSpinUs);
    else if (now >= deadline)
      break;
  }
  for (;;) {
    const uint32_t wakes = progress.wakes.load(std::memory_order_acquire);
    progress.sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (progress.mbs.load(std::memory_order_seq_cst) >= need) {
      progress.sleepers.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    os_futex_wait(&progress.wakes, wakes);
    progress.sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

void h264_publish_progress(h264_row_progress_t &progress, int32_t mbs) {
  progress.mbs.store(mbs, std::memory_order_seq_cst);
  if (progress.sleepers.load(std::memory_order_seq_cst) == 0) return;
  progress.wakes.fetch_add(1, std::memory_order_release);
  os_futex_wake(&progress.wakes, INT_MAX);
}

void h264_threads_frame_reset(h264_encoder_threads_t *t) {
  h264_encoder_ctx_t *ctx = t->ctx;
  t->columns = ctx->pic.pic_info.width_in_mbs;
  t->rows = ctx->pic.pic_info.height_in_mbs;
  ctx->slice_count = 0;
  ctx->pic.num_slices = 0;
  h264_slice_output_reset(&t->output);
  for (int32_t y = 0; y < t->rows; y++) {
    t->coded_row[y].mbs.store(0, std::memory_order_relaxed);
    t->deblocked_row[y].mbs.store(0, std::memory_order_relaxed);
  }
  t->written_rows.mbs.store(0, std::memory_order_relaxed);
}

void h264_slice_groups_begin(h264_encoder_threads_t *t, int groups, const int32_t *first) {
  t->frame_groups = groups;
  for (int g = 0; g < groups; g++) {
    t->group_first[g] = first[g];
    t->group_coded[g].mbs.store(0, std::memory_order_relaxed);
  }
  t->group_first[groups] = first[groups];
  t->next_deblock.mbs.store(0, std::memory_order_relaxed);
  t->deblockers.store(0, std::memory_order_relaxed);
}

bool h264_deblock_ready_row(h264_encoder_threads_t *t) {
  std::atomic<int32_t> &next = t->next_deblock.mbs;
  int32_t row = next.load(std::memory_order_acquire);
  if (row >= t->rows || !slice_row_final(t, row)) return false;
  if (next.compare_exchange_strong(row, row + 1, std::memory_order_acq_rel)) h264_deblock_row(t, row);
  return true;
}

void h264_deblock_row(h264_encoder_threads_t *t, int row) {
  const int32_t w = t->columns;
  for (int32_t x = 0; x < w; x++) {
    if (row > 0) h264_wait_progress(t->deblocked_row[row - 1], min_of(w, x + 2));
    h264_deblock_macroblock(&t->ctx->pic, row * w + x, 1);
    h264_publish_progress(t->deblocked_row[row], x + 1);
  }
  h264_row_deblocked(t, row);
}

// The check line is final once its row and the row below are deblocked;
// rows are deblocked after the row above, so the lower one's end says so.
// The record is queued then, so that the epilogue of the frame writes it
// however far the rest of the deblocking has come.
void h264_row_deblocked(h264_encoder_threads_t *t, int32_t row) {
  if (row != t->snapshot.check_row) return;
  h264_encoder_queue_frame_check(t->ctx, t->snapshot.image, t->snapshot.frame_num);
  if (t->block_tasks)
    h264_tasks_check_queued(t);
  else
    h264_publish_progress(t->check_done, 1);
}

void h264_snapshot_take(h264_encoder_threads_t *t) {
  h264_encoder_ctx_t *ctx = t->ctx;
  h264_picture_snapshot_t &snapshot = t->snapshot;
  snapshot.image = ctx->pic.image;
  image_pool_inc_ref(snapshot.image);
  snapshot.frame_num = ctx->pic.frame_num;
  snapshot.check_row = -1;
  if (ctx->config.frame_check_sei) {
    const uint32_t line = h264_frame_check_line_hash(static_cast<uint32_t>(snapshot.frame_num),
                                                     static_cast<uint32_t>(snapshot.image->height));
    // Filtering the top edge of the row below changes up to three lines at
    // the bottom of the line's row.
    snapshot.check_row = min_of(t->rows - 1, static_cast<int32_t>(line / 16) + 1);
  }
  t->check_done.mbs.store(0, std::memory_order_relaxed);
  t->deblocked.store(false, std::memory_order_relaxed);
}

void h264_snapshot_hand_on(h264_encoder_threads_t *t) {
  t->deblocked.store(true, std::memory_order_release);
  image_t *image = t->snapshot.image;
  t->snapshot.image = nullptr;
  h264_reconstructed_image_ready(t->ctx, image);
  image_pool_dec_ref(image);
}

void h264_encoder_release_if_deblocked(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  if (ctx->slices_held && t && t->deblocked.load(std::memory_order_acquire)) h264_encoder_release_held_slices(ctx);
}

void h264_encoder_wait_deblocked(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  if (!t) return;
  if (t->block_tasks) {
    h264_tasks_wait_deblocked(t);
    return;
  }
  if (!t->frame_pending) return;
  rejoin_frame_deblocking(t);
  h264_wait_progress(t->frame_done, 1);
  t->frame_pending = false;
}

int h264_wavefront_count(const h264_encoder_ctx_t *ctx, int workers) {
  if (ctx->config.num_wavefronts > 0) return ctx->config.num_wavefronts;
  const int height = ctx->pic.pic_info.height;
  return workers < 12 ? 1 : height >= 720 ? 4 : height >= 576 ? 2 : 1;
}

void h264_wavefront_split(h264_encoder_threads_t *t, int wavefronts, int workers) {
  const int32_t rows = t->ctx->pic.pic_info.height_in_mbs;
  // No wavefront without rows or without a thread to code it.
  int n = wavefronts;
  if (n > H264_ENC_MAX_WAVEFRONTS) n = H264_ENC_MAX_WAVEFRONTS;
  if (n > workers) n = workers;
  if (n > rows) n = rows;
  if (n < 1) n = 1;
  t->num_wavefronts = n;
  int32_t first = 0;
  for (int i = 0; i < n; i++) {
    h264_enc_wavefront_t &wf = t->wavefront[i];
    wf.first_row = first;
    // rows / n + 1 rows each, the last taking the rest, none left empty.
    const int32_t room = rows - (n - i);
    wf.last_row = i + 1 == n ? rows - 1 : min_of(first + rows / n, room);
    wf.threads = workers / n + (i < workers % n ? 1 : 0);
    first = wf.last_row + 1;
  }
}

void h264_wavefront_begin(h264_encoder_ctx_t *ctx, h264_enc_wavefront_t *wf) {
  const int32_t w = ctx->pic.pic_info.width_in_mbs;
  bitstream_from_mem(&wf->bs, wf->buffer, wf->size);
  wf->slice = h264_alloc_slice(ctx, wf->first_row * w);
  h264_write_nal_unit_header(&wf->bs, ctx->nal_ref_idc, ctx->nal_unit_type);
  h264_write_slice_header(&wf->bs, ctx, wf->slice);
  wf->last_qp = ctx->qp;
  wf->run = 0;
  wf->written = 0;
  wf->overflow = false;
  // Set before any coding: neighbours read only their own slice.
  for (int32_t a = wf->first_row * w; a < (wf->last_row + 1) * w; a++) ctx->pic.macroblocks[a].slice = wf->slice;
}

void h264_wavefront_write_macroblock(h264_encoder_ctx_t *ctx, h264_enc_wavefront_t *wf, int mb_addr) {
  const int32_t w = ctx->pic.pic_info.width_in_mbs;
  wf->written++;
  if (wf->overflow) return;
  // Macroblocks are coded before they are written, so a wavefront cannot
  // turn to cheap ones: when the space runs short the frame is coded again.
  uint64_t capacity = uint64_t{ctx->output_stream->max_lump_size} * 2 / 3;
  if (capacity > wf->size) capacity = wf->size;
  const int64_t left = static_cast<int64_t>(capacity) - static_cast<int64_t>(bitstream_bits_written(&wf->bs) / 8);
  const int64_t need = ((ctx->is_idr ? 8 : 1) * int64_t{(wf->last_row + 1) * w - mb_addr} + 7) / 8;
  if (left - 60 < need) {
    QZ_INFO(DEBUG_VIDEO, "Wavefront slice %d-%d outgrows its lump at MB %d: the frame is coded again.",
            wf->first_row * w, (wf->last_row + 1) * w - 1, mb_addr);
    wf->overflow = true;
    return;
  }
  if (!ctx->is_idr && h264_check_skip_macroblock_at(ctx, mb_addr, wf->last_qp)) {
    wf->run++;
    ctx->pic.macroblocks[mb_addr].nz_valid = false;
    ctx->enc_mbs[mb_addr].bits = 1;
    ctx->enc_mbs[mb_addr].qp = static_cast<int8_t>(wf->last_qp);
    return;
  }
  if (!ctx->is_idr) {
    h264_write_mb_skip_run(&wf->bs, wf->run);
    wf->run = 0;
  }
  h264_write_macroblock_at(&wf->bs, ctx, mb_addr, &wf->last_qp);
}

void h264_wavefront_finish(h264_encoder_ctx_t *ctx, h264_encoder_threads_t *t, h264_enc_wavefront_t *wf) {
  const int32_t w = ctx->pic.pic_info.width_in_mbs;
  if (wf->run > 0) h264_write_mb_skip_run(&wf->bs, wf->run);
  h264_write_rbsp_trailing_bits(&wf->bs);
  bitstream_flush(&wf->bs);
  if (wf->overflow) {
    os_lock_obtain(&t->output.lock);
    ctx->lump_overflow = true;
    os_lock_release(&t->output.lock);
  }
  h264_slice_output_add(ctx, &t->output, {wf->first_row * w, (wf->last_row + 1) * w, 0, wf->bs, wf->buffer});
}

namespace {

// The processors this thread may run on, less its own; at least one.
int processors_for_workers() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return INT32_MAX;
  const int n = CPU_COUNT(&allowed) - 1;
  return n > 1 ? n : 1;
}

// The SAD and inverse-transform kernels pick their variant on first use;
// pick it here, before threads share them.
void choose_kernels() {
  alignas(16) static const uint8_t block[16 * 16] = {};
  alignas(16) uint8_t average[16 * 16];
  const uint8_t *const refs[4] = {block, block, block, block};
  uint32_t sad[4];
  h264_sad_16x16(block, 16, block, 16);
  h264_sad_8x8(block, 16, block, 16);
  h264_sad_4x4(block, 16, block, 16);
  h264_sad_16x16_x4(block, 16, refs, 16, sad);
  h264_avg_16x16(block, 16, block, 16, average);
  alignas(16) const int32_t levels[16] = {};
  alignas(16) int16_t values[16] = {};
  h264_dequant_16(levels, 0, values);
  h264_scan_hadamard_scale(levels, values, 0);
  h264_chroma_dc_scale(levels, values, 0);
  h264_idct_add(values, block, 16, average, 16);
}

}  // namespace

error_code h264_setup_encoder_threads(h264_encoder_ctx_t *ctx) {
  h264_encoder_config_t &c = ctx->config;
  const bool block_tasks = c.block_tasks != 0;
  if (!block_tasks && qz_cpu_set_is_empty(&c.cpus)) return ERROR_SUCCESS;
  choose_kernels();
  int workers = qz_cpu_set_size(&c.cpus);
  if (workers < 1) workers = 1;
  const int32_t rows = ctx->max_height / 16;
  // Slice groups: the encoding thread's and one per worker; slice tasks at
  // most 12. Wavefronts: at most 4 for workers, one per task for tasks.
  const bool slice_mode = block_tasks ? !c.non_interleaved_packets : c.slice_threads != 0;
  // The encoding thread codes a slice group as large as a worker's: with
  // fewer processors than groups, two groups share one and the picture
  // waits for the later of them.
  if (!block_tasks && slice_mode) workers = min_of(workers, processors_for_workers());
  const int groups = block_tasks ? H264_MAX_SLICE_TASKS : workers + 1;
  const int wavefronts = block_tasks ? H264_MAX_SLICE_TASKS : min_of(H264_ENC_MAX_WAVEFRONTS, workers);
  // Wavefront workers beside a writer that codes rows too, so that they
  // never outnumber the processors: a waiter's spin at the barriers then
  // keeps no thread it waits for off its processor.
  const int split_workers = workers;
  if (!block_tasks && !slice_mode) workers = min_of(workers, processors_for_workers());
  const uint32_t wf_size = block_tasks ? H264_SLICE_GROUP_BUFFER_SIZE : H264_WAVEFRONT_BUFFER_SIZE;
  const size_t buffers = slice_mode ? size_t{H264_SLICE_GROUP_BUFFER_SIZE} * static_cast<size_t>(groups)
                                    : size_t{wf_size} * static_cast<size_t>(wavefronts);
  const size_t head = align_up(sizeof(h264_encoder_threads_t));
  const size_t group_size = align_up(sizeof(h264_slice_group_t) * static_cast<size_t>(groups));
  const size_t wavefront_size = align_up(sizeof(h264_enc_wavefront_t) * static_cast<size_t>(wavefronts));
  const size_t row_size = sizeof(h264_row_progress_t) * static_cast<size_t>(rows);
  const size_t state_size = sizeof(h264_row_state_t) * static_cast<size_t>(rows);
  const size_t wait_size = align_up(sizeof(std::atomic<int32_t>) * static_cast<size_t>(rows));
  const size_t worker_size = align_up(sizeof(h264_enc_worker_t) * static_cast<size_t>(workers));
  const size_t coded_size = sizeof(h264_row_progress_t) * static_cast<size_t>(groups);
  const size_t bounds_size = align_up(sizeof(int32_t) * static_cast<size_t>(groups + 1));
  const size_t total = head + group_size + wavefront_size + 2 * row_size + state_size + wait_size + worker_size +
                       coded_size + bounds_size + buffers;
  auto *memory = static_cast<uint8_t *>(small_alloc_aligned(64, total));
  if (!memory) return ERROR_OUT_OF_MEMORY;
  auto *t = new (memory) h264_encoder_threads_t{};
  uint8_t *at = memory + head;
  t->memory = memory;
  t->ctx = ctx;
  t->workers = workers;
  t->split_workers = split_workers;
  t->writer_codes = workers < split_workers;
  t->block_tasks = block_tasks;
  h264_thread_choice_start(&t->choice);
  t->asynchronous = c.asynchronous != 0;
  t->slice_mode = slice_mode;
  t->groups = groups;
  t->group = reinterpret_cast<h264_slice_group_t *>(at);
  at += group_size;
  t->wavefront = reinterpret_cast<h264_enc_wavefront_t *>(at);
  t->wavefront_count = wavefronts;
  at += wavefront_size;
  t->coded_row = new (at) h264_row_progress_t[static_cast<size_t>(rows)];
  at += row_size;
  t->deblocked_row = new (at) h264_row_progress_t[static_cast<size_t>(rows)];
  at += row_size;
  t->row_state = new (at) h264_row_state_t[static_cast<size_t>(rows)];
  at += state_size;
  t->deblock_wait = new (at) std::atomic<int32_t>[static_cast<size_t>(rows)];
  at += wait_size;
  t->worker = reinterpret_cast<h264_enc_worker_t *>(at);
  at += worker_size;
  t->group_coded = new (at) h264_row_progress_t[static_cast<size_t>(groups)];
  at += coded_size;
  t->group_first = reinterpret_cast<int32_t *>(at);
  at += bounds_size;
  os_lock_init(&t->slice_lock);
  os_lock_init(&t->output.lock);
  for (int g = 0; g < groups; g++) {
    t->group[g] = {nullptr, H264_SLICE_GROUP_BUFFER_SIZE, 0, &t->output, &t->slice_lock, &t->group_coded[g].mbs};
    if (slice_mode) {
      t->group[g].buffer = at;
      at += H264_SLICE_GROUP_BUFFER_SIZE;
    }
  }
  for (int i = 0; i < wavefronts; i++) {
    new (&t->wavefront[i]) h264_enc_wavefront_t{};
    os_lock_init(&t->wavefront[i].write_lock);
    t->wavefront[i].size = wf_size;
    if (!slice_mode) {
      t->wavefront[i].buffer = at;
      at += wf_size;
    }
  }
  ctx->threads.state = t;
  if (block_tasks) return h264_setup_encoder_block_tasks(ctx);

  os_spin_barrier_init(&t->frame_start, workers + 1, kBarrierSpinNs);
  os_spin_barrier_init(&t->coded, workers + 1, kBarrierSpinNs);
  os_spin_barrier_init(&t->done, workers + 1, kBarrierSpinNs);
  for (int k = 0; k < workers; k++) {
    t->worker[k] = h264_enc_worker_t{t, k + 1, 0};
    if (qz_thread_create(&t->worker[k].thread, worker_main, &t->worker[k], "H.264 encoder worker thread",
                         qz_cpu_set_get_nth(&c.cpus, k)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_VIDEO, "Could not start H.264 encoder worker thread %d.", k + 1);
      return ERROR_UNKNOWN;
    }
    t->started++;
  }
  return ERROR_SUCCESS;
}

void h264_unsetup_encoder_threads(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  if (!t) return;
  if (t->block_tasks) {
    h264_unsetup_encoder_block_tasks(ctx);
  } else {
    if (t->started == t->workers) {
      t->stop.store(true, std::memory_order_release);
      os_spin_barrier_wait(&t->frame_start);
    }
    // Workers that started while others failed are not waited for at the
    // barrier: they never pass it.
    if (t->started == t->workers)
      for (int k = 0; k < t->started; k++) qz_thread_join(t->worker[k].thread, nullptr);
  }
  // No deblocking reads the last frame's slices any more.
  if (ctx->slices_held) h264_encoder_release_held_slices(ctx);
  for (int i = 0; i < t->wavefront_count; i++) os_lock_deinit(&t->wavefront[i].write_lock);
  os_lock_deinit(&t->slice_lock);
  os_lock_deinit(&t->output.lock);
  ctx->threads.state = nullptr;
  void *memory = t->memory;
  t->~h264_encoder_threads_t();
  small_free(memory);
}

namespace {

// A wavefront row by row, each row written once the row below is coded:
// the writer changes skipped macroblocks, so it follows every macroblock
// that reads the one it writes, as on the threads.
void code_wavefront_alone(h264_encoder_threads_t *t, h264_enc_wavefront_t *wf) {
  h264_encoder_ctx_t *ctx = t->ctx;
  const int32_t w = t->columns;
  for (int32_t y = wf->first_row; y <= wf->last_row + 1; y++) {
    if (y <= wf->last_row)
      for (int32_t x = 0; x < w; x++) h264_encode_macroblock(ctx, y * w + x);
    if (y > wf->first_row)
      for (int32_t x = 0; x < w; x++) h264_wavefront_write_macroblock(ctx, wf, (y - 1) * w + x);
  }
  h264_wavefront_finish(ctx, t, wf);
}

void code_frame_with_tasks(h264_encoder_ctx_t *ctx) { h264_encode_frame_block_task(ctx, nullptr); }

// Runs the way the choice picks, adding the caller's time to what it weighs.
void code_frame_by_choice(h264_encoder_ctx_t *ctx, void (*threaded)(h264_encoder_ctx_t *),
                          void (*alone)(h264_encoder_ctx_t *)) {
  h264_encoder_threads_t *t = ctx->threads.state;
  const qz_time start = time_internal_clock();
  const bool with_threads = h264_thread_choice_next(&t->choice, t->busy);
  if (with_threads)
    threaded(ctx);
  else
    alone(ctx);
  const qz_time spent = time_internal_clock() - start;
  t->busy += spent;
  if (with_threads) h264_thread_choice_threaded_picture(&t->choice, spent);
}

}  // namespace

void h264_encode_frame_alone(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  h264_encoder_wait_deblocked(ctx);
  h264_encoder_begin_coding(ctx);
  h264_encoder_prepare_input(ctx);
  h264_threads_frame_reset(t);
  if (t->block_tasks) {
    h264_task_split(t);
  } else if (!t->slice_mode) {
    h264_wavefront_split(t, h264_wavefront_count(ctx, t->split_workers), t->split_workers);
    for (int i = 0; i < t->num_wavefronts; i++) h264_wavefront_begin(ctx, &t->wavefront[i]);
  }
  if (t->slice_mode) {
    const int groups = t->block_tasks ? t->tasks : t->workers + 1;
    for (int g = 0; g < groups; g++) {
      int first = 0, end = 0;
      if (t->block_tasks) {
        first = t->task_first[g];
        end = t->task_first[g + 1];
      } else {
        group_range(t, g, &first, &end);
      }
      h264_encode_slice_group_in(ctx, &t->group[g], first, end);
    }
  } else {
    for (int i = 0; i < t->num_wavefronts; i++) code_wavefront_alone(t, &t->wavefront[i]);
  }
  h264_deblocking_filter(&ctx->pic, 1);
  if (ctx->config.frame_check_sei) h264_encoder_queue_frame_check(ctx, ctx->pic.image, ctx->pic.frame_num);
  h264_reconstructed_image_ready(ctx, ctx->pic.image);
}

// Alone, a wavefront is written as on the threads, not as by the unthreaded
// encoder: where a wavefront outgrows its lump, the threads code the frame
// again coarser while the unthreaded encoder skips the rest of its slice.
void h264_encode_frame_with_workers(h264_encoder_ctx_t *ctx) {
  code_frame_by_choice(ctx, h264_encode_frame_threaded, h264_encode_frame_alone);
}

void h264_encode_frame_with_tasks(h264_encoder_ctx_t *ctx) {
  code_frame_by_choice(ctx, code_frame_with_tasks, h264_encode_frame_alone);
}

void h264_encode_frame_threaded(h264_encoder_ctx_t *ctx) {
  h264_encoder_threads_t *t = ctx->threads.state;
  const int parts = t->workers + 1;
  // Slice mode: the frame before may still be deblocked by the workers.
  h264_encoder_wait_deblocked(ctx);
  h264_encoder_begin_coding(ctx);
  h264_threads_frame_reset(t);
  h264_snapshot_take(t);
  if (!t->slice_mode) {
    h264_wavefront_split(t, h264_wavefront_count(ctx, t->split_workers), t->split_workers);
    for (int i = 0; i < t->num_wavefronts; i++) h264_wavefront_begin(ctx, &t->wavefront[i]);
  }
  // Several wavefronts would wait on each other's deblocking across their
  // borders; they keep a deblocking phase.
  t->deblock_while_coding = !t->slice_mode && t->num_wavefronts == 1;
  if (!t->slice_mode) prepare_wavefront_rows(t);
  if (t->slice_mode) {
    for (int g = 0; g < parts; g++) group_range(t, g, &t->group_first[g], &t->group_first[g + 1]);
    h264_slice_groups_begin(t, parts, t->group_first);
    if (t->deblock_stalled.exchange(false, std::memory_order_relaxed))
      t->deblock_alone = kFramesDeblockedAlone;
    else if (t->deblock_alone > 0)
      t->deblock_alone--;
    t->groups_coded.mbs.store(0, std::memory_order_relaxed);
    t->deblock_left.store(parts, std::memory_order_relaxed);
    t->frame_done.mbs.store(0, std::memory_order_relaxed);
  }
  image_t *convert = ctx->convert_src, *scale = ctx->scale_src;
  if (convert) {
    image_t *dst = scale ? scale : ctx->input_pic;
    dst->width = convert->width;
    dst->height = convert->height;
  }
  os_spin_barrier_wait(&t->frame_start);
  convert_and_scale(t, 0, parts);
  if (t->slice_mode) {
    int first = 0, end = 0;
    group_range(t, 0, &first, &end);
    h264_encode_slice_group_in(ctx, &t->group[0], first, end);
    add_progress(t->groups_coded);
    help_deblock(t);
    t->frame_pending = true;
    leave_frame_deblocking(t);
  } else {
    write_wavefronts(t);
    if (!t->deblock_while_coding) {
      os_spin_barrier_wait(&t->coded);
      deblock_share(t, 0, parts);
    }
    os_spin_barrier_wait(&t->done);
    h264_snapshot_hand_on(t);
  }
  if (convert) ctx->convert_src = nullptr;
  if (scale) ctx->scale_src = nullptr;
}
