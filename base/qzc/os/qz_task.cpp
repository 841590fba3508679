/*
 * Runs cooperative tasks by swapping ucontext stacks on a fixed array of threads, each of which
 * finds its own state through one pthread key. Spawns from elsewhere travel as requests through a
 * thread's queue to task0, the thread's main loop, which turns them into tasks; a spawn from a
 * task goes straight onto its thread's run list. Once a thread runs, only it touches its lists and
 * task pool, so these take no lock. An exiting task still stands on its own stack, so task0 frees
 * it later. qz_task_init comes first, and qz_task_fini stops and joins the threads.
 */
#include "base/qzc/os/qz_task.h"

#include <pthread.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/freelist.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// The sanitizer's frames are several times larger than plain ones, so task
// stacks get room to match in that build.
constexpr size_t TASK_STACK_SIZE = 256 * 1024;
#else
// The stack is an array inside qz_task, so this size counts once per pool slot: 16 tasks of 32 KiB
// make 512 KiB per thread.
constexpr size_t TASK_STACK_SIZE = 32 * 1024;
#endif

namespace {
// At 48 bytes a request this holds at most 15 waiting spawns per thread; beyond that push_request
// fails or waits.
constexpr size_t SPAWN_QUEUE_BYTES = 720;
constexpr size_t MAILBOX_BYTES = 2048;
// A request carrying both values orders the thread to stop. The main loop compares them and never
// calls the function value.
constexpr intptr_t STOP_FUNCTION = 0xDEAD;
constexpr intptr_t STOP_ARGUMENT = 0xCAFE;

// Lives on the stack of a blocking spawner, with flag guarded by cond. The spawner may not return
// while a request or task can still signal it.
struct wakeup {
  os_cond cond;
  bool flag;
};

struct subscription {
  msg_bus *bus;
  msg_bus_subscriber subscriber;
};

// link must stay the first member, because the list calls take and return a qz_task as if it were
// the node. A task must not move once its context is made, since the context points into stack.
struct qz_task {
  dlist_node link;
  qz_task_function function;
  void *argument;
  const char *name;
  wakeup *spawner;  // blocking spawns only
  alignas(16) uint8_t stack[TASK_STACK_SIZE];
  ucontext_t context;
  msg_bus_mailbox mailbox;
  alignas(8) uint8_t mailbox_memory[MAILBOX_BYTES];
  subscription subscriptions[QZ_TASK_MAX_SUBSCRIPTIONS];
  int subscription_count;
  // Once set, spawner must not be used again: the wakeup it points to may have gone with the
  // spawner's stack frame.
  bool ready_signalled;
};

struct spawn_request {
  void *link;
  qz_task_function function;
  void *argument;
  const char *name;
  wakeup *spawner;
  void *reserved;
};
static_assert(sizeof(spawn_request) == 48);

struct qz_task_thread {
  int index;
  char name[64];
  qz_thread thread;
  bool started;
  dlist run_list;
  dlist dead;
  // Changed just before each switch, so the task being resumed finds itself here.
  qz_task *current;
  // Counts the tasks on run_list, task0 included. A value of 1 means nothing else can run, so
  // task0 may block on the queue.
  int live;
  uint64_t switches;
  ts_queue spawn_queue;
  alignas(8) uint8_t spawn_memory[SPAWN_QUEUE_BYTES];
  freelist task_pool;
  qz_task tasks[QZ_TASKS_PER_THREAD];
};

qz_task_thread *task_threads;
int task_thread_count;
pthread_key_t task_key;

QZ_INITDATA_PRIO(qz_task_key_create, QZ_INITDATA_PRIORITY_DEFAULT) { pthread_key_create(&task_key, nullptr); }

// Null on threads that are not task threads; the public calls use this to choose their fallback or
// refuse.
qz_task_thread *me() { return static_cast<qz_task_thread *>(pthread_getspecific(task_key)); }

// ---- switching; the sanitizer is told about every change of stack.

#if defined(__SANITIZE_ADDRESS__)
void switch_to(qz_task *from, qz_task *to, bool from_dies) {
  void *fake = nullptr;
  const void *bottom = to->stack;
  size_t size = sizeof to->stack;
  if (to->function == nullptr) {  // task0 runs on the thread's own stack
    bottom = nullptr;
    size = 0;
  }
  // A null save slot tells the sanitizer that the old stack is finished and its fake frames can
  // go; otherwise they are kept for the return to this task.
  __sanitizer_start_switch_fiber(from_dies ? nullptr : &fake, bottom, size);
  if (from_dies) setcontext(&to->context);
  else swapcontext(&from->context, &to->context);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
}
#else
// swapcontext comes back only when a later switch resumes from. A dying task is not saved, as
// nothing may resume it.
void switch_to(qz_task *from, qz_task *to, bool from_dies) {
  if (from_dies) setcontext(&to->context);
  else swapcontext(&from->context, &to->context);
}
#endif

// Wraps at the end of the list: with task0, A, B the successor of B is task0. A task alone on the
// list gets itself.
qz_task *next_of(qz_task_thread *t, qz_task *task) {
  auto *next = task ? static_cast<qz_task *>(dlist_next_i(task)) : nullptr;
  return next ? next : static_cast<qz_task *>(dlist_head(&t->run_list));
}

void yield_on(qz_task_thread *t) {
  qz_task *from = t->current;
  qz_task *to = next_of(t, from);
  if (!to || to == from) return;
  // current must change before the switch, because task_entry reads it on the new stack to learn
  // which task it is.
  t->current = to;
  t->switches++;
  switch_to(from, to, false);
#if defined(__SANITIZE_ADDRESS__)
  // Back on this task's stack.
#endif
}

void unsubscribe_all(qz_task *task) {
  for (int i = 0; i < task->subscription_count; i++)
    msg_bus_unsubscribe(task->subscriptions[i].bus, &task->subscriptions[i].subscriber);
  task->subscription_count = 0;
}

// Takes a slot from the thread's fixed pool and resets the fields a previous user may have left.
// The new task goes right behind the running one, so it is next in turn: task0 spawning A and then
// B gives the order task0, B, A.
qz_task *allocate_task(qz_task_thread *t) {
  auto *task = static_cast<qz_task *>(freelist_alloc_i(&t->task_pool));
  if (!task) {
    QZ_ERROR(DEBUG_BASE, "Failed to allocate a task on `%s'!", t->name);
    return nullptr;
  }
  if (msg_bus_mailbox_sync_init(&task->mailbox, task->mailbox_memory, sizeof task->mailbox_memory,
                                MSG_BUS_DROP_OLDEST) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_BASE, "Failed to initialize task mailbox!");
    freelist_free_i(&t->task_pool, task);
    return nullptr;
  }
  task->spawner = nullptr;
  task->ready_signalled = false;
  task->subscription_count = 0;
  // Stays null for task0 alone; spawn_local fills it in for the others.
  task->function = nullptr;
  task->link.next = task->link.prev = nullptr;
  if (t->current) dlist_insert_after_i(&t->run_list, t->current, task);
  else dlist_push_back_i(&t->run_list, task);
  t->live++;
  QZ_DEBUG(DEBUG_BASE, "Allocated task %p on `%s'.", static_cast<void *>(task), t->name);
  return task;
}

