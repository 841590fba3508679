/*
 * Measures frame and bit rates from the moments at which the caller reports a frame or a number of
 * bits. Both meters keep a ring of recent entries with a running sum, so a rolling rate needs no
 * walk over the ring. The start functions must run first, since the sums are right only if the
 * ring begins zeroed.
 */
#include "base/qzc/time/rates.h"

#include <cstring>

namespace {
int64_t whole_us(qz_dur d) { return d / time_internal_clock_mhz; }
}  // namespace

void framerate_start(framerate *m) {
  memset(m, 0, sizeof(*m));
  m->last = m->start = time_internal_clock();
}

void framerate_next(framerate *m) {
  qz_time now = time_internal_clock();
  int64_t us = whole_us(now - m->last);
  // Frames less than a microsecond apart count as the same tick: dividing by
  // zero microseconds would give an infinite rate.
  double rate = us < 1 ? 1.0 : 1000000.0 / static_cast<double>(us);
  m->index = (m->index + 1) % 32;
  // The slot's old interval leaves the sum before the new one replaces it. Until the ring has
  // wrapped, that old value is 0.
  m->sum -= m->intervals[m->index];
  m->intervals[m->index] = 1.0 / rate;
  m->sum += m->intervals[m->index];
  m->last_rate = rate;
  m->frames++;
  m->last = now;
}

double framerate_rolling(const framerate *m) {
  if (m->frames == 0 || m->sum <= 0) return 0;
  // Before 32 frames have come in, only the filled slots count: 10 frames of 0.04 s give 10 / 0.4
  // = 25.
  return static_cast<double>(m->frames < 32 ? m->frames : 32) / m->sum;
}

double framerate_last(const framerate *m) { return m->last_rate; }

double framerate_total_mean(const framerate *m) {
  int64_t us = whole_us(time_internal_clock() - m->start);
  if (us < 1) return 0;
  return static_cast<double>(m->frames) * 1000000.0 / static_cast<double>(us);
}

void bitrate_start(bitrate *m, qz_dur interval) {
  memset(m, 0, sizeof(*m));
  qz_time now = time_internal_clock();
  m->start = m->bucket_start = now;
  m->bucket_end = now + interval;
  m->interval = interval;
  m->window_secs = 64.0 * static_cast<double>(whole_us(interval)) / 1000000.0;
}

void bitrate_next(bitrate *m, int64_t bits) {
  qz_time now = time_internal_clock();
  // A sample also stays in the current bucket when the clock has gone backwards, or when the
  // interval is not positive, which would break the division below.
  if ((now >= m->bucket_start && now < m->bucket_end) || m->interval <= 0 || now < m->bucket_start) {
    m->bucket_bits += static_cast<int32_t>(bits);
  } else {
    int64_t k = (now - m->bucket_start) / m->interval;
    m->sum += m->bucket_bits - m->ring[m->index];
    m->ring[m->index] = m->bucket_bits;
    m->index = (m->index + 1) % 64;
    m->buckets_completed++;
    m->bucket_bits = static_cast<int32_t>(bits);
    if (k >= 64) {
      memset(m->ring, 0, sizeof(m->ring));
      m->sum = 0;
    } else {
      // The loop stores the k - 1 intervals that passed without a sample as empty buckets, pushing
      // older bits out of the sum.
      for (int64_t i = 1; i < k; i++) {
        m->sum -= m->ring[m->index];
        m->ring[m->index] = 0;
        m->index = (m->index + 1) % 64;
        m->buckets_completed++;
      }
    }
    // Moving by whole intervals keeps the bucket edges on the grid set at the start, however late
    // the sample comes.
    m->bucket_start += k * m->interval;
    m->bucket_end = m->bucket_start + m->interval;
  }
  m->total_bits += bits;
  m->last = now;
  m->last_bits = bits;
}

double bitrate_rolling(const bitrate *m) {
  if (m->buckets_completed >= 64) return static_cast<double>(m->sum) / m->window_secs;
  if (m->buckets_completed == 0) return 0;
  double secs = static_cast<double>(m->buckets_completed) * static_cast<double>(whole_us(m->interval)) / 1000000.0;
  return static_cast<double>(m->sum) / secs;
}

double bitrate_overall(const bitrate *m) {
  // Time runs to the last sample, not to the present, so silence after it does not lower the rate.
  int64_t us = whole_us(m->last - m->start);
  if (us <= 0) return 0;
  return static_cast<double>(m->total_bits) * 1000000.0 / static_cast<double>(us);
}
