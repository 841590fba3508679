// The prefork model: one thread per CPU of the set is started and parked at
// initialisation; create hands a function to the parked thread of a CPU and
// join parks it again, so no system thread is made at run time.

#include <sched.h>
#include <unistd.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_thread_internal.h"

namespace qz_thread_detail {
namespace {
// One report per started thread, sent by post_report and counted by prefork_start; a failed
// pinning is reported as well, so the count always works out.
struct startup_report {
  void *link;
  int cpu;   // -1: the thread could not be pinned and has ended
  int slot;
};
static_assert(sizeof(startup_report) == 16);

// Points to a local of prefork_start and is set only while that function collects the reports.
ts_queue *startup_queue;

// Takes a node from the queue's pool, waiting if none is free until prefork_start gives one back
// and signals. The pool's lock covers only the freelist; the node is filled and pushed after its
// release.
void post_report(qz_thread_slot *s, int cpu) {
  ts_queue *q = startup_queue;
  os_cond_obtain(&q->pool_cond);
  startup_report *r;
  while (!(r = static_cast<startup_report *>(freelist_alloc_i(&q->pool)))) os_cond_wait(&q->pool_cond);
  os_cond_release(&q->pool_cond);
  r->cpu = cpu;
  r->slot = static_cast<int>(slot_index(s));
  ts_queue_push_i(q, r);
}

// Body of a parked thread: it pins itself, reports, then serves one function after another. The
// slot state drives it: SLOT_CREATED from prefork_create starts a run, and SLOT_FREE from
// prefork_join ends it.
void *prefork_loop(void *arg) {
  auto *s = static_cast<qz_thread_slot *>(arg);
  long n = slot_index(s);
  my_slot = s;
  debug_set_thread_num(static_cast<int32_t>(n));
  name_this_thread(s->name);
  error_code pinned = qz_cpu_set_my_cpu(s->cpu);
  if (pinned != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_BASE, "Thread %ld can't set CPU %d (error %d), aborting thread.", n, s->cpu,
             static_cast<int>(pinned));
    // Reported all the same, so that initialisation does not wait for ever;
    // the slot stays out of use.
    os_cond_obtain(&s->lock);
    // Any state but SLOT_FREE makes prefork_create turn the slot down.
    set_state(s, SLOT_FINISHED);
    os_cond_release(&s->lock);
    post_report(s, -1);
    return nullptr;
  }
  sched_yield();
  QZ_DEBUG(DEBUG_BASE, "Thread ready: %ld (PT:%lx).", n, static_cast<unsigned long>(pthread_self()));
  post_report(s, s->cpu);

  // The state is tested under the lock before the first wait, so a create that comes right after
  // the report is not missed.
  os_cond_obtain(&s->lock);
  for (;;) {
    while (s->state == SLOT_FREE) os_cond_wait(&s->lock);
    set_state(s, SLOT_RUNNING);
    s->has_exit_point = true;
    // The function runs without the lock; otherwise a joiner could not even begin to wait on the
    // slot.
    os_cond_release(&s->lock);
    name_this_thread(s->name);
    QZ_DEBUG(DEBUG_BASE, "Thread running: %ld (tid:0x%lx) (PT:%lx) %p %p (%s).", n,
             static_cast<unsigned long>(gettid()), static_cast<unsigned long>(pthread_self()),
             reinterpret_cast<void *>(s->function), s->argument, s->name);
    void *result = call_with_exit_point(s);
    QZ_DEBUG(DEBUG_BASE, "Thread finished: %ld (PT:%lx) (%s) = %p.", n, static_cast<unsigned long>(pthread_self()),
             s->name, result);
    // Runs before SLOT_FINISHED is set, so a join returns only after the at-exit handlers are
    // done.
    run_slot_atexit(s);
    os_cond_obtain(&s->lock);
    s->result = result;
    // The thread then waits for the state to leave SLOT_FINISHED, not for SLOT_FREE itself: a join
    // and a new create may both pass before it wakes, and it then goes straight on to the new
    // function.
    set_state(s, SLOT_FINISHED);
    while (s->state == SLOT_FINISHED) os_cond_wait(&s->lock);
    QZ_DEBUG(DEBUG_BASE, "Thread joined: %ld (PT:%lx) (%s).", n, static_cast<unsigned long>(pthread_self()), s->name);
  }
}

// Starts at 1 because slot 0 is the main thread, which takes no functions; its CPU therefore gives
// null unless another slot shares it.
qz_thread_slot *slot_of_cpu(int cpu) {
  for (long i = 1; i < thread_max; i++)
    if (thread_list[i].cpu == cpu) return &thread_list[i];
  return nullptr;
}
}  // namespace

