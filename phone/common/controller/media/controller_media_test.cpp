// The media controller's step against recording doubles of the device, the
// service, the media session and the statistics: tones, the local tones'
// timing, the device's call state and mutes with retries, the media
// configuration, statistics and the headset file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/qzloop/qzloop.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_media_tones.h"
#include "phone/common/controller/media/controller_media.h"
#include "phone/common/controller/media/controller_media_internal.h"
#include "phone/common/controller/media/controller_media_test_support.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/device_frame_recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace {

// Each test sets the phone model or the doubles' state, moves the test clock with step and then
// checks what the doubles recorded: device frames and service requests in frame_world, audio and
// media configurations, digits and reports in media_world. SetUp clears both worlds and the model
// fields used here before it creates the controller, so recorded counts start from a known state.
// The clock moves only when a test says so, which makes the timer and interval checks exact.
class MediaController : public ::testing::Test {
 protected:
  // The loop is shared by the tests and outlives them, so it is created only when there is none
  // yet.
  static void SetUpTestSuite() {
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  void SetUp() override {
    frame_world = {};
    media_world = {};
    model_reset_calls();
    model_phone_t *p = phone();
    p->active_call = nullptr;
    p->attached_device = 3;
    p->offhook_state = 0;
    p->media_tone = 0;
    p->audio_mute = p->video_mute = 0;
    p->pushed.ringtone = 1;
    p->pushed.volume = 7;
    p->capability_mask_1 = 0;
    p->media_stats_disable = 0;
    p->media_stats_first_interval = 5;
    p->media_stats_interval = 15;
    for (media_stream_t &s : p->streams) model_reset_media_stream(&s);
    *controller_device_get_record() = {};
    controller_device_get_record()->screens = 1;
    controller_media_force_audio_io_open(false);
    // No file exists at this path, so tests that do not care about the headset see it as attached
    // and get no headset requests among the recorded ones.
    controller_media_set_headset_path(absent.c_str());
    ASSERT_TRUE(controller_media_create());
  }
  // A tone left playing would keep its stop timer armed in the shared loop, into the next test.
  void TearDown() override {
    controller_media_stop_local_tone();
    controller_media_set_headset_path(nullptr);
  }
  model_phone_t *phone() { return model_get_phone(); }
  // The order matters: the clock moves first, then the loop fires the timers now due, then the
  // controller takes its step. With 0 ms the controller steps without time passing.
  void step(int64_t ms = 100) {
    clock.advance(qz_dur_from_ms(ms));
    qzloop_step(ploop_get(), 0);
    controller_media_update();
  }
  // The call is only added to the model; a test makes it the active one itself by setting
  // active_call.
  model_call_t *call(uint32_t id, uint32_t state, uint32_t video = 2) {
    model_call_t *c = model_new_call(id);
    c->evsip_state = state;
    c->has_video = video;
    c->video_layout = c->requested_video_layout = 2;
    return c;
  }
  // 0xFFFF stands for nothing sent yet and equals none of the tones expected here.
  uint32_t last_tone() { return media_world.audio_configs.empty() ? 0xFFFF : media_world.audio_configs.back().tone; }

  // dir must stay declared before absent, whose initializer reads its path.
  temp_dir dir{"qzmedia"};
  std::string absent = dir.path + "/no-headset";
  internal_test_clock clock;
};

TEST_F(MediaController, MediaTonesMapToAudioToneNumbers) {
  struct row {
    uint32_t media_tone, offhook, ringtone;
    bool forced_open;
    uint32_t tone;
  } rows[] = {
      {0, 0, 1, false, 18}, {0, 0, 1, true, 0},  {1, 0, 1, false, 18}, {2, 0, 1, false, 2},
      {3, 0, 1, false, 3},  {4, 0, 1, false, 10}, {4, 0, 7, false, 16}, {4, 0, 0, false, 9},
      {5, 0, 1, false, 4},  {6, 0, 1, false, 5},  {7, 0, 1, false, 6},  {8, 0, 1, false, 7},
      {5, 1, 1, false, 18}, {4, 1, 3, false, 12}, {9, 0, 1, false, 18}, {1, 0, 1, true, 0},
  };
  // Rows that give the same configuration as the one before send nothing new; last_tone then reads
  // the earlier entry, which still has to match. With off-hook state 1 only media tone 4 is still
  // heard: ringtone 3 gives tone 12, while media tone 5 gives 18.
  for (const row &r : rows) {
    phone()->media_tone = r.media_tone;
    phone()->offhook_state = r.offhook;
    phone()->pushed.ringtone = r.ringtone;
    controller_media_force_audio_io_open(r.forced_open);
    media_update_audio_config();
    EXPECT_EQ(last_tone(), r.tone) << "media tone " << r.media_tone << " off hook " << r.offhook;
  }
  EXPECT_EQ(media_world.audio_configs.back().device, AUDIO_DEVICE_SPEAKER);
  EXPECT_EQ(media_world.audio_configs.back().volume, 7u);
}

TEST_F(MediaController, AnUnexpectedMediaToneIsLoggedAndPlaysNothing) {
  log_capture log;
  // The highest media tone with a mapping is 8, so 9 is the first one past the range.
  phone()->media_tone = 9;
  media_update_audio_config();
  EXPECT_EQ(last_tone(), 18u);
  EXPECT_TRUE(log.has("Unexpected media tone 9"));
}

TEST_F(MediaController, TheAudioConfigurationGoesOutOnlyWhenItChanges) {
  step();
  // The first step has sent the starting configuration; this count is the base for the steps that
  // follow.
  size_t n = media_world.audio_configs.size();
  step();
  step();
  EXPECT_EQ(media_world.audio_configs.size(), n);
  // The mute is part of the comparison, so a change of it alone sends one more configuration, with
  // the tone unchanged.
  phone()->audio_mute = 1;
  step();
  ASSERT_EQ(media_world.audio_configs.size(), n + 1);
  EXPECT_TRUE(media_world.audio_configs.back().muted);
}

// Keeping the devices open and letting them go both reach the audio
// component when asked, not at the controller's next step.
TEST_F(MediaController, KeepingTheAudioOpenTakesEffectWhenAskedBothWays) {
  // Sends the starting configuration, so that the requests below are seen as changes against it.
  step();
  EXPECT_EQ(last_tone(), 18u);
  controller_media_force_audio_io_open(true);
  EXPECT_EQ(last_tone(), 0u) << "held open";
  const size_t n = media_world.audio_configs.size();
  controller_media_force_audio_io_open(true);
  EXPECT_EQ(media_world.audio_configs.size(), n) << "a repeated request changes nothing";
  controller_media_force_audio_io_open(false);
  EXPECT_EQ(last_tone(), 18u) << "released";
  // A tone of its own keeps playing through either request.
  phone()->media_tone = 5;
  // Media tone 5 gives tone 4. The held-open state only chooses between 0 and 18 when no tone is
  // to play, so neither request shows here.
  step();
  controller_media_force_audio_io_open(true);
  controller_media_force_audio_io_open(false);
  EXPECT_EQ(last_tone(), 4u);
}

// Ringtone 4 rings 2.85 s of a 4.5 s cycle: a second preview inside the
// ring changes nothing, one after it extends the tone by a cycle.
TEST_F(MediaController, ARingtonePreviewRepeatedAfterItsRingExtendsByOneCycle) {
  // No step is needed before the check: starting the preview sends the configuration itself.
  controller_media_play_ringtone_once(4);
  EXPECT_EQ(last_tone(), 13u);
  size_t n = media_world.audio_configs.size();
  // 2 s is still inside the 2.85 s ring, so the repeat leaves both the tone and its stop time
  // alone.
  step(2000);
  controller_media_play_ringtone_once(4);
  EXPECT_EQ(media_world.audio_configs.size(), n);
  step(1000);  // 3 s after the start
  controller_media_play_ringtone_once(4);
  // The first cycle would have ended at 4.4 s; the tone now plays to 8.9 s.
  for (int i = 0; i < 56; i++) step();  // 8.6 s
  // Without the extension the stop timer would have ended the tone at 4.4 s. The extended cycle
  // starts at 4.5 s and ends at 9 s, and the stop comes 100 ms before that.
  EXPECT_EQ(last_tone(), 13u);
  for (int i = 0; i < 5; i++) step();  // 9.1 s
  EXPECT_EQ(last_tone(), 18u);
}

TEST_F(MediaController, APreviewEndsOneCycleLaterAndAnotherRingtoneStartsAfresh) {
  controller_media_play_ringtone_once(6);  // 1.5 s cycle
  EXPECT_EQ(last_tone(), 15u);
  // Another ringtone does not extend the running preview but starts its own cycle now, with the
  // stop due at 1.9 s.
  controller_media_play_ringtone_once(2);
  EXPECT_EQ(last_tone(), 11u);
  for (int i = 0; i < 18; i++) step();  // 1.8 s: ringtone 2 has a 2 s cycle
  // The stop of ringtone 6 was due at 1.4 s; the tone still playing at 1.8 s shows that the single
  // stop timer was moved, not joined by a second one.
  EXPECT_EQ(last_tone(), 11u);
  for (int i = 0; i < 3; i++) step();
  EXPECT_EQ(last_tone(), 18u);
}

TEST_F(MediaController, TheTestToneOnlyLogsWithoutACloudRoomSystem) {
  log_capture log;
  size_t n = media_world.audio_configs.size();
  controller_media_play_test_tone();
  EXPECT_TRUE(log.has("Play test tone"));
  EXPECT_EQ(media_world.audio_configs.size(), n);
  // No local tone was started, so the stop returns before it logs.
  controller_media_stop_local_tone();
  EXPECT_FALSE(log.has("Stop local tone"));
}

TEST_F(MediaController, KeypadDigitsPlayAndAreSentOnlyWhenTheServiceAllows) {
  controller_media_keypad_pressed(KEYPAD_KEY_DIGIT_0 + 5, true);
  controller_media_keypad_pressed(KEYPAD_KEY_HASH, false);
  controller_media_keypad_pressed(0x41, true);  // not a keypad key
  // Digits are recorded by index: 5 for the digit, 11 for hash. The key 0x41 is outside the keypad
  // range and leaves no entry.
  EXPECT_EQ(media_world.dtmf, (std::vector<int>{5, 11}));
  // The first key asked to be sent, but the capability mask is still 0.
  EXPECT_TRUE(frame_world.requests.empty());
  // Bit 7 lets digits go to the service. Star has index 10, and only the press with send set
  // produces a request.
  phone()->capability_mask_1 = 1u << 7;
  controller_media_keypad_pressed(KEYPAD_KEY_STAR, true);
  controller_media_keypad_pressed(KEYPAD_KEY_STAR, false);
  EXPECT_EQ(frame_world.requests, (std::vector<std::string>{"DTMF 10"}));
}

TEST_F(MediaController, TheCallStateReachesTheDeviceOncePerChange) {
  // States 4, 5 and 6 go to the device as they are, 1 to 3 become 1, and 7 becomes 0 with the
  // video value 0 as well. In the row with an incoming call, the other call's 6 and 5 are sent in
  // place of the active call's values. Each row must differ from the one before in what is sent,
  // or no frame would follow.
  struct row {
    uint32_t state, video;
    bool incoming;
    uint32_t sent_state, sent_video;
  } rows[] = {
      {4, 2, false, 4, 2}, {5, 1, false, 5, 1}, {6, 3, false, 6, 3}, {3, 2, false, 1, 2},
      {2, 0, false, 1, 0}, {1, 3, false, 1, 3}, {1, 2, true, 6, 5}, {7, 2, false, 0, 0},
  };
  for (const row &r : rows) {
    frame_world.frames.clear();
    model_reset_calls();
    phone()->active_call = call(10, r.state, r.video);
    if (r.incoming) call(11, 6, 5);
    step();
    // The second step must add nothing: exactly one frame is expected for the two.
    step();
    auto sent = frame_world.of(32);
    ASSERT_EQ(sent.size(), 1u) << "state " << r.state;
    // The payload starts with two big-endian 32-bit words, the state and then the video value.
    EXPECT_EQ(be32_at(sent[0].payload, 0), r.sent_state) << "state " << r.state;
    EXPECT_EQ(be32_at(sent[0].payload, 4), r.sent_video) << "state " << r.state;
  }
  model_reset_calls();
  // The last row left the device at state 0, so a call in state 4 has to be sent first for its end
  // to count as a change.
  phone()->active_call = call(12, 4, 2);
  step();
  frame_world.frames.clear();
  model_reset_calls();
  phone()->active_call = nullptr;
  step();
  ASSERT_EQ(frame_world.of(32).size(), 1u);
  EXPECT_EQ(be32_at(frame_world.of(32)[0].payload, 0), 0u);
}

TEST_F(MediaController, MutesGoToTheDeviceOnceAndAreRetriedWhileItRefuses) {
  // The first step tells the device both mutes, even though they are off.
  step();
  EXPECT_EQ(frame_world.of(70).size(), 1u);
  EXPECT_EQ(frame_world.of(56).size(), 1u);
  frame_world.frames.clear();
  frame_world.device_refuses = true;
  phone()->audio_mute = 1;
  phone()->video_mute = 1;
  // A refused mute must not be remembered as sent, or the steps after the device accepts again
  // would see no change and stay silent.
  step();
  step();
  EXPECT_TRUE(frame_world.frames.empty());
  frame_world.device_refuses = false;
  step();
  // One step delivers the mutes; this one shows that they are not repeated once accepted.
  step();
  ASSERT_EQ(frame_world.of(70).size(), 1u);
  ASSERT_EQ(frame_world.of(56).size(), 1u);
  EXPECT_EQ(be32_at(frame_world.of(70)[0].payload, 0), 1u);
  EXPECT_EQ(be32_at(frame_world.of(56)[0].payload, 0), 1u);
}

TEST_F(MediaController, NothingGoesToTheDeviceWithoutOneOrWithoutSignalling) {
  phone()->attached_device = 0;
  step();
  EXPECT_TRUE(frame_world.frames.empty());
  phone()->attached_device = 3;
  frame_world.evsip_up = false;
  // A device is attached again, but signalling is down; both are needed before a frame goes out.
  step();
  EXPECT_TRUE(frame_world.frames.empty());
  frame_world.evsip_up = true;
  // What could not be sent was not lost: the state goes out at the first step with both in place.
  step();
  EXPECT_FALSE(frame_world.frames.empty());
}

TEST_F(MediaController, AConnectingDeviceGetsTheWholeStateAgain) {
  step();
  size_t n = frame_world.frames.size();
  step();
  EXPECT_EQ(frame_world.frames.size(), n);
  // Forgets what was sent, so the next step repeats as many frames as the first one did although
  // the model has not changed.
  controller_device_sent_reset();
  step();
  EXPECT_EQ(frame_world.frames.size(), 2 * n);
}

TEST_F(MediaController, StreamsStartUpdateAndStopTheMediaSession) {
  step();
  // With no valid stream there is nothing to start, and no stop is sent either.
  EXPECT_TRUE(media_world.configs.empty());
  media_stream_t *audio_rx = &phone()->streams[MODEL_STREAM_AUDIO_RX];
  audio_rx->valid = 1;
  audio_rx->changed = 1;
  step();
  ASSERT_EQ(media_world.configs.size(), 1u);
  EXPECT_TRUE(media_world.configs[0].audio_on);
  EXPECT_FALSE(media_world.configs[0].video_on);
  EXPECT_EQ(media_world.configs[0].audio_rx, audio_rx);
  // The step clears the flag once the configuration is handed over; left set, it would send the
  // same streams again at the next step.
  EXPECT_FALSE(audio_rx->changed);
  step();
  EXPECT_EQ(media_world.configs.size(), 1u);
  media_stream_t *pc = &phone()->streams[MODEL_STREAM_PC];
  pc->valid = 1;
  pc->changed = 1;
  step();
  ASSERT_EQ(media_world.configs.size(), 2u);
  // The PC stream alone is enough to switch video on.
  EXPECT_TRUE(media_world.configs[1].video_on);
  audio_rx->valid = 0;
  pc->valid = 0;
  // Here no changed flag is set: losing the last valid streams is enough to cause the stop.
  step();
  ASSERT_EQ(media_world.configs.size(), 3u);
  const phone_media_config_t &stop = media_world.configs[2];
  EXPECT_FALSE(stop.audio_on || stop.video_on);
  // The stop carries streams other than the model's, marked as changed, with audio and video off.
  EXPECT_NE(stop.audio_rx, audio_rx);
  EXPECT_TRUE(stop.audio_rx->changed && stop.video_pc->changed);
  step();
  EXPECT_EQ(media_world.configs.size(), 3u);
}

// A message plays through the media session, fetched direct or through the
// tunnel as the service connections go and with the tunnel reporting more
// often; the call's streams wait while it plays, and its stop hands them to
// the media session afresh.
TEST_F(MediaController, AMessagePlaysThroughTheMediaSessionAndHoldsTheStreams) {
  media_stream_t *audio_rx = &phone()->streams[MODEL_STREAM_AUDIO_RX];
  audio_rx->valid = 1;
  audio_rx->changed = 1;
  step();
  ASSERT_EQ(media_world.configs.size(), 1u);
  EXPECT_FALSE(controller_media_playing_message());
  controller_media_start_messages(0x7F000001, "/vm/one.vvm", 9);
  EXPECT_TRUE(controller_media_playing_message());
  // The tunnel state is read at each start, so the first message went direct and this one goes
  // through the tunnel.
  media_world.tunnel_up = true;
  controller_media_start_messages(0x0A000002, "/vm/two.vvm", 10);
  // The flag would cause a configuration at the next step if no message were playing.
  audio_rx->changed = 1;
  step();
  EXPECT_EQ(media_world.configs.size(), 1u) << "the streams wait for the message";

  controller_media_pause_messages();
  controller_media_resume_messages();
  controller_media_seek_messages(50);
  int64_t ts = 0;
  // The double's time stamp is still -1, which counts as not known.
  EXPECT_FALSE(controller_media_get_audio_playout_ts(&ts));
  media_world.playout_ts = 123456;
  EXPECT_TRUE(controller_media_get_audio_playout_ts(&ts));
  EXPECT_EQ(ts, 123456);
  media_world.video_ahead_ms = 40;
  EXPECT_EQ(controller_media_messages_video_ahead_ms(), 40);
  controller_media_stop_messages();
  EXPECT_FALSE(controller_media_playing_message());
  EXPECT_EQ(media_world.messages,
            (std::vector<std::string>{"start 7F000001 direct /vm/one.vvm 9", "tunnel reports 1",
                                      "start 0A000002 tunnel /vm/two.vvm 10", "tunnel reports 1", "pause", "resume",
                                      "seek 50", "stop"}));
  step();
  // The change marked during the message was held back, not dropped, and goes out at the first
  // step after the stop.
  ASSERT_EQ(media_world.configs.size(), 2u);
  EXPECT_TRUE(media_world.configs[1].audio_on);
  EXPECT_EQ(media_world.configs[1].audio_rx, audio_rx);
}

// Adds one received audio stream, opened at the current test time, so that the rate of the first
// report covers exactly the first interval of 5 s. The other two sites have no statistics, so a
// round gives one report at most.
class MediaStatistics : public MediaController {
 protected:
  void SetUp() override {
    MediaController::SetUp();
    media_stream_t *audio_rx = &phone()->streams[MODEL_STREAM_AUDIO_RX];
    audio_rx->valid = 1;
    media_world.rtcp_present[0] = true;
    rtcp_stats_t &a = media_world.rtcp[0];
    a.rx_valid = true;
    a.rx_opened_time = clock.now;
    a.rx_stream.id = 77;
    a.rx_jitter_ms = 12;
    a.rx_fraction_lost = 2.5f;
    a.round_trip_ms = -1;
    step(0);  // media starts: the first report is 5 s ahead
  }
};

TEST_F(MediaStatistics, ReportsFollowTheServicesIntervalsWithRatesFromTheSamples) {
  media_world.rtcp[0].rx_octets = 50000;
  // 49 steps of 100 ms end at 4.9 s, one step short of the report.
  for (int i = 0; i < 49; i++) step();
  EXPECT_TRUE(media_world.stats.empty());
  step();  // 5 s
  ASSERT_EQ(media_world.stats.size(), 1u);
  const media_stats_report &first = media_world.stats[0];
  EXPECT_EQ(first.kind, 1u);
  EXPECT_EQ(first.stream, 77u);
  // 50000 bytes in 5000 ms make 80000 bit/s.
  EXPECT_EQ(first.rate, 50000u * 8000 / 5000);  // since the stream started
  EXPECT_EQ(first.jitter, 12u);
  EXPECT_EQ(first.loss, static_cast<uint32_t>(2.5 * 65356));
  EXPECT_EQ(first.round_trip, -1);
  EXPECT_TRUE(first.with_jb);
  media_world.rtcp[0].rx_octets = 50000 + 3000000;  // 3 MB in 15 s: a rate in 64 bits
  media_world.rtcp[0].round_trip_ms = 40;
  for (int i = 0; i < 149; i++) step();
  EXPECT_EQ(media_world.stats.size(), 1u);
  step();  // 20 s
  ASSERT_EQ(media_world.stats.size(), 2u);
  // 3000000 bytes in 15000 ms make 1600000 bit/s, counted from the sample at 5 s and not from the
  // stream's start.
  EXPECT_EQ(media_world.stats[1].rate, 3000000ull * 8000 / 15000);
  EXPECT_EQ(media_world.stats[1].round_trip, 40);
}

TEST_F(MediaStatistics, ARestartedCounterSkipsItsRoundAndANewStreamCountsFromItsStart) {
  media_world.rtcp[0].rx_octets = 90000;
  // One long step does as well as many short ones: a report is due as soon as the clock reaches
  // its time.
  step(5000);
  ASSERT_EQ(media_world.stats.size(), 1u);
  media_world.rtcp[0].rx_octets = 1000;  // the counter went back
  step(15000);
  EXPECT_EQ(media_world.stats.size(), 1u);
  media_world.rtcp[0].rx_octets = 31000;
  step(15000);
  ASSERT_EQ(media_world.stats.size(), 2u);
  // The skipped round still stored 1000 as its sample, so this one counts 30000 bytes over 15 s,
  // which is 16000 bit/s.
  EXPECT_EQ(media_world.stats[1].rate, 30000u * 8000 / 15000);
  media_world.rtcp[0].rx_opened_time = clock.now + qz_dur_from_secs(13);  // 2 s before the next report
  media_world.rtcp[0].rx_stream.id = 78;
  media_world.rtcp[0].rx_octets = 4000;
  step(15000);
  ASSERT_EQ(media_world.stats.size(), 3u);
  EXPECT_EQ(media_world.stats[2].stream, 78u);
  // The new start time makes the old sample void. The bytes count from 0 over the stream's own 2
  // s, again 16000 bit/s.
  EXPECT_EQ(media_world.stats[2].rate, 4000u * 8000 / 2000);
}

TEST_F(MediaStatistics, NoReportBeforeAMillisecondHasPassedNorWhenSwitchedOff) {
  // At the 5 s report the stream will be 999 us old, just under the millisecond a rate needs.
  media_world.rtcp[0].rx_opened_time = clock.now + qz_dur_from_ms(5000) - qz_dur_from_us(999);
  media_world.rtcp[0].rx_octets = 10;
  step(5000);
  EXPECT_TRUE(media_world.stats.empty());
  phone()->media_stats_disable = 1;
  step(15000);
  EXPECT_TRUE(media_world.stats.empty());
  phone()->media_stats_disable = 0;
  // The report due at 20 s was held back by the switch and goes out now at 35 s. A step makes one
  // round, hence a single report.
  step(15000);
  EXPECT_EQ(media_world.stats.size(), 1u);
}

TEST_F(MediaController, TheHeadsetFileIsFollowedAndTheServiceTold) {
  std::string path = dir.path + "/headset";
  {
    std::ofstream(path) << "removed";
  }
  controller_media_set_headset_path(path.c_str());
  // SetUp already created the controller with the absent path, so it has to be created again to
  // take up this one.
  ASSERT_TRUE(controller_media_create());
  EXPECT_FALSE(controller_media_headset_attached());
  // 250 ms is long enough for the file to be read again. The headset was absent from the start, so
  // there is no change to tell.
  step(250);
  EXPECT_TRUE(frame_world.requests.empty());
  {
    std::ofstream(path) << "attached\n";
  }
  step(250);
  EXPECT_TRUE(controller_media_headset_attached());
  {
    std::ofstream(path) << "attached";  // without the line end it is not attached
  }
  step(250);
  // One request for each change, in order; the state found at creation is not sent.
  EXPECT_EQ(frame_world.requests, (std::vector<std::string>{"UPDATE_HEADSET 1", "UPDATE_HEADSET 0"}));
}

TEST_F(MediaController, WithoutAHeadsetFileTheHeadsetCountsAsAttached) {
  log_capture log;
  // Created a second time so that the message falls within the log capture, which began after
  // SetUp.
  ASSERT_TRUE(controller_media_create());
  EXPECT_TRUE(controller_media_headset_attached());
  EXPECT_TRUE(log.has("Failed to start headset detection (force headset on)"));
  step(1000);
  EXPECT_TRUE(frame_world.requests.empty());
}

}  // namespace
