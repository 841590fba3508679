#include "codecs/video/generic/video_jitter_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

qz_dur ms(int64_t n) { return qz_dur_from_ms(n); }

struct out_packet {
  uint16_t seq;
  error_code result;
  int64_t at_ms;  // since the start of the run
};

// A jitter buffer on the settable internal clock (which its meters read
// too), with the decode process's settings, and a run of arrivals stepped
// a millisecond at a time.
struct vjb_fixture : ::testing::Test {
  void SetUp() override {
    start = clock.now;
    ASSERT_EQ(video_jitter_buffer_init(&jb, heap, sizeof heap, [] { return internal_test_clock::current->now; }),
              ERROR_SUCCESS);
    jb.first_wait = ms(10);
    jb.display_latency = ms(50);
    jb.min_target_wait = ms(1);
  }
  void TearDown() override {
    video_jitter_buffer_stop(&jb);
    rtp_packet_t *p = nullptr;
    for (int i = 0; i < 1000 && video_jitter_buffer_get_next(&jb, &p, 1, nullptr) != ERROR_END_OF_FILE; i++) {
    }
    EXPECT_EQ(video_jitter_buffer_deinit(&jb), ERROR_SUCCESS);
  }
  rtp_packet_t *make(uint16_t seq, uint32_t ts) {
    store.emplace_back();
    auto &b = store.back();
    b.bytes.assign(20, 0);
    b.bytes[0] = 0x80;
    b.bytes[2] = static_cast<uint8_t>(seq >> 8);
    b.bytes[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++) b.bytes[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    b.packet = rtp_packet_t{20, b.bytes.data(), static_cast<uint64_t>(clock.now), 0};
    return &b.packet;
  }
  error_code insert(uint16_t seq, uint32_t ts) { return video_jitter_buffer_insert(&jb, make(seq, ts)); }
  int64_t now_ms() const { return (clock.now - start) / ms(1); }
  // Takes everything that is due now.
  void drain() {
    rtp_packet_t *p = nullptr;
    for (;;) {
      qz_dur wait = -1;
      const error_code e = video_jitter_buffer_get_next(&jb, &p, 1, &wait);
      if (e == ERROR_NO_DATA || e == ERROR_END_OF_FILE) return;
      if (e == ERROR_NO_DATA_YET) {
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, jb.max_wait);
        return;
      }
      ASSERT_TRUE(e == ERROR_SUCCESS || e == ERROR_SEQUENCE_GAP || e == ERROR_OLD_SEQUENCE) << e;
      out.push_back({static_cast<uint16_t>(p->data[2] << 8 | p->data[3]), e, now_ms()});
    }
  }
  struct arrival {
    int64_t at_ms;
    uint16_t seq;
    uint32_t ts;
  };
  // Steps the clock through `until_ms`, inserting each arrival at its time.
  void run(const std::vector<arrival> &arrivals, int64_t until_ms) {
    size_t next = 0;
    while (next < arrivals.size() && arrivals[next].at_ms < now_ms()) next++;
    for (int64_t t = now_ms(); t <= until_ms; t++) {
      clock.now = start + ms(t);
      while (next < arrivals.size() && arrivals[next].at_ms == t) {
        EXPECT_EQ(insert(arrivals[next].seq, arrivals[next].ts), ERROR_SUCCESS) << arrivals[next].seq;
        next++;
      }
      drain();
    }
  }
  struct held {
    std::vector<uint8_t> bytes;
    rtp_packet_t packet;
  };
  internal_test_clock clock;
  qz_time start = 0;
  alignas(8) char heap[4896];
  video_jitter_buffer_t jb;
  std::deque<held> store;
  std::vector<out_packet> out;
};

// Sequence k at k * step ms, its timestamp matching.
std::vector<vjb_fixture::arrival> steady(uint16_t first, int count, int64_t at_ms, int64_t step_ms) {
  std::vector<vjb_fixture::arrival> a;
  for (int i = 0; i < count; i++) {
    const uint16_t seq = static_cast<uint16_t>(first + i);
    a.push_back({at_ms + i * step_ms, seq, static_cast<uint32_t>(seq * step_ms * 90)});
  }
  return a;
}

