#pragma once
// Orders the received RTP packets of one video stream by sequence number
// and holds each until its display target less the display latency, longer
// when the network has been seen to reorder, at least the audio delay, and
// never beyond the maximum wait. Packets are referenced, never copied.

#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/time/time_measure.h"
#include "base/rtp/rtp.h"
#include "codecs/video/generic/binheap.h"

enum : int32_t {
  VJB_STATE_UNINITIALISED = 0,
  VJB_STATE_NOTHING_YET = 1,
  VJB_STATE_FIRST_WAIT = 2,
  VJB_STATE_NORMAL = 3,
  VJB_STATE_END = 4,
  VJB_MAX_ENTRIES = 200,
  VJB_REORDER_NODES = 16,
  VJB_METER_BUCKETS = 100,
};

struct vjb_reorder_node_t {
  qz_time arrival;
  uint16_t seq;
};

struct video_jitter_buffer_t {
  os_cond cond;
  binheap_t heap;
  int32_t max_entries;
  time_clock_function clock;
  int32_t state;
  uint16_t next_seq;
  qz_time first_packet_time;
  qz_dur target_offset;
  qz_dur min_delay;
  debug_ratelimit ratelimit;
  // The most recent arrivals, newest at `reorder_head`; the oldest is reused.
  vjb_reorder_node_t reorder_nodes[VJB_REORDER_NODES];
  int32_t reorder_head;
  int32_t reorder_count;
  uint16_t last_appended_seq;
  qz_time reorder_reference;
  qz_dur reorder_floor;
  uint16_t wacko_reference;
  int32_t wacko_count;
  int32_t wraps;
  uint32_t last_output_ts;
  uint32_t last_inserted_ts;
  int32_t overflow_count;
  qz_time last_delay_log;
  time_measure packet_delay;
  qz_dur packet_delay_min, packet_delay_max;
  time_measure target_delay;
  qz_dur target_delay_min, target_delay_max;
  time_measure_bucket packet_delay_buckets[VJB_METER_BUCKETS];
  time_measure_bucket target_delay_buckets[VJB_METER_BUCKETS];
  qz_dur first_wait;
  qz_dur display_latency;
  qz_dur min_target_wait;
  qz_dur max_wait;
  qz_dur reorder_wait;
  int32_t wacko_limit;
};

struct video_jitter_buffer_stats_t {
  uint32_t packets_buffered;
  uint32_t overflow_count;
  int64_t rtp_time_buffered;
  int64_t packet_delay_average;
  int64_t packet_delay_min;
  int64_t packet_delay_max;
  int64_t target_delay_average;
  int64_t target_delay_min;
  int64_t target_delay_max;
};

// The clock of the video RTP timestamps, and a timestamp as internal-clock ticks.
constexpr int64_t VJB_RTP_CLOCK_HZ = 90000;
inline qz_dur vjb_rtp_ticks(int64_t ts) { return ts * time_internal_clock_mhz * 1000000 / VJB_RTP_CLOCK_HZ; }

error_code video_jitter_buffer_init(video_jitter_buffer_t *jb, void *heap_memory, size_t heap_size,
                                    time_clock_function clock);
error_code video_jitter_buffer_insert(video_jitter_buffer_t *jb, rtp_packet_t *packet);
error_code video_jitter_buffer_get_next(video_jitter_buffer_t *jb, rtp_packet_t **packet, int non_blocking,
                                        qz_dur *wait);
error_code video_jitter_buffer_set_target(video_jitter_buffer_t *jb, uint32_t rtp_timestamp);
qz_dur video_jitter_buffer_get_target_offset(const video_jitter_buffer_t *jb);
error_code video_jitter_buffer_set_min_delay(video_jitter_buffer_t *jb, qz_dur delay);
error_code video_jitter_buffer_stop(video_jitter_buffer_t *jb);
error_code video_jitter_buffer_deinit(video_jitter_buffer_t *jb);
error_code video_jitter_buffer_get_stats(video_jitter_buffer_t *jb, video_jitter_buffer_stats_t *stats);
error_code video_jitter_buffer_debug_stats(video_jitter_buffer_t *jb, char *text, size_t size);
int32_t video_jitter_buffer_set_max_entries(video_jitter_buffer_t *jb, int32_t n);

// Serial-number arithmetic of 16-bit sequence numbers and 32-bit timestamps.
inline int32_t vjb_seq_distance(uint16_t from, uint16_t to) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }
inline bool vjb_seq_before(uint16_t a, uint16_t b) {
  return (a < b && b - a < 32768) || (a > b && a - b > 32767);
}
inline int32_t vjb_ts_distance(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }
