#pragma once
// Coding one picture on several threads: slice groups or wavefronts on the
// encoder's own worker threads, or slice and wavefront tasks on a block-task
// pool, with the slices leaving in macroblock order and the picture
// deblocked by rows in parallel.

#include <atomic>
#include <cstdint>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/sync/spin_barrier.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h264/common/h264_thread_choice.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"

constexpr int H264_ENC_MAX_WAVEFRONTS = 4;
constexpr uint32_t H264_WAVEFRONT_BUFFER_SIZE = 524280;
constexpr int H264_MAX_SLICE_TASKS = 12;

// A producer of slices: its output buffer, the QP it last wrote, and where
// its finished slices go (null: into lumps at once).
struct h264_slice_output_t;
struct h264_slice_group_t {
  uint8_t *buffer;
  uint32_t size;
  int32_t last_qp;
  h264_slice_output_t *output;
  os_lock *slice_lock;  // slice records and headers, when groups run together
  std::atomic<int32_t> *coded_to;  // when set: macroblocks before it are final
};

// A slice finished but not yet emitted.
struct h264_slice_node_t {
  int32_t first, end, forced;
  bitstream_t bs;  // flushed writer over its bytes
  const uint8_t *data;
};

// Slices from several producers leave as lumps in macroblock order.
struct h264_slice_output_t {
  os_lock lock;
  h264_slice_node_t pending[H264_MAX_SLICES];
  int32_t count;
  int32_t next_mb;
};

// One wavefront: a slice over whole rows whose rows are coded concurrently.
struct h264_enc_wavefront_t {
  int32_t first_row, last_row;
  int32_t threads;
  h264_slice_header_t *slice;
  uint8_t *buffer;
  uint32_t size;
  bitstream_t bs;
  int32_t last_qp;
  uint32_t run;
  int32_t written;     // macroblocks of the wavefront written
  bool overflow;       // the slice outgrew two thirds of a lump
  os_lock write_lock;  // block tasks: rows written in order
  int32_t next_row;    // block tasks: next row to write
};

// Macroblocks done in one row, alone on its cache line: neighbouring rows
// are written and polled by different threads. A reader that waits long
// sleeps on `wakes` and counts itself in `sleepers`.
struct alignas(64) h264_row_progress_t {
  std::atomic<int32_t> mbs;
  std::atomic<uint32_t> sleepers;
  std::atomic<uint32_t> wakes;
};

// Whether a thread holds a wavefront row to code it.
struct alignas(64) h264_row_state_t {
  std::atomic<int32_t> held;
};

// What the deblocking of a frame, its check and its hand-over read of the
// frame, taken when its coding starts: the epilogue and the next frame's
// admission run beside the deblocking and change the encoder's own.
struct h264_picture_snapshot_t {
  image_t *image;     // the reconstruction, referenced until handed on
  int32_t frame_num;
  int32_t check_row;  // the row whose deblocking completes the check line; -1 without a check
};

struct h264_enc_worker_t {
  struct h264_encoder_threads_t *threads;
  int32_t number;  // 1..n
  qz_thread thread;
};

struct h264_encoder_threads_t {
  h264_encoder_ctx_t *ctx;
  int32_t workers;  // worker threads, or the pool's threads
  // Wavefronts are split for the workers asked for; on fewer processors
  // fewer threads are started, and the writer codes rows beside them.
  int32_t split_workers;
  bool writer_codes;
  bool block_tasks, asynchronous;
  bool slice_mode;  // slice groups (else wavefronts)
  int32_t rows, columns;  // of the frame in coding

  // Worker threads.
  h264_enc_worker_t *worker;
  int32_t started;
  os_spin_barrier frame_start, coded, done;
  std::atomic<bool> stop;

  // Worker threads with one wavefront: the calling thread's time coding
  // frames, and whether the workers take the next one.
  int64_t busy;
  h264_thread_choice_t choice;

  // Per frame.
  h264_picture_snapshot_t snapshot;
  std::atomic<bool> deblocked;  // the snapshot's frame is deblocked
  h264_row_progress_t check_done;  // 1 once the frame's check record is queued
  // Slice mode on workers: the groups coded, the threads still at the
  // deblocking (the last one hands the picture on), and the frame done.
  h264_row_progress_t groups_coded;
  std::atomic<int32_t> deblock_left;
  h264_row_progress_t frame_done;
  bool frame_pending;  // a frame may still be deblocked
  int32_t groups;
  h264_slice_group_t *group;
  int32_t num_wavefronts;
  h264_enc_wavefront_t *wavefront;  // at most 4 for workers, one per task
  int32_t wavefront_count;
  h264_row_progress_t *coded_row;
  h264_row_progress_t *deblocked_row;
  h264_row_progress_t written_rows;  // rows the wavefront writer has passed
  bool deblock_while_coding;         // one wavefront: rows deblocked as coded
  h264_row_state_t *row_state;
  h264_row_progress_t next_deblock;  // next row a thread may take to deblock
  // Slice mode: the frame's groups, their bounds and how far each has
  // coded, so that rows are deblocked while the groups below still code.
  int32_t frame_groups;
  int32_t *group_first;  // groups + 1 bounds
  h264_row_progress_t *group_coded;
  std::atomic<int32_t> deblockers;  // threads at the deblocking
  std::atomic<bool> deblock_stalled;  // a deblocking row was held up
  int32_t deblock_alone;              // frames left to deblock on one thread
  os_lock slice_lock;
  h264_slice_output_t output;

