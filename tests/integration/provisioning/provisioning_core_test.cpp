// The real core signs in at the stand-in configuration server: its
// settings.dat holds stored credentials, so once networking is configured
// the connection steps start provisioning, which goes straight to the
// settings operation over verified HTTPS on port 443, learns and caches the
// tunnel server and settings, reaches FINISHED and hands over to the tunnel
// step. The test runs in a network namespace of its own, with a route so
// that networking is configured.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/config_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/test_pki.h"
#include "tests/support/service_behind_tunnel.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// The recorded requests: the operation, the name sent for TLS, the host,
// the user, the SUID and the checker's problems.
const char read_request[] = R"(
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get('event') == 'request':
        print(r['operation'], r['sni'], r['host'], r['body']['email'], r['body']['suid'], r['problems'], r['peer'])
)";

// The "provisioning" part of the state document, as Python reads it.
const char read_state[] = R"(
import json, sys
p = json.loads(sys.argv[1])['provisioning']
print(p['status'], p['error'], p['cached_credentials'], p['username'])
)";

class ProvisioningCore : public ProcessFixture {
 protected:
  bool wait(const std::function<bool()> &done, int seconds = 60) {
    return wait_until(done, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
  }
  std::string out() { return read_file(root / "out.txt"); }

  // The configuration server, its certificate signed by the given CA,
  // naming the tunnel server at stbc (real TCP on 443; the UDP port stays
  // closed); and the stored sign-in the core provisions with.
  std::unique_ptr<config_server> start_config_server(const std::string &ca, const std::string &ca_key,
                                                     const std::string &stbc) {
    auto server = std::make_unique<config_server>(QZ_SOURCE_DIR, ca, ca_key, std::vector<std::string>{});
    server->scenario(R"({"settings": [{"status": 200, "body": {"addrs": [{"ipv4": ")" + stbc +
                     R"("}, {"dns": "stbc.example.test"}],
      "tunnel_settings": [{"protocol": "udp", "port": 5000}, {"protocol": "tcp", "port": 443}],
      "tunnel_keepalive": 6}}]})");
    fs::create_directories(data);
    EXPECT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
    return server;
  }

  int api_port = 0;
};

