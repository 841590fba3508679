// Interim monotonic clock; replaced by the full clock module.
#include "base/qzc/time/qz_time.h"

#include <ctime>

int64_t time_internal_clock_mhz = 1000;

qz_time time_internal_clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<qz_time>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void time_sleep(qz_dur duration) {
  if (duration <= 0) return;
  qz_dur ns = duration * 1000 / time_internal_clock_mhz;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
