// Lip sync on a clock the test moves: the windows of the clock estimate,
// the choice between sender reports and arrival times, the offset alarm
// with its hysteresis, stale reports and the synchronisation offset.
#include "base/lipsync/lipsync.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/qzc/time/qz_time.h"

namespace {

qz_time fake_now;
qz_time fake_clock() { return fake_now; }

void advance_ms(int64_t ms) { fake_now += qz_dur_from_ms(ms); }

struct targets {
  std::vector<uint32_t> seen;
  static void record(uint32_t target, void *user) { static_cast<targets *>(user)->seen.push_back(target); }
};

rtp_header_t rtp(uint32_t ts, uint16_t seq = 0) {
  rtp_header_t h{};
  h.timestamp = ts;
  h.sequence_number = seq;
  return h;
}

// A sender report whose NTP clock reads the local clock plus `skew_ms`.
rtcp_sr_t report(uint32_t ts, int64_t skew_ms = 0) {
  rtcp_sr_t sr{};
  int64_t ms = qz_dur_to_ms(fake_now) + skew_ms;
  sr.ntp_seconds = static_cast<uint32_t>(ms / 1000);
  sr.ntp_fraction = static_cast<uint32_t>((ms % 1000) * 4294967296LL / 1000);
  sr.rtp_timestamp = ts;
  return sr;
}

struct lipsync_fixture : ::testing::Test {
  lipsync_t *ls = nullptr;
  targets got;
  void SetUp() override {
    fake_now = qz_dur_from_secs(100000);
    time_init_with_time_clock(fake_clock);
    ls = lipsync_create();
    ASSERT_NE(ls, nullptr);
    lipsync_audio_configure(ls, 8000);
    lipsync_video_configure(ls, 90000, qz_dur_from_ms(75), targets::record, &got);
  }
  void TearDown() override { lipsync_destroy(ls); }
  lipsync_status_t status() {
    lipsync_status_t s{};
    lipsync_get_status(ls, &s);
    return s;
  }
};

TEST_F(lipsync_fixture, ClockEstimateWindows) {
  struct row {
    const char *name;
    int64_t ms_diff;
    int64_t ts_diff;
    int64_t skew_ms;
    int32_t estimate;
  } rows[] = {
      {"close to the estimate moves a quarter", 1000, 90400, 0, 90100},
      {"far from it replaces it", 1000, 48000, 0, 48000},
      {"NTP drifting 2 s is refused", 1000, 90400, 2000, 90000},
      {"reports under 500 ms apart", 400, 36160, 0, 90000},
      {"reports over 60 s apart", 61000, 61000 * 90, 0, 90000},
      {"observed clock under 7800 Hz", 1000, 7000, 0, 90000},
      {"observed clock over 110700 Hz", 1000, 120000, 0, 90000},
      {"time stamps unchanged", 1000, 0, 0, 90000},
      {"time stamps backwards", 1000, -9000, 0, 90000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    lipsync_video_reset(ls);
    rtcp_sr_t first = report(1000000);
    lipsync_video_rtcp(ls, &first);
    EXPECT_EQ(status().video_clock_estimate, 90000);
    advance_ms(r.ms_diff);
    rtcp_sr_t second = report(static_cast<uint32_t>(1000000 + r.ts_diff), r.skew_ms);
    lipsync_video_rtcp(ls, &second);
    EXPECT_EQ(status().video_clock_estimate, r.estimate);
  }
}

TEST_F(lipsync_fixture, ConstantVideoTimeStampsNeverValidate) {
  rtp_header_t a = rtp(8000, 1);
  lipsync_audio_received(ls, &a, fake_now);
  lipsync_audio_playing(ls, 1, 8000, fake_now);
  for (int i = 0; i < 80; i++) {
    rtp_header_t v = rtp(555);
    lipsync_video_received(ls, &v, fake_now);
  }
  EXPECT_TRUE(got.seen.empty());
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_NULL);
  EXPECT_FALSE(lipsync_audio_latency_required(ls, nullptr, nullptr));
}

// Audio A is heard now; video frames arrive now with time stamps `behind_ms`
// before the frame the reports map to A, so the video is that far behind.
struct synced : lipsync_fixture {
  static constexpr uint32_t A = 160000, V = 9000000;
  uint16_t seq = 10;
  uint32_t video_ts = V;

