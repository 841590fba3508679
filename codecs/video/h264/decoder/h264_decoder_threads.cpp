// Reconstruction (phase 0) and deblocking (phase 1) of parsed macroblocks
// as a wavefront over macroblock rows: on the decoder's own threads (queued
// or linewise) or as block tasks. Workers take pictures in the order the
// parser started them, so a picture's references are complete before its
// first macroblock runs; the parser may read one picture ahead.

#include "codecs/video/h264/decoder/h264_decoder_threads.h"

#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_thread.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"

namespace {

inline int32_t row_of(const h264_picture_info_t &info, int32_t mb_addr) {
  return static_cast<int32_t>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
}

// Readers spin on single-writer words: most waits end within a macroblock
// or two, far sooner than a sleeping thread wakes (an idle virtual
// processor takes a hundred microseconds or more). The pause leaves a
// hyperthread sibling (often the parser) its share of the core. A wait
// that outlasts the spin (its writer was preempted, or has more work than
// the waiter) sleeps instead, so that where processors are few the waiters
// leave them to the threads they wait for: a yield there hands the
// processor to any other process for its whole slice.
constexpr int64_t kSpinUs = 200;
// A writer's store may still be on its way when it looks for sleepers, so
// a sleeper looks again after this at the latest.
constexpr int64_t kSleepMs = 1;

// Waits until `ready`, which reads the counters named in `watched` (unused
// entries none); `sleeping` runs once the spin is over, before any sleep.
struct watched_counters {
  h264_row_counter_t *c[4];
};

template <typename Ready, typename Sleeping>
void wait_rows(h264_thread_info_t *ti, Ready ready, const watched_counters &watched, Sleeping sleeping) {
  for (int n = 0; n < 16 && ti->spin; n++) {
    if (ready()) return;
    qz_thread_pause();
  }
  // Longer waits are timed; the clock is read only every few spins.
  const qz_time give_up = time_internal_clock() + qz_dur_from_us(kSpinUs);
  for (int n = 1; ti->spin; n++) {
    if (ready()) return;
    if ((n & 31) == 0 && time_internal_clock() > give_up) break;
    qz_thread_pause();
  }
  sleeping();
  os_cond_obtain(&ti->row_cond);
  for (;;) {
    for (h264_row_counter_t *c : watched.c)
      if (c) c->sleepers.store(true, std::memory_order_seq_cst);
    if (ready()) break;
    os_cond_wait_timeout(&ti->row_cond, time_internal_clock() + qz_dur_from_ms(kSleepMs));
  }
  os_cond_release(&ti->row_cond);
}

// Moves a counter on and wakes the readers that sleep on it. Taking the
// lock orders the wake after any sleeper's last look; the wake comes after
// the lock is let go, so a woken reader does not sleep again on the lock.
inline void publish(h264_thread_info_t *ti, h264_row_counter_t *c, int32_t value) {
  c->store(value, std::memory_order_release);
  if (!c->sleepers.load(std::memory_order_relaxed) || !c->sleepers.exchange(false)) return;
  os_cond_obtain(&ti->row_cond);
  os_cond_release(&ti->row_cond);
  os_cond_broadcast(&ti->row_cond);
}

// Where every thread shares one processor a woken worker takes it from
// the parser at once, for the one row just parsed: there the parser's rows
// are announced together, once the picture's last macroblock is in, before
// the parser waits for the workers and as next() returns; a sleeper looks
// again within kSleepMs meanwhile.
inline void announce_rows(h264_thread_info_t *ti) {
  if (!ti->rows_unannounced) return;
  ti->rows_unannounced = false;
  os_cond_obtain(&ti->row_cond);
  os_cond_release(&ti->row_cond);
  os_cond_broadcast(&ti->row_cond);
}

// Spins, then yields, until `ready`: for the rare waits on no counter.
template <typename Ready>
void spin_until(Ready ready) {
  for (int n = 0; !ready(); n++) {
    if (n < 16)
      qz_thread_pause();
    else
      qz_thread_yield();
  }
}

// Workers meet at the end of every picture, within a row's time of each
// other: waking threads that slept there would cost more than the wait.
constexpr int64_t kBarrierSpinNs = 200'000;

// Macroblocks of a row that may run once a neighbouring row has done
// `done` of its w: every one while that row is complete, otherwise those
// at least two columns behind it.
inline int32_t runnable_below(int32_t done, int32_t w) { return done >= w ? w : done - 1; }

// The parser publishes a row's count every few macroblocks and workers keep
// that far behind it, so the records it is writing and the counter's line
// do not move between caches for every macroblock.
constexpr int32_t kParsedStep = 8;
inline int32_t parsed_runnable(int32_t parsed, int32_t w) { return parsed >= w ? w : parsed - kParsedStep; }

h264_frame_progress_t &progress_of(h264_thread_info_t *ti, const h264_picture_ctx_t *pic) {
  return ti->progress[pic->frame_index];
}

// ---- decode-info records -------------------------------------------------

// Records a worker has finished with, handed back in batches.
constexpr int kBatch = 16;
struct local_records {
  void *slot[kBatch];
  int count = 0;
};

// Changed under the pool's lock; the parser's spin reads it without.
std::atomic_ref<int32_t> given_count_of(h264_thread_info_t *ti) { return std::atomic_ref<int32_t>(ti->given_count); }

void give_back(h264_thread_info_t *ti, local_records *local) {
  if (local->count == 0) return;
  os_cond_obtain(&ti->pool_cond);
  memcpy(ti->given_back + ti->given_count, local->slot, sizeof(void *) * static_cast<size_t>(local->count));
  given_count_of(ti).store(ti->given_count + local->count, std::memory_order_relaxed);
  os_cond_signal(&ti->pool_cond);
  os_cond_release(&ti->pool_cond);
  local->count = 0;
}

// A worker releases a reconstructed macroblock's record; a batch goes back
// at the end of a row, or sooner so that a picture wider than the pool
// cannot hold every record in one worker's hands. Workers write nothing
// into the records or into the macroblocks the parser reads as neighbours:
// the macroblock keeps its stale pointer, and the parser frees only a
// record it still holds.
void release_record(h264_thread_info_t *ti, const h264_macroblock_t *mb, local_records *local) {
  h264_decode_info_t *info = mb->decode_info;
  if (!info) return;
  local->slot[local->count++] = info;
  if (local->count == kBatch) give_back(ti, local);
}

// ---- the phases ------------------------------------------------------------

void run_phase(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int phase, int32_t mb_addr,
               local_records *local) {
  if (phase == 0) {
    if (pic->macroblocks[mb_addr].skip_run)
      h264_decode_skip_macroblocks_row(pic, mb_addr, 1, nullptr, nullptr);
    else
      h264_decode_macroblock_now(pic, mb_addr);
    release_record(ti, &pic->macroblocks[mb_addr], local);
  } else {
    // Luma borders are filled in full, so no worker extends a reference lazily.
    h264_deblock_macroblock(pic, mb_addr, 1);
  }
}

// The last worker on a picture: references back, callbacks, free queue.
void finish_picture(h264_thread_info_t *ti, h264_picture_ctx_t *pic) {
  h264_decode_context_t *ctx = ti->ctx;
  h264_clean_frame_after_processing(ctx, pic);
  h264_end_of_frame_complete(ctx, pic);
  h264_frame_progress_t &p = progress_of(ti, pic);
  // Only the picture's rows were written; each counter has a line of its
  // own, so the rest are left alone.
  const int32_t rows = pic->pic_info.height_in_mbs < H264_MAX_MB_ROWS ? pic->pic_info.height_in_mbs : H264_MAX_MB_ROWS;
  for (int32_t r = 0; r < rows; r++) {
    p.parsed[r].store(0, std::memory_order_relaxed);
    p.done[0][r].store(0, std::memory_order_relaxed);
    p.done[1][r].store(0, std::memory_order_relaxed);
  }
  p.rows_parsed = 0;
  p.claimed[0] = p.claimed[1] = 0;
  h264_picture_ctx_t *head = h264_ctxq_dequeue(&ti->processing);
  QZ_ASSERT(head == pic, "picture %p finished out of order", static_cast<void *>(pic));
  h264_ctxq_append(&ti->free_queue, pic);
}

// ---- linewise: worker k takes rows k, k + n, ... of each phase ----------

// How many of the next `limit` macroblocks from mb_addr belong to a skipped
// run, and so may be reconstructed in one call.
int32_t skipped_run(const h264_picture_ctx_t *pic, int32_t mb_addr, int32_t limit) {
  int32_t n = 0;
  while (n < limit && pic->macroblocks[mb_addr + n].skip_run) n++;
  return n;
}

// One row of one phase, taken a macroblock (or a run of skipped ones) at a
// time as its counters allow.
struct row_walk {
  h264_thread_info_t *ti;
  h264_picture_ctx_t *pic;
  h264_frame_progress_t *p;
  int phase;
  int32_t r, w, next_row;
  int32_t i;      // the next column
  int32_t ready;  // columns the counters allowed when last read
  local_records *local;
  int32_t parsed;     // the row's parsed count when last read (phase 0)
  int32_t published;  // what its own counter says
};

row_walk start_row(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int phase, int32_t r, local_records *local) {
  const int32_t rows = pic->pic_info.height_in_mbs;
  // Deblocking changes samples the next row's intra prediction reads.
  const int32_t next_row = r + 1 < rows ? r + 1 : r;
  return row_walk{ti, pic, &progress_of(ti, pic), phase, r, pic->pic_info.width_in_mbs, next_row, 0, 0, local, 0, 0};
}

bool row_finished(const row_walk &j) { return j.i >= j.w; }

// A row's counter moves on every few macroblocks, and at its end: each
// store takes the line from the worker below, which spins on it, and each
// of that worker's reads then waits for the line to come back, so a store
// per macroblock cost both of them a transfer between cores per
// macroblock. The rows below trail by a few more macroblocks instead.
// A worker that sleeps tells what it has done first, so that no one
// sleeps on a count it holds back.
constexpr int32_t kDoneStep = 4;

void report(row_walk &j, int32_t done) {
  if (done < j.w && done - j.published < kDoneStep) return;
  publish(j.ti, &j.p->done[j.phase][j.r], done);
  j.published = done;
}

void tell_done(row_walk &j) {
  if (j.i <= j.published) return;
  publish(j.ti, &j.p->done[j.phase][j.r], j.i);
  j.published = j.i;
}

void skipped_done(void *walk, int32_t columns_done) { report(*static_cast<row_walk *>(walk), columns_done); }

// The counters this row waits on: the first names the parser's or the next
// row's progress, the second the row above (none on the first row).
void watch_row(const row_walk &j, h264_row_counter_t **to) {
  to[0] = j.phase == 0 ? &j.p->parsed[j.r] : &j.p->done[0][j.next_row];
  to[1] = j.r == 0 ? nullptr : &j.p->done[j.phase][j.r - 1];
}

int32_t runnable(const row_walk &j) {
  const h264_frame_progress_t &p = *j.p;
  if (j.phase == 0) {
    const int32_t parsed = parsed_runnable(p.parsed[j.r].load(std::memory_order_acquire), j.w);
    if (j.r == 0) return parsed;
    const int32_t above = runnable_below(p.done[0][j.r - 1].load(std::memory_order_acquire), j.w);
    return parsed < above ? parsed : above;
  }
  const int32_t below = runnable_below(p.done[0][j.next_row].load(std::memory_order_acquire), j.w);
  if (j.r == 0) return below;
  const int32_t above = runnable_below(p.done[1][j.r - 1].load(std::memory_order_acquire), j.w);
  return below < above ? below : above;
}

// Whether the next macroblock may run; the counters are read again only
// once the macroblocks they allowed have run.
bool row_can_step(row_walk &j) { return j.i < j.ready || (j.ready = runnable(j)) > j.i; }

// A worker's first touch of what the parser wrote waits for each line to
// come from the parser's core or the last-level cache, and reconstruction
// has little else to do meanwhile: the lines of the macroblocks a step or
// three ahead are fetched while this one is reconstructed. The record of
// the next one is found through its pointer, fetched two steps before;
// only macroblocks the parser has published are read, since it may still
// be writing the others. (The wavefront allows this row's worker little
// more than the macroblock it is on, so its bound would rule out the next.)
constexpr int32_t kRecordAhead = 1, kMacroblockAhead = 3;
constexpr int kParsedLines = offsetof(h264_macroblock_t, mv_x) / 64;
static_assert(sizeof(h264_decode_info_t) <= 64 * 64, "a record's lines fit a word's bits");

void prefetch_record(const h264_macroblock_t *mb) {
  const h264_decode_info_t *info = mb->decode_info;
  if (mb->skip_run || !info) return;
  const auto *base = reinterpret_cast<const char *>(info);
  __builtin_prefetch(base);
  if (mb->luma_coeff_count + mb->chroma_coeff_count == 0) return;
  // The table entries and levels of the coded blocks only: a record is
  // mostly lines no one writes.
  uint64_t lines = 0;
  for (int slot = 0; slot < H264_BLOCKS; slot++) {
    if (mb->total_coeff[slot] == 0) continue;
    lines |= uint64_t{1} << ((offsetof(h264_decode_info_t, blocks) + sizeof(info->blocks[0]) * slot) / 64);
    lines |= uint64_t{1} << ((offsetof(h264_decode_info_t, coeffs) + sizeof(info->coeffs[0]) * slot) / 64);
  }
  for (lines &= ~uint64_t{1}; lines; lines &= lines - 1) __builtin_prefetch(base + 64 * __builtin_ctzll(lines));
}

void prefetch_parsed(row_walk &j, int32_t column) {
  const h264_macroblock_t *row = &j.pic->macroblocks[j.r * j.w];
  if (column + kMacroblockAhead < j.w)
    for (int line = 0; line < kParsedLines; line++)
      __builtin_prefetch(reinterpret_cast<const char *>(&row[column + kMacroblockAhead]) + 64 * line);
  const int32_t next = column + kRecordAhead;
  if (next >= j.w) return;
  // The parser is mostly rows ahead: the counter is read again only while
  // the row is not wholly parsed.
  if (next >= parsed_runnable(j.parsed, j.w)) j.parsed = j.p->parsed[j.r].load(std::memory_order_acquire);
  if (next < parsed_runnable(j.parsed, j.w)) prefetch_record(&row[next]);
}

// Runs the next macroblock, or the run of skipped ones it starts, that the
// counters allowed.
void row_step(row_walk &j) {
  h264_thread_info_t *ti = j.ti;
  h264_picture_ctx_t *pic = j.pic;
  const int32_t mb_addr = j.r * j.w + j.i;
  if (j.phase == 0) prefetch_parsed(j, j.i);
  const int32_t skipped = j.phase == 0 ? skipped_run(pic, mb_addr, j.ready - j.i) : 0;
  if (skipped > 1) {
    // Released first: once the run's last macroblock is reported, the
    // picture may be finished and its records reused by the parser.
    // (Skipped macroblocks hold none; their reconstruction reads none.)
    for (int32_t a = mb_addr; a < mb_addr + skipped; a++) release_record(ti, &pic->macroblocks[a], j.local);
    h264_decode_skip_macroblocks_row(pic, mb_addr, skipped, skipped_done, &j);
    j.i += skipped;
    return;
  }
  run_phase(ti, pic, j.phase, mb_addr, j.local);
  j.i++;
  report(j, j.i);
}

void linewise_row(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int phase, int32_t r) {
  local_records local;
  row_walk j = start_row(ti, pic, phase, r, &local);
  watched_counters watched{};
  watch_row(j, watched.c);
  while (!row_finished(j)) {
    if (!row_can_step(j)) wait_rows(ti, [&] { return row_can_step(j); }, watched, [&] { tell_done(j); });
    row_step(j);
  }
  give_back(ti, &local);
}

// Reconstructs row r and deblocks row d (none when negative) together: the
// wavefront holds a row up whenever the row above it is slower for a few
// macroblocks, and the worker deblocks meanwhile instead of spinning.
// Reconstruction goes first whenever it may, since the rows below wait for
// it. Each row waits only on steps earlier in the order below, and the step
// earliest in it that is left can always run, so holding two rows at once
// closes no ring of waits.
void linewise_rows(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t r, int32_t d) {
  if (d < 0) {
    linewise_row(ti, pic, 0, r);
    return;
  }
  local_records local;
  row_walk rec = start_row(ti, pic, 0, r, &local), deb = start_row(ti, pic, 1, d, &local);
  watched_counters watched{};
  watch_row(rec, watched.c);
  watch_row(deb, watched.c + 2);
  while (!row_finished(rec) || !row_finished(deb)) {
    if (!row_finished(rec) && row_can_step(rec)) {
      row_step(rec);
      if (row_finished(rec)) give_back(ti, &local);
      continue;
    }
    if (!row_finished(deb) && row_can_step(deb)) {
      row_step(deb);
      continue;
    }
    wait_rows(
        ti, [&] { return (!row_finished(rec) && row_can_step(rec)) || (!row_finished(deb) && row_can_step(deb)); },
        watched, [&] {
          tell_done(rec);
          tell_done(deb);
        });
  }
  give_back(ti, &local);
}

// A worker beyond the processors' share sleeps until shut-down, on a
// condition of its own: on the queue's it woke at every picture's start
// and end for nothing.
void wait_for_cancel(h264_thread_info_t *ti) {
  os_cond_obtain(&ti->surplus_cond);
  while (!ti->surplus_released) os_cond_wait(&ti->surplus_cond);
  os_cond_release(&ti->surplus_cond);
}

// Each row is deblocked while the worker's next row is reconstructed, so a
// picture is finished soon after its last row is parsed instead of being
// deblocked as a whole once it is. Every wait is on a step that comes
// earlier in the order "reconstruct row r" = r, "deblock row r" = r + n + 1/2,
// which each worker follows, so the workers cannot wait on each other in a ring.
void linewise_worker(h264_thread_info_t *ti, int k) {
  // The share is known once the first picture is handed over.
  if (!h264_ctxq_peek(&ti->processing)) return;
  if (k >= ti->row_workers) {
    wait_for_cancel(ti);
    return;
  }
  for (;;) {
    h264_picture_ctx_t *pic = h264_ctxq_peek(&ti->processing);
    if (!pic) return;
    ti->workers_on_picture.fetch_add(1);
    const int32_t rows = pic->pic_info.height_in_mbs;
    int32_t to_deblock = -1;
    for (int32_t r = k; r < rows; r += ti->row_workers) {
      linewise_rows(ti, pic, r, to_deblock);
      to_deblock = r;
    }
    if (to_deblock >= 0) linewise_row(ti, pic, 1, to_deblock);
    // The last row's deblocking waited for every other row's, so its worker
    // may finish the picture at once; only when some workers had no row do
    // all meet first, so that none of them looks for this picture after it
    // left the queue. All meet before the next picture, so none takes this
    // one again. (Workers beyond the share never take a picture.)
    if (rows < ti->row_workers) os_spin_barrier_wait(&ti->barrier[0]);
    if (k == (rows - 1) % ti->row_workers) finish_picture(ti, pic);
    os_spin_barrier_wait(&ti->barrier[1]);
    ti->workers_on_picture.fetch_sub(1);
  }
}

// ---- queued: a macroblock runs once its left and upper-right neighbours have

int32_t dependencies(int32_t column, int32_t row) { return (column > 0) + (row > 0); }

std::atomic_ref<int32_t> counter(h264_frame_progress_t &p, int32_t column, int32_t row) {
  return std::atomic_ref<int32_t>(p.deps[row * H264_MAX_MB_ROWS + column]);
}

h264_mb_task_t *take_item(h264_thread_info_t *ti) {
  os_cond_obtain(&ti->queue.pool_cond);
  void *item;
  while (!(item = freelist_alloc_i(&ti->queue.pool))) os_cond_wait(&ti->queue.pool_cond);
  os_cond_release(&ti->queue.pool_cond);
  return static_cast<h264_mb_task_t *>(item);
}

void put_item(h264_thread_info_t *ti, h264_mb_task_t *item) {
  os_cond_obtain(&ti->queue.pool_cond);
  freelist_free_i(&ti->queue.pool, item);
  os_cond_signal(&ti->queue.pool_cond);
  os_cond_release(&ti->queue.pool_cond);
}

// Tasks go through the queue with a count beside it, so that an idle worker
// looks for the next task for a while before it sleeps on the queue and the
// parser's push seldom has to wake a thread.
void push_task(h264_thread_info_t *ti, h264_mb_task_t *t) {
  ts_queue_push_i(&ti->queue, t);
  ti->queued.fetch_add(1, std::memory_order_release);
}

h264_mb_task_t *pop_task(h264_thread_info_t *ti) {
  for (int n = 0; n < 2048 && ti->spin; n++) {
    if (ti->queued.load(std::memory_order_acquire) > 0) {
      if (void *t = ts_queue_pop(&ti->queue)) {
        ti->queued.fetch_sub(1, std::memory_order_relaxed);
        return static_cast<h264_mb_task_t *>(t);
      }
    }
    qz_thread_pause();
  }
  void *t = ts_queue_pop_blocking(&ti->queue);
  ti->queued.fetch_sub(1, std::memory_order_relaxed);
  return static_cast<h264_mb_task_t *>(t);
}

h264_mb_task_t *make_task(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t column, int32_t row,
                          int phase) {
  h264_mb_task_t *t = take_item(ti);
  *t = h264_mb_task_t{nullptr, column, row, phase, pic, false};
  return t;
}

// Adds a macroblock's dependency count; true when its neighbours were all done.
bool arm(h264_frame_progress_t &p, int32_t column, int32_t row) {
  const int32_t n = dependencies(column, row);
  return counter(p, column, row).fetch_add(n, std::memory_order_acq_rel) + n == 0;
}

bool satisfy(h264_frame_progress_t &p, int32_t column, int32_t row) {
  return counter(p, column, row).fetch_sub(1, std::memory_order_acq_rel) - 1 == 0;
}

// Waits for the next picture and its first macroblock, and starts it.
void queued_start_next(h264_thread_info_t *ti) {
  h264_picture_ctx_t *pic = h264_ctxq_peek(&ti->processing);
  if (!pic) return;
  h264_frame_progress_t &p = progress_of(ti, pic);
  h264_mb_task_t *first;
  spin_until([&] {
    return (first = p.first_task.load(std::memory_order_acquire)) != nullptr ||
           h264_ctxq_testcancel(&ti->processing);
  });
  if (!first) return;
  p.first_task.store(nullptr, std::memory_order_relaxed);
  push_task(ti, first);
}

void queued_worker(h264_thread_info_t *ti, int k) {
  // The share is known once the first picture is handed over.
  if (!h264_ctxq_peek(&ti->processing)) return;
  if (k >= ti->row_workers) {
    wait_for_cancel(ti);
    return;
  }
  if (k == 0) queued_start_next(ti);
  local_records local;
  for (;;) {
    h264_mb_task_t *t = pop_task(ti);
    if (t->stop) {
      put_item(ti, t);
      break;
    }
    // Before its picture can end: the picture needs this task.
    ti->workers_on_picture.fetch_add(1);
    bool picture_finished = false;
    h264_picture_ctx_t *pic = t->pic;
    h264_frame_progress_t &p = progress_of(ti, pic);
    const int32_t w = pic->pic_info.width_in_mbs, rows = pic->pic_info.height_in_mbs;
    for (;;) {
      const int32_t c = t->column, r = t->row, phase = t->phase;
      run_phase(ti, pic, phase, r * w + c, &local);
      const bool last_column = c == w - 1;
      const bool right = !last_column && satisfy(p, c + 1, r);
      const bool lower_left = c > 0 && r + 1 < rows && satisfy(p, c - 1, r + 1);
      const bool below = last_column && r + 1 < rows && satisfy(p, c, r + 1);
      if (right && lower_left) {
        push_task(ti, make_task(ti, pic, c - 1, r + 1, phase));
        t->column = c + 1;
        continue;
      }
      if (right || lower_left || below) {
        t->column = right ? c + 1 : below ? c : c - 1;
        t->row = right ? r : r + 1;
        continue;
      }
      if (c == w - 1 && r == rows - 1) {
        give_back(ti, &local);
        if (phase == 0) {
          // The whole picture is reconstructed: deblock it in the same wave.
          for (int32_t y = 0; y < rows; y++)
            for (int32_t x = 0; x < w; x++)
              if (arm(p, x, y)) push_task(ti, make_task(ti, pic, x, y, 1));
        } else {
          finish_picture(ti, pic);
          put_item(ti, t);
          t = nullptr;
          picture_finished = true;
          break;
        }
      }
      put_item(ti, t);
      t = nullptr;
      break;
    }
    give_back(ti, &local);
    ti->workers_on_picture.fetch_sub(1);
    if (picture_finished) queued_start_next(ti);
  }
  give_back(ti, &local);
}

void queued_defer(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t column, int32_t row) {
  h264_frame_progress_t &p = progress_of(ti, pic);
  if (!arm(p, column, row)) return;
  h264_mb_task_t *t = make_task(ti, pic, column, row, 0);
  if (column == 0 && row == 0)
    p.first_task.store(t, std::memory_order_release);
  else
    push_task(ti, t);
}

// ---- block tasks: a few tasks that claim rows in order ------------------
//
// A task per row would wake a pool thread per row; instead a running task
// claims the next row it may work on, deblocking before reconstructing,
// and waits a little for the parser before it leaves. The parser issues a
// task for a parsed row only while no task waits for work. Rows are claimed
// in order, and a row is deblocked only once the row below is claimed, so
// every row a task waits on is held by a running task.

error_code row_worker_main(void *data, int);

int task_cap(const h264_thread_info_t *ti) { return ti->row_workers; }

// Under the task lock.
void issue_row_worker_locked(h264_thread_info_t *ti) {
  ti->running_tasks++;
  ti->tasks_in_flight.fetch_add(1, std::memory_order_relaxed);
  block_task_issue(ti->pool, "H.264 decoder (transform)", row_worker_main, ti, 0,
                   static_cast<uint32_t>(ti->priority), static_cast<intptr_t>(ti->group_id));
}

struct row_job {
  h264_picture_ctx_t *pic;
  int phase;
  int32_t row;
};

// Under the task lock: the next row of the current picture a task may take.
bool claim_row_locked(h264_thread_info_t *ti, row_job *job) {
  h264_picture_ctx_t *pic = ti->current;
  if (!pic) return false;
  h264_frame_progress_t &p = progress_of(ti, pic);
  const int32_t rows = pic->pic_info.height_in_mbs;
  const int32_t d = p.claimed[1];
  if (d < rows && (d + 1 < p.claimed[0] || p.claimed[0] == rows)) {
    p.claimed[1] = d + 1;
    *job = row_job{pic, 1, d};
    return true;
  }
  const int32_t r = p.claimed[0];
  if (r < p.rows_parsed) {
    p.claimed[0] = r + 1;
    ti->work_generation.fetch_add(1, std::memory_order_relaxed);  // its row above may be deblocked
    *job = row_job{pic, 0, r};
    return true;
  }
  return false;
}

void start_bitstream_task_locked(h264_thread_info_t *ti);

// A pool thread must not wait for the parser's reference marking: the
// parser's next task may be queued behind it on the same pool. Until the
// marking is done the picture is left for the parser to finish.
bool leave_finish_to_parser(h264_thread_info_t *ti, h264_picture_ctx_t *pic) {
  h264_frame_progress_t &p = progress_of(ti, pic);
  os_cond_obtain(&ti->pool_cond);
  const bool leave = !p.kill_list_signalled;
  p.finish_left_to_parser = leave;
  os_cond_release(&ti->pool_cond);
  return leave;
}

// Under the task lock: the picture's last row is deblocked.
void finish_block_task_picture_locked(h264_thread_info_t *ti, h264_picture_ctx_t *pic) {
  finish_picture(ti, pic);
  if (ti->async) {
    os_lock_obtain(&ti->async_lock);
    start_bitstream_task_locked(ti);
    os_lock_release(&ti->async_lock);
  }
  // The parser may have started the next picture already.
  os_cond_obtain(&ti->processing.cond);
  ti->current = ti->processing.head;
  os_cond_release(&ti->processing.cond);
  ti->work_generation.fetch_add(1, std::memory_order_relaxed);
  // Its parsed rows need tasks now: the parser issues them only for rows of
  // the current picture, and while this one ended it was a picture ahead,
  // so the next picture was left to the one task that finished this one.
  if (ti->current) {
    const int32_t parsed = progress_of(ti, ti->current).rows_parsed;
    const int want = parsed < task_cap(ti) ? parsed : task_cap(ti);
    while (ti->running_tasks < want) issue_row_worker_locked(ti);
  }
}

// Waits a while for the parser to finish a row, without the lock.
bool wait_for_work(h264_thread_info_t *ti) {
  const uint32_t seen = ti->work_generation.load(std::memory_order_relaxed);
  const qz_time give_up = time_internal_clock() + qz_dur_from_us(100);
  for (int n = 0;; n++) {
    if (ti->work_generation.load(std::memory_order_relaxed) != seen) return true;
    if (ti->drained.load(std::memory_order_relaxed)) return false;
    if ((n & 15) == 15 && time_internal_clock() > give_up) return false;
    if (n < 256)
      qz_thread_pause();
    else
      qz_thread_yield();
  }
}

void linewise_row(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int phase, int32_t r);

// Leaving is the last touch of the thread info: shut-down waits for it.
error_code row_worker_main(void *data, int) {
  auto *ti = static_cast<h264_thread_info_t *>(data);
  os_lock_obtain(&ti->task_lock);
  for (;;) {
    row_job job;
    if (!claim_row_locked(ti, &job)) {
      ti->idle_tasks++;
      os_lock_release(&ti->task_lock);
      wait_for_work(ti);
      os_lock_obtain(&ti->task_lock);
      ti->idle_tasks--;
      if (!claim_row_locked(ti, &job)) break;
    }
    os_lock_release(&ti->task_lock);
    const int32_t rows = job.pic->pic_info.height_in_mbs;
    linewise_row(ti, job.pic, job.phase, job.row);
    if (job.phase == 0)
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE, "Completed: %p row %d/%d phase %d/%d.", static_cast<void *>(job.pic),
             job.row, rows, job.phase, 1);
    os_lock_obtain(&ti->task_lock);
    if (job.phase == 1 && job.row == rows - 1 && !leave_finish_to_parser(ti, job.pic))
      finish_block_task_picture_locked(ti, job.pic);
  }
  ti->running_tasks--;
  os_lock_release(&ti->task_lock);
  ti->tasks_in_flight.fetch_sub(1, std::memory_order_release);
  return ERROR_SUCCESS;
}