TEST_F(vjb_fixture, HeapOf4896BytesHolds203AndTheBufferAtMost200) {
  EXPECT_EQ(binheap_capacity(&jb.heap), 203);
  EXPECT_EQ(jb.max_entries, 200);
  for (int i = 0; i < 200; i++) ASSERT_EQ(insert(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 3000)), ERROR_SUCCESS);
  EXPECT_EQ(insert(200, 600000), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(insert(201, 603000), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(video_jitter_buffer_set_max_entries(&jb, 1000), 203);
  EXPECT_EQ(video_jitter_buffer_set_max_entries(&jb, 200), 200);
  video_jitter_buffer_stats_t s;
  ASSERT_EQ(video_jitter_buffer_get_stats(&jb, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.packets_buffered, 200u);
  EXPECT_EQ(s.overflow_count, 2u);
  EXPECT_EQ(s.rtp_time_buffered, vjb_rtp_ticks(199 * 3000));
  ASSERT_EQ(video_jitter_buffer_get_stats(&jb, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.overflow_count, 0u);
  EXPECT_EQ(s.packet_delay_min, qz_dur_from_secs(10));
  EXPECT_EQ(s.packet_delay_max, 0);
  EXPECT_EQ(s.target_delay_min, qz_dur_from_secs(10));
  EXPECT_EQ(s.target_delay_max, 0);
}

TEST_F(vjb_fixture, RefusesNullShortAndNonReceivingInput) {
  EXPECT_EQ(video_jitter_buffer_insert(&jb, nullptr), ERROR_INVALID_ARGUMENT);
  rtp_packet_t p{20, nullptr, 0, 0};
  EXPECT_EQ(video_jitter_buffer_insert(&jb, &p), ERROR_INVALID_ARGUMENT);
  uint8_t few[7] = {0x80, 0, 0, 1, 0, 0, 0};
  p = rtp_packet_t{7, few, 0, 0};
  EXPECT_EQ(video_jitter_buffer_insert(&jb, &p), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, nullptr, 1, nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(video_jitter_buffer_deinit(&jb), ERROR_INVALID_ARGUMENT) << "not ended";
  ASSERT_EQ(insert(1, 0), ERROR_SUCCESS);
  ASSERT_EQ(video_jitter_buffer_stop(&jb), ERROR_SUCCESS);
  EXPECT_EQ(video_jitter_buffer_stop(&jb), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(insert(2, 90), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(video_jitter_buffer_deinit(&jb), ERROR_INVALID_ARGUMENT) << "not empty";
  drain();
  ASSERT_EQ(out.size(), 1u);
  rtp_packet_t *q = nullptr;
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &q, 1, nullptr), ERROR_END_OF_FILE);
  EXPECT_EQ(video_jitter_buffer_set_min_delay(&jb, -1), ERROR_INVALID_ARGUMENT);
}

TEST_F(vjb_fixture, NonBlockingGetNextGivesFourteenThenFifteenWithTheWait) {
  rtp_packet_t *p = nullptr;
  qz_dur wait = 0;
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_NO_DATA);
  ASSERT_EQ(insert(10, 9000), ERROR_SUCCESS);
  clock.advance(ms(3));
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_NO_DATA_YET);
  EXPECT_EQ(wait, ms(7)) << "the rest of the first wait";
  EXPECT_EQ(video_jitter_buffer_get_target_offset(&jb), 0) << "no offset before NORMAL";
  clock.advance(ms(7));
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_SUCCESS);
  EXPECT_EQ(video_jitter_buffer_get_target_offset(&jb), clock.now - ms(10) - vjb_rtp_ticks(9000));
  // A packet 200 ms later in RTP time waits until its target less the latency.
  ASSERT_EQ(insert(11, 9000 + 200 * 90), ERROR_SUCCESS);
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_NO_DATA_YET);
  EXPECT_EQ(wait, ms(200 - 10 - 50));
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_NO_DATA_YET);
  clock.advance(ms(140));
  EXPECT_EQ(video_jitter_buffer_get_next(&jb, &p, 1, &wait), ERROR_SUCCESS);
}

struct pattern_case {
  const char *name;
  std::vector<vjb_fixture::arrival> arrivals;
  int64_t until_ms;
  std::vector<std::pair<uint16_t, int>> expect;
};

