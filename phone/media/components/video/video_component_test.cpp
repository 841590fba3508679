// The Video component between a far end on loopback UDP and a stand-in
// video engine on the video link, and with ffmpeg sending and receiving
// H.264 as RTP through it.
#include "phone/media/components/video/video_component.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/transport/pcomms.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/phone_media.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/ffmpeg_frames.h"
#include "tests/support/ffmpeg_rtp_receiver.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/udp_far_end.h"
#include "tests/support/wait.h"

namespace {

using std::chrono::milliseconds;

constexpr int ENGINE_LANE = 3;
constexpr int CONFIG_LANE = 1;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

using far_end = udp_far_end;

uint16_t free_udp_port() { return udp_free_port(); }

// An RTP packet with `payload` bytes of `fill`; `extension` words after a
// header extension of that profile when the profile is not zero.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload, uint8_t fill = 0x11,
                         uint16_t profile = 0, std::vector<uint32_t> extension = {}) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(profile ? 0x90 : 0x80), 96, static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq)};
  for (uint32_t w : {ts, ssrc})
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(w >> s));
  if (profile) {
    d.insert(d.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile), 0,
                       static_cast<uint8_t>(extension.size())});
    for (uint32_t w : extension)
      for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(w >> s));
  }
  d.insert(d.end(), payload, fill);
  return d;
}

std::vector<uint8_t> payload_of(const std::vector<uint8_t> &frame) {
  size_t n = size_t(frame[6]) | size_t(frame[7]) << 8;
  return {frame.begin() + 20, frame.begin() + 20 + static_cast<std::ptrdiff_t>(n)};
}

struct pip_seen {
  std::atomic<int> count{0};
  std::atomic<uint32_t> seq{0};
  std::atomic<bool> cloud{false};
};
pip_seen pip;

void on_pip(qzloop_message *m, void *) {
  pip.seq = static_cast<uint32_t>(m->word1);
  pip.cloud = m->word2 != 0;
  pip.count++;
}

// Runs the phone loop until `n` messages came.
bool wait_pip(int n) {
  return wait_until([&] {
    ploop_next();
    return pip.count >= n;
  });
}

struct video : ::testing::Test {
  temp_dir runtime{"qzvc"};
  fake_video_engine engine;
  lipsync_t *ls = nullptr;

  // A case in a copy of its own leaves no run-time folder behind.
  void in_own_process(const std::function<void()> &body) {
    ::in_own_process(body, [this] { std::filesystem::remove_all(runtime.path); });
  }
  // The phone loop, the components and the link live once per process:
  // each case makes them in its own.
  void SetUp() override {
    if (!own_process_copy()) return;
    ASSERT_FALSE(runtime.path.empty());
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ploop_message_listen_simple(PMSG_PIP_POSITIONS, on_pip, nullptr);
    ls = lipsync_create();
    ASSERT_TRUE(rtcp_init(ls, "video test"));
    ASSERT_TRUE(video_init(ls));
    ASSERT_EQ(phone_pcomms_create(), ERROR_SUCCESS);
    ASSERT_TRUE(engine.connect_all(runtime.path + "/quorvane/quorvanev"));
    ASSERT_EQ(pcomms_connect(phone_pcomms_context(), 10000), ERROR_SUCCESS);
  }

