// The real core through its tunnel, in a network namespace of its own: a
// fast sign-in from a cached connection record naming the stand-in tunnel
// server (real TCP on loopback), whose inner packets reach the kernel
// through a TUN device; the signalling role listens behind it on
// 169.254.10.1 and must see the tunnel's address as its peer.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/private_netns.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/tunnel_bridge_fixture.h"
#include "tests/support/wait.h"

namespace {

class TunnelCore : public TunnelBridgeFixture<SignallingFixture> {
 protected:
  pid_t start_signed_in_core(const Service &s, const std::vector<std::string> &extra = {}) {
    // The fixture's loopback addresses, but no fixed PBX (that would skip
    // the tunnel) and no loopback source address (the tunnel's stack has
    // only its own).
    std::vector<std::string> all = service_options();
    std::string ports = option_value(all, "--control-ports");
    api = "http://127.0.0.1:" + ports.substr(0, ports.find(','));
    std::vector<std::string> args = options_without(all, {"--pbx-ip", "--bind-ip"});
    loopback_services = false;
    args.insert(args.end(), {"--log-to-stderr", "--service-ca-file", s.file("ca.pem").string(),
                     "--client-cert-file", s.file("client.pem").string(), "--client-key-file",
                                     s.file("client.key").string(), "--skip-upgrade", "--debug",
                                     "ALL=3,PHONE=4,TUNNEL=3"});
    args.insert(args.end(), extra.begin(), extra.end());
    return start("quorvane-c", args);
  }

  std::string post(const std::string &json) { return run_curl({"-d", json, api + "/action"}).output; }
  std::string debug_state() { return run_curl({api + "/state?filter=debug"}).output; }
  std::filesystem::path capture_file() {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.path().filename() == "qzphone.pcap") return entry.path();
    return {};
  }

  std::string api;
};

