// RTP and RTCP against real peers: ffmpeg sends and receives on loopback,
// tshark dissects a capture of our compounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "base/rtcp/rtcp.h"
#include "base/rtp/rtp.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/rtcp_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Tests the RTP and RTCP code against independent programs, in both directions. The first test has
// ffmpeg send to two loopback sockets and checks what our readers make of it; the second sends
// hand-built packets to ffmpeg and compares its decoded samples with a local mu-law expansion. The
// third builds compounds, passes them through our own reader, saves them as a capture and searches
// the text tshark prints for it. A test skips itself when its program cannot be run. The helpers
// cover the timing: which ports are free, when ffmpeg is listening and when it has ended.
struct udp_socket {
  int fd = -1;
  uint16_t port = 0;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A failed bind is
  // an ordinary outcome: fd stays -1 and port 0, and callers test fd before use.
  explicit udp_socket(uint16_t wanted = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~udp_socket() {
    if (fd >= 0) close(fd);
  }
  void send_to(uint16_t to, const uint8_t *data, size_t length) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, data, length, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
};

// Ends a peer that has not ended by the deadline.
bool wait_exit(test_process &p, clock_type::time_point deadline) {
  while (clock_type::now() < deadline) {
    p.pump(50);
    int status;
    // WNOHANG returns 0 while the child still runs, so the loop goes round again. Once waitpid has
    // reaped the child the kernel may reuse its pid, hence the reset to -1.
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  // Here the child has not been reaped and p.pid still names it.
  return false;
}

bool have(const char *program) {
  std::string out;
  return test_run({program, "-version"}, &out);
}

// The table shows ports as four upper-case hex digits, so 5004 is searched as ":138C ". The colon
// and the space make the match cover the whole port field.
bool udp_port_bound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(wanted) != std::string::npos && line.find(wanted) < 30) return true;
  return false;
}

// Mu-law bytes travel inverted, so flip them first. The low four bits are the step, the next three
// the segment shift, and 0x84 is the bias added before the shift and removed after it. 0xFF gives
// 0; 0x00 gives 132 - (252 << 7) = -32124.
int16_t ulaw_to_linear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>(u & 0x80 ? 0x84 - t : t - 0x84);
}

