// The call and endpoint actions of the real core, called with curl, against
// the stand-in service: what each request makes the service record, and the
// HTTP status of each answer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

std::string hex_u32(uint32_t key, uint32_t value) {
  char out[64];
  snprintf(out, sizeof out, "%08x00000004%08x", key, value);
  return out;
}

std::string hex_item(uint32_t key, const std::string &inner_hex) {
  char head[32];
  snprintf(head, sizeof head, "%08x%08zx", key, inner_hex.size() / 2);
  return head + inner_hex;
}

// The fields of the user uid of every dial by uid the service recorded, as
// Python's struct reads them.
const char *UIDS = R"(
import json, struct, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r.get("event") == "request" and r["name"] == "DIAL_BY_UID":
        raw = bytes.fromhex([i for i in r["items"] if i["key"] == 2852][0]["value"])
        print("uid %d %x %x %x" % struct.unpack("<iQHB", raw))
)";

// The JSON string value of a member of a one-line record; only the \" and
// \\ escapes occur in the summaries.
std::string json_string(const std::string &line, const std::string &member) {
  size_t at = line.find("\"" + member + "\": \"");
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + member.size() + 5; i < line.size() && line[i] != '"'; i++) {
    if (line[i] == '\\' && i + 1 < line.size()) i++;
    out += line[i];
  }
  return out;
}

