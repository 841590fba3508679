#include "codecs/video/h263/h263_codec_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"

error_code h263_stats_line(char *out, size_t size, size_t *at, const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0 || *at + static_cast<size_t>(n) + 1 > size) return ERROR_OUT_OF_MEMORY;
  memcpy(out + *at, text, static_cast<size_t>(n) + 1);
  *at += static_cast<size_t>(n);
  return ERROR_SUCCESS;
}

error_code h263_int_answer(int32_t value, char *out, size_t size) {
  if (size != sizeof value) return ERROR_INVALID_ARGUMENT;
  memcpy(out, &value, sizeof value);
  return ERROR_SUCCESS;
}

void h263_use_cpus(qz_cpu_set *own, qz_cpu_set *given, int32_t *static_cpus, int32_t *async, const char *who) {
  qz_cpu_set_copy(own, given);
  *static_cpus = 1;
  *async = 0;
  char text[256];
  qz_cpu_set_describe(own, text, sizeof text);
  QZ_INFO(DEBUG_VIDEO, "%s using static CPU set: %s.", who, text);
}

int32_t h263_start_workers(block_task_pool *pool, block_task_thread *workers, int32_t limit, qz_cpu_set *cpus) {
  int32_t started = 0;
  int cpu;
  while (started < limit && (cpu = qz_cpu_set_pop(cpus)) >= 0) {
    if (block_task_thread_create(pool, &workers[started], cpu) != ERROR_SUCCESS) break;
    started++;
  }
  return started;
}
