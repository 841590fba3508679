// Camera, audio and device-selection actions: checks, errors, what reaches
// the controllers, and the timed camera movement on a test clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "phone/action/action_state.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/model/model.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"
#include "tests/support/test_clock.h"

namespace {

// Runs the camera, audio and device-selection actions as JSON and compares the reply and the calls
// recorded by the test doubles. A row names a request, its expected reply and the exact calls it
// should cause, and one helper runs a list of rows in order. The fixture resets the doubles and
// the model fields the tests depend on. The timing test moves a test clock and runs the update
// passes by hand, while the volume test runs the loop until the delayed save has come.
struct row {
  const char *json;
  const char *reply;  // null: success ("null")
  std::vector<std::string> calls;
};

void check(const std::vector<row> &rows) {
  for (const row &r : rows) {
    // Drops calls left from before, so a row answers only for its own. The lists are compared
    // whole: an empty one proves that a refused request reached no controller.
    doubles().take();
    EXPECT_EQ(run_action(r.json), r.reply ? r.reply : "null") << r.json;
    EXPECT_EQ(doubles().take(), r.calls) << r.json;
  }
}

class Devices : public ::testing::Test {
 protected:
  // The model outlives a single test, so the fields read here are set to known values: unmuted,
  // volume 5 and no camera connected.
  void SetUp() override {
    doubles().reset();
    model_phone_t *phone = model_get_phone();
    phone->audio_mute = 0;
    phone->pushed.volume = 5;
    for (uint32_t i = 0; i < CONTROLLER_CAMERAS; i++) controller_device_camera(i)->status = 0;
  }
  // Pushes still pending would otherwise be counted by a later test.
  void TearDown() override { doubles().poll_pushes(); }
};

TEST_F(Devices, CameraSelectAndControl) {
  // Camera 0 alone is connected, so index 1 is in range but refused for its state, while 3 and -1
  // are refused for their range. 4294967296 shows that the index is not cut to 32 bits, which
  // would turn it into camera 0.
  controller_device_camera(0)->status = 2;
  check({
      {R"({"action": "camera_select", "index": 3})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_select: camera 3 out of range."})", {}},
      {R"({"action": "camera_select", "index": -1})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_select: camera -1 out of range."})", {}},
      {R"({"action": "camera_select", "index": 4294967296})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_select: camera 4294967296 out of range."})", {}},
      {R"({"action": "camera_select", "index": 1})",
       R"({"error_code":7,"error_message":"Invalid state for action camera_select: camera 1 not connected."})", {}},
      {R"({"action": "camera_select", "index": 0})", nullptr, {"camera_select 0"}},
      {R"({"action": "camera_control", "local": true, "remote": true, "preset": 2})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_control: camera control cannot be both local and remote."})", {}},
      {R"({"action": "camera_control", "remote": true, "preset": 2})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_control: camera preset not available for remote."})", {}},
      {R"({"action": "camera_control", "preset": 2})", nullptr, {"goto_preset 2"}},
      {R"({"action": "camera_control", "preset": -2})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_control: invalid camera preset."})", {}},
      {R"({"action": "camera_control", "stop": true})", nullptr, {"camera_stop 0"}},
      {R"({"action": "camera_control", "remote": true, "stop": true})", nullptr, {"camera_stop 1"}},
      {R"({"action": "camera_control", "direction": "sideways"})",
       R"({"error_code":8,"error_message":"Invalid argument for action camera_control: invalid command string \"sideways\"."})", {}},
      {R"({"action": "camera_control"})",
       R"({"error_code":4,"error_message":"Missing argument \"direction\" for action camera_control."})", {}},
  });
  // Makes the controller refuse. The call is still recorded, which tells this failure apart from
  // the checks that stop before the controller.
  doubles().camera_selects = false;
  check({{R"({"action": "camera_select", "index": 0})",
          R"({"error_code":1,"error_message":"Unknown error (camera 0 select went wrong somehow)."})", {"camera_select 0"}}});
}

