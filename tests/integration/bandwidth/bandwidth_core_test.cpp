// The service's bandwidth tests and minimum-bandwidth requests through the
// real core's tunnel, in a network namespace of its own: the stand-in
// signalling role sends the requests from behind the tunnel, the stand-in
// tunnel server prints the inner UDP datagrams whole, and a Python model of
// the generators regenerates every size and byte.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/private_netns.h"
#include "tests/support/python_oracle.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/tunnel_bridge_fixture.h"
#include "tests/support/wait.h"

namespace {

std::string hex32(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}
std::string item(uint32_t key, const std::string &value_hex) {
  return hex32(key) + hex32(static_cast<uint32_t>(value_hex.size() / 2)) + value_hex;
}
std::string u32(uint32_t key, uint32_t v) { return item(key, hex32(v)); }
std::string u16(uint32_t key, uint16_t v) { return item(key, hex32(v).substr(4)); }

// BANDWIDTH_TEST towards 169.254.10.1 (behind the tunnel).
std::string bandwidth_test(uint32_t tunnel, uint16_t port, uint32_t seconds, uint32_t rate, uint32_t smallest,
                           uint32_t largest) {
  return item(0x5F0, u32(0x5F1, tunnel) + u16(0x5F2, 0) + item(0x5F3, "a9fe0a01") + u16(0x5F4, port) +
                         u32(0x5F5, seconds) + u32(0x5F6, rate) + u32(0x5F7, smallest) + u32(0x5F8, largest));
}

std::string minimum_bandwidth(uint32_t tunnel, uint32_t rate) {
  return item(0x1700, u32(0x1701, tunnel) + u32(0x1702, rate));
}

class BandwidthCore : public TunnelBridgeFixture<SignallingFixture> {
 protected:
  // Signed in from a cached connection record naming the tunnel server,
  // the signalling role behind the tunnel sending the later updates.
  bool start_all(const std::vector<std::string> &later, const std::vector<std::string> &service_extra = {}) {
    tunnel_args = {"--quiet", "--record-udp", BEHIND_TUNNEL, "--record-udp", TUNNEL_ADDRESS};
    if (start_tunnel_bridge("qzb0") <= 0) {
      ADD_FAILURE() << why;
      return false;
    }
    std::vector<std::string> args = {"--time-interval", "30", "--client-version", "0.15"};
    for (const std::string &l : later) args.insert(args.end(), {"--later-hex", l});
    args.insert(args.end(), service_extra.begin(), service_extra.end());
    service = start_service(args, BEHIND_TUNNEL);
    write_cached_connection(BEHIND_TUNNEL, "127.0.0.1");
    if (::testing::Test::HasFatalFailure()) return false;
    std::vector<std::string> all = options_without(service_options_without_pbx(&api_port), {"--bind-ip"});
    loopback_services = false;
    all.insert(all.end(), {"--log-to-stderr", "--service-ca-file", service.file("ca.pem").string(),
                           "--client-cert-file", service.file("client.pem").string(), "--client-key-file",
                           service.file("client.key").string(), "--skip-upgrade", "--debug", "ALL=3,PHONE=4"});
    start("quorvane-c", all);
    return wait_with_logs([&] { return !records(service, HELLO).empty(); }, 90, "a HELLO through the tunnel");
  }

  // The model's verdict as JSON, or its complaint.
  std::string model(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"/usr/bin/python3", QZ_SOURCE_DIR "/tests/integration/bandwidth/bandwidth_model.py",
                                    tunnel_log.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    test_run(all, &out);
    return out;
  }

  Service service;
  int api_port = 0;
};

constexpr const char *ZERO = "Setting minimum bandwidth 0 bits/s on tunnel #0";

long json_number(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : atol(json.c_str() + at + key.size() + 4);
}

TEST_F(BandwidthCore, TestsSendTheGeneratorsBytesAtTheirRateAndBadRequestsAreRefused) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  ASSERT_TRUE(start_all({
      "3:" + bandwidth_test(0, 9001, 2, 16000, 4, 4),
      // The second test replaces the first; its sizes continue the sequence.
      "1:" + bandwidth_test(0, 9002, 5, 1000000, 100, 1200),
      "0:" + bandwidth_test(10, 9003, 5, 64000, 4, 4),
      "0:" + bandwidth_test(0, 9003, 5, 64000, 5, 4),
      "0:" + bandwidth_test(0, 9003, 5, 64000, 0, 65508),
  }));
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("Bandwidth test complete") != std::string::npos; }, 60,
                           "the second test's end"));
  std::string log = core_output();
  EXPECT_NE(log.find("Starting bandwidth test from port 0 to 169.254.10.1:9001 (duration=2s, rate=16kbit/s, "
                     "pkt_size=4->4)"),
            std::string::npos);
  EXPECT_NE(log.find("Stopping current bandwidth test"), std::string::npos);
  EXPECT_NE(log.find("Invalid BANDWIDTH_TEST_TUNNEL_INDEX (10)"), std::string::npos);
  EXPECT_NE(log.find("BANDWIDTH_TEST_PKT_SIZE_MIN is larger than BANDWIDTH_TEST_PKT_SIZE_MAX (min=5, max=4)"),
            std::string::npos);
  EXPECT_NE(log.find("BANDWIDTH_TEST_PKT_SIZE_MAX is larger than a UDP datagram (max=65508)"), std::string::npos);
  EXPECT_EQ(log.find("to 169.254.10.1:9003"), std::string::npos);
  std::string lines;
  for (size_t at = log.find("andwidth"); at != std::string::npos; at = log.find("andwidth", at + 1)) {
    size_t start = log.rfind('\n', at), end = log.find('\n', at);
    lines += log.substr(start + 1, end - start);
    at = end;
  }
  SCOPED_TRACE(lines);
  SCOPED_TRACE(tunnel_output().substr(0, 3000));

  // Every datagram is the model's, in order (the tunnel may drop some:
  // the model skips packets it does not find); the first is the low bytes
  // of outputs 2 to 5 (3701687786 chose the size 4).
  std::string verdict = model({"--dst", BEHIND_TUNNEL, "--kind", "xorshift", "--sizes", "9001:4:4", "--sizes",
                               "9002:100:1200"});
  ASSERT_NE(verdict.find("\"matched\""), std::string::npos) << verdict;
  EXPECT_EQ(verdict.find("mismatch"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("\"first\": \"e6aab05e\""), std::string::npos) << verdict;
  EXPECT_GT(json_number(verdict, "matched"), 100) << verdict;

  // 1 Mbit/s for 5 s: after the limiter's start-up credit the bytes arrive
  // at the rate.
  std::string second = model({"--dst", BEHIND_TUNNEL, "--kind", "xorshift", "--sizes", "9001:4:4", "--sizes",
                              "9002:100:1200", "--only-port", "9002"});
  long rate = json_number(second, "steady_rate");
  EXPECT_GE(rate, 125000 * 9 / 10) << second;
  EXPECT_LE(rate, 125000 * 11 / 10) << second;
}

