/*
 * Builds plain and recursive locks, a condition variable bundled with its own mutex, and a barrier
 * on top of pthreads, translating results to error_code. Both lock kinds can create their mutex on
 * first use: obtaining or trying one goes through ensure_created, which tests init_done and falls
 * back on a single process-wide mutex to do the work. The condition has no such path, so
 * os_cond_init has to come first, and the barrier keeps its counters under that condition's mutex.
 * Deadlines arrive on the internal clock and become absolute monotonic times before a thread
 * sleeps.
 */
#include "base/qzc/sync/os_lock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"

namespace {

// Serialises the lazy creation of every lock. Statically initialised as
// well, so a lock made by a static initialiser that runs before the
// registration entries is still safe.
pthread_mutex_t sync_init_lock = PTHREAD_MUTEX_INITIALIZER;
// Set before sync_init_lock is first taken, so that the registered constructor does not initialise
// again a mutex that is already in use.
std::atomic<bool> sync_init_lock_used{false};

// The acquire load pairs with the release store in create_platform_lock: a thread that sees true
// also sees the finished mutex behind it.
bool lock_ready(const bool *init_done) {
  return std::atomic_ref<const bool>(*init_done).load(std::memory_order_acquire);
}

// init_done is set last and only on success, so after a failure the lock still counts as not
// created and a later call tries again. The attribute object is destroyed on both outcomes, since
// the mutex does not need it once initialised.
template <typename L>
error_code create_platform_lock(L *lock, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return ERROR_UNKNOWN;
  int rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0) rc = pthread_mutex_init(&lock->handle, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return ERROR_UNKNOWN;
  std::atomic_ref<bool>(lock->init_done).store(true, std::memory_order_release);
  return ERROR_SUCCESS;
}

// Double-checked creation: the first test keeps the common path free of the global mutex, and the
// second catches a thread that created the lock while this one waited. Without it the mutex could
// be initialised twice, perhaps while held. The type matters only to the call that creates the
// lock, so callers for one kind of lock must all pass the same type.
template <typename L>
error_code ensure_created(L *lock, int type) {
  if (lock_ready(&lock->init_done)) return ERROR_SUCCESS;
  sync_init_lock_used.store(true, std::memory_order_relaxed);
  pthread_mutex_lock(&sync_init_lock);
  error_code rc = ERROR_SUCCESS;
  if (!lock->init_done) rc = create_platform_lock(lock, type);
  pthread_mutex_unlock(&sync_init_lock);
  return rc;
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t monotonic_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// tv_nsec has to stay below one second, hence the split: 1500000000 becomes 1 s and 500000000 ns.
// A negative time is raised to zero, which as an absolute deadline has already passed.
timespec ns_to_timespec(int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The internal clock is the reference: the time left until the deadline is
// measured on it and carried over to the monotonic system clock.
int64_t ticks_left(qz_time deadline) { return saturating_add(deadline, -time_internal_clock()); }

// EBUSY comes from a failed try. The condition's mutex is of the error-checking type, so locking
// it twice in one thread gives EDEADLK and releasing it from a thread that does not own it gives
// EPERM; both become ERROR_SYNC instead of a hang or undefined behaviour.
error_code cond_result(int rc) {
  switch (rc) {
    case 0: return ERROR_SUCCESS;
    case EBUSY: return ERROR_TRY_AGAIN;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EPERM:
    case EDEADLK: return ERROR_SYNC;
    default: return ERROR_INVALID_ARGUMENT;
  }
}

}  // namespace

QZ_INITDATA_PRIO(sync_init_lock_constructor, QZ_INITDATA_PRIORITY_LOCKS) {
  if (!sync_init_lock_used.load(std::memory_order_relaxed)) pthread_mutex_init(&sync_init_lock, nullptr);
}

// ---- os_lock

error_code os_lock_init(os_lock *lock) {
  lock->init_done = false;
  return create_platform_lock(lock, PTHREAD_MUTEX_DEFAULT);
}

error_code os_lock_obtain(os_lock *lock) {
  if (ensure_created(lock, PTHREAD_MUTEX_DEFAULT) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  pthread_mutex_lock(&lock->handle);
  return ERROR_SUCCESS;
}

error_code os_lock_try(os_lock *lock) {
  if (ensure_created(lock, PTHREAD_MUTEX_DEFAULT) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  return pthread_mutex_trylock(&lock->handle) == 0 ? ERROR_SUCCESS : ERROR_TRY_AGAIN;
}

// Ticks divided by the clock's MHz give microseconds, and a further 1000 gives milliseconds:
// 5000000 ticks at 2500 MHz are 2 ms. Less than a whole millisecond truncates to 0 and gets a
// single try without sleeping, as does a deadline already past. Very long waits are capped at
// INT64_MAX instead of overflowing.
error_code os_lock_obtain_timeout(os_lock *lock, qz_time deadline) {
  if (ensure_created(lock, PTHREAD_MUTEX_DEFAULT) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  int64_t ms = ticks_left(deadline) / time_internal_clock_mhz / 1000;
  if (ms <= 0) return pthread_mutex_trylock(&lock->handle) == 0 ? ERROR_SUCCESS : ERROR_TIMEOUT;
  int64_t ns = ms > INT64_MAX / 1000000 ? INT64_MAX : ms * 1000000;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime here does not see pthread_mutex_clocklock, so
  // it would take the later unlock for a wrong one: poll with trylock.
  int64_t until_ns = saturating_add(monotonic_now_ns(), ns);
  // The lock is tried before the clock is read, so a free lock is taken even if the deadline has
  // just passed. The pause between tries is 0.1 ms.
  while (pthread_mutex_trylock(&lock->handle) != 0) {
    if (monotonic_now_ns() >= until_ns) return ERROR_TIMEOUT;
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  return ERROR_SUCCESS;
#else
  timespec until = ns_to_timespec(saturating_add(monotonic_now_ns(), ns));
  return pthread_mutex_clocklock(&lock->handle, CLOCK_MONOTONIC, &until) == 0 ? ERROR_SUCCESS
                                                                             : ERROR_TIMEOUT;
#endif
}

error_code os_lock_release(os_lock *lock) {
  // Release never creates the lock; it must have been obtained before.
  QZ_ASSERT(lock->init_done);
  pthread_mutex_unlock(&lock->handle);
  return ERROR_SUCCESS;
}

// A lock that was never used has no mutex yet, so one is created for the destroy call to work on.
// Clearing init_done afterwards lets a later obtain build a fresh one.
error_code os_lock_deinit(os_lock *lock) {
  ensure_created(lock, PTHREAD_MUTEX_DEFAULT);
  pthread_mutex_destroy(&lock->handle);
  lock->init_done = false;
  return ERROR_SUCCESS;
}

error_code os_lock_obtain_no_debug(os_lock *lock) { return os_lock_obtain(lock); }
error_code os_lock_release_no_debug(os_lock *lock) { return os_lock_release(lock); }

// ---- os_recursive_lock

error_code os_recursive_lock_init(os_recursive_lock *lock) {
  lock->init_done = false;
  create_platform_lock(lock, PTHREAD_MUTEX_RECURSIVE);
  return ERROR_SUCCESS;
}

// The owning thread may obtain the lock again, and each success needs its own release before
// another thread can get in.
error_code os_recursive_lock_obtain(os_recursive_lock *lock) {
  if (ensure_created(lock, PTHREAD_MUTEX_RECURSIVE) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  pthread_mutex_lock(&lock->handle);
  return ERROR_SUCCESS;
}

// ERROR_TRY_AGAIN means that another thread holds the lock; a try by the owner succeeds and adds
// one more level to release.
error_code os_recursive_lock_try(os_recursive_lock *lock) {
  if (ensure_created(lock, PTHREAD_MUTEX_RECURSIVE) != ERROR_SUCCESS) return ERROR_UNKNOWN;
  return pthread_mutex_trylock(&lock->handle) == 0 ? ERROR_SUCCESS : ERROR_TRY_AGAIN;
}

error_code os_recursive_lock_release(os_recursive_lock *lock) {
  QZ_ASSERT(lock->init_done);
  pthread_mutex_unlock(&lock->handle);
  return ERROR_SUCCESS;
}

error_code os_recursive_lock_deinit(os_recursive_lock *lock) {
  ensure_created(lock, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_destroy(&lock->handle);
  lock->init_done = false;
  return ERROR_SUCCESS;
}

error_code os_recursive_lock_obtain_no_debug(os_recursive_lock *lock) {
  return os_recursive_lock_obtain(lock);
}
error_code os_recursive_lock_release_no_debug(os_recursive_lock *lock) {
  return os_recursive_lock_release(lock);
}

// ---- os_cond

error_code os_cond_init(os_cond *cond) {
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&cond->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  if (rc != 0) return ERROR_UNKNOWN;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Timed waits pass absolute CLOCK_MONOTONIC times, so the condition must use the same clock.
  // With the default realtime clock those deadlines would lie far in the past and time out at
  // once.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&cond->cond, &ca);
  pthread_condattr_destroy(&ca);
  if (rc != 0) {
    // The mutex already exists at this point and would otherwise be left behind by a failed init.
    pthread_mutex_destroy(&cond->mutex);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

error_code os_cond_destroy(os_cond *cond) {
  if (pthread_cond_destroy(&cond->cond) != 0) return ERROR_SYNC;
  if (pthread_mutex_destroy(&cond->mutex) != 0) return ERROR_SYNC;
  return ERROR_SUCCESS;
}

error_code os_cond_obtain(os_cond *cond) { return cond_result(pthread_mutex_lock(&cond->mutex)); }
error_code os_cond_try(os_cond *cond) { return cond_result(pthread_mutex_trylock(&cond->mutex)); }
error_code os_cond_release(os_cond *cond) { return cond_result(pthread_mutex_unlock(&cond->mutex)); }
// The caller must hold the mutex; it is released during the sleep and held again on return.
// Wake-ups can be spurious, so callers test their condition in a loop, as os_barrier_wait does.
error_code os_cond_wait(os_cond *cond) {
  return cond_result(pthread_cond_wait(&cond->cond, &cond->mutex));
}

error_code os_cond_wait_timeout(os_cond *cond, qz_time deadline) {
  int64_t ns = ticks_left(deadline);
  // The range is checked before multiplying by 1000, which could overflow; values outside it go to
  // the nearest limit. Otherwise ticks become nanoseconds, for example 5000 ticks at 2500 MHz are
  // 2000 ns.
  ns = (ns > INT64_MAX / 1000 || ns < INT64_MIN / 1000) ? (ns > 0 ? INT64_MAX : INT64_MIN)
                                                        : ns * 1000 / time_internal_clock_mhz;
  timespec until = ns_to_timespec(saturating_add(monotonic_now_ns(), ns));
  return cond_result(pthread_cond_timedwait(&cond->cond, &cond->mutex, &until));
}

error_code os_cond_signal(os_cond *cond) {
  pthread_cond_signal(&cond->cond);
  return ERROR_SUCCESS;
}

error_code os_cond_broadcast(os_cond *cond) {
  pthread_cond_broadcast(&cond->cond);
  return ERROR_SUCCESS;
}

// ---- os_barrier

error_code os_barrier_init(os_barrier *barrier, int n) {
  barrier->n = n;
  barrier->arrived = 0;
  barrier->leaving = 0;
  return os_cond_init(&barrier->cond);
}

// arrived counts the threads of the current cycle, and leaving those that have waited but not yet
// left. With n = 3, two threads sleep with both counters at 2; the third resets arrived to 0 and
// returns, and that zero is what releases the sleepers. Newcomers are held back until leaving
// drops to 0, since raising arrived earlier would put threads of the old cycle back to sleep.
error_code os_barrier_wait(os_barrier *b) {
  os_cond_obtain(&b->cond);
  // Threads of the previous cycle are still leaving and this one has not begun.
  while (b->leaving > 0 && b->arrived == 0) os_cond_wait(&b->cond);
  if (++b->arrived == b->n) {
    os_cond_broadcast(&b->cond);
    b->arrived = 0;
    os_cond_release(&b->cond);
    return ERROR_SUCCESS;
  }
  b->leaving++;
  while (b->arrived != 0) os_cond_wait(&b->cond);
  // The last thread out wakes those waiting at the top to start the next cycle.
  if (--b->leaving == 0) os_cond_broadcast(&b->cond);
  os_cond_release(&b->cond);
  return ERROR_SUCCESS;
}

// No thread may still be inside os_barrier_wait, because the mutex and condition it uses are
// destroyed here.
error_code os_barrier_destroy(os_barrier *barrier) {
  os_cond_destroy(&barrier->cond);
  barrier->n = barrier->arrived = barrier->leaving = 0;
  return ERROR_SUCCESS;
}
