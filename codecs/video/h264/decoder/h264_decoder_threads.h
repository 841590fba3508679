#pragma once
// Reconstruction and deblocking of parsed macroblocks on worker threads or
// block tasks, as a wavefront over macroblock rows, while the parser reads on.

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/block_task.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/sync/spin_barrier.h"
#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/common/h264_thread_choice.h"

// Fewest coefficient records a pool holds, so that small pictures still
// leave workers a row's worth.
constexpr int H264_MIN_DECODE_INFOS = 64;
constexpr int H264_MAX_WORKERS = 64;
constexpr int H264_MAX_MB_ROWS = 256;

struct h264_thread_setup_t {
  qz_cpu_set *cpus;
  h264_picture_ctx_t *second_picture;
  int priority;
  uint64_t group_id;
  int thread_count;
  block_task_pool *pool;
  int method;
  int async;
  uint8_t *decode_info_memory;
  size_t decode_info_size;
};

struct h264_thread_info_t;

// A queue of picture contexts (free, or in processing).
struct h264_ctxq {
  h264_picture_ctx_t *head;
  h264_picture_ctx_t *tail;
  os_cond cond;
  bool cancelled;
};

void h264_ctxq_init(h264_ctxq *q);
void h264_ctxq_deinit(h264_ctxq *q);
void h264_ctxq_append(h264_ctxq *q, h264_picture_ctx_t *pic);
// Wait while empty; none once cancelled.
h264_picture_ctx_t *h264_ctxq_dequeue(h264_ctxq *q);
h264_picture_ctx_t *h264_ctxq_peek(h264_ctxq *q);
bool h264_ctxq_testcancel(h264_ctxq *q);
void h264_ctxq_cancel(h264_ctxq *q);

// One macroblock task of the queued method.
struct h264_mb_task_t {
  h264_mb_task_t *next;  // the queue links items through their first word
  int32_t column, row, phase;
  h264_picture_ctx_t *pic;
  bool stop;
};

// A row's counter: one writer, readers spinning on it. A cache line each,
// so that neighbouring rows' workers do not take each other's lines away.
// A reader that stopped spinning marks the counter before it sleeps, so
// its writer sees whether to wake anyone. The mark has a line of its own:
// beside the count, the writer's look after each store waited for the line
// its spinning reader had just taken, while the mark's line changes only
// when someone sleeps and stays in the writer's cache.
struct alignas(64) h264_row_counter_t : std::atomic<int32_t> {
  alignas(64) std::atomic<bool> sleepers;
};

// Progress of one picture context; all zero between pictures.
struct h264_frame_progress_t {
  h264_row_counter_t parsed[H264_MAX_MB_ROWS];
  h264_row_counter_t done[2][H264_MAX_MB_ROWS];
  // The queued method's dependency counts, used through std::atomic_ref: as
  // plain words they need no constructor, which would write every one of
  // them for each decoder, threaded or not.
  alignas(std::atomic_ref<int32_t>::required_alignment) int32_t deps[H264_MAX_MB_ROWS * H264_MAX_MB_ROWS];
  std::atomic<h264_mb_task_t *> first_task;
  bool kill_list_signalled;  // under the decode-info pool's lock
  // Block tasks: deblocked before the parser marked its references, so the
  // parser finishes it (under the decode-info pool's lock).
  bool finish_left_to_parser;
  // Block tasks, under the task lock: rows wholly parsed, and the next row
  // of each phase for a task to take.
  int32_t rows_parsed;
  int32_t claimed[2];
};

constexpr int H264_FRAME_CONTEXTS = 2;
constexpr size_t H264_TASK_QUEUE_BYTES = 24 * 1024;
constexpr size_t H264_OWN_BLOCK_TASKS = 136;

struct h264_worker_t {
  h264_thread_info_t *ti;
  int rank;  // 0-based
  qz_thread thread;
};

struct h264_thread_info_t {
  h264_decode_context_t *ctx;
  int method;  // 0 when the parser reconstructs at once
  int workers;
  bool async;
  // Waiters spin for a while before they sleep, unless every thread shares
  // one processor, where a spinning waiter only holds up the thread it
  // waits for.
  bool spin;
  bool keep_decode_info;

  // Decode-info records: the parser's own free stack, and the stack workers
  // give records back on (under the pool's lock); the two swap when the
  // parser's runs dry. Each side's words have a cache line of their own,
  // so that the parser's per-macroblock writes and the workers' batches do
  // not take each other's lines away.
  alignas(64) void **free_slots;
  int32_t free_count;
  // The fewest the free stack held before its first swap, 0 after: the
  // records below it were never taken, and a reset leaves them as they are.
  int32_t fewest_free;
  int32_t last_mb_submitted;
  // Linewise on one processor: parsed rows stored but no sleeper woken yet.
  bool rows_unannounced;
  alignas(64) void **given_back;
  int32_t given_count;
  os_cond pool_cond;

  // Waiters on the progress counters that spun past their budget sleep
  // here, until the writer of a counter they marked moves it on.
  os_cond row_cond;

  alignas(64) h264_ctxq free_queue;
  h264_ctxq processing;
  h264_picture_ctx_t *frames[H264_FRAME_CONTEXTS];
  h264_frame_progress_t progress[H264_FRAME_CONTEXTS];

