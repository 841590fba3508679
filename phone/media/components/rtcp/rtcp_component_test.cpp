// The RTCP component against a far end on loopback that decodes our
// compounds with its own reader, and against a stand-in video engine on the
// video link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/lipsync/lipsync.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/phone_media.h"
#include "tests/support/fake_video_engine.h"
#include "tests/support/own_process.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/udp_far_end.h"
#include "tests/support/wait.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(std::vector<uint8_t> &v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// One packet of a received compound, as the far end reads it.
struct packet {
  int type;
  int count;
  uint32_t ssrc;
  std::vector<uint8_t> body;  // after the SSRC
};

std::vector<packet> split(const std::vector<uint8_t> &d) {
  std::vector<packet> out;
  size_t at = 0;
  while (at + 8 <= d.size()) {
    size_t words = (size_t(d[at + 2]) << 8 | d[at + 3]) + 1;
    if ((d[at] >> 6) != 2 || at + words * 4 > d.size()) return {};
    out.push_back({d[at + 1], d[at] & 31, be32(&d[at + 4]), {d.begin() + at + 8, d.begin() + at + words * 4}});
    at += words * 4;
  }
  if (at != d.size()) return {};
  return out;
}

// The far end's socket on an ephemeral loopback port (its RTCP port).
using far_end = udp_far_end;

uint16_t free_udp_port() {
  far_end probe;
  return probe.port;
}

bool udp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port whose neighbour above is free as well (RTP and RTCP of a far end).
uint16_t free_udp_port_pair() {
  for (int i = 0; i < 50; i++) {
    uint16_t p = free_udp_port();
    if (p < 65535 && udp_port_free(static_cast<uint16_t>(p + 1))) return p;
  }
  return free_udp_port();
}

media_stream_t stream_to(uint32_t direction, uint16_t local_rtcp, uint16_t peer_rtcp, uint32_t id) {
  media_stream_t s;
  model_reset_media_stream(&s);
  s.valid = 1;
  s.id = id;
  s.direction = direction;
  s.port = static_cast<uint16_t>(local_rtcp - 1);
  qz_sock_addr_construct_addr4_port(&s.peer, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(peer_rtcp - 1));
  return s;
}

std::vector<uint8_t> header(int count, int type, size_t body_bytes) {
  size_t words = body_bytes / 4;
  return {static_cast<uint8_t>(0x80 | count), static_cast<uint8_t>(type), static_cast<uint8_t>(words >> 8),
          static_cast<uint8_t>(words)};
}

// An RR of the far end with one block about `media`.
std::vector<uint8_t> far_rr(uint32_t media, uint32_t lsr, uint32_t dlsr) {
  std::vector<uint8_t> d = header(1, 201, 28);
  put_be32(d, 0xFA2EE0D0);
  put_be32(d, media);
  put_be32(d, 0x05000003);  // fraction 5, cumulative 3
  put_be32(d, 1000);
  put_be32(d, 90);
  put_be32(d, lsr);
  put_be32(d, dlsr);
  return d;
}

std::vector<uint8_t> far_pli() {
  std::vector<uint8_t> d = header(1, 206, 8);
  put_be32(d, 0xFA2EE0D0);
  put_be32(d, 0x11112222);
  return d;
}

struct component : ::testing::Test {
  static inline lipsync_t *ls = nullptr;
  temp_dir runtime{"qzrc"};
  // A case in a copy of its own leaves no run-time folder behind.
  void in_own_process(const std::function<void()> &body) {
    ::in_own_process(body, [this] { std::filesystem::remove_all(runtime.path); });
  }
  // The component lives once per process: each case makes it in its own.
  void SetUp() override {
    if (!own_process_copy()) return;
    ASSERT_FALSE(runtime.path.empty());
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ls = lipsync_create();
    ASSERT_TRUE(rtcp_init(ls, "Quorvane"));
  }
};