  static media_stream_t stream(uint32_t id, uint32_t direction, uint16_t local, uint16_t peer) {
    media_stream_t s;
    model_reset_media_stream(&s);
    s.valid = 1;
    s.changed = 1;
    s.id = id;
    s.direction = direction;
    s.codec = 5;
    s.port = local;
    qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), peer);
    return s;
  }

  // Hands the three positions in as the media session does; null: unchanged.
  static void apply(media_stream_t *tx, media_stream_t *rx, media_stream_t *pc, bool start = false) {
    media_stream_t unchanged;
    model_reset_media_stream(&unchanged);
    phone_media_config_t c{};
    c.video_on = 1;
    c.audio_rx = c.audio_tx = &unchanged;
    c.video_tx = tx ? tx : &unchanged;
    c.video_rx = rx ? rx : &unchanged;
    c.video_pc = pc ? pc : &unchanged;
    if (start)
      video_start(&c);
    else
      video_update(&c);
    for (media_stream_t *s : {tx, rx, pc})
      if (s) s->changed = 0;
  }

  // The next configuration frame the engine gets.
  std::vector<uint8_t> next_config() {
    for (;;) {
      std::vector<uint8_t> f = engine.receive(CONFIG_LANE);
      if (f.empty() || f[4] == 48) return f;
    }
  }

  // The next RTP frame of lane 3 (RTCP set aside).
  std::vector<uint8_t> next_rtp(milliseconds limit = test_wait_limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<uint8_t> f = engine.receive(ENGINE_LANE, milliseconds(100));
      if (!f.empty() && f[4] == 80) return f;
    }
    return {};
  }

  // Sends `d` from the far end until the engine gets a frame of it.
  std::vector<uint8_t> deliver(const far_end &peer, uint16_t to, const std::vector<uint8_t> &d) {
    std::vector<uint8_t> got;
    wait_until([&] {
      peer.send_to(to, d);
      got = next_rtp(milliseconds(200));
      return !got.empty();
    });
    return got;
  }

  // Sends an engine frame until the far end receives a datagram.
  std::vector<uint8_t> emit(far_end &peer, uint8_t id, const std::vector<uint8_t> &d) {
    std::vector<uint8_t> got;
    wait_until([&] {
      engine.send(fake_video_engine::frame(80, id, d.data(), d.size()));
      got = peer.receive(milliseconds(200));
      return !got.empty();
    });
    return got;
  }

  void drain_peer(far_end &peer) {
    while (!peer.receive(milliseconds(200)).empty()) {
    }
  }
};

TEST_F(video, ConfigurationFrameDescribesTheStreamsWithoutLoggingKeys) {
  in_own_process([&] {
    log_capture log;
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream(7, MEDIA_DIRECTION_TX, local, peer.port);
    media_stream_t rx = stream(8, MEDIA_DIRECTION_RX, local, peer.port);
    for (media_stream_t *s : {&tx, &rx}) {
      s->value16_present = 1;
      memset(s->value16, 0xC3, sizeof s->value16);
      s->config_length = 10;
      for (int i = 0; i < 10; i++) s->config[i] = static_cast<uint8_t>(i + 1);
    }
    rx.start = 1;
    apply(&tx, &rx, nullptr, true);
    std::vector<uint8_t> f = next_config();
    ASSERT_EQ(f.size(), PCOMMS_FRAME_SIZE);
    std::vector<uint8_t> p = payload_of(f);
    ASSERT_EQ(p.size(), 4u * 48 + 20);
    // Sending: running, direction, kind, id, start, codec, key flag, key, size,
    // then its configuration.
    EXPECT_EQ(be32(&p[0]), 1u);
    EXPECT_EQ(be32(&p[4]), MEDIA_DIRECTION_TX);
    EXPECT_EQ(be32(&p[8]), MEDIA_TYPE_VIDEO);
    EXPECT_EQ(be32(&p[12]), 7u);
    EXPECT_EQ(be32(&p[20]), 5u);
    EXPECT_EQ(be32(&p[24]), 1u);
    EXPECT_EQ(p[28], 0xC3);
    EXPECT_EQ(be32(&p[44]), 10u);
    EXPECT_EQ(p[48], 1);
    EXPECT_EQ(p[57], 10);
    const uint8_t *r = &p[58];
    EXPECT_EQ(be32(&r[0]), 1u);
    EXPECT_EQ(be32(&r[4]), MEDIA_DIRECTION_RX);
    EXPECT_EQ(be32(&r[12]), 8u);
    EXPECT_EQ(be32(&r[16]), 1u);
    const uint8_t *screen = &p[58 + 48 + 10];
    EXPECT_EQ(be32(&screen[0]), 0u);
    EXPECT_EQ(be32(&screen[8]), MEDIA_TYPE_PC);
    EXPECT_EQ(std::vector<uint8_t>(p.end() - 48, p.end()), std::vector<uint8_t>(48, 0));
    // Everything off: four descriptors and nothing else.
    video_stop();
    f = next_config();
    ASSERT_EQ(f.size(), PCOMMS_FRAME_SIZE);
    p = payload_of(f);
    ASSERT_EQ(p.size(), 192u);
    for (size_t at = 0; at < 192; at += 48) {
      EXPECT_EQ(be32(&p[at]), 0u) << at;
      EXPECT_EQ(be32(&p[at + 44]), 0u) << at;
    }
    EXPECT_TRUE(log.has("Enc=ON"));
    EXPECT_TRUE(log.has("No video streams to run"));
    for (const std::string &l : log.take()) {
      EXPECT_EQ(l.find("c3c3c3c3"), std::string::npos) << l;
      EXPECT_EQ(l.find("C3C3C3C3"), std::string::npos) << l;
    }
  });
}

