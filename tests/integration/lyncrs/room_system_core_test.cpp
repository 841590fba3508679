// The room system's network exchange through the real core, built so that
// its room-system link reports a room system's model, against a Python room
// adapter on the video link's sockets: after signing in at the
// configuration server the core sends the adapter its network settings,
// pings it every second while it waits, passes over short answers and
// keeps waiting on a pong; a good result gives the adapter's address to
// the local API and moves the connection steps on to signalling. (Each
// failing answer's line, entry and restart, and the volume that follows
// once finished, are the unit test's.) The plain desktop core sends the
// adapter nothing of this. In a network namespace of its own (the
// configuration server's port is fixed), with a default route so that
// networking counts as configured.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/config_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/python_oracle.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

constexpr int SETTINGS = 115, RESULT = 116, PING = 117, PONG = 118, VOLUME = 68;

std::string hex32(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

// A network result: result, speed, duplex, auto-negotiation (big-endian
// words), the link-partner word, two spare bytes, then the address,
// netmask, gateway and name server as they travel (network order): the
// address is the one the test's namespace gives its link, 10.79.0.2/24.
std::string network_result(uint32_t result, uint32_t autoneg) {
  return hex32(result) + hex32(100) + hex32(1) + hex32(autoneg) + "abcd" + "0000" + "0a4f0002" + "ffffff00" +
         "0a4f0001" + "0a4f0035";
}

class RoomSystemCore : public SignallingFixture {
 protected:
  // The core (the room system's build unless told otherwise) signed in
  // through the configuration server, its signalling at the stand-in and
  // its video link at a Python adapter; false when a part did not start.
  bool start_all(const char *program) {
    if (!private_netns::add_default_route("qzl0", "10.79.0.2/24", "10.79.0.1")) {
      ADD_FAILURE() << "no default route";
      return false;
    }
    install(program);
    service = start_service({"--time-interval", "30"});
    config = std::make_unique<config_server>(QZ_SOURCE_DIR, service.file("ca.pem").string(),
                                             service.file("ca.key").string(), std::vector<std::string>{});
    if (config->port != 443) {
      ADD_FAILURE() << config->process->output;
      return false;
    }
    config->scenario(R"({"settings": [{"status": 200, "body": {"addrs": [{"ipv4": "127.0.0.2"}],
      "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6}}]})");
    std::filesystem::create_directories(data);
    if (!write_stored_sign_in((data / "settings.dat").string())) {
      ADD_FAILURE() << "no stored sign-in";
      return false;
    }
    int port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &ports) {
          return core = start_core(service.address, service,
                                   {"--control-ports", ports, "--debug", "ALL=3,PHONE=4"}, program);
        },
        [&](pid_t pid) { return alive(pid); });
    if (port == 0) {
      ADD_FAILURE() << out();
      return false;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    frames = root / "frames.jsonl";
    adapter = std::make_unique<test_process>(std::vector<std::string>{
        "python3", std::string(QZ_SOURCE_DIR) + "/tests/support/pcomms_peer.py", "--base",
        (root / "run" / "quorvane" / "quorvanev").string(), "--record", frames.string(), "--seconds", "350"});
    return true;
  }

  // The frames of one type the adapter received: "<time> <payload hex>".
  std::vector<std::string> received(int type) {
    // None until the adapter has its first frame to write.
    if (!std::filesystem::exists(frames)) return {};
    return split_lines(python_output(
        "import json, sys\n"
        "for l in open(sys.argv[1]):\n"
        "    f = json.loads(l)\n"
        "    if f['type'] == int(sys.argv[2]):\n"
        "        print('%.3f %s %s' % (f['time'], f['payload'] or '-', 'ok' if f['header_ok'] and f['stream'] == 255 "
        "and f['socket'] == 1 else 'bad'))\n",
        {frames.string(), std::to_string(type)}));
  }
  bool wait_received(int type, size_t n, int seconds) {
    return wait_for([&] { return received(type).size() >= n; }, seconds,
                    "frame " + std::to_string(type) + " x" + std::to_string(n));
  }
  void send(int type, const std::string &payload_hex) {
    adapter->send(std::to_string(type) + " 255 " + (payload_hex.empty() ? "-" : payload_hex) + "\n");
  }
  std::string tail() const {
    std::string all = out();
    return all.substr(all.size() > 12000 ? all.size() - 12000 : 0);
  }
  static double time_of(const std::string &frame) { return atof(frame.c_str()); }

  Service service;
  std::unique_ptr<config_server> config;
  std::unique_ptr<test_process> adapter;
  std::filesystem::path frames;
  pid_t core = -1;
  std::string base;
};