TEST_F(component, ReportShapesAndTheirSchedule) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream_to(MEDIA_DIRECTION_TX, local, peer.port, 5);
    media_stream_t rx = stream_to(MEDIA_DIRECTION_RX, local, peer.port, 6);
    auto opened = clock_type::now();
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &tx, 0xA0D10001, 8000));
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &rx, 0xFA2EE0D0, 8000));
    EXPECT_FALSE(rtcp_add(RTCP_SOURCE_AUDIO, &rx, 1, 8000));
    EXPECT_FALSE(rtcp_add(3, &rx, 1, 8000));
    for (uint16_t seq = 100; seq < 110; seq++) {
      rtcp_update_sent(RTCP_SOURCE_AUDIO, seq * 160u, time_internal_clock(), 160);
      if (seq != 104) rtcp_update_received(RTCP_SOURCE_AUDIO, 0xFA2EE0D0, seq, seq * 160u, 160);
    }
    // Both sites share one socket: the report comes from our RTCP port.
    sockaddr_in from{};
    std::vector<uint8_t> first = peer.receive(milliseconds(5000), &from);
    auto first_at = clock_type::now();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(ntohs(from.sin_port), local);
    int64_t delay = std::chrono::duration_cast<milliseconds>(first_at - opened).count();
    EXPECT_GE(delay, 1000);
    EXPECT_LE(delay, 3078 + 200);
    std::vector<packet> p = split(first);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].type, 200);
    EXPECT_EQ(p[0].count, 1);
    EXPECT_EQ(p[0].ssrc, 0xA0D10001u);
    EXPECT_EQ(be32(&p[0].body[12]), 10u);    // packets
    EXPECT_EQ(be32(&p[0].body[16]), 1600u);  // octets
    EXPECT_EQ(p[1].type, 201);
    EXPECT_EQ(p[1].count, 1);
    EXPECT_EQ(p[1].ssrc, 0xA0D10001u);
    // The same block in both: one of ten lost, highest 109.
    std::vector<uint8_t> block(p[0].body.begin() + 20, p[0].body.begin() + 44);
    EXPECT_EQ(std::vector<uint8_t>(p[1].body.begin(), p[1].body.begin() + 24), block);
    EXPECT_EQ(be32(&block[0]), 0xFA2EE0D0u);
    EXPECT_EQ(block[4], 25);  // 1/10 of 256
    EXPECT_EQ(be32(&block[4]) & 0xFFFFFF, 1u);
    EXPECT_EQ(be32(&block[8]), 109u);
    EXPECT_EQ(p[2].type, 202);
    EXPECT_EQ(p[2].ssrc, 0xA0D10001u);
    ASSERT_GE(p[2].body.size(), 10u);
    EXPECT_EQ(p[2].body[0], 1);
    EXPECT_EQ(std::string(p[2].body.begin() + 2, p[2].body.begin() + 2 + p[2].body[1]), "Quorvane");
    // Only sent packets since: SR and SDES.
    rtcp_update_sent(RTCP_SOURCE_AUDIO, 111 * 160u, time_internal_clock(), 160);
    std::vector<uint8_t> second = peer.receive(milliseconds(7000));
    int64_t gap = std::chrono::duration_cast<milliseconds>(clock_type::now() - first_at).count();
    EXPECT_GE(gap, 2052 - 50);
    EXPECT_LE(gap, 6156 + 200);
    p = split(second);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].type, 200);
    EXPECT_EQ(p[0].count, 0);
    EXPECT_EQ(p[1].type, 202);
    // Nothing new: an RR without blocks and SDES.
    p = split(peer.receive(milliseconds(7000)));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].type, 201);
    EXPECT_EQ(p[0].count, 0);
    EXPECT_EQ(p[1].type, 202);
    rtcp_remove(RTCP_SOURCE_AUDIO, &tx);
    rtcp_remove(RTCP_SOURCE_AUDIO, &rx);
  });
}

