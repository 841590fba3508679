#pragma once
// The media controller's parts: audio configuration and local tones,
// statistics, the device's call state, mutes and layouts.

#include <cstdint>

// Audio configuration: handed to the audio component when it changed.
void media_tones_create();
void media_update_audio_config();

// Statistics to the service.
void media_stats_reset();
void media_stats_step(bool media_started);

// The device's screens: generated, compared and sent.
void media_layouts_step();

// Tests point the headset detection at a file of their own; null restores
// the system's path. Takes effect at the next controller_media_create().
void controller_media_set_headset_path(const char *path);
bool controller_media_headset_attached();
