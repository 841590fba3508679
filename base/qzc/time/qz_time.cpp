/*
 * Reads the internal clock through a replaceable function pointer and converts its ticks to
 * timevals and sleeps. The rate in ticks per microsecond is global state shared by the clock and
 * the conversions, so instants taken before a rate change do not compare with later ones.
 */
#include "base/qzc/time/qz_time.h"

#include <cerrno>
#include <ctime>

#include "base/qzc/debug/debug.h"

int64_t time_internal_clock_mhz = 1000;

namespace {

qz_time default_time_clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t rate = time_internal_clock_mhz;
  if (rate == 1000) return static_cast<qz_time>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Seconds and nanoseconds are scaled apart. At rate 2000, 1 s and 500 ns give 2000000000 + 1000
  // ticks.
  return rate * static_cast<int64_t>(ts.tv_sec) * 1000000 + rate * ts.tv_nsec / 1000;
}

// Set during start-up only; constant-initialised so that registrations
// running before static initialisers already read a working clock.
time_clock_function time_clock = default_time_clock;

#define LOG_RATE() \
  QZ_INFO(DEBUG_BASE, "Internal clock rate set to %lld MHz.", static_cast<long long>(time_internal_clock_mhz))

}  // namespace

qz_time time_internal_clock() { return time_clock(); }

void time_init_internal_clock() {
  time_internal_clock_mhz = 1000;
  LOG_RATE();
  time_clock = default_time_clock;
}

void time_set_internal_clock_hz(int64_t hz) {
  // Whole megahertz only: 2500000 Hz is stored as 2.
  time_internal_clock_mhz = hz / 1000000;
  LOG_RATE();
}

void time_init_with_time_clock(time_clock_function clock) {
  time_clock = clock ? clock : default_time_clock;
}

void qz_time_to_timeval(qz_time t, timeval *tv) {
  int64_t rate = time_internal_clock_mhz;
  tv->tv_sec = static_cast<time_t>(t / (rate * 1000000));
  // Division truncates toward zero, so -1.5 s becomes -1 and -500000.
  tv->tv_usec = static_cast<suseconds_t>((t / rate) % 1000000);
}

void qz_dur_to_timeval(qz_dur d, timeval *tv) { qz_time_to_timeval(d, tv); }

void time_get_timeval(timeval *tv) { qz_time_to_timeval(time_internal_clock(), tv); }

void time_get_timeval_utc(timeval *tv) { gettimeofday(tv, nullptr); }

void time_sleep(qz_dur duration) {
  if (duration <= 0) return;
  int64_t per_second = time_internal_clock_mhz * 1000000;
  // At rate 2000, 3000000 ticks become 0 s and 1500000 ns.
  timespec ts{static_cast<time_t>(duration / per_second),
              static_cast<long>((duration % per_second) * 1000 / time_internal_clock_mhz)};
  // Sleeps the remainder after a signal, so the whole duration passes.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
