// Messaging on the wire: the real core against the stand-in service's IM
// role.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/stored_sign_in.h"

namespace {

const std::string fixture_file = std::string(QZ_SOURCE_DIR) + "/tools/service/im_conversations.json";

class ImCore : public SignallingFixture {
 protected:
  // The fixture with extra keys merged in.
  std::string fixture(const std::string &extra_keys) {
    std::string path = (root / "im.json").string();
    python_output("import json,sys; f=json.load(open(sys.argv[1])); f.update(json.loads(sys.argv[2])); "
                  "json.dump(f, open(sys.argv[3], 'w'))",
                  {fixture_file, extra_keys, path});
    return path;
  }
};

TEST_F(ImCore, AResponseToARequestNeverSentIsAcknowledgedAtOnce) {
  Service s = start_service({"--im", fixture(R"({"replay": [{"id": 77, "status": 0}]})")});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 1, 60));
  // The replayed answer went out before the end of responses; the core
  // acknowledged it with one 3095 carrying its id and nothing else.
  std::vector<std::string> order = record_values(
      s, "r['event'] in ('im_replayed', 'im_ack') or r.get('what') == 'IM_END_OF_RESPONSES'",
      "[r['event'], r.get('request_id'), r.get('what')]");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], R"(["im_replayed", 77, null])");
  EXPECT_EQ(order[1], R"(["sent", null, "IM_END_OF_RESPONSES"])");
  EXPECT_EQ(order[2], R"(["im_ack", 77, null])");
  EXPECT_EQ(record_values(s, "r['event'] == 'im_request'", "[r['line'], r['request_ids']]"),
            std::vector<std::string>{R"(["3095 5216:u32=77", [77]])"});
  EXPECT_EQ(record_values(s, "r['event'] == 'violation'", "r['detail']"), std::vector<std::string>{});
}

}  // namespace

namespace {

class ImDriver : public ImCore {
 protected:
  void SetUp() override {
    ImCore::SetUp();
    install("quorvane-c-im");
  }
  void plan(const std::string &text) { write_file(root / "home" / "im_driver_plan", text); }
  pid_t start_driver(const Service &s) { return start_core(s.address, s, {}, "quorvane-c-im"); }
  static std::vector<std::string> sends(const Service &s) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line']");
  }
};

TEST_F(ImDriver, RequestsGoThroughTheQueueAndEveryAnswerIsAcknowledged) {
  plan("send 3\nburst 17\n");
  Service s = start_service({"--im", fixture_file});
  start_driver(s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 20, 60));
  std::vector<std::string> texts = sends(s);
  ASSERT_EQ(texts.size(), 3u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(texts[i], "\"3081 5120{5121:u64=9} 5168{5172:u32=0 5173:u32=" + std::to_string(i + 1) +
                            " 5178{5179:enc=\\\"text " + std::to_string(i + 1) + "\\\"}} 5216:u32=" +
                            std::to_string(i + 1) + "\"");
  // Each request carried one id; the answers' cloud indexes came back.
  EXPECT_EQ(record_values(s, "r['event'] == 'im_ack' and not r['known']", "r").size(), 0u);
  EXPECT_TRUE(wait_out("im driver: answer 3 kind 0 response 1 result 102", 10));
  EXPECT_NE(out().find("im driver: answer 16 kind 2 response 1 result 5012"), std::string::npos);
}

TEST_F(ImDriver, AKilledCoreNeverReusesAMessageCounter) {
  plan("send 2\n");
  Service s = start_service({"--im", fixture_file});
  size_t seen = 0;
  for (int round = 0; round < 20; round++) {
    pid_t core = start_driver(s);
    ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", seen + 2, 60)) << "round " << round;
    seen = records(s, "\"name\": \"IM_SEND_MESSAGE\"").size();
    kill(core, SIGKILL);
    wait_exit(core);
  }
  std::vector<std::string> counters =
      record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line'].split('5173:u32=')[1].split()[0]");
  ASSERT_GE(counters.size(), 40u);
  for (size_t i = 1; i < counters.size(); i++) EXPECT_LT(std::stoul(counters[i - 1].substr(1)), std::stoul(counters[i].substr(1)));
  EXPECT_EQ(counters[0], "\"1\"");
  // A fresh data folder starts at 1 again; the service's ledger sees a
  // reused keystream then, which is why the counter is kept.
  std::filesystem::remove_all(root / "data");
  pid_t core = start_driver(s);
  ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", seen + 1, 60));
  kill(core, SIGKILL);
  wait_exit(core);
  std::vector<std::string> after =
      record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line'].split('5173:u32=')[1].split()[0]");
  EXPECT_EQ(after[seen], "\"1\"");
  // The reuse this made is the only violation; forget it before teardown checks.
  std::vector<std::string> violations = record_values(s, "r['event'] == 'violation'", "r['detail']");
  ASSERT_FALSE(violations.empty());
  for (const std::string &v : violations) EXPECT_NE(v.find("reused"), std::string::npos) << v;
  std::filesystem::remove(s.record());
}

}  // namespace

