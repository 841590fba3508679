#pragma once
// What the encoder's and the decoder's codec glue share: statistics lines,
// 32-bit parameter answers, static CPU sets and their worker threads.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"

// Appends one formatted line at *at; 4 when the buffer cannot take it.
error_code h263_stats_line(char *out, size_t size, size_t *at, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A 32-bit answer into a buffer that must be exactly 4 bytes.
error_code h263_int_answer(int32_t value, char *out, size_t size);
// Takes a static CPU set: workers are started at init, the caller never
// runs asynchronously. `who` names the codec side in the log line.
void h263_use_cpus(qz_cpu_set *own, qz_cpu_set *given, int32_t *static_cpus, int32_t *async, const char *who);
// One worker per CPU of the set, at most `limit`; returns how many run.
int32_t h263_start_workers(block_task_pool *pool, block_task_thread *workers, int32_t limit, qz_cpu_set *cpus);
