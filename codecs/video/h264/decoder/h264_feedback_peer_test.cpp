// The decoder's feedback over loopback UDP: the stand-in service's media
// peer plays a QZV stream (with scripted loss) into the receive path and
// the decoder, and logs the RTCP compounds that come back.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/rtp/qzv_rtp_decode.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/h264/udp_rtp_source.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

typedef std::vector<uint8_t> bytes;

const std::string peer_script = std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py";

// Where the decoder's RTCP goes: the peer's feedback port, learnt from its
// first line.
struct rtcp_path {
  test_process *peer;
  int fd;
  int port = 0;
  int sent = 0;
};

void send_rtcp(const uint8_t *packet, size_t length, void *user) {
  auto *path = static_cast<rtcp_path *>(user);
  if (!path->port) {
    path->peer->pump(0);
    const std::string key = "{\"rtcp_listening\": ";
    size_t at = path->peer->output.find(key);
    if (at == std::string::npos) return;
    path->port = std::stoi(path->peer->output.substr(at + key.size()));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(path->port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(path->fd, packet, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  path->sent++;
}

void rtp_error(void *user, const rtp_header_t *header) {
  h264_decoder_feedback_rtp_error(static_cast<h264_decode_context_t *>(user), header->sequence_number);
}

struct context_deleter {
  void operator()(h264_decode_context_t *c) const {
    h264_decode_context_deinit(c);
    delete c;
  }
};

struct played {
  std::vector<bytes> compounds;  // as the peer logged them
  int sent = 0;
  uint64_t frames_correct = 0, frames_error = 0;
};

played play_into_decoder(const std::string &file, const std::vector<std::string> &faults) {
  udp_receiver rx, tx;
  std::vector<uint8_t> ring(1 << 22);
  std::vector<lump_t> lumps(4096);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 65536, lumps.data(), lumps.size());
  std::unique_ptr<h264_decode_context_t, context_deleter> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), true);
  auto dec = std::make_unique<qzv_rtp_decoder_t>();
  qzv_rtp_decode_init(dec.get(), &stream, &ctx->parse_log_limit, h264_decoder_rtp_ssrc_change_callback,
                      ctx.get(), rtp_error, ctx.get(), nullptr);
  // Losses measured in four windows: the first report carries them.
  qzv_loss_stats_t loss{{2, 1, 1, 0, 0, 0, 0, 0}, 4};
  ctx->stream = &stream;
  ctx->feedback.rtp = &dec->h264;
  ctx->feedback.loss_stats = &loss;
  std::vector<std::string> args = {"/usr/bin/python3", peer_script, "play", "--mode", "qzv",
                                   "--port", std::to_string(rx.port), "--annexb", file,
                                   "--rtcp-port", "0", "--gap-ms", "1"};
  args.insert(args.end(), faults.begin(), faults.end());
  test_process peer(args);
  peer.close_input();
  rtcp_path path{&peer, tx.fd};
  ctx->rtcp_callback = send_rtcp;
  ctx->user_data = &path;
  receive_while_sending(peer, rx.fd, 8, [&](uint8_t *packet, int32_t n) {
    rtp_packet_t pk{n, packet, 0, 0};
    uint64_t last = 0;
    qzv_rtp_decode(dec.get(), &pk, &last);
    if (last > ctx->last_consumed) h264_decode_lumps(ctx.get(), last);
  });
  peer.wait_exit();
  played out;
  out.sent = path.sent;
  out.frames_correct = ctx->frames_correct;
  out.frames_error = ctx->frames_error;
  const std::string key = "\"hex\": \"";
  for (const std::string &line : split_lines(peer.output)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string hex = line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
    const std::string raw = from_hex(hex);
    out.compounds.emplace_back(raw.begin(), raw.end());
  }
  ctx->stream = nullptr;
  ctx.reset();
  stream_destroy(&stream);
  return out;
}

// The QUORVANE packets of a compound, as (ack, sequence); other packets
// are checked byte for byte by the caller.
struct ack_packet {
  bool ack;
  uint16_t seq;
};

class H264FeedbackPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"})); }
  temp_dir dir{"qz_h264fbpeer_"};
};

TEST_F(H264FeedbackPeer, CleanStreamIsAckedPictureByPictureWithOneLossReport) {
  played got = play_into_decoder(dir.path + "/slices4.264", {});
  ASSERT_EQ(static_cast<int>(got.compounds.size()), got.sent);
  std::vector<uint16_t> acked;
  int reports = 0;
  for (const bytes &c : got.compounds) {
    ASSERT_GE(c.size(), 8u);
    // 0x80, 60, length 1, the ACK flag, the sequence number, a zero byte.
    EXPECT_EQ(bytes(c.begin(), c.begin() + 5), (bytes{0x80, 60, 0, 1, 1}));
    EXPECT_EQ(c[7], 0);
    acked.push_back(static_cast<uint16_t>(c[5] << 8 | c[6]));
    if (c.size() == 8) continue;
    reports++;
    EXPECT_EQ(bytes(c.begin() + 8, c.end()),
              (bytes{0x80, 61, 0, 3, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 0}));
  }
  // Every picture ended is acknowledged once.
  EXPECT_GE(got.frames_correct, 11u);
  EXPECT_EQ(acked.size(), got.frames_correct) << ::testing::PrintToString(acked);
  EXPECT_EQ(got.frames_error, 0u);
  for (size_t i = 1; i < acked.size(); i++) EXPECT_GT(acked[i], acked[i - 1]);
  EXPECT_EQ(reports, 1);
}

TEST_F(H264FeedbackPeer, LostPacketWithoutRepairIsNackedWithTheLastAckRepeated) {
  played got = play_into_decoder(dir.path + "/slices4.264", {"--fec", "0", "--drop", "40"});
  ASSERT_EQ(static_cast<int>(got.compounds.size()), got.sent);
  EXPECT_GT(got.frames_error, 0u);
  int nacks = 0;
  int last_ack = -1;
  for (const bytes &c : got.compounds) {
    ASSERT_GE(c.size(), 8u);
    ASSERT_EQ(c[1], 60);
    const bool ack = c[4] == 1;
    const int seq = c[5] << 8 | c[6];
    if (ack) {
      last_ack = seq;
      continue;
    }
    nacks++;
    // A NACK is followed by the last ACK again, when there was one.
    if (last_ack >= 0) {
      ASSERT_GE(c.size(), 16u);
      EXPECT_EQ(bytes(c.begin() + 8, c.begin() + 16),
                (bytes{0x80, 60, 0, 1, 1, static_cast<uint8_t>(last_ack >> 8),
                       static_cast<uint8_t>(last_ack), 0}));
    }
  }
  EXPECT_GE(nacks, 1);
}

}  // namespace
