// Link-time doubles (see CMakeLists.txt) and the shared environment of the
// action families' tests.

#include "tests/support/action_doubles_test.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action.h"
#include "phone/action/action_state.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/pasta.h"
#include "phone/common/provisioning/provisioning_pages.h"
#include "tests/support/action_test_support.h"
#include "tests/support/model_test_env.h"

namespace {

action_doubles state;

void note(const std::string &text) { state.calls.push_back(text); }

void on_push(int type, void *) { state.pushes.push_back(type); }

class ActionFamilies : public ::testing::Environment {
 public:
  void SetUp() override {
    model_test_env::get();
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    for (int type = 1; type <= STATE_TYPE_MAX; type++) {
      state_hook *hook = nullptr;
      state_hook_register(type, &hook, on_push, nullptr);
    }
  }
  void TearDown() override { ploop_destroy(); }
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new ActionFamilies);

}  // namespace

void action_doubles::reset() { state = action_doubles{}; }

std::vector<std::string> action_doubles::take() {
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

void action_doubles::poll_pushes() { state_update_poll(); }

int action_doubles::pushed(int type) const { return static_cast<int>(std::count(pushes.begin(), pushes.end(), type)); }

action_doubles &doubles() { return state; }

std::string run_action(const std::string &json, int *status) {
  test_action t(json);
  t.step();
  if (status) *status = t.status();
  return t.reply();
}

bool run_loop_until(bool (*condition)(void *), void *argument, qz_dur limit) {
  qz_time deadline = time_internal_clock() + limit;
  while (!condition(argument)) {
    if (time_internal_clock() >= deadline) return false;
    ploop_until(time_internal_clock() + qz_dur_from_ms(10));
  }
  return true;
}

extern "C" {

bool __wrap__Z33controller_pbx_manage_conferencesv() { return note("manage_conferences"), state.pbx_sends; }
bool __wrap__Z25controller_pbx_audio_mutev() { return note("audio_mute"), state.pbx_sends; }
bool __wrap__Z24controller_camera_selectj(uint32_t index) {
  return note("camera_select " + std::to_string(index)), state.camera_selects;
}
bool __wrap__Z29controller_camera_goto_presetj(uint32_t index) {
  return note("goto_preset " + std::to_string(index)), state.preset_valid;
}
void __wrap__Z30controller_camera_start_actionjPKjj(uint32_t destination, const uint32_t *values, uint32_t count) {
  note("camera_start " + std::to_string(destination) + " " + std::to_string(count ? values[0] : 0));
}
void __wrap__Z29controller_camera_stop_actionj(uint32_t destination) {
  note("camera_stop " + std::to_string(destination));
}
void __wrap__Z17debug_upload_logsbb(bool ask_device, bool keep_reason) {
  note(std::string("upload_logs ") + (ask_device ? "device" : "local") + (keep_reason ? " keep" : ""));
}
void __wrap__Z17debug_upload_pcapv() { note("upload_pcap"); }
void __wrap__Z24debug_upload_with_reasonPKc(const char *reason) { note(std::string("upload ") + reason); }
bool __wrap__Z26model_settings_save_to_mmcv() { return note("save"), true; }
void __wrap__Z24controller_evsip_restartv() { note("evsip_restart"); }
void __wrap__Z21audio_set_ringer_muteb(bool mute) { note(std::string("ringer_mute ") + (mute ? "1" : "0")); }
void __wrap__Z32audio_set_microphone_system_muteb(bool mute) { note(std::string("mic_mute ") + (mute ? "1" : "0")); }
void __wrap__Z29audio_set_speaker_system_muteb(bool mute) { note(std::string("speaker_mute ") + (mute ? "1" : "0")); }

int __wrap__Z23provisioning_get_statusv() {
  return state.provisioning_status;
}
int __wrap__Z27provisioning_pasta_get_pagev() {
  return state.pasta_page;
}
int __wrap__Z28provisioning_pasta_get_errorv() {
  return state.pasta_error;
}
bool __wrap__Z31provisioning_cached_credentialsv() { return state.cached_credentials; }
bool __wrap__Z40provisioning_pasta_phone_number_requiredv() { return state.phone_required; }
void __wrap__Z24provisioning_pasta_emailPKji(const qz_wchar *address, int32_t locale) {
  char text[1024];
  qz_wcstombs(text, address, sizeof text);
  note("email " + std::string(text) + " " + std::to_string(locale));
}
void __wrap__Z27provisioning_pasta_activatePKj(const qz_wchar *code) {
  char text[64];
  qz_wcstombs(text, code, sizeof text);
  note(std::string("activate ") + text);
}
void __wrap__Z31provisioning_pasta_resend_emailv() { note("resend_email"); }
void __wrap__Z27provisioning_pasta_new_userP17pasta_user_detail(pasta_user_detail *d) {
  note("new_user " + std::string(d->first_name) + "|" + d->second_name + "|" + d->time_zone + "|" +
       std::to_string(d->locale) + "|" + std::to_string(d->conditions_accepted) + "|" +
       (d->has_location ? std::to_string(d->latitude) + "," + std::to_string(d->longitude) : "none"));
  pasta_free_user_detail(d);
}
void __wrap__Z35provisioning_pasta_set_phone_numberPc(char *text) {
  note("set_phone " + std::string(text));
  small_free(text);
}
void __wrap__Z26provisioning_pasta_new_orgP16pasta_org_detail(pasta_org_detail *d) {
  note("new_org " + std::string(d->name) + "|" + (d->subdomain ? d->subdomain : "none"));
  pasta_free_org_detail(d);
}
error_code __wrap__Z26provisioning_pasta_invitesPKPKc(const char *const *list) {
  size_t n = 0;
  while (list[n]) n++;
  note("invites " + std::to_string(n) + (n ? " " + std::string(list[0]) + ".." + list[n - 1] : ""));
  return static_cast<error_code>(state.invites_result);
}
bool __wrap__Z28provisioning_pasta_next_pagei(int32_t page) {
  return note("next_page " + std::to_string(page)), state.next_page_ok;
}
bool __wrap__Z23provisioning_pasta_backi(int32_t page) { return note("back " + std::to_string(page)), state.back_ok; }
void __wrap__Z35provisioning_pasta_clear_user_errorb(bool ok) { note(std::string("clear_error ") + (ok ? "1" : "0")); }
void __wrap__Z20provisioning_quiescev() { note("quiesce"); }
void __wrap__Z22provisioning_dequiescev() { note("dequiesce"); }
void __wrap__Z21provisioning_sign_outv() { note("sign_out"); }

bool __wrap__Z35controller_pbx_start_screen_sharingj(uint32_t call) {
  return note("share_start " + std::to_string(call)), state.pbx_sends;
}
bool __wrap__Z34controller_pbx_stop_screen_sharingj(uint32_t call) {
  return note("share_stop " + std::to_string(call)), state.pbx_sends;
}
bool __wrap__Z25controller_pbx_video_mutev() { return note("video_mute"), state.pbx_sends; }
bool __wrap__Z27controller_pbx_set_selfviewjb(uint32_t call, bool on) {
  return note("selfview " + std::to_string(call) + (on ? " on" : " off")), state.pbx_sends;
}
bool __wrap__Z30controller_pbx_set_call_layoutjj(uint32_t call, uint32_t layout) {
  return note("call_layout " + std::to_string(call) + " " + std::to_string(layout)), state.pbx_sends;
}
void __wrap__Z26model_settings_save_to_pbxv() { note("save_to_pbx"); }
uint32_t __wrap__Z25controller_device_screensv() { return state.screens; }

}  // extern "C"
