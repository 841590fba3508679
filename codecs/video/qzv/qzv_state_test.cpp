// The sender state on a settable clock: decisions from feedback, healing by
// long- and short-term references, FEC adaptation, the dump text, and a
// property run in which the consistency check (fatal when it fails) stays
// quiet through random pictures, decisions, ranges and feedback.

#include "codecs/video/qzv/qzv_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "tests/support/log_capture.h"

namespace {

qz_time fake_now = 1000000000;
qz_time fake_clock() { return fake_now; }

struct QzvState : testing::Test {
  std::unique_ptr<qzv_state_t> s = std::make_unique<qzv_state_t>();
  log_capture logs{DEBUG_LEVEL_TRACE};
  int64_t number = -1;
  uint16_t seq = 100;
  void start(int ref_frames = 3, bool use_strf = false) {
    fake_now = qz_dur_from_secs(1000);
    qzv_params_t p;
    qzv_default_params(&p);
    p.time_function = fake_clock;
    p.check_lists = true;
    p.num_ref_frames = ref_frames;
    p.use_strf = use_strf;
    ASSERT_EQ(qzv_init(s.get(), &p), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (s->frames) qzv_deinit(s.get());
  }
  qzv_control_t decide() {
    qzv_control_t c{};
    qzv_next_control(s.get(), &c);
    return c;
  }
  // Codes a picture with `c` and sends it in `packets` packets; returns
  // the sequence number of its first packet.
  uint16_t code(qzv_control_t c, int packets = 2) {
    number = c.type == QZV_CONTROL_SEND_IDR ? 0 : number + 1;
    uint32_t cookie = 0;
    qzv_new_frame(s.get(), number, &c, &cookie);
    uint16_t first = seq;
    qzv_add_inflight_frame(s.get(), cookie, first, static_cast<uint16_t>(first + packets - 1));
    seq = static_cast<uint16_t>(seq + packets);
    return first;
  }
  void feedback(bool ack, uint16_t at) {
    qzv_feedback_t f{ack, at};
    qzv_handle_rtcp_quorvane(s.get(), &f);
  }
  // An acknowledged IDR, as every test needs one.
  void healthy_start() {
    EXPECT_EQ(decide().type, QZV_CONTROL_SEND_IDR);
    feedback(true, static_cast<uint16_t>(code({QZV_CONTROL_SEND_IDR, 0}, 5) + 3));
  }
};

TEST_F(QzvState, FirstDecisionIsAnIdrThenItWaitsForItsFeedback) {
  start();
  qzv_control_t c = decide();
  EXPECT_EQ(c.type, QZV_CONTROL_SEND_IDR);
  EXPECT_TRUE(logs.has("QZV: Sending IDR frame because no IDR frame has been sent yet."));
  code(c);
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);
  EXPECT_TRUE(logs.has("QZV: Waiting for feedback on IDR frame."));
}

TEST_F(QzvState, AckInsideTheIdrMakesItGoodAndTheNextDecisionSendsLtrf1) {
  start();
  uint16_t idr = code(decide(), 5);
  code(decide());  // none, while waiting
  feedback(true, static_cast<uint16_t>(idr + 4));
  EXPECT_TRUE(s->idr_ok);
  EXPECT_EQ(s->good_ltrf, 0);
  EXPECT_TRUE(logs.has("QZV: New good LTRF 0 (IDR)."));
  qzv_control_t c = decide();
  EXPECT_EQ(c.type, QZV_CONTROL_SEND_LTRF);
  EXPECT_EQ(c.arg, 1u);
  // The LTRF send acknowledged makes slot 1 the good one.
  uint16_t send = code(c);
  feedback(true, send);
  EXPECT_EQ(s->good_ltrf, 1);
  EXPECT_TRUE(logs.has("QZV: New good LTRF 1 (sent in frame 2)."));
}

// Decisions that meet pictures the state cannot apply them to (nothing but
// the IDR before a send-LTRF, a short-term reference before picture 0, an
// emptied slot) leave the picture coded as a plain successor.
TEST_F(QzvState, DecisionsThatCannotApplyLeaveAPlainPicture) {
  start();
  uint16_t idr = code(decide(), 5);
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);  // its picture is not coded yet
  feedback(true, idr);
  qzv_control_t c = decide();
  ASSERT_EQ(c.type, QZV_CONTROL_SEND_LTRF);
  code(c);  // picture 1 would mark the IDR, which holds slot 0
  EXPECT_TRUE(logs.has("QZV: Previous frame in send LTRF has already been NACKed and discarded."));
  EXPECT_FALSE(s->osl);
  code({QZV_CONTROL_REFER_STRF, 5});
  EXPECT_TRUE(logs.has("QZV: No STRF 5 frames before frame 2."));
  code({QZV_CONTROL_REFER_LTRF, 1});
  EXPECT_TRUE(logs.has("QZV: No LTRF 1 to refer to."));
  EXPECT_EQ(s->newest, 3);
}

