// The encoder's RTCP queue and what it does with hostile or odd input, the
// 30-second statistics line on a test clock, "debug_stats" and the motion
// debug picture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rtcp/rtcp.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/h264/h264_textured_frame.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

constexpr int kW = 176, kH = 144;

std::vector<uint8_t> textured(int shift) { return h264_textured_frame(kW, kH, shift); }

std::vector<uint8_t> rr_packet(uint32_t highest, int32_t lost) {
  rtcp_rr_t rr{};
  rr.ssrc = 1;
  rr.report_count = 1;
  rr.report_blocks[0].ssrc = 2;
  rr.report_blocks[0].extended_highest_sequence = highest;
  rr.report_blocks[0].cumulative_lost = lost;
  std::vector<uint8_t> out(256);
  rtcp_builder_t b{out.data(), out.size(), 0};
  EXPECT_EQ(rtcp_packet_add_rr(&b, &rr), ERROR_SUCCESS);
  out.resize(size_t(b.length));
  return out;
}

std::string debug_stats(video_codec_t *codec) {
  std::vector<char> text(2000);
  EXPECT_EQ(video_encoder_get_parameter(codec, "debug_stats", text.data(), text.size()), ERROR_SUCCESS);
  return text.data();
}

bool is_idr_frame(const h264_encode_session &s, size_t frame) {
  return s.units[frame ? s.frame_ends[frame - 1] : 0].flags & LUMP_FLAG_KEY;
}

// Sizes and states refused or dropped with their logs; parse errors end
// only the compound they are in; a full queue drops its oldest entry.
TEST(H264EncoderRtcp, QueueAndParseFailures) {
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "30"}});
  ASSERT_TRUE(s.open_ok);
  const std::vector<uint8_t> frame = textured(0);
  ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
  std::vector<uint8_t> big(257);
  EXPECT_EQ(video_encoder_rtcp_received(&s.codec, big.data(), 257), ERROR_OUT_OF_MEMORY);

  video_codec_t fresh{};
  ASSERT_EQ(video_encoder_create(&fresh, VIDEO_CODEC_H264), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_rtcp_received(&fresh, big.data(), 16), ERROR_INVALID_ARGUMENT);
  std::vector<char> text(1999);
  EXPECT_EQ(video_encoder_get_parameter(&fresh, "debug_stats", text.data(), 2000), ERROR_INVALID_ARGUMENT);
  video_encoder_destroy(&fresh);
  EXPECT_EQ(video_encoder_get_parameter(&s.codec, "debug_stats", text.data(), text.size()), ERROR_OUT_OF_MEMORY);

  log_capture log(DEBUG_LEVEL_WARNING);
  // A receiver report claiming more blocks than it holds, then a PLI in
  // the same compound: the PLI is never read. A truncated header alone.
  std::vector<uint8_t> lying = rr_packet(100, 0);
  lying[0] = static_cast<uint8_t>(0x80 | 3);
  const uint8_t pli[] = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  lying.insert(lying.end(), pli, pli + sizeof pli);
  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, lying.data(), lying.size()), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, pli, 3), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, pli, 0), ERROR_SUCCESS);
  s.clock += qz_dur_from_secs(2);
  ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
  ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
  EXPECT_FALSE(is_idr_frame(s, 2));
  EXPECT_EQ(log.count("Error processing RTCP: 13 ("), 1);  // the second within 2 s is suppressed
  EXPECT_NE(debug_stats(&s.codec).find("Packet loss: no RTCP RR received yet"), std::string::npos);

  // 33 entries: the oldest (the PLI) is dropped with one log line.
  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, pli, sizeof pli), ERROR_SUCCESS);
  const std::vector<uint8_t> rr = rr_packet(100, 0);
  for (int i = 0; i < 32; i++) ASSERT_EQ(video_encoder_rtcp_received(&s.codec, rr.data(), rr.size()), ERROR_SUCCESS);
  EXPECT_EQ(log.count("RTCP list overflow; discarding oldest element (list size 32)"), 1);
  ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
  ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
  EXPECT_FALSE(is_idr_frame(s, 4));
  EXPECT_NE(debug_stats(&s.codec).find("Packet loss:   0.0% (0 of 0 packets)"), std::string::npos);
}

