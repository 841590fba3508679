// The state document's parts rendered from a phone model the tests script:
// the mappings, the members each caller level sees, the offline snapshot and
// golden files the user interface's decoder reads too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_state.h"
#include "phone/action/state_calls.h"
#include "phone/action/state_media.h"
#include "phone/action/state_offline.h"
#include "phone/action/state_parts.h"
#include "phone/action/state_setup.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/model/model.h"
#include "phone/common/provisioning/pasta.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/media/media_state.h"
#include "tests/support/action_test_support.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_clock.h"

// What the wrapped neighbours answer.
namespace {

struct seams_t {
  int32_t provisioning_status = 3;
  int32_t page = 1;
  const pasta_user_detail *user = nullptr;
  const pasta_org_detail *org = nullptr;
  const qz_wchar *last_username = nullptr;
  bool phone_number_required = false;
  bool evsip_connected = false;
  bool upgrade_finished = true;
  bool upgrade_required = false;
  int network_status = 2;
  int user_error = 0;
  uint64_t user_error_counter = 0;
  bool upgrading = false;
  int upgrade_progress = 0;
  controller_device_attached device{};
  controller_device_resolution resolution{};
  rtcp_stats rtcp{};
  int stats_requests = 0;
  int room_model = 0;
};
seams_t seams;

}  // namespace

extern "C" {
int32_t __wrap__Z23provisioning_get_statusv() { return seams.provisioning_status; }
int32_t __wrap__Z27provisioning_pasta_get_pagev() { return seams.page; }
const pasta_user_detail *__wrap__Z34provisioning_pasta_get_user_detailv() { return seams.user; }
const pasta_org_detail *__wrap__Z33provisioning_pasta_get_org_detailv() { return seams.org; }
const qz_wchar *__wrap__Z36provisioning_pasta_get_last_usernamev() { return seams.last_username; }
bool __wrap__Z40provisioning_pasta_phone_number_requiredv() { return seams.phone_number_required; }
bool __wrap__Z29controller_evsip_is_connectedv() { return seams.evsip_connected; }
bool __wrap__Z27controller_upgrade_finishedv() { return seams.upgrade_finished; }
bool __wrap__Z38controller_upgrade_fw_upgrade_requiredv() { return seams.upgrade_required; }
int __wrap__Z37provisioning_pasta_get_network_statusv() { return seams.network_status; }
int __wrap__Z28provisioning_pasta_get_errorv() { return seams.user_error; }
uint64_t __wrap__Z36provisioning_pasta_get_error_counterv() { return seams.user_error_counter; }
bool __wrap__Z31controller_upgrade_is_upgradingv() { return seams.upgrading; }
int __wrap__Z31controller_upgrade_get_progressv() { return seams.upgrade_progress; }
void __wrap__Z30controller_device_get_attachedP26controller_device_attached(controller_device_attached *out) {
  *out = seams.device;
}
void __wrap__Z32controller_device_get_resolutionjP28controller_device_resolution(uint32_t,
                                                                                 controller_device_resolution *out) {
  *out = seams.resolution;
}
int __wrap__Z14rtcp_get_statsjP10rtcp_stats(uint32_t, rtcp_stats *out) {
  *out = seams.rtcp;
  return 0;
}
// The statistics request goes to the attached device's link.
pcomms *__wrap__Z20phone_pcomms_contextv() { return reinterpret_cast<pcomms *>(&seams); }
int __wrap__Z21room_system_get_modelv() { return seams.room_model; }
error_code __wrap__Z11pcomms_sendP6pcommsPKhi(pcomms *, const uint8_t *frame, int) {
  if (frame[4] == 33 && frame[5] == 255) seams.stats_requests++;
  return ERROR_SUCCESS;
}
}  // extern "C"

namespace {

constexpr int64_t NOW_SECS = 1000;  // the internal clock in the tests

std::vector<qz_wchar> wide(const std::string &text) {
  std::vector<qz_wchar> out(text.size() + 1);
  qz_mbstowcs(out.data(), text.c_str(), out.size());
  return out;
}

void set_text(qz_wchar *field, const std::string &text, bool bold = false) {
  std::vector<qz_wchar> w = wide(text);
  for (size_t i = 0; i < w.size() && i < MODEL_TEXT_LEN - 1; i++) field[i] = w[i] ? (bold ? w[i] | 0x80000000u : w[i]) : 0;
  field[std::min(w.size(), size_t(MODEL_TEXT_LEN - 1))] = 0;
}

// Wide text whose characters between '*' marks carry the bold bit.
void set_marked(qz_wchar *field, const std::string &text) {
  std::vector<qz_wchar> w = wide(text);
  bool bold = false;
  size_t n = 0;
  for (size_t i = 0; w[i] && n < MODEL_TEXT_LEN - 1; i++) {
    if (w[i] == '*') {
      bold = !bold;
      continue;
    }
    field[n++] = bold ? w[i] | 0x80000000u : w[i];
  }
  field[n] = 0;
}

std::string json_of(const arbitree_node *node, int options) {
  char *text = nullptr;
  if (arbitree_to_json_dynamic(node, &text, 1024, options) != ERROR_SUCCESS) return "<unwritable>";
  std::string s = text;
  small_free(text);
  return s;
}

struct rendered {
  std::string whole;  // the reply
  std::string part;   // the part's object, its counter 0, indented
};

rendered render(const std::string &filter, uint64_t features, const char *part = nullptr) {
  test_action t(R"({"action": "state", "filter": ")" + filter + "\"}");
  t.a.features = features;
  action_state(&t.a);
  rendered r;
  arbitree_node *node = nullptr;
  if (part && arbitree_find_in_object(t.a.response, &node, part) == ERROR_SUCCESS &&
      arbitree_get_type(node) == ARBITREE_OBJECT) {
    arbitree_node *counter = nullptr;
    if (arbitree_find_in_object(node, &counter, "counter") == ERROR_SUCCESS) arbitree_make_integer(counter, 0);
    r.part = json_of(node, JSON_INDENT) + "\n";
  }
  r.whole = t.reply();
  return r;
}

