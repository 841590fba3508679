// The media controller's neighbours as its tests play them: the device, the
// service's requests, the media session, the tunnel and the statistics
// (wrapped at link time, see CMakeLists.txt).
#include <cstdio>
#include <string>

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

void __wrap__Z26phone_media_start_messagesjbPKci(uint32_t server_ip, bool through_tunnel, const char *path,
                                                 int pipe_fd) {
  char text[160];
  snprintf(text, sizeof text, "start %08X %s %s %d", server_ip, through_tunnel ? "tunnel" : "direct", path, pipe_fd);
  media_world.messages.push_back(text);
}
void __wrap__Z25phone_media_stop_messagesv() { media_world.messages.push_back("stop"); }
void __wrap__Z26phone_media_pause_messagesv() { media_world.messages.push_back("pause"); }
void __wrap__Z27phone_media_resume_messagesv() { media_world.messages.push_back("resume"); }
void __wrap__Z25phone_media_seek_messagesi(int percent) {
  media_world.messages.push_back("seek " + std::to_string(percent));
}
bool __wrap__Z32phone_media_get_audio_playout_tsPl(int64_t *ts) {
  if (media_world.playout_ts < 0) return false;
  *ts = media_world.playout_ts;
  return true;
}
int32_t __wrap__Z35phone_media_messages_video_ahead_msv() { return media_world.video_ahead_ms; }
void __wrap__Z43tunnel_increase_stbc_tunnel_stats_reportingi(int seconds) {
  media_world.messages.push_back("tunnel reports " + std::to_string(seconds));
}
// Only whether there is a stack matters to the controller.
void *__wrap__Z19net_get_qzink_stackv() { return media_world.tunnel_up ? &media_world : nullptr; }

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