// One shared socket carries both directions; what the socket cut short and
// engine frames without an RTP header go nowhere.
TEST_F(video, PacketsPassBothWaysOnASharedSocket) {
  in_own_process([&] {
    log_capture log;
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream(11, MEDIA_DIRECTION_TX, local, peer.port);
    media_stream_t rx = stream(12, MEDIA_DIRECTION_RX, local, peer.port);
    apply(&tx, &rx, nullptr, true);
    ASSERT_FALSE(next_config().empty());
    std::vector<uint8_t> in = rtp(1, 3000, 0xAAAA0001, 1200);
    std::vector<uint8_t> f = deliver(peer, local, in);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[5], 12);
    EXPECT_EQ(payload_of(f), in);
    // The largest datagram passes whole; a longer one is dropped.
    std::vector<uint8_t> largest = rtp(2, 3000, 0xAAAA0001, 1500 - 12, 0x22);
    peer.send_to(local, rtp(3, 3000, 0xAAAA0001, 1600 - 12, 0x33));
    peer.send_to(local, largest);
    f = next_rtp();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(payload_of(f), largest);
    EXPECT_TRUE(wait_until([&] { return log.has("Dropping video datagram longer than 1500 bytes"); }));
    // The engine's RTP goes out from the same port; one without a header does
    // not.
    std::vector<uint8_t> out = rtp(100, 9000, 0xBBBB0002, 900, 0x44);
    std::vector<uint8_t> got = emit(peer, 11, out);
    EXPECT_EQ(got, out);
    std::vector<uint8_t> broken = {0x40, 96, 0, 1};
    engine.send(fake_video_engine::frame(80, 11, broken.data(), broken.size()));
    std::vector<uint8_t> after = rtp(101, 9000, 0xBBBB0002, 50, 0x55);
    engine.send(fake_video_engine::frame(80, 11, after.data(), after.size()));
    EXPECT_EQ(peer.receive(test_wait_limit), after);
    EXPECT_TRUE(log.has("Dropping engine RTP without a valid header"));
    // Frames for no open stream, and RTP naming the receiving stream, are
    // dropped.
    engine.send(fake_video_engine::frame(80, 99, out.data(), out.size()));
    engine.send(fake_video_engine::frame(80, 12, out.data(), out.size()));
    EXPECT_TRUE(peer.receive(milliseconds(300)).empty());
    // The statistics of both directions reach the RTCP component.
    rtcp_stats_t stats{};
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats));
    EXPECT_TRUE(stats.rx_valid);
    EXPECT_EQ(stats.rx_ssrc, 0xAAAA0001u);
    EXPECT_GE(stats.rx_packets, 2u);
    EXPECT_TRUE(stats.tx_valid);
    EXPECT_EQ(stats.tx_ssrc, 0xBBBB0002u);
    EXPECT_GE(stats.tx_packets, 2u);
    int32_t lo = 0, avg = 0, hi = 0;
    video_get_tx_latency_ms_stats(&lo, &avg, &hi);
    EXPECT_GE(hi, lo);
    video_get_tx_latency_ms_stats(&lo, &avg, &hi);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, -1);
    // Closing the receiving stream keeps the shared socket for the sending one.
    rx.valid = 0;
    rx.changed = 1;
    apply(nullptr, &rx, nullptr);
    ASSERT_FALSE(next_config().empty());
    peer.send_to(local, in);
    EXPECT_TRUE(next_rtp(milliseconds(500)).empty());
    EXPECT_EQ(emit(peer, 11, out), out);
  });
}