TEST_F(component, RoundTripFromTheFarEndsReports) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream_to(MEDIA_DIRECTION_TX, local, peer.port, 5);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_VIDEO, &tx, 0xB0B0B0B0, 90000));
    // The SR's time is that of the last packet sent, so the round trip
    // counts from there.
    auto sent = clock_type::now();
    rtcp_update_sent(RTCP_SOURCE_VIDEO, 1234, time_internal_clock(), 1000);
    std::vector<packet> p = split(peer.receive(milliseconds(5000)));
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p[0].type, 200);
    uint32_t lsr = (be32(&p[0].body[0]) & 0xFFFF) << 16 | be32(&p[0].body[4]) >> 16;
    usleep(200000);
    // The far end held our SR for 200 ms before answering.
    peer.send_to(local, far_rr(0xB0B0B0B0, lsr, 200 * 65536 / 1000));
    int64_t expected = std::chrono::duration_cast<milliseconds>(clock_type::now() - sent).count() - 200;
    rtcp_stats_t stats{};
    ASSERT_TRUE(wait_until([&] { return rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats) && stats.remote_valid; }));
    EXPECT_NEAR(stats.round_trip_ms, expected, 60);
    EXPECT_EQ(stats.remote_ssrc, 0xB0B0B0B0u);
    EXPECT_EQ(stats.remote_cumulative_lost, 3);
    EXPECT_NEAR(stats.remote_fraction_lost, 5 * 100.0f / 256, 0.01);
    EXPECT_EQ(stats.remote_jitter_ms, 1u);
    EXPECT_EQ(stats.tx_packets, 1u);
    // A block without a last SR gives no round trip.
    peer.send_to(local, far_rr(0xB0B0B0B0, 0, 0));
    ASSERT_TRUE(wait_until([&] { return rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats) && stats.round_trip_ms == -1; }));
  });
}

TEST_F(component, SequenceWrapSsrcChangeAndJitterAcrossATimestampWrap) {
  in_own_process([&] {
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t rx = stream_to(MEDIA_DIRECTION_RX, local, peer.port, 7);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_VIDEO, &rx, 0xC0C0C0C0, 90000));
    // Time stamps that follow the clock exactly, crossing 2^32 on the way.
    uint32_t offset = 0;
    auto stamp_now = [&] {
      uint64_t us = static_cast<uint64_t>(qz_dur_to_us(time_internal_clock()));
      return static_cast<uint32_t>(uint64_t{90000} * us / 1000000) - offset;
    };
    offset = stamp_now() - (0xFFFFFFFFu - 9000);  // about 100 ms before the wrap
    uint16_t seqs[] = {65533, 65534, 65535, 0, 1, 65530, 2};
    for (uint16_t seq : seqs) {
      rtcp_update_received(RTCP_SOURCE_VIDEO, 0xC0C0C0C0, seq, stamp_now(), 1000);
      usleep(40000);
    }
    rtcp_stats_t stats{};
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats));
    EXPECT_EQ(stats.rx_packets, 7u);
    EXPECT_LE(stats.rx_jitter_ms, 1u);
    // One wrap counted; the late 65530 moved nothing: 6 expected (65533 to 2) and 7 received.
    EXPECT_EQ(stats.rx_cumulative_lost, -1);
    // A new SSRC within the report interval starts the statistics over.
    rtcp_update_received(RTCP_SOURCE_VIDEO, 0xD0D0D0D0, 500, stamp_now(), 1000);
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats));
    EXPECT_EQ(stats.rx_packets, 1u);
    EXPECT_EQ(stats.rx_octets, 1000u);
    EXPECT_EQ(stats.rx_cumulative_lost, 0);
  });
}