bool processing_busy(h264_thread_info_t *ti) {
  os_cond_obtain(&ti->processing.cond);
  const bool busy = ti->processing.head != nullptr;
  os_cond_release(&ti->processing.cond);
  return busy;
}

// The parser takes rows as a task would until every picture is finished.
// On a pool thread of its own (asynchronous next()) it must not wait for
// tasks queued behind it; rows it cannot claim are held by running tasks.
void help_rows_until_drained(h264_thread_info_t *ti) {
  os_lock_obtain(&ti->task_lock);
  for (;;) {
    row_job job;
    if (claim_row_locked(ti, &job)) {
      os_lock_release(&ti->task_lock);
      linewise_row(ti, job.pic, job.phase, job.row);
      os_lock_obtain(&ti->task_lock);
      if (job.phase == 1 && job.row == job.pic->pic_info.height_in_mbs - 1 && !leave_finish_to_parser(ti, job.pic))
        finish_block_task_picture_locked(ti, job.pic);
      continue;
    }
    if (!processing_busy(ti)) break;
    os_lock_release(&ti->task_lock);
    qz_thread_yield();
    os_lock_obtain(&ti->task_lock);
  }
  os_lock_release(&ti->task_lock);
}

// The parser has parsed a whole row.
void block_task_row_parsed(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t row) {
  h264_frame_progress_t &p = progress_of(ti, pic);
  publish(ti, &p.parsed[row], pic->pic_info.width_in_mbs);
  os_lock_obtain(&ti->task_lock);
  p.rows_parsed = row + 1;
  if (!ti->current) ti->current = pic;
  if (ti->current == pic) {
    ti->work_generation.fetch_add(1, std::memory_order_relaxed);
    if (ti->idle_tasks == 0 && ti->running_tasks < task_cap(ti)) issue_row_worker_locked(ti);
  }
  os_lock_release(&ti->task_lock);
}