// The caller must have taken the task off its list first, and must not be running on its stack.
void release_task(qz_task_thread *t, qz_task *task) {
  msg_bus_mailbox_sync_destroy(&task->mailbox);
  freelist_free_i(&t->task_pool, task);
}

// makecontext passes only int arguments, so the task is found through the thread instead. A task
// function that simply returns ends up in qz_task_exit; returning from here would end the whole
// thread, as uc_link is null.
void task_entry() {
  qz_task_thread *t = me();
  qz_task *task = t->current;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  qz_task_exit(task->function(task->argument));
}

// Must run on t's own thread, as it changes the run list without a lock. It only prepares the
// context; the function first runs when the spawner yields.
error_code spawn_local(qz_task_thread *t, qz_task_function function, void *argument, const char *name,
                       wakeup *spawner) {
  qz_task *task = allocate_task(t);
  if (!task) return ERROR_OUT_OF_MEMORY;
  task->function = function;
  task->argument = argument;
  // Only the pointer is kept, so the string must outlive the task.
  task->name = name;
  task->spawner = spawner;
  if (getcontext(&task->context) != 0) {
    QZ_ERROR(DEBUG_BASE, "getcontext() failed: %s!", strerror(errno));
    dlist_remove_i(&t->run_list, task);
    t->live--;
    release_task(t, task);
    return ERROR_UNKNOWN;
  }
  // makecontext requires a context filled by getcontext with its stack already set, so these steps
  // cannot be reordered.
  task->context.uc_stack.ss_sp = task->stack;
  task->context.uc_stack.ss_size = sizeof task->stack;
  task->context.uc_link = nullptr;
  makecontext(&task->context, task_entry, 0);
  QZ_INFO(DEBUG_BASE, "Task spawn (%s).", name ? name : "(null)");
  return ERROR_SUCCESS;
}

