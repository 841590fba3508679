// The encoder's reactions to a receiver's feedback, over loopback UDP with
// the stand-in service's media peer, on the frames' own clock: PLI and FIR
// bring an IDR (at most one a second), receiver-report loss does only
// without QZV; and the QZV closed loop through a lossy relay and our own
// decoder heals without IDRs and without drift.

#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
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


sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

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

// Encoder "qzv", its packetiser, the peer relaying with seeded loss, the
// "qzv" decoder, and the decoder's ACKs, NACKs and loss reports straight
// back into the encoder; one frame at a time on the test clock.
struct closed_loop {
  internal_test_clock clock;
  video_codec_t enc{}, dec{};
  std::vector<uint8_t> enc_ring = std::vector<uint8_t>(1 << 22), dec_ring = std::vector<uint8_t>(1 << 22);
  std::vector<lump_t> enc_lumps = std::vector<lump_t>(4096), dec_lumps = std::vector<lump_t>(4096);
  lump_stream_t enc_stream{}, dec_stream{};
  image_pool_t pool{};
  std::vector<uint8_t> pool_memory = std::vector<uint8_t>(1 << 20);
  udp_receiver from_encoder_side, to_decoder;
  std::unique_ptr<test_process> relay;
  uint64_t announced = 0, next_to_send = 1, dec_consumed = 0;
  uint16_t seq = 65000;
  int sent = 0;
  // By frame_num: the depacketiser gives pictures rebuilt by FEC the
  // timestamp of the packet that completed their group, not their own.
  std::map<int32_t, std::vector<uint8_t>> recon;
  int idr_frames = 0, checked = 0, mismatched = 0, bad = 0;
  bool ok = false;

  static std::vector<uint8_t> luma_of(const image_t *im) {
    std::vector<uint8_t> y;
    for (int r = 0; r < im->height; r++)
      y.insert(y.end(), im->plane[0] + r * im->pitch[0], im->plane[0] + r * im->pitch[0] + im->width);
    for (int p = 1; p < 3; p++)
      for (int r = 0; r < im->height / 2; r++)
        y.insert(y.end(), im->plane[p] + r * im->pitch[p], im->plane[p] + r * im->pitch[p] + im->width / 2);
    return y;
  }
  static void on_ready(lump_stream_t *stream, uint64_t index, void *user) {
    auto *self = static_cast<closed_loop *>(user);
    self->announced = index;
    if (stream_lump(stream, self->next_to_send)->flags & LUMP_FLAG_KEY) self->idr_frames++;
  }
  static void on_recon(image_t *image, void *user) {
    auto *self = static_cast<closed_loop *>(user);
    self->recon[h264_encoder_context(&self->enc)->frame_num] = luma_of(image);
  }
  static void on_feedback(const uint8_t *rtcp, size_t length, void *user) {
    EXPECT_EQ(video_encoder_rtcp_received(&static_cast<closed_loop *>(user)->enc, rtcp, length), ERROR_SUCCESS);
  }
  static void on_decoded(image_t *image, int64_t, h264_picture_ctx_t *picture, void *user) {
    auto *self = static_cast<closed_loop *>(user);
    if (picture->bad) {
      self->bad++;
      return;
    }
    self->checked++;
    auto it = self->recon.find(picture->frame_num);
    if (it == self->recon.end() || it->second != luma_of(image)) self->mismatched++;
  }

