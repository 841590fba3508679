#include "phone/media/phone_media.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

bool phone_media_create() {
  return true;
}

void phone_media_device_change_video() {}

void phone_media_device_change_audio() {}

void phone_media_play_dtmf(int tone) {
  (void)tone;
}

void phone_media_force_audio_io_open(bool flag) {
  (void)flag;
}

void audio_set_microphone_gain(int gain) {
  (void)gain;
}

void phone_media_update_cameras(const phone_media_camera_list *list) {
  (void)list;
}