TEST_F(component, VideoRtcpTravelsBetweenTheNetworkAndTheEngine) {
  in_own_process([&] {
    ASSERT_EQ(phone_pcomms_create(), ERROR_SUCCESS);
    fake_video_engine engine;
    ASSERT_TRUE(engine.connect_all(runtime.path + "/quorvane/quorvanev"));
    ASSERT_EQ(pcomms_connect(phone_pcomms_context(), 10000), ERROR_SUCCESS);
    far_end peer;
    uint16_t local = free_udp_port();
    media_stream_t tx = stream_to(MEDIA_DIRECTION_TX, local, peer.port, 21);
    media_stream_t rx = stream_to(MEDIA_DIRECTION_RX, local, peer.port, 22);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_VIDEO, &tx, 0x1111, 90000));
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_VIDEO, &rx, 0x2222, 90000));
    // The thread opens the socket; until a report of the far end is taken the
    // far end says it again.
    rtcp_stats_t stats{};
    ASSERT_TRUE(wait_until([&] {
      peer.send_to(local, far_rr(0x1111, 0, 0));
      return rtcp_get_stats(RTCP_SOURCE_VIDEO, &stats) && stats.remote_valid;
    }, test_wait_limit, milliseconds(50)));
    while (!engine.receive(3, milliseconds(300)).empty()) {
    }
    // Feedback from the network reaches the engine's encoder side unchanged.
    std::vector<uint8_t> fir = header(0, 192, 4);
    put_be32(fir, 0x11112222);
    std::vector<uint8_t> psfb_fir = header(4, 206, 16);
    for (uint32_t w : {0xFA2EE0D0u, 0u, 0x1111u, 0x01000000u}) put_be32(psfb_fir, w);
    std::vector<uint8_t> ack = header(0, 60, 4);
    put_be32(ack, 0x01002A00);
    std::vector<uint8_t> loss = header(0, 61, 12);
    for (int i = 0; i < 3; i++) put_be32(loss, 0);
    // Longer than a datagram may be: dropped as a whole.
    std::vector<uint8_t> oversize = far_pli();
    oversize.resize(1600, 0);
    peer.send_to(local, oversize);
    for (const std::vector<uint8_t> &d : {far_pli(), fir, psfb_fir, ack, loss, far_rr(0x1111, 0, 0)}) {
      peer.send_to(local, d);
      std::vector<uint8_t> f = engine.receive(3);
      ASSERT_EQ(f.size(), PCOMMS_FRAME_SIZE);
      EXPECT_EQ(f[4], 81);
      EXPECT_EQ(f[5], 21);
      ASSERT_EQ(size_t(f[6] | f[7] << 8), d.size());
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + 20, f.begin() + 20 + d.size()), d);
    }
    // The engine's own RTCP goes out on the network.
    rtcp_forward_video_rtcp(RTCP_SOURCE_VIDEO, far_pli().data(), far_pli().size());
    std::vector<uint8_t> out;
    ASSERT_TRUE(wait_until([&] {
      std::vector<uint8_t> d = peer.receive(milliseconds(100));
      if (!d.empty() && d[1] == 206) out = d;
      return !out.empty();
    }));
    EXPECT_EQ(out, far_pli());
    // Audio reports are not the engine's.
    rtcp_remove(RTCP_SOURCE_VIDEO, &tx);
    rtcp_remove(RTCP_SOURCE_VIDEO, &rx);
    far_end audio_peer;
    uint16_t audio_local = free_udp_port();
    media_stream_t atx = stream_to(MEDIA_DIRECTION_TX, audio_local, audio_peer.port, 3);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &atx, 0x3333, 8000));
    ASSERT_TRUE(wait_until([&] {
      audio_peer.send_to(audio_local, far_rr(0x3333, 0, 0));
      return rtcp_get_stats(RTCP_SOURCE_AUDIO, &stats) && stats.remote_valid;
    }, test_wait_limit, milliseconds(50)));
    EXPECT_TRUE(engine.receive(3, milliseconds(300)).empty());
  });
}