// The picture-in-picture pair comes from the first extension word only when
// the extension has one; the message goes once per change.
TEST_F(video, PipPositionsFromTheExtension) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t rx = stream(21, MEDIA_DIRECTION_RX, local, peer.port);
    apply(nullptr, &rx, nullptr, true);
    ASSERT_FALSE(deliver(peer, local, rtp(1, 0, 1, 10, 0x11, 0x3FFF, {5})).empty());
    ASSERT_TRUE(wait_pip(1));
    EXPECT_EQ(pip.seq, 5u);
    EXPECT_FALSE(pip.cloud);
    // A longer datagram leaves its bytes where an empty extension's word would
    // be.
    std::vector<uint8_t> long_one = rtp(2, 0, 1, 100, 0xAB);
    peer.send_to(local, long_one);
    ASSERT_FALSE(next_rtp().empty());
    std::vector<uint8_t> empty_ext = rtp(3, 0, 1, 0, 0, 0x4000, {});
    ASSERT_EQ(empty_ext.size(), 16u);
    peer.send_to(local, empty_ext);
    ASSERT_FALSE(next_rtp().empty());
    for (auto &[profile, word] : std::vector<std::pair<uint16_t, uint32_t>>{{0x3FFF, 5}, {0x4000, 5}, {0x4000, 6}}) {
      peer.send_to(local, rtp(4, 0, 1, 10, 0x11, profile, {word}));
      ASSERT_FALSE(next_rtp().empty());
    }
    ASSERT_TRUE(wait_pip(3));
    for (int i = 0; i < 20; i++) ploop_next();
    EXPECT_EQ(pip.count, 3);
    EXPECT_EQ(pip.seq, 6u);
    EXPECT_TRUE(pip.cloud);
  });
}

// Receive-only video gets a sending copy for RTCP with a random SSRC below
// 2^31; starting the sending stream removes it, and a new receiving id
// reopens the socket and registers the new stream on its first packet.
TEST_F(video, ReceiveOnlySenderCopyAndRestart) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t rx = stream(31, MEDIA_DIRECTION_RX, local, peer.port);
    apply(nullptr, &rx, nullptr, true);
    ASSERT_FALSE(next_config().empty());
    rtcp_stats_t stats{};
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats));
    ASSERT_TRUE(stats.tx_valid);
    EXPECT_EQ(stats.tx_stream.direction, MEDIA_DIRECTION_TX);
    EXPECT_EQ(stats.tx_stream.id, 31u);
    EXPECT_LT(stats.tx_ssrc, 0x80000000u);
    // A changed bit rate with the same id keeps the socket but sends a new
    // configuration.
    rx.codec_values[0] = 512;
    rx.changed = 1;
    apply(nullptr, &rx, nullptr);
    ASSERT_FALSE(next_config().empty());
    ASSERT_FALSE(deliver(peer, local, rtp(1, 0, 0x77, 10)).empty());
    // The sending stream starts: the copy goes.
    far_end tx_peer;
    media_stream_t tx = stream(32, MEDIA_DIRECTION_TX, free_udp_port(), tx_peer.port);
    apply(&tx, nullptr, nullptr);
    ASSERT_FALSE(next_config().empty());
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats));
    EXPECT_FALSE(stats.tx_valid);
    // A new receiving id: new socket, a fresh registration on the first packet.
    media_stream_t rx2 = stream(33, MEDIA_DIRECTION_RX, local, peer.port);
    apply(nullptr, &rx2, nullptr);
    std::vector<uint8_t> c = next_config();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(be32(&payload_of(c)[48 + 12]), 33u);
    std::vector<uint8_t> f = deliver(peer, local, rtp(1, 0, 0x78, 10));
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[5], 33);
    ASSERT_TRUE(wait_until([&] { return rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats) && stats.rx_ssrc == 0x78; }));
    EXPECT_EQ(stats.rx_stream.id, 33u);
  });
}