  void SetUp() override {
    lipsync_fixture::SetUp();
    rtp_header_t first = rtp(V - 3000);
    lipsync_video_received(ls, &first, fake_now);  // ignored
  }
  // One step: 100 ms later, the same audio time stamp playing (a new
  // packet, so no silence), a new video frame.
  void step(int64_t behind_ms) {
    advance_ms(100);
    seq++;
    rtp_header_t a = rtp(A, seq);
    lipsync_audio_received(ls, &a, fake_now);
    uint32_t ts = V - static_cast<uint32_t>(behind_ms * 90);
    video_ts = ts == video_ts ? ts + 1 : ts;
    rtp_header_t v = rtp(video_ts);
    lipsync_video_received(ls, &v, fake_now);
    lipsync_audio_playing(ls, seq, A, fake_now);
  }
  void reports() {
    rtcp_sr_t a = report(A), v = report(V);
    lipsync_audio_rtcp(ls, &a);
    lipsync_video_rtcp(ls, &v);
  }
  // The video starts again and its first valid frame arrives `behind_ms`
  // behind the audio that plays 100 ms later; that frame validates the
  // video and computes the target at once.
  void restart_video_at(int64_t behind_ms) {
    lipsync_video_reset(ls);
    rtp_header_t first = rtp(V - 3000);
    lipsync_video_received(ls, &first, fake_now);
    reports();
    advance_ms(100);
    seq++;
    rtp_header_t a = rtp(A, seq);
    lipsync_audio_received(ls, &a, fake_now);
    lipsync_audio_playing(ls, seq, A, fake_now);
    rtp_header_t v = rtp(V - static_cast<uint32_t>(behind_ms * 90));
    lipsync_video_received(ls, &v, fake_now);
  }
};

TEST_F(synced, ArrivalTimesUntilBothReportsThenReports) {
  step(0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RX_RTP);
  ASSERT_FALSE(got.seen.empty());
  rtcp_sr_t a = report(A);
  lipsync_audio_rtcp(ls, &a);
  step(0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RX_RTP);
  size_t before = got.seen.size();
  // Both reports of the same instant.
  a = report(A);
  lipsync_audio_rtcp(ls, &a);
  EXPECT_EQ(got.seen.size(), before);
  rtcp_sr_t v = report(V);
  lipsync_video_rtcp(ls, &v);
  // The second report computes a target at once.
  EXPECT_EQ(got.seen.size(), before + 1);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RTCP);
  EXPECT_EQ(got.seen.back(), V);
  // A 100 ms offset moves the 90 kHz target 9000 earlier.
  lipsync_set_synchronisation_offset(ls, qz_dur_from_ms(100));
  step(0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RTCP);
  EXPECT_EQ(got.seen.back(), V - 9000);
  bool from_reports = false;
  qz_dur latency = 0;
  EXPECT_TRUE(lipsync_audio_latency_required(ls, &from_reports, &latency));
  EXPECT_TRUE(from_reports);
}

// Once raised, the alarm holds until the smoothed value is back inside
// -450 ... 250, on the behind side as on the ahead side.
TEST_F(synced, OffsetAlarmHasHysteresis) {
  const struct {
    int64_t start_ms, hold_from, hold_to;  // held while hold_from < behind <= hold_to
  } rows[] = {{350, 250, 300}, {-600, -501, -451}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.start_ms);
    lipsync_video_reset(ls);
    rtp_header_t first = rtp(V - 3000);
    lipsync_video_received(ls, &first, fake_now);
    reports();
    step(r.start_ms);
    EXPECT_TRUE(status().offset_alarm);
    EXPECT_EQ(status().source, LIPSYNC_SOURCE_RX_RTP);
    // Smoothed back towards 0: still held just inside the alarm's bounds.
    bool seen_hold = false;
    for (int i = 0; i < 40 && status().offset_alarm; i++) {
      step(0);
      lipsync_status_t s = status();
      if (s.offset_alarm && s.behind_ms <= r.hold_to && s.behind_ms > r.hold_from) {
        seen_hold = true;
        EXPECT_EQ(s.source, LIPSYNC_SOURCE_RX_RTP);
      }
    }
    EXPECT_TRUE(seen_hold);
    EXPECT_FALSE(status().offset_alarm);
    EXPECT_LE(status().behind_ms, 250);
    EXPECT_GE(status().behind_ms, -450);
    EXPECT_EQ(status().source, LIPSYNC_SOURCE_RTCP);
  }
}

TEST_F(synced, BehindAudioBeyond500MsAheadAlsoAlarms) {
  reports();
  step(-501);
  EXPECT_TRUE(status().offset_alarm);
  restart_video_at(-499);
  EXPECT_EQ(status().behind_ms, -499);
  EXPECT_FALSE(status().offset_alarm);
}

// A call on the fake clock: audio and video leave the far end together
// every 20 ms and reports of both clocks come every second. The audio
// plays `playout_ms` after it arrives; the video arrives `late_ms` after the
// audio sent with it (negative: earlier).
struct call_row {
  const char *name;
  int64_t playout_ms, late_ms;
  bool alarm;
  int64_t behind_ms;  // what "video behind" settles at
};