namespace {

TEST_F(ImDriver, ASendOutlivesADisconnectAndItsAnswerComesWithTheReplay) {
  plan("send 1\n");
  std::string control = (root / "im_control.jsonl").string();
  Service s = start_service({"--im", fixture(R"({"withhold": 1})"), "--im-control", control});
  start_driver(s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_withheld\"", 1, 60));
  write_file(control, "{\"close\": true}\n");
  // The core connects again; the answer to its first send is replayed before
  // the end of responses and still finds the request.
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 2, 90));
  EXPECT_TRUE(wait_out("im driver: answer 1 kind 0 response 1 result 100", 10));
  std::vector<std::string> acks = record_values(s, "r['event'] == 'im_ack'", "[r['request_id'], r['known']]");
  EXPECT_EQ(acks[0], "[1, true]");
  EXPECT_EQ(records(s, "\"event\": \"im_replayed\"").size(), 1u);
}

TEST_F(ImDriver, FailuresAreAcknowledgedAndRetriesAreNot) {
  plan("send 1\n");
  std::string control = (root / "im_control.jsonl").string();
  Service s = start_service({"--im", fixture(R"({"status": 1, "error_code": 3})"), "--im-control", control});
  start_driver(s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 1, 60));
  EXPECT_TRUE(wait_out("im driver: answer 1 kind 0 response 2", 10));
  write_file(control, "{\"status\": 2}\n{\"end_of_responses\": true}\n");
  ASSERT_TRUE(wait_out("im driver: answer 1 kind 0 response 3", 30));
  // A retry is not acknowledged: only the failure was.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(records(s, "\"event\": \"im_ack\"").size(), 1u);
}

TEST_F(ImDriver, EveryFailureCodeReachesTheSenderAndIsAcknowledged) {
  plan("send 1\n");
  for (int code = 0; code <= 3; code++) {
    SCOPED_TRACE("error code " + std::to_string(code));
    Service s = start_service({"--im", fixture(R"({"status": 1, "error_code": )" + std::to_string(code) + "}")});
    pid_t core = start_driver(s);
    ASSERT_TRUE(wait_out("im driver: answer 1 kind 0 response 2 result 0 error " + std::to_string(code), 60));
    ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 1, 30));
    EXPECT_EQ(record_values(s, "r['event'] == 'im_ack'", "[r['request_id'], r['known']]"),
              std::vector<std::string>{"[1, true]"});
    kill(core, SIGKILL);
    wait_exit(core);
  }
}

TEST_F(ImDriver, ASendTheServiceClosedOnIsAbortedAtTheNextEndOfResponses) {
  plan("send 1\n");
  Service s = start_service({"--im", fixture(R"({"close_before_answer": true})")});
  start_driver(s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_closed_before_answer\"", 1, 60));
  // No answer will come on the next connection: its end of responses tells
  // the sender so. The plan sends again in that session, and only that
  // answer is acknowledged.
  ASSERT_TRUE(wait_out("im driver: answer 1 kind 0 response 4", 90));
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 1, 30));
  EXPECT_EQ(record_values(s, "r['event'] == 'im_ack'", "r['known']"), std::vector<std::string>{"true"});
  EXPECT_EQ(records(s, "\"event\": \"im_answered\"").size(), 1u);
  EXPECT_EQ(sends(s).size(), 2u);
}

}  // namespace

namespace {

// The account snapshot outlives the core: stored in im.db after the
// greeting, it is what the local API shows after a restart before any
// connection is made.
class ImStoreCore : public SignallingFixture {
 protected:
  pid_t start_with_api(const std::string &address, const Service &trust) {
    port = free_tcp_port("127.0.0.1");
    std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"));
    return start_core(address, trust, {"--control-bind-address", "127.0.0.1", "--control-ports", ports});
  }
  std::string owner() {
    std::string doc = run_curl({"http://127.0.0.1:" + std::to_string(port) + "/state?filter=account"}).output;
    return python_output("import json,sys\ntry:\n a = json.loads(sys.argv[1])['account']\n"
                         " print(a['user_uid'], json.dumps(a['avatar'], sort_keys=True))\n"
                         "except (ValueError, KeyError):\n print('none')",
                         {doc});
  }
  void stop_core(pid_t core) {
    kill(core, SIGTERM);
    wait_exit(core);
  }
  int port = 0;
};

TEST_F(ImStoreCore, TheOwnerShowsAgainAfterARestartBeforeAnyConnection) {
  // Signed in before: the account is shown from the first moment.
  std::filesystem::create_directories(data);
  ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
  Service s = start_service({});
  pid_t core = start_with_api(s.address, s);
  std::string im_db = (data / "im.db").string();
  std::string row;
  EXPECT_TRUE(wait_for([&] { return (row = sqlite_cli_poll(im_db, "select hex(user_uid), number from endpoint;")) ==
                                    "0102030405060708090A0B0C0D0E0F|1001\n"; },
                       60, "the endpoint row"))
      << row;
  // The owner as the account shows it: uid and avatar.
  std::string before;
  ASSERT_TRUE(wait_for([&] { return (before = owner()).find("UID-67305985-0c0b0a09080706050e0d0f") != std::string::npos; },
                       60, "the account"))
      << before;
  stop_core(core);

  // Pointed at an address where no service listens.
  core = start_with_api(own_loopback(), s);
  std::string after;
  EXPECT_TRUE(wait_for([&] { return (after = owner()) == before; }, 60, "the stored account")) << after;
  EXPECT_EQ(sqlite_cli(im_db, "select count(*) from endpoint;"), "1\n");
  stop_core(core);
}

}  // namespace
