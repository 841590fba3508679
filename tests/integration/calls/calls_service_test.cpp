// The core against the stand-in service, calls end to end: a dial set
// through the calls controller reaches the service as its request, the
// service's call moves the local call through its states, and hang-up,
// reject and ignore reach the service. The test core's local API has
// actions that call the controller directly (calls_driver.cpp); the calls'
// local states are read through them, and the service's record shows what
// it was sent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

class CallsService : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install(program);
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  // A loopback address of this test's own: the service port is fixed.
  std::string address() const {
    pid_t pid = getpid();
    return "127." + std::to_string(64 | ((pid >> 8) & 0x3f)) + "." + std::to_string(pid & 0xff) + ".3";
  }

  // The service answering dials, then the core against it with its API.
  void run(const std::vector<std::string> &service_args, const std::vector<std::string> &core_args = {}) {
    fs::path folder = root / "service";
    std::vector<std::string> args = {"--address", address(), "--folder", folder.string(), "--ready-file",
                                     (folder / "ready.json").string(), "--answer-dials"};
    args.insert(args.end(), service_args.begin(), service_args.end());
    start("service", args);
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    record = folder / "record.jsonl";
    int port = free_tcp_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> core = {
        "--pbx-ip", address(), "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug", "ALL=3",
        "--service-ca-file", (folder / "ca.pem").string(), "--client-cert-file", (folder / "client.pem").string(),
        "--client-key-file", (folder / "client.key").string(), "--control-bind-address", "127.0.0.1",
        "--control-ports", std::to_string(port) + "," + std::to_string(free_tcp_port())};
    core.insert(core.end(), core_args.begin(), core_args.end());
    pid_t pid = start(program, core);
    ASSERT_TRUE(wait_for([&] { return alive(pid) && run_curl({base + "/version"}).output.rfind("Version ", 0) == 0; }))
        << out();
  }

  std::string out() const { return read_file(root / "out.txt"); }

  bool wait_for(const std::function<bool()> &done, int seconds = 20) {
    return wait_until(done, std::chrono::seconds(seconds), std::chrono::milliseconds(100));
  }
  bool logged(const std::string &text, int seconds = 20) {
    return wait_for([&] { return out().find(text) != std::string::npos; }, seconds);
  }
  bool recorded(const std::string &text, int seconds = 20) {
    return wait_for([&] { return read_file(record).find(text) != std::string::npos; }, seconds);
  }

  std::string action(const std::string &name, const std::string &args = "") {
    return run_curl({"-d", "{\"action\": \"" + name + "\"" + (args.empty() ? "" : ", " + args) + "}",
                     base + "/action"})
        .output;
  }
  std::string calls() { return action("test_calls"); }
  // The calls list holds the text, within the deadline.
  bool calls_show(const std::string &text, int seconds = 30) {
    return wait_for([&] { return calls().find(text) != std::string::npos; }, seconds);
  }
  // The digits that follow the text, as a number (0 when none do).
  static uint32_t number_after(const std::string &text, const std::string &before) {
    size_t at = text.find(before);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::strtoul(text.c_str() + at + before.size(), nullptr, 10));
  }

  // Every reply of /state's calls part, polled until the service's record
  // holds the text and for a second more.
  std::vector<std::string> calls_until_recorded(const std::string &text) {
    std::vector<std::string> replies;
    auto until = std::chrono::steady_clock::time_point::max();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < std::min(until, deadline)) {
      replies.push_back(run_curl({base + "/state?filter=calls"}).output);
      if (until == std::chrono::steady_clock::time_point::max() && read_file(record).find(text) != std::string::npos)
        until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    EXPECT_NE(until, std::chrono::steady_clock::time_point::max()) << text << " never recorded";
    return replies;
  }

  // "<id> <state>" of the first call of each reply as Python's json reads
  // it ("none" when the list is empty), each change once.
  static std::vector<std::string> first_call_states(const std::vector<std::string> &replies) {
    std::string text = python_output(
        "import json, sys\n"
        "seen = []\n"
        "for reply in sys.argv[1:]:\n"
        "    calls = json.loads(reply)['calls']['list']\n"
        "    now = '%d %d' % (calls[0]['id'], calls[0]['state']) if calls else 'none'\n"
        "    if not seen or seen[-1] != now:\n"
        "        seen.append(now)\n"
        "print('\\n'.join(seen))",
        replies);
    return split_lines(text);
  }

  const char *program = "quorvane-c-calls";
  std::string base;
  fs::path record;
};

