// The stack's echo replies, UDP sockets and port-unreachable answers against
// ping, socat and kernel sockets across a TUN device.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/test_process.h"

using namespace qzinki_bench;

namespace {

// Runs the loop while a peer program works; its exit status, or -1 when it
// was stopped at the deadline.
int run_with(tun_stack &b, test_process &p, int ms) {
  // Stays -1 if waitpid never reports the child, so a time-out and a death by signal both come
  // back as -1, which no exit status can equal.
  int status = -1;
  bool ended = b.run_until(
      [&] {
        p.pump(0);
        return waitpid(p.pid, &status, WNOHANG) == p.pid;
      },
      ms);
  if (!ended) return -1;
  // waitpid has already reaped the child, so its number may pass to another process; p must not
  // keep it.
  p.pid = -1;
  p.pump(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QzinkiKernelIcmp, PingTheStackAndAnotherAddressOfItsSubnet) {
  START_BENCH(b);
  for (const char *to : {STACK_ADDRESS, "169.254.192.194"}) {
    test_process ping({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "2", "-s", "100", to});
    EXPECT_EQ(run_with(b, ping, 10000), 0) << to << ": " << ping.output;
    // ping exits with 0 after a single reply, so this check is the one that demands both.
    EXPECT_NE(ping.output.find("2 received"), std::string::npos) << ping.output;
  }
}

TEST(QzinkiKernelUdp, EchoThroughSocat) {
  START_BENCH(b);
  const uint16_t port = 7007;  // inside this test's own namespace
  test_process socat({"socat", "-T", "5", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=" + SERVER_ADDRESS,
                      "EXEC:cat"});
  // UDP has no handshake: a datagram sent before socat has bound its port would be lost, so it
  // gets 300 ms to start.
  b.step_for(300);
  qzink_sock_params p{};
  p.kind = QZINK_SOCK_UDP;
  qz_sock_addr_construct_addr4_port(&p.remote, ip(SERVER_ADDRESS), port);
  qzink_sock *s = nullptr;
  ASSERT_EQ(qzink_sock_create(b.stack, &p, &s), ERROR_SUCCESS);
  events ev;
  qzink_sock_set_activity_callback(s, record_event, &ev);
  size_t n = 0;
  // The largest payload that fits the default MTU unfragmented: 1472 + 8 (UDP header) + 20 (IP
  // header) = 1500.
  std::string message(1472, 'u');
  message.replace(0, 5, "hello");
  EXPECT_EQ(qzink_sock_write(s, message.data(), message.size(), &n), ERROR_SUCCESS);
  EXPECT_EQ(n, message.size());
  std::vector<char> buf(2048);
  // A read with nothing queued can succeed with n at 0, so success alone does not end the wait.
  EXPECT_TRUE(b.run_until([&] { return qzink_sock_read(s, buf.data(), buf.size(), &n) == ERROR_SUCCESS && n > 0; },
                          5000));
  EXPECT_EQ(std::string(buf.data(), n), message);
  EXPECT_TRUE(ev.has(QZINK_EVENT_READABLE));
  b.destroy(s);
}

TEST(QzinkiKernelUdp, DatagramToAnUnboundStackPortIsRefused) {
  START_BENCH(b);
  std::atomic<int> error{0};
  std::atomic<bool> done{false};
  size_t quoted = 0;
  b.on_output = [&](const uint8_t *packet, size_t size) {
    // With a 20-byte IP header, byte 9 is the protocol (1, ICMP) and bytes 20 and 21 are type and
    // code (3 and 3, port unreachable). What follows the 20 + 8 header bytes is the quoted
    // datagram.
    if (size >= 28 && packet[9] == 1 && packet[20] == 3 && packet[21] == 3) quoted = size - 28;
  };
  std::thread kernel([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    set_timeouts(s, 3);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4444);
    a.sin_addr.s_addr = ip(STACK_ADDRESS);
    // Connecting a UDP socket makes the kernel report an ICMP error on it, here as ECONNREFUSED
    // from recv.
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::string payload(300, 'p');
    send(s, payload.data(), payload.size(), 0);
    char x;
    if (recv(s, &x, 1, 0) < 0) error = errno;
    close(s);
    done = true;
  });
  EXPECT_TRUE(b.run_until([&] { return done.load(); }, 5000));
  kernel.join();
  EXPECT_EQ(error.load(), ECONNREFUSED);
  // 84 bytes of the 328-byte datagram come back: 20 of IP header, 8 of UDP header and 56 of the
  // 300-byte payload.
  EXPECT_EQ(quoted, 84u);
}

}  // namespace
