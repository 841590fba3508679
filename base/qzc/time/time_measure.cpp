/*
 * Keeps running totals of all values, and counts and sums per time bucket in a ring that slides
 * forward. Adding a value or asking for a rolling result first moves the window far enough to hold
 * the given time, clearing the buckets that drop out. Rolling queries therefore change the record,
 * while the total queries only read it.
 */
#include "base/qzc/time/time_measure.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"

namespace {

void reset(time_measure *m, qz_time now) {
  memset(m->buckets, 0, sizeof(time_measure_bucket) * m->n);
  m->start = now;
  m->oldest = 0;
  m->newest_end = now + m->length;
  // The newest bucket starts now and the other n - 1 lie in the past, so values somewhat older
  // than the init still find a bucket.
  m->oldest_start = now - m->length * static_cast<int64_t>(m->n - 1);
  m->count = 0;
  m->sum = 0;
}

// Sums the b buckets ending with the one holding t.
void rolling(time_measure *m, qz_dur window, qz_time t, int64_t *count, int64_t *sum) {
  *count = *sum = 0;
  if (window == 0) return;
  time_measure_renumber_buckets(m, t);
  if (t < m->oldest_start) return;
  int64_t n = static_cast<int64_t>(m->n);
  // Only whole bucket lengths count: a window of 2.5 lengths covers two buckets, and one shorter
  // than a length covers none.
  int64_t b = window / m->length;
  if (b > n) b = n;
  int64_t from = (m->oldest + (t - m->oldest_start) / m->length) % n;
  QZ_TRACE(DEBUG_BASE, "Average over %d buckets from bucket %d.", static_cast<int>(b), static_cast<int>(from));
  for (int64_t i = 0; i < b; i++) {
    // The walk goes back in time and may pass below index 0, where % gives a negative result. With
    // n = 4, from = 1 and i = 3, -2 becomes 2.
    const time_measure_bucket &k = m->buckets[((from - i) % n + n) % n];
    *count += k.count;
    *sum += k.sum;
  }
}

}  // namespace

error_code time_measure_init_static(time_measure *m, time_measure_bucket *buckets, uint64_t n, qz_dur length) {
  if (n == 0 || length <= 0) return ERROR_INVALID_ARGUMENT;
  m->n = n;
  m->length = length;
  // The record keeps the caller's array, which must outlive its use. Deinit passes the array to
  // small_free, so it fits only buckets that came from time_measure_init.
  m->buckets = buckets;
  reset(m, time_internal_clock());
  return ERROR_SUCCESS;
}

error_code time_measure_init(time_measure *m, uint64_t n, qz_dur length) {
  // Asking for at least one bucket leaves it to the init below to reject n = 0 as an invalid
  // argument.
  auto *buckets = static_cast<time_measure_bucket *>(small_alloc(sizeof(time_measure_bucket) * (n ? n : 1)));
  if (!buckets) return ERROR_OUT_OF_MEMORY;
  error_code err = time_measure_init_static(m, buckets, n, length);
  if (err) small_free(buckets);
  return err;
}

void time_measure_deinit(time_measure *m) {
  small_free(m->buckets);
  m->buckets = nullptr;
}

void time_measure_renumber_buckets(time_measure *m, qz_time t) {
  int64_t n = static_cast<int64_t>(m->n);
  if (t < m->oldest_start) {
    QZ_TRACE(DEBUG_BASE, "Nothing to do: timestamp too far into the past.");
    return;
  }
  if (t < m->newest_end) {
    QZ_TRACE(DEBUG_BASE, "Nothing to do: timestamp in existing bucket.");
    return;
  }
  // From here on, every current bucket would drop out. The window is then laid anew, with the
  // newest bucket starting at t itself instead of on the old grid.
  if (t >= m->newest_end + m->length * (n - 1)) {
    QZ_TRACE(DEBUG_BASE, "Renumber: large jump clears all buckets.");
    memset(m->buckets, 0, sizeof(time_measure_bucket) * m->n);
    m->oldest = 0;
    m->oldest_start = t - m->length * (n - 1);
    m->newest_end = t + m->length;
    return;
  }
  // The + 1 is needed because newest_end is already outside the window: a t one length past it
  // needs two steps.
  int64_t s = (t - m->newest_end) / m->length + 1;
  qz_dur total = s * m->length;
  QZ_TRACE(DEBUG_BASE, "Renumber: advance %d steps, total %p{qz_dur_pretty}.", static_cast<int>(s),
           static_cast<const void *>(&total));
  // The s oldest slots are emptied and, once oldest moves past them, serve as the newest buckets.
  for (int64_t i = 0; i < s; i++) m->buckets[(m->oldest + i) % n] = time_measure_bucket{};
  m->oldest = static_cast<int32_t>((m->oldest + s) % n);
  m->oldest_start += total;
  m->newest_end += total;
}

void time_measure_add_value(time_measure *m, int64_t value) { time_measure_add_value_at(m, value, time_internal_clock()); }

void time_measure_add_value_at(time_measure *m, int64_t value, qz_time t) {
  time_measure_renumber_buckets(m, t);
  // The totals are updated before the window test, so a value too old for any bucket still counts
  // in them.
  m->count++;
  m->sum += value;
  if (t < m->oldest_start) {
    QZ_TRACE(DEBUG_BASE, "Value not in any current bucket.");
    return;
  }
  int64_t n = static_cast<int64_t>(m->n);
  int64_t start = (t - m->oldest_start) / m->length;
  int64_t index = (m->oldest + start) % n;
  QZ_TRACE(DEBUG_BASE, "Find %p{qz_reltime_pretty} -> start %d -> index %d.", static_cast<const void *>(&t),
           static_cast<int>(start), static_cast<int>(index));
  m->buckets[index].count++;
  m->buckets[index].sum += value;
  QZ_TRACE(DEBUG_BASE, "Value added to bucket %d.", static_cast<int>(index));
}

int64_t time_measure_rolling_count_over(time_measure *m, qz_dur window) {
  int64_t count, sum;
  rolling(m, window, time_internal_clock(), &count, &sum);
  return count;
}

int64_t time_measure_rolling_average_over(time_measure *m, qz_dur window) {
  int64_t count, sum;
  rolling(m, window, time_internal_clock(), &count, &sum);
  // An empty window reports 0 instead of dividing by zero; otherwise the average drops its
  // fraction.
  return count ? sum / count : 0;
}

int64_t time_measure_rolling_count(time_measure *m) {
  return time_measure_rolling_count_over(m, m->length * static_cast<int64_t>(m->n));
}

int64_t time_measure_rolling_average(time_measure *m) {
  return time_measure_rolling_average_over(m, m->length * static_cast<int64_t>(m->n));
}

int64_t time_measure_total_average(const time_measure *m) { return m->count ? m->sum / m->count : 0; }
int64_t time_measure_total_count(const time_measure *m) { return m->count; }
