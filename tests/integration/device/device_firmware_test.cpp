// The real core upgrades a hardware video monitor from the stand-in
// service, in a network namespace of its own: a fast sign-in runs the
// tunnel, the service's signalling and upgrade roles listen behind it, and
// a Python device on the core's pcomms sockets plays a type-13 monitor with
// an audio unit behind it. The monitor asks for new firmware, gets the
// image the upgrade server sent and, restarted, is identified again with
// its audio unit. Faulty answers of the upgrade server end in the error
// display and a dropped link; a firmware file named on the command line
// comes from nginx while the service still names the firmware.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/pcomms_engine.h"
#include "tests/support/private_netns.h"
#include "tests/support/python_oracle.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_bridge_fixture.h"
#include "tests/support/upgrade_service.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

const std::string REQUIREMENT = "FIRMWARE=00A10203,FWREVISION=7";

// Python checks what the monitor received after its firmware requirement:
// the 4-byte total (host order) and then an image whose SHA-256 equals the
// file's. Prints the total, the bytes that followed and whether the digests
// match.
const char check_image[] = R"(
import hashlib, json, struct, sys
texts = []
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f.get('type') == 3:
        texts.append(bytes.fromhex(f['payload']))
at = texts.index(b'VM_FW_00a10203_7') + 1
total = struct.unpack('<I', texts[at])[0] if len(texts[at]) == 4 else -1
image = b''.join(texts[at + 1:])
want = open(sys.argv[2], 'rb').read()
print(total, len(image), hashlib.sha256(image).hexdigest() == hashlib.sha256(want).hexdigest())
)";

// The paths the upgrade server was asked for, each with its kind and the
// peer it came from.
const char read_upgrades[] = R"(
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(r['kind'], r['path'], r['peer'], r['status'])
)";

class DeviceFirmwareEndToEnd : public TunnelBridgeFixture<SignallingFixture> {
 protected:
  // The tunnel, the service behind it answering upgrades as the scenario
  // (JSON) says, a cached sign-in naming both, and the core signed in.
  void run_core(const std::string &scenario, const std::vector<std::string> &extra = {}) {
    ASSERT_GT(start_tunnel_bridge("qzd0", BEHIND_TUNNEL), 0) << why;
    fs::path file = root / "upgrade.json";
    std::ofstream(file) << scenario;
    s = start_service({"--time-interval", "1", "--client-version", "0.15", "--upgrade-port", "69",
                       "--upgrade-scenario", file.string(), "--answer-phone-state"},
                      BEHIND_TUNNEL);
    ASSERT_NO_FATAL_FAILURE(write_cached_connection(BEHIND_TUNNEL, BEHIND_TUNNEL));
    std::vector<std::string> args = options_without(service_options(), {"--pbx-ip", "--bind-ip"});
    loopback_services = false;
    args.insert(args.end(), {"--log-to-stderr", "--service-ca-file", s.file("ca.pem").string(), "--client-cert-file",
                             s.file("client.pem").string(), "--client-key-file", s.file("client.key").string(),
                             "--skip-upgrade", "--debug", "ALL=3,PHONE=4"});
    args.insert(args.end(), extra.begin(), extra.end());
    start("quorvane-c", args);
    ASSERT_TRUE(wait_with_logs([&] { return !records(s, HELLO).empty(); }, 90, "a HELLO through the tunnel"));
  }

  // A device connecting to the core's sockets, once the core resets it.
  std::unique_ptr<pcomms_engine> connect_engine() {
    auto e = std::make_unique<pcomms_engine>(QZ_SOURCE_DIR, (root / "run" / "quorvane" / "quorvanev").string(),
                                             (root / ("frames" + std::to_string(engines++) + ".jsonl")).string());
    return e;
  }
  bool texts_reach(pcomms_engine &e, size_t n, int seconds = 60) {
    return wait_with_logs([&] { return e.texts().size() >= n; }, seconds,
                          std::to_string(n) + " texts at the device");
  }
  // Resets the device (the text expected) and answers with a HELLO.
  void identify(pcomms_engine &e, uint32_t type, size_t texts_before, const char *reset = "VM_RESET",
                uint32_t sw_hw_ver = 0x00020003) {
    ASSERT_TRUE(texts_reach(e, texts_before + 1));
    ASSERT_EQ(e.texts()[texts_before], reset);
    e.send(3, pcomms_engine_hello(type, sw_hw_ver));
  }
  std::vector<std::string> upgrade_requests() {
    return split_lines(python_output(read_upgrades, {s.file("upgrade.jsonl").string()}));
  }
  // Waits until the core drops the link, as it does after the error display.
  bool dropped(pcomms_engine &e) {
    return wait_with_logs([&] { return e.closed(); }, 60, "the core to drop the link");
  }

