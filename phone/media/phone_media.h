#pragma once
// The media components.

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "phone/media/media_stream.h"

bool phone_media_create();
// Once per phone-loop step: acknowledgements, the video engine's control
// frames, the audio latency floor and the device choice.
void phone_media_update();
// Starts, updates or stops audio and video; always true.
bool phone_media_update_config(phone_media_config_t *config);
bool phone_media_update_audio_config(const audio_config_t *config);
int phone_media_get_mic_rms();
bool phone_media_audio_latency_required(bool *rtcp_source, qz_dur *latency);
void phone_media_set_video_processing_delay(int32_t ms);
void controller_media_force_audio_io_open(bool flag);
// Called on the phone loop whenever a device list changes; none by default.
void phone_media_set_devices_changed(void (*listener)());
void phone_media_device_change_video();
void phone_media_device_change_audio();
void phone_media_play_dtmf(int tone);
void phone_media_force_audio_io_open(bool flag);
void audio_set_microphone_gain(int gain);

// Video-mail playback (the player runs on its own thread; these run on
// "main_thread"). server_ip in network order.
void phone_media_start_messages(uint32_t server_ip, bool through_tunnel, const char *path, int pipe_fd);
void phone_media_pause_messages();
void phone_media_resume_messages();
void phone_media_seek_messages(int percent);
void phone_media_stop_messages();
int32_t phone_media_messages_video_ahead_ms();
// The message audio as a receiving stream from 127.0.0.1 port + 2 on local
// port `port`; a null or empty configuration only stops it.
void phone_media_update_messages_audio(uint32_t codec, const uint8_t *config, size_t length, uint16_t port);
// -1 stops at once, else once the played audio reaches that RTP time stamp.
void phone_media_stop_messages_audio(int64_t ts);
// Whether the message audio's receiving stream is open in the Audio
// component (always true without a media session); any thread.
bool phone_media_messages_audio_open();
// The RTP time stamp of the last played frame of the message audio.
bool phone_media_get_audio_playout_ts(int64_t *ts);

// The video link to the video engine: created once at start-up, listening
// on seven sockets in the private run-time folder.
struct pcomms;
error_code phone_pcomms_create();
// The link, or null until it was created.
pcomms *phone_pcomms_context();
error_code phone_pcomms_vmrs_switch();
void phone_pcomms_update();
bool phone_pcomms_is_connected();
void phone_pcomms_disconnect();
// Fills the transport's parameters with the seven socket paths; a path
// over 104 bytes is refused.
error_code unix_domain_socket_params_init(void *params);

// A capture-device list of the attached video device, complete.
enum : uint32_t { DEVICE_SELECTION_MAX_DEVICES = 16, DEVICE_SELECTION_DESCRIPTOR_SIZE = 1536 };
struct phone_media_camera_list {
  uint32_t sequence;
  uint32_t count;
  uint32_t words[2];
  uint8_t descriptors[DEVICE_SELECTION_MAX_DEVICES][DEVICE_SELECTION_DESCRIPTOR_SIZE];
};
void phone_media_update_cameras(const phone_media_camera_list *list);
