// The camera controller against a recording device and service: held
// movements repeating every 100 ms (decoded by an independent Python
// reader), far-end and forwarded movements bound to their call, presets,
// selection and slow tracking.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/qzloop/qzloop.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/device_frame_recorder.h"
#include "tests/support/hex_text.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_clock.h"

namespace {

// Reads a type 99 payload as the device does: one container 1344 of
// items 1345 (values), 1346 (sequence) and 1347 (duration).
std::string python_control(const std::vector<uint8_t> &payload) {
  std::string hex = hex_text(payload);
  static const char script[] = R"(
import struct, sys
data = bytes.fromhex(sys.argv[1])
key, length = struct.unpack_from('>II', data, 0)
assert key == 1344 and length == len(data) - 8
at, values, seq, dur = 8, [], None, None
while at < len(data):
    k, n = struct.unpack_from('>II', data, at)
    assert n == 4
    v, = struct.unpack_from('>I', data, at + 8)
    if k == 1345: values.append(v)
    elif k == 1346: seq = v
    elif k == 1347: dur = v
    else: raise SystemExit('item %d' % k)
    at += 8 + n
print(values, seq, dur)
)";
  // Prints the values, the sequence and the duration on one line, such as "[3, 9] 5 200", which
  // the tests compare as text.
  return python_output(script, {hex});
}

// Gives each test a fresh model, device record and recording. The controller's own state lives in
// file-level variables that outlast a test, so SetUp and TearDown bring it to rest through its
// public functions.
class Cameras : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loop is shared by the whole process, so it is created only if nothing has done so yet.
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  void SetUp() override {
    frame_world = {};
    model_reset_calls();
    model_phone_t *p = model_get_phone();
    p->active_call = nullptr;
    // An arbitrary preset that lets a test tell an untouched value from one reset to 0xFFFFFFFF.
    p->current_preset = 3;
    p->clock_offset = 0;
    for (model_camera_preset_t &preset : p->camera_presets) preset = {};
    controller_device_record *r = controller_device_get_record();
    *r = {};
    // A nonzero status means present: cameras 0 and 1 are there, while 2 keeps the status 0 of the
    // cleared record.
    r->cameras[0].status = 2;
    r->cameras[1].status = 1;
    r->active_camera = 1;
    // Stopping a leftover movement sends a release, so the recordings are cleared after these
    // calls and not before.
    controller_camera_stop_action(CAMERA_DESTINATION_NEAR);
    controller_camera_stop_action(CAMERA_DESTINATION_FAR);
    frame_world.frames.clear();
    frame_world.requests.clear();
  }
  void TearDown() override {
    controller_camera_stop_action(CAMERA_DESTINATION_NEAR);
    controller_camera_stop_action(CAMERA_DESTINATION_FAR);
    model_reset_calls();
    model_get_phone()->active_call = nullptr;
    // With no active call this switches slow tracking off again, so the next test starts from the
    // off state.
    controller_camera_update();
  }
  // Runs the phone loop's timers for ms of simulated time in 10 ms steps.
  void run(int64_t ms) {
    // Small steps let a timer fire close to its due time; one jump of 450 ms would run the late
    // repeats together.
    for (int64_t t = 0; t < ms; t += 10) {
      clock.advance(qz_dur_from_ms(10));
      qzloop_step(ploop_get(), 0);
    }
  }
  model_call_t *call(uint32_t id, uint32_t state) {
    model_call_t *c = model_new_call(id);
    c->evsip_state = state;
    model_get_phone()->active_call = c;
    return c;
  }
  // Fills positions 0 and 2 and leaves 1 invalid, so that payloads show whether a gap is skipped.
  // The name gets no terminator here and relies on SetUp having zeroed the preset.
  void preset(uint32_t index, const char *name, uint32_t camera) {
    model_camera_preset_t *p = &model_get_phone()->camera_presets[index];
    for (size_t i = 0; name[i]; i++) p->name[i] = static_cast<qz_wchar>(name[i]);
    p->valid = 1;
    p->active_index = camera;
    p->positions[0] = {10, -20, 300, 1};
    p->positions[2] = {7, 8, 9, 1};
  }
  // Splits a payload into big-endian words; fewer than four bytes left at the end are ignored.
  std::vector<uint32_t> words(const recorded_frame &f) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 4 <= f.payload.size(); at += 4) out.push_back(be32_at(f.payload, at));
    return out;
  }

  internal_test_clock clock;
};

