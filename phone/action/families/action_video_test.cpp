// Video actions: sharing and mute requests, modes, the layout step over
// screens and content, and internal_layout's step order.

#include <gtest/gtest.h>

#include <string>

#include "phone/common/model/model.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"

namespace {

// Runs video actions as JSON requests against the real model and compares the reply text, the
// model fields and the list of requests recorded by the doubles. SetUp gives each test a fresh
// active call with id 77, no local PC, no received content and the modes at 0; the helpers then
// add content or conference participants. Taking the recorded requests empties the list, so each
// comparison covers what was sent since the one before. SetUp can be called again within a test to
// start over.
class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    doubles().reset();
    model_reset_calls();
    phone = model_get_phone();
    call = model_new_call(77);
    phone->active_call = call;
    phone->pc_status = 0;
    phone->video_mute = 0;
    phone->self_view = 0;
    phone->pip = 0;
    phone->pip_position = 0;
    model_reset_media_stream(&phone->streams[MODEL_STREAM_PC]);
  }
  void TearDown() override {
    // The phone lets go of the call before the calls are reset, so active_call does not outlive
    // what it points to.
    phone->active_call = nullptr;
    model_reset_calls();
    doubles().poll_pushes();
  }
  void content(bool received) {
    media_stream_t &pc = phone->streams[MODEL_STREAM_PC];
    // Only valid varies; the direction is receiving in both cases, so content(false) stands for a
    // stream that has gone.
    pc.valid = received;
    pc.direction = MEDIA_DIRECTION_RX;
  }
  void conference_of(uint32_t n) {
    call->conf_state = CONF_STATE_CONFERENCE;
    // Participant ids start at 1. The layout step needs a count above 1 for its conference view,
    // so the three used in the rows are enough.
    for (uint32_t i = 0; i < n; i++) model_new_participant(call, i + 1);
  }
  model_phone_t *phone = nullptr;
  model_call_t *call = nullptr;
};

TEST_F(Video, SharingAndMuteSendOnlyWhatChangesSomething) {
  const char *unsupported =
      R"({"error_code":7,"error_message":"Invalid state for action share_pc: active call does not support PC share."})";
  // The value 1 is none of the three that share_pc accepts. The next step sets 2, which gets past
  // that check and fails on the missing PC instead.
  call->has_screen_sharing = 1;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "on": true})"), unsupported);
  call->has_screen_sharing = 2;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "on": true})"),
            R"({"error_code":7,"error_message":"Invalid state for action share_pc: no PC to share."})");
  phone->pc_status = 1;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "on": true})"), "null");
  EXPECT_EQ(run_action(R"({"action": "share_pc", "off": true})"), "null");
  call->has_screen_sharing = 3;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "on": true})"), "null");
  EXPECT_EQ(run_action(R"({"action": "share_pc"})"), "null");
  // Four requests lead to two sends. "on" at 2 starts and "off" at 2 does nothing; "on" at 3 does
  // nothing, and the request without a button at 3 stops the share.
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"share_start 77", "share_stop 77"}));
  doubles().pbx_sends = false;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "toggle": true})"),
            R"({"error_code":9,"error_message":"PBX communication failure."})");
  // Sending is set to fail here, so the "null" proves that "off" while not muted never tries to
  // send; "on" does try and gets error 9.
  EXPECT_EQ(run_action(R"({"action": "video_mute", "off": true})"), "null");
  EXPECT_EQ(run_action(R"({"action": "video_mute", "on": true})"),
            R"({"error_code":9,"error_message":"PBX communication failure."})");
  // has_screen_sharing is still 3 and the PC is present, so only the missing call can cause this
  // error.
  phone->active_call = nullptr;
  int status = 0;
  EXPECT_EQ(run_action(R"({"action": "share_pc", "on": true})", &status),
            R"({"error_code":7,"error_message":"Invalid state for action share_pc: no active call."})");
  EXPECT_EQ(status, 409);
}

TEST_F(Video, ModesChangeOnlyForTrue) {
  EXPECT_EQ(run_action(R"({"action": "self_view", "on": true})"), "null");
  EXPECT_EQ(phone->self_view, 2u);
  // "off": false must not be read as "on" or as "off": the 2 stored by the request before stays.
  EXPECT_EQ(run_action(R"({"action": "self_view", "off": false})"), "null");
  EXPECT_EQ(phone->self_view, 2u);
  EXPECT_EQ(run_action(R"({"action": "self_view", "on": true, "off": true})"),
            R"({"error_code":8,"error_message":"Invalid argument for action self_view: must specify exactly one of auto, on or off."})");
  EXPECT_EQ(run_action(R"({"action": "pip", "off": true})"), "null");
  EXPECT_EQ(phone->pip, 1u);
  EXPECT_EQ(run_action(R"({"action": "pip"})"),
            R"({"error_code":8,"error_message":"Invalid argument for action pip: must specify exactly one of auto or off."})");
  int status = 0;
  EXPECT_EQ(run_action(R"({"action": "video_adjunct", "on": true})", &status),
            R"({"error_code":1,"error_message":"Unknown error (video_adjunct not available)."})");
  EXPECT_EQ(status, 500);
  call->selfview = 1;
  EXPECT_EQ(run_action(R"({"action": "active_call_self_view", "on": false})"), "null");
  EXPECT_EQ(call->selfview, 0u);
  // This is the list for the whole test, so it also shows that self_view, pip and video_adjunct
  // send nothing.
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"selfview 77 off"});
}