// A socket bound to `port`, or -1.
int bind_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// The engine's RTCP about the received video leaves on the RTCP port beside
// the stream's; RTCP naming the sending stream or no stream does not.
TEST_F(video, EngineRtcpOfTheReceivingStreamGoesOut) {
  in_own_process([&] {
    std::unique_ptr<far_end> peer;
    int rtcp_fd = -1;
    for (int i = 0; i < 50 && rtcp_fd < 0; i++) {
      peer = std::make_unique<far_end>();
      rtcp_fd = bind_udp(static_cast<uint16_t>(peer->port + 1));
    }
    ASSERT_GE(rtcp_fd, 0);
    uint16_t local = free_udp_port();
    media_stream_t rx = stream(41, MEDIA_DIRECTION_RX, local, peer->port);
    far_end tx_peer;
    media_stream_t tx = stream(42, MEDIA_DIRECTION_TX, free_udp_port(), tx_peer.port);
    apply(&tx, &rx, nullptr, true);
    ASSERT_FALSE(deliver(*peer, local, rtp(1, 0, 0x99, 10)).empty());
    std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x99};
    std::vector<uint8_t> got;
    ASSERT_TRUE(wait_until([&] {
      engine.send(fake_video_engine::frame(81, 42, pli.data(), pli.size()));
      engine.send(fake_video_engine::frame(81, 77, pli.data(), pli.size()));
      engine.send(fake_video_engine::frame(81, 41, pli.data(), pli.size()));
      pollfd p{rtcp_fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) return false;
      got.resize(2048);
      ssize_t n = recv(rtcp_fd, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return got == pli;
    }));
    close(rtcp_fd);
  });
}

// The lip-sync target for the received video reaches the engine with the
// receiving stream's id, as a big-endian 32-bit value.
TEST_F(video, LipSyncTargetReachesTheEngine) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t rx = stream(61, MEDIA_DIRECTION_RX, local, peer.port);
    apply(nullptr, &rx, nullptr, true);
    lipsync_audio_configure(ls, 8000);
    // Lip sync takes video from its second frame.
    ASSERT_FALSE(deliver(peer, local, rtp(1, 90000, 0x61, 10)).empty());
    ASSERT_FALSE(deliver(peer, local, rtp(2, 93000, 0x61, 10)).empty());
    rtp_header_t audio{};
    audio.sequence_number = 5;
    audio.timestamp = 8000;
    lipsync_audio_received(ls, &audio, time_internal_clock());
    std::vector<uint8_t> f;
    ASSERT_TRUE(wait_until([&] {
      lipsync_audio_playing(ls, 5, 8000, time_internal_clock());
      f = engine.receive(fake_video_engine::lane_of(51), milliseconds(200));
      return !f.empty() && f[4] == 51;
    }));
    // The last target sent is the one lip sync holds.
    for (std::vector<uint8_t> more; !(more = engine.receive(fake_video_engine::lane_of(51), milliseconds(300))).empty();)
      if (more[4] == 51) f = more;
    lipsync_status_t status{};
    lipsync_get_status(ls, &status);
    EXPECT_EQ(f[5], 61);
    ASSERT_EQ(payload_of(f).size(), 4u);
    EXPECT_EQ(be32(&payload_of(f)[0]), status.target);
    EXPECT_EQ(status.source, LIPSYNC_SOURCE_RX_RTP);
  });
}