TEST_F(vjb_fixture, ArrivalPatterns) {
  // Timestamps step 5 ms per sequence number from sequence 0 at time 0, so
  // every target is due well before the display latency ends.
  auto at = [](int64_t t, uint16_t seq) { return vjb_fixture::arrival{t, seq, static_cast<uint32_t>(seq * 450)}; };
  std::vector<pattern_case> cases = {
      {"in order", steady(0, 6, 0, 5), 200,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}},
      {"lost", {at(0, 0), at(20, 1), at(30, 3)}, 200, {{0, 0}, {1, 0}, {3, ERROR_SEQUENCE_GAP}}},
      {"duplicated", {at(0, 0), at(20, 1), at(30, 1), at(40, 2)}, 200,
       {{0, 0}, {1, 0}, {1, ERROR_OLD_SEQUENCE}, {2, 0}}},
      {"late", {at(0, 0), at(20, 1), at(25, 3), at(40, 2), at(45, 4)}, 200,
       {{0, 0}, {1, 0}, {3, ERROR_SEQUENCE_GAP}, {2, ERROR_OLD_SEQUENCE}, {4, 0}}},
      {"reordered within the buffer", {at(0, 0), at(20, 2), at(20, 1)}, 200, {{0, 0}, {1, 0}, {2, 0}}},
  };
  for (auto &c : cases) {
    TearDown();
    store.clear();
    out.clear();
    SetUp();
    run(c.arrivals, c.until_ms);
    ASSERT_EQ(out.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].seq, c.expect[i].first) << c.name << " #" << i;
      EXPECT_EQ(out[i].result, c.expect[i].second) << c.name << " #" << i;
    }
  }
}

// 1, 3, 2 five milliseconds apart raise the reorder wait to 6 ms; later
// packets are held that long, so 11, 13, 12 within it come out in order.
TEST_F(vjb_fixture, ReorderRaisesTheWaitAndItHoldsLaterPackets) {
  log_capture log(DEBUG_LEVEL_INFO);
  std::vector<arrival> a = {{0, 0, 0}, {20, 1, 450}, {25, 3, 1350}, {30, 2, 900}};
  for (uint16_t s = 4; s <= 10; s++) a.push_back({35 + 5 * (s - 4), s, static_cast<uint32_t>(s * 450)});
  a.push_back({70, 11, 11 * 450});
  a.push_back({72, 13, 13 * 450});
  a.push_back({74, 12, 12 * 450});
  run(a, 300);
  EXPECT_EQ(jb.reorder_wait, ms(6));
  EXPECT_TRUE(log.has("Using a re-ordering delay of"));
  std::vector<std::pair<uint16_t, int>> expect = {{0, 0}, {1, 0}, {3, ERROR_SEQUENCE_GAP}, {2, ERROR_OLD_SEQUENCE}};
  for (uint16_t s = 4; s <= 13; s++) expect.push_back({s, 0});
  ASSERT_EQ(out.size(), expect.size());
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].seq, expect[i].first) << i;
    EXPECT_EQ(out[i].result, expect[i].second) << i;
  }
  EXPECT_EQ(out[4].at_ms, 35 + 6) << "sequence 4 is held the reorder wait after its arrival";
  // 13 (72 ms) waits behind 11 and 12: 11 leaves at 76, 12 at 80, 13 with it.
  EXPECT_EQ(out[11].at_ms, 76);
  EXPECT_EQ(out[12].at_ms, 80);
  EXPECT_EQ(out[13].at_ms, 80);
}

TEST_F(vjb_fixture, ReorderWaitIsCappedAtThirtyMsAndDecaysTwoMsPerTenSeconds) {
  // 2 overtaken by 3 by 40 ms: v = min(30 ms, 41 ms).
  std::vector<arrival> a = {{0, 0, 0}, {20, 1, 9000}, {30, 3, 27000}, {70, 2, 18000}};
  for (uint16_t s = 4; s < 4 + 350; s++) a.push_back({100 * (s - 3), s, static_cast<uint32_t>(s * 9000)});
  run(a, 100 * 10 + 5);
  EXPECT_EQ(jb.reorder_wait, ms(30));
  run(a, 100 * 351);
  // Raised at 70 ms; decays at the first arrivals more than 10 s after each
  // reference: 10.1 s, 20.2 s, 30.3 s.
  EXPECT_EQ(jb.reorder_wait, ms(30 - 3 * 2));
}