TEST_F(Devices, TimedMovementStopsInTheFirstPassAfterItsEnd) {
  internal_test_clock clock;
  // No duration is given, so the default of 100 ms applies. In the recorded call 0 is the near end
  // and 1 the code for left.
  check({{R"({"action": "camera_control", "direction": "left"})", nullptr, {"camera_start 0 1"}}});
  // One millisecond short of the end, the pass must send nothing.
  clock.advance(qz_dur_from_ms(99));
  action_update_all();
  EXPECT_TRUE(doubles().take().empty());
  // Now exactly 100 ms have passed. The update waits only while the clock is below the end, so
  // this pass stops the movement.
  clock.advance(qz_dur_from_ms(1));
  action_update_all();
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"camera_stop 0"});
  // A further pass must not repeat the stop.
  action_update_all();
  EXPECT_TRUE(doubles().take().empty());
  // A duration past the clock's range saturates: the movement runs on.
  check({{R"({"action": "camera_control", "remote": true, "direction": "zoom-out", "duration": 9223372036854775807})",
          nullptr, {"camera_start 1 6"}}});
  // A year later the movement still runs. Had the end wrapped to a negative time, this pass would
  // have stopped it.
  clock.advance(qz_dur_from_secs(86400 * 365));
  action_update_all();
  EXPECT_TRUE(doubles().take().empty());
  // A later movement replaces it; a negative duration ends at the next pass.
  check({{R"({"action": "camera_control", "direction": "up", "duration": -9223372036854775807})", nullptr,
          {"camera_start 0 3"}}});
  action_update_all();
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"camera_stop 0"});
}

// Covers the volume limits first, then waits for the delayed save, then checks the mutes. That
// order keeps the save out of the exact call lists further down.
TEST_F(Devices, VolumeSaturatesAndMutesToggleTheService) {
  model_phone_t *phone = model_get_phone();
  struct {
    const char *json;
    // Refused rows have equal values before and after, which proves that an error leaves the
    // volume alone.
    uint32_t before, after;
    int status;
  } rows[] = {
      {R"({"action": "volume", "relative": 4})", 8, 10, 200},
      {R"({"action": "volume", "absolute": -3})", 8, 0, 200},
      {R"({"action": "volume", "relative": 9223372036854775807})", 3, 10, 200},
      {R"({"action": "volume", "relative": -9223372036854775807})", 3, 0, 200},
      {R"({"action": "volume", "direction": "down", "device": "incall"})", 3, 2, 200},
      {R"({"action": "volume", "direction": "up", "device": "ringer"})", 3, 4, 200},
      {R"({"action": "volume", "absolute": 5, "direction": "up"})", 3, 3, 400},
      {R"({"action": "volume"})", 3, 3, 400},
      {R"({"action": "volume", "direction": "left"})", 3, 3, 400},
      {R"({"action": "volume", "device": "car", "absolute": 1})", 3, 3, 400},
  };
  for (const auto &r : rows) {
    // Set anew for the row, so a result does not depend on the row before it. For example 8 with a
    // relative 4 makes 12 and is held at 10, and 3 with the largest negative step ends at 0.
    phone->pushed.volume = r.before;
    int status = 0;
    std::string reply = run_action(r.json, &status);
    EXPECT_EQ(status, r.status) << r.json << reply;
    EXPECT_EQ(phone->pushed.volume, r.after) << r.json;
  }
  // The service hears of the new volume once the changes have settled: the
  // save comes here, not in the middle of a later test's calls.
  std::vector<std::string> later;
  EXPECT_TRUE(run_loop_until(
      [](void *seen) {
        auto *calls = static_cast<std::vector<std::string> *>(seen);
        // Taking empties the doubles' list, so the calls are gathered here across the polls until
        // the save is among them.
        for (std::string &c : doubles().take()) calls->push_back(c);
        return std::find(calls->begin(), calls->end(), "save_to_pbx") != calls->end();
      },
      &later, qz_dur_from_secs(20)));
  EXPECT_EQ(run_action(R"({"action": "volume", "direction": "left"})"),
            R"({"error_code":8,"error_message":"Invalid argument for action volume: direction must be \"up\" or \"down\"."})");
  // Starting muted, a request for on has nothing to change and makes no call, while off and a
  // request without an argument both reach the service.
  phone->audio_mute = 1;
  check({
      {R"({"action": "audio_mute", "on": true})", nullptr, {}},
      {R"({"action": "audio_mute", "off": true})", nullptr, {"audio_mute"}},
      {R"({"action": "audio_mute"})", nullptr, {"audio_mute"}},
      {R"({"action": "ringer_mute", "mute": true})", nullptr, {"ringer_mute 1"}},
      {R"({"action": "system_mic_mute", "muted": false})", nullptr, {"mic_mute 0"}},
      {R"({"action": "system_speaker_mute", "muted": true})", nullptr, {"speaker_mute 1"}},
      {R"({"action": "system_speaker_mute"})",
       R"({"error_code":4,"error_message":"Missing argument \"muted\" for action system_speaker_mute."})", {}},
  });
  phone->audio_mute = 0;
  // The double now reports a failed send. The state was set to unmuted just before, because a
  // request for on would otherwise skip the call and give no error.
  doubles().pbx_sends = false;
  check({{R"({"action": "audio_mute", "on": true})", R"({"error_code":9,"error_message":"PBX communication failure."})",
          {"audio_mute"}}});
}

