// Rate control: budgets, the three methods' QP steps, skips and re-encodes.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_rc.h"
#include "tests/support/log_capture.h"

namespace {

struct rc_fixture {
  h264_rc_t rc;
  int32_t qp;
  rc_fixture(bool fixed, int method, int32_t start_qp = 30, bool qzv = false, bool low_motion = false)
      : qp(start_qp) {
    h264_rc_init(&rc, fixed, method, qzv, low_motion, &qp);
  }
  ~rc_fixture() { h264_rc_destroy(&rc); }
  bool pre(int32_t rate, int64_t ms) {
    bool skip = false;
    h264_rc_pre_frame(&rc, rate, qz_dur_from_ms(ms), &skip);
    return skip;
  }
};

TEST(H264EncRc, FrameBudget) {
  struct {
    int32_t rate;
    int64_t ms;
    int32_t bits;
  } cases[] = {
      {1000, 40, 40000}, {1000, 2000, 33000}, {1000, 0, 33000}, {1000, 1000, 1000000},
      {300, 33, 9900},   {20000, 1000, 8000000},  // the cap
      {4000000, 1000, 8000000},                   // the product needs 64 bits
  };
  for (auto &c : cases) {
    rc_fixture f(false, H264_RC_SIMPLE_FRAME);
    f.pre(c.rate, c.ms);
    EXPECT_EQ(f.rc.frame_bits_avail, c.bits) << c.rate << " kbit/s, " << c.ms << " ms";
  }
  // Without a rate nothing is computed.
  rc_fixture f(false, H264_RC_SAM);
  f.rc.frame_bits_avail = 1234;
  f.pre(0, 40);
  EXPECT_EQ(f.rc.frame_bits_avail, 1234);
  EXPECT_EQ(f.rc.sam_bits_avail, 0);
}

TEST(H264EncRc, MethodChoice) {
  struct {
    bool fixed;
    int method;
    bool sam;
  } cases[] = {{true, H264_RC_SAM, false}, {false, H264_RC_SIMPLE_FRAME, false}, {false, H264_RC_SAM, true},
               {false, 1, true}, {false, 7, true}};
  for (auto &c : cases) {
    rc_fixture f(c.fixed, c.method);
    EXPECT_EQ(f.rc.pre_frame != nullptr, c.sam) << c.method;
    EXPECT_NE(f.rc.get_mb_qp, nullptr);
  }
}

TEST(H264EncRc, SamSkipsWhenTheBucketIsFarBelowZero) {
  log_capture log(DEBUG_LEVEL_DEBUG);
  struct {
    int64_t ms;  // at 1000 kbit/s: the frame budget in kbit
    int32_t bucket_before;
    bool skip;
    int32_t qp_after;
  } cases[] = {
      {40, -130000, true, 31},   // -90000 after the refill, threshold -80000
      {50, -140000, false, 30},  // -90000 again, threshold -100000
      {40, -120000, false, 30},  // exactly -80000 is not below it
  };
  for (auto &c : cases) {
    rc_fixture f(false, H264_RC_SAM);
    f.rc.sam_bits_avail = c.bucket_before;
    EXPECT_EQ(f.pre(1000, c.ms), c.skip) << c.bucket_before;
    EXPECT_EQ(f.qp, c.qp_after);
  }
  EXPECT_TRUE(log.has("Skipping frame due to not enough bits left! Avail -90000 (frame_bits_avail 40000)"));
  // The bucket holds at most ten budgets.
  rc_fixture f(false, H264_RC_SAM);
  f.rc.sam_bits_avail = 1000000;
  f.pre(1000, 40);
  EXPECT_EQ(f.rc.sam_bits_avail, 400000);
}

TEST(H264EncRc, SamQpSteps) {
  struct {
    int32_t bucket_after_refill, frame_bits, qp_before, nal_ref_idc;
    bool idr, low_motion;
    int32_t qp_coding, qp_after;
  } cases[] = {
      {25000, 20000, 30, 3, false, false, 30, 29},   // 5000 left: 12 % of the budget
      {24000, 20000, 30, 3, false, false, 30, 30},   // 4000 left: 10 %
      {-20000, 40000, 30, 3, false, false, 30, 31},  // 60000 over: 150 %
      {-20000, 39999, 30, 3, false, false, 30, 30},  // not at least its budget
      {25000, 20000, 18, 3, false, false, 18, 18},   // the floor
      {90000, 20000, 30, 3, true, false, 40, 39},    // an IDR starts at 40
      {90000, 20000, 30, 3, true, true, 48, 47},     // 48 for low motion
      {25000, 20000, 49, 0, false, false, 51, 48},   // disposable: +4 (at most 51), then restored
  };
  for (auto &c : cases) {
    rc_fixture f(false, H264_RC_SAM, c.qp_before, false, c.low_motion);
    f.rc.sam_bits_avail = c.bucket_after_refill - 40000;
    EXPECT_FALSE(f.pre(1000, 40));
    h264_rc_start_of_frame(&f.rc, c.nal_ref_idc, c.idr);
    EXPECT_EQ(f.qp, c.qp_coding);
    EXPECT_EQ(f.rc.get_mb_qp(&f.rc, 5), c.qp_coding);
    h264_rc_end_of_frame(&f.rc, c.frame_bits);
    EXPECT_EQ(f.qp, c.qp_after) << c.bucket_after_refill << " " << c.frame_bits;
  }
}

TEST(H264EncRc, SimpleFrameAndFixedSteps) {
  rc_fixture s(false, H264_RC_SIMPLE_FRAME, 20);
  s.pre(1000, 40);
  h264_rc_start_of_frame(&s.rc, 3, true);
  EXPECT_EQ(s.qp, 40);
  h264_rc_end_of_frame(&s.rc, 10000000);
  EXPECT_EQ(s.qp, 35);  // whatever the IDR's size
  h264_rc_start_of_frame(&s.rc, 3, false);
  h264_rc_end_of_frame(&s.rc, 40001);
  EXPECT_EQ(s.qp, 36);
  h264_rc_end_of_frame(&s.rc, 40000);
  EXPECT_EQ(s.qp, 35);
  s.qp = 1;
  h264_rc_end_of_frame(&s.rc, 0);
  EXPECT_EQ(s.qp, 1);

  rc_fixture f(true, H264_RC_SAM, 49);
  h264_rc_start_of_frame(&f.rc, 0, false);
  EXPECT_EQ(f.qp, 51);
  h264_rc_end_of_frame(&f.rc, 1000);
  EXPECT_EQ(f.qp, 49);
  h264_rc_start_of_frame(&f.rc, 3, false);
  h264_rc_end_of_frame(&f.rc, 1000000);
  EXPECT_EQ(f.qp, 49);
}

TEST(H264EncRc, ReencodeDecisions) {
  log_capture log(DEBUG_LEVEL_INFO);
  struct {
    bool fixed;
    int method;
    int32_t rate, qp, frame_bits, bucket;
    bool idr, low_motion, reencode;
    int32_t qp_after;
  } cases[] = {
      {false, H264_RC_SIMPLE_FRAME, 300, 39, 60000, 0, false, false, true, 44},  // factor 6
      {false, H264_RC_SIMPLE_FRAME, 300, 40, 60000, 0, false, false, false, 40},
      {false, H264_RC_SIMPLE_FRAME, 300, 39, 59999, 0, false, false, false, 39},  // factor 5
      {false, H264_RC_SIMPLE_FRAME, 300, 39, 60000, 0, false, true, false, 39},   // low motion: factor 2
      {true, H264_RC_SAM, 300, 39, 60000, 0, false, false, true, 44},
      {false, H264_RC_SIMPLE_FRAME, 300, 39, 60000, 0, true, false, false, 39},  // never an IDR
      {false, H264_RC_SIMPLE_FRAME, 0, 39, 6000000, 0, false, false, false, 39},  // never without a rate
      // sam at 1000 kbit/s, 40 ms: threshold min(-240000, -160000)
      {false, H264_RC_SAM, 1000, 30, 240001, -40000, false, false, true, 35},
      {false, H264_RC_SAM, 1000, 30, 240000, -40000, false, false, false, 30},
      {false, H264_RC_SAM, 1000, 49, 10000000, -40000, false, false, true, 51},
      {false, H264_RC_SAM, 1000, 51, 10000000, -40000, false, false, false, 51},  // nothing above 50
  };
  for (auto &c : cases) {
    rc_fixture f(c.fixed, c.method, c.qp, false, c.low_motion);
    f.rc.sam_bits_avail = c.bucket;
    f.pre(c.rate, 40);
    f.rc.is_idr = c.idr;
    EXPECT_EQ(h264_rc_reencode_frame(&f.rc, c.frame_bits), c.reencode) << c.rate << " " << c.frame_bits;
    EXPECT_EQ(f.qp, c.qp_after);
  }
  EXPECT_TRUE(log.has("Frame too large, re-encoding (factor is 6 from QP 39).  Frame encoded in: 60000 bits"));
  EXPECT_TRUE(log.has("Frame too large using QP 30, pushing us too far outside of our budget. Frame was 240001, "
                      "but we only have 0 bits avail (result -240001). Threshold of -240000 due to 40000 frame "
                      "bits avail."));
}

TEST(H264EncRc, FecBitsFromAnotherThreadAreAllCharged) {
  for (int method : {H264_RC_SAM, H264_RC_SIMPLE_FRAME}) {
    rc_fixture f(false, method, 30, true);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
      senders.emplace_back([&] {
        for (int i = 0; i < 5000; i++) h264_rc_add_fec_overhead(&f.rc, 2);
      });
    for (auto &t : senders) t.join();
    f.pre(1000, 40);
    h264_rc_start_of_frame(&f.rc, 3, false);
    if (method == H264_RC_SAM)
      EXPECT_EQ(f.rc.sam_bits_avail, 0);  // 40000 refilled, 40000 charged
    else
      EXPECT_EQ(f.rc.frame_bits_avail, 0);
    EXPECT_EQ(f.rc.fec_bits, 0);
  }
}

}  // namespace