// ---- asynchronous next(): NAL units parsed by a chain of block tasks -------

bool free_frame_available(h264_thread_info_t *ti) {
  os_cond_obtain(&ti->free_queue.cond);
  const bool any = ti->free_queue.head != nullptr;
  os_cond_release(&ti->free_queue.cond);
  return any;
}

error_code bitstream_task_main(void *data, int);

// Under the asynchronous lock. A task starts only while a picture context
// is free, so the parser never waits on a block-task thread for the
// workers it would hold up.
void start_bitstream_task_locked(h264_thread_info_t *ti) {
  if (ti->bitstream_running || ti->next_lump > ti->last_available || !free_frame_available(ti)) return;
  ti->bitstream_running = true;
  ti->tasks_in_flight.fetch_add(1, std::memory_order_relaxed);
  block_task_issue(ti->pool, "H.264 decoder (bitstream)", bitstream_task_main, ti, 0,
                   static_cast<uint32_t>(ti->priority), static_cast<intptr_t>(ti->group_id));
}

error_code bitstream_task_main(void *data, int) {
  auto *ti = static_cast<h264_thread_info_t *>(data);
  os_lock_obtain(&ti->async_lock);
  const uint64_t lump = ti->next_lump;
  os_lock_release(&ti->async_lock);
  ti->ctx->last_consumed = lump - 1;
  const error_code rc = h264_decode_lumps(ti->ctx, lump);
  os_lock_obtain(&ti->async_lock);
  ti->next_lump = lump + 1;
  ti->last_result = rc;
  ti->bitstream_running = false;
  start_bitstream_task_locked(ti);
  os_lock_release(&ti->async_lock);
  ti->tasks_in_flight.fetch_sub(1, std::memory_order_release);
  return ERROR_SUCCESS;
}