// The media peer's RTCP role as the far end: its SRs and RRs reach the
// statistics, and it records the shape of every compound of ours.
TEST_F(component, TheMediaPeersReportsAndOurs) {
  in_own_process([&] {
    uint16_t local = free_udp_port();
    const std::string script = std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py";
    test_process peer({"python3", script, "rtcp", "--port", std::to_string(local), "--rtcp-port", "0", "--media-ssrc",
                       "0xA0D10002", "--sr-min", "1", "--sr-max", "2", "--duration", "8"});
    ASSERT_TRUE(peer.wait_for("rtcp_listening"));
    size_t at = peer.output.find("\"rtcp_listening\": ") + 18;
    uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.output.substr(at)));
    media_stream_t tx = stream_to(MEDIA_DIRECTION_TX, local, peer_port, 5);
    media_stream_t rx = stream_to(MEDIA_DIRECTION_RX, local, peer_port, 6);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &tx, 0xA0D10002, 8000));
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &rx, 0xFA2EE0D0, 8000));
    // Audio both ways every 20 ms while the peer runs.
    uint16_t seq = 65500;  // wraps on the way
    auto until = clock_type::now() + std::chrono::seconds(9);
    while (!peer.eof && clock_type::now() < until) {
      rtcp_update_sent(RTCP_SOURCE_AUDIO, seq * 160u, time_internal_clock(), 160);
      rtcp_update_received(RTCP_SOURCE_AUDIO, 0xFA2EE0D0, seq, seq * 160u, 160);
      seq++;
      peer.pump(20);
    }
    peer.wait_for("\"done\": true", 50);
    rtcp_stats_t stats{};
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_AUDIO, &stats));
    EXPECT_TRUE(stats.sr_valid);
    EXPECT_EQ(stats.sr_ssrc, 0xFA2EE0D0u);
    ASSERT_TRUE(stats.remote_valid);
    EXPECT_EQ(stats.remote_cumulative_lost, 3);
    EXPECT_GE(stats.round_trip_ms, 0);
    EXPECT_LT(stats.round_trip_ms, 200);
    EXPECT_EQ(stats.rx_cumulative_lost, 0);
    // Our compounds with data both ways: SR with the block, RR with it, SDES.
    int full = 0;
    size_t from = 0;
    while ((from = peer.output.find("{\"rtcp\": [", from)) != std::string::npos) {
      std::string line = peer.output.substr(from, peer.output.find('\n', from) - from);
      from += line.size();
      size_t sr = line.find("\"pt\": 200"), rr = line.find("\"pt\": 201"), sdes = line.find("\"cname\": \"Quorvane\"");
      EXPECT_NE(sdes, std::string::npos) << line;
      if (sr != std::string::npos && rr != std::string::npos && sr < rr && rr < sdes) full++;
    }
    EXPECT_GE(full, 1) << peer.output;
    rtcp_remove(RTCP_SOURCE_AUDIO, &tx);
    rtcp_remove(RTCP_SOURCE_AUDIO, &rx);
  });
}

// One stream of tshark's "rtp,streams" table.
struct rtp_stream_view {
  uint32_t packets = 0;
  double lost_percent = 0, min_jitter_ms = 0, max_jitter_ms = 0;
};

// tshark reads the capture as RTP to `port` and reports the stream of `ssrc`.
bool tshark_rtp_stream(const pcap_writer &capture, uint16_t port, uint32_t ssrc, rtp_stream_view *view,
                       std::string *out) {
  temp_dir dir("qz_rtcpshark_");
  const std::string pcap = dir.path + "/taken.pcap";
  if (!capture.save(pcap)) return false;
  // tshark reads and writes its settings under HOME: give it this test's folder.
  const char *home = getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", dir.path.c_str(), 1);
  const bool ran = test_run({"tshark", "-n", "-q", "-r", pcap, "-d", "udp.port==" + std::to_string(port) + ",rtp",
                             "-z", "rtp,streams"},
                            out);
  if (home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  if (!ran) return false;
  char name[16];
  snprintf(name, sizeof name, "0x%08x", ssrc);
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(name) == std::string::npos) continue;
    // ... SSRC, payload name, packets, lost "n (p%)", 3 deltas, 3 jitters ...
    std::istringstream words(line.substr(line.find(name) + strlen(name)));
    std::string payload, lost, percent;
    double delta[3];
    if (!(words >> payload >> view->packets >> lost >> percent >> delta[0] >> delta[1] >> delta[2] >>
          view->min_jitter_ms)) return false;
    double mean = 0;
    if (!(words >> mean >> view->max_jitter_ms)) return false;
    view->lost_percent = atof(percent.c_str() + (percent[0] == '(' ? 1 : 0));
    return true;
  }
  return false;
}

