#pragma once
// Whether the processors this thread may use have time to give: the
// kernel's idle time of each of them over a short look. The machine's load
// average would count every other process, so a codec given free cores of
// a loaded machine would think itself on busy ones.

#include <sched.h>

#include <cstdint>

// Ticks of the allowed processors between two readings.
struct h264_processor_times_t {
  uint64_t idle;   // idle and waiting for input or output
  uint64_t total;  // every kind, time taken by the hypervisor too
};

// Sums the "cpuN" lines of a text laid out as /proc/stat for the
// processors in `allowed`; false when none of them is there.
bool h264_parse_processor_times(const char *text, const cpu_set_t *allowed, h264_processor_times_t *out);

// Test seam: what reads the times (/proc/stat unless replaced; null puts
// that back). Setting it forgets the last verdict.
using h264_processor_times_reader = bool (*)(const cpu_set_t *allowed, h264_processor_times_t *out);
void h264_set_processor_times_reader(h264_processor_times_reader reader);

// Whether, between two readings, work other than this process's took over
// half of the allowed processors' ticks; `own` ticks went to this process.
bool h264_processors_taken(const h264_processor_times_t *before, const h264_processor_times_t *after, uint64_t own);

// Whether the processors this thread may use were idle, together, for less
// than half of them over the look (a few tens of milliseconds, taken at
// most every few seconds; in between the last verdict holds). Unreadable
// times count as free processors.
bool h264_machine_is_busy();

// Follows the allowed processors while a codec runs, without waiting: each
// look compares the times with the last reading, taken at least a quarter
// second before, and this process's own processor time counts as free (its
// threads would have it for themselves).
struct h264_processor_watch_t {
  h264_processor_times_t last;
  cpu_set_t allowed;  // where the last reading looked
  uint64_t own_ns;   // this process's processor time at the last reading
  int64_t when_ns;   // the steady clock then; 0 before the first reading
  bool busy;         // the last verdict
};

void h264_processor_watch_init(h264_processor_watch_t *w, bool busy);
// The verdict over the last readings; unreadable times keep the last one.
bool h264_processor_watch_busy(h264_processor_watch_t *w);
