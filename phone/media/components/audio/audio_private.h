#pragma once
// The Audio component's single state record and what its files share.

#include <atomic>
#include <cstdint>

#include "base/audio/audio.h"
#include "base/audio/audio_resampler.h"
#include "base/audio/audio_ringbuf.h"
#include "base/audio/phone_volume.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/ts_queue.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/rtp/rtp.h"
#include "codecs/audio/econ/econ.h"
#include "codecs/audio/generic/audio_codec.h"
#include "codecs/audio/generic/jitter_buffer.h"
#include "codecs/io/io.h"
#include "codecs/io/io_audio.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/audio/audio_component.h"

struct lipsync_t;
struct msg_bus;

enum : int32_t {
  AUDIO_CODEC_ROWS = 6,
  AUDIO_PACKET_BYTES = 2048,
  AUDIO_INPUT_ITEMS = 10,
  AUDIO_PACKET_ITEMS = 101,
  AUDIO_LIPSYNC_ITEMS = 32,
  AUDIO_KEY_ITEMS = 32,
  AUDIO_ACCUMULATION_SAMPLES = 4096,
  AUDIO_MAX_SAMPLES_PER_FRAME = 1600,
  AUDIO_ZAV_RING_SAMPLES = 1600,
  AUDIO_RX_FRAME_SAMPLES = 480,
  AUDIO_ECON_RATE = 32000,
};

// One 10 ms capture frame at 32 kHz and the capture gap before it.
struct audio_input_item {
  void *link;
  qz_dur gap;
  int16_t samples[320];
};
static_assert(sizeof(audio_input_item) == 656);

enum : uint32_t { AUDIO_PACKET_DATAGRAM = 0, AUDIO_PACKET_KEY = 1 };
// One received datagram or a key event. The data area is a little longer
// than the largest datagram taken so that a longer one shows as truncated.
struct audio_packet_item {
  void *link;
  uint8_t data[AUDIO_PACKET_BYTES + 4];
  uint32_t length;
  uint32_t kind;
  uint32_t spare;
};
static_assert(sizeof(audio_packet_item) == 2072);

enum : uint32_t { AUDIO_LIPSYNC_RECEIVED = 0, AUDIO_LIPSYNC_PLAYED = 1 };
struct audio_lipsync_item {
  void *link;
  uint32_t kind;
  qz_time time;
  union {
    rtp_header_t header;
    struct {
      int32_t seq;
      uint32_t timestamp;
    } played;
  };
};
static_assert(sizeof(audio_lipsync_item) <= 104);

struct audio_key_item {
  void *link;
  int32_t key;
};
static_assert(sizeof(audio_key_item) == 16);

struct audio_codec_row {
  uint32_t id;
  const char *name;
  bool usable;  // both objects were created
  audio_codec_t encoder;
  audio_codec_t decoder;
};

// A microphone or speaker list and the requests about it.
struct audio_selection_block {
  device_list_t list;
  bool selection_requested;
  device_id_t selection;
  bool refresh_requested;
  bool changed;
  qz_time next_refresh;  // 0 none
  int32_t tries_left;
};

struct audio_tone {
  int16_t *samples;
  uint32_t count;
  uint32_t position;
  bool read;  // its file read in, at its first play
};

struct audio_tx_state {
  media_stream_t open;
  media_stream_t pending;
  bool pending_flag;
  bool restart;
  qzloop_luff *socket;
  audio_codec_t *encoder;
  int32_t sample_rate;
  int32_t clock_rate;
  int32_t frame_ms;
  int32_t samples_per_frame;  // -1: every 10 ms frame is encoded as it comes
  uint32_t ts_increment;
  rtp_header_t header;
  int16_t accumulation[AUDIO_ACCUMULATION_SAMPLES];
  int32_t pending_samples;
  audio_frame_t frame;
  qz_dur accumulated_gap;
  int64_t last_capture_us;
  uint16_t last_seq;
  uint32_t last_ts;
};

struct audio_rx_state {
  media_stream_t open;
  media_stream_t pending;
  bool pending_flag;
  bool restart;
  qzloop_luff *socket;
  audio_codec_t *decoder;
  int32_t clock_rate;
  bool rtcp_registered;
  audio_frame_t frame;
  int16_t frame_samples[AUDIO_RX_FRAME_SAMPLES];
  int32_t played_seq;
  uint32_t played_ts;
};

struct audio_state_record {
  // Guards everything the interface writes; the Audio thread waits on it.
  os_cond lock;
  // Guards the jitter buffer and the receive fields the play callback reads.
  os_lock rx_lock;

  lipsync_t *lipsync;
  msg_bus *bus;