TEST_F(QzvState, NackedChainIsHealedByTheGoodLtrf) {
  start();
  healthy_start();
  std::vector<uint16_t> sent;
  for (int i = 0; i < 5; i++) sent.push_back(code({QZV_CONTROL_NONE, 0}));
  feedback(false, sent[1]);  // pictures 2 to 5 all predict from it
  EXPECT_EQ(s->max_nack, 5);
  EXPECT_EQ(dlist_size(&s->inflight), 1u);
  qzv_control_t c = decide();
  EXPECT_EQ(c.type, QZV_CONTROL_REFER_LTRF);
  EXPECT_EQ(c.arg, 0u);
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);
  EXPECT_TRUE(logs.has("QZV: Waiting for encoder to produce reference to LTRF 0."));
  uint16_t heal = code(c);
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);
  EXPECT_TRUE(logs.has("QZV: Waiting for feedback on reference to LTRF 0."));
  feedback(true, heal);
  EXPECT_TRUE(logs.has("QZV: Stream fixed by reference to LTRF 0."));
  EXPECT_FALSE(s->orl);
}

TEST_F(QzvState, AcknowledgedRecentPictureHealsAsStrfBeforeAnLtrf) {
  struct row {
    int ref_frames;
    uint32_t type;
    uint32_t arg;
  } rows[] = {{5, QZV_CONTROL_REFER_STRF, 2}, {3, QZV_CONTROL_REFER_LTRF, 0}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.ref_frames);
    if (s->frames) qzv_deinit(s.get());
    start(r.ref_frames, true);
    number = -1;
    healthy_start();
    std::vector<uint16_t> sent;
    for (int i = 0; i < 4; i++) sent.push_back(code({QZV_CONTROL_NONE, 0}));
    feedback(true, sent[2]);   // pictures 1 to 3
    feedback(false, sent[3]);  // picture 4
    qzv_control_t c = decide();
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(c.arg, r.arg);
  }
  EXPECT_TRUE(logs.has("QZV: Sending next frame referring to STRF 2 frames ago."));
}

// A healing picture lost whole gets no feedback of its own; a NACK of a
// later picture makes the sender heal again at once.
TEST_F(QzvState, LostStrfHealingPictureIsHealedAgainOnALaterNack) {
  start(5, true);
  healthy_start();
  std::vector<uint16_t> sent;
  for (int i = 0; i < 4; i++) sent.push_back(code({QZV_CONTROL_NONE, 0}));
  feedback(true, sent[2]);
  feedback(false, sent[3]);
  qzv_control_t c = decide();
  ASSERT_EQ(c.type, QZV_CONTROL_REFER_STRF);
  code(c);  // lost
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);
  EXPECT_TRUE(logs.has("QZV: Waiting for feedback on reference to STRF."));
  feedback(false, code({QZV_CONTROL_NONE, 0}));
  c = decide();
  EXPECT_EQ(c.type, QZV_CONTROL_REFER_LTRF);
  EXPECT_EQ(c.arg, 0u);
  EXPECT_TRUE(logs.has("QZV: Highest NACK exceeds reference to STRF, healing again."));
  EXPECT_TRUE(s->orl);
  EXPECT_FALSE(s->ors);
  EXPECT_EQ(s->strf_refer, nullptr);
}

TEST_F(QzvState, StrayNacksBeyondTheLimitBringAnIdr) {
  start();
  code(decide());
  for (int i = 0; i < 60; i++) feedback(false, 9000);
  EXPECT_EQ(decide().type, QZV_CONTROL_NONE);
  feedback(false, 9001);
  EXPECT_EQ(decide().type, QZV_CONTROL_SEND_IDR);
  EXPECT_TRUE(logs.has("QZV: Sending IDR frame because 61 NACKs received without matching outstanding frames."));
}

