#pragma once
// The stand-in avatar server (tools/service/avatar_server.py) over HTTPS on
// loopback, with its switches and recorded requests.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ready_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

struct avatar_server {
  temp_dir dir{"qzavatars"};
  std::unique_ptr<test_process> process;
  uint16_t port = 0;

  avatar_server(const std::string &source_dir, const std::string &cert, const std::string &key) {
    switches("{}");
    std::string ready = dir.path + "/ready.json";
    process = std::make_unique<test_process>(std::vector<std::string>{
        "python3", source_dir + "/tools/service/avatar_server.py", "--cert", cert, "--key", key, "--folder",
        dir.path, "--ready-file", ready, "--im-control", dir.path + "/im_control.jsonl"});
    port = wait_ready_port(ready, *process, 30);
  }

  // Read on every request.
  void switches(const std::string &json) const {
    std::ofstream(dir.path + "/switches.json.tmp") << json;
    std::rename((dir.path + "/switches.json.tmp").c_str(), (dir.path + "/switches.json").c_str());
  }

  static std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream f(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> requests() const { return lines_of(dir.path + "/record.jsonl"); }
  // What the IM role was told to push.
  std::vector<std::string> pushes() const { return lines_of(dir.path + "/im_control.jsonl"); }
};
