// The real core against the stand-in service, its state document read with
// curl: what the service said about the endpoint, the line, the meetings and
// a call reaches the parts, every reply is JSON without repeated names, and
// a caller from the network sees only the parts meant for it.
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/python_oracle.h"
#include "tests/support/signalling_fixture.h"

namespace {

class StateDocument : public SignallingFixture {
 protected:
  // The service with the call scenarios, then the core with its API on a
  // port of its own at the control address.
  void run(const std::vector<std::string> &scenarios, const std::string &control = "127.0.0.1") {
    std::vector<std::string> args;
    for (const std::string &s : scenarios) args.insert(args.end(), {"--calls-scenario", s});
    Service service = start_service(args);
    port = free_tcp_port(control.c_str());
    std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port(control.c_str()));
    start_core(service.address, service,
               {"--debug", "ALL=3", "--control-bind-address", control, "--control-ports", ports});
  }

  // The document as a caller from the address sees it (curl's own choice
  // when empty).
  std::string state(const std::string &filter, const std::string &from = "") {
    std::vector<std::string> args;
    if (!from.empty()) args = {"--interface", from};
    args.push_back("http://" + api_address + ":" + std::to_string(port) + "/state?filter=" + filter);
    return run_curl(args).output;
  }

  // Polls the document until every text shows; fails after the deadline.
  std::string wait_document(const std::vector<std::string> &texts, int seconds = 60) {
    std::string doc;
    auto all_there = [&] {
      doc = state("all");
      for (const std::string &t : texts)
        if (doc.find(t) == std::string::npos) return false;
      return true;
    };
    if (!wait_for(all_there, seconds, "the state document's texts")) {
      for (const std::string &t : texts)
        if (doc.find(t) == std::string::npos) ADD_FAILURE() << "not in the document: " << t;
      ADD_FAILURE() << doc.substr(0, 20000);
    }
    return doc;
  }

  // The document's part names, and the "version" part's members, in order.
  static std::string parts_and_version(const std::string &doc) {
    return python_output(
        "import json,sys\nd = json.loads(sys.argv[1])\n"
        "print(' '.join(k for k in d if k != 'counter'), '|', ' '.join(d['version']))",
        {doc});
  }

  int port = 0;
  std::string api_address = "127.0.0.1";
};

TEST_F(StateDocument, RegistrationMeetingsAndACallReachTheParts) {
  run({"meetings", "outgoing_call"});
  std::string doc = wait_document({R"("line":{"counter":)", R"("id":1,"name":"Ada Example","number":"1001")",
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

// The API on every address of a private network namespace: a caller on
// loopback sees the whole document, one from another address only the clock,
// the language, the build and the network, and the build without the full
// client's members.
TEST_F(StateDocument, NetworkCallerGetsTheClockLanguageBuildAndNetworkOnly) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // The connection steps wait for a route before they start signalling.
  ASSERT_TRUE(private_netns::add_default_route("qzs0", "10.79.0.2/24", "10.79.0.1"));
  ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "10.231.0.1/32", "dev", "lo"}), 0);
  ASSERT_EQ(private_netns::spawn_wait({"ip", "addr", "add", "10.231.0.2/32", "dev", "lo"}), 0);
  run({"outgoing_call"}, "0.0.0.0");
  std::string local = wait_document({R"("name":"Bea Example","number":"2002")", R"("evsip_connected":true)"});
  EXPECT_EQ(parts_and_version(local),
            "time locale version options setup network provisioning endpoint line calls scheduled_conferences audio "
            "video favorites debug zel im account notifications device_selection | counter version version_string "
            "fw_version_string revision build_stamp\n")
      << local;
  api_address = "10.231.0.1";
  std::string remote = state("all", "10.231.0.2");
  EXPECT_EQ(python_json_check(remote), "ok\n") << remote;
  EXPECT_EQ(parts_and_version(remote), "time locale version network | counter version version_string\n") << remote;
}

}  // namespace
