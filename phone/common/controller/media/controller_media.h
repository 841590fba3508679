#pragma once
// The media controller beyond its step (controller.h) and local tones
// (controller_media_tones.h).

#include <cstdint>

// Called back by the media components: keep the audio device open.
void controller_media_force_audio_io_open(bool flag);
bool controller_media_audio_io_forced_open();
void controller_media_suppress_dial_tone();
uint32_t controller_media_get_idle_device();
// Video-mail playback marks; nothing in this system starts playback.
void controller_media_start_messages();
void controller_media_stop_messages();
bool controller_media_playing_message();
// The microphone level the media components measured.
int controller_media_get_mic_rms();
