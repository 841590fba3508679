#pragma once
// Cooperative tasks: user-level tasks with stacks of their own, run by a
// small set of "Task Thread %d" threads. On one task thread the tasks take
// turns strictly round robin; a task runs until it yields, sleeps, waits
// or exits. Each task has a mailbox for message-bus events. The blocking
// calls fall back to the ordinary thread primitives outside a task thread.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/msg_bus.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

constexpr int QZ_TASKS_PER_THREAD = 16;  // task0 included
constexpr int QZ_TASK_MAX_SUBSCRIPTIONS = 32;

typedef void *(*qz_task_function)(void *argument);

error_code qz_task_init(int n);
// The total number of task switches of all task threads.
uint64_t qz_task_fini();
bool qz_is_task();

error_code qz_task_spawn(qz_task_function function, void *argument, const char *name);
error_code qz_task_spawn_remote(qz_task_function function, void *argument, const char *name, int thread_index);
error_code qz_task_spawn_remote_blocking(qz_task_function function, void *argument, const char *name,
                                         int thread_index);
void qz_task_ready();
void qz_task_yield();
[[noreturn]] void qz_task_exit(void *result);
void qz_task_sleep(qz_dur ticks);
error_code qz_task_lock_obtain(os_lock *lock);
error_code qz_task_cond_wait(os_cond *cond);

error_code qz_task_subscribe_mailbox(msg_bus *bus, const uint32_t *types, int count);
error_code qz_task_mailbox_poll(msg_bus_event *event);

// The name of the running task, or NULL outside a task thread.
const char *qz_task_name();
