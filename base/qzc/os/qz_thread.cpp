/*
 * Creates, joins, names, pins and ends threads under the model chosen by qz_thread_init_ext(),
 * which has to run before any slot table exists. In the raw model, calls go nearly straight to
 * POSIX threads. In the demand model each thread owns a slot that moves from created to running to
 * finished, and back to free once joined; the slot's condition lock guards those moves and wakes
 * the waiters. CPUs are drawn from a shared set at creation and handed back when the thread ends.
 * Prefork creation and joining are passed on to functions of their own.
 */
#include "base/qzc/os/qz_thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_thread_fault.h"
#include "base/qzc/os/qz_thread_internal.h"
#include "base/qzc/sync/os_lock.h"

using namespace qz_thread_detail;

namespace qz_thread_detail {
qz_thread_type_t threading_type = QZ_THREAD_TYPE_RAW;
qz_thread_slot *thread_list;
long thread_max;
qz_cpu_set cpu_set;
// Stays null in the raw model and in threads that were not started through the slot table, so
// users of it test for null first.
thread_local qz_thread_slot *my_slot;

// The platform refuses names over 15 bytes, so the tail is cut.
void name_this_thread(const char *name) {
  char short_name[16];
  strncpy(short_name, name, sizeof short_name - 1);
  // strncpy writes no terminator when the name fills the space, so it is set by hand.
  short_name[sizeof short_name - 1] = '\0';
  pthread_setname_np(pthread_self(), short_name);
}

// A null name is stored as an empty string, so later logging can print the field without a test.
void copy_name(qz_thread_slot *s, const char *name) {
  strncpy(s->name, name ? name : "", sizeof s->name - 1);
  s->name[sizeof s->name - 1] = '\0';
}

void run_atexit_list(atexit_record *r) {
  while (r) {
    // Read before the call, because the record is freed before the loop moves on.
    atexit_record *next = r->next;
    r->function(r->argument);
    small_free(r);
    r = next;
  }
}

// Call with the slot's lock held. It broadcasts because waiters on one slot can want different
// things: lock_live_slot() waits for the created state to pass, a joiner for the finished state.
void set_state(qz_thread_slot *s, int state) {
  s->state = state;
  os_cond_broadcast(&s->lock);
}

// Gives one result for both ways out: a plain return, or qz_thread_exit() throwing from any depth
// below.
void *call_with_exit_point(qz_thread_slot *s) {
  try {
    return s->function(s->argument);
  } catch (const thread_exit_unwind &e) {
    return e.result;
  }
}

// Detaches the list under the lock but runs it unlocked, since a callback that calls
// qz_thread_atexit() takes the same lock. The exit point is cleared first because the catch in
// call_with_exit_point() has already been left, and a throw from a callback would find no handler
// there.
void run_slot_atexit(qz_thread_slot *s) {
  os_cond_obtain(&s->lock);
  atexit_record *list = s->at_exit;
  s->at_exit = nullptr;
  s->has_exit_point = false;
  os_cond_release(&s->lock);
  run_atexit_list(list);
}
}  // namespace qz_thread_detail

