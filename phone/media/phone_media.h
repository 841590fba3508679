#pragma once
// The media components.

#include "base/qzc/debug/error.h"

bool phone_media_create();
void phone_media_device_change_video();
void phone_media_device_change_audio();
void phone_media_play_dtmf(int tone);
void phone_media_force_audio_io_open(bool flag);
void audio_set_microphone_gain(int gain);

// The link to the attached video device, or null when none is open.
struct pcomms;
pcomms *phone_pcomms_context();