  closed_loop(double loss, int seed) {
    stream_init(&enc_stream, enc_ring.data(), uint32_t(enc_ring.size()), 1 << 18, enc_lumps.data(), enc_lumps.size());
    stream_init(&dec_stream, dec_ring.data(), uint32_t(dec_ring.size()), 65536, dec_lumps.data(), dec_lumps.size());
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, pool_memory.data(), pool_memory.size(), kW * 3, kH);
    if (video_encoder_create(&enc, VIDEO_CODEC_QZV) != ERROR_SUCCESS) return;
    video_encoder_set_parameter(&enc, "qp", "30");
    video_encoder_set_parameter_pointer(&enc, "reconstructed_image_callback", reinterpret_cast<void *>(&on_recon));
    if (video_encoder_init(&enc) != ERROR_SUCCESS) return;
    if (video_encoder_attach_stream(&enc, &enc_stream, on_ready, this) != ERROR_SUCCESS) return;
    if (video_decoder_create(&dec, VIDEO_CODEC_QZV) != ERROR_SUCCESS) return;
    video_decoder_set_parameter(&dec, "frame_check_sei", "3");
    video_decoder_set_parameter_pointer(&dec, "debug_callback", reinterpret_cast<void *>(&on_decoded));
    if (video_decoder_init(&dec) != ERROR_SUCCESS) return;
    video_decoder_attach_stream(&dec, &dec_stream, nullptr, on_feedback, this);
    char text[32];
    snprintf(text, sizeof text, "%g", loss);
    relay = std::make_unique<test_process>(std::vector<std::string>{
        "/usr/bin/python3", peer_script, "relay", "--port", "0", "--forward", std::to_string(to_decoder.port),
        "--loss", text, "--seed", std::to_string(seed), "--duration", "120"});
    ok = relay->wait_for("{\"listening\": ");
  }
  ~closed_loop() {
    if (relay) {
      relay->close_input();
      relay->wait_exit();
    }
    if (enc.priv) video_encoder_destroy(&enc);
    if (dec.priv) video_decoder_destroy(&dec);
    image_pool_deinit(&pool);
    stream_destroy(&enc_stream);
    stream_destroy(&dec_stream);
  }

  int relay_port() {
    const std::string key = "{\"listening\": ";
    return std::stoi(relay->output.substr(relay->output.find(key) + key.size()));
  }
  int relayed_lines() {
    int n = 0;
    for (size_t at = 0; (at = relay->output.find("{\"dropped\": ", at)) != std::string::npos; at++) n++;
    for (size_t at = 0; (at = relay->output.find("{\"relayed\": ", at)) != std::string::npos; at++) n++;
    return n;
  }

  // Codes one frame, sends its packets through the relay and decodes what
  // comes through.
  void frame(int index) {
    clock.advance(qz_dur_from_us(33300));
    image_t *im = image_pool_alloc(&pool);
    ASSERT_NE(im, nullptr);
    const int pitches[3] = {kW, kW / 2, kW / 2};
    image_make_aligned_helper(im, IMAGE_FORMAT_I420, kW, kH, 16, im->raw, im->raw_size, 3, pitches);
    const std::vector<uint8_t> f = h264_textured_frame(kW, kH, index * 2);
    const uint8_t *src = f.data();
    for (int p = 0; p < 3; p++)
      for (int y = 0; y < (p ? kH / 2 : kH); y++, src += p ? kW / 2 : kW)
        memcpy(im->plane[p] + y * im->pitch[p], src, size_t(p ? kW / 2 : kW));
    ASSERT_EQ(video_encoder_attach_frame(&enc, im, clock.now), ERROR_SUCCESS);
    image_pool_dec_ref(im);
    ASSERT_EQ(h264_encoder_next(&enc, kH), ERROR_SUCCESS);
    const sockaddr_in to = loopback(relay_port());
    std::vector<uint8_t> buffer(1500);
    while (next_to_send <= announced) {
      rtp_lump_info_t info{};
      info.seq = seq;
      info.payload_type = 96;
      info.ssrc = 0x51C0FFEE;
      rtp_packet_t packet{int32_t(buffer.size()), buffer.data(), 0, 0};
      ASSERT_EQ(lumps_to_rtp(&enc, &enc_stream, next_to_send, announced, &packet, &info), ERROR_SUCCESS);
      if (info.produced) {
        sendto(from_encoder_side.fd, buffer.data(), size_t(packet.length), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
        seq++;
        sent++;
      }
      if (info.finished) {
        stream_release_lumps(&enc_stream, info.finished_index);
        next_to_send = info.finished_index + 1;
      }
      if (!info.more) break;
    }
    // The relay logs each packet after forwarding it: once all are logged,
    // everything it passed waits in our socket.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relayed_lines() < sent && std::chrono::steady_clock::now() < deadline) relay->pump(50);
    ASSERT_EQ(relayed_lines(), sent) << relay->output.substr(0, 2000);
    for (;;) {
      pollfd p{to_decoder.fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      uint8_t data[2048];
      const ssize_t n = recv(to_decoder.fd, data, sizeof data, 0);
      if (n <= 0) break;
      rtp_packet_t pk{int32_t(n), data, uint64_t(clock.now), 0};
      uint64_t last = 0;
      rtp_to_lumps(&dec, &dec_stream, &pk, &last);
      if (last > dec_consumed) {
        video_decoder_next(&dec, last);
        dec_consumed = last;
      }
    }
  }
};

// With the relay's seed 1 the first IDR gets through and every loss heals
// through references. With seed 7 a packet of that IDR is lost: the
// sender makes one more IDR, and the frame check of the lost one (same
// frame_num 0) must not be held against it.
TEST(H264EncoderFeedbackPeer, QzvClosedLoopHealsWithoutIdrOrDrift) {
  struct row {
    int seed;
    int idrs;
  } rows[] = {{1, 1}, {7, 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.seed);
    closed_loop loop(0.05, r.seed);
    ASSERT_TRUE(loop.ok) << (loop.relay ? loop.relay->output : "");
    for (int f = 0; f < 150; f++) {
      ASSERT_NO_FATAL_FAILURE(loop.frame(f));
    }
    qzv_stats_t stats{};
    qzv_get_stats(&h264_encoder_context(&loop.enc)->qzv, &stats);
    auto *dctx = reinterpret_cast<h264_decode_context_t *>(loop.dec.priv);
    EXPECT_EQ(loop.idr_frames, r.idrs);
    EXPECT_GT(stats.frames_nacked, 0);
    EXPECT_GT(stats.healed_by_ltrf + stats.healed_by_strf, 0);
    EXPECT_GT(stats.frames_acked, 60);
    EXPECT_GT(dctx->frame_check.pass, 0);
    EXPECT_EQ(dctx->frame_check.fail, 0);
    EXPECT_GT(loop.bad, 0);
    // Each loss heals within a few pictures, also when the healing picture
    // itself is lost: never a second's worth of broken pictures.
    EXPECT_LT(loop.bad, 30);
    EXPECT_GT(loop.checked, 60);
    EXPECT_EQ(loop.mismatched, 0);
    std::cout << "seed " << r.seed << ": relayed " << loop.sent << " packets; " << loop.checked
              << " pictures checked, " << loop.bad << " bad; healed by LTRF " << stats.healed_by_ltrf << ", by STRF "
              << stats.healed_by_strf << "\n";
  }
}

}  // namespace