TEST_F(QzvState, FecRisesOnLowAckShareAndFallsAfterTheHold) {
  start();
  qzv_set_fixed_fec(s.get(), 1);
  qzv_set_fixed_fec(s.get(), QZV_FEC_ADAPTIVE);
  healthy_start();
  uint16_t last = 0;
  for (int i = 0; i < 45; i++) last = code({QZV_CONTROL_NONE, 0});
  feedback(true, last);  // the level moves only once a picture after the IDR is acknowledged
  uint32_t level = 0;
  qzv_next_fec(s.get(), &level);
  EXPECT_EQ(level, 1u);
  // 70 % acknowledged over 40 pictures, at the next decision time.
  s->acks = 28;
  s->nacks = 12;
  fake_now += qz_dur_from_secs(3);
  code({QZV_CONTROL_NONE, 0});
  qzv_next_fec(s.get(), &level);
  EXPECT_EQ(level, 2u);
  EXPECT_TRUE(logs.has("QZV: Increasing FEC to 2."));

  // A loss report bounds the level at 1; 90 % lowers it only once 6 s
  // passed since the last change.
  qzv_loss_report_t report{true, {3, 1, 0, 0, 0, 0, 0, 0}};
  qzv_handle_rtcp_quorvane_rr(s.get(), &report);
  struct step {
    qz_dur advance;
    uint32_t level;
  } steps[] = {{qz_dur_from_secs(3), 2}, {qz_dur_from_secs(3), 1}};
  for (auto &st : steps) {
    s->acks = 36;
    s->nacks = 4;
    fake_now += st.advance;
    code({QZV_CONTROL_NONE, 0});
    qzv_next_fec(s.get(), &level);
    EXPECT_EQ(level, st.level);
  }
  EXPECT_TRUE(logs.has("QZV: Decreasing FEC to 1."));
}

TEST_F(QzvState, LossReportBoundDecaysEveryNineSeconds) {
  start();
  healthy_start();
  qzv_loss_report_t report{true, {5, 0, 2, 1, 0, 0, 0, 0}};
  qzv_handle_rtcp_quorvane_rr(s.get(), &report);
  EXPECT_EQ(s->fec_bound, 3);
  for (int expected : {2, 1, 0, 0}) {
    fake_now += qz_dur_from_secs(9);
    code({QZV_CONTROL_NONE, 0});
    EXPECT_EQ(s->fec_bound, expected);
  }
  qzv_stats_t stats;
  qzv_get_stats(s.get(), &stats);
  EXPECT_EQ(stats.loss_totals[0], 5u);
  EXPECT_EQ(stats.loss_totals[2], 2u);
}

TEST_F(QzvState, FixedFecWarnsAboveTheMaximumAndKeepsToWhatThePrefixCarries) {
  start();
  struct row {
    uint32_t asked;
    uint32_t level;
    bool warns;
  } rows[] = {{3, 3, false}, {6, 6, true}, {15, 15, true}, {16, 15, true}, {92, 15, true}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.asked);
    logs.take();
    qzv_set_fixed_fec(s.get(), r.asked);
    uint32_t level = 0;
    qzv_next_fec(s.get(), &level);
    EXPECT_EQ(level, r.level);
    EXPECT_EQ(logs.has("QZV: Fixed FEC value " + std::to_string(r.asked) + " greater than configured maximum 4?"),
              r.warns);
    EXPECT_TRUE(s->fec_fixed);
  }
  qzv_set_fixed_fec(s.get(), QZV_FEC_ADAPTIVE);
  EXPECT_FALSE(s->fec_fixed);
}

TEST_F(QzvState, DumpListsPicturesAndReferences) {
  start();
  healthy_start();
  code(decide());  // none: the decision before it was the IDR
  code({QZV_CONTROL_NONE, 0});
  char buffer[1024];
  strbuf text;
  strbuf_init(&text, buffer, sizeof buffer);
  qzv_dump_state(s.get(), &text);
  EXPECT_STREQ(buffer,
               "\nQZV:  ACK 0  NACK -1\n"
               "  IDR 1  OSL 0  ORL 0  ORS 0  GLI 0\n"
               "  Unsent:\n"
               "  Sent:    { 1 00000 }  { 2 00000 }\n"
               "  Acked:   { 0 11000 }\n"
               "  LTRF:    { 0 11000 }  { empty }\n"
               "  STRF:  ");
}