// Starts a thread for each slot but the main one and returns once all that started have reported.
// With thread_max 4, three threads report.
error_code prefork_start(int count) {
  QZ_INFO(DEBUG_BASE, "Thread init for PREFORK: %d threads.", count);
  ts_queue queue;
  size_t bytes = static_cast<size_t>(count) * sizeof(startup_report);
  void *buffer = small_alloc(bytes);
  error_code e = buffer ? ts_queue_init(&queue, buffer, sizeof(startup_report), bytes) : ERROR_OUT_OF_MEMORY;
  QZ_ASSERT(e == ERROR_SUCCESS, "ts_queue_init() failed during thread startup with error %d!", static_cast<int>(e));
  startup_queue = &queue;

  // CPUs are popped from a copy, since prefork_create later draws from cpu_set itself.
  qz_cpu_set free_cpus;
  qz_cpu_set_init(&free_cpus);
  qz_cpu_set_copy(&free_cpus, &cpu_set);
  int started = 0;
  for (long i = 1; i < thread_max; i++) {
    qz_thread_slot *s = &thread_list[i];
    // Set before pthread_create, because the new thread reads both state and cpu.
    s->state = SLOT_FREE;
    s->cpu = qz_cpu_set_pop(&free_cpus);
    int rc = pthread_create(&s->pthread, nullptr, prefork_loop, s);
    if (rc != 0) {
      QZ_ERROR(DEBUG_BASE, "Call to qz_internal_thread_create() failed in preforking (%d).", rc);
      // No thread will ever serve this slot.
      s->state = SLOT_FINISHED;
      continue;
    }
    started++;
  }
  // Threads inherit the affinity of their creator, so pinning the main thread earlier would start
  // the others on its CPU.
  qz_cpu_set_my_cpu(thread_list[0].cpu);

  // Only threads that were actually started report.
  for (int left = started; left > 0;) {
    auto *r = static_cast<startup_report *>(ts_queue_pop(&queue));
    if (!r) {
      sched_yield();
      continue;
    }
    left--;
    QZ_DEBUG(DEBUG_BASE, "Thread %d on CPU %d has started up, %d left", r->slot, r->cpu, left);
    // Returns the node to the pool and wakes a thread that may be waiting for one in post_report.
    os_cond_obtain(&queue.pool_cond);
    freelist_free_i(&queue.pool, r);
    os_cond_signal(&queue.pool_cond);
    os_cond_release(&queue.pool_cond);
  }
  startup_queue = nullptr;
  ts_queue_destroy(&queue);
  small_free(buffer);
  QZ_DEBUG(DEBUG_BASE, "Thread ready: %d (PT:%lx) (is main).", 0, static_cast<unsigned long>(pthread_self()));
  return ERROR_SUCCESS;
}

