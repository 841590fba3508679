// The volume and peripheral controllers of the real core against the
// stand-in signalling role: a volume change through the local API wakes the
// waiting state polls even at the top of the range (under "pbx_ip" the
// upgrade check never runs, so the settings stay local; their save to the
// service is the tunnel sign-in's test); the selected devices, found on a
// private PulseAudio server before signalling is up, are reported once on
// every connection the service drops and the core makes again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/pulse_server.h"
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

TEST_F(SmallControllersCore, PeripheralsAreReportedOnceOnEveryConnection) {
  pulse_server pulse({"desk"}, {"mic"});
  ASSERT_TRUE(pulse.ok()) << "pulseaudio did not start";
  for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
    extra_environment.push_back(std::string(name) + "=" + getenv(name));
  start_all({"--time-interval", "30", "--drop-after", "5", "--drop-after", "5"});
  ASSERT_TRUE(wait_records(service, HELLO, 3, 90));
  // The third connection has had its time to report.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Per connection: how many reports, and whether the speaker was named.
  const char *per_connection = R"(
import json, sys
counts = []
for line in open(sys.argv[1], encoding='utf-8'):
    r = json.loads(line)
    if r.get('event') == 'connected':
        counts.append(0)
    elif r.get('event') == 'request' and r.get('name') == 'REPORT_PERIPHERALS' and counts:
        counts[-1] += 1
        if 'desk_speaker' not in r['summary']:
            print('unnamed', r['summary'])
print(' '.join(map(str, counts)))
)";
  // The first connection may report again when the sound server's device
  // list settles after its first report; once settled, each connection
  // reports exactly once.
  std::string counts = python_output(per_connection, {service.record().string()});
  EXPECT_TRUE(counts == "1 1 1\n" || counts == "2 1 1\n") << counts << out().substr(0, 20000);
  EXPECT_EQ(records(service, "\"fault\": \"drop\"").size(), 2u);
}

}  // namespace