TEST_F(ProvisioningCore, StoredCredentialsSignInThroughTheConnectionSteps) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzp0", "10.78.0.2/24", "10.78.0.1"));
  test_pki pki;
  ASSERT_TRUE(pki.ok);
  install("quorvane-c");
  std::unique_ptr<config_server> server = start_config_server(pki.ca, pki.dir + "/ca.key", "127.0.0.2");
  ASSERT_EQ(server->port, 443) << server->process->output;
  // The tunnel server it names, so the tunnel step that follows does not
  // fail and start over.
  script(bin / "tunnel", "exec python3 " QZ_SOURCE_DIR "/tools/service/tunnel_server.py \"$@\"");
  start("tunnel", {"--host", "127.0.0.2", "--port", "443", "--connections", "8"});

  loopback_services = false;
  std::vector<std::string> args = service_options_without_pbx(&api_port);
  ASSERT_NE(api_port, 0);
  args.insert(args.end(), {"--service-ca-file", pki.ca, "--default-config-server", "127.0.0.1", "--log-to-stderr",
                           "--debug", "ALL=3,PHONE=4"});
  pid_t core = start("quorvane-c", args);
  ASSERT_TRUE(wait([&] { return out().find("CONNECTION: PROVISIONING -> TUNNEL") != std::string::npos; })) << out();
  // The user interface's view: done, signed in as the stored user. Taken at
  // once: with no upgrade server here, the core starts over a few seconds on.
  curl_result state = run_curl({"http://127.0.0.1:" + std::to_string(api_port) + "/state?filter=provisioning"});
  ASSERT_EQ(state.exit_code, 0) << state.output;
  std::string log = out();
  EXPECT_NE(log.find("CONNECTION: NETWORKING -> PROVISIONING"), std::string::npos) << log;
  EXPECT_NE(log.find("PROVISIONING: PASTA_START -> PASTA_SETTINGS"), std::string::npos) << log;
  EXPECT_NE(log.find("STBC address is 127.0.0.2 (from config server)"), std::string::npos) << log;
  EXPECT_NE(log.find("Tunnel settings: 2 transports, 1 UDP and 1 TCP ports, keepalive 6"), std::string::npos) << log;
  EXPECT_NE(log.find("Cached provisioning results: 2 STBC addresses (first 127.0.0.2), 2 transports, keepalive 6, TOS 0"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("-> FINISHED"), log.find("CONNECTION: PROVISIONING -> TUNNEL")) << log;
  // The token never reaches the log.
  EXPECT_EQ(log.find("AQIDBAUGBwgJ"), std::string::npos);
  // An address as the server's name: sent as the TLS name, and the
  // certificate checked for that address.
  EXPECT_EQ(python_output(read_request, {server->dir.path + "/record.jsonl"}),
            "settings 127.0.0.1 127.0.0.1 ada@example.test 0123456789abcdef0123456789abcdef [] 127.0.0.1\n");
  EXPECT_EQ(python_output(read_state, {state.output}), "3 0 True ada@example.test\n") << state.output << "\n"
                                                                                     << out();
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// The same sign-in with the tunnel server's inner packets going to the
// kernel through its TUN device, and the upgrade and signalling roles
// behind it on 169.254.10.1, so the sign-in runs to FINISHED. The
// configuration server is reached over an operating-system socket; the
// upgrade check and signalling go through the tunnel.
class ProvisioningThroughTunnel : public ServiceBehindTunnel<ProvisioningCore> {
 protected:
  // The core signed in through every connection step, the upgrade check
  // and signalling through the tunnel; its pid once FINISHED, else 0.
  pid_t start_signed_in_core() {
    install("quorvane-c");
    if (start_service_behind_tunnel("qzp0").empty()) {
      ADD_FAILURE() << why;
      return 0;
    }
    server = start_config_server((service / "ca.pem").string(), (service / "ca.key").string(), BEHIND_TUNNEL);
    if (server->port != 443) {
      ADD_FAILURE() << server->process->output;
      return 0;
    }
    std::vector<std::string> args = core_options_through_tunnel(&api_port);
    if (api_port == 0) return 0;
    pid_t core = start("quorvane-c", args);
    if (!wait_with_logs([&] { return out().find("CONNECTION: EVSIP -> FINISHED") != std::string::npos; }, 120,
                        "FINISHED"))
      return 0;
    return core;
  }

  std::unique_ptr<config_server> server;
};

TEST_F(ProvisioningThroughTunnel, StoredCredentialsSignInDirectlyAndTheTunnelCarriesTheUpgradeCheckAndSignalling) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  pid_t core = start_signed_in_core();
  ASSERT_GT(core, 0);
  curl_result state = run_curl({"http://127.0.0.1:" + std::to_string(api_port) + "/state?filter=provisioning"});
  ASSERT_EQ(state.exit_code, 0) << state.output;
  std::string log = out();
  size_t step = 0;
  for (const char *next : {"CONNECTION: NETWORKING -> PROVISIONING", "CONNECTION: PROVISIONING -> TUNNEL",
                           "CONNECTION: TUNNEL -> UPGRADE", "CONNECTION: UPGRADE -> EVSIP",
                           "CONNECTION: EVSIP -> FINISHED"}) {
    size_t at = log.find(next, step);
    EXPECT_NE(at, std::string::npos) << next << "\n" << log;
    if (at != std::string::npos) step = at;
  }
  EXPECT_NE(log.find("PROVISIONING: PASTA_START -> PASTA_SETTINGS"), std::string::npos) << log;
  EXPECT_NE(log.find("STBC address is 169.254.10.1 (from config server)"), std::string::npos) << log;
  EXPECT_NE(log.find("Tunnel settings: 2 transports, 1 UDP and 1 TCP ports, keepalive 6"), std::string::npos) << log;
  EXPECT_NE(log.find("Cached provisioning results: 2 STBC addresses (first 169.254.10.1), 2 transports, keepalive 6, "
                     "TOS 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TUNNEL: WAITING_TO_CONNECT -> CONNECTED"), std::string::npos) << log;
  EXPECT_EQ(log.find("AQIDBAUGBwgJ"), std::string::npos);
  EXPECT_EQ(python_output(read_state, {state.output}), "3 0 True ada@example.test\n") << state.output;

  // Which way each request went. The configuration server: directly, from
  // a local address; nothing for it went into the tunnel.
  EXPECT_EQ(python_output(read_request, {server->dir.path + "/record.jsonl"}),
            "settings 127.0.0.1 127.0.0.1 ada@example.test 0123456789abcdef0123456789abcdef [] 127.0.0.1\n");
  EXPECT_EQ(inner_packets_to("127.0.0.1"), 0u);
  // The upgrade check and signalling came through the tunnel, from its
  // address.
  std::vector<std::string> checks = read_lines(service / "upgrade.jsonl");
  ASSERT_FALSE(checks.empty());
  for (const std::string &check : checks) {
    EXPECT_NE(check.find("\"kind\": \"configuration\""), std::string::npos) << check;
    EXPECT_NE(check.find("\"peer\": \"169.254.192.192\""), std::string::npos) << check;
  }
  std::string signalling;
  for (const std::string &line : read_lines(service / "record.jsonl"))
    if (signalling.empty() && line.find("\"event\": \"connected\"") != std::string::npos) signalling = line;
  EXPECT_NE(signalling.find("\"peer\": \"169.254.192.192:"), std::string::npos) << signalling;
  EXPECT_GT(inner_packets_to(BEHIND_TUNNEL), 0u);
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// The service prefers UDP, its first transport: that server refuses the
// handshakes of the first two attempts, the real-TCP server those of the
// first. After that failed attempt the core comes up over real TCP, takes
// the tunnel down to try UDP again and comes up over UDP; the connection
// steps hear of that tunnel alone.
TEST_F(ProvisioningThroughTunnel, ATunnelUpOverTcpAfterAFailedAttemptTriesThePreferredUdpAgain) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  install("quorvane-c");
  // Three refused handshakes end a transport's turn in an attempt.
  tunnel_args = {"--refuse", "3"};
  ASSERT_FALSE(start_service_behind_tunnel("qzp0").empty()) << why;
  test_process udp({"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--udp", "--echo", "--quiet",
                    "--host", BEHIND_TUNNEL, "--port", "5000", "--refuse", "6"});
  ASSERT_TRUE(udp.wait_for("\"listening\"")) << udp.output;
  server = start_config_server((service / "ca.pem").string(), (service / "ca.key").string(), BEHIND_TUNNEL);
  ASSERT_EQ(server->port, 443) << server->process->output;
  std::vector<std::string> args = core_options_through_tunnel(&api_port);
  ASSERT_NE(api_port, 0);
  pid_t core = start("quorvane-c", args);
  const std::string up = "TUNNEL: WAITING_TO_CONNECT -> CONNECTED";
  ASSERT_TRUE(wait_with_logs([&] { return out().find(up) != std::string::npos; }, 180, "a tunnel the steps hear of"));
  EXPECT_TRUE(udp.wait_for("\"event\": \"data\"")) << udp.output;
  std::string log = out();
  size_t failed = log.find("Tunnel disconnected (failures=1)");
  size_t retry = log.find("Tunnel failed to connect 1 times before succeeding, retry to see if UDP is possible");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(retry, std::string::npos) << log;
  EXPECT_LT(failed, retry);
  EXPECT_LT(retry, log.find(up));
  EXPECT_LT(retry, log.find("CONNECTION: TUNNEL -> "));
  EXPECT_EQ(log.find("Tunnel disconnected (failures=2)"), std::string::npos) << log;
  // The real-TCP tunnel did come up before it was taken down.
  EXPECT_NE(tunnel_output().find("\"event\": \"data\""), std::string::npos) << tunnel_output();
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// Once the upgrade check has finished, the settings the user changes go to
// the service: a burst of volume changes through the local API arrives as
// one settings save, five seconds after the first, carrying the last value.
// (Given "pbx_ip" or a fast sign-in the check never runs, and changes stay
// local.)
TEST_F(ProvisioningThroughTunnel, VolumeChangesReachTheServiceAsOneSettingsSave) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  pid_t core = start_signed_in_core();
  ASSERT_GT(core, 0);
  EXPECT_NE(out().find("CONNECTION: UPGRADE -> EVSIP"), std::string::npos);
  const std::string api = "http://127.0.0.1:" + std::to_string(api_port) + "/action";
  // What the service recorded of each settings save: its time and the
  // volume it carries (item 4006 inside the sound group).
  const char *saves = R"(
import json, struct, sys
for line in open(sys.argv[1], encoding='utf-8'):
    r = json.loads(line)
    if r.get('action') != 'SETTINGS':
        continue
    data = bytes.fromhex(''.join(i['hex'] for i in r['items']))
    at = data.find(struct.pack('>II', 4006, 4))
    print('%.3f %s' % (r['time'], struct.unpack_from('>I', data, at + 8)[0] if at >= 0 else 'none'))
)";
  auto recorded = [&] { return split_lines(python_output(saves, {(service / "record.jsonl").string()})); };
  size_t before = recorded().size();
  double sent = 0;
  for (int volume : {3, 4, 6}) {
    curl_result r = run_curl({"-d", R"({"action": "volume", "absolute": )" + std::to_string(volume) + "}", api});
    ASSERT_EQ(r.output, "null") << r.output;
    if (sent == 0) sent = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  ASSERT_TRUE(wait([&] { return recorded().size() > before; }, 30)) << out();
  // Nothing more follows within the next coalescing period.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::vector<std::string> after = recorded();
  ASSERT_EQ(after.size(), before + 1) << out();
  double at = atof(after.back().c_str());
  EXPECT_GE(at - sent, 4.5) << after.back();
  EXPECT_LT(at - sent, 10) << after.back();
  EXPECT_EQ(after.back().substr(after.back().find(' ') + 1), "6") << after.back();
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