TEST_F(Video, LayoutStepsOverWhatIsAvailable) {
  // Each row gives the state before the step, the argument name and the layout and variant
  // expected after it. With one screen and a conference of three without PC or content, "previous"
  // from position 0 tries 3 and 2 and ends on 1, which is layout 2 with the variant set.
  struct {
    uint32_t screens, participants;
    bool pc, content;
    uint32_t layout;
    bool variant;
    const char *direction;
    uint32_t new_layout;
    bool new_variant;
  } rows[] = {
      // One screen, one-to-one, nothing else: straight to remote content.
      {1, 0, false, false, 2, false, "next", 4, false},
      // From the local PC with no content: back to position 0.
      {1, 0, true, false, 3, false, "next", 2, false},
      // A conference of three stepping back from position 0.
      {1, 3, false, true, 2, false, "previous", 4, false},
      {1, 3, true, false, 2, false, "previous", 3, false},
      {1, 3, false, false, 2, false, "previous", 2, true},
      // "next": false steps backwards.
      {1, 3, false, false, 2, true, "next\": false, \"x", 2, false},
      // Two screens: the content positions need received content.
      {2, 0, false, false, 3, false, "next", 4, true},
      {2, 3, false, false, 3, false, "next", 3, true},
      {2, 3, false, true, 3, true, "next", 4, false},
      {2, 3, false, true, 4, false, "next", 4, true},
  };
  for (const auto &r : rows) {
    // Each row needs its own call: participants and layout fields from the row before would
    // otherwise carry over.
    SetUp();
    doubles().screens = r.screens;
    if (r.participants) conference_of(r.participants);
    phone->pc_status = r.pc ? 1 : 0;
    content(r.content);
    call->video_layout = r.layout;
    call->layout_variant = r.variant;
    // The direction is pasted in as raw JSON. The row with the escaped quotes becomes "next":
    // false, "x": true, so the fixed true lands on a name that layout does not look at.
    std::string json = std::string(R"({"action": "layout", ")") + r.direction + "\": true}";
    EXPECT_EQ(run_action(json), "null") << json;
    EXPECT_EQ(call->video_layout, r.new_layout) << json << " screens " << r.screens;
    EXPECT_EQ(call->layout_variant, r.new_variant) << json << " screens " << r.screens;
  }
  // Position 2 is just after the opening brace and quote, so the reply must start with error code
  // 8.
  EXPECT_EQ(run_action(R"({"action": "layout", "next": true, "previous": true})").find("error_code\":8"), 2u);
  EXPECT_TRUE(doubles().take().empty());  // nothing is sent to the server
}

TEST_F(Video, InternalLayoutKeepsEarlierSteps) {
  EXPECT_EQ(run_action(R"({"action": "internal_layout", "display": "shared_pc"})"),
            R"({"error_code":7,"error_message":"Invalid state for action internal_layout: no shared PC."})");
  EXPECT_TRUE(doubles().take().empty());
  EXPECT_EQ(run_action(R"({"action": "internal_layout", "display": "video", "conf_layout": "tiles"})"),
            R"({"error_code":8,"error_message":"Invalid argument for action internal_layout: conf_layout must be with_strip, equal_panes or speaker_only."})");
  // The display step was sent although conf_layout then failed: steps already taken are not
  // undone.
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"call_layout 77 2"});
  EXPECT_EQ(run_action(R"({"action": "internal_layout", "conf_layout": "speaker_only", "pip_position": "bottom_left",
                          "pip_enabled": true})"), "null");
  // "speaker_only" is stored as 3, not 2, because of the hole in the list of names.
  EXPECT_EQ(call->conference_buttons[CONFERENCE_BUTTON_LAYOUT], 3u);
  EXPECT_EQ(call->pip_position, 2u);
  // The position reaches both the call and the phone, as 2 differs from the 0 set in SetUp; that
  // change is also what causes the one save below.
  EXPECT_EQ(phone->pip_position, 2u);
  EXPECT_EQ(call->pip_enabled, 1);
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"save_to_pbx"});
  EXPECT_NE(run_action(R"({"action": "internal_layout", "pip_position": "middle"})").find("pip_position must be"),
            std::string::npos);
}

}  // namespace