// Each worker tells where it may run before it takes any picture.
void count_worker_cpus(h264_thread_info_t *ti) {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_ZERO(&mine);
  os_cond_obtain(&ti->pool_cond);
  CPU_OR(&ti->worker_cpus, &ti->worker_cpus, &mine);
  ti->workers_counted++;
  os_cond_broadcast(&ti->pool_cond);
  os_cond_release(&ti->pool_cond);
}

void *macroblock_process_thread_main(void *argument) {
  auto *worker = static_cast<h264_worker_t *>(argument);
  count_worker_cpus(worker->ti);
  if (worker->ti->method == 1)
    queued_worker(worker->ti, worker->rank);
  else
    linewise_worker(worker->ti, worker->rank);
  return nullptr;
}

h264_thread_info_t *threads_of(const h264_decode_context_t *ctx) { return ctx->threads; }

}  // namespace

// ---- frame-context queues ------------------------------------------------

void h264_ctxq_init(h264_ctxq *q) {
  q->head = q->tail = nullptr;
  q->cancelled = false;
  os_cond_init(&q->cond);
}

void h264_ctxq_deinit(h264_ctxq *q) { os_cond_destroy(&q->cond); }

void h264_ctxq_append(h264_ctxq *q, h264_picture_ctx_t *pic) {
  os_cond_obtain(&q->cond);
  pic->queue_next = nullptr;
  if (q->tail)
    q->tail->queue_next = pic;
  else
    q->head = pic;
  q->tail = pic;
  os_cond_release(&q->cond);
  os_cond_broadcast(&q->cond);
}

