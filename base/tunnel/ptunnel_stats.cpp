/*
 * Updates go into two places: lifetime counters, and a ring of half-second buckets numbered from a
 * start time. Each access to the ring holds its lock through a scoped holder and first rolls the
 * ring forward to the present, so time alone moves it and no timer is needed. The counters are
 * read and written without that lock. Init must come before any other call, since it creates the
 * lock.
 */
#include "base/tunnel/ptunnel_stats.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

constexpr int64_t kBucketMs = 500;

// The first sample as it is, then 5% of each new one.
void average(int64_t *value, int64_t sample) { *value = *value == 0 ? sample : (sample + 19 * *value) / 20; }

// The current bucket, clearing those entered since the last call. Under the lock.
ptunnel_stats_bucket *current_bucket(ptunnel_bucketed_stats *b) {
  int64_t number = qz_dur_to_ms(time_internal_clock() - b->start_time) / kBucketMs;
  // Bucket numbers must not go down: a clock stepping back behind the bucket last entered trips
  // this.
  QZ_ASSERT(b->current_bucket <= number,
            "ps->bucketed_stats.current_bucket == current_bucket: ps->bucketed_stats.current_bucket=%lli, "
            "current_bucket=%lli",
            (long long)b->current_bucket, (long long)number);
  // More than a ring's worth behind: each slot is cleared once.
  if (number - b->current_bucket > PTUNNEL_STATS_BUCKETS) b->current_bucket = number - PTUNNEL_STATS_BUCKETS;
  // From bucket 10 to 100 the line above skips to 70, and this clears 71 to 100, each of the 30
  // slots once.
  while (b->current_bucket < number) {
    b->current_bucket++;
    memset(&b->buckets[b->current_bucket % PTUNNEL_STATS_BUCKETS], 0, sizeof(ptunnel_stats_bucket));
  }
  return &b->buckets[b->current_bucket % PTUNNEL_STATS_BUCKETS];
}

// Numbering starts again at 0, so bucket numbers a reader kept from before no longer apply.
void restart_buckets(ptunnel_bucketed_stats *b) {
  b->start_time = time_internal_clock();
  b->reset_count = 0;
  b->current_bucket = 0;
  memset(b->buckets, 0, sizeof b->buckets);
}

struct bucket_lock {
  explicit bucket_lock(ptunnel_endpoint_stats *ps) : b(&ps->bucketed_stats) { os_lock_obtain(&b->lock); }
  ~bucket_lock() { os_lock_release(&b->lock); }
  ptunnel_stats_bucket *current() { return current_bucket(b); }
  ptunnel_bucketed_stats *b;
};

}  // namespace

void ptunnel_stats_init(ptunnel_endpoint_stats *ps) {
  memset(&ps->counters, 0, sizeof ps->counters);
  os_lock_init(&ps->bucketed_stats.lock);
  restart_buckets(&ps->bucketed_stats);
}

void ptunnel_stats_deinit(ptunnel_endpoint_stats *ps) { os_lock_deinit(&ps->bucketed_stats.lock); }

// The ring keeps its contents and numbering; a reader notices the reset by the higher reset_count.
void ptunnel_stats_connection_reset(ptunnel_endpoint_stats *ps) {
  memset(&ps->counters, 0, sizeof ps->counters);
  bucket_lock l(ps);
  l.b->reset_count++;
}

void ptunnel_stats_get(const ptunnel_endpoint_stats *ps, bool idle, ptunnel_stats *out) {
  if (idle)
    memset(out, 0, sizeof *out);
  else
    *out = ps->counters;
}

void ptunnel_stats_get_buckets(ptunnel_endpoint_stats *ps, bool idle, int64_t *first_bucket, int32_t *reset_count,
                               ptunnel_stats_bucket *buckets, int32_t *count) {
  if (idle) {
    *count = 0;
    return;
  }
  bucket_lock l(ps);
  // Rolls the ring forward first, so that slots from quiet periods read as zero and the limits
  // below match the present.
  l.current();
  int64_t current = l.b->current_bucket;
  *reset_count = l.b->reset_count;
  int64_t first = *first_bucket, n = *count;
  // At current bucket 40 the oldest held is 11: a request for 30 from 5 loses 6 and becomes 24
  // from 11.
  if (first < current - (PTUNNEL_STATS_BUCKETS - 1)) {
    QZ_WARN(DEBUG_PTUNNEL,
            "Requested stats bucket has been overwritten (first_bucket=%lli, count=%i, current_bucket=%lli)",
            (long long)first, *count, (long long)current);
    int64_t oldest = current - (PTUNNEL_STATS_BUCKETS - 1);
    n -= oldest - first;
    first = oldest;
  }
  if (n > 0 && first + n > current) {
    QZ_WARN(DEBUG_PTUNNEL,
            "Requested stats bucket are in the future (first_bucket=%lli, count=%i, current_bucket=%lli)",
            (long long)first, (int)n, (long long)current);
    // The current bucket is still filling, so it is left out: 10 from 35 at bucket 40 gives 5.
    n = current - first;
  }
  if (n <= 0) {
    *count = 0;
    return;
  }
  for (int64_t i = 0; i < n; i++) buckets[i] = l.b->buckets[(first + i) % PTUNNEL_STATS_BUCKETS];
  *first_bucket = first;
  *count = (int32_t)n;
}

void ptunnel_stats_reset_buckets(ptunnel_endpoint_stats *ps) {
  bucket_lock l(ps);
  restart_buckets(l.b);
}

void ptunnel_stats_packet_sent(ptunnel_endpoint_stats *ps, int64_t payload) {
  ps->counters.tx_packets++;
  ps->counters.tx_bytes += payload;
}

void ptunnel_stats_packet_accepted(ptunnel_endpoint_stats *ps, int64_t payload, bool late) {
  ps->counters.rx_packets++;
  ps->counters.rx_bytes += payload;
  bucket_lock l(ps);
  ptunnel_stats_bucket *b = l.current();
  b->rx_bytes += payload;
  // A late packet's bytes were already expected when its gap was seen.
  if (!late) b->expected_bytes += payload;
}

void ptunnel_stats_gap(ptunnel_endpoint_stats *ps, int64_t bytes) {
  bucket_lock l(ps);
  l.current()->expected_bytes += bytes;
}

void ptunnel_stats_rtt_sample(ptunnel_endpoint_stats *ps, qz_dur rtt) {
  average(&ps->counters.rtt, rtt);
  bucket_lock l(ps);
  average(&l.current()->rtt, rtt);
}

void ptunnel_stats_loss(ptunnel_endpoint_stats *ps, int64_t length, int32_t mtu) {
  // 2000 bytes at MTU 576 is class 3; without a usable MTU the last class is taken, which also
  // avoids dividing by zero.
  int64_t size_class = mtu > 0 ? length / mtu : PTUNNEL_LOSS_CLASSES - 1;
  if (size_class >= PTUNNEL_LOSS_CLASSES) size_class = PTUNNEL_LOSS_CLASSES - 1;
  if (size_class < 0) size_class = 0;
  ps->counters.loss_count++;
  ps->counters.loss_by_size[size_class]++;
  ps->counters.lost_bytes += length;
  bucket_lock l(ps);
  l.current()->loss_by_size[size_class]++;
}

void ptunnel_stats_late_fill(ptunnel_endpoint_stats *ps, qz_dur delay) {
  ps->counters.reorder_count++;
  average(&ps->counters.reorder_delay, delay);
}

// No delay is given here, so the average stays as it was.
void ptunnel_stats_late_outside(ptunnel_endpoint_stats *ps) { ps->counters.reorder_count++; }
