// The media controller's neighbours as its tests play them: the device, the
// service's requests, the media session and the statistics (wrapped at
// link time, see CMakeLists.txt).
#include <cstdio>

#define DEVICE_FRAME_RECORDER_WRAPS

#include "phone/common/controller/media/controller_media_test_support.h"
#include "tests/support/device_frame_recorder.h"

media_test_world media_world;

int64_t device_frame_clock() { return time_internal_clock(); }

namespace {

void note(const char *format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  char text[128];
  snprintf(text, sizeof text, format, a, b, c);
  frame_world.requests.push_back(text);
}

}  // namespace

extern "C" {

bool __wrap__Z29controller_pbx_update_headsetj(uint32_t state) {
  note("UPDATE_HEADSET %u", state);
  return true;
}
bool __wrap__Z30controller_pbx_send_dtmf_digitj(uint32_t digit) {
  note("DTMF %u", digit);
  return true;
}
bool __wrap__Z30controller_pbx_set_call_layoutjj(uint32_t call, uint32_t layout) {
  note("SET_CALL_LAYOUT %u %u", call, layout);
  return true;
}
bool __wrap__Z34controller_pbx_stop_screen_sharingj(uint32_t call) {
  note("STOP_SCREEN_SHARING %u", call);
  return true;
}
bool __wrap__Z35controller_pbx_start_screen_sharingj(uint32_t call) {
  note("START_SCREEN_SHARING %u", call);
  return true;
}
bool __wrap__Z30controller_pbx_send_call_statsjjjjjjiPK23controller_pbx_jb_stats(
    uint32_t call, uint32_t kind, uint32_t stream, uint32_t rate, uint32_t jitter, uint32_t loss, int32_t round_trip,
    const controller_pbx_jb_stats *jb) {
  media_world.stats.push_back({call, kind, stream, rate, jitter, loss, round_trip, jb != nullptr,
                               device_frame_clock()});
  return true;
}

void __wrap__Z25phone_media_update_configP20phone_media_config_t(phone_media_config_t *config) {
  media_world.configs.push_back(*config);
}
void __wrap__Z31phone_media_update_audio_configPK14audio_config_t(const audio_config_t *config) {
  media_world.audio_configs.push_back(*config);
}
void __wrap__Z21phone_media_play_dtmfi(int tone) { media_world.dtmf.push_back(tone); }

bool __wrap__Z21rtcp_might_have_statsj(uint32_t site) { return site < 3 && media_world.rtcp_present[site]; }
bool __wrap__Z14rtcp_get_statsjP12rtcp_stats_t(uint32_t site, rtcp_stats_t *out) {
  *out = {};
  if (site >= 3 || !media_world.rtcp_present[site]) return false;
  *out = media_world.rtcp[site];
  return true;
}
bool __wrap__Z29audio_get_jitter_buffer_statsP27audio_jitter_buffer_stats_t(audio_jitter_buffer_stats_t *stats) {
  *stats = {};
  stats->lat = {10, 30, 20, 0, 0};
  return true;
}
}
