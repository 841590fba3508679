#pragma once
// The media controller beyond its step (controller.h) and local tones
// (controller_media_tones.h).

#include <cstdint>

// Called back by the media components: keep the audio device open.
void controller_media_force_audio_io_open(bool flag);
bool controller_media_audio_io_forced_open();
void controller_media_suppress_dial_tone();
uint32_t controller_media_get_idle_device();
// Video-mail playback, handed to the media session; nothing in this system
// starts it. While a message plays the call's streams are left alone.
// server_ip in network order; the message's pictures go to pipe_fd.
void controller_media_start_messages(uint32_t server_ip, const char *path, int pipe_fd);
void controller_media_stop_messages();
void controller_media_pause_messages();
void controller_media_resume_messages();
void controller_media_seek_messages(int percent);
// The message audio's playout time stamp; false while none is known.
bool controller_media_get_audio_playout_ts(int64_t *out);
int32_t controller_media_messages_video_ahead_ms();
bool controller_media_playing_message();
// The microphone level the media components measured.
int controller_media_get_mic_rms();