// The user's "bandwidth_test" action asks the service for a test, and the
// test the service answers with runs: its datagrams are the generator's.
TEST_F(BandwidthCore, TheActionAsksTheServiceForATestThatRuns) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  ASSERT_TRUE(start_all({}, {"--bandwidth-test-hex", bandwidth_test(0, 9004, 2, 64000, 4, 64)}));
  curl_result r = run_curl({"-d", R"({"action": "bandwidth_test"})",
                            "http://127.0.0.1:" + std::to_string(api_port) + "/action"});
  EXPECT_EQ(r.output.find("error_code"), std::string::npos) << r.output;
  ASSERT_TRUE(wait_records(service, "\"name\": \"START_BANDWIDTH_TEST\"", 1, 30));
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("Bandwidth test complete") != std::string::npos; }, 60,
                             "the test's end"));
  EXPECT_NE(core_output().find("Starting bandwidth test from port 0 to 169.254.10.1:9004 (duration=2s, "
                               "rate=64kbit/s, pkt_size=4->64)"),
            std::string::npos);
  std::string verdict = model({"--dst", BEHIND_TUNNEL, "--kind", "xorshift", "--sizes", "9004:4:64"});
  EXPECT_EQ(verdict.find("mismatch"), std::string::npos) << verdict;
  EXPECT_GT(json_number(verdict, "matched"), 10) << verdict;
}

TEST_F(BandwidthCore, TheMinimumBandwidthFillerRunsUntilTheRateIsZero) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  ASSERT_TRUE(start_all({"3:" + minimum_bandwidth(0, 64000), "2:" + minimum_bandwidth(0, 128000),
                         "2:" + minimum_bandwidth(0, 0)}));
  // The disconnected model's reset set 0 once at start-up already.
  auto zeros = [&] {
    std::string log = core_output();
    int n = 0;
    for (size_t at = log.find(ZERO); at != std::string::npos; at = log.find(ZERO, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(wait_with_logs([&] { return zeros() >= 2; }, 60, "the service's rate 0"));
  EXPECT_NE(core_output().find("Setting minimum bandwidth 128000 bits/s on tunnel #0"), std::string::npos);
  std::string verdict = model({"--dst", TUNNEL_ADDRESS, "--port", "9", "--kind", "fast", "--seed", "0"});
  EXPECT_EQ(verdict.find("mismatch"), std::string::npos) << verdict;
  EXPECT_GE(json_number(verdict, "matched"), 2) << verdict;
  // The same tunnel twice keeps one filler: one source port throughout.
  std::string ports = python_output(
      "import json, sys\n"
      "seen = []\n"
      "for line in open(sys.argv[1]):\n"
      "    if '\"udp\"' in line:\n"
      "        e = json.loads(line)\n"
      "        if e.get('event') == 'udp' and e['dst_port'] == 9 and e['src_port'] not in seen:\n"
      "            seen.append(e['src_port'])\n"
      "print(len(seen), end='')\n",
      {tunnel_log.string()});
  EXPECT_EQ(ports, "1");
  // Rate 0 stopped it: nothing more arrives.
  long before = json_number(verdict, "matched");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string after = model({"--dst", TUNNEL_ADDRESS, "--port", "9", "--kind", "fast", "--seed", "0"});
  EXPECT_LE(json_number(after, "matched"), before + 64) << after;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string later = model({"--dst", TUNNEL_ADDRESS, "--port", "9", "--kind", "fast", "--seed", "0"});
  EXPECT_EQ(json_number(later, "matched"), json_number(after, "matched")) << later;
}

}  // namespace
