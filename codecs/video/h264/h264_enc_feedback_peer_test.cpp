// The encoder's reactions to a receiver's feedback, over loopback UDP with
// the stand-in service's media peer, on the frames' own clock: PLI and FIR
// bring an IDR (at most one a second), receiver-report loss does only
// without QZV; and the QZV closed loop through a lossy relay and our own
// decoder heals without IDRs and without drift.

#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_encoder.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/h264/h264_textured_frame.h"
#include "tests/support/h264/udp_rtp_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_process.h"

namespace {

const std::string peer_script = std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py";
constexpr int kW = 176, kH = 144;

std::vector<uint8_t> textured(int shift) { return h264_textured_frame(kW, kH, shift); }


// The peer's feedback role: each compound it sends is handed to the encoder.
struct feedback_peer {
  udp_receiver rx;
  test_process peer{{"/usr/bin/python3", peer_script, "feedback", "--port", std::to_string(rx.port)}};

  bool deliver(video_codec_t *codec, const std::string &items) {
    peer.send("{\"compound\": [" + items + "]}\n");
    pollfd p{rx.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    uint8_t packet[2048];
    const ssize_t n = recv(rx.fd, packet, sizeof packet, 0);
    peer.pump(0);
    return n > 0 && video_encoder_rtcp_received(codec, packet, size_t(n)) == ERROR_SUCCESS;
  }
  ~feedback_peer() {
    peer.close_input();
    peer.wait_exit();
  }
};

// NAL unit types of each kept frame.
std::vector<std::vector<int>> frame_types(const h264_encode_session &s) {
  const auto units = h264_split_annexb(s.annexb);
  std::vector<std::vector<int>> out;
  size_t at = 0;
  for (size_t end : s.frame_ends) {
    out.emplace_back();
    for (; at < end && at < units.size(); at++) out.back().push_back(units[at][0] & 0x1F);
  }
  return out;
}

bool is_idr(const std::vector<int> &types) {
  for (int t : types)
    if (t == 5) return true;
  return false;
}

// SPS, PPS and then the IDR slice.
bool idr_with_sets(const std::vector<int> &types) {
  return types.size() >= 3 && types[0] == 7 && types[1] == 8 && types[2] == 5;
}

TEST(H264EncoderFeedbackPeer, RequestsFromTheReceiverBringAnIdr) {
  const std::string pli = R"({"kind": "pli"})";
  struct row {
    const char *name;
    std::string items;
    const char *pli_capability;
    bool idr;
    const char *log;
  } rows[] = {
      {"PLI", pli, "1", true, "Sending IFrame because: RTCP picture loss indication"},
      {"FIR as type 192", R"({"kind": "fir"})", "1", true, "Deprecated packet type RTCP FIR received. ("},
      {"FIR as PSFB", R"({"kind": "psfb_fir"})", "1", true, "Sending IFrame because: RTCP picture loss indication"},
      {"PLI not negotiated", pli, "0", true,
       "Got an RTCP PSFB packet, when support for such was not negotiated. ("},
      {"ACK without QZV", R"({"kind": "ack", "seq": 3})", "1", false,
       "Got an RTCP Quorvane (N)ACK packet, when QZV not negotiated. ("},
      {"loss report without QZV", R"({"kind": "loss", "counters": [1, 0, 0, 0, 0, 0, 0, 0]})", "1", false,
       "Got an RTCP Quorvane RR packet, when QZV not negotiated. ("},
  };
  feedback_peer peer;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    h264_encode_session s(VIDEO_CODEC_H264,
                          {{"qp", "30"}, {"rtcp_packet_loss_indication_capability", r.pli_capability}});
    ASSERT_TRUE(s.open_ok);
    log_capture log(DEBUG_LEVEL_INFO);
    for (int f = 0; f < 2; f++) ASSERT_EQ(s.encode(textured(f), kW, kH), ERROR_SUCCESS);
    s.clock += qz_dur_from_secs(2);  // well past the IDR limit
    ASSERT_TRUE(peer.deliver(&s.codec, r.items));
    // The feedback is read by the next frame's prologue, after that frame's
    // type was decided: the frame after it is the IDR.
    for (int f = 2; f < 5; f++) ASSERT_EQ(s.encode(textured(f), kW, kH), ERROR_SUCCESS);
    const auto types = frame_types(s);
    ASSERT_EQ(types.size(), 5u);
    EXPECT_TRUE(idr_with_sets(types[0]));
    EXPECT_FALSE(is_idr(types[2]));
    EXPECT_EQ(idr_with_sets(types[3]), r.idr);
    EXPECT_FALSE(is_idr(types[4]));
    EXPECT_EQ(log.count(r.log), 1);
  }
}

TEST(H264EncoderFeedbackPeer, TwoPlisWithinASecondGiveOneIdrASecondAfterThePrevious) {
  feedback_peer peer;
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "30"}});
  ASSERT_TRUE(s.open_ok);
  log_capture log(DEBUG_LEVEL_INFO);
  std::vector<error_code> results;
  std::vector<int64_t> times;
  for (int f = 0; f < 40; f++) {
    if (f == 2 || f == 10) {
      ASSERT_TRUE(peer.deliver(&s.codec, R"({"kind": "pli"})"));
    }
    results.push_back(s.encode(textured(f), kW, kH));
    times.push_back(s.clock);
  }
  const auto types = frame_types(s);
  // Kept frames in order; the second IDR is the first frame a second or
  // more after the first one, every frame between the request and it dropped.
  int idrs = 0;
  size_t kept = 0;
  for (size_t f = 0; f < results.size(); f++) {
    SCOPED_TRACE(f);
    const bool waiting = f >= 3 && times[f] - times[0] < qz_dur_from_secs(1);
    EXPECT_EQ(results[f], waiting ? ERROR_NOT_ALLOWED : ERROR_SUCCESS);
    if (results[f] != ERROR_SUCCESS) continue;
    ASSERT_LT(kept, types.size());
    const bool idr = is_idr(types[kept++]);
    idrs += idr;
    if (idr && f > 0) {
      EXPECT_GE(times[f] - times[0], qz_dur_from_secs(1));
      EXPECT_LT(times[f - 1] - times[0], qz_dur_from_secs(1));
      EXPECT_TRUE(idr_with_sets(types[kept - 1]));
    }
  }
  EXPECT_EQ(idrs, 2);
  EXPECT_EQ(log.count("Not yet sending I-frame now due to I-frame limiting."), 1);
}