// With cpu -1 a CPU is popped from cpu_set; a CPU named by the caller is not taken from the set.
// return_cpu records which case it was, so that prefork_join puts back only what was popped here.
error_code prefork_create(qz_thread *thread, qz_thread_function function, void *argument, const char *name,
                          int cpu) {
  bool taken = cpu == -1;
  qz_thread_slot *s;
  if (taken) {
    cpu = qz_cpu_set_pop(&cpu_set);
    s = cpu >= 0 ? slot_of_cpu(cpu) : nullptr;
    if (s) os_cond_obtain(&s->lock);
    if (!s || s->state != SLOT_FREE) {
      if (s) os_cond_release(&s->lock);
      // A popped CPU goes back on failure, or it would be lost to later creates.
      if (cpu >= 0) qz_cpu_set_set(&cpu_set, cpu, true);
      QZ_ERROR(DEBUG_BASE, "Thread state inconsistent in prefork?");
      return ERROR_UNKNOWN;
    }
  } else {
    s = slot_of_cpu(cpu);
    if (!s) return ERROR_INVALID_ARGUMENT;
    os_cond_obtain(&s->lock);
    if (s->state != SLOT_FREE) {
      QZ_ERROR(DEBUG_BASE, "Tried to create new thread on CPU %d, but thread %ld already there in state %d.", cpu,
               slot_index(s), s->state);
      os_cond_release(&s->lock);
      return ERROR_IN_USE;
    }
  }
  long n = slot_index(s);
  s->function = function;
  s->argument = argument;
  s->result = nullptr;
  copy_name(s, name);
  s->return_cpu = taken;
  s->ignored = false;
  QZ_INFO(DEBUG_BASE, "Thread create: %ld (PT:%lx) %p %p (%s) on %d.", n, static_cast<unsigned long>(s->pthread),
          reinterpret_cast<void *>(function), argument, s->name, cpu);
  // Comes after the other fields are filled in, as this state tells the parked thread to run; the
  // lock held throughout keeps it from seeing half of them.
  set_state(s, SLOT_CREATED);
  *thread = n;
  os_cond_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code prefork_join(qz_thread thread, void **result) {
  // The unsigned comparison also rejects negative handles: -1 becomes the largest unsigned long.
  if (static_cast<unsigned long>(thread) >= static_cast<unsigned long>(thread_max)) return ERROR_NOT_FOUND;
  long self = my_slot ? slot_index(my_slot) : -1;
  // A thread waiting for its own end would never wake. A caller without a slot has self -1, which
  // the range check has already ruled out for thread.
  if (thread == self) {
    QZ_ERROR(DEBUG_BASE, "Thread %ld tried to join itself!", thread);
    return ERROR_INVALID_ARGUMENT;
  }
  QZ_DEBUG(DEBUG_BASE, "Thread %ld wants to join thread %ld...", self, thread);
  qz_thread_slot *s = &thread_list[thread];
  os_cond_obtain(&s->lock);
  error_code e = ERROR_SUCCESS;
  if (s->state == SLOT_FREE) {
    QZ_ERROR(DEBUG_BASE, "Tried to join with thread %ld which is free.", thread);
    e = ERROR_NOT_FOUND;
  } else {
    while (s->state == SLOT_CREATED || s->state == SLOT_RUNNING) os_cond_wait(&s->lock);
    // Another joiner may have been faster: it leaves the slot free with a null function, and this
    // call then reports ERROR_NOT_FOUND.
    if (s->state == SLOT_FINISHED && s->function) {
      QZ_INFO(DEBUG_BASE, "Thread join: %ld (PT:%lx) (%s) = %p.", thread, static_cast<unsigned long>(s->pthread),
              s->name, s->result);
      if (result) *result = s->result;
      // The CPU goes back before anyone can see the slot free.
      if (s->return_cpu) qz_cpu_set_set(&cpu_set, s->cpu, true);
      s->function = nullptr;
      // The broadcast lets the parked thread leave its wait and makes the slot available to
      // prefork_create.
      set_state(s, SLOT_FREE);
    } else {
      QZ_ERROR(DEBUG_BASE, "Tried to join with thread %ld in state %d.", thread, s->state);
      e = ERROR_NOT_FOUND;
    }
  }
  os_cond_release(&s->lock);
  return e;
}
}  // namespace qz_thread_detail