TEST_F(lipsync_fixture, VideoBehindIsHowLateTheVideoArrivesWhateverTheAudioDelay) {
  const call_row rows[] = {
      {"clean call, 120 ms playout", 120, 0, false, 0},
      {"clean call, 250 ms playout", 250, 0, false, 0},
      {"video 200 ms late", 250, 200, false, 200},
      {"video 400 ms late", 250, 400, true, 400},
      {"video 600 ms early", 120, -600, true, -600},
  };
  for (const call_row &r : rows) {
    SCOPED_TRACE(r.name);
    constexpr uint32_t A0 = 1000, V0 = 500000;
    lipsync_audio_configure(ls, 8000);
    lipsync_video_configure(ls, 90000, qz_dur_from_ms(75), targets::record, &got);
    rtp_header_t first = rtp(V0 - 3000);
    lipsync_video_received(ls, &first, fake_now);  // ignored
    int64_t settled_latency = 0;
    for (int64_t t = 20; t <= 10000; t += 20) {
      advance_ms(20);
      if (t % 1000 == 20) {
        rtcp_sr_t a = report(A0 + static_cast<uint32_t>(8 * t)), v = report(V0 + static_cast<uint32_t>(90 * t));
        lipsync_audio_rtcp(ls, &a);
        lipsync_video_rtcp(ls, &v);
      }
      rtp_header_t a = rtp(A0 + static_cast<uint32_t>(8 * t), static_cast<uint16_t>(t / 20));
      lipsync_audio_received(ls, &a, fake_now);
      rtp_header_t v = rtp(V0 + static_cast<uint32_t>(90 * (t - r.late_ms)));
      lipsync_video_received(ls, &v, fake_now);
      lipsync_audio_playing(ls, static_cast<uint16_t>(t / 20), A0 + static_cast<uint32_t>(8 * (t - r.playout_ms)),
                            fake_now);
      // Never wrongly alarmed on the way.
      if (!r.alarm) {
        ASSERT_FALSE(status().offset_alarm) << t << " ms, video behind " << status().behind_ms;
      }
      qz_dur latency = 0;
      if (t == 2000 && lipsync_audio_latency_required(ls, nullptr, &latency)) settled_latency = qz_dur_to_ms(latency);
    }
    const lipsync_status_t s = status();
    EXPECT_EQ(s.offset_alarm, r.alarm);
    EXPECT_NEAR(static_cast<double>(s.behind_ms), static_cast<double>(r.behind_ms), 10);
    EXPECT_EQ(s.source, r.alarm ? LIPSYNC_SOURCE_RX_RTP : LIPSYNC_SOURCE_RTCP);
    if (!r.alarm) {
      // The audio latency the video asks for is how late it comes, and it
      // holds still: the floor it sets does not feed back into it.
      qz_dur latency = 0;
      ASSERT_TRUE(lipsync_audio_latency_required(ls, nullptr, &latency));
      EXPECT_NEAR(static_cast<double>(qz_dur_to_ms(latency)), static_cast<double>(r.late_ms), 10);
      EXPECT_NEAR(static_cast<double>(qz_dur_to_ms(latency)), static_cast<double>(settled_latency), 5);
    }
  }
}

// The first value is taken as it is, so one step shows where the alarm
// starts on either side.
TEST_F(synced, AlarmStartsBeyond300BehindOr500Ahead) {
  const struct {
    int64_t behind_ms;
    bool alarm;
  } rows[] = {{300, false}, {301, true}, {-500, false}, {-501, true}, {0, false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.behind_ms);
    restart_video_at(r.behind_ms);
    EXPECT_EQ(status().behind_ms, r.behind_ms);
    EXPECT_EQ(status().offset_alarm, r.alarm);
    EXPECT_EQ(status().source, r.alarm ? LIPSYNC_SOURCE_RX_RTP : LIPSYNC_SOURCE_RTCP);
  }
}

TEST_F(synced, StaleAndInconsistentReportsFallBackToArrival) {
  reports();
  step(0);
  ASSERT_EQ(status().source, LIPSYNC_SOURCE_RTCP);
  // 61 s without reports.
  for (int i = 0; i < 610; i++) step(0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RX_RTP);
  // Fresh again, but the video report's NTP clock is 2 s off the audio's.
  rtcp_sr_t a = report(A), v = report(V, 2000);
  lipsync_audio_rtcp(ls, &a);
  lipsync_video_rtcp(ls, &v);
  step(0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_RX_RTP);
}

TEST_F(synced, AudioSequenceJumpResetsTheAudioSide) {
  reports();
  step(0);
  ASSERT_NE(status().audio_clock_estimate, 0);
  advance_ms(20);
  lipsync_audio_playing(ls, static_cast<uint16_t>(seq + 3), A + 480, fake_now);
  EXPECT_EQ(status().audio_clock_estimate, 0);
  EXPECT_EQ(status().source, LIPSYNC_SOURCE_NULL);
}

}  // namespace