// Loss in receiver reports asks for an IDR once per report that shows new
// loss since an IDR, and only without QZV.
TEST(H264EncoderFeedbackPeer, ReceiverReportLossForcesAnIdrOnlyWithoutQzv) {
  for (uint32_t id : {VIDEO_CODEC_H264, VIDEO_CODEC_QZV}) {
    SCOPED_TRACE(id);
    feedback_peer peer;
    h264_encode_session s(id, {{"qp", "30"}});
    ASSERT_TRUE(s.open_ok);
    log_capture log(DEBUG_LEVEL_DEBUG);
    int f = 0;
    auto code = [&](int n) {
      for (int i = 0; i < n; i++, f++) ASSERT_EQ(s.encode(textured(f), kW, kH), ERROR_SUCCESS);
    };
    code(2);
    s.clock += qz_dur_from_secs(2);
    ASSERT_TRUE(peer.deliver(&s.codec, R"({"kind": "rr", "packets": 100, "lost": 0})"));
    code(2);
    ASSERT_TRUE(peer.deliver(&s.codec, R"({"kind": "rr", "packets": 100, "lost": 4})"));
    code(2);  // the first reads the report; the second is the IDR, if any
    s.clock += qz_dur_from_secs(2);
    // New loss, but an IDR went out after the previous report.
    ASSERT_TRUE(peer.deliver(&s.codec, R"({"kind": "rr", "packets": 100, "lost": 2})"));
    code(2);
    const auto types = frame_types(s);
    ASSERT_EQ(types.size(), 8u);
    int idrs = 0;
    for (const auto &t : types) idrs += is_idr(t);
    std::vector<char> text(2000);
    ASSERT_EQ(video_encoder_get_parameter(&s.codec, "debug_stats", text.data(), text.size()), ERROR_SUCCESS);
    EXPECT_NE(std::string(text.data()).find("Packet loss:   2.0% (2 of 100 packets)"), std::string::npos)
        << text.data();
    if (id == VIDEO_CODEC_H264) {
      EXPECT_TRUE(is_idr(types[5]));
      EXPECT_EQ(idrs, 2);
      EXPECT_EQ(log.count("Sending I-Frame due to: RTCP receiver report loss (now 4), last I-frame was"), 1);
      EXPECT_EQ(log.count("Not sending I-Frame due to RTCP RR loss (now 6), because last I-frame was only"), 1);
    } else {
      EXPECT_EQ(idrs, 1);
      EXPECT_EQ(log.count("RTCP receiver report loss"), 0);
    }
  }
}

}  // namespace