static h264_picture_ctx_t *ctxq_wait(h264_ctxq *q, bool unlink) {
  os_cond_obtain(&q->cond);
  while (!q->head && !q->cancelled) os_cond_wait(&q->cond);
  h264_picture_ctx_t *pic = q->cancelled ? nullptr : q->head;
  if (pic && unlink) {
    q->head = pic->queue_next;
    pic->queue_next = nullptr;
    // Only waiters for an empty queue have news: the others wait for a
    // head, which a taken picture does not give them.
    if (!q->head) {
      q->tail = nullptr;
      os_cond_broadcast(&q->cond);
    }
  }
  os_cond_release(&q->cond);
  return pic;
}

h264_picture_ctx_t *h264_ctxq_dequeue(h264_ctxq *q) { return ctxq_wait(q, true); }
h264_picture_ctx_t *h264_ctxq_peek(h264_ctxq *q) { return ctxq_wait(q, false); }

bool h264_ctxq_testcancel(h264_ctxq *q) {
  os_cond_obtain(&q->cond);
  const bool c = q->cancelled;
  os_cond_release(&q->cond);
  return c;
}

void h264_ctxq_cancel(h264_ctxq *q) {
  os_cond_obtain(&q->cond);
  q->cancelled = true;
  os_cond_broadcast(&q->cond);
  os_cond_release(&q->cond);
}

// ---- set-up and shut-down --------------------------------------------------

// Row tasks at most on a given pool, whose size is unknown.
constexpr int kGivenPoolTasks = 4;

// At most `wanted` work, and one processor of those the workers and the
// parser may use is left to the parser.
static void set_row_workers(h264_thread_info_t *ti, int wanted) {
  const int processors = CPU_COUNT(&ti->worker_cpus);
  ti->row_workers = processors - 1 < wanted ? processors - 1 : wanted;
  if (ti->row_workers < 1) ti->row_workers = 1;
  QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE, "H.264 decoder: %d workers on %d processors, %d take rows.", wanted,
         processors, ti->row_workers);
}

