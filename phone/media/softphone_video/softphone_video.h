#pragma once
// The video engine's functional interface for the user interface: created
// once for the life of the process, then controlled from any thread.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/io/io.h"

// The user interface passes 2048 and 2048; the second value is not used.
// Every failure ends the process, so the result is always true.
bool softphone_video_create(int32_t rate, int32_t unused);
void softphone_video_local_preview_start();
void softphone_video_local_preview_stop();
// Audio state, microphone level and microphone gain as the core last sent them.
void softphone_video_get_audio_levels(int32_t levels[3]);
// "monitor=0x.." or "window=0x.." (X11), "pipewire=0x.." (a PipeWire node),
// or empty for the whole default screen; 2 for any other text, which
// changes nothing.
error_code softphone_video_set_screen_capture_source(const char *text);
// The text the screen capture will use, as last set.
void softphone_video_get_screen_capture_source(char *out, size_t size);
// Takes ownership of a descriptor connected to the PipeWire daemon a
// desktop portal opened for this session; later PipeWire shares read
// through it. -1 gives it up.
void softphone_video_set_pipewire_remote(int fd);

void softphone_video_update_device_list();
void softphone_video_set_media_rate(int32_t rate);
void softphone_video_set_link_allowed(bool allowed);
void softphone_video_set_capture_parameter(const char *name, const char *value);
void softphone_video_set_camera(const device_id_t *device);
void softphone_video_set_device_orientation(int32_t orientation);
void softphone_video_get_device_list(device_list_t *out);