TEST_F(TunnelCore, AFastSignInRunsTheTunnelStepAndSignalsThroughTheTunnel) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  int port = start_tunnel_bridge("qzc0");
  ASSERT_GT(port, 0) << why;
  // The cached connection tells the core the service's version.
  Service s = start_service({"--time-interval", "1", "--client-version", "0.15"}, BEHIND_TUNNEL);
  write_cached_connection(BEHIND_TUNNEL, "127.0.0.1");
  pid_t core = start_signed_in_core(s);

  ASSERT_TRUE(wait_with_logs([&] { return !records(s, HELLO).empty(); }, 90, "a HELLO through the tunnel"));
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("CONNECTION: EVSIP -> FINISHED") != std::string::npos; }, 60,
                           "FINISHED"));
  std::string log = core_output();
  size_t tunnel_step = log.find("CONNECTION: NETWORKING -> TUNNEL");
  size_t evsip_step = log.find("CONNECTION: TUNNEL -> EVSIP");
  ASSERT_NE(tunnel_step, std::string::npos) << log;
  ASSERT_NE(evsip_step, std::string::npos) << log;
  EXPECT_LT(tunnel_step, log.find("TUNNEL: STARTUP -> WAITING_TO_CONNECT"));
  EXPECT_LT(log.find("TUNNEL: WAITING_TO_CONNECT -> CONNECTED"), evsip_step);
  EXPECT_NE(log.find("Starting tunnel connection attempt to 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("connection is direct"), std::string::npos);
  // The signalling role saw the tunnel's own address, not a loopback one.
  std::vector<std::string> connected = records(s, "\"event\": \"connected\"");
  ASSERT_FALSE(connected.empty());
  EXPECT_NE(connected[0].find("\"peer\": \"169.254.192.192:"), std::string::npos) << connected[0];
  EXPECT_NE(tunnel_output().find("\"event\": \"data\""), std::string::npos);

  // A capture of the tunnel's outer packets, started through the local API
  // and ended by its own limit, reads in tshark as the real-TCP stream to
  // the tunnel server.
  ASSERT_EQ(post(R"({"action": "pcap_start", "size": 3000})"), "null");
  EXPECT_NE(debug_state().find("\"pcap_active\":true"), std::string::npos) << debug_state();
  ASSERT_TRUE(wait_with_logs([&] { return debug_state().find("\"pcap_active\":false") != std::string::npos; }, 60,
                           "the capture's end"));
  std::filesystem::path capture = capture_file();
  ASSERT_FALSE(capture.empty());
  struct stat st{};
  ASSERT_EQ(stat(capture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(st.st_size, 3000 - 1500);
  std::string fields;
  ASSERT_TRUE(test_run({"tshark", "-r", capture.string(), "-T", "fields", "-e", "tcp.srcport", "-e", "tcp.dstport"},
                       &fields))
      << fields;
  std::string port_text = std::to_string(port);
  int sent = 0, received = 0, other = 0;
  for (size_t at = 0, end; at < fields.size(); at = end + 1) {
    end = fields.find('\n', at);
    if (end == std::string::npos) end = fields.size();
    std::string line = fields.substr(at, end - at);
    if (line.find('\t') == std::string::npos) continue;  // tshark's own notes
    if (line.substr(line.find('\t') + 1) == port_text) sent++;
    else if (line.substr(0, line.find('\t')) == port_text) received++;
    else other++;
  }
  EXPECT_GT(sent, 0) << fields;
  EXPECT_GT(received, 0) << fields;
  EXPECT_EQ(other, 0) << fields;

  // At exit the core resets the signalling connection inside the tunnel,
  // then the tunnel. It sends no FIN: the service's socket ends only
  // because the kernel took the reset.
  ASSERT_TRUE(records(s, "\"event\": \"closed\"").empty());
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
  std::string end = core_output();
  EXPECT_NE(end.find("Reset EVSIP"), std::string::npos);
  EXPECT_LT(end.find("Reset EVSIP"), end.find("Reset Tunnel"));
  EXPECT_TRUE(wait_with_logs([&] { return !records(s, "\"event\": \"closed\"").empty(); }, 20,
                           "the service's socket to end"));
  EXPECT_NE(tunnel_output().find("\"size\": 40, \"head\": \"45000028"), std::string::npos);
}

TEST_F(TunnelCore, UnderAFixedPbxSignallingStaysDirectThoughATunnelServerIsKnown) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  int port = start_tunnel_bridge("qzc0");
  ASSERT_GT(port, 0) << why;
  Service s = start_service({"--time-interval", "1"});
  write_cached_connection(BEHIND_TUNNEL, "127.0.0.1");
  pid_t core = start_core(s.address, s, {"--skip-upgrade"});

  ASSERT_TRUE(wait_with_logs([&] { return !records(s, HELLO).empty(); }, 90, "a direct HELLO"));
  std::vector<std::string> connected = records(s, "\"event\": \"connected\"");
  ASSERT_FALSE(connected.empty());
  EXPECT_NE(connected[0].find("\"peer\": \"127."), std::string::npos) << connected[0];
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
  std::string log = core_output();
  EXPECT_EQ(log.find("-> TUNNEL"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot send, waiting for STBC tunnel"), std::string::npos) << log;
  EXPECT_EQ(tunnel_output().find("\"accepted\""), std::string::npos) << tunnel_output();
}

TEST_F(TunnelCore, ASignallingConnectionRefusedInsideTheTunnelIsReleasedSafely) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  int port = start_tunnel_bridge("qzc0");
  ASSERT_GT(port, 0) << why;
  // Nothing listens on the signalling port: the kernel behind the bridge
  // refuses the connection, and the core releases its stack socket, which
  // the stack frees about 3 s later.
  Service s = start_service({"--time-interval", "1", "--tls-port", "5999"}, BEHIND_TUNNEL);
  write_cached_connection(BEHIND_TUNNEL, "127.0.0.1");
  pid_t core = start_signed_in_core(s);
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("Closing the EVSIP stream") != std::string::npos; }, 90,
                             "the refused connection to close"));
  ASSERT_TRUE(wait_with_logs(
      [&] { return core_output().find("final_destroy: 169.254.192.192:") != std::string::npos; }, 30,
      "the socket to be freed"));
  // The sanitizer's report, if any, comes right behind.
  wait_until([&] { return core_output().find("AddressSanitizer") != std::string::npos; }, std::chrono::seconds(2));
  EXPECT_EQ(core_output().find("AddressSanitizer"), std::string::npos) << core_output();
  EXPECT_TRUE(alive(core));
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// A local address given on the command line is the source of the tunnel's
// own connection to its server; inside the tunnel the stack keeps its own
// address, which the signalling role sees.
TEST_F(TunnelCore, ABindAddressIsTheSourceOfTheTunnelConnection) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  int port = start_tunnel_bridge("qzc0");
  ASSERT_GT(port, 0) << why;
  Service s = start_service({"--time-interval", "1", "--client-version", "0.15"}, BEHIND_TUNNEL);
  write_cached_connection(BEHIND_TUNNEL, "127.0.0.1");
  pid_t core = start_signed_in_core(s, {"--bind-ip", "127.0.0.5"});
  ASSERT_TRUE(wait_with_logs([&] { return !records(s, HELLO).empty(); }, 90, "a HELLO through the tunnel"));
  EXPECT_NE(tunnel_output().find("\"source\": \"127.0.0.5\""), std::string::npos) << tunnel_output();
  std::vector<std::string> connected = records(s, "\"event\": \"connected\"");
  ASSERT_FALSE(connected.empty());
  EXPECT_NE(connected[0].find("\"peer\": \"169.254.192.192:"), std::string::npos) << connected[0];
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
