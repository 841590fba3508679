/*
 * Runs the Python server as a child process that shares one temporary folder with the test. The
 * constructor writes empty switches, starts the server and waits for its ready file to learn the
 * port. After that, tests steer it through switches() and read back what it recorded through
 * requests().
 */
#pragma once
// The stand-in attachment storage server (tools/service/storage_server.py)
// over HTTPS on loopback, with its switches and recorded requests.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ready_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

struct storage_server {
  temp_dir dir{"qzstorage"};
  // Declared after dir so that it is destroyed first: the child is stopped before its folder is
  // removed.
  std::unique_ptr<test_process> process;
  uint16_t port = 0;

  storage_server(const std::string &source_dir, const std::string &cert, const std::string &key) {
    switches("{}");
    std::string ready = dir.path + "/ready.json";
    process = std::make_unique<test_process>(std::vector<std::string>{
        "python3", source_dir + "/tools/service/storage_server.py", "--cert", cert, "--key", key, "--folder",
        dir.path, "--ready-file", ready});
    port = wait_ready_port(ready, *process, 30);
  }

  // Read on every request.
  void switches(const std::string &json) const {
    // Written aside and then renamed, so a reader finds either the old switches or the new ones,
    // never half a file.
    std::ofstream(dir.path + "/switches.json.tmp") << json;
    std::rename((dir.path + "/switches.json.tmp").c_str(), (dir.path + "/switches.json").c_str());
  }

  // One unparsed line per entry; empty while there is no record file.
  std::vector<std::string> requests() const {
    std::ifstream f(dir.path + "/record.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
};
