/*
 * Holds the record and its ring of buckets. Bucket times are not stored: they follow from the
 * oldest slot, its start time and the common length, so these must change together.
 */
#pragma once
// A statistic of values over a sliding window of n time buckets.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

struct time_measure_bucket {
  int32_t count;
  int64_t sum;
};

struct time_measure {
  uint64_t n;
  qz_dur length;
  qz_time start;
  // The ring index of the oldest bucket; later ones follow it, wrapping at n.
  int32_t oldest;
  qz_time oldest_start;
  // Exclusive, and always n lengths after oldest_start.
  qz_time newest_end;
  // Counts values since init, including those that no bucket holds.
  int32_t count;
  int64_t sum;
  time_measure_bucket *buckets;
};

error_code time_measure_init_static(time_measure *measure, time_measure_bucket *buckets, uint64_t n, qz_dur length);
error_code time_measure_init(time_measure *measure, uint64_t n, qz_dur length);
void time_measure_deinit(time_measure *measure);
void time_measure_add_value(time_measure *measure, int64_t value);
void time_measure_add_value_at(time_measure *measure, int64_t value, qz_time t);
int64_t time_measure_rolling_average(time_measure *measure);
int64_t time_measure_rolling_count(time_measure *measure);
int64_t time_measure_rolling_average_over(time_measure *measure, qz_dur window);
int64_t time_measure_rolling_count_over(time_measure *measure, qz_dur window);
int64_t time_measure_total_average(const time_measure *measure);
int64_t time_measure_total_count(const time_measure *measure);
void time_measure_renumber_buckets(time_measure *measure, qz_time t);