// What each stream starts with, threaded or not: no macroblock submitted,
// no time counted.
static void start_stream(h264_decode_context_t *ctx, const h264_thread_setup_t *setup, h264_thread_info_t *ti) {
  ti->ctx = ctx;
  ti->priority = setup->priority;
  ti->group_id = setup->group_id;
  ti->last_mb_submitted = -1;
  ti->rows_unannounced = false;
  ti->busy = 0;
  ti->call_start = 0;
  ctx->threads = ti;
}

// A threaded stream's start: every coefficient record and both picture
// contexts free (the queues' locks made already), the choice started over.
static void start_threaded_stream(h264_decode_context_t *ctx, const h264_thread_setup_t *setup,
                                  h264_thread_info_t *ti) {
  h264_thread_choice_start(&ti->choice);
  ti->picture_started = 0;
  ti->picture_threaded = false;
  // The records' memory ends in the two stacks of their addresses, so the
  // parser reads the next records' addresses from its own stack and can
  // fetch them ahead, where a list linked through the records would wait
  // for each one's line to come from the worker that gave it back.
  const size_t record = (sizeof(h264_decode_info_t) + 15) & ~size_t{15};
  const size_t count = setup->decode_info_size / (record + 2 * sizeof(void *));
  ti->free_slots = reinterpret_cast<void **>(setup->decode_info_memory + count * record);
  ti->given_back = ti->free_slots + count;
  for (size_t i = 0; i < count; i++) ti->free_slots[i] = setup->decode_info_memory + (count - 1 - i) * record;
  ti->free_count = ti->fewest_free = static_cast<int32_t>(count);
  ti->given_count = 0;
  ti->frames[0] = &ctx->picture;
  ti->frames[1] = setup->second_picture;
  dlist_init(&ti->frames[1]->kill_list);
  for (int i = 0; i < H264_FRAME_CONTEXTS; i++) {
    ti->frames[i]->frame_index = i;
    h264_ctxq_append(&ti->free_queue, ti->frames[i]);
  }
  if (ti->async) {
    ti->bitstream_running = false;
    ti->next_lump = ctx->last_consumed + 1;
    ti->last_available = ctx->last_consumed;
    ti->last_result = ERROR_SUCCESS;
  }
}

void h264_setup_decoder_threads(h264_decode_context_t *ctx, const h264_thread_setup_t *setup,
                                h264_thread_info_t *ti) {
  ti->workers = setup->thread_count;
  ti->method = setup->method;
  ti->async = setup->async != 0 && setup->method == 3;
  ti->pool = setup->pool;
  start_stream(ctx, setup, ti);
  os_cond_init(&ti->pool_cond);
  os_cond_init(&ti->row_cond);
  // Threads need workers: a cpu set, or block tasks with a pool or cpus.
  const bool threads = ti->workers > 0 || (ti->method == 3 && ti->pool);
  if (!threads || !setup->second_picture || ti->method < 1 || ti->method > 3) {
    ti->method = 0;
    return;
  }
  ti->spin = !h264_one_processor();
  h264_ctxq_init(&ti->free_queue);
  h264_ctxq_init(&ti->processing);
  if (ti->async) os_lock_init(&ti->async_lock);
  start_threaded_stream(ctx, setup, ti);
  // The parser runs where this thread may.
  if (sched_getaffinity(0, sizeof ti->worker_cpus, &ti->worker_cpus) != 0) CPU_ZERO(&ti->worker_cpus);
  if (ti->method == 3) {
    os_lock_init(&ti->task_lock);
    // A given pool's threads are taken to run where the parser may; the
    // decoder's own run on the processors of its set.
    if (!ti->pool)
      for (int k = 0; k < ti->workers; k++) {
        const int cpu = qz_cpu_set_get_nth(setup->cpus, k);
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &ti->worker_cpus);
      }
    set_row_workers(ti, ti->workers > 0 ? ti->workers : kGivenPoolTasks);
    if (!ti->pool) {
      block_task_init(&ti->own_pool, ti->own_pool_memory, sizeof ti->own_pool_memory);
      ti->pool = &ti->own_pool;
      for (int k = 0; k < ti->workers; k++) {
        ti->worker_cpu[k] = qz_cpu_set_get_nth(setup->cpus, k);
        block_task_thread_create(ti->pool, &ti->own_threads[k], ti->worker_cpu[k]);
      }
      ti->own_thread_count = ti->workers;
    }
    return;
  }
  os_cond_init(&ti->surplus_cond);
  ti->surplus_released = false;
  if (ti->method == 1) {
    const error_code err = ts_queue_init(&ti->queue, ti->queue_area, sizeof(h264_mb_task_t), sizeof ti->queue_area);
    QZ_ASSERT(err == ERROR_SUCCESS, "macroblock queue failed to initialise");
  }
  ti->workers_counted = 0;
  for (int k = 0; k < ti->workers; k++) {
    ti->worker[k] = h264_worker_t{ti, k, {}};
    ti->worker_cpu[k] = qz_cpu_set_get_nth(setup->cpus, k);
    const error_code err = qz_thread_create(&ti->worker[k].thread, macroblock_process_thread_main, &ti->worker[k],
                                            "H.264 decoder worker thread", ti->worker_cpu[k]);
    QZ_ASSERT(err == ERROR_SUCCESS, "H.264 decoder worker thread failed to start");
  }
  ti->threads_started = ti->workers;
  // Threads start within milliseconds; one that never runs would hold
  // every picture up anyway, and is not waited for here.
  const qz_time give_up = time_internal_clock() + qz_dur_from_secs(1);
  os_cond_obtain(&ti->pool_cond);
  while (ti->workers_counted < ti->workers && time_internal_clock() < give_up)
    os_cond_wait_timeout(&ti->pool_cond, give_up);
  os_cond_release(&ti->pool_cond);
  set_row_workers(ti, ti->workers);
  // Only the workers that take rows meet, and none has yet: no picture
  // has started. The rest sleep until shut-down instead of waking twice a
  // picture for nothing.
  os_spin_barrier_init(&ti->barrier[0], ti->row_workers, ti->spin ? kBarrierSpinNs : 0);
  os_spin_barrier_init(&ti->barrier[1], ti->row_workers, ti->spin ? kBarrierSpinNs : 0);
}

// No bitstream task runs, and none starts again until the flag is cleared.
static void stop_bitstream_tasks(h264_thread_info_t *ti) {
  if (!ti->async) return;
  for (;;) {
    os_lock_obtain(&ti->async_lock);
    const bool running = ti->bitstream_running;
    if (!running) ti->bitstream_running = true;
    os_lock_release(&ti->async_lock);
    if (!running) break;
    // The running task ends within one unit's parsing: a short wait.
    time_sleep(qz_dur_from_us(200));
  }
}

// The picture in progress is finished, and every picture handed to the
// workers processed.
static void finish_and_drain(h264_decode_context_t *ctx, h264_thread_info_t *ti) {
  stop_bitstream_tasks(ti);
  h264_end_of_frame_init(ctx);
  announce_rows(ti);
  const qz_time start = time_internal_clock();
  os_cond_obtain(&ti->processing.cond);
  while (ti->processing.head) {
    if (os_cond_wait_timeout(&ti->processing.cond, time_internal_clock() + qz_dur_from_secs(1)) == ERROR_TIMEOUT)
      QZ_ERROR(DEBUG_VIDEO, "OS_COND_WAIT taking a long time! So far %d ms",
               static_cast<int>(qz_dur_to_ms(time_internal_clock() - start)));
  }
  os_cond_release(&ti->processing.cond);
  // Tasks still looking for a row leave now rather than after their wait.
  ti->drained.store(true, std::memory_order_relaxed);
}

