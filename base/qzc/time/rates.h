#pragma once
// Frame-rate and bit-rate meters on caller records, driven by the internal
// clock. A record belongs to one thread.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

struct framerate {
  qz_time last;
  qz_time start;
  int64_t frames;
  double intervals[32];  // seconds
  int32_t index;
  double sum;
  double last_rate;
};

void framerate_start(framerate *meter);
void framerate_next(framerate *meter);
double framerate_rolling(const framerate *meter);
double framerate_last(const framerate *meter);
double framerate_total_mean(const framerate *meter);

struct bitrate {
  qz_time last;
  qz_time start;
  int64_t last_bits;
  int64_t total_bits;
  int64_t buckets_completed;
  qz_dur interval;
  qz_time bucket_start;
  qz_time bucket_end;
  int32_t bucket_bits;
  int32_t ring[64];
  int32_t index;
  int64_t sum;
  double window_secs;
};

void bitrate_start(bitrate *meter, qz_dur interval);
void bitrate_next(bitrate *meter, int64_t bits);
double bitrate_rolling(const bitrate *meter);
double bitrate_overall(const bitrate *meter);
