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
#include <functional>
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

namespace fs = std::filesystem;

namespace {

// The recorded requests: the operation, the name sent for TLS, the host,
// the user, the SUID and the checker's problems.
const char read_request[] = R"(
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get('event') == 'request':
        print(r['operation'], r['sni'], r['host'], r['body']['email'], r['body']['suid'], r['problems'])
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
    for (int i = 0; i < seconds * 50; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string out() { return read_file(root / "out.txt"); }

  // The fixture's loopback service options without the PBX address, under
  // which the core would never provision; the API's port is kept.
  std::vector<std::string> options_without_pbx() {
    std::vector<std::string> all = service_options(), kept;
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i] == "--pbx-ip") {
        i++;
        continue;
      }
      if (all[i] == "--control-ports" && i + 1 < all.size()) api_port = all[i + 1].substr(0, all[i + 1].find(','));
      kept.push_back(all[i]);
    }
    return kept;
  }

  std::string api_port;
};

TEST_F(ProvisioningCore, StoredCredentialsSignInThroughTheConnectionSteps) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzp0", "10.78.0.2/24", "10.78.0.1"));
  test_pki pki;
  ASSERT_TRUE(pki.ok);
  install("quorvane-c");
  config_server server(QZ_SOURCE_DIR, pki.ca, pki.dir + "/ca.key", {});
  ASSERT_EQ(server.port, 443) << server.process->output;
  server.scenario(R"({"settings": [{"status": 200, "body": {
      "addrs": [{"ipv4": "127.0.0.2"}, {"dns": "stbc.example.test"}],
      "tunnel_settings": [{"protocol": "udp", "port": 5000}, {"protocol": "tcp", "port": 443}],
      "tunnel_keepalive": 6}}]})");
  fs::create_directories(data);
  ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
  // The tunnel server it names (real TCP; the UDP port stays closed), so
  // the tunnel step that follows does not fail and start over.
  script(bin / "tunnel", "exec python3 " QZ_SOURCE_DIR "/tools/service/tunnel_server.py \"$@\"");
  start("tunnel", {"--host", "127.0.0.2", "--port", "443", "--connections", "8"});

  loopback_services = false;
  std::vector<std::string> args = options_without_pbx();
  ASSERT_FALSE(api_port.empty());
  args.insert(args.end(), {"--service-ca-file", pki.ca, "--default-config-server", "127.0.0.1", "--log-to-stderr",
                           "--debug", "ALL=3,PHONE=4"});
  pid_t core = start("quorvane-c", args);
  ASSERT_TRUE(wait([&] { return out().find("CONNECTION: PROVISIONING -> TUNNEL") != std::string::npos; })) << out();
  // The user interface's view: done, signed in as the stored user. Taken at
  // once: with no upgrade server here, the core starts over a few seconds on.
  curl_result state = run_curl({"http://127.0.0.1:" + api_port + "/state?filter=provisioning"});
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
  EXPECT_EQ(python_output(read_request, {server.dir.path + "/record.jsonl"}),
            "settings 127.0.0.1 127.0.0.1 ada@example.test 0123456789abcdef0123456789abcdef []\n");
  EXPECT_EQ(python_output(read_state, {state.output}), "3 0 True ada@example.test\n") << state.output << "\n"
                                                                                     << out();
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
