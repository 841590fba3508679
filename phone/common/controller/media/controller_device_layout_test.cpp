// The device's screens decided from the call and its streams, checked
// against tables, with the frames read back by an independent Python
// reader; and the screen sharing the same decision asks of the service.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/qzloop/qzloop.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_layout.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/controller/media/controller_media_test_support.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/device_frame_recorder.h"
#include "tests/support/hex_text.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace {

// Runs the layout decision and the media step against a phone model filled in by hand, with a
// simulated clock and recorded frames. SetUp() puts the shared model, the device record and the
// recorders back to a known state, after which video_call() and pc_stream() add a call and a
// content stream. Tests of the decision call generate() and read the layouts directly; tests of
// sending call step() and look at the recorded frames. Layout frames are decoded by a Python
// script, so that a mistake in the C++ writer is not repeated in the reader.
class DeviceLayouts : public ::testing::Test {
 public:
  // A loop that exists already is reused, so the suite can run after another one in the same
  // program has created it.
  static void SetUpTestSuite() {
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  // One test also calls this by hand for each row of its table, so it has to work on a fixture
  // that was already used. The record is cleared before its screen count is set, as the assignment
  // would wipe the count.
  void SetUp() override {
    frame_world = {};
    media_world = {};
    model_reset_calls();
    model_phone_t *p = model_get_phone();
    p->active_call = nullptr;
    p->attached_device = 2;  // draws the new layout
    p->smart_layout_feature = 0;
    p->audio_mute = p->video_mute = 0;
    p->self_view = 0;
    p->pip = 0;
    p->pip_position = 0;
    p->zav_status = 0;
    model_set_adjunct_pc_status(0);
    for (media_stream_t &s : p->streams) model_reset_media_stream(&s);
    *controller_device_get_record() = {};
    controller_device_get_record()->screens = 1;
    controller_media_set_headset_path((dir.path + "/none").c_str());
    ASSERT_TRUE(controller_media_create());
  }
  void TearDown() override { controller_media_set_headset_path(nullptr); }

  // An established call with remote video arriving and the self view on.
  model_call_t *video_call(uint32_t layout = LAYOUT_VIDEO) {
    // The 40 given here appears again in the screen sharing requests that a later test counts.
    model_call_t *c = model_new_call(40);
    c->evsip_state = CALL_STATE_INCALL;
    c->has_video = 2;
    // The requested and the current layout start out equal, because media_layouts_step() sends
    // nothing while they differ.
    c->video_layout = c->requested_video_layout = layout;
    c->selfview = 1;
    c->pip_enabled = 1;
    c->one = 0;
    model_get_phone()->active_call = c;
    media_stream_t *rx = &model_get_phone()->streams[MODEL_STREAM_VIDEO_RX];
    rx->valid = 1;
    rx->receiving_video = 1;
    rx->direction = MEDIA_DIRECTION_RX;
    // The stream begins at the simulated time. The row for stalled video moves this back to make
    // the stream look old.
    rx->created = clock.now;
    rx->updated = -1;
    return c;
  }
  // TX is the phone's own screen going out and RX is content coming in: the tables expect LOCAL_PC
  // for the first and SHARED_PC for the second.
  void pc_stream(uint32_t direction, bool receiving) {
    media_stream_t *pc = &model_get_phone()->streams[MODEL_STREAM_PC];
    pc->valid = 1;
    pc->direction = direction;
    pc->receiving_video = receiving;
    pc->created = clock.now;
    pc->updated = -1;
  }
  // Asks for the decision alone. Nothing is sent or remembered as sent, so a test can alter the
  // model and ask again.
  std::vector<device_layout> generate(uint32_t count) {
    std::vector<device_layout> l(count);
    controller_device_layout_generate(l.data(), count);
    return l;
  }
  // The clock moves first, so the loop and the update both see the new time. However large ms is,
  // the controller is updated once: step(5000) is a single late step, not fifty short ones.
  void step(int64_t ms = 100) {
    clock.advance(qz_dur_from_ms(ms));
    qzloop_step(ploop_get(), 0);
    controller_media_update();
  }
  // The frames of a type decoded by Python's struct as the device would:
  // one line per screen, "main x y w h | k x y w h | k x y w h | await".
  std::string python_layouts(const recorded_frame &f) {
    std::string hex = hex_text(f.payload);
    // The record fields are read as signed numbers, the count, size and trailer as unsigned. The
    // length is asserted before the last line is printed, so a new-form payload of one screen that
    // is not 16 + 72 = 88 bytes long leaves the expected seq line out and fails the comparison.
    static const char script[] = R"(
import struct, sys
kind, data = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
if kind == 61:
    count, size = struct.unpack_from('>II', data, 0)
    assert size == 72
    for i in range(count):
        w = struct.unpack_from('>18i', data, 8 + 72 * i)
        assert w[0] == 2 and w[1] == 20
        print(' '.join(map(str, w[2:7])), '|', ' '.join(map(str, w[7:12])), '|', ' '.join(map(str, w[12:17])), '|', w[17])
    seq, zav = struct.unpack_from('>II', data, 8 + 72 * count)
    assert len(data) == 16 + 72 * count
    print('seq', seq, 'zav', zav)
else:
    for i in range(len(data) // 20):
        print(' '.join(map(str, struct.unpack_from('>5i', data, 20 * i))))
)";
    return python_output(script, {std::to_string(f.type), hex});
  }

  temp_dir dir{"qzlayout"};
  internal_test_clock clock;
};

// Gives the fields in the order used by the tables: kind, x, y, width, height. The kind is the
// decided one, before HIDDEN is turned into OFF for sending.
std::string picture(const device_layout_picture &p) {
  char text[64];
  snprintf(text, sizeof text, "%u %d %d %d %d", p.kind, p.x, p.y, p.width, p.height);
  return text;
}

// The first inset sits 64 pixels from the edges of its corner: 1920 - 64 - 480 = 1376 and 1080 -
// 64 - 270 = 746. The second is stacked against it towards the middle, at 64 + 270 = 334 from the
// top or 746 - 270 = 476 from the bottom corners. For devices 1 and 3 the rows expect the two
// bottom places exchanged.
TEST_F(DeviceLayouts, InsetsSitAtTheirAnchorsAndBelowTheMiddleByDevice) {
  struct row {
    uint32_t device, position;
    const char *inset0, *inset1;
  } rows[] = {
      {2, 0, "1 64 64 480 270", "0 64 334 480 270"},     {2, 1, "1 1376 64 480 270", "0 1376 334 480 270"},
      {2, 2, "1 64 746 480 270", "0 64 476 480 270"},    {2, 3, "1 1376 746 480 270", "0 1376 476 480 270"},
      {3, 2, "1 64 476 480 270", "0 64 746 480 270"},    {1, 3, "1 1376 476 480 270", "0 1376 746 480 270"},
  };
  for (const row &r : rows) {
    model_reset_calls();
    model_get_phone()->attached_device = r.device;
    video_call()->pip_position = r.position;
    auto l = generate(1);
    EXPECT_EQ(picture(l[0].main), "2 0 0 1920 1080") << r.device << "/" << r.position;
    EXPECT_EQ(picture(l[0].inset[0]), r.inset0) << r.device << "/" << r.position;
    EXPECT_EQ(picture(l[0].inset[1]), r.inset1) << r.device << "/" << r.position;
  }
}

TEST_F(DeviceLayouts, PicturesFollowTheCallsStreams) {
  struct row {
    const char *what;
    // A plain function pointer holds the lambdas because they capture nothing; what they need from
    // the fixture comes in through t.
    void (*set)(DeviceLayouts *t, model_call_t *c);
    uint32_t main, inset0, inset1;
  } rows[] = {
      {"video with self view", [](DeviceLayouts *, model_call_t *) {}, LAYOUT_VIDEO, LAYOUT_SELF_VIEW, LAYOUT_OFF},
      {"no self view", [](DeviceLayouts *, model_call_t *c) { c->selfview = 0; }, LAYOUT_VIDEO, LAYOUT_OFF,
       LAYOUT_OFF},
      {"self view setting never", [](DeviceLayouts *, model_call_t *) { model_get_phone()->self_view = 1; },
       LAYOUT_VIDEO, LAYOUT_OFF, LAYOUT_OFF},
      {"camera off", [](DeviceLayouts *, model_call_t *) { model_get_phone()->video_mute = 1; }, LAYOUT_VIDEO,
       LAYOUT_OFF, LAYOUT_OFF},
      {"picture in picture off", [](DeviceLayouts *, model_call_t *) { model_get_phone()->pip = 1; }, LAYOUT_VIDEO,
       LAYOUT_SELF_VIEW, LAYOUT_HIDDEN},
      {"local screen as an inset",
       [](DeviceLayouts *t, model_call_t *) { t->pc_stream(MEDIA_DIRECTION_TX, false); }, LAYOUT_VIDEO,
       LAYOUT_LOCAL_PC, LAYOUT_SELF_VIEW},
      {"remote video stalled",
       [](DeviceLayouts *t, model_call_t *) {
         media_stream_t *rx = &model_get_phone()->streams[MODEL_STREAM_VIDEO_RX];
         rx->receiving_video = 0;
         // The stream is made six seconds old on the simulated clock, so the row needs no real
         // waiting.
         rx->created = t->clock.now - qz_dur_from_secs(6);
       },
       LAYOUT_FILLER_SCREEN, LAYOUT_SELF_VIEW, LAYOUT_NO_REMOTE_VIDEO},
      {"content received in the content layout",
       [](DeviceLayouts *t, model_call_t *c) {
         // Both fields are set, as after a confirmed change of layout.
         c->video_layout = c->requested_video_layout = LAYOUT_SHARED_PC;
         t->pc_stream(MEDIA_DIRECTION_RX, true);
       },
       LAYOUT_SHARED_PC, LAYOUT_VIDEO, LAYOUT_SELF_VIEW},
      {"a two-party call whose far end muted its video",
       [](DeviceLayouts *, model_call_t *c) {
         c->one = 1;
         // The receive stream is still marked as receiving, so the REMOTE_MUTE picture has to come
         // from the participant's mute and not from missing video.
         model_participant_t *p = model_new_participant(c, 1);
         p->state = CALL_STATE_INCALL;
         p->video_muted = 1;
       },
       LAYOUT_FILLER_SCREEN, LAYOUT_SELF_VIEW, LAYOUT_REMOTE_MUTE},
  };
  for (const row &r : rows) {
    // Starts every row from the same state; otherwise the camera mute or the picture in picture
    // setting of one row would still hold in the next.
    SetUp();
    model_call_t *c = video_call();
    r.set(this, c);
    auto l = generate(1);
    EXPECT_EQ(l[0].main.kind, r.main) << r.what;
    EXPECT_EQ(l[0].inset[0].kind, r.inset0) << r.what;
    EXPECT_EQ(l[0].inset[1].kind, r.inset1) << r.what;
  }
}

// With no call the PC status alone switches the screen between OFF and LOCAL_PC. Standby then
// overrides a running video call, on both screens and with the insets off.
TEST_F(DeviceLayouts, WithoutACallTheScreenFollowsThePcAndTvStandbySleepsEveryScreen) {
  EXPECT_EQ(generate(1)[0].main.kind, LAYOUT_OFF);
  model_set_adjunct_pc_status(1);
  EXPECT_EQ(generate(1)[0].main.kind, LAYOUT_LOCAL_PC);
  model_set_adjunct_pc_status(0);
  video_call();
  controller_device_get_record()->tv_standby = true;
  for (const device_layout &l : generate(2)) {
    EXPECT_EQ(l.main.kind, LAYOUT_SLEEP);
    EXPECT_EQ(l.inset[0].kind, LAYOUT_OFF);
    EXPECT_EQ(l.inset[1].kind, LAYOUT_OFF);
  }
}

// With two screens the call's video stays on the second one without insets, while the first takes
// the self view or, with that turned off, the content.
TEST_F(DeviceLayouts, TwoScreensShowTheSelfViewOrContentApartFromTheCall) {
  video_call();
  auto l = generate(2);
  EXPECT_EQ(picture(l[0].main), "1 0 0 1920 1080");
  EXPECT_EQ(l[0].inset[0].kind, LAYOUT_OFF);
  EXPECT_EQ(l[1].main.kind, LAYOUT_VIDEO);
  EXPECT_EQ(l[1].inset[0].kind, LAYOUT_OFF);
  pc_stream(MEDIA_DIRECTION_RX, true);
  model_get_phone()->active_call->selfview = 0;
  l = generate(2);
  EXPECT_EQ(l[0].main.kind, LAYOUT_SHARED_PC);
  EXPECT_EQ(l[1].main.kind, LAYOUT_VIDEO);
  EXPECT_EQ(l[1].inset[0].kind, LAYOUT_OFF);
  // The received content is taken away and the self view is still off, which leaves the local PC
  // for the first screen.
  model_set_adjunct_pc_status(1);
  model_get_phone()->streams[MODEL_STREAM_PC].valid = 0;
  l = generate(2);
  EXPECT_EQ(l[0].main.kind, LAYOUT_LOCAL_PC);
}

// With conference layout 0 the content is centred at the top, (1920 - 1408) / 2 = 256, and the
// insets stand on the bottom edge at 1080 - 270 = 810, one centred at 720 and one against the
// right edge at 1440. With layout 1 two equal pictures are stacked, 540 + 540 = 1080.
TEST_F(DeviceLayouts, SmartLayoutsPlaceTheContentAndInsetsByConferenceLayout) {
  model_get_phone()->smart_layout_feature = 1;
  model_set_adjunct_pc_status(1);
  model_call_t *c = video_call(LAYOUT_LOCAL_PC);
  pc_stream(MEDIA_DIRECTION_TX, false);
  c->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = 0;
  auto l = generate(1);
  EXPECT_EQ(picture(l[0].main), "3 256 0 1408 792");
  EXPECT_EQ(picture(l[0].inset[0]), "2 720 810 480 270");
  EXPECT_EQ(picture(l[0].inset[1]), "1 1440 810 480 270");
  c->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = 1;
  l = generate(1);
  EXPECT_EQ(picture(l[0].main), "3 480 0 960 540");
  EXPECT_EQ(picture(l[0].inset[0]), "2 480 540 960 540");
  c->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = 0;
  // With the overlay set, the remote video becomes the main picture, the local PC moves to an
  // inset, and the layout carries a number to wait for.
  c->has_composition_overlay = 1;
  l = generate(1);
  EXPECT_EQ(l[0].main.kind, LAYOUT_VIDEO);
  EXPECT_EQ(l[0].inset[0].kind, LAYOUT_LOCAL_PC);
  EXPECT_EQ(l[0].await_seq_no, 1u);
}

// Follows a PC that goes away and comes back. The return about five seconds after the stop request
// leads to a start request, while the one about ten seconds after it does not.
TEST_F(DeviceLayouts, StoppingPcSharingAsksTheServiceOnceAndAQuickReturnStartsItAgain) {
  model_call_t *c = video_call();
  c->has_screen_sharing = 6;
  pc_stream(MEDIA_DIRECTION_TX, true);
  model_set_adjunct_pc_status(1);
  step();
  EXPECT_EQ(frame_world.count("STOP_SCREEN_SHARING 40"), 0);
  model_set_adjunct_pc_status(2);
  step();
  // This second step, with nothing changed, shows that the stop is not asked for again.
  step();
  EXPECT_EQ(frame_world.count("STOP_SCREEN_SHARING 40"), 1);
  c->has_screen_sharing = 2;
  model_set_adjunct_pc_status(1);
  step(5000);
  EXPECT_EQ(frame_world.count("START_SCREEN_SHARING 40"), 1);
  // Past the window no start is asked for.
  c->has_screen_sharing = 6;
  c->byte2 = 0;
  model_set_adjunct_pc_status(2);
  step();
  EXPECT_EQ(frame_world.count("STOP_SCREEN_SHARING 40"), 2);
  c->has_screen_sharing = 2;
  // The PC is still away during this long step. It comes back in the next one, 10100 ms after the
  // stop, against 5100 ms in the first round.
  step(10000);
  model_set_adjunct_pc_status(1);
  step();
  EXPECT_EQ(frame_world.count("START_SCREEN_SHARING 40"), 1);
}

// The recorded frames are not cleared between the steps, so a count that stays the same means that
// nothing was sent.
TEST_F(DeviceLayouts, LayoutsAreSentWhenTheyChangeAndTheServiceConfirmedTheCallsLayout) {
  model_call_t *c = video_call();
  model_get_phone()->pip = 1;  // the inset behind the self view is HIDDEN
  step();
  auto sent = frame_world.of(61);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(python_layouts(sent[0]),
            "2 0 0 1920 1080 | 1 64 64 480 270 | 0 64 334 480 270 | 0\nseq 0 zav 1\n");
  EXPECT_EQ(frame_world.pushes.back(), 7);
  step();
  EXPECT_EQ(frame_world.of(61).size(), 1u);
  c->requested_video_layout = LAYOUT_SHARED_PC;  // asked for, not yet confirmed
  // Turning the self view off makes the layouts differ from those sent, so the open request is
  // what holds the frame back.
  c->selfview = 0;
  step();
  EXPECT_EQ(frame_world.of(61).size(), 1u);
  c->requested_video_layout = c->video_layout;
  // Set before the step that may send again, so that the second frame shows both trailer values
  // changed: seq 9, zav 2.
  c->composition_seq = 9;
  model_set_zav_status(1);
  step();
  sent = frame_world.of(61);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(python_layouts(sent[1]), "2 0 0 1920 1080 | 0 64 64 480 270 | 0 64 334 480 270 | 0\nseq 9 zav 2\n");
}

TEST_F(DeviceLayouts, AnOldDeviceGetsTheShortFormAndADisplayOfFourScreensTwoLayouts) {
  model_get_phone()->attached_device = 1;
  video_call()->pip_position = 2;
  step();
  auto sent = frame_world.of(50);
  ASSERT_EQ(sent.size(), 1u);
  // The short form reads main kind, x and y of the first inset, its kind, then the kind of the
  // second inset. The y is 476 and not 746 because device 1 has the bottom places exchanged.
  EXPECT_EQ(python_layouts(sent[0]), "2 64 476 1 0\n");
  model_get_phone()->attached_device = 2;
  for (uint32_t screens : {3u, 4u}) {
    frame_world.frames.clear();
    // Three and four screens both come down to the same two layouts, so without this reset the
    // second pass would find no difference and send nothing.
    controller_device_sent_reset();
    controller_device_get_record()->screens = screens;
    step();
    sent = frame_world.of(61);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(be32_at(sent[0].payload, 0), 2u) << screens;
  }
}

// The call stays up all through, so the empty layouts come from the missing screens alone. In the
// decoded lines the main kind goes from 0 for OFF to 15 for SLEEP, and the insets keep a position
// but have no size.
TEST_F(DeviceLayouts, WithoutScreensOneEmptyLayoutIsSent) {
  video_call();
  step();
  controller_device_get_record()->screens = 0;
  step();
  controller_device_get_record()->tv_standby = true;
  step();
  auto sent = frame_world.of(61);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(python_layouts(sent[1]), "0 0 0 1920 1080 | 0 1376 476 0 0 | 0 0 0 0 0 | 0\nseq 0 zav 1\n");
  EXPECT_EQ(python_layouts(sent[2]), "15 0 0 1920 1080 | 0 1376 476 0 0 | 0 0 0 0 0 | 0\nseq 0 zav 1\n");
}

TEST_F(DeviceLayouts, LayoutStringsBecomeType74Frames) {
  static layout_strings strings;
  // The list is static and keeps its entries if the test is repeated in one run, so the count is
  // set back first.
  strings.count = 0;
  controller_device_layout_string_add(&strings, 48, "Screen %d", 2);
  uint8_t frame[1536];
  EXPECT_EQ(controller_device_layout_string_to_frame(&strings, 0, frame), 4u + 8 + 1);
  EXPECT_EQ(frame[4], 74);
  EXPECT_EQ(frame[5], 255);
  // The header takes 20 bytes, so the id lies at 20 and the text begins at 24.
  EXPECT_STREQ(reinterpret_cast<const char *>(frame + 24), "Screen 2");
  EXPECT_EQ(controller_device_layout_string_finished_frame(frame), 4u);
  int32_t id;
  memcpy(&id, frame + 20, 4);
  EXPECT_EQ(id, -1);
}

}  // namespace