  Service s;
  int engines = 0;
};

TEST_F(DeviceFirmwareEndToEnd, AMonitorIsUpgradedFromTheServiceAndIdentifiedAgainWithItsAudioUnit) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  // An image of a size that needs many frames and a last short one.
  fs::path image = root / "image.bin";
  std::string bytes;
  for (int i = 0; i < 70001; i++) bytes += static_cast<char>((i * 7919 + i / 251) & 0xFF);
  write_file(image, bytes);
  ASSERT_NO_FATAL_FAILURE(run_core("{\"replies\": [" + upgrade_json_text(REQUIREMENT) + "], \"builds\": [{\"file\": " +
                                   upgrade_json_text(image.string()) + "}], \"after_build\": [" +
                                   upgrade_json_text(REQUIREMENT) + ", " +
                                   upgrade_json_text("FIRMWARE=00000105,FWREVISION=3") + "]}"));

  // The monitor is told what the service requires and asks for it.
  auto monitor = connect_engine();
  ASSERT_NO_FATAL_FAILURE(identify(*monitor, 13, 0));
  ASSERT_TRUE(texts_reach(*monitor, 2));
  EXPECT_EQ(monitor->texts()[1], "VM_FW_00a10203_7");
  monitor->send_text("VM_REQ_00a10200");

  // The phone goes unavailable at the service before the download starts;
  // the monitor receives the total and the image.
  ASSERT_TRUE(wait_with_logs([&] { return upgrade_requests().size() >= 2; }, 60, "the build request"));
  EXPECT_FALSE(records(s, "524 STATUS 276:u32=2").empty());
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("SENDING_FW -> EXPECTING_DISCONNECT") != std::string::npos; },
                             60, "the whole image to be sent"));
  ASSERT_TRUE(wait_with_logs([&] { return !records(s, "524 STATUS 276:u32=1").empty(); }, 30, "the status back"));
  EXPECT_EQ(python_output(check_image, {monitor->record, image.string()}), "70001 70001 True\n");

  // The monitor restarts with its new firmware and an audio unit behind it:
  // both are identified and checked, and attached at the service.
  monitor->close();
  auto restarted = connect_engine();
  ASSERT_NO_FATAL_FAILURE(identify(*restarted, 13, 0));
  ASSERT_TRUE(texts_reach(*restarted, 2));
  restarted->send_text("VM_ACK_AA_00a10203");
  ASSERT_NO_FATAL_FAILURE(identify(*restarted, 35, 2, "AA_RESET", 0x00010001));
  ASSERT_TRUE(texts_reach(*restarted, 4));
  EXPECT_EQ(restarted->texts()[3], "AA_FW_00000105_3");
  restarted->send_text("AA_ACK_00000105");
  ASSERT_TRUE(wait_with_logs([&] { return !records(s, "1539 ATTACH_AUDIO_DEVICE 4:u32=35").empty(); }, 60,
                             "ATTACH_AUDIO_DEVICE"));
  EXPECT_FALSE(records(s, "1536 ATTACH_DEVICE 4:u32=13").empty());
  EXPECT_EQ(restarted->texts(),
            (std::vector<std::string>{"VM_RESET", "VM_FW_00a10203_7", "AA_RESET", "AA_FW_00000105_3"}));

  // Every request went through the tunnel, named as the device identifies
  // itself: kind, type, software and hardware versions, the phone's identity.
  std::vector<std::string> requests = upgrade_requests();
  ASSERT_EQ(requests.size(), 4u) << core_output();
  std::string identity;
  {
    std::string first = requests[0];
    size_t from = first.find("/VIDEOMONITOR_13_00020003_");
    ASSERT_NE(from, std::string::npos) << first;
    from += 26;
    identity = first.substr(from, first.find(' ', from) - from);
    EXPECT_FALSE(identity.empty());
  }
  std::string peer = std::string(" ") + TUNNEL_ADDRESS + " 200";
  EXPECT_EQ(requests[0], "configuration /VIDEOMONITOR_13_00020003_" + identity + peer);
  EXPECT_EQ(requests[1], "build /FIRMWARE_VIDEOMONITOR_13_00020003_" + identity + "_00A10203_7" + peer);
  EXPECT_EQ(requests[2], "configuration /VIDEOMONITOR_13_00020003_" + identity + peer);
  EXPECT_EQ(requests[3], "configuration /AUDIO_35_00010001_" + identity + peer);
}