uint64_t level(int32_t l) { return ecapi_user_to_feature_mask(l); }
constexpr uint64_t FULL = 0x3ffff;
std::string part(const char *name, uint64_t features = FULL) { return render(name, features, name).part; }

// The whole reply for the filter: for searching in.
std::string compact(const char *name, uint64_t features = FULL) { return render(name, features).whole; }

bool has(const std::string &haystack, const std::string &needle) { return haystack.find(needle) != std::string::npos; }

class StateParts : public ::testing::Test {
 protected:
  void SetUp() override {
    seams = seams_t{};
    model_phone_t *phone = model_get_phone();
    model_reset_calls();
    model_reset_shared_lines();
    model_reset_scheduled_conferences();
    saved_line = phone->own_line;
    phone->own_line = nullptr;
    phone->active_call = nullptr;
    clock.now = qz_dur_from_secs(NOW_SECS);
    phone_offline_state_reset();
    memset(phone->local.user_name, 0, sizeof phone->local.user_name);
    for (auto &s : phone->streams) s.valid = 0;
    state_update_poll();  // the polls forget what earlier tests left
    set_identity();
  }

  void set_identity() {
    model_phone_t *phone = model_get_phone();
    phone->id = 4242;
    strcpy(phone->serial_number, "QZ0123456789");
    strcpy(phone->model_text, "Quorvane");
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(phone->mac_address, mac, 6);
    phone->missed_calls = 2;
    phone->message_count = 1;
    phone->offhook_state = 0;
  }
  void TearDown() override {
    model_reset_calls();
    model_reset_shared_lines();
    model_reset_scheduled_conferences();
    model_phone_t *phone = model_get_phone();
    phone->own_line = saved_line;
    phone->active_call = nullptr;
    memset(&phone->owner, 0, sizeof phone->owner);
    phone->capabilities_received = 0;
    phone->clock_offset = phone->local_offset = phone->midnight_next = phone->midnight_today = 0;
    for (auto &s : phone->streams) s.valid = 0;
    phone_offline_state_reset();
  }

  // The signed-in user with a line, an organisation, a plan and meetings.
  void sign_in() {
    model_phone_t *phone = model_get_phone();
    phone->dnd = 0;
    phone->forwarding_state = 0;
    phone->audio_mute = phone->video_mute = 0;
    phone->capabilities_received = 1;
    phone->capability_mask_1 = (1u << 8) | (1u << 12) | (1u << 16);
    phone->evsip_version[0] = 0;
    phone->evsip_version[1] = 15;
    phone->clock_offset = NOW_SECS - 1700000000;  // the service's clock reads 1700000000 now
    phone->local_offset = 1700000000 - NOW_SECS;
    phone->midnight_today = NOW_SECS - 36000;
    phone->midnight_next = NOW_SECS + 50400;
    model_owner_t *owner = &phone->owner;
    owner->uid_valid = 1;
    for (uint8_t i = 0; i < 15; i++) owner->uid[i] = static_cast<uint8_t>(i + 1);
    owner->avatar_data_present = 1;
    set_text(owner->initials, "AE");
    owner->colour = 3368601;
    owner->text1_present = 1;
    strcpy(owner->text1, "Example Org");
    owner->text2_present = 1;
    strcpy(owner->text2, "Business");
    set_text(phone->local.user_name, "ada@example.org");
    model_shared_line_t *line = model_new_shared_line(1, 1);
    set_marked(line->name, "Ada *Example*");
    set_text(line->number, "1001");
    set_text(line->uri, "ada@example.org");
    set_text(line->legacy_uri, "1001@example.org");
    phone->own_line = line;
    model_scheduled_conference_t *later = model_new_scheduled_conference(7);
    set_marked(later->label, "*Board* review");
    later->start_time = 1700000000 + 3 * 86400;
    later->end_time = later->start_time + 3600;
    later->state = 1;
    set_text(later->dn, "5550007");
    model_scheduled_conference_t *soon = model_new_scheduled_conference(5);
    set_text(soon->label, "Stand-up");
    soon->start_time = 1700000000 + 1800;
    soon->end_time = soon->start_time + 900;
    soon->state = 1;
    set_text(soon->dn, "5550005");
    soon->conversation_id = 9001;
    phone_offline_state_set_storage(0, 1000, 300, 1500);
    phone_offline_state_copy();
    seams.evsip_connected = true;
  }

  model_call_t *add_call(uint32_t evsip_id, uint32_t local_id, uint32_t local_state, uint32_t evsip_state) {
    model_call_t *call = model_new_call(evsip_id);
    call->local_id = local_id;
    call->local_state = local_state;
    call->evsip_state = evsip_state;
    call->recording_state = 5;
    return call;
  }

  model_participant_t *add_participant(model_call_t *call, uint32_t id, const std::string &marked_name,
                                       uint32_t state) {
    model_participant_t *p = model_new_participant(call, id);
    set_marked(p->name, marked_name);
    set_text(p->number, std::to_string(2000 + id));
    p->state = state;
    return p;
  }

  internal_test_clock clock;
  model_shared_line_t *saved_line = nullptr;
};

// Golden files: compared byte for byte; QZ_UPDATE_FIXTURES=1 writes them.
void expect_fixture(const std::string &name, const std::string &text) {
  std::string path = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/" + name + ".json";
  if (getenv("QZ_UPDATE_FIXTURES")) std::ofstream(path) << text;
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing fixture " << path;
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), text) << name;
}

}  // namespace

