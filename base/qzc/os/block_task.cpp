#include "base/qzc/os/block_task.h"

#include <cmath>
#include <cstring>

#include "base/qzc/os/lin_alloc.h"
#include "base/qzc/sync/os_futex.h"

// A thread asleep on the pool, on its own stack. Wakers unlink it and set
// `woken` under the queue lock, then wake its word after releasing it.
struct block_task_sleeper {
  block_task_sleeper *prev, *next;
  std::atomic<uint32_t> woken;
  bool runs;                  // takes tasks: a submission may wake it
  const block_task *awaited;  // its completion wakes it, or null
};

namespace {
void reset(block_task_pool *pool, block_task *task) {
  task->pool = pool;
  task->name = "Unknown";
  task->complete = task->submitted = task->started = 0;
  task->priority = 0;
  task->extra = 0;
  task->completion_queue = pool->default_completion_queue;
  task->completion_callback = pool->default_completion_callback;
  task->free_when_done = pool->default_completion_queue == nullptr;
  task->submitted_time = task->started_time = task->finished_time = task->freed_time = 0;
  task->allocated_time = time_internal_clock();
  task->thread = -1;
}

block_task *take_free(block_task_pool *pool, bool block) {
  os_cond_obtain(&pool->free_cond);
  while (block && dlist_empty(&pool->free_list)) os_cond_wait(&pool->free_cond);
  auto *task = static_cast<block_task *>(dlist_pop_front(&pool->free_list));
  os_cond_release(&pool->free_cond);
  if (task) reset(pool, task);
  return task;
}

// The sleeper helpers are called with the queue lock held.
void unlink_sleeper(block_task_pool *pool, block_task_sleeper *s) {
  (s->prev ? s->prev->next : pool->sleepers) = s->next;
  if (s->next) s->next->prev = s->prev;
  if (s->awaited) pool->awaiting--;
  s->woken.store(1, std::memory_order_release);
}

// Sleeps until a waker picks this thread; returns with the lock held again.
void sleep_on_pool(block_task_pool *pool, block_task_sleeper *s) {
  s->prev = nullptr;
  s->next = pool->sleepers;
  if (s->next) s->next->prev = s;
  pool->sleepers = s;
  if (s->awaited) pool->awaiting++;
  s->woken.store(0, std::memory_order_relaxed);
  os_cond_release(&pool->queue.cond);
  while (s->woken.load(std::memory_order_acquire) == 0) os_futex_wait(&s->woken, 0);
  os_cond_obtain(&pool->queue.cond);
}

// The newest sleeper that runs tasks, unlinked, or null. The caller wakes
// it after releasing the lock; its record stays valid until it is woken.
block_task_sleeper *pick_runner(block_task_pool *pool) {
  for (block_task_sleeper *s = pool->sleepers; s; s = s->next)
    if (s->runs) {
      unlink_sleeper(pool, s);
      return s;
    }
  return nullptr;
}

void wake(block_task_sleeper *s) {
  if (s) os_futex_wake(&s->woken, 1);
}

// Wakes every sleeper waiting for the task; called with the lock held, so
// the woken records cannot go away between the unlinking and the wake.
void wake_awaiting(block_task_pool *pool, const block_task *task) {
  for (block_task_sleeper *s = pool->sleepers, *next = nullptr; s && pool->awaiting > 0; s = next) {
    next = s->next;
    if (s->awaited != task) continue;
    unlink_sleeper(pool, s);
    os_futex_wake(&s->woken, 1);
  }
}

// Pops the next task by weighted round robin, waiting for one; NULL once
// *stop is set. Called and returns with the queue lock held. A thread that
// leaves on its stop flag may have taken the wake-up of a queued task: it
// hands that on to another runner.
block_task *next_task(block_task_pool *pool, volatile int *stop, const block_task *awaited,
                      block_task_sleeper **pass_on) {
  block_task_sleeper self{};
  self.runs = true;
  self.awaited = awaited;
  for (;;) {
    if (*stop) {
      if (pool->queue.total > 0) *pass_on = pick_runner(pool);
      return nullptr;
    }
    auto *task = static_cast<block_task *>(ts_mqueue_pop_locked(&pool->queue));
    if (task) return task;
    sleep_on_pool(pool, &self);
  }
}

void run_one(block_task_pool *pool, volatile int *stop, const block_task *awaited) {
  block_task_sleeper *pass_on = nullptr;
  os_cond_obtain(&pool->queue.cond);
  block_task *task = next_task(pool, stop, awaited, &pass_on);
  if (task) task->started = 1;
  os_cond_release(&pool->queue.cond);
  wake(pass_on);
  if (!task) return;

  QZ_TRACE(DEBUG_BASE, "Run: %p %d (%s).", task->data, task->arg, task->name);
  // One reading of the clock serves the stamp and the load: a task of a
  // small picture lasts a few microseconds, and each reading costs a share.
  // Nobody sleeps until a task starts, so starting wakes nobody.
  task->started_time = time_internal_clock();
  block_task_load_update_at(&pool->load, -1, 1, task->started_time);

  error_code rc = task->function(task->data, task->arg);
  const qz_time finished = time_internal_clock();
  task->finished_time = finished;
  task->thread = debug_get_thread_num();
  if (task->completion_callback) task->completion_callback(task);
  block_task_load_update_at(&pool->load, 0, -1, finished);

  if (rc == ERROR_TRY_AGAIN) {
    block_task_submit(task);
    return;
  }
  if (rc != ERROR_SUCCESS)
    QZ_TRACE(DEBUG_BASE, "Error: %p %d (%s) code %d.", task->data, task->arg, task->name, static_cast<int>(rc));
  if (task->free_when_done) {
    block_task_free(task);
    return;
  }
  // Set under the queue lock in every case, so that a thread waiting for
  // this task wakes also when it goes to a completion queue.
  block_task_completion_queue *q = task->completion_queue;
  os_cond_obtain(&pool->queue.cond);
  task->complete = 1;
  if (pool->awaiting > 0) wake_awaiting(pool, task);
  os_cond_release(&pool->queue.cond);
  if (q) {
    os_cond_obtain(&q->cond);
    dlist_push_back_i(&q->tasks, task);
    os_cond_signal(&q->cond);
    os_cond_release(&q->cond);
  }
}

void *worker_main(void *argument) {
  auto *worker = static_cast<block_task_thread *>(argument);
  while (!worker->stop) run_one(worker->pool, &worker->stop, nullptr);
  return nullptr;
}
}  // namespace

