#pragma once
// Short compute jobs run by a pool of worker threads. A pool owns a fixed
// number of task records carved from caller memory, a five-level priority
// queue and a load measure; a thread that needs a result may run queued
// tasks itself until its own task completes. Nothing is allocated after
// block_task_init: an empty free list blocks block_task_alloc. A submitted
// task wakes one sleeping thread that runs tasks, and a completed one only
// the threads that wait for it.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/ds/ts_mqueue.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

constexpr int BLOCK_TASK_PRIORITIES = 5;

struct block_task;
struct block_task_pool;
struct block_task_sleeper;
typedef error_code (*block_task_function)(void *data, int arg);
typedef void (*block_task_callback)(block_task *task);

struct block_task_completion_queue {
  dlist tasks;
  os_cond cond;
};

struct block_task {
  dlist_node link;  // free list or completion queue
  block_task_pool *pool;
  const char *name;
  void *data;
  int arg;
  block_task_function function;
  uint32_t priority;  // 0 to 4; anything else runs as 0
  int free_when_done;
  block_task_completion_queue *completion_queue;
  int submitted;
  int started;
  int complete;
  intptr_t extra;
  qz_time allocated_time;
  qz_time submitted_time;
  qz_time started_time;
  qz_time finished_time;
  qz_time freed_time;
  int thread;  // log number of the thread that ran it, -1 before
  block_task_callback completion_callback;
};

// Loads are 16.16 fixed-point counts of tasks.
struct block_task_load {
  os_lock lock;
  uint32_t average[3];  // slowest first
  uint32_t instant;
  int queued;
  int running;
  qz_time last;
};

struct block_task_load_snapshot {
  uint32_t average[3];
  uint32_t instant;
};

struct block_task_pool {
  ts_mqueue queue;  // its lock also guards the task flags
  dlist free_list;
  os_cond free_cond;
  block_task_completion_queue *default_completion_queue;
  block_task_callback default_completion_callback;
  block_task_load load;
  debug_ratelimit priority_warning;
  int records;
  // Threads asleep on the pool, newest first, and how many of them wait
  // for a task to complete; both under the queue lock.
  block_task_sleeper *sleepers;
  int awaiting;
};

struct block_task_thread {
  block_task_pool *pool;
  int cpu;
  qz_thread thread;
  volatile int stop;
};

int block_task_init(block_task_pool *pool, void *memory, size_t size);
error_code block_task_set_rr_weights(block_task_pool *pool, const int *weights);
error_code block_task_thread_create(block_task_pool *pool, block_task_thread *worker, int cpu);
error_code block_task_thread_join(block_task_pool *pool, block_task_thread *worker);

block_task *block_task_alloc(block_task_pool *pool);
block_task *block_task_alloc_non_blocking(block_task_pool *pool);
void block_task_initialize(block_task_pool *pool, block_task *task);
error_code block_task_submit(block_task *task);
error_code block_task_issue(block_task_pool *pool, const char *name, block_task_function function, void *data,
                            int arg, uint32_t priority, intptr_t extra);
void block_task_process_until_complete(block_task_pool *pool, block_task *task);
void block_task_wait_until_complete(block_task_pool *pool, block_task *task);
void block_task_free(block_task *task);
int block_task_get_available(block_task_pool *pool);
error_code block_task_get_load(block_task_pool *pool, block_task_load_snapshot *snapshot);

void block_task_completion_queue_init(block_task_completion_queue *queue);
void block_task_completion_queue_destroy(block_task_completion_queue *queue);
block_task *block_task_collect_completion(block_task_completion_queue *queue, bool block);

// The load update at a given instant; the pool calls it with the internal clock.
void block_task_load_update_at(block_task_load *load, int queued_delta, int running_delta, qz_time now);