TEST_F(RoomSystemCore, TheAdapterConfiguresTheNetworkBeforeSignallingStarts) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  extra_environment.push_back("QZ_TEST_ROOM_MODEL=36");
  ASSERT_TRUE(start_all("quorvane-c-room"));
  // DHCP (a host-order flag), no static addresses, link automatic: speed 0
  // and full duplex.
  ASSERT_TRUE(wait_received(SETTINGS, 1, 90)) << adapter->output << tail();
  EXPECT_EQ(received(SETTINGS)[0].substr(received(SETTINGS)[0].find(' ') + 1),
            "01000000" + std::string(32, '0') + "00000000" + "00000001 ok");
  EXPECT_NE(out().find("CONNECTION: PROVISIONING -> LYNC_RS"), std::string::npos) << out();
  // Pings every second while the core waits (those sent before the adapter
  // was taken up arrive together with the settings).
  size_t early = received(PING).size();
  ASSERT_TRUE(wait_received(PING, early + 3, 30));
  std::vector<std::string> pings = received(PING);
  for (size_t i = early + 1; i < pings.size(); i++) {
    EXPECT_GT(time_of(pings[i]) - time_of(pings[i - 1]), 0.8) << pings[i];
    EXPECT_NE(pings[i].find(" - ok"), std::string::npos) << pings[i];
  }
  // Short answers are no answers.
  send(RESULT, network_result(1, 1).substr(0, 16));
  send(PONG, "0001");
  ASSERT_TRUE(wait_out("Ignoring unexpected frame (0x76)", 30));
  EXPECT_NE(out().find("Ignoring unexpected frame (0x74)"), std::string::npos);
  // A pong while the adapter waits for DHCP keeps the core waiting.
  send(PONG, "00000001");
  ASSERT_TRUE(wait_out("Received PONG whilst waiting for network result", 30));

  EXPECT_TRUE(records(service, HELLO).empty());

  // A good result: the adapter's address is the core's, and signalling starts.
  send(RESULT, network_result(1, 1));
  ASSERT_TRUE(wait_out("CONNECTION: LYNC_RS -> EVSIP", 30));
  EXPECT_NE(out().find("Received network result from Lync RS (ip=10.79.0.2, nm=255.255.255.0, gw=10.79.0.1, "
                       "ns=10.79.0.53, speed=100, auto=1, lp=0x0000ABCD, duplex=1, keep_alive=0)"),
            std::string::npos)
      << out();
  EXPECT_NE(run_curl({base + "/state?filter=network"}).output.find("\"ip\":\"10.79.0.2\""), std::string::npos);
  // The "audio" part a room system's core hands the user interface holds
  // the volumes of the golden file the interface's decoder is tested on:
  // only the in-call and ringer volumes.
  const std::string audio = run_curl({base + "/state?filter=audio"}).output;
  EXPECT_EQ(python_output("import json, sys\n"
                          "volumes = lambda part: sorted(k for k in part if k.endswith('_volume'))\n"
                          "part = volumes(json.loads(sys.argv[1])['audio'])\n"
                          "print(part if part != volumes(json.load(open(sys.argv[2]))) else 'same')\n",
                          {audio, std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/audio_room_system.json"}),
            "same\n")
      << audio;
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

// The desktop's own room-system link reports no model: the core signs in
// and signals with the adapter on its link, and sends it none of the
// exchange's frames.
TEST_F(RoomSystemCore, ThePlainDesktopCoreSendsTheAdapterNothing) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(start_all("quorvane-c"));
  ASSERT_TRUE(wait_records(service, HELLO, 1, 90));
  ASSERT_EQ(run_curl({"-d", R"({"action": "volume", "absolute": 7})", base + "/action"}).output, "null");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int type : {SETTINGS, PING, VOLUME}) EXPECT_TRUE(received(type).empty()) << type;
  EXPECT_EQ(out().find("Lync RS state"), std::string::npos);
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