// Until `count` threads are none. A task may still be on its way out after
// the last picture finished, or queued behind other work of the pool, or
// looking for a row for its last 100 microseconds: a few of those, not a
// millisecond's sleep.
static void wait_until_none(const std::atomic<int32_t> &count) {
  for (int n = 0; count.load(std::memory_order_acquire) != 0; n++) {
    if (n < 64)
      qz_thread_yield();
    else
      time_sleep(qz_dur_from_us(50));
  }
}

void h264_unsetup_decoder_threads(h264_decode_context_t *ctx) {
  h264_thread_info_t *ti = threads_of(ctx);
  if (!ti || ti->method == 0) {
    h264_end_of_frame_init(ctx);
    if (ti) {
      os_cond_destroy(&ti->row_cond);
      os_cond_destroy(&ti->pool_cond);
    }
    return;
  }
  finish_and_drain(ctx, ti);
  if (ti->method == 1) {
    for (int k = 0; k < ti->row_workers; k++) {
      h264_mb_task_t *stop = take_item(ti);
      *stop = h264_mb_task_t{nullptr, 0, 0, 0, nullptr, true};
      push_task(ti, stop);
    }
  }
  h264_ctxq_cancel(&ti->processing);
  if (ti->method != 3) {
    os_cond_obtain(&ti->surplus_cond);
    ti->surplus_released = true;
    os_cond_broadcast(&ti->surplus_cond);
    os_cond_release(&ti->surplus_cond);
  }
  for (int k = 0; k < ti->threads_started; k++) qz_thread_join(ti->worker[k].thread, nullptr);
  if (ti->method == 1) ts_queue_destroy(&ti->queue);
  if (ti->method != 3) os_cond_destroy(&ti->surplus_cond);
  if (ti->method == 3) {
    wait_until_none(ti->tasks_in_flight);
    for (int k = 0; k < ti->own_thread_count; k++) block_task_thread_join(ti->pool, &ti->own_threads[k]);
    os_lock_deinit(&ti->task_lock);
    if (ti->async) os_lock_deinit(&ti->async_lock);
  }
  h264_ctxq_deinit(&ti->free_queue);
  h264_ctxq_deinit(&ti->processing);
  os_cond_destroy(&ti->row_cond);
  os_cond_destroy(&ti->pool_cond);
}

bool h264_decoder_threads_match(const h264_decode_context_t *ctx, const h264_thread_setup_t *setup) {
  const h264_thread_info_t *ti = threads_of(ctx);
  if (!ti || ti->method == 0 || ti->method != setup->method || ti->workers != setup->thread_count) return false;
  if (ti->async != (setup->async != 0 && setup->method == 3) || !setup->second_picture) return false;
  if (ti->method == 3 && setup->pool != (ti->own_thread_count > 0 ? nullptr : ti->pool)) return false;
  for (int k = 0; k < ti->workers; k++)
    if (ti->worker_cpu[k] != qz_cpu_set_get_nth(setup->cpus, k)) return false;
  return true;
}

void h264_park_decoder_threads(h264_decode_context_t *ctx) {
  h264_thread_info_t *ti = threads_of(ctx);
  finish_and_drain(ctx, ti);
  // A worker may still hand records back, or (block tasks) look for a row,
  // after the last picture left the queue.
  wait_until_none(ti->method == 3 ? ti->tasks_in_flight : ti->workers_on_picture);
}

void h264_resume_decoder_threads(h264_decode_context_t *ctx, const h264_thread_setup_t *setup,
                                 h264_thread_info_t *ti, int32_t rows, int32_t columns) {
  start_stream(ctx, setup, ti);
  // Workers wait on the queues' locks, so only their lists start over.
  ti->free_queue.head = ti->free_queue.tail = nullptr;
  if (rows > H264_MAX_MB_ROWS) rows = H264_MAX_MB_ROWS;
  constexpr int32_t deps_count = sizeof ti->progress[0].deps / sizeof ti->progress[0].deps[0];
  const int32_t deps = rows <= 0 ? 0 : (rows - 1) * H264_MAX_MB_ROWS + columns;
  for (h264_frame_progress_t &p : ti->progress) {
    for (int32_t r = 0; r < rows; r++)
      for (h264_row_counter_t *c : {&p.parsed[r], &p.done[0][r], &p.done[1][r]}) {
        c->store(0, std::memory_order_relaxed);
        c->sleepers.store(false, std::memory_order_relaxed);
      }
    memset(p.deps, 0, static_cast<size_t>(deps < deps_count ? deps : deps_count) * sizeof p.deps[0]);
    p.first_task.store(nullptr, std::memory_order_relaxed);
    p.kill_list_signalled = p.finish_left_to_parser = false;
    p.rows_parsed = p.claimed[0] = p.claimed[1] = 0;
  }
  ti->current = nullptr;
  ti->running_tasks = ti->idle_tasks = 0;
  ti->drained.store(false, std::memory_order_relaxed);
  start_threaded_stream(ctx, setup, ti);
}

// ---- the parser's side -----------------------------------------------------

bool h264_threads_active(const h264_decode_context_t *ctx) {
  return ctx->threads && ctx->threads->method != 0;
}

bool h264_picture_for_workers(h264_decode_context_t *ctx) {
  h264_thread_info_t *ti = ctx->threads;
  // Asynchronous next() returns at once and its parser runs in tasks, which
  // start only while a picture context is free: the time between pictures
  // is what the pictures cost.
  const int64_t busy = ti->async ? time_internal_clock()
                                 : ti->busy + (ti->call_start ? time_internal_clock() - ti->call_start : 0);
  // Once the parser runs a picture ahead, a threaded picture's time to the
  // next start holds its wait for the workers too.
  if (ti->picture_threaded) h264_thread_choice_threaded_picture(&ti->choice, busy - ti->picture_started);
  ti->picture_threaded = h264_thread_choice_next(&ti->choice, busy);
  ti->picture_started = busy;
  return ti->picture_threaded;
}

h264_picture_ctx_t *h264_acquire_frame_context(h264_decode_context_t *ctx) {
  if (!h264_threads_active(ctx)) return &ctx->picture;
  announce_rows(ctx->threads);
  return h264_ctxq_dequeue(&ctx->threads->free_queue);
}

void h264_start_processing(h264_decode_context_t *ctx, h264_picture_ctx_t *pic) {
  h264_thread_info_t *ti = ctx->threads;
  h264_frame_progress_t &p = progress_of(ti, pic);
  p.kill_list_signalled = false;
  p.finish_left_to_parser = false;
  h264_ctxq_append(&ti->processing, pic);
}

void h264_return_frame_context(h264_decode_context_t *ctx, h264_picture_ctx_t *pic) {
  if (h264_threads_active(ctx)) h264_ctxq_append(&ctx->threads->free_queue, pic);
}

// Macroblocks reach the workers in order, each once.
static void check_submission(h264_thread_info_t *ti, int32_t first, int32_t count) {
  if (first == 0)
    QZ_ASSERT(ti->last_mb_submitted == -1, "Inconsistent state in macroblock submission: start of frame.");
  else
    QZ_ASSERT(ti->last_mb_submitted + 1 == first, "Inconsistent state in macroblock submission.");
  ti->last_mb_submitted = first + count - 1;
}

// The parsed count a row's counter shows once `parsed` of its w macroblocks
// are in, 0 where it stays as it was: it moves every few macroblocks only,
// so the parser does not wait for the line a worker spins on after each
// one. The first step of a row lets no macroblock run, so it would only
// wake a worker to sleep again.
static int32_t parsed_to_show(int32_t parsed, int32_t w) {
  if (parsed == w) return w;
  const int32_t shown = parsed - parsed % kParsedStep;
  return shown > kParsedStep ? shown : 0;
}