TEST_F(Devices, SelectionSavesTheChosenDevice) {
  model_phone_t *phone = model_get_phone();
  // Gives a list two distinct devices with the first one chosen, so picking the second is a real
  // change. The model id and unique id differ, which would reveal the two being swapped.
  auto fill = [](model_device_list_t *list, const char *prefix) {
    list->count = 2;
    list->chosen = 0;
    for (uint32_t i = 0; i < 2; i++) {
      snprintf(list->entries[i].name, MODEL_DEVICE_TEXT_SIZE, "%s name %u", prefix, i);
      snprintf(list->entries[i].model_id, MODEL_DEVICE_TEXT_SIZE, "%s model %u", prefix, i);
      snprintf(list->entries[i].unique_id, MODEL_DEVICE_TEXT_SIZE, "%s-%u", prefix, i);
    }
  };
  fill(&phone->speakers, "spk");
  fill(&phone->cameras, "cam");
  check({
      {R"({"action": "ds_speaker_select", "id": "spk-9"})",
       R"({"error_code":8,"error_message":"Invalid argument for action ds_speaker_select: Device unique ID does not match any known devices ('spk-9')."})", {}},
      {R"({"action": "ds_speaker_select", "id": "spk-1"})", nullptr, {"save"}},
  });
  // The settings field called a name receives the model id, not the entry's display name.
  EXPECT_STREQ(phone->local.speaker_name, "spk model 1");
  EXPECT_STREQ(phone->local.speaker_id, "spk-1");
  doubles().poll_pushes();
  // A speaker choice is saved without a device-selection push.
  EXPECT_EQ(doubles().pushed(STATE_TYPE_DEVICE_SELECTION), 0);
  // No video engine: the choice is saved and pushed, the send fails.
  check({{R"({"action": "ds_camera_select", "id": "cam-1"})",
          R"({"error_code":1,"error_message":"Unknown error (Could not send PCOMMS_MSG_SET_CAMERA: 2)."})", {"save"}}});
  // The failed send does not roll back the stored id, the chosen index or the push.
  EXPECT_STREQ(phone->local.camera_id, "cam-1");
  EXPECT_EQ(phone->cameras.chosen, 1u);
  doubles().poll_pushes();
  EXPECT_EQ(doubles().pushed(STATE_TYPE_DEVICE_SELECTION), 1);
  // 600 characters exceed the id buffer, so the argument reader refuses the request before the
  // list is searched. The microphone list needs no entries for this.
  std::string long_id(600, 'x');
  EXPECT_EQ(run_action(R"({"action": "ds_microphone_select", "id": ")" + long_id + "\"}"),
            R"({"error_code":6,"error_message":"Argument \"id\" too long for action ds_microphone_select."})");
}

}  // namespace