// Random pictures, decisions (applied late, cancelled or ignored the way
// an encoder running ahead does), sent ranges across the sequence wrap,
// and ACKs, NACKs and loss reports that match, repeat or match nothing.
TEST(QzvStateProperty, ConsistencyHoldsThroughRandomTraffic) {
  for (unsigned seed = 1; seed <= 24; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    fake_now = qz_dur_from_secs(5000);
    auto s = std::make_unique<qzv_state_t>();
    qzv_params_t p;
    qzv_default_params(&p);
    p.time_function = fake_clock;
    p.check_lists = true;
    p.use_strf = seed % 2;
    p.num_ref_frames = 3 + static_cast<int>(seed % 3);
    p.num_frames = seed == 3 ? 8 : 120;  // a small pool overflows
    ASSERT_EQ(qzv_init(s.get(), &p), ERROR_SUCCESS);
    std::deque<qzv_control_t> decisions;
    std::deque<std::pair<uint32_t, int>> coded;  // cookie, packets
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    int64_t number = 0;
    uint16_t seq = static_cast<uint16_t>(65000 + seed * 50);
    for (int step = 0; step < 30000; step++) {
      fake_now += qz_dur_from_ms(static_cast<int64_t>(rng() % 40));
      switch (rng() % 10) {
        case 0:
        case 1: {
          qzv_control_t c{};
          qzv_next_control(s.get(), &c);
          if (rng() % 8 == 0) qzv_cancel_frame(s.get(), &c);
          else decisions.push_back(c);
          break;
        }
        case 2:
        case 3: {
          qzv_control_t c{};
          if (!decisions.empty() && rng() % 4) {
            // Usually the oldest waiting decision; sometimes the newest,
            // the ones before it never applied.
            if (rng() % 3 == 0) {
              c = decisions.back();
              decisions.clear();
            } else {
              c = decisions.front();
              decisions.pop_front();
            }
          }
          number = c.type == QZV_CONTROL_SEND_IDR ? 0 : number + 1;
          uint32_t cookie = 0;
          qzv_new_frame(s.get(), number, &c, &cookie);
          coded.push_back({cookie, 1 + static_cast<int>(rng() % (rng() % 20 == 0 ? 1000 : 6))});
          break;
        }
        case 4:
        case 5: {
          if (coded.empty()) break;
          size_t pick = rng() % 5 == 0 ? rng() % coded.size() : 0;
          auto [cookie, packets] = coded[pick];
          coded.erase(coded.begin() + static_cast<long>(pick));
          if (rng() % 10 == 0) seq = static_cast<uint16_t>(seq + rng() % 5);  // packets of nothing between
          uint16_t last = static_cast<uint16_t>(seq + packets - 1);
          qzv_add_inflight_frame(s.get(), cookie, seq, last);
          ranges.push_back({seq, last});
          seq = static_cast<uint16_t>(last + 1);
          break;
        }
        case 6:
        case 7:
        case 8: {
          uint16_t at;
          if (!ranges.empty() && rng() % 6) {
            auto &r = ranges[ranges.size() - 1 - rng() % std::min<size_t>(ranges.size(), 40)];
            at = static_cast<uint16_t>(r.first + rng() % (static_cast<uint16_t>(r.second - r.first) + 1u));
          } else {
            at = static_cast<uint16_t>(rng());
          }
          qzv_feedback_t f{rng() % 3 != 0, at};
          qzv_handle_rtcp_quorvane(s.get(), &f);
          if (rng() % 4 == 0) qzv_handle_rtcp_quorvane(s.get(), &f);  // repeated
          break;
        }
        default: {
          qzv_loss_report_t r{rng() % 4 != 0, {}};
          for (auto &c : r.counters) c = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
          qzv_handle_rtcp_quorvane_rr(s.get(), &r);
          if (rng() % 50 == 0) qzv_force_idr_frame(s.get(), rng() % 2);
          if (rng() % 80 == 0) qzv_set_fixed_fec(s.get(), rng() % 3 ? rng() % 40 : QZV_FEC_ADAPTIVE);
          break;
        }
      }
      if (decisions.size() > 4) decisions.pop_front();
      if (coded.size() > 20) coded.pop_front();
    }
    uint32_t level = 0;
    qzv_next_fec(s.get(), &level);
    EXPECT_LE(level, QZV_FEC_LEVEL_MAX);
    qzv_stats_t stats;
    qzv_get_stats(s.get(), &stats);
    EXPECT_GT(stats.frames_coded, 0);
    EXPECT_GT(stats.frames_acked, 0);
    EXPECT_GT(stats.frames_nacked, 0);
    EXPECT_GT(stats.ltrf_sends + stats.ltrf_refs + stats.strf_refs, 0);
    qzv_deinit(s.get());
  }
}

}  // namespace