namespace {
qz_cpu_set cpu_set_on_init;
pthread_once_t raw_key_once = PTHREAD_ONCE_INIT;
pthread_key_t raw_atexit_key;

// In the raw model the thread's list hangs on a POSIX key, and the key's destructor runs it when
// the thread ends.
void raw_key_destructor(void *list) { run_atexit_list(static_cast<atexit_record *>(list)); }
void raw_key_create() { pthread_key_create(&raw_atexit_key, raw_key_destructor); }

error_code map_posix(int rc) {
  switch (rc) {
    case 0: return ERROR_SUCCESS;
    case EPERM: return ERROR_NOT_ALLOWED;
    case ESRCH: return ERROR_NOT_FOUND;
    case EINVAL: return ERROR_INVALID_ARGUMENT;
    default: return ERROR_UNKNOWN;
  }
}


// Ends a slot thread: its CPU goes back first, so whoever sees the slot
// finished also sees the CPU free.
void finish(qz_thread_slot *s, void *result) {
  os_cond_obtain(&s->lock);
  // Only a CPU popped from the set goes back. One named by the caller was never taken out, so
  // returning it would add a CPU to the set that was not borrowed.
  if (s->return_cpu) qz_cpu_set_set(&cpu_set, s->cpu, true);
  s->result = result;
  set_state(s, SLOT_FINISHED);
  os_cond_release(&s->lock);
}

// Body of each demand thread: records its identity, pins itself to its CPU, runs the caller's
// function, then the exit callbacks, and finally marks the slot finished. The POSIX result is
// always null; the real one travels in the slot.
void *demand_start(void *arg) {
  qz_thread_slot *s = static_cast<qz_thread_slot *>(arg);
  long n = slot_index(s);
  os_cond_obtain(&s->lock);  // the creator holds it until the slot is complete
  s->pthread = pthread_self();
  s->thread_port = static_cast<uint32_t>(gettid());
  os_cond_release(&s->lock);
  my_slot = s;
  debug_set_thread_num(static_cast<int32_t>(n));
  name_this_thread(s->name);
  // Pinning happens before the caller's function, so on failure that function never runs and a
  // joiner receives a null result.
  if (qz_cpu_set_my_cpu(s->cpu) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_BASE, "Thread %ld can't set CPU %d, aborting thread.", n, s->cpu);
    // Marked finished so that a joiner does not wait for ever.
    finish(s, nullptr);
    return nullptr;
  }
  os_cond_obtain(&s->lock);
  // Leaving the created state wakes callers in lock_live_slot(), who can now rely on the pthread
  // and kernel id stored above.
  set_state(s, SLOT_RUNNING);
  // True only while call_with_exit_point() can catch; qz_thread_exit() reads it to choose between
  // throwing and ending the thread directly.
  s->has_exit_point = true;
  os_cond_release(&s->lock);
  QZ_DEBUG(DEBUG_BASE, "Thread running: %ld (tid:0x%lx) (PT:%lx) %p %p (%s).", n,
           static_cast<unsigned long>(s->thread_port), static_cast<unsigned long>(s->pthread),
           reinterpret_cast<void *>(s->function), s->argument, s->name);
  void *result = call_with_exit_point(s);
  QZ_DEBUG(DEBUG_BASE, "Thread exited: %ld (PT:%lx) (%s) = %p.", n, static_cast<unsigned long>(s->pthread),
           s->name, result);
  // Runs before finish(), so a successful join also means that the exit callbacks are done.
  run_slot_atexit(s);
  finish(s, result);
  return nullptr;
}

// The slot of a handle, locked and past state 1, or null (free or invalid).
qz_thread_slot *lock_live_slot(qz_thread thread) {
  // The unsigned comparison also rejects negative handles: -1 turns into the largest value and
  // fails the same test.
  if (static_cast<unsigned long>(thread) >= static_cast<unsigned long>(thread_max)) return nullptr;
  qz_thread_slot *s = &thread_list[thread];
  // Kept on success, so the caller must release the slot's lock after use; on a null return it is
  // already released.
  os_cond_obtain(&s->lock);
  while (s->state == SLOT_CREATED) os_cond_wait(&s->lock);
  if (s->state == SLOT_FREE) {
    os_cond_release(&s->lock);
    return nullptr;
  }
  return s;
}