// Loss figures come from the changes between two reports; counters that
// fall (a new sender) give no change rather than negative loss.
TEST(H264EncoderRtcp, ReceiverReportDeltas) {
  h264_encode_session s(VIDEO_CODEC_QZV, {{"qp", "30"}});
  ASSERT_TRUE(s.open_ok);
  const std::vector<uint8_t> frame = textured(0);
  struct step {
    uint32_t highest;
    int32_t lost;
    const char *line;
  } steps[] = {
      {1000, 10, "Packet loss:   0.0% (0 of 0 packets)"},
      {1200, 15, "Packet loss:   2.5% (5 of 200 packets)"},
      {300, 1, "Packet loss:   0.0% (0 of 0 packets)"},  // both fell
      {400, 0, "Packet loss:   0.0% (0 of 0 packets)"},  // the loss fell
      {500, 4, "Packet loss:   4.0% (4 of 100 packets)"},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(st.line);
    const std::vector<uint8_t> rr = rr_packet(st.highest, st.lost);
    ASSERT_EQ(video_encoder_rtcp_received(&s.codec, rr.data(), rr.size()), ERROR_SUCCESS);
    ASSERT_EQ(s.encode(frame, kW, kH), ERROR_SUCCESS);
    const std::string text = debug_stats(&s.codec);
    EXPECT_NE(text.find(st.line), std::string::npos) << text;
  }
  const std::string text = debug_stats(&s.codec);
  EXPECT_EQ(text.rfind("QZV encoder. Threads: 0  Level: 11 MaxFSinMB: 3600 RTCP-PLI: yes MBRate: 108000", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nFEC: 0 (max 4])\n"), std::string::npos) << text;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) EXPECT_LE(end - at, 79u);
}

// The line is logged by the first kept frame more than 30 s after the
// previous report, with the QZV loss histogram as changes since then.
TEST(H264EncoderRtcp, StatisticsLineEveryThirtySeconds) {
  internal_test_clock clock;
  h264_encode_session s(VIDEO_CODEC_QZV, {{"qp", "30"}});
  ASSERT_TRUE(s.open_ok);
  log_capture log(DEBUG_LEVEL_INFO);
  const std::vector<uint8_t> frame = textured(0);
  const uint8_t loss[] = {0x80, 61, 0, 3, 0, 0, 0, 0, 5, 1, 0, 0, 2, 0, 0, 0};
  auto code = [&](qz_dur step) {
    clock.advance(step);
    s.clock += step;
    return s.encode(frame, kW, kH);
  };
  ASSERT_EQ(code(qz_dur_from_ms(33)), ERROR_SUCCESS);  // starts the period
  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, loss, sizeof loss), ERROR_SUCCESS);
  for (int i = 0; i < 3; i++) ASSERT_EQ(code(qz_dur_from_ms(33)), ERROR_SUCCESS);
  ASSERT_EQ(code(qz_dur_from_secs(29)), ERROR_SUCCESS);
  EXPECT_EQ(log.count("Frames{"), 0);
  ASSERT_EQ(code(qz_dur_from_secs(2)), ERROR_SUCCESS);
  auto lines = log.take();
  std::vector<std::string> stats;
  for (const auto &l : lines)
    if (l.find("Frames{") != std::string::npos) stats.push_back(l);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].rfind("Frames{I=1,P=5,Drops=0} RC{Drops=0} QZV{Ack=0,Nack=0,Fec=0,Rtt=", 0), 0u) << stats[0];
  EXPECT_NE(stats[0].find(",Loss=5-1-0-0-2-0-0-0}"), std::string::npos) << stats[0];

  ASSERT_EQ(video_encoder_rtcp_received(&s.codec, loss, sizeof loss), ERROR_SUCCESS);
  ASSERT_EQ(code(qz_dur_from_secs(31)), ERROR_SUCCESS);  // handles the report, then logs
  stats.clear();
  for (const auto &l : log.take())
    if (l.find("Frames{") != std::string::npos) stats.push_back(l);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].rfind("Frames{I=0,P=1,Drops=0}", 0), 0u) << stats[0];
  EXPECT_NE(stats[0].find(",Loss=5-1-0-0-2-0-0-0}"), std::string::npos) << stats[0];
}

struct debug_pictures {
  std::vector<std::vector<uint8_t>> luma;
  bool chroma_grey = true;
  static inline debug_pictures *current;
  // The encoder hands its cb_user (the session's); the pictures go here.
  static void take(image_t *image, void *) {
    debug_pictures *self = current;
    std::vector<uint8_t> y;
    for (int r = 0; r < image->height; r++)
      y.insert(y.end(), image->plane[0] + r * image->pitch[0], image->plane[0] + r * image->pitch[0] + image->width);
    self->luma.push_back(y);
    for (int p = 1; p < 3; p++)
      for (int r = 0; r < image->height / 2; r++)
        for (int x = 0; x < image->width / 2; x++)
          self->chroma_grey = self->chroma_grey && image->plane[p][r * image->pitch[p] + x] == 128;
  }
};

// Still content gives white blocks and a pan by whole samples grey ones;
// every block is one value of the three and chroma is grey.
TEST(H264EncoderRtcp, DebugPictureShowsMotionKinds) {
  for (int speed : {0, 4}) {
    SCOPED_TRACE(speed);
    debug_pictures got;
    debug_pictures::current = &got;
    h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "24"}});
    ASSERT_TRUE(s.open_ok);
    h264_encoder_context(&s.codec)->config.sad_image_callback = debug_pictures::take;
    for (int f = 0; f < 4; f++) ASSERT_EQ(s.encode(textured(f * speed), kW, kH), ERROR_SUCCESS);
    ASSERT_EQ(got.luma.size(), 4u);
    EXPECT_TRUE(got.chroma_grey);
    int counts[256] = {};
    for (size_t f = 0; f < got.luma.size(); f++)
      for (int my = 0; my < kH / 16; my++)
        for (int mx = 0; mx < kW / 16; mx++) {
          const uint8_t v = got.luma[f][size_t(my * 16) * kW + size_t(mx * 16)];
          bool uniform = true;
          for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) uniform = uniform && got.luma[f][size_t(my * 16 + y) * kW + size_t(mx * 16 + x)] == v;
          EXPECT_TRUE(uniform);
          EXPECT_TRUE(v == 255 || v == 128 || v == 0) << int(v);
          if (f > 0) counts[v]++;
        }
    const int blocks = 3 * (kW / 16) * (kH / 16);
    if (speed == 0) EXPECT_EQ(counts[255], blocks);
    else EXPECT_GT(counts[128], blocks * 3 / 4) << counts[255] << " white, " << counts[0] << " black";
  }
  debug_pictures::current = nullptr;
}

}  // namespace
