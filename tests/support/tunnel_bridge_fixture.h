#pragma once
// Whole-core tests through the stand-in tunnel server's TUN bridge, in the
// test's private network namespace (private_netns.h): the core's tunnel
// reaches the server over real TCP, and the inner packets go to and from
// the kernel through a TUN device. Services that listen on 169.254.10.1
// are reached through the tunnel and see the tunnel's own address as their
// peer; anything the core opens directly arrives from a local address.
// Base is the test's process fixture (ProcessFixture or one derived from it).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_netns.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/test_process.h"

// Where services behind the tunnel listen, and the address they see.
constexpr const char *BEHIND_TUNNEL = "169.254.10.1";
constexpr const char *TUNNEL_ADDRESS = "169.254.192.192";

// The options without those named (each with its value).
inline std::vector<std::string> options_without(const std::vector<std::string> &all,
                                                const std::vector<std::string> &dropped) {
  std::vector<std::string> kept;
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    bool drop = false;
    for (const auto &d : dropped) drop = drop || all[i] == d;
    if (!drop) kept.insert(kept.end(), {all[i], all[i + 1]});
  }
  return kept;
}

// The value of an option; empty when absent.
inline std::string option_value(const std::vector<std::string> &all, const std::string &name) {
  for (size_t i = 0; i + 1 < all.size(); i += 2)
    if (all[i] == name) return all[i + 1];
  return "";
}

inline bool tun_device_available() {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun >= 0) close(tun);
  return tun >= 0;
}

// The test body runs in a private network namespace of its own, where a
// TUN device can be made; skipped with a message where either is refused.
#define QZ_IN_TUNNEL_NETNS_OR_RETURN()                                                           \
  QZ_IN_PRIVATE_NETNS_OR_RETURN();                                                               \
  if (!tun_device_available()) GTEST_SKIP() << "no TUN device here (/dev/net/tun cannot be opened)"

template <class Base>
class TunnelBridgeFixture : public Base {
 protected:
  void TearDown() override {
    tunnel.reset();
    Base::TearDown();
  }

  // Inside the namespace: a link with a default route (so that networking
  // is configured), then the tunnel server on host:port (0: any free port)
  // with its TUN device. The port it listens on, or 0; why says what failed.
  int start_tunnel_bridge(const std::string &link, const std::string &host = "127.0.0.1", int port = 0,
                          int connections = 16) {
    if (!private_netns::add_default_route(link, "10.78.0.2/24", "10.78.0.1")) {
      why = "the default route could not be added";
      return 0;
    }
    tunnel_log = this->root / "tunnel.jsonl";
    // Its output goes to a file: nothing has to keep a pipe drained.
    std::vector<std::string> command{
        "/bin/sh", "-c", "log=$1; shift; exec \"$@\" > \"$log\" 2>&1", "tunnel", tunnel_log.string(),
        "/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--tun", "qzt0", "--host", host,
        "--port", std::to_string(port), "--connections", std::to_string(connections)};
    command.insert(command.end(), tunnel_args.begin(), tunnel_args.end());
    tunnel = std::make_unique<test_process>(command);
    for (int i = 0; i < 400; i++) {
      std::string log = tunnel_output();
      size_t at = log.find("\"listening\", \"port\": ");
      if (at != std::string::npos) return tunnel_port = atoi(log.c_str() + at + 21);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the tunnel server did not listen: " + tunnel_output();
    return 0;
  }

  std::string tunnel_output() const { return Base::read_file(tunnel_log); }

  // Inner packets the core sent through the tunnel to an IPv4 address.
  size_t inner_packets_to(const std::string &ipv4) const {
    unsigned a, b, c, d;
    if (sscanf(ipv4.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    char destination[16];
    snprintf(destination, sizeof destination, "%02x%02x%02x%02x", a, b, c, d);
    size_t n = 0;
    for (const std::string &line : Base::read_lines(tunnel_log)) {
      size_t at = line.find("\"event\": \"inner\"");
      size_t head = line.find("\"head\": \"", at == std::string::npos ? line.size() : at);
      // The destination is bytes 16 to 19 of the packet's head.
      if (head != std::string::npos && line.size() >= head + 9 + 40 && line.compare(head + 9 + 32, 8, destination) == 0)
        n++;
    }
    return n;
  }

  // A signed-in user's files in data: stored credentials and the connection
  // record of an earlier sign-in naming the tunnel server (at tunnel_host
  // and the bridge's port) and the signalling address. The core makes its
  // own store first, so it runs once here (log_from then marks the end of
  // that run's output).
  void write_cached_connection(const std::string &pbx_address, const std::string &tunnel_host) {
    std::string none = "{\"count\": 0, \"ports\": []}";
    std::string record =
        std::string("{\"pbx_addr\": \"") + pbx_address +
        ":5152\", \"log_server_url\": \"\", \"tunnel_keepalive_interval\": 6, \"evsip_major\": 0, "
        "\"fw_revision\": 1, \"fw_version\": 1, \"tunnel_selector\": {\"count\": 1, \"order\": [3], \"ports\": "
        "{\"udp\": " + none + ", \"fake_tcp\": " + none + ", \"real_tcp\": {\"count\": 1, \"ports\": [" +
        std::to_string(tunnel_port) + "]}}}, \"evsip_minor\": 15, \"tunnel_tos\": 0, \"stbc_addrs\": [\"" +
        tunnel_host + "\"], \"stbc_addrs_length\": 1}";
    // A run under a given PBX leaves no connection record behind.
    pid_t first = this->start("quorvane-c", {"--log-to-stderr"});
    auto store_made = [&] { return core_output().find("Failed to load connection settings") != std::string::npos; };
    ASSERT_TRUE(wait_with_logs(store_made, 60, "the store"));
    kill(first, SIGTERM);
    ASSERT_EQ(this->wait_exit(first), 0);
    log_from = Base::read_file(this->root / "out.txt").size();
    ASSERT_TRUE(write_stored_sign_in((this->data / "settings.dat").string()));
    bool ok = false;
    sqlite_cli((this->data / "settings.db").string(),
               "INSERT INTO kv_data (key, type, value) VALUES ('connection', 2, '" + record + "');", &ok);
    ASSERT_TRUE(ok);
  }

  // The programs' output since log_from.
  std::string core_output() const { return Base::read_file(this->root / "out.txt").substr(log_from); }

  // Polls every 50 ms; fails the test after the deadline, with both logs.
  bool wait_with_logs(const std::function<bool()> &done, int seconds, const std::string &what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string log = core_output();
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << log.substr(0, 30000) << "\n...\n" << log.substr(log.size() > 10000 ? log.size() - 10000 : 0)
                  << "\n" << tunnel_output().substr(0, 3000);
    return false;
  }

  std::unique_ptr<test_process> tunnel;
  // Further options of the next start_tunnel_bridge's server.
  std::vector<std::string> tunnel_args;
  std::filesystem::path tunnel_log;
  int tunnel_port = 0;
  size_t log_from = 0;
  std::string why;
};