TEST(RtpPeers, FfmpegSendsRtpAndRtcp) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The kernel picks the two ports independently, so they need not be neighbours; the rtcpport
  // option in the URL tells ffmpeg where RTCP goes.
  udp_socket rtp, rtcp;
  ASSERT_GE(rtp.fd, 0);
  ASSERT_GE(rtcp.fd, 0);
  // Half a second at 8000 Hz is 4000 samples, or 25 frames of 160. That is where the packet count,
  // the timestamp step and the payload size below come from, as mu-law uses one byte per sample.
  test_process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=8000:duration=0.5:samples_per_frame=160", "-c:a", "pcm_mulaw",
                       "-f", "rtp", "-cname", "quorvane-test", "-ssrc", "305419896",
                       "rtp://127.0.0.1:" + std::to_string(rtp.port) + "?rtcpport=" + std::to_string(rtcp.port)});
  ASSERT_GT(ffmpeg.pid, 0);
  auto deadline = clock_type::now() + std::chrono::seconds(20);
  int rtp_packets = 0, compounds = 0, sr_seen = 0, cname_seen = 0;
  int32_t last_seq = -1;
  uint32_t last_ts = 0;
  uint8_t buf[2048];
  auto packet = rtcp_zeroed<rtcp_packet_t>();
  // The loop stops at the 25th RTP packet, so only RTCP received by then is counted.
  while (clock_type::now() < deadline && rtp_packets < 25) {
    pollfd fds[2] = {{rtp.fd, POLLIN, 0}, {rtcp.fd, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      ssize_t n = recv(rtp.fd, buf, sizeof buf, 0);
      rtp_header_t h;
      // length goes in as the datagram size and comes back as the header size. 12 means a bare
      // header, without CSRCs or an extension.
      size_t length = static_cast<size_t>(n);
      ASSERT_EQ(rtp_header_read(&h, buf, &length), ERROR_SUCCESS);
      EXPECT_EQ(length, 12u);
      EXPECT_EQ(h.payload_type, 0);
      EXPECT_EQ(h.ssrc, 305419896u);
      if (last_seq >= 0) {
        // The cast makes 0 the successor of 65535; the unsigned subtraction below does the same
        // for timestamps.
        EXPECT_EQ(h.sequence_number, static_cast<uint16_t>(last_seq + 1));
        EXPECT_EQ(h.timestamp - last_ts, 160u);
      }
      EXPECT_EQ(static_cast<size_t>(n) - length, 160u);
      last_seq = h.sequence_number;
      last_ts = h.timestamp;
      rtp_packets++;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = recv(rtcp.fd, buf, sizeof buf, 0);
      ASSERT_EQ(rtcp_packet_read(packet.get(), buf, static_cast<size_t>(n), true), ERROR_SUCCESS);
      compounds++;
      for (int i = 0; i < packet->count; i++) {
        if (packet->items[i].type == RTCP_TYPE_SR) {
          sr_seen++;
          EXPECT_EQ(packet->items[i].body.sr.ssrc, 305419896u);
        }
        if (packet->items[i].type == RTCP_TYPE_SDES) {
          const rtcp_sdes_t &s = packet->items[i].body.sdes;
          // These two must be fatal: the lines after them index the first chunk and its first
          // item.
          ASSERT_GE(s.chunk_count, 1);
          ASSERT_GE(s.chunks[0].item_count, 1);
          EXPECT_EQ(s.chunks[0].items[0].type, RTCP_SDES_CNAME);
          cname_seen += std::string(s.chunks[0].items[0].value) == "quorvane-test";
        }
      }
    }
  }
  EXPECT_EQ(rtp_packets, 25);
  EXPECT_GE(compounds, 1);
  EXPECT_GE(sr_seen, 1);
  EXPECT_GE(cname_seen, 1);
  EXPECT_TRUE(wait_exit(ffmpeg, deadline)) << ffmpeg.output;
}