// Linewise: rows [row, ...) parsed up to column `end` of the last (exclusive);
// only each row's last count is shown, since the parser did nothing between.
static void linewise_rows_parsed(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t first_row,
                                 int32_t first_column, int32_t last_row, int32_t end_column) {
  h264_frame_progress_t &p = progress_of(ti, pic);
  const h264_picture_info_t &info = pic->pic_info;
  const int32_t w = info.width_in_mbs;
  for (int32_t row = first_row; row <= last_row; row++) {
    const int32_t parsed = row == last_row ? end_column : w;
    const int32_t shown = parsed_to_show(parsed, w);
    // Nothing new where the run ended short of the step it began in.
    if (shown == 0 || (row == first_row && shown <= first_column)) continue;
    if (ti->spin) {
      publish(ti, &p.parsed[row], shown);
      continue;
    }
    p.parsed[row].store(shown, std::memory_order_release);
    ti->rows_unannounced = true;
  }
  if (!ti->spin && last_row == info.height_in_mbs - 1 && end_column == w) announce_rows(ti);
}

// Parsed macroblocks [first, first + count) (skipped: a skipped run) reach
// their method, a run at a time: one by one, the hand-over cost the parser
// as much for each skipped macroblock as parsing it did.
static void defer_run(h264_thread_info_t *ti, h264_picture_ctx_t *pic, int32_t first, int32_t count, bool skipped) {
  if (count <= 0) return;
  check_submission(ti, first, count);
  for (int32_t a = first; a < first + count; a++) pic->macroblocks[a].skip_run = skipped;
  const h264_picture_info_t &info = pic->pic_info;
  const int32_t w = info.width_in_mbs;
  const int32_t first_row = row_of(info, first), first_column = first - first_row * w;
  const int32_t last = first + count - 1;
  const int32_t last_row = row_of(info, last), end_column = last - last_row * w + 1;
  if (ti->method == 1) {
    int32_t row = first_row, column = first_column;
    for (int32_t n = 0; n < count; n++) {
      queued_defer(ti, pic, column, row);
      if (++column == w) {
        column = 0;
        row++;
      }
    }
    return;
  }
  if (ti->method == 3) {
    for (int32_t row = first_row; row <= last_row; row++)
      if (row < last_row || end_column == w) block_task_row_parsed(ti, pic, row);
    return;
  }
  linewise_rows_parsed(ti, pic, first_row, first_column, last_row, end_column);
}

void h264_process_macroblock_deferred(h264_decode_context_t *ctx, int32_t mb_addr) {
  defer_run(ctx->threads, ctx->cur_pic, mb_addr, 1, false);
}

void h264_process_skip_macroblocks_deferred(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  defer_run(ctx->threads, ctx->cur_pic, first, count, true);
}

void h264_wait_for_end_of_processing(h264_decode_context_t *ctx) { ctx->threads->last_mb_submitted = -1; }

void h264_wait_for_processing_to_drain(h264_decode_context_t *ctx) {
  h264_thread_info_t *ti = ctx->threads;
  announce_rows(ti);
  if (ti->method == 3) {
    help_rows_until_drained(ti);
    return;
  }
  os_cond_obtain(&ti->processing.cond);
  while (ti->processing.head) os_cond_wait(&ti->processing.cond);
  os_cond_release(&ti->processing.cond);
}

void h264_signal_ref_kill_list(h264_decode_context_t *ctx, h264_picture_ctx_t *pic) {
  if (!pic->threaded) return;
  h264_thread_info_t *ti = ctx->threads;
  announce_rows(ti);
  h264_frame_progress_t &p = progress_of(ti, pic);
  os_cond_obtain(&ti->pool_cond);
  p.kill_list_signalled = true;
  const bool finish = p.finish_left_to_parser;
  p.finish_left_to_parser = false;
  os_cond_release(&ti->pool_cond);
  os_cond_broadcast(&ti->pool_cond);
  if (finish) {
    os_lock_obtain(&ti->task_lock);
    finish_block_task_picture_locked(ti, pic);
    os_lock_release(&ti->task_lock);
  }
}

void h264_wait_for_ref_kill_list(h264_decode_context_t *ctx, h264_picture_ctx_t *pic) {
  if (!pic->threaded) return;
  h264_thread_info_t *ti = ctx->threads;
  h264_frame_progress_t &p = progress_of(ti, pic);
  os_cond_obtain(&ti->pool_cond);
  while (!p.kill_list_signalled) os_cond_wait(&ti->pool_cond);
  p.kill_list_signalled = false;
  os_cond_release(&ti->pool_cond);
}

h264_decode_info_t *h264_alloc_decode_info_threaded(h264_thread_info_t *ti) {
  if (ti->free_count == 0) {
    // Every record is with the workers: wait for a batch to come back.
    announce_rows(ti);
    // Each worker gives a batch back every few macroblocks. Asleep, the
    // parser would wake long after the first one came, while the workers
    // ran out of parsed rows and went to sleep in turn.
    if (ti->spin) {
      const qz_time give_up = time_internal_clock() + qz_dur_from_us(kSpinUs);
      for (int n = 1; given_count_of(ti).load(std::memory_order_relaxed) == 0; n++) {
        if ((n & 31) == 0 && time_internal_clock() > give_up) break;
        qz_thread_pause();
      }
    }
    os_cond_obtain(&ti->pool_cond);
    while (ti->given_count == 0) os_cond_wait(&ti->pool_cond);
    void **given = ti->given_back;
    ti->given_back = ti->free_slots;
    ti->free_slots = given;
    ti->free_count = ti->given_count;
    given_count_of(ti).store(0, std::memory_order_relaxed);
    ti->fewest_free = 0;
    os_cond_release(&ti->pool_cond);
  }
  void *r = ti->free_slots[--ti->free_count];
  if (ti->free_count < ti->fewest_free) ti->fewest_free = ti->free_count;
  // Records come back from the workers' caches: fetch the first line of
  // the record after next, which the parser writes first, while this
  // macroblock is parsed.
  if (ti->free_count >= 2) __builtin_prefetch(ti->free_slots[ti->free_count - 2], 1);
  return static_cast<h264_decode_info_t *>(r);
}

h264_decode_info_t *h264_kept_decode_info(h264_decode_context_t *ctx, const h264_macroblock_t *mb) {
  const h264_picture_ctx_t *pic = ctx->cur_pic;
  if (!pic || mb < pic->macroblocks || mb >= pic->macroblocks + ctx->max_macroblocks) return &ctx->decode_info;
  const size_t record = (sizeof(h264_decode_info_t) + 15) & ~size_t{15};
  const size_t at = static_cast<size_t>(mb - pic->macroblocks) * record;
  if (at + record > ctx->decode_info_size) return &ctx->decode_info;
  ctx->decode_info_indexed = true;
  return reinterpret_cast<h264_decode_info_t *>(ctx->decode_info_memory + at);
}

void h264_free_decode_info_threaded(h264_thread_info_t *ti, h264_decode_info_t *info) {
  ti->free_slots[ti->free_count++] = info;
}

error_code h264_decode_lumps_threaded(h264_decode_context_t *ctx, uint64_t end) {
  h264_thread_info_t *ti = threads_of(ctx);
  if (!ti || ti->method == 0) return h264_decode_lumps(ctx, end);
  if (!ti->async) {
    ti->call_start = time_internal_clock();
    const error_code rc = h264_decode_lumps(ctx, end);
    announce_rows(ti);
    ti->busy += time_internal_clock() - ti->call_start;
    ti->call_start = 0;
    return rc;
  }
  os_lock_obtain(&ti->async_lock);
  if (end > ti->last_available) ti->last_available = end;
  start_bitstream_task_locked(ti);
  const error_code rc = ti->last_result;
  os_lock_release(&ti->async_lock);
  return rc;
}