TEST_F(Cameras, AHeldNearEndMovementRepeatsEvery100MsAndEndsWithDurationZero) {
  uint32_t values[] = {3, 9};
  controller_camera_start_action(CAMERA_DESTINATION_NEAR, values, 2);
  EXPECT_EQ(model_get_phone()->current_preset, 0xFFFFFFFFu);
  run(450);
  controller_camera_stop_action(CAMERA_DESTINATION_NEAR);
  // Time after the release shows that the timer is cancelled: a repeat still running would raise
  // the count above six.
  run(300);
  auto sent = frame_world.of(99);
  ASSERT_EQ(sent.size(), 6u);  // at 0, 100, 200, 300, 400 ms, then the release
  std::string first = python_control(sent[0].payload);
  ASSERT_FALSE(first.empty());
  // Cuts the number between the values and the duration: in "[3, 9] 5 200" the bracket is at 5 and
  // the last space at 8, so one character from position 7 is taken. The number is read and not
  // assumed, because the counter runs on between tests.
  std::string sequence = first.substr(first.find(']') + 2, first.rfind(' ') - first.find(']') - 2);
  for (size_t i = 0; i + 1 < sent.size(); i++) {
    EXPECT_EQ(python_control(sent[i].payload), "[3, 9] " + sequence + " 200\n") << i;
    if (i > 0) {
      EXPECT_EQ(sent[i].at - sent[i - 1].at, qz_dur_from_ms(100)) << i;
    }
  }
  EXPECT_EQ(python_control(sent.back().payload), "[3, 9] " + sequence + " 0\n");
  // A new movement takes the next sequence number.
  controller_camera_start_action(CAMERA_DESTINATION_NEAR, values, 1);
  // The release carries its movement's sequence, so the last frame is enough to check the new
  // number.
  controller_camera_stop_action(CAMERA_DESTINATION_NEAR);
  EXPECT_EQ(python_control(frame_world.of(99).back().payload),
            "[3] " + std::to_string(std::stoul(sequence) + 1) + " 0\n");
}

TEST_F(Cameras, TheFarEndMovesOnlyInAnEstablishedCallAndStopsWithIt) {
  uint32_t value = 4;
  // A held call is active but not established, so the start below must send nothing.
  call(50, 5);  // held
  controller_camera_start_action(CAMERA_DESTINATION_FAR, &value, 1);
  run(300);
  EXPECT_TRUE(frame_world.requests.empty());
  model_get_phone()->active_call->evsip_state = CALL_STATE_INCALL;
  controller_camera_start_action(CAMERA_DESTINATION_FAR, &value, 1);
  run(250);
  // One request at once and repeats at 100 and 200 ms; the next would come at 300 ms.
  ASSERT_EQ(frame_world.requests.size(), 3u);
  EXPECT_EQ(frame_world.requests[0].substr(0, 9), "CAMERA 4 ");
  // Equal text means the repeats keep the value, sequence and duration of the first request.
  EXPECT_EQ(frame_world.requests[0], frame_world.requests[2]);
  // The call keeps its id and changes only its state, which must be enough to end the movement.
  model_get_phone()->active_call->evsip_state = 5;
  run(300);
  EXPECT_EQ(frame_world.requests.size(), 3u);  // ended silently
  EXPECT_TRUE(frame_world.of(99).empty());
}

TEST_F(Cameras, AForwardedControlRepeatedWhileActiveIsAppliedAgainAndDroppedAfter) {
  call(60, CALL_STATE_INCALL);
  uint32_t value = 7;
  controller_camera_forward_to_vm(&value, 1, 500, 300);
  ASSERT_EQ(frame_world.of(99).size(), 1u);
  EXPECT_NE(python_control(frame_world.of(99)[0].payload).find(" 300\n"), std::string::npos);
  // The same sequence while the movement is active is sent again at once, without waiting for the
  // timer.
  controller_camera_forward_to_vm(&value, 1, 500, 300);
  EXPECT_EQ(frame_world.of(99).size(), 2u);
  controller_camera_forward_to_vm(&value, 1, 500, 0);  // the far end released it
  EXPECT_EQ(frame_world.of(99).size(), 3u);
  // Sequence 500 was released just before, so this late copy must not start the camera again; the
  // run that follows would show any repeats.
  controller_camera_forward_to_vm(&value, 1, 500, 300);
  run(300);
  EXPECT_EQ(frame_world.of(99).size(), 3u);
  // Without an established call a forwarded control moves nothing.
  model_get_phone()->active_call->evsip_state = 5;
  // A new sequence passes the check for repeats, so the missing established call is the reason
  // nothing is sent.
  controller_camera_forward_to_vm(&value, 1, 501, 300);
  EXPECT_EQ(frame_world.of(99).size(), 3u);
}

TEST_F(Cameras, AForwardedControlEndsWhenItsCallEnds) {
  call(61, CALL_STATE_INCALL);
  uint32_t value = 2;
  // The duration of 1000 is merely passed on to the device. The repeats come every 100 ms all the
  // same and do not stop when it has elapsed.
  controller_camera_forward_to_vm(&value, 1, 700, 1000);
  run(250);
  size_t n = frame_world.of(99).size();
  EXPECT_GE(n, 3u);
  model_reset_calls();
  model_get_phone()->active_call = nullptr;
  run(500);
  // An unchanged count shows that both the repeats and a release are absent once the call is gone.
  EXPECT_EQ(frame_world.of(99).size(), n);
}

