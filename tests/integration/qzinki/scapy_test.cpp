// The stack's TCP against a scapy peer that plays the remote end packet by
// packet: the rules that a kernel peer cannot be made to exercise (old
// timestamps, overlapping, old and out-of-window data, a SYN inside the
// window, a SYN-ACK for what was never sent, a closed window, a large peer
// MSS, Nagle's rule, NewReno recovery, the first retransmission timeouts,
// crossing FINs and a flood of duplicate ACKs).
#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

using namespace qzinki_bench;

namespace {

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(i % 251));
  return s;
}

TEST(QzinkiScapy, RemoteEndPlayedPacketByPacket) {
  struct {
    const char *scenario;
    size_t write;          // bytes of the pattern the test writes once connected
    std::string expect;    // what the test must read
    int event;             // an event the socket must see, or -1
    bool close = false;    // closes the socket once connected
  } cases[] = {
      {"paws", 0, std::string(100, 'a') + std::string(100, 'b'), -1},
      {"overlap", 0, pattern(200), -1},
      {"syn_in_window", 0, "", QZINK_EVENT_RESET},
      {"bad_synack", 0, "", QZINK_EVENT_CONNECTED},
      {"zero_window", 300, "", -1},
      {"old_and_out_of_window", 0, std::string(100, 'a') + std::string(100, 'b'), -1},
      {"large_mss", 20000, "", -1},
      {"nagle", 3000, "", -1},
      {"newreno", 8000, "", -1},
      {"rto_short_sample", 100, "", -1},
      {"rto_long_sample", 100, "", -1},
      {"fin_crossing", 0, "", QZINK_EVENT_CLOSED, true},
      {"duplicate_ack_flood", 3000, "", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    temp_dir dir;
    std::string ours = dir.path + "/stack.sock", theirs = dir.path + "/peer.sock";
    // scapy is the system Python's, whatever else is on the path.
    test_process peer({"/usr/bin/python3", std::string(QZ_SOURCE_DIR) + "/tests/support/tcp_scapy_peer.py", "--socket",
                       theirs, "--peer", ours, "--scenario", c.scenario});
    // Loading scapy takes a few seconds on a busy machine.
    ASSERT_TRUE(peer.wait_for("\"ready\"", 400)) << peer.output;
    int s = bound_datagram_socket(ours, theirs);
    ASSERT_GE(s, 0);
    tun_stack b;
    ASSERT_TRUE(b.start_on(s));
    events ev;
    qzink_sock *sock = b.tcp_client(80, &ev);
    ASSERT_NE(sock, nullptr);
    qzink_sock_connect(sock);
    std::string got;
    std::string data = pattern(c.write);
    size_t written = 0;
    bool closed = false;
    bool finished = b.run_until(
        [&] {
          peer.pump(0);
          if (written < data.size() && ev.has(QZINK_EVENT_CONNECTED)) {
            size_t n = 0;
            error_code err = qzink_sock_write(sock, data.data() + written, data.size() - written, &n);
            EXPECT_TRUE(err == ERROR_SUCCESS || err == ERROR_TRY_AGAIN) << err;
            written += n;
          }
          if (c.close && !closed && ev.has(QZINK_EVENT_CONNECTED)) {
            qzink_sock_close(sock);
            closed = true;
          }
          char buf[1024];
          size_t n = 0;
          while (qzink_sock_read(sock, buf, sizeof buf, &n) == ERROR_SUCCESS && n > 0) got.append(buf, n);
          bool peer_ended = peer.output.find("\"done\"") != std::string::npos ||
                            peer.output.find("\"error\"") != std::string::npos;
          return peer_ended && got.size() >= c.expect.size() && (c.event < 0 || ev.has(c.event));
        },
        20000);
    EXPECT_TRUE(finished);
    EXPECT_NE(peer.output.find("\"done\""), std::string::npos) << peer.output;
    EXPECT_EQ(got, c.expect);
    b.destroy(sock);
  }
}

}  // namespace
