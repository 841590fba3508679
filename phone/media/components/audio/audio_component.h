#pragma once
// The "Audio" component: one thread that owns the audio device io, the
// codecs of the six call codecs, the jitter buffer and the audio sockets,
// and carries a call's audio both ways. Every operation may be called from
// any thread.

#include <cstddef>
#include <cstdint>

#include "codecs/audio/generic/jitter_buffer.h"
#include "codecs/io/io.h"
#include "phone/media/media_stream.h"

struct lipsync_t;
struct msg_bus;

// Events the Audio thread publishes on the media session's bus.
enum : uint32_t { AUDIO_BUS_EVENT_RX_OPENED = 1 };
enum : uint32_t { AUDIO_TONE_KEEP_OPEN = 0, AUDIO_TONE_KEY = 8, AUDIO_TONE_COUNT = 17, AUDIO_TONE_NONE = 18 };
enum : int32_t { AUDIO_KEY_NONE = 17 };
// Stream id reported when no stream is open.
constexpr uint32_t AUDIO_NO_STREAM = 0xFFFFFFFFu;

bool audio_init(lipsync_t *lipsync, msg_bus *bus);
bool audio_start_streams(phone_media_config_t *config);
bool audio_update_streams(phone_media_config_t *config);
void audio_stop_streams();
bool audio_update_config(const audio_config_t *config);
bool audio_set_ringer_muted(bool muted);
bool audio_play_dtmf(int32_t key);
void audio_zav_set_streaming(bool on);
void audio_zav_write(const int16_t *samples, size_t count);
void audio_disable_codec();

void audio_set_jitter_buffer_min_latency(int32_t ms);
void audio_get_jitter_buffer_latency_coeefs(int32_t *m, int32_t *c);
void audio_set_jitter_buffer_latency_coeefs(int32_t m, int32_t c);
int32_t audio_get_jitter_buffer_latency_ms();
int32_t audio_get_jitter_buffer_target_ms();
bool audio_get_jitter_buffer_stats(audio_jitter_buffer_stats_t *stats);

// The audio state 0 to 9 while running, else 0; `stream` (optional) gets
// the open receive stream's id, else the transmit stream's, else
// AUDIO_NO_STREAM.
int audio_get_error(uint32_t *stream);
// The id of a stream that stream setup refused (its codec could not be made
// or configured, or its socket opened), once; false when there is none.
bool audio_take_refused_stream(uint32_t *stream);
bool audio_get_open_status();
int audio_get_mic_rms();

// Devices: selections, lists, gains and the operating system's mutes.
void audio_set_microphone(const device_id_t *selection);
void audio_set_speaker(const device_id_t *selection);
bool audio_get_mics_list(device_list_t *list);
bool audio_get_spks_list(device_list_t *list);
void audio_microphone_update_device_list();
void audio_speaker_update_device_list();
void audio_set_microphone_gain(int gain);
int audio_get_microphone_gain();
void audio_set_microphone_system_mute(bool mute);
void audio_set_speaker_system_mute(bool mute);
bool audio_get_microphone_system_mute();
void audio_update_adjunct(uint32_t kind);
