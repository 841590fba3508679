// The tunnel through a SOCKS proxy: dante's UDP association for the UDP
// transport and its SOCKS4 CONNECT for real TCP, and the UDP transport
// falling back to direct sending when the proxy refuses or stays silent.
#include <fstream>

#include "tests/integration/tunnel/tunnel_engine_support.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace {
using namespace tunnel_engine_support;

bool port_answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

// dante on loopback with a configuration of its own.
struct dante {
  // Declared before process, so it is destroyed after it: the configuration and pid file outlast
  // the daemon's object.
  temp_dir dir{"qz_dante_"};
  int port = free_tcp_port();
  std::unique_ptr<test_process> process;
  // Empty means the proxy is up and process is set; otherwise it is the text a test skips with.
  std::string why_not;

  dante() {
    if (access("/usr/sbin/danted", X_OK) != 0) {
      why_not = "/usr/sbin/danted is not installed (scripts/packages.d/tunnel.txt)";
      return;
    }
    std::string conf = dir.path + "/danted.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(conf) << "logoutput: stderr\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    process = std::make_unique<test_process>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir.path + "/danted.pid", "-N", "1"});
    if (!wait_until([&] { return port_answers(port); }, std::chrono::seconds(10))) {
      process->pump(100);
      why_not = "danted did not start: " + process->output;
    }
  }
  proxy_settings settings() const {
    proxy_settings p{};
    p.type = PROXY_TYPE_SOCKS;
    qz_sock_addr_construct_addr4_port(&p.address, inet_addr("127.0.0.1"), (uint16_t)port);
    return p;
  }
};

TEST_F(EngineTest, UdpGoesThroughASocks5UdpAssociation) {
  dante proxy;
  if (!proxy.why_not.empty()) GTEST_SKIP() << proxy.why_not;
  stand_in s({"--udp", "--echo"});
  log_capture log(DEBUG_LEVEL_INFO);
  proxy_settings p = proxy.settings();
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {}), &p));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_TRUE(log.has("SOCKS request reply (version=5, status=0"));
  // Direct sending would pass the round trip as well, so only the missing fallback line shows that
  // the proxy was used.
  EXPECT_FALSE(log.has("try direct connection"));
  expect_round_trip(s);
  // The server saw the relay, not the tunnel's own socket.
  ASSERT_TRUE(s.saw("\"peer_port\": "));
  // The closing brace makes the whole number match: local port 4000 is not found in a recorded
  // 40001.
  EXPECT_EQ(s.process.output.find("\"peer_port\": " + std::to_string(tunnel_get_local_media_port()) + "}"),
            std::string::npos)
      << s.process.output;
}

TEST_F(EngineTest, RealTcpGoesThroughASocks4Connect) {
  dante proxy;
  if (!proxy.why_not.empty()) GTEST_SKIP() << proxy.why_not;
  stand_in s({"--echo"});
  proxy_settings p = proxy.settings();
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]}), &p));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output << proxy.process->output;
  expect_round_trip(s);
}

TEST_F(EngineTest, ARefusingOrSilentProxyLeadsToDirectSending) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, (sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);  // connects complete, nothing is ever answered
  // The bind asked for port 0, so the port the kernel chose has to be read back for the second
  // case.
  getsockname(silent, (sockaddr *)&a, &len);
  struct {
    int port;
    // A refused connect may fail at once, hence 0; the mute listener must hold the tunnel for at
    // least 4900 ms before it goes direct.
    std::chrono::milliseconds at_least;
  } cases[] = {{free_tcp_port(), std::chrono::milliseconds(0)}, {ntohs(a.sin_port), std::chrono::milliseconds(4900)}};
  for (auto c : cases) {
    stand_in s({"--udp", "--echo"});
    log_capture log(DEBUG_LEVEL_WARNING);
    proxy_settings p{};
    p.type = PROXY_TYPE_SOCKS;
    qz_sock_addr_construct_addr4_port(&p.address, inet_addr("127.0.0.1"), (uint16_t)c.port);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {}), &p));
    ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
    EXPECT_TRUE(log.has("Failed to connect to proxy, try direct connection")) << c.port;
    expect_round_trip(s);
    // The tunnel has to be fully down before the next pass starts it again with another proxy and
    // server.
    tunnel_stop();
    ASSERT_TRUE(wait_until([] { return tunnel_disconnected(); }));
  }
  close(silent);
}

}  // namespace
