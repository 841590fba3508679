// The real core against the stand-in service, its state document read with
// curl: what the service said about the endpoint, the line, the meetings and
// a call reaches the parts, and every reply is JSON without repeated names.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"

namespace fs = std::filesystem;

namespace {

class StateDocument : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  std::string address() const {
    pid_t pid = getpid();
    return "127." + std::to_string(64 | ((pid >> 8) & 0x3f)) + "." + std::to_string(pid & 0xff) + ".1";
  }

  void run(const std::vector<std::string> &scenarios) {
    fs::path folder = root / "service";
    std::vector<std::string> args = {"--address", address(), "--folder", folder.string(), "--ready-file",
                                     (folder / "ready.json").string()};
    for (const std::string &s : scenarios) args.insert(args.end(), {"--calls-scenario", s});
    start("service", args);
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    port = free_tcp_port("127.0.0.1");
    std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"));
    start("quorvane-c", {"--pbx-ip", address(), "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug", "ALL=3",
                         "--service-ca-file", (folder / "ca.pem").string(), "--client-cert-file",
                         (folder / "client.pem").string(), "--client-key-file", (folder / "client.key").string(),
                         "--control-bind-address", "127.0.0.1", "--control-ports", ports});
  }

  std::string state(const std::string &filter) {
    return run_curl({"http://127.0.0.1:" + std::to_string(port) + "/state?filter=" + filter}).output;
  }

  // Polls the document until every text shows; fails after the deadline.
  std::string wait_for(const std::vector<std::string> &texts, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string doc;
    while (std::chrono::steady_clock::now() < deadline) {
      doc = state("all");
      bool all = true;
      for (const std::string &t : texts) all = all && doc.find(t) != std::string::npos;
      if (all) return doc;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const std::string &t : texts)
      if (doc.find(t) == std::string::npos) ADD_FAILURE() << "not in the document: " << t;
    ADD_FAILURE() << doc.substr(0, 20000);
    return doc;
  }

  int port = 0;
};

TEST_F(StateDocument, RegistrationMeetingsAndACallReachTheParts) {
  run({"meetings", "outgoing_call"});
  std::string doc = wait_for({R"("line":{"counter":)", R"("id":1,"name":"","number":"1001")",
                              R"("name":"Standup")", R"("name":"Review")",
                              R"("name":"Bea Example","number":"2002")", R"("evsip_connected":true)"});
  EXPECT_EQ(python_json_check(doc), "ok\n") << doc;
  EXPECT_EQ(doc.find("\xEF\xBF\xBD"), std::string::npos) << doc;
  for (const char *part : {"\"time\":", "\"setup\":", "\"endpoint\":", "\"account\":", "\"audio\":",
                           "\"video\":", "\"device_selection\":", "\"version\":"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(python_json_check(state("default")), "ok\n");
}

}  // namespace