TEST(StateMappings, CallStatesEndedReasonsAndRecording) {
  struct row {
    uint32_t local, evsip;
    int32_t state, ended;
  } rows[] = {
      {CALL_LOCAL_STATE_WAITING_TO_PROVISION, 4, -1, 0}, {CALL_LOCAL_STATE_HIDDEN, 4, -1, 0},
      {CALL_LOCAL_STATE_REQUESTED, 4, 7, 0},             {CALL_LOCAL_STATE_WAITING_TO_CONNECT, 13, 7, 8},
      {CALL_LOCAL_STATE_ENDED_REMOTE, 4, 6, 1},          {CALL_LOCAL_STATE_ENDED_LOCAL, 13, 6, 1},
      {CALL_LOCAL_STATE_DISCONNECTED, 4, 6, 2},          {CALL_LOCAL_STATE_NEVER_CONNECTED, 4, 6, 10},
      {CALL_LOCAL_STATE_NORMAL, 1, 1, 0},                {CALL_LOCAL_STATE_NORMAL, 2, 1, 0},
      {CALL_LOCAL_STATE_NORMAL, 3, 2, 0},                {CALL_LOCAL_STATE_NORMAL, 6, 3, 0},
      {CALL_LOCAL_STATE_NORMAL, 4, 4, 0},                {CALL_LOCAL_STATE_NORMAL, 7, 4, 0},
      {CALL_LOCAL_STATE_NORMAL, 5, 5, 0},                {CALL_LOCAL_STATE_NORMAL, 8, 6, 4},
      {CALL_LOCAL_STATE_NORMAL, 9, 6, 5},                {CALL_LOCAL_STATE_NORMAL, 10, 6, 6},
      {CALL_LOCAL_STATE_NORMAL, 11, 6, 7},               {CALL_LOCAL_STATE_NORMAL, 12, 6, 3},
      {CALL_LOCAL_STATE_NORMAL, 13, 6, 8},               {CALL_LOCAL_STATE_NORMAL, 14, 6, 9},
      {CALL_LOCAL_STATE_NORMAL, 15, 0, 0},               {CALL_LOCAL_STATE_NEW, 0, 0, 0},
  };
  for (const row &r : rows) {
    EXPECT_EQ(state_call_state(r.local, r.evsip), r.state) << r.local << "/" << r.evsip;
    EXPECT_EQ(state_call_ended_reason(r.local, r.evsip), r.ended) << r.local << "/" << r.evsip;
  }
  const int32_t recording[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, -1}, {6, 0}};
  for (const auto &r : recording) EXPECT_EQ(state_call_recording(r[0]), r[1]) << r[0];
}

TEST(StateMappings, Classification) {
  model_call_t conference{}, attendee{}, presenter{}, plain{}, consultation{}, transfer{}, transfer_parent{};
  conference.conf_state = 2;
  attendee.conference_id = 77;
  attendee.call_role = 3;
  presenter.conf_state = 4;
  presenter.call_role = 2;
  consultation.parent = &conference;
  transfer_parent.conf_state = 5;
  transfer.parent = &transfer_parent;
  const struct {
    const model_call_t *call;
    int32_t expected;
  } rows[] = {{&conference, 1}, {&attendee, 4}, {&presenter, 4}, {&plain, 0}, {&consultation, 2}, {&transfer, 3}};
  for (const auto &r : rows) EXPECT_EQ(state_call_classification(r.call), r.expected);
}

TEST(StateMappings, SetupStatusFromEntries) {
  const int32_t rows[][3] = {{0, 0, 0}, {0, 1, 1}, {342, 1, 32}, {384, 1, 74}, {312, 1, 2}, {398, 1, 88},
                             {399, 1, 90}, {400, 1, 92}, {406, 1, 98}, {311, 1, 1}, {407, 1, 1}};
  for (const auto &r : rows) EXPECT_EQ(state_setup_status(r[0], r[1]), r[2]) << r[0];
}

TEST(StateMappings, SetupRendering) {
  struct row {
    state_setup_inputs in;
    const char *expected;
  };
  state_setup_inputs ready{true, 3, true, true, 0, 0, "", 0, false, 0, 0};
  state_setup_inputs busy{true, 1, false, false, 0, 0, "", 384, false, 0, 0};
  state_setup_inputs connecting{true, 3, true, false, 0, 0, "", 384, false, 0, 0};
  state_setup_inputs upgrading{true, 3, false, false, 0, 399, "42%", 0, true, 42, 0};
  state_setup_inputs too_old{true, 3, false, false, 0, 400, "", 0, false, 0, 370};
  state_setup_inputs failed{true, 3, false, false, 0, 0, "", 0, false, 0, 366};
  state_setup_inputs no_network{false, 1, false, false, 0, 0, "", 0, false, 0, 0};
  const row rows[] = {
      {ready,
       R"({"network_up":true,"provisioned":true,"upgraded":true,"evsip_connected":true,"status":0,)"
       R"("dictionary_entry":0,"dictionary_entry_arg":"","out_of_date":false})"},
      {busy,
       R"({"network_up":true,"provisioned":false,"upgraded":false,"evsip_connected":false,"status":32,)"
       R"("dictionary_entry":342,"dictionary_entry_arg":"","out_of_date":false})"},
      {connecting,
       R"({"network_up":true,"provisioned":true,"upgraded":true,"evsip_connected":false,"status":74,)"
       R"("dictionary_entry":384,"dictionary_entry_arg":"","out_of_date":false})"},
      {upgrading,
       R"({"network_up":true,"provisioned":true,"upgraded":false,"evsip_connected":false,"status":90,)"
       R"("dictionary_entry":399,"dictionary_entry_arg":"42%","upgrade_progress":42,"out_of_date":false})"},
      {too_old,
       R"({"network_up":true,"provisioned":true,"upgraded":false,"evsip_connected":false,"status":92,)"
       R"("dictionary_entry":400,"dictionary_entry_arg":"","upgrade_error":"hollin_out_of_date","out_of_date":true})"},
      {failed,
       R"({"network_up":true,"provisioned":true,"upgraded":false,"evsip_connected":false,"status":1,)"
       R"("dictionary_entry":0,"dictionary_entry_arg":"","upgrade_error":"unknown","out_of_date":false})"},
      {no_network,
       R"({"network_up":false,"provisioned":false,"upgraded":false,"evsip_connected":false,"status":1,)"
       R"("dictionary_entry":0,"dictionary_entry_arg":"","out_of_date":false})"},
  };
  for (const row &r : rows) {
    arbitree tree;
    arbitree_init_dynamic(&tree, 1024);
    arbitree_make_object(arbitree_get_root(&tree));
    ASSERT_EQ(state_setup_render(&r.in, arbitree_get_root(&tree)), ERROR_SUCCESS);
    EXPECT_EQ(json_of(arbitree_get_root(&tree), 0), r.expected);
    arbitree_destroy(&tree);
  }
}