TEST_F(CallsService, DialOptionBecomesTheServicesCallAndHangsUp) {
  run({}, {"--dial-uri", "quorvane://call/2002"});
  ASSERT_TRUE(logged("local state transition: WAITING_TO_CONNECT -> REQUESTED")) << out();
  std::string local = std::to_string(number_after(out(), "Call (id:4294967295/local:"));
  ASSERT_NE(out().find("Call (id:4294967295/local:" + local + ") local state transition: NEW -> WAITING_TO_CONNECT"),
            std::string::npos)
      << out();
  // The request carries the intent's id as its request id.
  // Strings travel as UTF-8 or UTF-32 by the message's version.
  EXPECT_TRUE(recorded("\"summary\": \"2052 DIAL_CONTACT 2560:u32=" + local + " 2945:u32=0 791:u32=0 2847{2842:s"))
      << read_file(record);
  EXPECT_TRUE(recorded("=\\\"2002\\\"}\""));
  ASSERT_TRUE(logged("Call (id:301/local:" + local + ") local state transition: REQUESTED -> NORMAL")) << out();
  ASSERT_TRUE(calls_show("{\"id\":301,\"local_id\":" + local + ",\"local_state\":\"NORMAL\",\"state\":4"))
      << calls();
  EXPECT_EQ(out().find("Assert failed"), std::string::npos);

  // With a call up, a dial goes straight to the service: no local call.
  EXPECT_EQ(action("test_dial", "\"uri\": \"hollin://3003\""), "{\"local_id\":0}");
  ASSERT_TRUE(calls_show("{\"id\":302,")) << calls();
  EXPECT_TRUE(recorded(" 2837{2842:s"));
  EXPECT_TRUE(recorded("=\\\"3003\\\"}\""));

  // Hang-up: ENDCALL to the service, whose removal ends the call here.
  EXPECT_EQ(action("test_hangup", "\"local_id\": " + local), "{\"result\":0}");
  EXPECT_TRUE(recorded("\"summary\": \"778 ENDCALL 769:u32=301\""));
  EXPECT_TRUE(recorded("\"what\": \"call_removed\""));
  EXPECT_TRUE(logged("Call (id:301/local:" + local + ") local state transition: NORMAL -> ENDED_LOCAL"));
  EXPECT_TRUE(logged("Call (id:301/local:" + local + ") local state transition: ENDED_LOCAL -> ENDED_REMOTE"));
  EXPECT_TRUE(logged("Call (id:301/local:" + local + ") ENDED_REMOTE -> EXPIRED"));
  EXPECT_TRUE(calls_show("[{\"id\":302,")) << calls();
}

TEST_F(CallsService, ARefusedDialEndsRemotelyAndIsRetired) {
  run({});
  ASSERT_TRUE(logged("PHONE_CAPABILITY_MASK_1")) << out();
  std::string reply = action("test_dial", "\"uri\": \"quorvane://call/666\"");
  uint32_t local = number_after(reply, "\"local_id\":");
  ASSERT_NE(local, 0u) << reply;
  std::string id = std::to_string(local);
  EXPECT_TRUE(recorded("\"summary\": \"2052 DIAL_CONTACT 2560:u32=" + id));
  EXPECT_TRUE(logged("Failed local call (" + id + "), CONTACT_RESULT = 2")) << out();
  EXPECT_TRUE(logged("local:" + id + ") local state transition: REQUESTED -> ENDED_REMOTE"));
  EXPECT_TRUE(logged("local:" + id + ") ENDED_REMOTE -> EXPIRED"));
  EXPECT_TRUE(calls_show("{\"calls\":[]}"));
  // A hang-up of a call that is gone is refused with "not found".
  EXPECT_EQ(action("test_hangup", "\"local_id\": " + id), "{\"result\":7}");
}

