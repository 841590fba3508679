#pragma once
// The stand-in configuration server (tools/service/config_server.py) over
// HTTPS, with its scenario file and its recorded requests. Tests that need
// its fixed port 443 run in a private network namespace, where they may
// also give names of their own through a private hosts file.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_netns.h"
#include "tests/support/ready_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

struct config_server {
  temp_dir dir{"qzconfig"};
  std::unique_ptr<test_process> process;
  uint16_t port = 0;

  // ca, ca_key: the CA that signs its certificate, for the names given.
  config_server(const std::string &source_dir, const std::string &ca, const std::string &ca_key,
                const std::vector<std::string> &names, const std::string &address = "127.0.0.1", int fixed_port = 443) {
    scenario("{}");
    std::string ready = dir.path + "/ready.json";
    std::vector<std::string> args = {"python3",   source_dir + "/tools/service/config_server.py",
                                     "--address", address,
                                     "--port",    std::to_string(fixed_port),
                                     "--ca-cert", ca,
                                     "--ca-key",  ca_key,
                                     "--scenario", dir.path + "/scenario.json",
                                     "--folder",  dir.path,
                                     "--ready-file", ready};
    for (const auto &n : names) args.insert(args.end(), {"--name", n});
    process = std::make_unique<test_process>(args);
    port = wait_ready_port(ready, *process, 30);
  }

  // The replies, as config_server.py reads them (on every request).
  void scenario(const std::string &json) const {
    std::ofstream(dir.path + "/scenario.json.tmp") << json;
    std::rename((dir.path + "/scenario.json.tmp").c_str(), (dir.path + "/scenario.json").c_str());
  }

  // One JSON text per request, in arrival order.
  std::vector<std::string> requests() const {
    std::ifstream f(dir.path + "/record.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
};

// A hosts file and a resolver that answers nothing, for this namespace only.
inline bool private_hosts(const std::string &folder, const std::string &hosts) {
  std::ofstream(folder + "/hosts") << "127.0.0.1 localhost\n" << hosts;
  std::ofstream(folder + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  return private_netns::bind_file(folder + "/hosts", "/etc/hosts") &&
         private_netns::bind_file(folder + "/resolv.conf", "/etc/resolv.conf");
}