void *task_thread_main(void *argument) {
  auto *t = static_cast<qz_task_thread *>(argument);
  qz_task *task0 = allocate_task(t);
  if (!task0) return nullptr;
  task0->name = "task0";
  t->current = task0;
  if (pthread_setspecific(task_key, t) != 0) {
    QZ_ERROR(DEBUG_BASE, "Failed to set TLS key!");
    return nullptr;
  }
  QZ_DEBUG(DEBUG_BASE, "`%s': task0 = %p.", t->name, static_cast<void *>(task0));
  for (;;) {
    // Blocking stops the entire thread, so it is done only when task0 is alone. With other tasks
    // alive the queue is just polled once per round.
    auto *req = static_cast<spawn_request *>(t->live == 1 ? ts_queue_pop_blocking(&t->spawn_queue)
                                                          : ts_queue_pop(&t->spawn_queue));
    if (req) {
      bool stop = reinterpret_cast<intptr_t>(req->function) == STOP_FUNCTION &&
                  reinterpret_cast<intptr_t>(req->argument) == STOP_ARGUMENT;
      if (!stop && spawn_local(t, req->function, req->argument, req->name, req->spawner) != ERROR_SUCCESS)
        QZ_ERROR(DEBUG_BASE, "Failed to spawn task `%s' on `%s'!", req->name ? req->name : "(null)", t->name);
      // The item goes back under the pool's lock, and the signal wakes a push_request that is
      // waiting for room. req may not be read after this, which is why stop was worked out
      // earlier.
      os_cond_obtain(&t->spawn_queue.pool_cond);
      freelist_free_i(&t->spawn_queue.pool, req);
      os_cond_signal(&t->spawn_queue.pool_cond);
      os_cond_release(&t->spawn_queue.pool_cond);
      if (stop) break;
    }
    while (auto *dead = static_cast<qz_task *>(dlist_pop_front(&t->dead))) release_task(t, dead);
    // The other tasks each get their turn before control returns here, as task0 sits on the same
    // list.
    yield_on(t);
  }
  // Tasks still listed at a stop are abandoned where they last yielded: their functions do not
  // finish and destructors on their stacks do not run. Subscriptions go first, for all tasks, so
  // that no bus still refers to a mailbox when it is destroyed.
  for (qz_task *task = static_cast<qz_task *>(dlist_head(&t->run_list)); task;
       task = static_cast<qz_task *>(dlist_next_i(task)))
    unsubscribe_all(task);
  while (auto *task = static_cast<qz_task *>(dlist_pop_front(&t->run_list))) release_task(t, task);
  while (auto *dead = static_cast<qz_task *>(dlist_pop_front(&t->dead))) release_task(t, dead);
  pthread_setspecific(task_key, nullptr);
  return nullptr;
}

// May be called from any thread. Success means only that the request is queued; the task itself is
// made later by task0.
error_code push_request(qz_task_thread *t, qz_task_function function, void *argument, const char *name,
                        wakeup *spawner, bool wait_for_room) {
  QZ_TRACE(DEBUG_BASE, "Attempting to allocate an item for task `%s' on `%s'.", name ? name : "(null)", t->name);
  os_cond_obtain(&t->spawn_queue.pool_cond);
  auto *req = static_cast<spawn_request *>(freelist_alloc_i(&t->spawn_queue.pool));
  // The allocation is retried after each wakeup, because another waiter may have taken the freed
  // item.
  while (!req && wait_for_room) {
    os_cond_wait(&t->spawn_queue.pool_cond);
    req = static_cast<spawn_request *>(freelist_alloc_i(&t->spawn_queue.pool));
  }
  os_cond_release(&t->spawn_queue.pool_cond);
  if (!req) {
    QZ_ERROR(DEBUG_BASE, "Failed to allocate an item for task `%s' on `%s'!", name ? name : "(null)", t->name);
    return ERROR_OUT_OF_MEMORY;
  }
  req->function = function;
  req->argument = argument;
  req->name = name;
  req->spawner = spawner;
  QZ_TRACE(DEBUG_BASE, "Pushing a request for task `%s' onto spawn queue of `%s'.", name ? name : "(null)", t->name);
  ts_queue_push_i(&t->spawn_queue, req);
  return ERROR_SUCCESS;
}

// The flag is set and signalled under the same lock, so seeing it true means qz_task_ready is
// already past its signal.
bool wakeup_seen(wakeup *w) {
  os_cond_obtain(&w->cond);
  bool seen = w->flag;
  os_cond_release(&w->cond);
  return seen;
}
}  // namespace