int block_task_init(block_task_pool *pool, void *memory, size_t size) {
  memset(static_cast<void *>(pool), 0, sizeof *pool);
  ts_mqueue_init(&pool->queue, BLOCK_TASK_PRIORITIES);
  dlist_init(&pool->free_list);
  os_cond_init(&pool->free_cond);
  os_lock_init(&pool->load.lock);
  debug_ratelimit_init(&pool->priority_warning, qz_dur_from_secs(2));
  lin_alloc_t la;
  lin_alloc_init(&la, memory, size);
  int n = 0;
  while (void *p = lin_alloc_aligned(&la, sizeof(block_task), 8)) {
    auto *task = static_cast<block_task *>(p);
    memset(static_cast<void *>(task), 0, sizeof *task);
    task->pool = pool;
    task->thread = -1;
    dlist_push_back_i(&pool->free_list, task);
    n++;
  }
  pool->records = n;
  return n;
}

error_code block_task_set_rr_weights(block_task_pool *pool, const int *weights) {
  ts_mqueue_set_rr_weights(&pool->queue, weights);
  return ERROR_SUCCESS;
}

error_code block_task_thread_create(block_task_pool *pool, block_task_thread *worker, int cpu) {
  worker->pool = pool;
  worker->cpu = cpu;
  worker->stop = 0;
  error_code e = qz_thread_create(&worker->thread, worker_main, worker, "Block Task Thread", cpu);
  QZ_INFO(DEBUG_BASE, "Block task thread create: %ld (%p) on %d.", static_cast<long>(worker->thread),
          static_cast<void *>(worker), cpu);
  return e;
}

error_code block_task_thread_join(block_task_pool *pool, block_task_thread *worker) {
  // Sleepers cannot tell whose flag was set: all wake, and the others
  // sleep again.
  os_cond_obtain(&pool->queue.cond);
  worker->stop = 1;
  while (block_task_sleeper *s = pool->sleepers) {
    unlink_sleeper(pool, s);
    os_futex_wake(&s->woken, 1);
  }
  os_cond_release(&pool->queue.cond);
  void *result = nullptr;
  error_code e = qz_thread_join(worker->thread, &result);
  QZ_INFO(DEBUG_BASE, "Block task thread join: %ld (%p) = %p.", static_cast<long>(worker->thread),
          static_cast<void *>(worker), result);
  return e;
}

block_task *block_task_alloc(block_task_pool *pool) { return take_free(pool, true); }
block_task *block_task_alloc_non_blocking(block_task_pool *pool) { return take_free(pool, false); }
void block_task_initialize(block_task_pool *pool, block_task *task) { reset(pool, task); }

