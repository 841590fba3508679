#pragma once
// The audio jitter buffer of one receive stream: packets ordered by
// sequence number, held for an adaptive target delay, decoded into the
// caller's 10 ms frames, concealed when missing, and dropped or stretched
// to follow the target. Telephone-event packets go to the DTMF records.
// One heap object with its own lock; no allocation after creation.

#include <cstddef>
#include <cstdint>

#include "base/audio/audio.h"
#include "base/audio/audio_resampler.h"
#include "base/audio/dtmf.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/sync/os_lock.h"
#include "base/rtp/rtp.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/jitter_buffer_dtmf.h"

// Hands a packet back to whoever gave it; never calls into the buffer.
typedef void (*audio_jitter_buffer_free_fn)(void *owner, uint8_t *packet);

enum : int32_t {
  JB_FETCH_ACTION_OK = 0,
  JB_FETCH_ACTION_CONCEAL = 1,
  JB_FETCH_ACTION_DROP = 2,
  JB_LOST_LIST = 100,
  JB_DECODE_SAMPLES = 4800,
  JB_STAGING_SAMPLES = 4806,
  JB_MAX_PACKET_MS = 500,
  JB_GROUP_ENTRIES = 100,
  JB_GROUP_MINIMA = 30,
  JB_BUCKETS = 20,
  JB_PACKET_LOG = 1024,
  JB_HISTOGRAM_BINS = 5,
};

struct audio_jitter_buffer_group_t {
  uint32_t min;
  uint32_t max;
  uint64_t average;  // filled only in copies
  uint64_t total;
  uint64_t count;
};

struct audio_jitter_buffer_stats_t {
  uint32_t pkts;
  uint32_t late;
  uint32_t emp;
  uint32_t sil;
  uint32_t ll;
  uint32_t lost;  // filled only in copies
  uint32_t tdrop;
  uint32_t tadd;
  audio_jitter_buffer_group_t lat;
  audio_jitter_buffer_group_t fill;
  audio_jitter_buffer_group_t ls;
  audio_jitter_buffer_group_t jitt;
};

struct audio_jitter_buffer_counters_t {
  uint32_t waits;
  uint32_t received;
  uint32_t latency_at_play;
  uint32_t lost;
  uint32_t concealed;
  uint32_t restarts;
  uint32_t dropped;
  uint32_t fetches_since_add;
  uint32_t fetches;
  uint32_t stored;
  uint32_t late;
  uint32_t rejected;
  uint32_t inserted;
  uint32_t conceal_runs[JB_HISTOGRAM_BINS];
  uint32_t conceal_bin;
  uint32_t drop_runs[JB_HISTOGRAM_BINS];
  uint32_t drop_bin;
  int64_t period_s;
  int64_t period_start_ms;
  int64_t latency_sum;
  int64_t latency_count;
};

struct jb_slot_t {
  bool in_use;
  rtp_header_t header;
  uint32_t packet_length;
  uint32_t header_length;
  uint8_t *packet;
  void *owner;
};

struct jb_log_entry_t {
  uint8_t payload_type;
  uint16_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t marker;
  uint16_t expected_sequence_number;
  uint32_t expected_ssrc;
  uint32_t held;
  uint32_t target_packets;
};

struct jb_decode_buffer_t {
  int16_t samples[JB_DECODE_SAMPLES];
  uint32_t size;
  uint32_t offset;
};

struct audio_jitter_buffer_t {
  // Kept across init.
  os_lock lock;
  uint32_t creation_min_ms;
  uint32_t capacity;
  jb_slot_t *slots;

  // Per stream.
  bool init;
  audio_codec_t *decoder;
  audio_resampler_t *resampler;
  audio_jitter_buffer_free_fn free_packet;
  uint64_t rtp_clock_rate;
  uint8_t payload_type;
  uint64_t sample_rate;
  uint32_t samples_per_frame;
  int32_t frames_per_packet;  // -1 when the decoder does not say
  bool can_conceal;
  uint32_t ms_per_frame;
  uint32_t ms_per_packet;
  uint32_t slot_limit;
  uint32_t min_target_ms;
  int32_t drop_rate;

  uint32_t held;
  uint16_t expected_seq;
  uint32_t expected_ssrc;
  bool ssrc_known;
  bool started;
  bool resync;
  bool underrun;
  bool waiting;
  int32_t lost_list[JB_LOST_LIST];
  int32_t lost_index;
  int32_t insert_counter;
  int32_t drop_counter;
  int32_t consecutive_conceal;
  bool processing_dtmf;
  jb_decode_buffer_t decode;
  // Where a dropped packet is decoded to keep the decoder's state in step;
  // never played.
  int16_t dropped[JB_DECODE_SAMPLES];
  int32_t playing_seq;
  uint32_t read_ts;
  uint32_t frame_start_ts;
  int32_t last_action;
  uint32_t frames_left;
  int16_t staging[JB_STAGING_SAMPLES];
  int32_t current_latency_ms;
  bool fetched;
  int64_t last_fetch_ms;
  uint32_t last_output_ts;
  uint32_t conceal_run;  // frames in the current run, 0 when none
  uint32_t drop_run;

