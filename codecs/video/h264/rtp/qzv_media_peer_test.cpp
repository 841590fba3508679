// The stand-in service's media peer (its own packetiser and GF(2^8) code)
// against ours, over loopback UDP: its QZV packets with scripted loss,
// duplicates and reordering into the receive path, and our packets into its
// receiver, which writes the units back as Annex B.


#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "codecs/video/h264/rtp/qzv_rtp_decode.h"
#include "tests/support/h264/h264_trace.h"
#include "tests/support/h264/rtp_packetiser_driver.h"
#include "tests/support/h264/udp_rtp_source.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

const std::string peer_script = std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py";

struct decoded {
  std::vector<std::vector<uint8_t>> units;
  std::string log;
};

decoded play_into_receive_path(const std::string &file, const std::vector<std::string> &faults) {
  udp_receiver rx;
  std::vector<uint8_t> ring(1 << 22);
  std::vector<lump_t> lumps(4096);
  lump_stream_t stream{};
  stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 65536, lumps.data(), lumps.size());
  auto dec = std::make_unique<qzv_rtp_decoder_t>();
  qzv_rtp_decode_init(dec.get(), &stream, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> args = {"/usr/bin/python3", peer_script, "play", "--mode", "qzv", "--fec", "2",
                                   "--port", std::to_string(rx.port), "--annexb", file, "--stap"};
  args.insert(args.end(), faults.begin(), faults.end());
  test_process peer(args);
  peer.close_input();
  decoded out;
  uint64_t consumed = 0;
  receive_while_sending(peer, rx.fd, 5, [&](uint8_t *packet, int32_t n) {
    rtp_packet_t pk{n, packet, 0, 0};
    uint64_t last = 0;
    qzv_rtp_decode(dec.get(), &pk, &last);
    take_lumps(&stream, &consumed, last, &out.units);
  });
  peer.wait_exit();
  out.log = peer.output;
  stream_destroy(&stream);
  return out;
}

TEST(QzvMediaPeer, PeerPacketsThroughLossGiveBackTheFile) {
  temp_dir dir("qz_qzvpeer_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  std::string file = dir.path + "/slices4.264";
  auto nals = h264_split_annexb(h264_read_file(file));
  struct row {
    const char *what;
    std::vector<std::string> faults;
  } rows[] = {
      {"no loss", {}},
      {"two of a group", {"--drop", "3", "--drop", "6", "--drop", "12", "--drop", "19"}},
      {"bursts", {"--burst", "4", "--burst", "25", "--burst-length", "2"}},
      {"duplicates and a swap", {"--duplicate", "2", "--duplicate", "15", "--swap", "5"}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    auto got = play_into_receive_path(file, r.faults);
    EXPECT_EQ(got.units.size(), nals.size());
    EXPECT_TRUE(got.units == nals);
    EXPECT_NE(got.log.find("\"prefix\""), std::string::npos);
  }
}

// Its hostile prefixes are refused without a unit or a crash, and an SSRC
// change is noticed.
TEST(QzvMediaPeer, HostilePrefixesFromThePeerAreRefused) {
  temp_dir dir("qz_qzvhostile_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  std::string file = dir.path + "/slices4.264";
  auto nals = h264_split_annexb(h264_read_file(file));
  auto got = play_into_receive_path(file, {"--hostile", "k_plus_m_above_100", "--hostile", "index_k_plus_m",
                                           "--hostile", "length_1471", "--hostile", "length_1472",
                                           "--ssrc-change-at", "30"});
  EXPECT_TRUE(got.units == nals);
}

TEST(QzvMediaPeer, OurPacketsReachThePeerReceiver) {
  temp_dir dir("qz_qzvpeerrx_");
  ASSERT_TRUE(h264_make_streams(dir.path, {"slices4"}));
  auto nals = h264_split_annexb(h264_read_file(dir.path + "/slices4.264"));
  mtu_setting mtu(1308);
  lump_source src(units_as_pictures(nals));
  auto enc = std::make_unique<h264_rtp_encoder_t>();
  qzv_rtp_encode_init(enc.get(), &src.stream, nullptr, nullptr, nullptr, nullptr, nullptr);
  enc->fec_level = 2;
  uint16_t seq = 65500;
  auto packets = packetise(enc.get(), src.first, src.last, 1500, &seq);
  int port = 0;
  {
    udp_receiver probe;
    port = probe.port;
  }
  std::string out = dir.path + "/received.264";
  test_process peer({"/usr/bin/python3", peer_script, "receive", "--mode", "qzv", "--port", std::to_string(port),
                     "--output", out, "--duration", "25", "--control-port", "0"});
  peer.close_input();
  ASSERT_TRUE(peer.wait_for("listening")) << peer.output;
  size_t at = peer.output.find("{\"control\": ");
  ASSERT_NE(at, std::string::npos) << peer.output;
  int control = std::stoi(peer.output.substr(at + 12));
  udp_receiver tx;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < packets.size(); i++) {
    if (i == 4 || i == 13) continue;  // one media packet of each of two groups
    sendto(tx.fd, packets[i].bytes.data(), packets[i].bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The control socket answers with its counters; "stop" also ends the role.
  sockaddr_in ctl = to;
  ctl.sin_port = htons(static_cast<uint16_t>(control));
  auto ask = [&](const std::string &command) {
    sendto(tx.fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr *>(&ctl), sizeof ctl);
    pollfd p{tx.fd, POLLIN, 0};
    char reply[256] = {};
    if (poll(&p, 1, 10000) != 1 || recv(tx.fd, reply, sizeof reply - 1, 0) <= 0) return std::string();
    return std::string(reply);
  };
  std::string all = "{\"received\": " + std::to_string(packets.size() - 2) + "}";
  EXPECT_TRUE(wait_until([&] { return ask("{\"stats\": true}") == all; }));
  EXPECT_EQ(ask("{\"stop\": true}"), all);
  auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
  while (!peer.eof && std::chrono::steady_clock::now() < deadline) peer.pump(100);
  peer.wait_exit();
  EXPECT_NE(peer.output.find("\"rebuilt\""), std::string::npos) << peer.output.substr(0, 2000);
  EXPECT_TRUE(h264_split_annexb(h264_read_file(out)) == nals);
}

}  // namespace