// Each faulty answer ends in the error display and a dropped link; the
// device that connects next is checked from the start. One answer of 511
// bytes fits and is used.
TEST_F(DeviceFirmwareEndToEnd, FaultyRequirementAnswersEndInTheErrorDisplay) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  struct row {
    const char *what;
    std::string answer;  // JSON
    bool accepted;
  } rows[] = {
      {"404", "{\"status\": 404}", false},
      {"511 bytes", upgrade_json_text(REQUIREMENT + std::string(511 - REQUIREMENT.size(), ' ')), true},
      {"512 bytes", upgrade_json_text(REQUIREMENT + std::string(512 - REQUIREMENT.size(), ' ')), false},
      {"600 bytes", upgrade_json_text(REQUIREMENT + std::string(600 - REQUIREMENT.size(), ' ')), false},
      {"no revision", upgrade_json_text("FIRMWARE=00A10203"), false},
  };
  std::string replies;
  for (const row &r : rows) replies += (replies.empty() ? "" : ", ") + r.answer;
  ASSERT_NO_FATAL_FAILURE(run_core("{\"replies\": [" + replies + "]}"));
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    size_t statuses = records(s, "524 STATUS 276:u32=2").size();
    auto e = connect_engine();
    ASSERT_NO_FATAL_FAILURE(identify(*e, 13, 0));
    if (r.accepted) {
      ASSERT_TRUE(texts_reach(*e, 2));
      EXPECT_EQ(e->texts()[1], "VM_FW_00a10203_7");
      e->send_text("VM_ACK_00a10203");
      EXPECT_TRUE(wait_with_logs([&] { return !records(s, "1536 ATTACH_DEVICE 4:u32=13").empty(); }, 60, "ATTACH"));
      e->close();
      EXPECT_TRUE(wait_with_logs([&] { return !records(s, "1537 REMOVE_DEVICE 4:u32=13").empty(); }, 60, "REMOVE"));
      continue;
    }
    ASSERT_TRUE(dropped(*e));
    EXPECT_EQ(e->texts(), std::vector<std::string>{"VM_RESET"});
    EXPECT_EQ(records(s, "524 STATUS 276:u32=2").size(), statuses + 1);
  }
  std::vector<std::string> requests = upgrade_requests();
  EXPECT_EQ(requests.size(), std::size(rows)) << core_output();
  for (const std::string &r : requests) EXPECT_EQ(r.rfind("configuration /VIDEOMONITOR_13_00020003_", 0), 0u) << r;
  std::string log = core_output();
  EXPECT_NE(log.find("HTTP reply larger than expected (512)"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid firmware requirements message"), std::string::npos);
}

// Downloads the device cannot trust stop before the end; an answer to come
// back later drops the link after that time and the check starts again.
TEST_F(DeviceFirmwareEndToEnd, FaultyDownloadsNeverFinish) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  struct row {
    const char *what;
    std::string answer;  // JSON
    bool total_sent;     // after the reset and the requirement: only where a length was announced
  } rows[] = {
      {"retry in 2 s", "{\"text\": \"QUORVANE_RETRY=2\"}", false},
      {"retry x", "{\"text\": \"QUORVANE_RETRY=x\"}", false},
      {"short body", "{\"text\": \"" + std::string(3000, 'x') + "\", \"length\": 5000}", true},
      {"chunked", "{\"text\": \"0123456789abcdef\", \"chunked\": true}", false},
      {"404", "{\"status\": 404}", false},
  };
  std::string builds;
  for (const row &r : rows) builds += (builds.empty() ? "" : ", ") + r.answer;
  ASSERT_NO_FATAL_FAILURE(run_core("{\"replies\": [" + upgrade_json_text(REQUIREMENT) + "], \"builds\": [" + builds + "]}"));
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    auto e = connect_engine();
    ASSERT_NO_FATAL_FAILURE(identify(*e, 13, 0));
    ASSERT_TRUE(texts_reach(*e, 2));
    e->send_text("VM_REQ_00a10200");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dropped(*e));
    std::vector<std::string> texts = e->texts();
    if (!r.total_sent) {
      EXPECT_EQ(texts.size(), 2u);
    } else {
      ASSERT_GE(texts.size(), 3u);
      EXPECT_EQ(texts[2], std::string("\x88\x13\0\0", 4));  // 5000, in host order
      size_t image = 0;
      for (size_t i = 3; i < texts.size(); i++) image += texts[i].size();
      EXPECT_LT(image, 5000u);
    }
    if (r.what == std::string("retry in 2 s")) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
  }
  std::string log = core_output();
  EXPECT_NE(log.find("Delaying videomonitor firmware download for 2 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid retry interval"), std::string::npos);
  EXPECT_NE(log.find("Firmware size unusable"), std::string::npos);
  std::vector<std::string> requests = upgrade_requests();
  size_t builds_asked = 0;
  for (const std::string &r : requests) builds_asked += r.rfind("build /FIRMWARE_VIDEOMONITOR_13_", 0) == 0;
  EXPECT_EQ(builds_asked, std::size(rows)) << core_output();
}