error_code qz_task_init(int n) {
  if (n < 1) return ERROR_INVALID_ARGUMENT;
  size_t bytes = static_cast<size_t>(n) * sizeof(qz_task_thread);
  QZ_INFO(DEBUG_BASE, "Allocating %lu bytes for %d threads.", static_cast<unsigned long>(bytes), n);
  auto *threads = static_cast<qz_task_thread *>(small_alloc_aligned(64, bytes));
  if (!threads) {
    QZ_ERROR(DEBUG_BASE, "Failed to allocate memory for tasking threads!");
    return ERROR_OUT_OF_MEMORY;
  }
  // The zeros matter: started, live, switches and current are not set anywhere else before the
  // thread uses them.
  memset(static_cast<void *>(threads), 0, bytes);
  task_threads = threads;
  task_thread_count = 0;
  for (int i = 0; i < n; i++) {
    qz_task_thread *t = &threads[i];
    t->index = i;
    snprintf(t->name, sizeof t->name, "Task Thread %d", i);
    dlist_init(&t->run_list);
    dlist_init(&t->dead);
    freelist_init_i(&t->task_pool, t->tasks, sizeof(qz_task), alignof(qz_task), sizeof t->tasks);
    error_code e = ts_queue_init(&t->spawn_queue, t->spawn_memory, sizeof(spawn_request), sizeof t->spawn_memory);
    if (e != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_BASE, "Failed to initialize spawn queue for `%s'!", t->name);
      qz_task_fini();
      return e;
    }
    // Raised before the thread is created, so a task on it can already name this index. If
    // creation fails it drops back to i, and qz_task_fini then handles only the threads before
    // this one.
    task_thread_count = i + 1;
    e = qz_thread_create(&t->thread, task_thread_main, t, t->name, -1);
    if (e != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_BASE, "Failed to create `%s'!", t->name);
      ts_queue_destroy(&t->spawn_queue);
      task_thread_count = i;
      qz_task_fini();
      return e;
    }
    t->started = true;
  }
  return ERROR_SUCCESS;
}

// Must be called from outside the task threads, since a thread cannot join itself. Each queue is
// destroyed, and each switch count read, only after its thread has ended. Returns 0 if nothing was
// initialized.
uint64_t qz_task_fini() {
  uint64_t switches = 0;
  if (!task_threads) return 0;
  for (int i = 0; i < task_thread_count; i++) {
    qz_task_thread *t = &task_threads[i];
    if (!t->started) continue;
    // Waits for room where an ordinary spawn would fail, since a lost stop request would leave the
    // join below waiting forever.
    if (push_request(t, reinterpret_cast<qz_task_function>(STOP_FUNCTION), reinterpret_cast<void *>(STOP_ARGUMENT),
                     "stop", nullptr, true) != ERROR_SUCCESS)
      QZ_ERROR(DEBUG_BASE, "Failed to stop `%s'!", t->name);
    if (qz_thread_join(t->thread, nullptr) != ERROR_SUCCESS) QZ_ERROR(DEBUG_BASE, "Failed to join `%s'!", t->name);
    switches += t->switches;
    ts_queue_destroy(&t->spawn_queue);
  }
  small_free(task_threads);
  task_threads = nullptr;
  task_thread_count = 0;
  return switches;
}

bool qz_is_task() { return me() != nullptr; }

const char *qz_task_name() {
  qz_task_thread *t = me();
  return t && t->current ? t->current->name : nullptr;
}

error_code qz_task_spawn(qz_task_function function, void *argument, const char *name) {
  qz_task_thread *t = me();
  if (!t) return ERROR_UNKNOWN;
  return spawn_local(t, function, argument, name, nullptr);
}

error_code qz_task_spawn_remote(qz_task_function function, void *argument, const char *name, int thread_index) {
  if (thread_index < 0 || thread_index >= task_thread_count) {
    QZ_ERROR(DEBUG_BASE, "Invalid task thread specified for '%s': %d not in range [0,%d]", name ? name : "(null)",
             thread_index, task_thread_count - 1);
    return ERROR_INVALID_ARGUMENT;
  }
  return push_request(&task_threads[thread_index], function, argument, name, nullptr, false);
}

