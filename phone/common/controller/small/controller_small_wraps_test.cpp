// The small controllers' neighbours as their tests play them: the service's
// requests, the keypad tones, the device frames and the settings save are
// recorded (wrapped at link time, see CMakeLists.txt).
#define DEVICE_FRAME_RECORDER_WRAPS

#include <cstdio>
#include <string>

#include "phone/common/evsip/controller_pbx.h"
#include "tests/support/device_frame_recorder.h"

int64_t device_frame_clock() { return 0; }

int settings_saves = 0;

namespace {

void note(const std::string &text) { frame_world.requests.push_back(text); }

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%X", v);
  return text;
}

}  // namespace

extern "C" {

bool __wrap__Z26controller_pbx_send_digitsPKjj(const qz_wchar *digits, uint32_t call_type) {
  std::string text = "DIGIT";
  for (const qz_wchar *d = digits; *d; d++) text += " " + hex(*d);
  note(text + " type " + std::to_string(call_type));
  return true;
}
void __wrap__Z34controller_pbx_send_offhook_actionj(uint32_t action) { note("OFFHOOK " + std::to_string(action)); }
bool __wrap__Z19controller_pbx_homev() { return note("HOME"), true; }
bool __wrap__Z25controller_pbx_video_mutev() { return note("VIDEO_MUTE"), true; }
bool __wrap__Z25controller_pbx_audio_mutev() { return note("AUDIO_MUTE"), true; }
bool __wrap__Z29controller_pbx_update_handsetj(uint32_t state) { return note("UPDATE_HANDSET " + std::to_string(state)), true; }
bool __wrap__Z40controller_pbx_join_scheduled_conferencejjj(uint32_t id, uint32_t type, uint32_t request) {
  note("JOIN " + std::to_string(id) + " " + std::to_string(type) + " " + std::to_string(request));
  return true;
}
void __wrap__Z31controller_media_keypad_pressedjb(uint32_t key, bool send) {
  note("TONE " + hex(key) + (send ? " sent" : " local"));
}
bool __wrap__Z39controller_pbx_report_phone_peripheralsjPK26controller_pbx_peripheralsS1_S1_(
    uint32_t, const controller_pbx_peripherals *mics, const controller_pbx_peripherals *speakers,
    const controller_pbx_peripherals *cameras) {
  std::string text = "PERIPHERALS";
  for (const controller_pbx_peripherals *list : {mics, speakers, cameras})
    text += " " + (list->count ? std::string(list->devices[0].name) : std::string("-"));
  note(text);
  return true;
}
void __wrap__Z35model_settings_schedule_save_to_pbxv() { settings_saves++; }
}