TEST(StateMappings, AudioError) {
  struct row {
    int64_t mic_counter;
    uint32_t mics;
    int64_t speaker_counter;
    uint32_t speakers;
    int error;
    bool open;
    int32_t expected;
  } rows[] = {
      {1, 0, 1, 0, 3, true, 1},   // no microphone wins over a missing speaker
      {1, 1, 1, 0, 0, true, 2},   {0, 0, 0, 0, 0, false, -1},  // never enumerated, closed: left out
      {1, 1, 1, 1, 0, true, 0},   {1, 1, 1, 1, 4, false, 4},  {1, 1, 1, 1, 12, true, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(state_audio_error(r.mic_counter, r.mics, r.speaker_counter, r.speakers, r.error, r.open), r.expected);
}

TEST(StateMappings, VideoLayoutsPipAndVideoDisabled) {
  auto derive = [](const state_video_inputs &in) {
    state_video_derived d;
    state_video_derive(&in, &d);
    return d;
  };
  state_video_inputs base{};
  base.active_call = true;
  base.one_screen = true;
  base.screens = 1;
  base.smart_layouts = true;
  base.call_video_layout = 2;
  struct row {
    uint32_t layout, f;
    bool g, smart, one;
    uint32_t share;
    uint32_t composite;
  } rows[] = {
      {3, 0, false, true, true, 0, 1}, {4, 1, false, true, true, 0, 2}, {3, 0, false, false, true, 0, 0},
      {3, 3, false, true, true, 0, 0}, {2, 0, true, true, true, 2, 6},  {2, 0, true, false, true, 2, 4},
      {2, 0, true, true, true, 1, 4},  {2, 1, true, true, true, 0, 5},  {2, 1, false, true, true, 0, 3},
      {2, 3, true, true, true, 0, 3},
  };
  for (const row &r : rows) {
    state_video_inputs in = base;
    in.call_video_layout = r.layout;
    in.conference_layout = r.f;
    in.composition_overlay = r.g;
    in.smart_layouts = r.smart;
    in.pc_share_state = r.share;
    EXPECT_EQ(derive(in).composite_layout, r.composite) << r.layout << " " << r.f << " " << r.g;
  }
  // Two screens: the first screen's main display decides the layout.
  state_video_inputs two = base;
  two.one_screen = false;
  two.screens = 2;
  two.screen_main_display = 4;
  EXPECT_EQ(derive(two).video_layout, 4u);
  EXPECT_EQ(derive(two).composite_layout, 0u);
  EXPECT_FALSE(derive(two).conf_layout_selectable);

  state_video_inputs pip = base;
  pip.self_view = 1;
  EXPECT_EQ(derive(pip).pip_status, 1u);
  pip.screen_pips[0][1] = 4;
  EXPECT_EQ(derive(pip).pip_status, 2u);
  pip.room_adapter = true;  // content 4 does not count on the room adapters
  EXPECT_EQ(derive(pip).pip_status, 1u);
  pip.screen_pips[0][0] = 13;
  pip.pip_enabled = true;
  EXPECT_EQ(derive(pip).pip_status, 3u);
  pip.composited = true;
  EXPECT_EQ(derive(pip).pip_status, 0u);

  state_video_inputs sharing = base;
  sharing.video_tx_active = sharing.pc_active = true;
  sharing.pc_share_state = 2;
  sharing.video_rx_active = true;
  EXPECT_FALSE(derive(sharing).video_disabled);
  EXPECT_EQ(derive(sharing).pc_share_status, 2u);
  sharing.plain_call_all_video_muted = true;
  EXPECT_TRUE(derive(sharing).video_disabled);
  sharing.plain_call_all_video_muted = false;
  sharing.video_rx_active = false;
  EXPECT_TRUE(derive(sharing).video_disabled);
  sharing.pc_share_state = 1;
  EXPECT_FALSE(derive(sharing).video_disabled);
  state_video_inputs no_call{};
  no_call.pc_active = true;
  no_call.pc_share_state = 1;
  EXPECT_EQ(derive(no_call).pc_share_status, 1u);
  EXPECT_EQ(derive(no_call).composite_layout, 0u);
}

TEST_F(StateParts, SignedInIdleMatchesTheGoldenFiles) {
  sign_in();
  seams.page = 1;
  for (const char *name : {"endpoint", "line", "calls", "scheduled_conferences", "account", "provisioning"}) {
    expect_fixture(std::string(name) + "_signed_in_idle", part(name));
  }
  std::string all = render("all", FULL).whole;
  EXPECT_EQ(python_json_check(all), "ok\n") << all;
  // Bold runs of the service's texts read as plain text.
  EXPECT_TRUE(has(compact("line"), R"("name":"Ada Example")"));
  EXPECT_TRUE(has(compact("scheduled_conferences"), R"("name":"Board review")"));
  EXPECT_FALSE(has(all, "\xEF\xBF\xBD"));
}

TEST_F(StateParts, SignedOutMatchesTheGoldenFiles) {
  seams.page = 2;
  seams.provisioning_status = 5;
  static const qz_wchar last[] = {'b', 'e', 'a', '@', 'x', '.', 'o', 'r', 'g', 0};
  seams.last_username = last;
  for (const char *name : {"endpoint", "line", "calls", "scheduled_conferences", "account", "provisioning"}) {
    expect_fixture(std::string(name) + "_signed_out", part(name));
  }
  // The e-mail page puts the last username beside "pasta", and "account" holds only its counter.
  EXPECT_TRUE(has(compact("provisioning"), R"("counter":0}},"old_username":"bea@x.org"})"));
  EXPECT_TRUE(has(compact("account"), R"("account":{"counter":)"));
  EXPECT_FALSE(has(compact("account"), "username"));
  EXPECT_TRUE(has(compact("endpoint"), R"("capabilities":null)"));
}

// A second look at the golden files that does not come from the renderers:
// what the state document's description fixes about each part, read by
// Python's own JSON reader.
TEST(StateGoldenFiles, PartsHoldTheDocumentedMembersInOrder) {
  std::string folder = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state";
  EXPECT_EQ(python_output(R"(
import json, os, sys
folder = sys.argv[1]
def load(name):
    with open(os.path.join(folder, name + '.json')) as f:
        return json.load(f)
problems = []
def check(what, ok):
    if not ok:
        problems.append(what)
for name in sorted(os.listdir(folder)):
    part = load(name[:-5])
    check(name + ': the counter comes first', list(part)[:1] == ['counter'])
line = load('line_signed_in_idle')
check('line members', list(line) == ['counter', 'id', 'name', 'number', 'uri', 'legacy_uri', 'avatar'])
check('line avatar', list(line['avatar']) == ['type', 'initials', 'colour'] and line['avatar']['type'] == 0)
check('no line when signed out', list(load('line_signed_out')) == ['counter'])
calls = load('calls_signed_in_idle')
check('no calls, no active call', calls['list'] == [] and 'active_call' not in calls)
meetings = load('scheduled_conferences_signed_in_idle')['list']
for m in meetings:
    check('meeting members', list(m)[:7] == ['id', 'state', 'name', 'start_time', 'end_time', 'dn', 'uid'])
    check('meeting id', m['id'] != 0)
    check('meeting visible', isinstance(m['visible'], bool))
check('meetings by start', [m['start_time'] for m in meetings] == sorted(m['start_time'] for m in meetings))
signed_in = load('provisioning_signed_in_idle')
check('provisioning members', list(signed_in)[:6] == ['counter', 'status', 'error', 'type', 'cached_credentials',
                                                      'error_time'])
check('provisioned', signed_in['status'] == 3 and 'active_reason' not in signed_in)
check('reset link', '/hollinlinks/resetpassword?lang=' in signed_in['password_reset_link'])
check('pasta page', signed_in['pasta']['page'] == 1)
print('ok' if not problems else problems)
)",
                          {folder}),
            "ok\n");
}

TEST_F(StateParts, ProvisioningPages) {
  pasta_user_detail user{};
  char first[] = "Bea", second[] = "", phone_number[] = "+44 20 7946 0000";
  user.first_name = first;
  user.second_name = second;
  user.phone_number = phone_number;
  char org_name[] = "Example Org";
  pasta_org_detail org{org_name, nullptr};
  seams.user = &user;
  seams.org = &org;
  seams.provisioning_status = 5;
  for (int page : {2, 5, 6, 7}) {
    seams.page = page;
    seams.phone_number_required = page == 6;
    expect_fixture("provisioning_page_" + std::to_string(page), part("provisioning"));
  }
  // A build that must be replaced shows the incompatible page until the upgrade ends.
  seams.page = 1;
  seams.upgrade_finished = false;
  seams.upgrade_required = true;
  expect_fixture("provisioning_page_13", part("provisioning"));
  EXPECT_TRUE(has(compact("provisioning"), R"("https://)"));
  seams.upgrade_finished = true;
  EXPECT_TRUE(has(compact("provisioning"), R"("page":1)"));
}

// The documents a sign-in and an upgrade go through, for the user
// interface's sign-in state: a busy e-mail page, the code page with the
// user error twice, the welcome and confirmation pages, and the setup part
// while a build downloads and unpacks.
TEST_F(StateParts, SignInAndUpgradeStepsMatchTheGoldenFiles) {
  seams.provisioning_status = 5;
  struct page_row {
    const char *name;
    int page, network_status, error;
    uint64_t error_counter;
  } pages[] = {{"provisioning_page_2_busy", 2, 1, 0, 0},        {"provisioning_page_4", 4, 0, 0, 0},
               {"provisioning_page_4_error_4", 4, 0, 4, 7},     {"provisioning_page_4_error_4_again", 4, 0, 4, 8},
               {"provisioning_page_8", 8, 0, 0, 8},             {"provisioning_page_9", 9, 0, 0, 8},
               {"provisioning_page_10", 10, 0, 0, 8},           {"provisioning_page_11", 11, 0, 0, 8}};
  for (const page_row &r : pages) {
    seams.page = r.page;
    seams.network_status = r.network_status;
    seams.user_error = r.error;
    seams.user_error_counter = r.error_counter;
    expect_fixture(r.name, part("provisioning"));
  }
  seams.provisioning_status = 3;
  seams.evsip_connected = true;
  expect_fixture("setup_connected", part("setup"));
  seams.evsip_connected = false;
  seams.upgrade_finished = false;
  seams.upgrading = true;
  for (int percent : {0, 50, 100, 101}) {
    seams.upgrade_progress = percent;
    std::string name = "setup_upgrade_" + std::to_string(percent);
    expect_fixture(name, part("setup"));
    EXPECT_TRUE(has(compact("setup"), "\"upgrade_progress\":" + std::to_string(percent) + ",")) << name;
  }
}

TEST_F(StateParts, AccountOnlyOnDoneAndWelcome) {
  sign_in();
  for (int page = 0; page <= 14; page++) {
    seams.page = page;
    EXPECT_EQ(has(compact("account"), "\"username\""), page == 1 || page == 8) << page;
  }
}

TEST_F(StateParts, OutgoingCallNotYetAcknowledged) {
  sign_in();
  model_call_t *call = add_call(0xFFFFFFFFu, 3, CALL_LOCAL_STATE_REQUESTED, CALL_STATE_DIALING);
  set_text(call->dialled, "2002");
  expect_fixture("calls_outgoing_unacknowledged", part("calls"));
  EXPECT_TRUE(has(compact("calls"), R"("state":7)"));
  EXPECT_TRUE(has(compact("calls"), R"("active_call":3)"));
  call->local_state = CALL_LOCAL_STATE_HIDDEN;
  EXPECT_FALSE(has(compact("calls"), "\"id\""));
}

TEST_F(StateParts, ThreePartyConferenceWithContentAndStatistics) {
  sign_in();
  model_phone_t *phone = model_get_phone();
  model_call_t *call = add_call(101, 1, CALL_LOCAL_STATE_NORMAL, CALL_STATE_INCALL);
  call->conf_state = CONF_STATE_CONFERENCE;
  call->conference_id = 555;
  set_marked(call->conf_title, "*Weekly* sync");
  call->start_time = 1700000000 - 90;
  call->recording_state = 3;
  call->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = 1;
  call->conference_buttons[CONFERENCE_BUTTON_MUTE_ALL] = 1;
  call->video_layout = 4;
  phone->active_call = call;
  add_participant(call, 1, "Bea *Example*", CALL_STATE_INCALL);
  add_participant(call, 2, "Cy *Sample*", CALL_STATE_INCALL)->video_muted = 1;
  model_participant_t *third = add_participant(call, 3, "Di *Test*", CALL_STATE_JOINING);
  third->has_user_uid = 1;
  memset(third->user_uid, 0x11, sizeof third->user_uid);
  seams.device = {};
  seams.device.type = 7;
  seams.device.screens = 1;
  seams.resolution = {1280, 720, 7600};  // 29.69 frames per second is written as 30
  seams.rtcp.send = {3, 10, 1.5, 0};
  seams.rtcp.receive = {4, 20, 2.5, 0};
  for (int s : {MODEL_STREAM_VIDEO_TX, MODEL_STREAM_VIDEO_RX, MODEL_STREAM_PC}) {
    phone->streams[s].valid = 1;
    phone->streams[s].codec = 96;
  }
  phone->streams[MODEL_STREAM_PC].direction = MEDIA_DIRECTION_RX;
  state_update_poll();  // starts the statistics interval
  clock.advance(qz_dur_from_ms(1500));
  seams.rtcp.send.bytes = 150000;
  seams.rtcp.receive.bytes = 300000;
  state_update_poll();
  expect_fixture("calls_conference_three_party", part("calls"));
  expect_fixture("video_conference_three_party", part("video"));
  std::string video = compact("video");
  EXPECT_TRUE(has(video, R"("framerate":30)")) << video;
  EXPECT_TRUE(has(video, R"("bitrate":800000)")) << video;  // 150,000 bytes in 1.5 s
  EXPECT_TRUE(has(compact("calls"), R"("call_time":91)"));  // 90 s before the passes, 1.5 s on
  EXPECT_TRUE(has(compact("calls"), R"("classification":1)"));
  // Passes more than 2 s apart leave the statistics invalid.
  clock.advance(qz_dur_from_ms(2500));
  state_update_poll();
  EXPECT_FALSE(has(compact("video"), "\"stats\""));
  clock.advance(qz_dur_from_ms(500));
  state_update_poll();
  EXPECT_FALSE(has(compact("video"), "\"stats\""));
  clock.advance(qz_dur_from_ms(1000));
  state_update_poll();
  EXPECT_TRUE(has(compact("video"), "\"stats\""));
  for (auto &s : phone->streams) s.valid = 0;
}

TEST_F(StateParts, StatisticsRequestsEveryOneAndAHalfSecondsWhileVideoRuns) {
  model_phone_t *phone = model_get_phone();
  phone->streams[MODEL_STREAM_VIDEO_TX].valid = 1;
  for (int i = 0; i < 31; i++) {  // passes of 100 ms from 0 to 3 s: requests at 0, 1.5 and 3 s
    state_update_poll();
    clock.advance(qz_dur_from_ms(100));
  }
  EXPECT_EQ(seams.stats_requests, 3);
  phone->streams[MODEL_STREAM_VIDEO_TX].valid = 0;
  for (int i = 0; i < 30; i++) {
    state_update_poll();
    clock.advance(qz_dur_from_ms(100));
  }
  EXPECT_EQ(seams.stats_requests, 3);
}

// Who shares follows the content stream: its direction while it is valid.
TEST_F(StateParts, TheContentStreamsDirectionIsTheShareStatus) {
  model_phone_t *phone = model_get_phone();
  media_stream_t &pc = phone->streams[MODEL_STREAM_PC];
  seams.device.type = 3;
  seams.device.screens = 1;
  const struct {
    uint8_t valid;
    uint32_t direction;
    const char *status;
  } rows[] = {{1, MEDIA_DIRECTION_TX, "1"}, {1, MEDIA_DIRECTION_RX, "2"}, {0, MEDIA_DIRECTION_RX, "0"},
              {1, 0, "0"}, {1, 7, "0"}};
  for (const auto &r : rows) {
    pc.valid = r.valid;
    pc.direction = r.direction;
    state_update_poll();
    EXPECT_TRUE(has(compact("video"), std::string("\"pc_share_status\":") + r.status + ","))
        << int(r.valid) << " " << r.direction << " " << compact("video");
  }
  pc.direction = 0;
}

TEST_F(StateParts, LevelZeroCallerSeesTimeLocaleVersionAndNetwork) {
  sign_in();
  std::string all = render("all", level(0)).whole;
  EXPECT_EQ(python_json_check(all), "ok\n");
  arbitree tree;
  arbitree_init_dynamic(&tree, 4096);
  ASSERT_EQ(arbitree_from_json(&tree, all.c_str()), ERROR_SUCCESS);
  std::vector<std::string> names;
  arbitree_node *n = nullptr;
  while (arbitree_iterate_object(arbitree_get_root(&tree), &n) == ERROR_SUCCESS && n) names.push_back(arbitree_get_tag(n));
  arbitree_destroy(&tree);
  EXPECT_EQ(names, (std::vector<std::string>{"counter", "time", "locale", "version", "network"}));
  expect_fixture("version_level_0", render("version", level(0), "version").part);
  EXPECT_FALSE(has(all, "build_stamp"));
}

TEST_F(StateParts, DocumentKeepsItsOrder) {
  std::string all = render("all", FULL).whole;
  const char *order[] = {"\"time\"", "\"locale\"", "\"version\"", "\"options\"", "\"setup\"", "\"network\"",
                         "\"provisioning\"", "\"endpoint\"", "\"line\"", "\"calls\"", "\"scheduled_conferences\"",
                         "\"audio\"", "\"video\"", "\"favorites\"", "\"debug\"", "\"zel\"", "\"im\"",
                         "\"account\"", "\"notifications\"", "\"device_selection\""};
  size_t at = 0;
  for (const char *name : order) {
    size_t found = all.find(std::string(name) + ":{", at);
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GT(found, at) << name;
    at = found;
  }
}

TEST_F(StateParts, TimedDndFollowsTheSignallingVersion) {
  sign_in();
  model_phone_t *phone = model_get_phone();
  const uint32_t rows[][3] = {{0, 14, 0}, {0, 15, 1}, {1, 0, 1}};
  for (const auto &r : rows) {
    phone->evsip_version[0] = r[0];
    phone->evsip_version[1] = r[1];
    phone_offline_state_copy();
    std::string expected = std::string("\"timed_dnd\":") + (r[2] ? "true" : "false");
    EXPECT_TRUE(has(compact("endpoint"), expected)) << r[0] << "." << r[1];
    EXPECT_TRUE(has(compact("account"), std::string("\"supported\":") + (r[2] ? "true" : "false")));
  }
  // Do-not-disturb without an end: on for the endpoint, not enabled for the account.
  phone->dnd = 1;
  phone->dnd_end_time = 0;
  phone_offline_state_copy();
  EXPECT_TRUE(has(compact("endpoint"), R"("dnd":true)"));
  EXPECT_TRUE(has(compact("account"), R"("dnd":{"enabled":false,"supported")"));
  phone->dnd_end_time = 1700003600;
  phone_offline_state_copy();
  EXPECT_TRUE(has(compact("account"), R"("dnd":{"enabled":true,"end":1700003600,)"));
  EXPECT_TRUE(has(compact("account"), R"("im_presence":4)"));
  phone->dnd = 0;
}

TEST_F(StateParts, StorageOverQuotaIsNegative) {
  sign_in();
  phone_offline_state_set_storage(1000, 0, 1500, 0);
  EXPECT_TRUE(has(compact("account"), R"("user_used":1500,"user":{"total":1000,"available":-500})"));
  phone_offline_state_set_storage(0, 0, 5, 0);
  EXPECT_TRUE(has(compact("account"), R"("org":{"total":0,"available":0})"));
}

TEST_F(StateParts, RestartLoadsTheStoredRow) {
  sign_in();
  phone_offline_endpoint_row row;
  phone_offline_state_build_row(&row);
  EXPECT_EQ(row.capabilities, (1u << 8) | (1u << 12) | (1u << 16));
  TearDown();
  SetUp();
  EXPECT_EQ(part("line"), "{\n  \"counter\": 0\n}\n");
  phone_offline_state_load(&row);
  std::string line = compact("line");
  EXPECT_TRUE(has(line, R"("name":"Ada Example","number":"1001")")) << line;
  std::string account = compact("account");
  EXPECT_TRUE(has(account, R"("avatar":{"type":0,"initials":"AE","colour":3368601,"target_id":)")) << account;
  EXPECT_TRUE(has(account, R"("org":{"guest":false,"name":"Example Org"})")) << account;
  EXPECT_TRUE(has(account, R"("plan":{"name":"Business")")) << account;
  EXPECT_TRUE(has(compact("endpoint"), R"("capabilities":{"im":true,"attachments":true,"avatar_upload":true,)"));
}

TEST_F(StateParts, TheStoredRowCarriesTheMaximumFileSize) {
  sign_in();
  phone_offline_state_set_max_file_size(1LL << 33);
  phone_offline_endpoint_row row;
  phone_offline_state_build_row(&row);
  EXPECT_EQ(row.owner.max_file_size, 1LL << 33);
  phone_offline_state_reset();
  EXPECT_EQ(phone_offline_state()->owner.max_file_size, 0);
  phone_offline_state_load(&row);
  EXPECT_EQ(phone_offline_state()->owner.max_file_size, 1LL << 33);
  EXPECT_EQ(phone_offline_state()->owner.org_used, 1500);
}

TEST_F(StateParts, MeetingVisibilityAroundMidnight) {
  model_phone_t *phone = model_get_phone();
  // The service's clock: 10:00 on a day whose next midnight is 14 hours away.
  int64_t service_now = 1700000000;
  phone->clock_offset = NOW_SECS - service_now;
  phone->midnight_next = NOW_SECS + 14 * 3600;
  model_scheduled_conference_t *nine = model_new_scheduled_conference(1);
  nine->start_time = static_cast<uint32_t>(service_now + 23 * 3600);  // 09:00 tomorrow
  nine->state = 1;
  model_scheduled_conference_t *half_past = model_new_scheduled_conference(2);
  half_past->start_time = static_cast<uint32_t>(service_now + 14 * 3600 + 1800);  // 00:30 tomorrow
  half_past->state = 1;
  phone_offline_state_copy();
  auto visible = [&]() {
    std::string s = compact("scheduled_conferences");
    std::vector<bool> v;
    for (size_t at = s.find("\"visible\":"); at != std::string::npos; at = s.find("\"visible\":", at + 1))
      v.push_back(s.compare(at + 10, 4, "true") == 0);
    return v;
  };
  EXPECT_EQ(visible(), (std::vector<bool>{false, false}));  // sorted: 00:30 first
  nine->state = SCHEDULED_CONF_STATE_SOON;
  phone_offline_state_copy();
  EXPECT_EQ(visible(), (std::vector<bool>{false, true}));
  nine->state = 1;
  phone_offline_state_copy();
  clock.advance(qz_dur_from_secs(13 * 3600 + 1800));  // 23:30: the 00:30 meeting is within the hour
  EXPECT_EQ(visible(), (std::vector<bool>{true, false}));
  clock.advance(qz_dur_from_secs(1800));  // midnight: a new TIME moves the next midnight on
  phone->midnight_next += 86400;
  phone_offline_state_copy();
  EXPECT_EQ(visible(), (std::vector<bool>{true, true}));
}

TEST_F(StateParts, ClockFollowsTheServiceZoneAcrossDaylightSaving) {
  const char *saved = getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  model_phone_t *phone = model_get_phone();
  // The service's time a day ahead of the real clock, and around a change of daylight saving.
  for (int64_t pbx : {static_cast<int64_t>(time(nullptr)) + 86400, int64_t(1772953200) - 60, int64_t(1772953200) + 60}) {
    std::string wall = python_output(R"(
import sys, datetime, zoneinfo
t = datetime.datetime.fromtimestamp(int(sys.argv[1]), zoneinfo.ZoneInfo('America/New_York'))
print(t.year, t.month, t.day, t.hour, t.minute, t.second, int(t.dst().total_seconds() != 0), (t.weekday() + 1) % 7, t.timetuple().tm_yday - 1)
)",
                                     {std::to_string(pbx)});
    ASSERT_FALSE(wall.empty());
    int f[9];
    ASSERT_EQ(sscanf(wall.c_str(), "%d %d %d %d %d %d %d %d %d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7],
                     &f[8]),
              9);
    // What the service's TIME gives: its clock, and its local wall time read in the process's zone.
    phone->clock_offset = NOW_SECS - pbx;
    struct tm t = {};
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    t.tm_isdst = -1;
    phone->local_offset = static_cast<int64_t>(mktime(&t)) - NOW_SECS;
    phone_offline_state_copy();
    std::string s = compact("time");
    EXPECT_TRUE(has(s, "\"unix_clock\":" + std::to_string(pbx * 1000))) << s;
    char expected[256];
    snprintf(expected, sizeof expected,
             R"("date_time":{"year":%d,"month":%d,"day":%d,"hour":%d,"minute":%d,"second":%d,"dst":%s,)"
             R"("day_of_week":%d,"day_of_year":%d})",
             f[0], f[1], f[2], f[3], f[4], f[5], f[6] ? "true" : "false", f[7], f[8]);
    EXPECT_TRUE(has(s, expected)) << s << "\n" << expected;
  }
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(StateParts, TimeIsAnsweredOncePerMinute) {
  state_update_push_by_type(STATE_TYPE_LINE);  // a counter above 0, so that the request waits
  state_update_poll();
  int64_t counter = action_state_global_counter_get();
  test_action waiter(R"({"action": "state", "filter": "time", "counter": )" + std::to_string(counter) + "}");
  waiter.step();
  EXPECT_EQ(waiter.a.state, ACTION_STATE_PAUSED);
  struct tm wall;
  state_clock_wall_time(&wall);
  int to_next_minute = 60 - wall.tm_sec;
  clock.advance(qz_dur_from_secs(to_next_minute - 1));
  state_update_poll();
  EXPECT_EQ(waiter.a.state, ACTION_STATE_PAUSED);
  clock.advance(qz_dur_from_secs(1));
  state_update_poll();
  EXPECT_EQ(waiter.a.state, ACTION_STATE_RUNNING);
  waiter.step();
  EXPECT_EQ(waiter.a.state, ACTION_STATE_FINISHED);
}

// Device names come from outside (a remote Bluetooth name in a sound
// server's description): the reply stays one JSON document whose strings
// read back as the names were.
TEST_F(StateParts, DeviceNamesFromOutsideAreEscaped) {
  model_device_list_t *mics = &model_get_phone()->microphones;
  model_device_list_t saved = *mics;
  const char *names[] = {"Quote\" }, {\"x\": 1, \"", "Back\\slash\ttab\nline\x01\x1f", "</script><b>\u00e9\u2028",
                         "\xf0\x9f\x8e\xa7 Headset"};
  mics->counter = 2;
  mics->count = 4;
  mics->chosen = 0;
  mics->preferred = 0;
  for (int i = 0; i < 4; i++) {
    snprintf(mics->entries[i].name, sizeof mics->entries[i].name, "%s", names[i]);
    snprintf(mics->entries[i].model_id, sizeof mics->entries[i].model_id, "%s", names[i]);
    snprintf(mics->entries[i].unique_id, sizeof mics->entries[i].unique_id, "%s", names[i]);
  }
  const std::string reply = compact("device_selection");
  *mics = saved;
  EXPECT_EQ(reply.find('\n'), std::string::npos) << reply;
  std::string expected;
  for (const char *name : names) expected += std::string(name) + "|" + name + "|" + name + "\n";
  EXPECT_EQ(python_output(R"(
import json, sys
reply = json.loads(sys.argv[1])
for d in reply['device_selection']['microphones']['devices']:
    sys.stdout.buffer.write('|'.join([d['name'], d['model_id'], d['unique_id']]).encode() + b'\n')
)",
                          {reply}),
            expected);
}

TEST_F(StateParts, AudioAndDeviceSelection) {
  model_device_list_t *mics = &model_get_phone()->microphones;
  model_device_list_t saved = *mics;
  mics->counter = 1;
  mics->count = 0;
  EXPECT_TRUE(has(compact("audio"), R"("audio_error":1)"));
  EXPECT_FALSE(has(compact("audio", level(2)), "audio_error"));
  mics->count = 1;
  mics->chosen = 0;
  mics->preferred = 0;
  strcpy(mics->entries[0].name, "Built-in Microphone");
  strcpy(mics->entries[0].model_id, "hda");
  strcpy(mics->entries[0].unique_id, "hw:0,0");
  EXPECT_FALSE(has(compact("audio"), "audio_error"));  // nothing open, no error
  expect_fixture("device_selection_one_microphone", part("device_selection"));
  // With a room system attached only the in-call and ringer volumes.
  expect_fixture("audio_one_microphone", part("audio"));
  seams.room_model = 36;
  expect_fixture("audio_room_system", part("audio"));
  seams.room_model = 0;
  *mics = saved;
  // Without a video device: no screens or cameras, and a layout caller is told so.
  std::string video = compact("video");
  EXPECT_FALSE(has(video, "screens"));
  EXPECT_TRUE(has(video, R"("adjunct_attached":false)"));
  seams.device.type = 7;
  seams.device.screens = 1;
  EXPECT_FALSE(has(compact("video"), "\"cameras\""));
  seams.device.type = 4;
  EXPECT_TRUE(has(compact("video"), "\"cameras\""));
  seams.device.type = 8;
  EXPECT_FALSE(has(compact("version", level(2)), "adjunct"));
  EXPECT_TRUE(has(compact("version"), R"("adjunct":{"type":8)"));
}