  h264_worker_t worker[H264_MAX_WORKERS];
  int threads_started;
  // The processor each worker or own block-task thread was started on.
  int worker_cpu[H264_MAX_WORKERS];
  // The workers that take macroblocks, or the row tasks running at most.
  // One more thread than processors (the parser beside every worker)
  // leaves a waiter spinning where the thread it waits for should run, so
  // only as many work as the processors that the workers and the parser
  // may use leave beside the parser; the rest sleep until shut-down.
  int row_workers;
  // Workers (queued, linewise) that may still touch a picture's records,
  // counters or context: from taking a task or picture until they wait
  // for the next, which may come after the picture left the queue.
  std::atomic<int32_t> workers_on_picture;
  // The processors the workers may run on, as each found at its start,
  // under `pool_cond`.
  cpu_set_t worker_cpus;
  int workers_counted;

  // Queued method.
  ts_queue queue;
  std::atomic<int32_t> queued;  // about how many tasks the queue holds
  alignas(16) uint8_t queue_area[H264_TASK_QUEUE_BYTES];

  // Linewise method.
  os_spin_barrier barrier[2];

  // Threads' methods: workers beyond the share wait here until shut-down.
  os_cond surplus_cond;
  bool surplus_released;

  // Block-task method.
  block_task_pool *pool;
  block_task_pool own_pool;
  alignas(16) uint8_t own_pool_memory[H264_OWN_BLOCK_TASKS * 256];
  block_task_thread own_threads[H264_MAX_WORKERS];
  int own_thread_count;
  os_lock task_lock;
  h264_picture_ctx_t *current;  // whose rows the tasks process
  int running_tasks;             // under the task lock
  int idle_tasks;                // running, waiting for a row
  std::atomic<uint32_t> work_generation;  // bumped when a row may be taken
  std::atomic<bool> drained;              // no row comes until the next stream
  int priority;
  uint64_t group_id;
  std::atomic<int32_t> tasks_in_flight;  // issued and not yet returned

  // Synchronous next(): the caller's time in it, and whether the workers
  // take the next picture.
  int64_t busy;
  qz_time call_start;  // 0 outside next()
  h264_thread_choice_t choice;
  // The caller's time when the last picture started, and whether the
  // workers took it: the time to the next start is what it cost.
  int64_t picture_started;
  bool picture_threaded;

  // Asynchronous next().
  os_lock async_lock;
  bool bitstream_running;
  uint64_t next_lump;
  uint64_t last_available;
  error_code last_result;
};

void h264_setup_decoder_threads(h264_decode_context_t *ctx, const h264_thread_setup_t *setup,
                                h264_thread_info_t *ti);
// Finishes the picture in progress, waits until every picture has been
// processed and stops the workers.
void h264_unsetup_decoder_threads(h264_decode_context_t *ctx);
// Whether the running workers are the ones `setup` would start.
bool h264_decoder_threads_match(const h264_decode_context_t *ctx, const h264_thread_setup_t *setup);
// As shut-down, but the workers are left waiting for the next picture.
void h264_park_decoder_threads(h264_decode_context_t *ctx);
// Parked workers take the rebuilt context as set-up would hand them a fresh
// one: the thread info but for its threads, queues' locks and barriers is
// what set-up makes, its progress counters cleared over `rows` x `columns`.
void h264_resume_decoder_threads(h264_decode_context_t *ctx, const h264_thread_setup_t *setup,
                                 h264_thread_info_t *ti, int32_t rows, int32_t columns);
error_code h264_decode_lumps_threaded(h264_decode_context_t *ctx, uint64_t end);

// The parser's side.
bool h264_threads_active(const h264_decode_context_t *ctx);
// A free picture context for the next picture (waits while both are processed).
h264_picture_ctx_t *h264_acquire_frame_context(h264_decode_context_t *ctx);
// Whether the workers reconstruct the picture that starts now.
bool h264_picture_for_workers(h264_decode_context_t *ctx);
// The picture has its image: hand it to the workers.
void h264_start_processing(h264_decode_context_t *ctx, h264_picture_ctx_t *pic);
// A picture that never reached the workers goes back to the free queue.
void h264_return_frame_context(h264_decode_context_t *ctx, h264_picture_ctx_t *pic);
void h264_process_macroblock_deferred(h264_decode_context_t *ctx, int32_t mb_addr);
void h264_process_skip_macroblocks_deferred(h264_decode_context_t *ctx, int32_t first, int32_t count);
void h264_wait_for_end_of_processing(h264_decode_context_t *ctx);
// Returns once the workers have finished every picture handed to them
// (with block tasks the parser takes rows itself meanwhile).
void h264_wait_for_processing_to_drain(h264_decode_context_t *ctx);
void h264_signal_ref_kill_list(h264_decode_context_t *ctx, h264_picture_ctx_t *pic);
void h264_wait_for_ref_kill_list(h264_decode_context_t *ctx, h264_picture_ctx_t *pic);
h264_decode_info_t *h264_alloc_decode_info_threaded(h264_thread_info_t *ti);
// Without threads and with "debug_no_decode_info_free": each macroblock of
// the picture keeps a record of its own until it is parsed again, so the
// debug callback can still read it; the shared record past the pool's end.
h264_decode_info_t *h264_kept_decode_info(h264_decode_context_t *ctx, const h264_macroblock_t *mb);
void h264_free_decode_info_threaded(h264_thread_info_t *ti, h264_decode_info_t *info);