error_code block_task_submit(block_task *task) {
  block_task_pool *pool = task->pool;
  QZ_TRACE(DEBUG_BASE, "Submit: %p %d (%s).", task->data, task->arg, task->name);
  const qz_time now = time_internal_clock();
  task->submitted_time = now;
  if (task->priority >= BLOCK_TASK_PRIORITIES) {
    QZ_LOG_RATELIMIT(&pool->priority_warning, DEBUG_BASE, DEBUG_LEVEL_WARNING, "task: %p %d (%s) invalid priority %d",
                     task->data, task->arg, task->name, static_cast<int>(task->priority));
    task->priority = 0;
  }
  os_cond_obtain(&pool->queue.cond);
  task->submitted = 1;
  error_code error = ts_mqueue_push_locked_i(&pool->queue, static_cast<int>(task->priority), task);
  QZ_ASSERT(error == ERROR_SUCCESS, "ts_mqueue_push(task:%p-%d(%s) pri:%d):%d(%s)", task->data, task->arg, task->name,
            static_cast<int>(task->priority), static_cast<int>(error), debug_error_string(error));
  // One task, one runner: threads that are awake take queued tasks before
  // they sleep, so a second wake-up would find the queue empty.
  block_task_sleeper *runner = pick_runner(pool);
  os_cond_release(&pool->queue.cond);
  wake(runner);
  block_task_load_update_at(&pool->load, 1, 0, now);
  return ERROR_SUCCESS;
}

error_code block_task_issue(block_task_pool *pool, const char *name, block_task_function function, void *data,
                            int arg, uint32_t priority, intptr_t extra) {
  block_task *task = block_task_alloc(pool);
  task->name = name ? name : "Unknown";
  task->function = function;
  task->data = data;
  task->arg = arg;
  task->priority = priority;
  task->extra = extra;
  return block_task_submit(task);
}

void block_task_process_until_complete(block_task_pool *pool, block_task *task) {
  for (;;) {
    os_cond_obtain(&pool->queue.cond);
    bool done = task->complete;
    os_cond_release(&pool->queue.cond);
    if (done) return;
    run_one(pool, &task->complete, task);
  }
}

void block_task_wait_until_complete(block_task_pool *pool, block_task *task) {
  block_task_sleeper self{};
  self.awaited = task;
  os_cond_obtain(&pool->queue.cond);
  while (!task->complete) sleep_on_pool(pool, &self);
  os_cond_release(&pool->queue.cond);
}

void block_task_free(block_task *task) {
  block_task_pool *pool = task->pool;
  task->freed_time = time_internal_clock();
  os_cond_obtain(&pool->free_cond);
  dlist_push_front_i(&pool->free_list, task);
  os_cond_signal(&pool->free_cond);
  os_cond_release(&pool->free_cond);
}

int block_task_get_available(block_task_pool *pool) {
  os_cond_obtain(&pool->free_cond);
  int n = static_cast<int>(dlist_size(&pool->free_list));
  os_cond_release(&pool->free_cond);
  return n;
}

error_code block_task_get_load(block_task_pool *pool, block_task_load_snapshot *snapshot) {
  if (!pool || !snapshot) return ERROR_INVALID_ARGUMENT;
  os_lock_obtain(&pool->load.lock);
  for (int i = 0; i < 3; i++) snapshot->average[i] = pool->load.average[i];
  snapshot->instant = pool->load.instant;
  os_lock_release(&pool->load.lock);
  return ERROR_SUCCESS;
}

void block_task_completion_queue_init(block_task_completion_queue *queue) {
  dlist_init(&queue->tasks);
  os_cond_init(&queue->cond);
}

void block_task_completion_queue_destroy(block_task_completion_queue *queue) { os_cond_destroy(&queue->cond); }

block_task *block_task_collect_completion(block_task_completion_queue *queue, bool block) {
  os_cond_obtain(&queue->cond);
  while (block && dlist_empty(&queue->tasks)) os_cond_wait(&queue->cond);
  auto *task = static_cast<block_task *>(dlist_pop_front(&queue->tasks));
  os_cond_release(&queue->cond);
  return task;
}

// Every product is taken in 64 bits: f * cur alone passes 32 bits as soon
// as one task is counted.
void block_task_load_update_at(block_task_load *load, int queued_delta, int running_delta, qz_time now) {
  static const int shifts[3] = {8, 5, 2};
  os_lock_obtain(&load->lock);
  load->queued += queued_delta;
  load->running += running_delta;
  qz_dur elapsed = now - load->last;
  if (elapsed < 0x100000) {
    os_lock_release(&load->lock);
    return;
  }
  load->last = now;
  int64_t tasks = load->queued + load->running;
  uint64_t cur = static_cast<uint64_t>(tasks > 0 ? tasks : 0) << 16;
  uint64_t previous = load->instant;
  for (int i = 0; i < 3; i++) {
    double x = static_cast<double>(elapsed >> shifts[i]) / 65536.0;
    uint64_t f = static_cast<uint64_t>(std::exp(-x) * 65536.0);
    if (f < 1) f = 1;
    if (f > 65536) f = 65536;
    uint64_t g = 65536 - f;
    uint64_t avg = load->average[i];
    uint64_t v = (f * cur + ((g * g) >> 16) * avg + ((f * g * previous) >> 16)) >> 16;
    load->average[i] = static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v);
  }
  load->instant = static_cast<uint32_t>(cur > UINT32_MAX ? UINT32_MAX : cur);
  os_lock_release(&load->lock);
}
