// Interim locks on plain POSIX mutexes; replaced by the full lock layer.
#include "base/qzc/sync/os_lock.h"

#include <cerrno>
#include <ctime>

namespace {
pthread_mutex_t lazy_init_lock = PTHREAD_MUTEX_INITIALIZER;

template <typename L>
void ensure(L *lock, int type) {
  if (__atomic_load_n(&lock->init_done, __ATOMIC_ACQUIRE)) return;
  pthread_mutex_lock(&lazy_init_lock);
  if (!lock->init_done) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, type);
    pthread_mutex_init(&lock->handle, &a);
    pthread_mutexattr_destroy(&a);
    __atomic_store_n(&lock->init_done, true, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&lazy_init_lock);
}

timespec deadline_to_timespec(qz_time deadline) {
  // Deadlines are on the internal (monotonic) clock.
  qz_dur ns = deadline * 1000 / time_internal_clock_mhz;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

error_code map(int rc) {
  switch (rc) {
    case 0: return ERROR_SUCCESS;
    case EBUSY: return ERROR_TRY_AGAIN;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EPERM: return ERROR_SYNC;
    default: return ERROR_INVALID_ARGUMENT;
  }
}
}  // namespace

error_code os_lock_init(os_lock *lock) { lock->init_done = false; ensure(lock, PTHREAD_MUTEX_DEFAULT); return ERROR_SUCCESS; }
error_code os_lock_obtain(os_lock *lock) { ensure(lock, PTHREAD_MUTEX_DEFAULT); return map(pthread_mutex_lock(&lock->handle)); }
error_code os_lock_try(os_lock *lock) { ensure(lock, PTHREAD_MUTEX_DEFAULT); return map(pthread_mutex_trylock(&lock->handle)); }
error_code os_lock_obtain_timeout(os_lock *lock, qz_time deadline) {
  ensure(lock, PTHREAD_MUTEX_DEFAULT);
  timespec ts = deadline_to_timespec(deadline);
  return map(pthread_mutex_clocklock(&lock->handle, CLOCK_MONOTONIC, &ts));
}
error_code os_lock_release(os_lock *lock) { return map(pthread_mutex_unlock(&lock->handle)); }
error_code os_lock_deinit(os_lock *lock) { ensure(lock, PTHREAD_MUTEX_DEFAULT); pthread_mutex_destroy(&lock->handle); lock->init_done = false; return ERROR_SUCCESS; }
error_code os_lock_obtain_no_debug(os_lock *lock) { return os_lock_obtain(lock); }
error_code os_lock_release_no_debug(os_lock *lock) { return os_lock_release(lock); }

error_code os_recursive_lock_init(os_recursive_lock *lock) { lock->init_done = false; ensure(lock, PTHREAD_MUTEX_RECURSIVE); return ERROR_SUCCESS; }
error_code os_recursive_lock_obtain(os_recursive_lock *lock) { ensure(lock, PTHREAD_MUTEX_RECURSIVE); return map(pthread_mutex_lock(&lock->handle)); }
error_code os_recursive_lock_try(os_recursive_lock *lock) { ensure(lock, PTHREAD_MUTEX_RECURSIVE); return map(pthread_mutex_trylock(&lock->handle)); }
error_code os_recursive_lock_release(os_recursive_lock *lock) { return map(pthread_mutex_unlock(&lock->handle)); }
error_code os_recursive_lock_deinit(os_recursive_lock *lock) { ensure(lock, PTHREAD_MUTEX_RECURSIVE); pthread_mutex_destroy(&lock->handle); lock->init_done = false; return ERROR_SUCCESS; }
error_code os_recursive_lock_obtain_no_debug(os_recursive_lock *lock) { return os_recursive_lock_obtain(lock); }
error_code os_recursive_lock_release_no_debug(os_recursive_lock *lock) { return os_recursive_lock_release(lock); }

error_code os_cond_init(os_cond *cond) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&cond->mutex, &a);
  pthread_mutexattr_destroy(&a);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&cond->cond, &ca);
  pthread_condattr_destroy(&ca);
  return ERROR_SUCCESS;
}
error_code os_cond_destroy(os_cond *cond) {
  if (pthread_cond_destroy(&cond->cond)) return ERROR_SYNC;
  if (pthread_mutex_destroy(&cond->mutex)) return ERROR_SYNC;
  return ERROR_SUCCESS;
}
error_code os_cond_obtain(os_cond *cond) { return map(pthread_mutex_lock(&cond->mutex)); }
error_code os_cond_try(os_cond *cond) { return map(pthread_mutex_trylock(&cond->mutex)); }
error_code os_cond_release(os_cond *cond) { return map(pthread_mutex_unlock(&cond->mutex)); }
error_code os_cond_wait(os_cond *cond) { return map(pthread_cond_wait(&cond->cond, &cond->mutex)); }
error_code os_cond_wait_timeout(os_cond *cond, qz_time deadline) {
  timespec ts = deadline_to_timespec(deadline);
  return map(pthread_cond_timedwait(&cond->cond, &cond->mutex, &ts));
}
error_code os_cond_signal(os_cond *cond) { pthread_cond_signal(&cond->cond); return ERROR_SUCCESS; }
error_code os_cond_broadcast(os_cond *cond) { pthread_cond_broadcast(&cond->cond); return ERROR_SUCCESS; }

error_code os_barrier_init(os_barrier *b, int n) { os_cond_init(&b->cond); b->n = n; b->arrived = 0; b->leaving = 0; return ERROR_SUCCESS; }
error_code os_barrier_wait(os_barrier *b) {
  os_cond_obtain(&b->cond);
  int generation = b->leaving;
  if (++b->arrived == b->n) {
    b->arrived = 0;
    b->leaving++;
    os_cond_broadcast(&b->cond);
  } else {
    while (generation == b->leaving) os_cond_wait(&b->cond);
  }
  os_cond_release(&b->cond);
  return ERROR_SUCCESS;
}
error_code os_barrier_destroy(os_barrier *b) { os_cond_destroy(&b->cond); b->n = b->arrived = b->leaving = 0; return ERROR_SUCCESS; }
