#pragma once
// The slot table shared by the thread models, the fault handlers and the
// prefork model, which live in files of their own.

#include <pthread.h>

#include <cstdint>

#include "base/qzc/os/cpu_set.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"

namespace qz_thread_detail {

enum : int { SLOT_FREE = 0, SLOT_CREATED = 1, SLOT_RUNNING = 2, SLOT_FINISHED = 3 };

struct atexit_record {
  qz_thread_atexit_function function;
  void *argument;
  atexit_record *next;
};

struct qz_thread_slot {
  pthread_t pthread;
  uint32_t thread_port;  // the kernel's thread id; 0 where not recorded
  int cpu;
  int state;
  os_cond lock;  // guards state; every change is broadcast on it
  qz_thread_function function;
  void *argument;
  void *result;
  char name[64];
  bool return_cpu;  // the CPU came from the free set and goes back to it
  bool has_exit_point;
  bool ignored;
  atexit_record *at_exit;  // newest first
};

// Thrown by qz_thread_exit and caught only by a slot's start routine, so
// the thread's frames unwind; the runtime's forced unwinding passes by.
struct thread_exit_unwind {
  void *result;
};

// Written only during initialisation, before other threads exist.
extern qz_thread_type_t threading_type;
extern qz_thread_slot *thread_list;
extern long thread_max;
extern qz_cpu_set cpu_set;
extern thread_local qz_thread_slot *my_slot;

inline bool slot_model() {
  return threading_type == QZ_THREAD_TYPE_DEMAND || threading_type == QZ_THREAD_TYPE_PREFORK;
}
inline long slot_index(const qz_thread_slot *s) { return s - thread_list; }

void name_this_thread(const char *name);
void copy_name(qz_thread_slot *s, const char *name);
void run_atexit_list(atexit_record *r);
void set_state(qz_thread_slot *s, int state);
// Runs the slot's function; qz_thread_exit lands here with its result.
void *call_with_exit_point(qz_thread_slot *s);
// Runs and drops the slot's at-exit handlers, newest first.
void run_slot_atexit(qz_thread_slot *s);

// The prefork model.
error_code prefork_start(int count);
error_code prefork_create(qz_thread *thread, qz_thread_function function, void *argument, const char *name, int cpu);
error_code prefork_join(qz_thread thread, void **result);

// Fault and SIGUSR1 handlers.
void install_fault_handlers();

}  // namespace qz_thread_detail
