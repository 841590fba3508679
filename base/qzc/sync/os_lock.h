#pragma once
// Locks, recursive locks, conditions with absolute deadlines, and barriers.
// An all-zero os_lock is a valid unlocked lock: the platform lock is made on
// first use, so locks can live in zero-initialised static storage.
//
// Deadlines are absolute qz_time instants on the internal clock; a wait
// computes its platform deadline once, so a spurious wake-up never restarts
// the full wait.

#include <pthread.h>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

struct os_lock {
  bool init_done;
  pthread_mutex_t handle;
};

struct os_recursive_lock {
  bool init_done;
  pthread_mutex_t handle;
};

// The mutex checks its owner: a release by another thread returns
// ERROR_SYNC instead of corrupting the lock.
struct os_cond {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

struct os_barrier {
  os_cond cond;
  int n;
  int arrived;
  int leaving;
};

error_code os_lock_init(os_lock *lock);
error_code os_lock_obtain(os_lock *lock);
error_code os_lock_try(os_lock *lock);
error_code os_lock_obtain_timeout(os_lock *lock, qz_time deadline);
error_code os_lock_release(os_lock *lock);
error_code os_lock_deinit(os_lock *lock);
// The forms the logging module uses for its own locks.
error_code os_lock_obtain_no_debug(os_lock *lock);
error_code os_lock_release_no_debug(os_lock *lock);

error_code os_recursive_lock_init(os_recursive_lock *lock);
error_code os_recursive_lock_obtain(os_recursive_lock *lock);
error_code os_recursive_lock_try(os_recursive_lock *lock);
error_code os_recursive_lock_release(os_recursive_lock *lock);
error_code os_recursive_lock_deinit(os_recursive_lock *lock);
error_code os_recursive_lock_obtain_no_debug(os_recursive_lock *lock);
error_code os_recursive_lock_release_no_debug(os_recursive_lock *lock);

error_code os_cond_init(os_cond *cond);
error_code os_cond_destroy(os_cond *cond);
error_code os_cond_obtain(os_cond *cond);
error_code os_cond_try(os_cond *cond);
error_code os_cond_release(os_cond *cond);
error_code os_cond_wait(os_cond *cond);
error_code os_cond_wait_timeout(os_cond *cond, qz_time deadline);
error_code os_cond_signal(os_cond *cond);
error_code os_cond_broadcast(os_cond *cond);

error_code os_barrier_init(os_barrier *barrier, int n);
error_code os_barrier_wait(os_barrier *barrier);
error_code os_barrier_destroy(os_barrier *barrier);
