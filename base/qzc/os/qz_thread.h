#pragma once
// Named threads. A process picks one threading model at start-up: raw POSIX
// threads, or a slot table whose slot numbers are the threads' handles and
// log numbers (demand: a new POSIX thread per create, joined and freed per
// join). Until initialisation the model is raw.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/cpu_set.h"

typedef long qz_thread;  // slot number, or the POSIX thread in the raw model
typedef uint32_t qz_thread_type_t;
enum : qz_thread_type_t {
  QZ_THREAD_TYPE_RAW = 0,
  QZ_THREAD_TYPE_PREFORK = 1,
  QZ_THREAD_TYPE_DEMAND = 2,
};

typedef void *(*qz_thread_function)(void *argument);
typedef void (*qz_thread_atexit_function)(void *argument);

struct qz_thread_init_params {
  uint32_t threading_type;
  bool install_fault_handlers;
  int num_threads;   // -1: as many as CPUs in the set
  qz_cpu_set *cpus;  // NULL: all CPUs
  const char *name;  // of the calling thread
};

error_code qz_thread_init_ext(const qz_thread_init_params *params);
error_code qz_thread_init(qz_thread_type_t type, int num_threads, qz_cpu_set *cpus);

// cpu -1: the lowest free CPU.
error_code qz_thread_create(qz_thread *thread, qz_thread_function function, void *argument,
                            const char *name, int cpu);
error_code qz_thread_join(qz_thread thread, void **result);
error_code qz_thread_join_nonblocking(qz_thread thread, void **result);
[[noreturn]] void qz_thread_exit(void *result);
error_code qz_thread_atexit(qz_thread_atexit_function function, void *argument);

qz_thread qz_thread_self();
qz_thread_type_t qz_thread_type();
bool qz_thread_foreign();
const char *qz_thread_name();
void qz_thread_yield();
// One spin-wait step: lets a hyperthread sibling run, costs far less than a yield.
inline void qz_thread_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
void qz_thread_list();
void qz_thread_mark_ignored();

error_code qz_thread_allocate(qz_cpu_set *cpus, int n);
error_code qz_thread_get_free_cpus(qz_cpu_set *cpus);

error_code qz_thread_set_priority(qz_thread thread, int priority);
// sched 0 normal, 1 realtime; level 0 (minimum) to 6 (maximum).
error_code qz_thread_set_priority2(qz_thread thread, int sched, int level);
error_code qz_thread_get_internal_identifier(qz_thread thread, void *buffer, size_t size);

typedef error_code (*qz_thread_set_priority_function)(qz_thread thread, int priority);
error_code qz_thread_set_set_priority_function(qz_thread_set_priority_function function);
error_code qz_thread_get_set_priority_function(qz_thread_set_priority_function *function);
int qz_thread_pthread_setaffinity_np(pthread_t thread, size_t size, const void *cpus);