  // Block tasks.
  block_task_pool *pool;
  block_task_pool own_pool;
  block_task_thread *own_threads;
  uint8_t *own_pool_memory;
  int32_t own_thread_count;
  uint32_t priority;
  int32_t tasks;                       // coding tasks of the frame
  int32_t task_first[H264_MAX_SLICE_TASKS + 1];
  std::atomic<int32_t> tasks_finished;
  // Wavefronts: events each row's deblocking still waits for, its
  // macroblocks final and the row above far enough ahead; then the two of
  // the frame's end. Slice mode: deblocking tasks not yet ended.
  std::atomic<int32_t> *deblock_wait;
  std::atomic<int32_t> deblock_tasks_left;
  std::atomic<int32_t> deblock_end_wait;
  // Submitted once the frame is coded and its check record queued, while
  // the deblocking goes on: the epilogue runs beside it.
  block_task *coded_task;
  std::atomic<int32_t> coded_wait;
  // A frame starts once its input is converted and scaled and the frame
  // before it is deblocked: the second of the two counts starts it, or
  // completes a waiter's task instead.
  os_lock start_lock;
  int32_t start_count;
  block_task *start_waiter;

  // Asynchronous slots.
  os_lock async_lock;
  bool running;
  image_t *attached, *ready;
  int64_t attached_time, ready_time;

  void *memory;
};

// At init: 1 when a worker thread could not be started.
error_code h264_setup_encoder_threads(h264_encoder_ctx_t *ctx);
void h264_unsetup_encoder_threads(h264_encoder_ctx_t *ctx);
error_code h264_setup_encoder_block_tasks(h264_encoder_ctx_t *ctx);
void h264_unsetup_encoder_block_tasks(h264_encoder_ctx_t *ctx);

void h264_encode_frame_threaded(h264_encoder_ctx_t *ctx);
// Synchronous when done_task is null; else returns at once and submits
// done_task when the frame is coded: its deblocking may still go on.
void h264_encode_frame_block_task(h264_encoder_ctx_t *ctx, block_task *done_task);

// Shared by the producers.
void h264_slice_output_reset(h264_slice_output_t *output);
void h264_slice_output_add(h264_encoder_ctx_t *ctx, h264_slice_output_t *output, const h264_slice_node_t &node);
void h264_encode_slice_group_in(h264_encoder_ctx_t *ctx, h264_slice_group_t *group, int first, int end);
// Wavefront slices: header, one macroblock after another, the end.
void h264_wavefront_begin(h264_encoder_ctx_t *ctx, h264_enc_wavefront_t *wf);
void h264_wavefront_write_macroblock(h264_encoder_ctx_t *ctx, h264_enc_wavefront_t *wf, int mb_addr);
void h264_wavefront_finish(h264_encoder_ctx_t *ctx, h264_encoder_threads_t *threads, h264_enc_wavefront_t *wf);
// Wavefront split and slice-task split of the frame in coding.
int h264_wavefront_count(const h264_encoder_ctx_t *ctx, int workers);
// Codes one frame with the worker threads, or with synchronous block tasks,
// or on the calling thread alone when that has been faster: both ways write
// the same bytes.
void h264_encode_frame_with_workers(h264_encoder_ctx_t *ctx);
void h264_encode_frame_with_tasks(h264_encoder_ctx_t *ctx);
// The slices the threads or tasks would code, coded one after another on
// the calling thread.
void h264_encode_frame_alone(h264_encoder_ctx_t *ctx);
// The block tasks' slice-group or wavefront split of the frame in coding,
// the wavefronts' slices begun.
void h264_task_split(h264_encoder_threads_t *t);
void h264_wavefront_split(h264_encoder_threads_t *threads, int wavefronts, int workers);
int h264_slice_task_count(const h264_encoder_ctx_t *ctx);
// Waits until the row's progress reaches `need`: a short spin, then sleep
// until the writer publishes more. Progress anyone may wait on is stored
// through h264_publish_progress.
void h264_wait_progress(h264_row_progress_t &progress, int32_t need);
void h264_publish_progress(h264_row_progress_t &progress, int32_t mbs);
// Deblocking of one macroblock row; every row deblocked reports to
// h264_row_deblocked.
void h264_deblock_row(h264_encoder_threads_t *threads, int row);
void h264_row_deblocked(h264_encoder_threads_t *threads, int32_t row);
// The snapshot of the frame whose coding starts, and its hand-over once
// deblocked.
void h264_snapshot_take(h264_encoder_threads_t *threads);
void h264_snapshot_hand_on(h264_encoder_threads_t *threads);
// Block tasks: the frame's check record is queued.
void h264_tasks_check_queued(h264_encoder_threads_t *threads);
// The last frame's slices let go of their references if its deblocking
// has ended, so that the pictures they hold are free for the next one.
void h264_encoder_release_if_deblocked(h264_encoder_ctx_t *ctx);
// Returns once no frame is being deblocked (block tasks: running tasks
// meanwhile).
void h264_encoder_wait_deblocked(h264_encoder_ctx_t *ctx);
void h264_tasks_wait_deblocked(h264_encoder_threads_t *threads);
// Takes the next row to deblock when it can go at once; false when none can.
bool h264_deblock_ready_row(h264_encoder_threads_t *threads);
// Per-frame state: geometry, slice records, output order, progress.
void h264_threads_frame_reset(h264_encoder_threads_t *threads);
// Slice mode: the frame's groups start with the given bounds (groups + 1).
void h264_slice_groups_begin(h264_encoder_threads_t *threads, int groups, const int32_t *first);

// Asynchronous mode.
error_code h264_encoder_async_attach(h264_encoder_ctx_t *ctx, image_t *picture, int64_t timestamp);
error_code h264_encoder_async_next(h264_encoder_ctx_t *ctx, int lines);