  // Requests.
  bool running;
  bool streams_changed;
  phone_media_config_t pending_config;
  phone_media_config_t config;
  uint32_t req_device, req_volume, req_tone;
  bool req_muted;
  bool req_ringer_muted;
  uint32_t req_adjunct;
  int32_t req_gain;
  int32_t req_mic_system_mute, req_spk_system_mute;
  audio_selection_block mics, spks;

  // Audio thread.
  bool io_open;
  std::atomic<int32_t> audio_state;
  uint32_t cur_device, cur_volume, cur_tone, cur_adjunct;
  bool cur_muted, cur_ringer_muted;
  int32_t cur_gain;
  audio_tx_state tx;
  audio_rx_state rx;
  bool key_playing;
  uint32_t announce_rx;
  uint32_t refused_stream;  // 0 none (component lock)
  bool io_sets_current_device;
  bool was_running;
  qz_time next_status;
  qz_time next_state_check;
  int32_t loud_score;
  qz_time loud_until;
  int32_t clip_score;
  bool clip_armed;
  qz_time clip_until;
  qz_time last_stats_report;
  uint32_t reported_flows;

  // Receive side (receive lock).
  audio_jitter_buffer_t *jb;
  bool jb_valid;
  int32_t rx_sample_rate;
  int32_t min_latency_ms;
  int32_t jb_m, jb_c;

  // Shared with the device callbacks.
  std::atomic<uint32_t> overflows, underflows;
  qz_time flows_since;
  std::atomic<qz_time> last_record_callback;
  std::atomic<int32_t> speaker_delay_ms;
  std::atomic<int32_t> peak_count;
  std::atomic<int32_t> peak_level;
  std::atomic<int32_t> peak_hits;
  std::atomic<int32_t> mic_level;
  econ_t econ;
  bool econ_made;
  bool econ_full;  // the full canceller, which must take every setting

  // Fixed parts.
  audio_codec_row codecs[AUDIO_CODEC_ROWS];
  io_t io;
  bool callback_io;
  io_audio_format_t format;
  phone_volume_t volume;
  audio_resampler_dynamic_t rs_rx_to_device, rs_device_to_ref, rs_capture_to_tx, rs_device_to_econ,
      rs_zav_to_rx, rs_zav_to_tx;
  ts_queue input_queue;
  void *input_queue_storage;
  ts_queue packet_queue;
  void *packet_queue_storage;
  ts_queue lipsync_queue;
  uint8_t lipsync_storage[AUDIO_LIPSYNC_ITEMS * sizeof(audio_lipsync_item)];
  ts_queue key_queue;
  uint8_t key_storage[AUDIO_KEY_ITEMS * sizeof(audio_key_item)];
  audio_tone tones[AUDIO_TONE_COUNT + 1];  // by tone number, 0 unused
  bool zav_on;
  audio_sample_ringbuf_t zav_local, zav_remote;
  qzloop *loop;
  qz_thread thread;

  debug_ratelimit rl_capture, rl_encode, rl_receive, rl_output, rl_min_latency, rl_write;
};

extern audio_state_record sas;

// Queue items come from each queue's own pool.
void *audio_queue_alloc(ts_queue *queue);
void audio_queue_free(ts_queue *queue, void *item);
// Wake the Audio thread (component lock held).
void audio_wake_locked();
void audio_set_state(int32_t state);
bool audio_key_queue_empty();

// Stream setup.
void audio_update_streams_locked(const phone_media_config_t *config);
void audio_setup_streams();
void audio_reset_rate_limiters();
bool audio_is_playback();

// Devices and state.
void audio_device_control();
// A failure sets the audio error only when report_failure is set.
bool audio_open_io(bool report_failure);
void audio_close_io();
void audio_update_io_error();
void audio_peak_update(const audio_frame_t *frame);

// Tones, key sounds and the mixed-in source.
bool audio_load_tones();
void audio_rewind_tone(uint32_t tone);
void audio_main_play_tone(int32_t key);
void audio_mix_zav_output(audio_frame_t *frame, audio_sample_ringbuf_t *ring, audio_resampler_dynamic_t *resampler);

// Transmit path.
void audio_record_callback(void *user, io_audio_frame_t *frame);
void audio_main_input();
void audio_main_tx();
void audio_tx_reset_accumulation();

// Receive path.
void audio_packet_rx(qzloop_luff *luff, void *arg);
// A received datagram (data[0..*length), room for AUDIO_PACKET_BYTES) made
// ready for the jitter buffer: its RTP header read into h and
// *header_length, decrypted in place with the 16-byte key when there is
// one, plain padding removed. False: drop it, *why saying for the log.
bool audio_rx_admit(uint8_t *data, size_t *length, const uint8_t *key, rtp_header_t *h, size_t *header_length,
                    const char **why);
void audio_jb_free(void *owner, uint8_t *packet);
void audio_play_callback(void *user, io_audio_frame_t *frame);
void audio_rx_after_events(int32_t key);
void audio_flush_packet_queue_locked();