class CallActionsService : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  // A loopback address of this test's own: the service port is fixed.
  std::string address() const {
    pid_t pid = getpid();
    return "127." + std::to_string(192 | ((pid >> 8) & 0x3f)) + "." + std::to_string(pid & 0xff) + ".3";
  }

  // The service, sending the update after its registration, then the core.
  void start_all(const std::string &update_hex = "", const std::string &debug = "ALL=3") {
    fs::path folder = root / "service";
    std::vector<std::string> args = {"--address", address(), "--folder", folder.string(), "--ready-file",
                                     (folder / "ready.json").string()};
    if (!update_hex.empty()) args.insert(args.end(), {"--update-hex", update_hex});
    start("service", args);
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    record = folder / "record.jsonl";
    int port = free_tcp_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    core = start("quorvane-c", {"--pbx-ip", address(), "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug",
                                debug, "--service-ca-file", (folder / "ca.pem").string(), "--client-cert-file",
                                (folder / "client.pem").string(), "--client-key-file",
                                (folder / "client.key").string(), "--control-ports",
                                std::to_string(port) + "," + std::to_string(free_tcp_port())});
    ASSERT_TRUE(wait_log("PHONE_CAPABILITY_MASK_1")) << out();
    // On connecting the core reports its handset and headset once, and the
    // smart-layout flag of the service's capabilities, logged before it is
    // acted on, sends one video-device report; the rows start after those,
    // so they are never counted as theirs.
    ASSERT_TRUE(wait_request("522 UPDATE_HEADSET")) << out();
    ASSERT_TRUE(wait_request("1540 UPDATE_VIDEO_DEVICE")) << out();
  }

  bool wait_request(const std::string &prefix) {
    return wait_until(
        [&] {
          for (const std::string &summary : recorded())
            if (summary.rfind(prefix, 0) == 0) return true;
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
  }

  std::string out() const { return read_file(root / "out.txt"); }

  bool wait_log(const std::string &text) {
    return wait_until([&] { return out().find(text) != std::string::npos; }, std::chrono::seconds(60),
                      std::chrono::milliseconds(100));
  }

  // The summary of every request the service recorded, in order.
  std::vector<std::string> recorded() {
    std::vector<std::string> summaries;
    for (const std::string &line : read_lines(record))
      if (line.find("\"event\": \"request\"") != std::string::npos) summaries.push_back(json_string(line, "summary"));
    return summaries;
  }

  // The answer's status and body, and the requests recorded after it up to
  // the next "home" (sent as a marker: nothing after it is waited for).
  struct answer {
    int status;
    std::string body;
    std::vector<std::string> requests;
  };
  answer call(const std::string &json) {
    size_t before = recorded().size();
    curl_result r = run_curl({"-d", json, "-w", "\n%{http_code}", base + "/action"});
    size_t cut = r.output.rfind('\n');
    answer a{std::stoi("0" + r.output.substr(cut + 1)), r.output.substr(0, cut), {}};
    run_curl({"-d", R"({"action":"home"})", base + "/action"});
    std::vector<std::string> all;
    // The marker need not be the last request: the core's own requests
    // (messaging's retries) may follow it at any time.
    std::vector<std::string>::iterator marker;
    if (wait_until(
            [&] {
              all = recorded();
              if (all.size() <= before) return false;
              marker = std::find(all.begin() + static_cast<long>(before), all.end(), "514 HOME");
              return marker != all.end();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(100))) {
      a.requests.assign(all.begin() + static_cast<long>(before), marker);
      // Messaging asks once for the signed-in user's own details, whenever
      // the owner arrives: no action here makes that request.
      std::erase_if(a.requests, [](const std::string &r) {
        return r.find("GET_CONTACT_DETAIL") != std::string::npos && r.find("2945:u32=1") != std::string::npos &&
               r.find("2852:") != std::string::npos;
      });
      return a;
    }
    ADD_FAILURE() << "no marker after " << json;
    return a;
  }

  fs::path record;
  std::string base;
  pid_t core = -1;
};

using strings = std::vector<std::string>;

TEST_F(CallActionsService, EachActionMakesTheServiceRecordItsRequest) {
  // A plain call that may be held and transferred, and is the active call.
  std::string update = hex_item(0x300, hex_u32(0x301, 101) + hex_u32(0x306, 4) + hex_u32(0x311, 0x6)) +
                     hex_u32(0x102, 101);
  start_all(update);
  ASSERT_TRUE(wait_log("PHONE_ACTIVE_CALL: 101")) << out();
  struct row {
    std::string json;
    int status;
    strings requests;
  } rows[] = {
      {R"({"action":"dial","number":"123"})", 200,
       {"515 DIGIT 791:u32=0 1536:u32=49 1536:u32=50 1536:u32=51 1536:u32=2147483683"}},
      {R"({"action":"dial","user_uid":"-5-00000000000000ab00ff01","call_type":1})", 200,
       {"790 DIAL_BY_UID 791:u32=1 2852:bytes=fbffffffab00000000000000ff0001"}},
      {R"({"action":"dial","favourite":2})", 200, {"2052 DIAL_CONTACT 791:u32=0 2945:u32=4 2824:u32=2"}},
      {R"({"action":"hold"})", 200, {"776 HOLD 769:u32=101"}},
      {R"({"action":"resume"})", 409, {}},
      // In a call the key goes as DTMF through the media, not as a request.
      {R"({"action":"keypad","digits":"5"})", 200, {}},
      {R"({"action":"start_transfer"})", 200, {"1280 STARTTRANS 769:u32=101"}},
      {R"({"action":"create_conference"})", 409, {}},
      {R"({"action":"add_to_conference"})", 200, {"1027 CONFERENCE 769:u32=101"}},
      {R"({"action":"lock_conference"})", 200, {}},
      {R"({"action":"unmute_participant","partid":101})", 200, {"1153 UNMUTE_PARTICIPANT 769:u32=101 1025:u32=101"}},
      {R"({"action":"mute_participant","partid":101})", 400, {}},
      {R"({"action":"change_layout","layout":-1})", 400, {}},
      {R"({"action":"do_not_disturb"})", 200, {"769 DND_ON"}},
      // No upgrade check has told the core a version of 0.15 or later.
      {R"({"action":"dnd_timed","end":1900000000})", 500, {}},
      {R"({"action":"forward_calls","target":"voicemail"})", 200, {"780 SET_CALL_FORWARDING 261:u32=1"}},
      {R"({"action":"forward_calls","target":"mobile"})", 200, {"780 SET_CALL_FORWARDING 261:u32=2"}},
      {R"({"action":"forward_calls","target":"number","number":"0123"})", 200,
       {"780 SET_CALL_FORWARDING 261:u32=3 262:s32=\"0123\""}},
      {R"({"action":"forward_calls","off":true})", 200, {"780 SET_CALL_FORWARDING 261:u32=0"}},
      {R"({"action":"set_status","status":3})", 200, {"524 STATUS 276:u32=3"}},
      {R"({"action":"invite","email":"guest@example.com"})", 200,
       {"527 INVITE_USER 384:s32=\"guest@example.com\" 386:u32=1"}},
      {R"({"action":"dial","scheduled_conference":1})", 409, {}},
  };
  for (const row &r : rows) {
    answer a = call(r.json);
    EXPECT_EQ(a.status, r.status) << r.json << " " << a.body;
    EXPECT_EQ(a.requests, r.requests) << r.json;
  }
  EXPECT_EQ(python_output(UIDS, {record.string()}), "uid -5 ab ff 1\n");
  if (HasFailure())
    for (const std::string &summary : recorded()) ADD_FAILURE() << "recorded: " << summary;
}

TEST_F(CallActionsService, ShutdownIsAnsweredAndTheCoreExitsCleanly) {
  start_all("", "ALL=5");  // the token must not appear even in trace lines
  answer token = call(R"({"action":"set_notification_token","token":"f00dfeedcafe"})");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.requests, strings{"528 SET_APN_TOKEN 285:bytes=663030646665656463616665"});
  curl_result r = run_curl({"-d", R"({"action":"shutdown"})", "-w", "%{http_code}", base + "/action"});
  EXPECT_EQ(r.output, "null200");
  EXPECT_EQ(wait_exit(core), 0);
  EXPECT_EQ(out().find("f00dfeedcafe"), std::string::npos);
}

}  // namespace