error_code qz_task_spawn_remote_blocking(qz_task_function function, void *argument, const char *name,
                                         int thread_index) {
  // The non-blocking call is reused here for its range check, which logs the error and returns the
  // code.
  if (thread_index < 0 || thread_index >= task_thread_count) return qz_task_spawn_remote(function, argument, name, thread_index);
  // The new task gets a pointer to this local, so after a successful push the function stays until
  // qz_task_ready sets the flag. The spawned task must therefore call it.
  wakeup w;
  os_cond_init(&w.cond);
  w.flag = false;
  error_code e = push_request(&task_threads[thread_index], function, argument, name, &w, false);
  if (e == ERROR_SUCCESS) {
    // A task waits by yielding: blocking would halt its whole thread, including the new task if
    // that was sent to the same thread.
    if (qz_is_task()) {
      while (!wakeup_seen(&w)) qz_task_yield();
    } else {
      os_cond_obtain(&w.cond);
      while (!w.flag) os_cond_wait(&w.cond);
      os_cond_release(&w.cond);
    }
  }
  os_cond_destroy(&w.cond);
  return e;
}

void qz_task_ready() {
  qz_task_thread *t = me();
  if (!t) return;
  qz_task *task = t->current;
  if (!task->spawner || task->ready_signalled) return;
  // Marked before the wakeup is signalled, so a second call returns early instead of touching a
  // wakeup that may be gone.
  task->ready_signalled = true;
  wakeup *w = task->spawner;
  os_cond_obtain(&w->cond);
  w->flag = true;
  os_cond_signal(&w->cond);
  os_cond_release(&w->cond);
}

void qz_task_yield() {
  if (qz_task_thread *t = me()) yield_on(t);
}

void qz_task_exit(void *result) {
  qz_task_thread *t = me();
  QZ_ASSERT(t, "qz_task_exit() outside a task thread");
  qz_task *task = t->current;
  QZ_TRACE(DEBUG_BASE, "Task %p exiting (%p).", static_cast<void *>(task), result);
  unsubscribe_all(task);
  // The successor is looked up while the task is still linked, as its link leads there. task0
  // stays on the list, so there is always another task to switch to.
  qz_task *next = next_of(t, task);
  dlist_remove_i(&t->run_list, task);
  dlist_push_back_i(&t->dead, task);
  t->live--;
  t->current = next;
  t->switches++;
  switch_to(task, next, true);
  __builtin_unreachable();
}

// Inside a task this polls the clock between turns, so it lasts at least ticks and longer if other
// tasks are slow to yield.
void qz_task_sleep(qz_dur ticks) {
  qz_task_thread *t = me();
  if (!t) {
    time_sleep(ticks);
    return;
  }
  qz_time until = time_internal_clock() + ticks;
  while (time_internal_clock() < until) yield_on(t);
}

// A task retries once per turn instead of blocking, since the lock's holder may be another task on
// this same thread.
error_code qz_task_lock_obtain(os_lock *lock) {
  qz_task_thread *t = me();
  if (!t) return os_lock_obtain(lock);
  error_code e;
  while ((e = os_lock_try(lock)) != ERROR_SUCCESS) yield_on(t);
  return e;
}

// In a task this gives up the lock for a single round and takes it again, whether or not a signal
// came. Callers must recheck their condition in a loop.
error_code qz_task_cond_wait(os_cond *cond) {
  qz_task_thread *t = me();
  if (!t) return os_cond_wait(cond);
  error_code e = os_cond_release(cond);
  if (e != ERROR_SUCCESS) return e;
  yield_on(t);
  return os_cond_obtain(cond);
}

error_code qz_task_subscribe_mailbox(msg_bus *bus, const uint32_t *types, int count) {
  qz_task_thread *t = me();
  if (!t) return ERROR_INVALID_ARGUMENT;
  qz_task *task = t->current;
  // Checked for the whole batch before anything is added: with 30 held, asking for 3 fails and
  // leaves the 30 as they were.
  if (count < 0 || task->subscription_count + count > QZ_TASK_MAX_SUBSCRIPTIONS) return ERROR_INSUFFICIENT_RESOURCES;
  for (int i = 0; i < count; i++) {
    subscription *s = &task->subscriptions[task->subscription_count];
    if (msg_bus_subscribe_mailbox(bus, types[i], &task->mailbox, &s->subscriber) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_BASE, "Failed to subscribe to message type %s on bus %p!", msg_bus_event_type_str(types[i]),
               static_cast<void *>(bus));
      return ERROR_UNKNOWN;
    }
    s->bus = bus;
    // Counted only after success, so if a later type fails, the earlier ones stay subscribed and
    // unsubscribe_all still removes them.
    task->subscription_count++;
  }
  return ERROR_SUCCESS;
}

error_code qz_task_mailbox_poll(msg_bus_event *event) {
  qz_task_thread *t = me();
  if (!t) return ERROR_INVALID_ARGUMENT;
  return msg_bus_mailbox_poll(&t->current->mailbox, event);
}
