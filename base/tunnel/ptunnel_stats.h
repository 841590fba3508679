#pragma once
// A tunnel endpoint's statistics: running counters since the last
// connection reset, and a ring of 30 half-second buckets describing the
// last 15 seconds, which other threads may read under its lock.

#include <cstdint>

#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"

enum { PTUNNEL_STATS_BUCKETS = 30, PTUNNEL_LOSS_CLASSES = 5 };

struct ptunnel_stats {
  int64_t tx_packets;
  int64_t tx_bytes;
  int64_t rx_packets;
  int64_t rx_bytes;
  int64_t rtt;  // average, qz_dur ticks
  int64_t loss_count;
  int64_t loss_by_size[PTUNNEL_LOSS_CLASSES];  // record length / MTU: 0, 1, 2, 3, 4 or more
  int64_t lost_bytes;
  int64_t reorder_count;
  int64_t reorder_delay;  // average, qz_dur ticks
};
static_assert(sizeof(ptunnel_stats) == 14 * sizeof(int64_t), "14 counters");

struct ptunnel_stats_bucket {
  int64_t rx_bytes;
  int64_t expected_bytes;  // in-order payload plus every gap seen
  int64_t rtt;
  int64_t loss_by_size[PTUNNEL_LOSS_CLASSES];
};
static_assert(sizeof(ptunnel_stats_bucket) == 8 * sizeof(int64_t), "8 values");

struct ptunnel_bucketed_stats {
  os_lock lock;
  qz_time start_time;
  int32_t reset_count;
  int64_t current_bucket;
  ptunnel_stats_bucket buckets[PTUNNEL_STATS_BUCKETS];
};

struct ptunnel_endpoint_stats {
  ptunnel_stats counters;
  ptunnel_bucketed_stats bucketed_stats;
};

void ptunnel_stats_init(ptunnel_endpoint_stats *ps);
void ptunnel_stats_deinit(ptunnel_endpoint_stats *ps);
// At a connection reset: counters cleared, the reset counted.
void ptunnel_stats_connection_reset(ptunnel_endpoint_stats *ps);

// The readers; an idle endpoint gives zeros and no buckets.
void ptunnel_stats_get(const ptunnel_endpoint_stats *ps, bool idle, ptunnel_stats *out);
// Buckets *first_bucket .. *first_bucket + *count - 1, trimmed to those that
// are still held and finished; both adjusted.
void ptunnel_stats_get_buckets(ptunnel_endpoint_stats *ps, bool idle, int64_t *first_bucket, int32_t *reset_count,
                               ptunnel_stats_bucket *buckets, int32_t *count);
void ptunnel_stats_reset_buckets(ptunnel_endpoint_stats *ps);

// The updates of the sending and receiving sides.
void ptunnel_stats_packet_sent(ptunnel_endpoint_stats *ps, int64_t payload);
void ptunnel_stats_packet_accepted(ptunnel_endpoint_stats *ps, int64_t payload, bool late);
void ptunnel_stats_gap(ptunnel_endpoint_stats *ps, int64_t bytes);
void ptunnel_stats_rtt_sample(ptunnel_endpoint_stats *ps, qz_dur rtt);
void ptunnel_stats_loss(ptunnel_endpoint_stats *ps, int64_t length, int32_t mtu);
void ptunnel_stats_late_fill(ptunnel_endpoint_stats *ps, qz_dur delay);
void ptunnel_stats_late_outside(ptunnel_endpoint_stats *ps);
