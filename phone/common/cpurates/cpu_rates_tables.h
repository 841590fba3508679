#pragma once
// The benchmark tables behind the media rates.

#include <cstddef>

struct cpu_name_row {
  const char *table_name;
  const char *prefix;  // how the brand text starts
};

struct cpu_bench_row {
  const char *name;  // a table name of the mapping
  const char *cpu_class;  // "DT" desktop, "M" mobile, "WS" workstation
  int threads;
  const char *clock;  // "2.9 GHz" or in "MHz"
  const char *memory_type;
  const char *memory_clock;
  int suite;
  float score;
  bool per_core;
};

struct cpu_own_device_row {
  const char *brand;
  int threads;
  int cores;
  int clock_mhz;
  float score1;
  float score2;
};

extern const cpu_name_row cpu_name_rows[];
extern const size_t cpu_name_row_count;
extern const cpu_bench_row cpu_newer_rows[];
extern const size_t cpu_newer_row_count;
extern const cpu_bench_row cpu_older_rows[];
extern const size_t cpu_older_row_count;
extern const cpu_own_device_row cpu_own_device_rows[];
extern const size_t cpu_own_device_row_count;