// A firmware file named on the command line comes from that server by plain
// HTTP, directly; the requirement still comes from the service through the
// tunnel, and the service is never asked for a build.
TEST_F(DeviceFirmwareEndToEnd, ANamedFileComesFromNginxWhileTheServiceNamesTheFirmware) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  test_pki certificates;
  ASSERT_TRUE(certificates.ok);
  nginx_server web(certificates, "127.0.0.3", true);
  ASSERT_TRUE(web.ok);
  std::string bytes;
  for (int i = 0; i < 9000; i++) bytes += static_cast<char>((i * 31 + 7) & 0xFF);
  fs::create_directories(web.www + "/images");
  write_file(web.www + "/images/vm.img", bytes);
  ASSERT_NO_FATAL_FAILURE(run_core("{\"replies\": [" + upgrade_json_text(REQUIREMENT) + "]}",
                                   {"--device-file", "images/vm.img", "--device-ip", "127.0.0.3", "--device-port",
                                    std::to_string(web.port)}));
  auto e = connect_engine();
  ASSERT_NO_FATAL_FAILURE(identify(*e, 13, 0));
  ASSERT_TRUE(texts_reach(*e, 2));
  e->send_text("VM_REQ_00a10200");
  ASSERT_TRUE(wait_with_logs([&] { return core_output().find("SENDING_FW -> EXPECTING_DISCONNECT") != std::string::npos; },
                             60, "the whole image to be sent"));
  EXPECT_EQ(python_output(check_image, {e->record, web.dir.path + "/www/images/vm.img"}), "9000 9000 True\n");
  EXPECT_NE(core_output().find("* Overriding device firmware (downloading images/vm.img from 127.0.0.3:" +
                               std::to_string(web.port) + ")"),
            std::string::npos)
      << core_output();
  std::string access = read_file(web.dir.path + "/access.log");
  EXPECT_NE(access.find("\"GET /images/vm.img HTTP/1.1\" 200 9000"), std::string::npos) << access;
  std::vector<std::string> requests = upgrade_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("configuration /VIDEOMONITOR_13_00020003_", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find(TUNNEL_ADDRESS), std::string::npos) << requests[0];
}

}  // namespace
