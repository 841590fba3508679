// The keypad, volume, PC-input and peripheral controllers over recording
// fakes of the service's requests and the attached device.
#include "phone/common/controller/small/controller_small.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_leds.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/devices/controller_volume.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_calls.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/device_frame_recorder.h"

extern int settings_saves;

namespace {

struct SmallControllers : ::testing::Test {
  static void SetUpTestSuite() {
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  void SetUp() override {
    frame_world = {};
    settings_saves = 0;
    model_phone_t *phone = model_get_phone();
    phone->active_call = nullptr;
    phone->attached_device = 0;
    phone->keypad_modal_state = 0;
    phone->keypad_key_seen = 0;
    phone->pushed.volume = 5;
    controller_keypad_enable(true);
  }
  void TearDown() override {
    model_get_phone()->active_call = nullptr;
    if (call) model_delete_call(call->evsip_id);
    call = nullptr;
  }
  void in_call(uint32_t state) {
    if (!call) call = model_new_call(77);
    ASSERT_NE(call, nullptr);
    call->evsip_state = state;
    model_get_phone()->active_call = call;
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out = frame_world.requests;
    frame_world.requests.clear();
    return out;
  }
  void deliver_all() {
    for (int i = 0; i < 5; i++) qzloop_step(ploop_get(), 0);
  }
  model_call_t *call = nullptr;
};

using list = std::vector<std::string>;

TEST_F(SmallControllers, EachKeyGoesToTheServiceAsTheKeypadTableSays) {
  struct row {
    const char *why;
    uint32_t call_state;  // 0: no call
    uint32_t device;
    uint32_t key;
    list expect;
  };
  const row rows[] = {
      {"digit in an established call is DTMF", CALL_STATE_INCALL, 0, 0xFF05, {"TONE FF05 sent"}},
      {"digit while dialling is DIGIT with bit 31", 2, 0, 0xFF05, {"DIGIT 80000035 type 0", "TONE FF05 local"}},
      {"star without a call", 0, 0, 0xFF0A, {"DIGIT 8000002A type 0", "TONE FF0A local"}},
      {"hash without a call", 0, 0, 0xFF0B, {"DIGIT 80000023 type 0", "TONE FF0B local"}},
      {"backspace in a call has no top bit", 2, 0, 8, {"DIGIT 8 type 0"}},
      {"backspace without a call sends nothing", 0, 0, 8, {}},
      {"handset", 0, 0, 0xFF0C, {"OFFHOOK 519"}},
      {"home", 0, 0, 0xFF0D, {"HOME"}},
      {"headset", 0, 0, 0xFF10, {"OFFHOOK 520"}},
      {"video mute without a device", 0, 0, 0xFF11, {}},
      {"video mute with a device", 0, 3, 0xFF11, {"VIDEO_MUTE"}},
      {"audio mute", 0, 0, 0xFF12, {"AUDIO_MUTE"}},
      {"speaker", 0, 0, 0xFF13, {"OFFHOOK 521"}},
      {"scheduled conference without one", 0, 0, 0xFF1D, {}},
      {"unknown key", 0, 0, 0x41, {}},
  };
  for (const row &r : rows) {
    SetUp();
    if (r.call_state) in_call(r.call_state);
    model_get_phone()->attached_device = r.device;
    EXPECT_TRUE(controller_keypad_key_down(r.key)) << r.why;
    EXPECT_EQ(sent(), r.expect) << r.why;
    TearDown();
  }
}

TEST_F(SmallControllers, TheHandsetKeyTogglesAndTheModalUpdateReportsTheNewState) {
  controller_keypad_key_down(KEYPAD_KEY_HANDSET);
  EXPECT_EQ(model_get_phone()->keypad_modal_state, 1u);
  controller_keypad_key_down(KEYPAD_KEY_HANDSET);
  EXPECT_EQ(model_get_phone()->keypad_modal_state, 0u);
  sent();
  EXPECT_TRUE(controller_keypad_update_modal_device_state(KEYPAD_KEY_HANDSET));
  EXPECT_TRUE(controller_keypad_update_modal_device_state(KEYPAD_KEY_HOME));
  EXPECT_EQ(sent(), list{"UPDATE_HANDSET 1"});
  controller_keypad_key_down(KEYPAD_KEY_SEEN);
  EXPECT_EQ(model_get_phone()->keypad_key_seen, 1);
}

TEST_F(SmallControllers, ADisabledKeypadRefusesEveryKeyAndSendsNothing) {
  in_call(CALL_STATE_INCALL);
  model_get_phone()->attached_device = 3;
  controller_keypad_enable(false);
  for (uint32_t key : {8u, 0xFF00u, 0xFF0Bu, 0xFF0Cu, 0xFF0Du, 0xFF0Eu, 0xFF0Fu, 0xFF10u, 0xFF11u, 0xFF12u, 0xFF13u,
                       0xFF1Du, 0xFF20u})
    EXPECT_FALSE(controller_keypad_key_down(key)) << std::hex << key;
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(model_get_phone()->pushed.volume, 5u);
  EXPECT_EQ(model_get_phone()->keypad_modal_state, 0u);
  EXPECT_EQ(model_get_phone()->keypad_key_seen, 0);
}

TEST_F(SmallControllers, TheVolumeStaysWithinZeroToTenAndPushesTheAudioStateForEveryAcceptedCall) {
  model_get_phone()->pushed.volume = 10;
  controller_volume_increase(AUDIO_DEVICE_SPEAKER, true);
  EXPECT_EQ(controller_volume_get_for_device(AUDIO_DEVICE_HANDSET), 10u);
  EXPECT_EQ(frame_world.pushes, std::vector<int>{STATE_TYPE_AUDIO});
  EXPECT_EQ(settings_saves, 0);
  controller_volume_set(AUDIO_DEVICE_SPEAKER, 11, true);
  EXPECT_EQ(frame_world.pushes.size(), 1u);
  EXPECT_EQ(controller_volume_get_for_device(AUDIO_DEVICE_SPEAKER), 10u);

  controller_volume_destroy();
  uint32_t device = 9;
  qz_time when = 0;
  controller_volume_get_last_change(&device, &when);
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(when, -1);
  controller_keypad_key_down(KEYPAD_KEY_VOLUME_DOWN);
  EXPECT_EQ(model_get_phone()->pushed.volume, 9u);
  EXPECT_EQ(settings_saves, 1);
  controller_volume_get_last_change(&device, &when);
  EXPECT_NE(when, -1);
  controller_volume_set(AUDIO_DEVICE_SPEAKER, 0, false);
  controller_volume_decrease(AUDIO_DEVICE_SPEAKER, false);
  EXPECT_EQ(model_get_phone()->pushed.volume, 0u);
  EXPECT_EQ(settings_saves, 1);
}

TEST_F(SmallControllers, OnlyAPcInputWithASourceIsSelected) {
  controller_device_record *r = controller_device_get_record();
  r->pc_input_count = 2;
  r->pc_inputs[0] = 1;
  r->pc_inputs[1] = 2;
  r->active_pc_input = 5;
  EXPECT_FALSE(controller_pc_select(1));
  EXPECT_FALSE(controller_pc_select(2));
  EXPECT_TRUE(frame_world.frames.empty());
  EXPECT_EQ(r->active_pc_input, 5u);
  frame_world.device_refuses = true;
  EXPECT_FALSE(controller_pc_select(0));
  EXPECT_EQ(r->active_pc_input, 5u);
  frame_world.device_refuses = false;
  EXPECT_TRUE(controller_pc_select(0));
  ASSERT_EQ(frame_world.of(20).size(), 1u);
  EXPECT_EQ(frame_world.of(20)[0].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(r->active_pc_input, 0u);
  r->pc_input_count = 0;
}

TEST_F(SmallControllers, PeripheralsMarkedWhileDisconnectedAreReportedAtEachConnection) {
  model_phone_t *phone = model_get_phone();
  phone->microphones.count = 1;
  phone->microphones.chosen = 0;
  strcpy(phone->microphones.entries[0].name, "Mic");
  phone->speakers.count = 0;
  phone->speakers.chosen = UINT32_MAX;
  phone->cameras.count = 2;
  phone->cameras.chosen = 1;
  strcpy(phone->cameras.entries[1].name, "Cam");
  frame_world.evsip_up = false;
  controller_peripherals_mark_dirty();
  deliver_all();
  EXPECT_TRUE(sent().empty());
  for (int connection = 0; connection < 3; connection++) {
    ploop_message_post_i(PMSG_EVSIP_CONNECTED, 1);
    deliver_all();
    EXPECT_EQ(sent(), list{"PERIPHERALS Mic - Cam"}) << connection;
    ploop_message_post_i(PMSG_EVSIP_CONNECTED, 0);
    deliver_all();
    EXPECT_TRUE(sent().empty());
  }
  frame_world.evsip_up = true;
  controller_peripherals_mark_dirty();
  EXPECT_EQ(sent(), list{"PERIPHERALS Mic - Cam"});
}

TEST_F(SmallControllers, LedsHaveNoBackEndAndOnlyKeepTheBrightness) {
  EXPECT_FALSE(controller_leds_toggle(1, true));
  EXPECT_FALSE(controller_leds_toggle(99, true));
  controller_leds_set_backlight_brightness(40);
  EXPECT_EQ(controller_leds_get_brightness(false), 40);
  EXPECT_EQ(controller_leds_get_brightness(true), -1);
  EXPECT_EQ(controller_leds_get_next_update_time(), 0);
  EXPECT_FALSE(controller_screensaver_is_active());
}

}  // namespace