// An engine that stops reading fills the link's frame pool: the refusal
// stops all video streams, and the next change of streams opens them again.
TEST_F(video, ALinkThatRefusesFramesStopsTheVideo) {
  in_own_process([&] {
    log_capture log;
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream(71, MEDIA_DIRECTION_TX, local, peer.port);
    media_stream_t rx = stream(72, MEDIA_DIRECTION_RX, local, peer.port);
    apply(&tx, &rx, nullptr, true);
    ASSERT_FALSE(deliver(peer, local, rtp(1, 0, 0x71, 10)).empty());
    std::vector<uint8_t> d = rtp(2, 0, 0x71, 1400);
    ASSERT_TRUE(wait_until(
        [&] {
          for (int i = 0; i < 64; i++) peer.send_to(local, d);
          return log.has("No video streams to run");
        },
        test_wait_limit, milliseconds(5)));
    EXPECT_TRUE(log.has("pcomms_frame_send_ext failed (res=4)"));
    // What the engine had not read is still there; once read, the streams come back.
    while (!engine.receive(ENGINE_LANE, milliseconds(300)).empty()) {
    }
    tx.changed = rx.changed = 1;
    apply(&tx, &rx, nullptr);
    ASSERT_TRUE(wait_until([&] { return log.count("At least 1 video stream to run (tx=1, rx=1, pc=0)") >= 2; }));
    std::vector<uint8_t> out = rtp(3, 0, 0x72, 20);
    EXPECT_EQ(emit(peer, 71, out), out);
  });
}

// x264's stream travels from ffmpeg's RTP sender through the receiving
// stream to the engine, which sends every packet back on the sending stream
// to ffmpeg's RTP receiver: ffmpeg decodes the same pictures from what
// arrived as from the file.
TEST_F(video, FfmpegH264ThroughTheEngineAndBack) {
  in_own_process([&] {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir dir("qzvc_h264");
    const std::string source = dir.path + "/source.264", arrived = dir.path + "/arrived.264";
    std::string said;
    ASSERT_TRUE(ffmpeg_x264_clip(source, 30, &said)) << said;
    std::vector<std::string> expected = ffmpeg_picture_hashes(source);
    ASSERT_EQ(expected.size(), 30u);
    ffmpeg_rtp_receiver receiver(dir.path + "/in.sdp", 96, "H264/90000\r\na=fmtp:96 packetization-mode=1",
                                 {"-c", "copy", "-y", arrived});
    ASSERT_TRUE(receiver) << receiver.failures;
    const int sender_port = free_rtp_port();
    ASSERT_GT(sender_port, 0);
    const uint16_t local = static_cast<uint16_t>(free_rtp_port());
    media_stream_t tx = stream(51, MEDIA_DIRECTION_TX, free_udp_port(), static_cast<uint16_t>(receiver.port));
    media_stream_t rx = stream(52, MEDIA_DIRECTION_RX, local, static_cast<uint16_t>(sender_port));
    apply(&tx, &rx, nullptr, true);
    ASSERT_FALSE(next_config().empty());
    const std::string url = "rtp://127.0.0.1:" + std::to_string(local) + "?localrtpport=" + std::to_string(sender_port) +
                            "&localrtcpport=" + std::to_string(sender_port + 1) +
                            "&rtcpport=" + std::to_string(local + 1);
    test_process sender({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-r", "15", "-i", source,
                         "-c", "copy", "-f", "rtp", url});
    sender.close_input();
    size_t packets = 0;
    auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline && quiet < 10) {
      sender.pump(0);
      std::vector<uint8_t> f = engine.receive(ENGINE_LANE, milliseconds(100));
      if (f.empty()) {
        if (sender.eof) quiet++;
        continue;
      }
      if (f[4] != 80) continue;
      EXPECT_EQ(f[5], 52);
      std::vector<uint8_t> p = payload_of(f);
      ASSERT_TRUE(engine.send(fake_video_engine::frame(80, 51, p.data(), p.size())));
      packets++;
    }
    EXPECT_EQ(sender.wait_exit(), 0) << sender.output;
    EXPECT_GT(packets, 30u);
    // ffmpeg's receiver writes what came; it ends on a termination request.
    usleep(500000);
    kill(receiver.process->pid, SIGTERM);
    receiver.process->wait_exit();
    EXPECT_EQ(ffmpeg_picture_hashes(arrived), expected);
  });
}

}  // namespace