TEST_F(CallsService, IncomingCallIsIgnoredThenRejected) {
  run({"--calls-scenario", "incoming_call"});
  ASSERT_TRUE(calls_show("\"id\":202,")) << calls() << out();
  std::string list = calls();
  EXPECT_NE(list.find("\"local_state\":\"NORMAL\",\"state\":6,\"ignored\":false"), std::string::npos) << list;
  std::string local = std::to_string(number_after(list, "\"local_id\":"));

  EXPECT_EQ(action("test_ignore", "\"local_id\": " + local), "{\"result\":0}");
  EXPECT_TRUE(recorded("\"summary\": \"775 IGNORECALL 769:u32=202\""));
  EXPECT_TRUE(calls_show("\"ignored\":true"));

  EXPECT_EQ(action("test_reject", "\"local_id\": " + local), "{\"result\":0}");
  EXPECT_TRUE(recorded("\"summary\": \"779 REJECT 769:u32=202\""));
  EXPECT_TRUE(logged("Call (id:202/local:" + local + ") local state transition: NORMAL -> HIDDEN"));
  // The service's removal of the ringing call deletes it.
  EXPECT_TRUE(logged("REMOVE_CALL: 202"));
  EXPECT_TRUE(calls_show("{\"calls\":[]}")) << calls();
  // Nothing reached the service for the hidden ringing call but the reject.
  EXPECT_EQ(read_file(record).find("778 ENDCALL"), std::string::npos);
}

// The real core, dialled through its own local API as a user would with
// curl: the number goes to the service as digits, the service's call shows
// in /state's calls part as dialling, ringing at the far end and connected,
// and the caller's hang-up ends it there.
class RealCoreCalls : public CallsService {
 protected:
  void SetUp() override {
    program = "quorvane-c";
    CallsService::SetUp();
  }
};

TEST_F(RealCoreCalls, ADialledCallGoesThroughItsStatesAndEndsWhenTheCallerHangsUp) {
  // Two seconds between the service's states, so that each one shows.
  run({"--dial-step", "2"});
  ASSERT_TRUE(logged("PHONE_CAPABILITY_MASK_1")) << out();
  EXPECT_EQ(run_curl({"-d", R"({"action":"dial","number":"2002"})", base + "/action"}).output, "null");
  EXPECT_TRUE(recorded("\"summary\": \"515 DIGIT 791:u32=0 1536:u32=50 1536:u32=48 1536:u32=48 1536:u32=50 "
                       "1536:u32=2147483683\""));
  // The service's DIALING, WAITING and INCALL as the local API numbers them
  // (1, 2, 4).
  std::vector<std::string> states = first_call_states(calls_until_recorded("\"state\": 4"));
  ASSERT_FALSE(states.empty());
  std::string id = states.back().substr(0, states.back().find(' '));
  EXPECT_EQ(states, (std::vector<std::string>{"none", id + " 1", id + " 2", id + " 4"}));

  EXPECT_EQ(run_curl({"-d", R"({"action":"hangup"})", base + "/action"}).output, "null");
  EXPECT_TRUE(recorded("\"summary\": \"778 ENDCALL 769:u32=301\""));
  // Ended (6), then gone from the list.
  std::vector<std::string> after = first_call_states(calls_until_recorded("\"what\": \"call_removed\""));
  EXPECT_TRUE(wait_for([&] {
    return first_call_states({run_curl({base + "/state?filter=calls"}).output}) == std::vector<std::string>{"none"};
  }));
  EXPECT_NE(std::find(after.begin(), after.end(), id + " 6"), after.end()) << testing::PrintToString(after);
}

}  // namespace