TEST_F(vjb_fixture, FarOffPacketsAreRefusedUntilTheBufferDrainedAndFiveCameInARow) {
  log_capture log(DEBUG_LEVEL_INFO);
  run(steady(100, 3, 0, 2), 5);
  ASSERT_EQ(out.size(), 0u);
  // The buffer still holds packets: every far-off packet is refused.
  for (int i = 0; i < 6; i++) EXPECT_EQ(insert(1000, 0), ERROR_SEQUENCE_GAP);
  run({}, 200);
  ASSERT_EQ(out.size(), 3u);
  // Six came in a row already: once drained, the next one is a new sender.
  EXPECT_EQ(insert(1000, 0), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Seen 7 wacko packets, assuming sender change."));
  EXPECT_EQ(insert(1001, 450), ERROR_SUCCESS) << "near the new reference: the count starts again";
  run({}, 400);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].seq, 1000);
  EXPECT_EQ(out[3].result, ERROR_SUCCESS);
  EXPECT_EQ(out[4].seq, 1001);
  // From an empty buffer and a fresh count, four are refused and the fifth taken.
  for (int i = 0; i < 4; i++) EXPECT_EQ(insert(static_cast<uint16_t>(5000 + i), 0), ERROR_SEQUENCE_GAP) << i;
  EXPECT_EQ(insert(5004, 0), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Seen 5 wacko packets, assuming sender change."));
  EXPECT_EQ(insert(5005, 450), ERROR_SUCCESS);
  EXPECT_EQ(insert(5500, 450), ERROR_SEQUENCE_GAP) << "5005 is the reference now";
  run({}, 600);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[5].seq, 5004);
  EXPECT_EQ(out[5].result, ERROR_SUCCESS);
  EXPECT_EQ(out[6].seq, 5005);
  EXPECT_EQ(out[6].result, ERROR_SUCCESS);
  // Within 256 of the reference is never far off, either way.
  EXPECT_EQ(insert(5005 + 256, 900), ERROR_SUCCESS);
  EXPECT_EQ(insert(5005 + 256 - 256, 900), ERROR_SUCCESS);
  EXPECT_EQ(insert(5005 - 257, 900), ERROR_SEQUENCE_GAP);
}

TEST_F(vjb_fixture, TimestampWrapMovesTheOffsetByOnePeriodBothWays) {
  log_capture log(DEBUG_LEVEL_INFO);
  const uint32_t base = 0xFFFFFFF0u - 2 * 450;
  std::vector<arrival> a = {{0, 0, base}, {5, 1, base + 450}, {10, 2, base + 900}};
  // 0x10 after 0xFFFFFFF0: 32 RTP ticks later, not 13 hours earlier.
  a.push_back({15, 3, base + 1350 + 32});
  run(a, 100);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(jb.wraps, 1);
  EXPECT_TRUE(log.has("Timestamp wrapping detected"));
  video_jitter_buffer_stats_t s;
  video_jitter_buffer_get_stats(&jb, &s);
  EXPECT_LT(s.target_delay_max, ms(100)) << "the wrapped packet was on time";
  EXPECT_GT(s.target_delay_min, -ms(100));
  // A straggler from before the wrap turns the offset back.
  EXPECT_EQ(insert(5, 0x30), ERROR_SUCCESS);
  EXPECT_EQ(insert(4, 0xFFFFFFF8u), ERROR_SUCCESS);
  run({}, 200);
  EXPECT_TRUE(log.has("Timestamp unwrapping detected"));
  EXPECT_EQ(jb.wraps, 1) << "unwrapped for the straggler, wrapped again for the next";
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4].seq, 4);
  EXPECT_EQ(out[5].seq, 5);
}

TEST_F(vjb_fixture, MinimumDelayHoldsDuePacketsButNeverPastTheMaximumWait) {
  ASSERT_EQ(video_jitter_buffer_set_min_delay(&jb, ms(200)), ERROR_SUCCESS);
  run({{0, 0, 0}, {20, 1, 450}}, 500);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at_ms, 200);
  EXPECT_EQ(out[1].at_ms, 220);
  ASSERT_EQ(video_jitter_buffer_set_min_delay(&jb, qz_dur_from_secs(5)), ERROR_SUCCESS);
  run({{600, 2, 900}}, 2000);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].at_ms, 1600) << "the maximum wait of 1 s ends the hold";
}