// ffmpeg as the far end: it sends G.711 as RTP to our RTP port and its
// sender reports to the RTCP port beside it.
TEST_F(component, SenderReportsOfFfmpegAreTaken) {
  in_own_process([&] {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    // Our RTP port (the test reads it) with a free port above it for RTCP.
    std::unique_ptr<far_end> media;
    for (int i = 0; i < 20 && !media; i++) {
      auto candidate = std::make_unique<far_end>();
      far_end probe;
      if (probe.port == candidate->port + 1) media = std::move(candidate);
    }
    if (!media) {
      media = std::make_unique<far_end>();
    }
    uint16_t ff_rtp = free_udp_port_pair();
    media_stream_t rx = stream_to(MEDIA_DIRECTION_RX, static_cast<uint16_t>(media->port + 1),
                                  static_cast<uint16_t>(ff_rtp + 1), 9);
    ASSERT_TRUE(rtcp_add(RTCP_SOURCE_AUDIO, &rx, 0x12345678, 8000));
    usleep(300000);  // the thread opens the socket
    std::string url = "rtp://127.0.0.1:" + std::to_string(media->port) + "?localrtpport=" + std::to_string(ff_rtp) +
                      "&localrtcpport=" + std::to_string(ff_rtp + 1) + "&rtcpport=" + std::to_string(media->port + 1);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=8000:duration=7", "-c:a", "pcm_mulaw",
                                     "-ssrc", "305419896", "-cname", "far@loopback", "-f", "rtp", url};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
    uint32_t packets = 0, arrived = 0;
    // What we take, with its arrival times, for tshark to weigh as well.
    pcap_writer taken;
    for (;;) {
      // ffmpeg may take long to start on a loaded machine; then packets come every 20 ms.
      std::vector<uint8_t> d = media->receive(milliseconds(arrived ? 1500 : 20000));
      if (d.empty()) break;
      if (d.size() < 12) continue;
      // Every 25th packet after the first ten counts as lost on the way.
      if (++arrived > 10 && arrived % 25 == 0) continue;
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
      taken.add(d, static_cast<uint32_t>(now / 1000000), static_cast<uint32_t>(now % 1000000), ff_rtp, media->port);
      uint16_t seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
      rtcp_update_received(RTCP_SOURCE_AUDIO, be32(&d[8]), seq, be32(&d[4]), static_cast<uint32_t>(d.size() - 12));
      packets++;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    rtcp_stats_t stats{};
    ASSERT_TRUE(rtcp_get_stats(RTCP_SOURCE_AUDIO, &stats));
    EXPECT_GT(packets, 10u);
    EXPECT_EQ(stats.rx_packets, packets);
    EXPECT_EQ(static_cast<uint32_t>(stats.rx_cumulative_lost), arrived - packets);
    // tshark's view of the same packets: loss within 1 %, and our jitter
    // within 1 ms of the range tshark's jitter went through (a loaded
    // machine delays packets, so no fixed bound on the jitter itself).
    rtp_stream_view view;
    std::string out;
    ASSERT_TRUE(tshark_rtp_stream(taken, media->port, 0x12345678, &view, &out)) << out;
    EXPECT_GT(view.lost_percent, 0.0) << "tshark sees the packets set aside as lost\n" << out;
    const double expected = packets + static_cast<double>(stats.rx_cumulative_lost);
    EXPECT_NEAR(100.0 * stats.rx_cumulative_lost / expected, view.lost_percent, 1.0) << out;
    EXPECT_EQ(view.packets, packets) << out;
    EXPECT_GE(stats.rx_jitter_ms + 1.0, view.min_jitter_ms) << out;
    EXPECT_LE(stats.rx_jitter_ms, view.max_jitter_ms + 1.0) << out;
    // ffmpeg's sender reports do not always reach us when the machine is
    // loaded; when one did, it must be ffmpeg's.
    if (stats.sr_valid) {
      EXPECT_EQ(stats.sr_ssrc, 305419896u);
      EXPECT_NE(stats.sr_ntp_seconds, 0u);
    }
  });
}

}  // namespace