TEST(RtpPeers, FfmpegDecodesOurPackets) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  temp_dir dir("qz_rtpff_");
  // A free even/odd port pair for ffmpeg to take over.
  uint16_t port = 0;
  for (int tries = 0; tries < 50 && !port; tries++) {
    // The temporary socket closes at the end of this statement, which frees its port for the next
    // one. Clearing the low bit turns 40001 into 40000; if either port of the pair is taken,
    // another round starts. Both sockets close with the loop body, so ffmpeg can bind them.
    uint16_t p = static_cast<uint16_t>(udp_socket().port & ~1);
    udp_socket a(p), b(static_cast<uint16_t>(p + 1));
    if (a.fd >= 0 && b.fd >= 0) port = p;
  }
  ASSERT_NE(port, 0);
  std::string sdp = dir.path + "/in.sdp", raw = dir.path + "/out.raw";
  // The unnamed stream is flushed and closed at the end of the statement, before ffmpeg opens the
  // file.
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
                     << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  // The whitelist is needed because the SDP file makes ffmpeg open further protocols. "-t 0.5"
  // makes it end by itself after 4000 samples, which 25 of the 60 packets sent below can supply.
  test_process ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist",
                       "file,udp,rtp", "-i", sdp, "-t", "0.5", "-f", "s16le", "-c:a", "pcm_s16le", raw});
  ASSERT_GT(ffmpeg.pid, 0);
  auto deadline = clock_type::now() + std::chrono::seconds(20);
  // ffmpeg binds the wildcard address with address reuse, so wait for the
  // socket to show in the table rather than for our bind to fail.
  ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }, std::chrono::seconds(20), std::chrono::milliseconds(20)));

  udp_socket sender;
  std::vector<int16_t> expected;
  for (int i = 0; i < 60; i++) {
    rtp_header_t h{};
    h.marker = i == 0 || i == 30;
    h.payload_type = 0;
    h.sequence_number = static_cast<uint16_t>(65500 + i);  // across the wrap
    // Unsigned arithmetic wraps: at i = 26 the offset is 4160, past the 4096 left, and the
    // timestamp becomes 64.
    h.timestamp = 0xFFFFF000u + 160u * static_cast<uint32_t>(i);
    h.ssrc = 0x51525354;
    h.csrc_count = 2;
    h.csrc[0] = 1;
    h.csrc[1] = 2;
    h.extension = 1;
    h.extension_profile = 0xBEDE;
    h.extension_length = 1;
    uint8_t packet[256];
    // Capacity on the way in, header size on the way out: 12 fixed bytes, 8 for two CSRCs, 4 for
    // the extension header and 4 for its one word, 28 in all. The last four are the extension body
    // filled in next.
    size_t length = sizeof packet;
    ASSERT_EQ(rtp_header_write(&h, packet, &length), ERROR_SUCCESS);
    std::memcpy(packet + length - 4, "\x10\xAA\x00\x00", 4);  // one-byte element, then padding
    for (int k = 0; k < 160; k++) {
      // The start value shifts with i, so neighbouring packets carry different samples and a swap
      // or loss shows in the comparison.
      uint8_t u = static_cast<uint8_t>(i * 160 + k * 37);
      packet[length + static_cast<size_t>(k)] = u;
      expected.push_back(ulaw_to_linear(u));
    }
    sender.send_to(port, packet, length + 160);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(wait_exit(ffmpeg, deadline)) << ffmpeg.output;
  std::ifstream f(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> got(bytes.size() / 2);
  // Copied without byte swapping, so this expects a little-endian host, as the file is s16le.
  std::memcpy(got.data(), bytes.data(), got.size() * 2);
  ASSERT_EQ(got.size(), 4000u);  // 0.5 s at 8 kHz
  // expected holds 9600 samples; the size check above keeps this to its first 4000.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

// ---- tshark

TEST(RtcpPeers, TsharkDissectsOurCompounds) {
  std::string version;
  if (!test_run({"tshark", "-v"}, &version)) GTEST_SKIP() << "tshark is not installed";
  temp_dir dir("qz_rtcpshark_");
  auto sr = rtcp_zeroed<rtcp_sr_t>();
  sr->ssrc = 0x11223344;
  sr->ntp_seconds = 0xE1234567;
  sr->ntp_fraction = 0x80000000;
  sr->rtp_timestamp = 160000;
  sr->packet_count = 1000;
  sr->octet_count = 160000;
  sr->report_count = 1;
  // The last two values follow the protocol's units: 0x45678000 is the middle 32 bits of the NTP
  // time set above, and 65536 is a delay of one second.
  sr->report_blocks[0] = {0x55667788, 64, 12, 70000, 33, 0x45678000, 65536};
  rtcp_rr_t rr{};
  rr.ssrc = 0x11223344;
  rr.report_count = 1;
  rr.report_blocks[0] = {0x99AABBCC, 0, 0, 5, 0, 0, 0};
  rtcp_rr_t empty_rr{};
  empty_rr.ssrc = 0x11223344;
  auto sdes = rtcp_zeroed<rtcp_sdes_t>();
  sdes->chunk_count = 1;
  sdes->chunks[0].ssrc = 0x11223344;
  sdes->chunks[0].item_count = 1;
  sdes->chunks[0].items[0].type = RTCP_SDES_CNAME;
  // Counts the characters without a NUL, which is not copied either.
  sdes->chunks[0].items[0].length = 13;
  std::memcpy(sdes->chunks[0].items[0].text, "quorvane@test", 13);
  rtcp_bye_t bye{1, {0x11223344}};
  // In a NACK, bit n of the mask stands for packet PID + n + 1, so {100, 0x0005} reports 100, 101
  // and 103.
  rtcp_rtpfb_t nack{0x11223344, 0x55667788, 2, {{100, 0x0005}, {200, 0}}};
  auto pli = rtcp_zeroed<rtcp_psfb_t>();
  pli->sender_ssrc = 0x11223344;
  pli->media_ssrc = 0x55667788;
  pli->format = RTCP_PSFB_PLI;
  rtcp_lync_pli_t lync{};
  // 0x0102 is the "Request ID: 258" expected below, and priority 9 sets bit 1 of mask byte 1,
  // shown as 2 for PRID 8 - 15.
  rtcp_lync_pli_init_known_base_layer(&lync, 0x0102, 0x11223344, 0x55667788, 9);
  rtcp_quorvane_t q{1, 0x1234};
  rtcp_quorvane_rr_t qrr{1, {1, 2, 3, 4, 5, 6, 7, 8}};

  // The dissector knows no private types 60 and 61: behind a report they
  // must leave the report's dissection whole.
  std::vector<std::function<void(rtcp_builder_t *)>> compounds = {
      [&](rtcp_builder_t *b) {
        rtcp_packet_add_sr(b, sr.get());
        rtcp_packet_add_rr(b, &rr);
        rtcp_packet_add_sdes(b, sdes.get());
      },
      [&](rtcp_builder_t *b) {
        rtcp_packet_add_rr(b, &empty_rr);
        rtcp_packet_add_sdes(b, sdes.get());
      },
      [&](rtcp_builder_t *b) {
        rtcp_packet_add_rr(b, &empty_rr);
        rtcp_packet_add_sdes(b, sdes.get());
        rtcp_packet_add_bye(b, &bye);
      },
      [&](rtcp_builder_t *b) { rtcp_packet_add_transport_feedback(b, &nack); },
      [&](rtcp_builder_t *b) { rtcp_packet_add_payload_feedback(b, pli.get()); },
      [&](rtcp_builder_t *b) { rtcp_packet_add_lync_pli(b, &lync); },
      [&](rtcp_builder_t *b) {
        rtcp_packet_add_rr(b, &empty_rr);
        rtcp_packet_add_quorvane(b, &q);
      },
      [&](rtcp_builder_t *b) {
        rtcp_packet_add_rr(b, &empty_rr);
        rtcp_packet_add_quorvane_rr(b, &qrr);
      },
  };
  pcap_writer file;
  uint32_t second = 1700000000;
  for (auto &add : compounds) {
    rtcp_bytes buf(1500);
    rtcp_builder_t b{buf.data(), buf.size(), 0};
    add(&b);
    // Cut to the bytes written, so that neither the reader nor the capture sees the unused tail.
    buf.resize(static_cast<size_t>(b.length));
    // Our own reader takes each one back first.
    auto packet = rtcp_zeroed<rtcp_packet_t>();
    ASSERT_EQ(rtcp_packet_read(packet.get(), buf.data(), buf.size(), true), ERROR_SUCCESS);
    file.add(buf, second++, 0, 5004, 5005);
  }
  std::string pcap = dir.path + "/rtcp.pcap";
  ASSERT_TRUE(file.save(pcap));
  // tshark reads and writes its settings under HOME: give it this test's folder.
  const char *home = getenv("HOME");
  // Copied because setenv may invalidate the string getenv returned; afterwards home serves only
  // as a null test.
  std::string saved = home ? home : "";
  setenv("HOME", dir.path.c_str(), 1);
  std::string out;
  // Port 5005 is not one tshark must know as RTCP, so -d forces the decoding.
  bool ran = test_run({"tshark", "-n", "-r", pcap, "-d", "udp.port==5005,rtcp", "-V", "-z", "expert,note"}, &out);
  // HOME is put back before the assertion below, since a failed ASSERT leaves the test at once.
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(ran) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  // The searches above would also pass on empty output; these strings prove that the packets were
  // dissected, with the values set above.
  for (const char *field : {"Packet type: Sender Report (200)", "Sender SSRC: 0x11223344", "Identifier: 0x55667788",
                            "Fraction lost: 64 / 256", "Cumulative number of packets lost: 12",
                            "Packet type: Receiver Report (201)", "Text: quorvane@test", "Packet type: Goodbye (203)",
                            "Packet type: Generic RTP Feedback (205)", "RTCP Transport Feedback NACK PID: 100",
                            "Packet type: Payload-specific Feedback (206)", "Picture Loss Indication",
                            "Request ID: 258", "PRID 8 - 15 Sync Frame Request: 2"}) {
    EXPECT_NE(out.find(field), std::string::npos) << field << "\n" << out;
  }
}

}  // namespace