TEST_F(vjb_fixture, LipSyncTargetIsAppliedEvenAfterAnExcessiveJump) {
  log_capture log(DEBUG_LEVEL_DEBUG);
  EXPECT_EQ(video_jitter_buffer_set_target(&jb, 1234), ERROR_SUCCESS);
  EXPECT_TRUE(log.has("Discarding target arriving too early (state 1, ts 1234)."));
  run({{0, 0, 900000}}, 20);
  EXPECT_NE(video_jitter_buffer_get_target_offset(&jb), 0);
  // The timestamp due now under the current offset, moved by `jump_ms`.
  auto due_now = [&](int64_t jump_ms) {
    const qz_dur x = clock.now - video_jitter_buffer_get_target_offset(&jb);
    return static_cast<uint32_t>(x * VJB_RTP_CLOCK_HZ / (time_internal_clock_mhz * 1000000) - jump_ms * 90);
  };
  for (int64_t jump_ms : {100, -399, 401, -401, 5000}) {
    const uint32_t ts = due_now(jump_ms);
    ASSERT_EQ(video_jitter_buffer_set_target(&jb, ts), ERROR_SUCCESS);
    EXPECT_EQ(video_jitter_buffer_get_target_offset(&jb), clock.now - vjb_rtp_ticks(ts)) << jump_ms;
    clock.advance(qz_dur_from_secs(4));  // past the limiter's interval
  }
  EXPECT_EQ(log.count("Target timestamp makes excessive jump"), 3);
  // A target just past the wrap while the output is before it stays in the
  // output's epoch.
  jb.last_output_ts = 0xFFFFFF00u;
  ASSERT_EQ(video_jitter_buffer_set_target(&jb, 0x100), ERROR_SUCCESS);
  EXPECT_EQ(video_jitter_buffer_get_target_offset(&jb),
            clock.now - vjb_rtp_ticks(0x100) - vjb_rtp_ticks(int64_t{1} << 32));
  EXPECT_TRUE(log.has("Target timestamp wrap: last output 4294967040 -> new 256"));
}

TEST_F(vjb_fixture, DebugStatsWritesThreeLinesWithinTheBuffer) {
  run({{0, 7, 0}}, 20);
  char text[256];
  ASSERT_EQ(video_jitter_buffer_debug_stats(&jb, text, sizeof text), ERROR_SUCCESS);
  EXPECT_NE(std::string(text).find("size    0 wacko   0 reorder_wait"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("sequence     8 RTP ts 0 wraps 0\n"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("target offset "), std::string::npos) << text;
  char small[10];
  ASSERT_EQ(video_jitter_buffer_debug_stats(&jb, small, sizeof small), ERROR_SUCCESS);
  EXPECT_EQ(strlen(small), 9u);
}

// The real clock and two threads: a blocking reader is woken by inserts and
// by the stop.
TEST(VideoJitterBufferThreads, BlockingReaderGetsEveryPacketThenEndOfFile) {
  alignas(8) static char heap[4896];
  video_jitter_buffer_t jb;
  ASSERT_EQ(video_jitter_buffer_init(&jb, heap, sizeof heap, time_internal_clock), ERROR_SUCCESS);
  jb.first_wait = qz_dur_from_ms(2);
  constexpr int kCount = 50;
  static uint8_t bytes[kCount][12];
  static rtp_packet_t packets[kCount];
  std::vector<uint16_t> got;
  std::thread reader([&] {
    rtp_packet_t *p = nullptr;
    error_code e;
    while ((e = video_jitter_buffer_get_next(&jb, &p, 0, nullptr)) != ERROR_END_OF_FILE)
      if (e == ERROR_SUCCESS) got.push_back(static_cast<uint16_t>(p->data[2] << 8 | p->data[3]));
  });
  for (int i = 0; i < kCount; i++) {
    bytes[i][0] = 0x80;
    bytes[i][3] = static_cast<uint8_t>(i);
    packets[i] = rtp_packet_t{12, bytes[i], static_cast<uint64_t>(time_internal_clock()), 0};
    ASSERT_EQ(video_jitter_buffer_insert(&jb, &packets[i]), ERROR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(video_jitter_buffer_stop(&jb), ERROR_SUCCESS);
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) EXPECT_EQ(got[i], i);
  EXPECT_EQ(video_jitter_buffer_deinit(&jb), ERROR_SUCCESS);
}

}  // namespace