  // Delay measurement (serial timestamps unwrapped to 64 bits).
  bool ts_known;
  uint32_t last_ts;
  int64_t ext_ts;
  int64_t offset;
  bool offset_valid;
  // Delays of the current group enter only through their minimum, and
  // the groups' minima through theirs, kept as they change.
  int64_t group_min;
  uint32_t group_count;
  int64_t group_minima[JB_GROUP_MINIMA];
  uint32_t group_minima_index;
  int64_t minima_min;
  int64_t min_delay;
  int64_t last_delay;
  int64_t window_peak;
  int64_t bucket_max;
  uint32_t bucket_ms;
  int64_t bucket_maxima[JB_BUCKETS];
  uint32_t bucket_index;
  bool adapted;
  uint32_t measured_ms;
  bool high_jitter;
  int64_t high_jitter_start_ms;
  uint32_t m, c, a;
  bool params_changed;
  uint64_t smoothed;  // 16.16 ms
  uint32_t target_ms;
  uint32_t target_packets;
  int32_t instant_target_ms;
  rtp_header_t reference;

  audio_jitter_buffer_counters_t counters;
  audio_jitter_buffer_stats_t stats;
  jb_log_entry_t packet_log[JB_PACKET_LOG];
  uint32_t packet_log_index;
  uint32_t packet_log_count;
  jb_dtmf_records_t dtmf;

  debug_ratelimit rl_packet;
  debug_ratelimit rl_duplicate;
  debug_ratelimit rl_empty;
  debug_ratelimit rl_fpp;
  debug_ratelimit rl_decode;
  debug_ratelimit rl_late;
  debug_ratelimit rl_adapt;
  debug_ratelimit rl_fetches;
  debug_ratelimit rl_dtmf_drop;
};

// min_packets >= 1 and <= max_packets (else an assertion failure).
audio_jitter_buffer_t *audio_jitter_buffer_new(uint32_t min_packets, uint32_t max_packets);
void audio_jitter_buffer_free(audio_jitter_buffer_t *jb);
// Re-initialises for a new stream from the decoder's parameters. A decoder
// whose parameters are missing or implausible leaves the buffer not
// initialised (adding hands every packet back, fetching gives silence).
error_code audio_jitter_buffer_init(audio_jitter_buffer_t *jb, audio_codec_t *decoder, audio_resampler_t *resampler,
                                    audio_jitter_buffer_free_fn free_packet);
error_code audio_jitter_buffer_enable_dtmf(audio_jitter_buffer_t *jb, uint32_t payload_type,
                                           uint64_t dtmf_clock_rate);
// 1 kept, 0 handed back at once through free_packet.
int32_t audio_jitter_buffer_add_packet(audio_jitter_buffer_t *jb, uint8_t *packet, size_t length, void *owner);
// The caller sets frame's sample_rate and number_of_samples. Returns the
// sequence number whose audio starts the frame, -1 before the first play.
int32_t audio_jitter_buffer_fetch_audio(audio_jitter_buffer_t *jb, audio_frame_t *frame, uint32_t *timestamp,
                                        dtmf_event_t *dtmf_event);
uint32_t audio_jitter_buffer_get_current_target_ms(audio_jitter_buffer_t *jb);
int32_t audio_jitter_buffer_get_current_latency_ms(audio_jitter_buffer_t *jb);
void audio_jitter_buffer_set_minimum_latency_ms(audio_jitter_buffer_t *jb, uint32_t ms);
void audio_jitter_buffer_set_drop_rate(audio_jitter_buffer_t *jb, int32_t rate);
bool audio_jitter_buffer_empty(audio_jitter_buffer_t *jb);
bool jitter_buffer_ready(audio_jitter_buffer_t *jb);

void audio_jitter_buffer_set_m(audio_jitter_buffer_t *jb, uint32_t m);
void audio_jitter_buffer_set_c(audio_jitter_buffer_t *jb, uint32_t c);
void audio_jitter_buffer_set_a(audio_jitter_buffer_t *jb, uint32_t a);
void audio_jitter_buffer_change_stats_duration(audio_jitter_buffer_t *jb, int64_t seconds);
void audio_jitter_buffer_get_stats(audio_jitter_buffer_t *jb, audio_jitter_buffer_counters_t *counters, bool reset);
void audio_jitter_buffer_get_stats2(audio_jitter_buffer_t *jb, audio_jitter_buffer_stats_t *stats, bool reset);
// The packet log, newest first, at `level`.
void print_mini_pcap(audio_jitter_buffer_t *jb, int32_t level = DEBUG_LEVEL_ERROR);

// Internal to the buffer's two source files (lock held).
void jb_adapt_reset_all(audio_jitter_buffer_t *jb);
void jb_adapt_reset(audio_jitter_buffer_t *jb);
void adapt_to_jitter(audio_jitter_buffer_t *jb, uint32_t rtp_timestamp, int64_t *jitter);
void jb_check_frames_per_packet(audio_jitter_buffer_t *jb, const rtp_header_t *header);
void jb_stats_sample(audio_jitter_buffer_group_t *group, uint64_t value);
void jb_log_packet(audio_jitter_buffer_t *jb, const rtp_header_t *header);
int64_t jb_now_ms();
