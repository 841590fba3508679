#pragma once
// The internal clock: signed 64-bit ticks, one tick per nanosecond.

#include <cstdint>

typedef int64_t qz_time;
typedef int64_t qz_dur;

extern int64_t time_internal_clock_mhz;

qz_time time_internal_clock();
void time_sleep(qz_dur duration);

// Durations from human units, at the current clock rate.
inline qz_dur qz_dur_from_us(int64_t us) { return us * time_internal_clock_mhz; }
inline qz_dur qz_dur_from_ms(int64_t ms) { return ms * 1000 * time_internal_clock_mhz; }
inline qz_dur qz_dur_from_secs(int64_t s) { return s * 1000000 * time_internal_clock_mhz; }
inline int64_t qz_dur_to_ms(qz_dur d) { return d / (1000 * time_internal_clock_mhz); }
