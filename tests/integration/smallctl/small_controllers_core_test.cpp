// The volume controller of the real core against the stand-in signalling
// role: a change through the local API wakes the waiting state polls even
// at the top of the range. (Under "pbx_ip" the upgrade check never runs, so
// the settings save to the service stays off: its coalescing is a unit
// test's.)
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

class SmallControllersCore : public SignallingFixture {
 protected:
  void start_all(const std::vector<std::string> &service_args) {
    service = start_service(service_args);
    int port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &ports) {
          return core = start_core(service.address, service, {"--control-ports", ports, "--debug", "ALL=3,PHONE=4"});
        },
        [&](pid_t pid) { return alive(pid); });
    ASSERT_NE(port, 0) << out();
    base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(wait_records(service, HELLO, 1, 60));
  }
  std::string post(const std::string &json) { return run_curl({"-d", json, base + "/action"}).output; }

  Service service;
  pid_t core = -1;
  std::string base;
};

TEST_F(SmallControllersCore, VolumeChangesPushTheAudioStateEvenAtTheTop) {
  start_all({"--time-interval", "30"});
  ASSERT_EQ(post(R"({"action": "volume", "absolute": 9})"), "null");
  ASSERT_EQ(post(R"({"action": "volume", "direction": "up"})"), "null");
  // At the top a further step keeps 10 and still wakes a waiting poll.
  std::string doc = run_curl({base + "/state?filter=audio"}).output;
  ASSERT_EQ(doc.rfind("{\"counter\":", 0), 0u) << doc;
  std::string counter = doc.substr(11, doc.find(',') - 11);
  test_process waiting({"curl", "-s", "-m", "30", "--noproxy", "*",
                        base + "/state?filter=audio&counter=" + counter});
  EXPECT_FALSE(waiting.pump(300));  // still waiting
  ASSERT_EQ(post(R"({"action": "volume", "direction": "up"})"), "null");
  waiting.wait_exit();
  waiting.pump(100);
  EXPECT_NE(waiting.output.find("\"audio\""), std::string::npos) << waiting.output;
  EXPECT_NE(run_curl({base + "/state?filter=audio"}).output.find("\"incall_volume\":10"), std::string::npos);
}

}  // namespace