TEST_F(Cameras, PresetsMoveTheCamerasWithTrackingZoomNegated) {
  // The lower-case name checks that the tracking mark is matched without regard to case.
  preset(2, "_*auto*_", 0);
  EXPECT_TRUE(controller_camera_goto_preset(2));
  // SetUp left preset 3 invalid, so it is refused and adds no frame to the counts below.
  EXPECT_FALSE(controller_camera_goto_preset(3));
  EXPECT_FALSE(controller_camera_goto_preset(9));
  ASSERT_EQ(frame_world.of(104).size(), 1u);
  auto moves = frame_world.of(107);
  ASSERT_EQ(moves.size(), 1u);
  // Two entries of camera, pan, tilt and zoom: camera 1 has no valid position and is left out, and
  // the zooms 300 and 9 arrive negated.
  EXPECT_EQ(words(moves[0]),
            (std::vector<uint32_t>{0, 10, static_cast<uint32_t>(-20), static_cast<uint32_t>(-300), 2, 7, 8,
                                   static_cast<uint32_t>(-9)}));
  // Selecting camera 0 on the way resets the current preset, so this also checks that the preset
  // is stored afterwards.
  EXPECT_EQ(model_get_phone()->current_preset, 2u);
  preset(1, "Window", 1);
  EXPECT_TRUE(controller_camera_goto_preset(1));
  // Word 3 is the first entry's zoom, which an ordinary name leaves positive.
  EXPECT_EQ(words(frame_world.of(107).back())[3], 300u);
}

TEST_F(Cameras, ADefaultPresetWhoseCameraIsAbsentUsesTheActiveCamera) {
  // All presets are still cleared here, so the default is not valid and a clear frame is expected.
  controller_camera_send_default_preset();
  ASSERT_EQ(frame_world.of(111).size(), 1u);
  // Two ways of being absent: camera 2 has a record with status 0, and 7 lies past the three
  // records.
  for (uint32_t camera : {2u, 7u}) {
    frame_world.frames.clear();
    preset(0, "Home", camera);
    controller_camera_send_default_preset();
    auto sent = frame_world.of(109);
    ASSERT_EQ(sent.size(), 1u) << camera;
    EXPECT_EQ(words(sent[0])[0], 1u) << camera;  // the active camera
    // One word for the camera and four for each of the two valid positions.
    EXPECT_EQ(words(sent[0]).size(), 9u);
    EXPECT_EQ(model_get_phone()->current_preset, 0u);
  }
  // Camera 0 is present, so it is sent although camera 1 is the active one.
  preset(0, "Home", 0);
  controller_camera_send_default_preset();
  EXPECT_EQ(words(frame_world.of(109).back())[0], 0u);
}

TEST_F(Cameras, OnlyAPresentCameraCanBeSelected) {
  EXPECT_FALSE(controller_camera_select(2));
  EXPECT_FALSE(controller_camera_select(7));
  EXPECT_TRUE(frame_world.frames.empty());
  EXPECT_EQ(model_get_phone()->current_preset, 3u);
  preset(1, "Door", 7);  // a service's camera index past the three
  // The preset still succeeds when its camera cannot be selected; just the selection frame is
  // missing.
  EXPECT_TRUE(controller_camera_goto_preset(1));
  EXPECT_TRUE(frame_world.of(104).empty());
  EXPECT_TRUE(controller_camera_select(0));
  auto sent = frame_world.of(104);
  ASSERT_EQ(sent.size(), 1u);
  uint32_t host;
  // Copied straight into an integer, since the controller sends this index in host byte order.
  memcpy(&host, sent[0].payload.data(), 4);
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(controller_device_get_record()->active_camera, 0u);
  EXPECT_EQ(model_get_phone()->current_preset, 0xFFFFFFFFu);
  frame_world.device_refuses = true;
  EXPECT_FALSE(controller_camera_select(1));
}

TEST_F(Cameras, PositionsAreAskedForByRequestId) {
  controller_camera_collect_positions(0x01020304);
  auto sent = frame_world.of(106);
  ASSERT_EQ(sent.size(), 1u);
  // Four different bytes in the id would reveal a wrong byte order.
  EXPECT_EQ(words(sent[0]), std::vector<uint32_t>{0x01020304});
}

TEST_F(Cameras, SlowTrackingFollowsACallEstablishedAMinuteAgo) {
  model_call_t *c = call(70, CALL_STATE_INCALL);
  // The clock offset is 0 in these tests, so start times can be taken straight from the simulated
  // clock.
  c->start_time = qz_dur_to_secs(clock.now) - 30;
  controller_camera_update();
  EXPECT_TRUE(frame_world.of(144).empty());
  c->start_time = qz_dur_to_secs(clock.now) - 61;
  controller_camera_update();
  // The second call finds the mode unchanged and must not send another frame.
  controller_camera_update();
  ASSERT_EQ(frame_world.of(144).size(), 1u);
  EXPECT_EQ(words(frame_world.of(144)[0]), std::vector<uint32_t>{1});
  model_reset_calls();
  model_get_phone()->active_call = nullptr;
  controller_camera_update();
  ASSERT_EQ(frame_world.of(144).size(), 2u);
  EXPECT_EQ(words(frame_world.of(144)[1]), std::vector<uint32_t>{0});
}

}  // namespace