// In the raw model the handle is itself the POSIX thread and is not checked. Otherwise this may
// wait until a new thread has got past its start-up.
error_code pthread_of(qz_thread thread, pthread_t *out) {
  if (threading_type == QZ_THREAD_TYPE_RAW) {
    *out = static_cast<pthread_t>(thread);
    return ERROR_SUCCESS;
  }
  qz_thread_slot *s = lock_live_slot(thread);
  if (!s) return ERROR_NOT_FOUND;
  *out = s->pthread;
  os_cond_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code demand_create(qz_thread *thread, qz_thread_function function, void *argument, const char *name,
                         int cpu) {
  // Remembers whether the CPU came out of the set, which decides if the failure paths and finish()
  // put it back. An explicit CPU is only checked for range.
  bool taken = cpu == -1;
  if (taken) {
    cpu = qz_cpu_set_pop(&cpu_set);
    if (cpu < 0) {
      QZ_ERROR(DEBUG_BASE, "CPU set exceeded, cannot create more threads.");
      return ERROR_INSUFFICIENT_RESOURCES;
    }
  } else if (cpu < 0 || cpu >= QZ_CPU_SET_MAX) {
    QZ_ERROR(DEBUG_BASE, "Tried to create thread on invalid CPU %d.", cpu);
    return ERROR_INVALID_ARGUMENT;
  }
  qz_thread_slot *s = nullptr;
  // Leaves the loop with the chosen slot still locked, so no other creator can claim it. Slot 0
  // belongs to the initialising thread, so a table of four has room for three created threads at
  // once.
  for (long i = 0; i < thread_max && !s; i++) {
    os_cond_obtain(&thread_list[i].lock);
    if (thread_list[i].state == SLOT_FREE) s = &thread_list[i];
    else os_cond_release(&thread_list[i].lock);
  }
  if (!s) {
    QZ_ERROR(DEBUG_BASE, "Thread limit exceeded, cannot create more.");
    // Without this, each refused creation would shrink the CPU set by one.
    if (taken) qz_cpu_set_set(&cpu_set, cpu, true);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  long n = slot_index(s);
  s->function = function;
  s->argument = argument;
  s->cpu = cpu;
  s->result = nullptr;
  copy_name(s, name);
  s->return_cpu = taken;
  s->ignored = false;
  QZ_INFO(DEBUG_BASE, "Thread create: %ld (PT:demand) %p %p (%s) on %d.", n, reinterpret_cast<void *>(function),
          argument, s->name, cpu);
  // Set without a broadcast, as nobody waits on a free slot. The lock stays held across
  // pthread_create(), so the new thread stops at its first step until the slot and the handle are
  // filled in.
  s->state = SLOT_CREATED;
  int rc = pthread_create(&s->pthread, nullptr, demand_start, s);
  if (rc != 0) {
    QZ_ERROR(DEBUG_BASE, "Call to qz_internal_thread_create() failed in demand (%d).", rc);
    // Undoes the claim: the slot is free again before its lock is released, and a popped CPU
    // returns to the set.
    set_state(s, SLOT_FREE);
    os_cond_release(&s->lock);
    if (taken) qz_cpu_set_set(&cpu_set, cpu, true);
    return rc == EAGAIN ? ERROR_INSUFFICIENT_RESOURCES : rc == EINVAL ? ERROR_INVALID_ARGUMENT : ERROR_UNKNOWN;
  }
  *thread = n;
  os_cond_release(&s->lock);
  return ERROR_SUCCESS;
}

// Joins a finished slot's POSIX thread and frees the slot (always, for a
// blocking join; only on success otherwise). Called with the slot locked.
error_code join_finished(qz_thread_slot *s, void **result, bool blocking) {
  long n = slot_index(s);
  // Joining under the slot's lock cannot hold up the ending thread: the finished state becomes
  // visible only when finish() lets go of the lock, and the thread does not take it again.
  int rc = pthread_join(s->pthread, nullptr);
  error_code e = map_posix(rc);
  if (rc == 0) {
    QZ_INFO(DEBUG_BASE, "Thread join: %ld (PT:%lx) (%s) = %p.", n, static_cast<unsigned long>(s->pthread), s->name,
            s->result);
    // Taken from the slot, because demand_start() returns null to POSIX whatever the function
    // produced.
    if (result) *result = s->result;
  } else {
    QZ_ERROR(DEBUG_BASE, "Thread join failed (%p{error}).", static_cast<void *>(&e));
    if (!blocking) return e;
  }
  set_state(s, SLOT_FREE);
  return blocking ? ERROR_SUCCESS : e;
}

error_code demand_join(qz_thread thread, void **result, bool blocking) {
  if (static_cast<unsigned long>(thread) >= static_cast<unsigned long>(thread_max)) return ERROR_NOT_FOUND;
  // A thread without a slot counts as -1, which equals no handle that passed the range check, so
  // it can join any slot.
  long self = my_slot ? slot_index(my_slot) : -1;
  if (thread == self) {
    QZ_ERROR(DEBUG_BASE, "Thread %ld tried to join itself!", thread);
    return ERROR_INVALID_ARGUMENT;
  }
  if (blocking) QZ_DEBUG(DEBUG_BASE, "Thread %ld wants to join thread %ld...", self, thread);
  else QZ_TRACE(DEBUG_BASE, "Thread %ld wants to join thread %ld...", self, thread);
  qz_thread_slot *s = &thread_list[thread];
  os_cond_obtain(&s->lock);
  error_code e;
  if (s->state == SLOT_FREE) {
    QZ_ERROR(DEBUG_BASE, "Tried to join with thread %ld which is free.", thread);
    e = ERROR_NOT_FOUND;
  } else {
    if (blocking) {
      while (s->state == SLOT_CREATED || s->state == SLOT_RUNNING) os_cond_wait(&s->lock);
    }
    // Tested again after the wait, since several joiners may wake together and the first to get
    // the lock frees the slot.
    if (s->state == SLOT_FINISHED) {
      e = join_finished(s, result, blocking);
    } else if (!blocking && (s->state == SLOT_CREATED || s->state == SLOT_RUNNING)) {
      // The thread has not finished yet; the slot is left untouched so the caller can ask again.
      e = ERROR_TRY_AGAIN;
    } else {
      // Reached, for example, by the slower of two joiners, which finds the slot already free.
      QZ_ERROR(DEBUG_BASE, "Tried to join with thread %ld in state %d.", thread, s->state);
      e = ERROR_NOT_FOUND;
    }
  }
  os_cond_release(&s->lock);
  return e;
}
}  // namespace

// Starts the chosen model and makes the caller slot 0. Arguments and memory are checked before
// threading_type changes; after that the table is published, its locks are made, and slot 0 is
// filled in. It has to finish before other threads use this interface, as the table pointer and
// size are plain variables.
error_code qz_thread_init_ext(const qz_thread_init_params *params) {
  if (!params) return ERROR_INVALID_ARGUMENT;
  QZ_TRACE(DEBUG_BASE, "(%u, %d, %p).", params->threading_type, params->num_threads,
           static_cast<void *>(params->cpus));
  // The type is unsigned, so this one comparison covers the whole range 0 to 2.
  if (params->threading_type > QZ_THREAD_TYPE_DEMAND) return ERROR_INVALID_ARGUMENT;
  QZ_DEBUG(DEBUG_BASE, "Threading type set to %d.", static_cast<int>(params->threading_type));
  if (params->install_fault_handlers) install_fault_handlers();
  if (params->threading_type == QZ_THREAD_TYPE_RAW) {
    atexit(qz_thread_global_exit_handler);
    debug_set_thread_num(0);
    return ERROR_SUCCESS;
  }

  // The model is switched only once the slot table stands, so a refused
  // start leaves the raw model working.
  qz_cpu_set_init(&cpu_set);
  if (params->cpus) qz_cpu_set_copy(&cpu_set, params->cpus);
  else qz_cpu_set_get_online_cpus(&cpu_set);
  int size = qz_cpu_set_size(&cpu_set);
  // With eight CPUs in the set, -1 gives eight slots, 3 gives three, and 9 is refused below.
  int count = params->num_threads == -1 ? size : params->num_threads;
  if (count > size) {
    QZ_WARN(DEBUG_BASE, "Tried to start with more threads (%d) than in cpu set (%d).", count, size);
    return ERROR_INVALID_ARGUMENT;
  }
  // Slot 0 is the caller's own, so there must be one.
  if (count < 1) return ERROR_INVALID_ARGUMENT;
  size_t bytes = static_cast<size_t>(count) * sizeof(qz_thread_slot);
  auto *list = static_cast<qz_thread_slot *>(small_alloc_aligned(64, bytes));
  if (!list) return ERROR_OUT_OF_MEMORY;
  // The zero fill stands in for constructors: exit lists start empty, and the exit point and
  // ignored flags start false.
  memset(static_cast<void *>(list), 0, bytes);
  threading_type = params->threading_type;
  atexit(qz_thread_global_exit_handler);
  debug_set_thread_num(0);
  qz_cpu_set_init(&cpu_set_on_init);
  qz_cpu_set_copy(&cpu_set_on_init, &cpu_set);
  thread_list = list;
  thread_max = count;

  // Each lock must exist before the first create or join, both of which lock slots that have never
  // been used.
  for (long i = 0; i < thread_max; i++) os_cond_init(&thread_list[i].lock);
  qz_thread_slot *s = &thread_list[0];
  s->pthread = pthread_self();
  s->thread_port = static_cast<uint32_t>(gettid());
  s->state = SLOT_RUNNING;
  s->return_cpu = true;
  copy_name(s, params->name);
  // The caller's CPU leaves the set here, so a later create with cpu -1 cannot be given the same
  // one.
  s->cpu = qz_cpu_set_pop(&cpu_set);
  qz_cpu_set_my_cpu(s->cpu);
  my_slot = s;
  name_this_thread(s->name);
  // Comes last because the table, its locks and slot 0 are complete by now.
  if (threading_type == QZ_THREAD_TYPE_PREFORK) return prefork_start(count);
  QZ_INFO(DEBUG_BASE, "Thread init for DEMAND: %d threads.", count);
  return ERROR_SUCCESS;
}

// Shorthand that always installs the fault handlers and gives the caller a fixed name.
error_code qz_thread_init(qz_thread_type_t type, int num_threads, qz_cpu_set *cpus) {
  qz_thread_init_params p{type, true, num_threads, cpus, "Main (called qz_thread_init)"};
  return qz_thread_init_ext(&p);
}

error_code qz_thread_create(qz_thread *thread, qz_thread_function function, void *argument, const char *name,
                            int cpu) {
  QZ_TRACE(DEBUG_BASE, "(%p, %p, %p, %s, %d).", static_cast<void *>(thread), reinterpret_cast<void *>(function),
           argument, name ? name : "(null)", cpu);
  if (!thread || !function) return ERROR_INVALID_ARGUMENT;
  if (threading_type == QZ_THREAD_TYPE_DEMAND) return demand_create(thread, function, argument, name, cpu);
  if (threading_type == QZ_THREAD_TYPE_PREFORK) return prefork_create(thread, function, argument, name, cpu);
  if (threading_type != QZ_THREAD_TYPE_RAW) return ERROR_UNKNOWN;
  // The raw model keeps no slot, so a requested CPU only earns a warning and the name is not
  // applied.
  if (cpu != -1) QZ_WARN(DEBUG_BASE, "CPU setting at creation is not supported in this thread type!");
  pthread_t pt;
  int rc = pthread_create(&pt, nullptr, function, argument);
  if (rc != 0) {
    QZ_ERROR(DEBUG_BASE, "Call to pthread_create() failed in raw (%d).", rc);
    return rc == EAGAIN ? ERROR_INSUFFICIENT_RESOURCES : rc == EINVAL ? ERROR_INVALID_ARGUMENT : ERROR_UNKNOWN;
  }
  *thread = static_cast<qz_thread>(pt);
  return ERROR_SUCCESS;
}

error_code qz_thread_join(qz_thread thread, void **result) {
  QZ_TRACE(DEBUG_BASE, "(%lu, %p).", static_cast<unsigned long>(thread), static_cast<void *>(result));
  if (threading_type == QZ_THREAD_TYPE_PREFORK) return prefork_join(thread, result);
  if (slot_model()) return demand_join(thread, result, true);
  int rc = pthread_join(static_cast<pthread_t>(thread), result);
  if (rc == 0) return ERROR_SUCCESS;
  // Both codes mean that the handle names no thread that can be joined, so they share one result.
  return rc == ESRCH || rc == EINVAL ? ERROR_NOT_FOUND : ERROR_UNKNOWN;
}

error_code qz_thread_join_nonblocking(qz_thread thread, void **result) {
  // Only the demand model can answer without waiting, by looking at the slot's state.
  if (!slot_model() || threading_type == QZ_THREAD_TYPE_PREFORK) return ERROR_NOT_SUPPORTED;
  return demand_join(thread, result, false);
}

// Ends the calling thread in one of three ways: raw threads leave through POSIX, threads with an
// exit point throw back to call_with_exit_point(), and the initialising thread runs its callbacks
// here.
void qz_thread_exit(void *result) {
  if (threading_type == QZ_THREAD_TYPE_RAW) pthread_exit(result);
  qz_thread_slot *t = my_slot;
  QZ_ASSERT(t, "Called qz_thread_exit() in non-qz thread!");
  // Unwinding runs the destructors of the frames in between. A catch-all handler on the way that
  // does not rethrow would swallow the exit.
  if (t->has_exit_point) throw thread_exit_unwind{result};
  // The initialising thread has no start routine to land in.
  os_cond_obtain(&t->lock);
  atexit_record *list = t->at_exit;
  t->at_exit = nullptr;
  os_cond_release(&t->lock);
  run_atexit_list(list);
  // POSIX lets the other threads go on after the initial thread ends this way.
  pthread_exit(result);
}

// Registers a callback for the calling thread only. New records go to the front, so callbacks run
// in reverse: after registering A and then B, B runs first.
error_code qz_thread_atexit(qz_thread_atexit_function function, void *argument) {
  if (threading_type != QZ_THREAD_TYPE_RAW && !slot_model()) return ERROR_UNKNOWN;
  qz_thread_slot *s = my_slot;
  if (slot_model() && !s) {
    QZ_WARN(DEBUG_BASE, "Called qz_thread_atexit() in non-qz thread!");
    return ERROR_INVALID_ARGUMENT;
  }
  auto *r = static_cast<atexit_record *>(small_alloc(sizeof(atexit_record)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  r->function = function;
  r->argument = argument;
  if (!slot_model()) {
    // The key is made on first use, once per process, before any thread reads or sets it.
    pthread_once(&raw_key_once, raw_key_create);
    r->next = static_cast<atexit_record *>(pthread_getspecific(raw_atexit_key));
    pthread_setspecific(raw_atexit_key, r);
    return ERROR_SUCCESS;
  }
  os_cond_obtain(&s->lock);
  r->next = s->at_exit;
  s->at_exit = r;
  os_cond_release(&s->lock);
  return ERROR_SUCCESS;
}

// In the slot model the handle is the thread's log number. The comparison with the slot's POSIX
// thread only logs a mismatch; the number is returned either way.
qz_thread qz_thread_self() {
  if (!slot_model()) return static_cast<qz_thread>(pthread_self());
  int32_t n = debug_get_thread_num();
  unsigned long self = static_cast<unsigned long>(pthread_self());
  if (n >= 0 && n < thread_max) {
    unsigned long slot_thread = static_cast<unsigned long>(thread_list[n].pthread);
    if (slot_thread != self) QZ_ERROR(DEBUG_BASE, "Thread %d -> %lx != pthread_self() -> %lx?", n, slot_thread, self);
  } else {
    QZ_DEBUG(DEBUG_BASE, "Thread %d -> invalid != pthread_self() -> %lx?", n, self);
  }
  return n;
}

qz_thread_type_t qz_thread_type() { return threading_type; }

// The raw model has no slots, so there every thread counts as foreign.
bool qz_thread_foreign() {
  if (!slot_model()) return true;
  int32_t n = debug_get_thread_num();
  return n < 0 || n >= thread_max;
}

const char *qz_thread_name() {
  if (!slot_model() || !my_slot) return nullptr;
  return my_slot->name;
}

void qz_thread_yield() { sched_yield(); }

void qz_thread_list() {
  if (!slot_model()) return;
  QZ_ERROR(DEBUG_BASE, "Thread list:");
  for (long i = 0; i < thread_max; i++) {
    qz_thread_slot *s = &thread_list[i];
    // Each slot is locked on its own, so the listing is not one snapshot: a thread may change
    // state between two lines. Do not call this while holding a slot's lock.
    os_cond_obtain(&s->lock);
    unsigned long pt = static_cast<unsigned long>(s->pthread);
    if (s->state == SLOT_FREE)
      QZ_ERROR(DEBUG_BASE, "  %2d FREE     %lx %d.", static_cast<int>(i), pt, s->cpu);
    else
      QZ_ERROR(DEBUG_BASE, "  %2d %s  %lx %d: %p %p [%s].", static_cast<int>(i),
               s->state == SLOT_RUNNING ? "RUNNING" : "CREATED", pt, s->cpu, reinterpret_cast<void *>(s->function),
               s->argument, s->name);
    os_cond_release(&s->lock);
  }
}

void qz_thread_mark_ignored() {
  // The fault handler then does not ask this thread for a backtrace. demand_create() clears the
  // flag when the slot is used again.
  if (my_slot) my_slot->ignored = true;
}

error_code qz_thread_allocate(qz_cpu_set *cpus, int n) {
  if (!slot_model()) return ERROR_NOT_SUPPORTED;
  int size = qz_cpu_set_size(&cpu_set);
  if (size < n) {
    QZ_TRACE(DEBUG_BASE, "Failing due to CPU set size %d but want %d.", size, n);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // Checked as well as the size, since another thread can take CPUs between the two calls.
  if (qz_cpu_set_allocate_n(cpus, &cpu_set, n) != n) {
    QZ_TRACE(DEBUG_BASE, "Failing as allocate_n failed with size %d and want %d.", size, n);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  return ERROR_SUCCESS;
}

error_code qz_thread_get_free_cpus(qz_cpu_set *cpus) {
  if (!slot_model()) return ERROR_NOT_SUPPORTED;
  return qz_cpu_set_copy(cpus, &cpu_set);
}

error_code qz_thread_set_priority(qz_thread thread, int priority) {
  QZ_DEBUG(DEBUG_BASE, "Setting priority of thread %ld to %i.", thread, priority);
  // Zero and negative priorities succeed without any change, and without looking at the handle.
  if (priority <= 0) return ERROR_SUCCESS;
  pthread_t pt;
  error_code e = pthread_of(thread, &pt);
  if (e != ERROR_SUCCESS) return e;
  sched_param param{};
  param.sched_priority = priority;
  int rc = pthread_setschedparam(pt, SCHED_FIFO, &param);
  if (rc == 0) return ERROR_SUCCESS;
  QZ_ERROR(DEBUG_BASE, "Call to pthread_setschedparam() failed (%d).", rc);
  // A process without the right to real-time scheduling gets EPERM, which turns into
  // ERROR_NOT_ALLOWED.
  return map_posix(rc);
}

// Builds a single log line in steps, so the request and its outcome appear together whichever way
// the call ends.
error_code qz_thread_set_priority2(qz_thread thread, int sched, int level) {
  static const char *const level_names[] = {"minimum", "very-low", "below-normal", "normal",
                                            "above-normal", "very-high", "maximum"};
  char text[256];
  strbuf line;
  strbuf_init(&line, text, sizeof text);
  strbuf_appendf(&line, "Set thread priority of thread %ld to sched=%s,prio=%s: ", thread,
                 sched == 0 ? "normal" : sched == 1 ? "realtime" : "unknown",
                 level >= 0 && level <= 6 ? level_names[level] : "unknown");
  if (sched != 0 && sched != 1) {
    QZ_ERROR(DEBUG_BASE, "%s", text);
    return ERROR_INVALID_ARGUMENT;
  }
  pthread_t pt;
  error_code e = pthread_of(thread, &pt);
  if (e != ERROR_SUCCESS) return e;
  int policy = sched == 0 ? SCHED_OTHER : SCHED_FIFO;
  int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
  // Spreads levels evenly over the policy's range with integer division. On Linux SCHED_FIFO runs
  // from 1 to 99, so level 0 gives 1, level 1 gives 1 + 98/6 = 17, level 3 gives 50 and level 6
  // gives 99. SCHED_OTHER has only priority 0, so there each level gives 0.
  int priority = level == 6 ? hi : lo + (hi - lo) * level / 6;
  strbuf_appendf(&line, "setschedparam(%lx,%s,%d)", static_cast<unsigned long>(pt),
                 sched == 0 ? "SCHED_OTHER" : "SCHED_FIFO", priority);
  sched_param param{};
  param.sched_priority = priority;
  int rc = pthread_setschedparam(pt, policy, &param);
  if (rc == 0) {
    strbuf_append(&line, " succeeded.");
    QZ_INFO(DEBUG_BASE, "%s", text);
    return ERROR_SUCCESS;
  }
  strbuf_appendf(&line, " failed (%d).", rc);
  QZ_ERROR(DEBUG_BASE, "%s", text);
  return map_posix(rc);
}

error_code qz_thread_get_internal_identifier(qz_thread thread, void *buffer, size_t size) {
  if (!slot_model()) return ERROR_NOT_SUPPORTED;
  // A null or too small buffer is reported as ERROR_OUT_OF_MEMORY, not as an invalid argument.
  if (!buffer || size < sizeof(uint32_t)) return ERROR_OUT_OF_MEMORY;
  qz_thread_slot *s = lock_live_slot(thread);
  if (!s) return ERROR_NOT_FOUND;
  // Valid by now: lock_live_slot() waits out the created state, and demand_start() stores the
  // kernel id before leaving it.
  memcpy(buffer, &s->thread_port, sizeof(uint32_t));
  os_cond_release(&s->lock);
  return ERROR_SUCCESS;
}

error_code qz_thread_set_set_priority_function(qz_thread_set_priority_function) { return ERROR_NOT_SUPPORTED; }

error_code qz_thread_get_set_priority_function(qz_thread_set_priority_function *function) {
  // Cleared even though the call is refused, so the caller is not left with an uninitialised
  // pointer.
  if (function) *function = nullptr;
  return ERROR_NOT_SUPPORTED;
}

int qz_thread_pthread_setaffinity_np(pthread_t, size_t, const void *) { return ERROR_UNKNOWN; }
