#pragma once
// The internal clock: signed 64-bit ticks of a monotonic clock. The rate is
// kept as ticks per microsecond; start-up sets 1000, so one tick is one
// nanosecond, but conversions always go through the rate.

#include <sys/time.h>

#include <cstdint>

typedef int64_t qz_time;  // an instant: ticks since the clock's zero
typedef int64_t qz_dur;   // a duration: the difference of two instants

typedef qz_time (*time_clock_function)();

extern int64_t time_internal_clock_mhz;

qz_time time_internal_clock();
void time_init_internal_clock();
void time_set_internal_clock_hz(int64_t hz);
// Installs another clock (simulated time in tests); null restores the default.
void time_init_with_time_clock(time_clock_function clock);

void time_get_timeval(timeval *tv);
void time_get_timeval_utc(timeval *tv);
void qz_time_to_timeval(qz_time t, timeval *tv);
void qz_dur_to_timeval(qz_dur d, timeval *tv);

void time_sleep(qz_dur duration);

// Registers the named printf conversions of instants and durations.
void qz_time_printf_add_conversion_specifiers();

// Durations from human units, at the current clock rate.
inline qz_dur qz_dur_from_us(int64_t us) { return us * time_internal_clock_mhz; }
inline qz_dur qz_dur_from_ms(int64_t ms) { return ms * 1000 * time_internal_clock_mhz; }
inline qz_dur qz_dur_from_secs(int64_t s) { return s * 1000000 * time_internal_clock_mhz; }
inline int64_t qz_dur_to_us(qz_dur d) { return d / time_internal_clock_mhz; }
inline int64_t qz_dur_to_ms(qz_dur d) { return d / (1000 * time_internal_clock_mhz); }
inline int64_t qz_dur_to_secs(qz_dur d) { return d / (1000000 * time_internal_clock_mhz); }
