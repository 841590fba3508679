// What the service pushes of messaging, from the stand-in's IM role to the
// real core: update cycles into the model and im.db, the account's storage
// figures and the invalidation of the conversation lists.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"

namespace {

class ImPushes : public SignallingFixture {
 protected:
  void SetUp() override {
    SignallingFixture::SetUp();
    install("quorvane-c-im");
    control = (root / "im_control.jsonl").string();
  }
  // The IM fixture with conversation 9's cycle pushed after its subscription.
  std::string fixture_with_cycle(const std::string &cycle = CYCLE) {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle, path});
    return path;
  }
  void plan(const std::string &text) { write_file(root / "home" / "im_driver_plan", text); }
  pid_t start_driver(const std::string &address, const Service &s) {
    return start_core(address, s, {}, "quorvane-c-im");
  }
  void command(const std::string &json) {
    std::string old = std::filesystem::exists(control) ? read_file(control) : "";
    write_file(control, old + json + "\n");
  }
  std::string sql(const std::string &query) { return sqlite_cli((data / "im.db").string(), query); }
  bool stored(const std::string &query, const std::string &want) {
    std::string got;
    bool ok = wait_for([&] { return (got = sql(query)) == want; }, 60, query);
    EXPECT_EQ(got, want) << query;
    return ok;
  }
  void stop(pid_t core) {
    kill(core, SIGTERM);
    wait_exit(core);
  }
  // The subscribes the service received, as lines.
  static std::vector<std::string> subscribes(const Service &s) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3072", "r['line']");
  }
  std::string tail() {
    std::string lines;
    for (const std::string &l : split_lines(out()))
      if (l.find("im driver") != std::string::npos || l.find("IM") != std::string::npos ||
          l.find("DATASTORE") != std::string::npos)
        lines += l + "\n";
    return lines.substr(lines.size() > 12000 ? lines.size() - 12000 : 0);
  }
  std::string control;
};

TEST_F(ImPushes, ACycleIsStoredDecryptedAndARestartLoadsItBeforeSubscribingAgain) {
  plan("take 9\n");
  Service s = start_service({"--im", fixture_with_cycle(), "--im-control", control});
  pid_t core = start_driver(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"what\": \"cycle\"", 1, 60));
  ASSERT_TRUE(stored("select count(*) from messages;", "3\n"));
  stored("select id, title, change_sequence from conversations;", "9|Team|7\n");
  stored("select group_concat(name) from members;", "Ada,Bob\n");
  // Texts, the reply's quoted text and mention, and the attachment's name
  // and attributes, all decrypted.
  std::string rows =
      sql("select type, payload_string, metadata, attachment_id, attachment_meta from messages order by 1;");
  for (const char *want : {"0|hello|", "0|@Bob yes|", "\"member_index\":1", "14||", "attachment-1", "photo.png", "640"})
    EXPECT_NE(rows.find(want), std::string::npos) << want << "\n" << rows;
  // The first cycle after the subscribe makes it active.
  command(R"({"end_of_responses": true})");
  EXPECT_TRUE(wait_out("subscription 9 4", 30));
  std::vector<std::string> first = subscribes(s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("5128:u64=0}"), std::string::npos) << first[0];
  stop(core);

  // No service where the core looks: the reference loads what im.db holds.
  core = start_driver(own_loopback(), s);
  EXPECT_TRUE(wait_out("im driver: loaded 9: 0,", 60)) << tail();
  stop(core);

  // With the service back, the subscription still waits, loaded, at the
  // end of responses; the subscribe goes out after the end of responses, with the
  // stored change sequence.
  size_t ends = records(s, "IM_END_OF_RESPONSES").size();
  core = start_driver(s.address, s);
  EXPECT_TRUE(wait_out("im driver: event 2 subscription 9 2", 60)) << tail();
  ASSERT_TRUE(wait_for([&] { return subscribes(s).size() == 2; }, 60, "the second subscribe"));
  std::vector<std::string> order =
      record_values(s, "(r['event'] == 'im_request' and r['action'] == 3072) or r.get('what') == 'IM_END_OF_RESPONSES'",
                    "r.get('what') or r['line']");
  // The records so far: the first connection's end, subscribe and the
  // commanded end, then this connection's.
  ASSERT_EQ(ends, 2u);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[3], "\"IM_END_OF_RESPONSES\"");
  EXPECT_EQ(order[4], subscribes(s)[1]);
  EXPECT_NE(subscribes(s)[1].find("5128:u64=7"), std::string::npos) << subscribes(s)[1];
  stop(core);
}

struct cycle_case {
  const char *name;
  const char *order;  // the control command
  const char *rows;   // message rows then
  const char *log;    // a line the core logs, or null
};

TEST_F(ImPushes, CyclesAsTheServicePushesThem) {
  plan("take 9\n");
  Service s = start_service({"--im", im_fixture, "--im-control", control});
  start_driver(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"action\": 3072", 1, 60));
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_answered\"", 1, 30));
  const std::string members =
      R"("members": [{"index": 0, "name": "Ada", "flags": 12}, {"index": 1, "name": "Bob", "flags": 4}])";
  auto cycle = [&](int sequence, const std::string &texts, const std::string &how, int conversation = 9) {
    return R"({"conversation": )" + std::to_string(conversation) + R"(, "cycle": {"change_sequence": )" +
           std::to_string(sequence) + R"(, "title": "T", )" + members + R"(, "messages": [)" + texts + "]" + how + "}}";
  };
  const cycle_case cases[] = {
      {"whole", nullptr, "1|a\n", nullptr},
      {"split over several messages", nullptr, "1|a\n2|b\n", "Partial update cycle for 9"},
      {"interrupted by a second change sequence", nullptr, "1|a\n2|b\n3|c\n", "Update cycle for 9 interrupted"},
      {"for a conversation without subscription", nullptr, "1|a\n2|b\n3|c\n",
       "Failed to parse EVSIP fragment (key=5120)"},
  };
  const std::string orders[] = {
      cycle(2, R"({"index": 1, "text": "a"})", ""),
      cycle(3, R"({"index": 1, "text": "a"}, {"index": 2, "text": "b"})", R"(, "split": true)"),
      cycle(5, R"({"index": 1, "text": "a"}, {"index": 2, "text": "b"}, {"index": 3, "text": "c"})",
            R"(, "interrupt": true)"),
      cycle(6, R"({"index": 1, "text": "x"})", "", 10),
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    command(orders[i]);
    ASSERT_TRUE(wait_records(s, "\"what\": \"cycle\"", i + 1, 30));
    stored("select cloud_index, payload_string from messages order by 1;", cases[i].rows);
    if (cases[i].log) {
      EXPECT_TRUE(wait_out(cases[i].log, 30));
    }
  }
  EXPECT_EQ(sql("select id from conversations;"), "9\n");
  EXPECT_EQ(record_values(s, "r['event'] == 'violation'", "r['detail']"), std::vector<std::string>{});
}

}  // namespace

namespace {

using ImPushesApi = ImApiFixture;

TEST_F(ImPushesApi, StorageFiguresReachTheAccount) {
  start_all();
  // Attachments allowed (capability bit 12) and a plan: the account shows
  // its storage.
  command(R"({"capabilities": 102660, "owner": {"uid": "0102030405060708090a0b0c0d0e0f", "plan": "Team plan", )"
          R"("avatar_port": 8443, "org": 77, "node": "node.invalid"}})");
  command(R"({"storage": {"used_self": 1000, "limit_self": 50000, "used_org": 7000, "limit_org": 900000, )"
          R"("max_file_size": 4096, "unknown": [5299]}})");
  std::string account;
  EXPECT_TRUE(wait_for([&] { return (account = state("account")).find(R"("user_used":1000)") != std::string::npos; },
                       60, "the storage figures"));
  EXPECT_NE(account.find(R"("user":{"total":50000,"available":49000})"), std::string::npos) << account;
  EXPECT_NE(account.find(R"("name":"Team plan")"), std::string::npos) << account;
}

TEST_F(ImPushesApi, AnInvalidationFetchesTheCachedConversationListAgain) {
  start_all();
  post("/contacts", R"({"type":"conversation","start":0,"count":5})");
  size_t first = conversation_lists();
  ASSERT_GE(first, 1u);
  // From the cache while nothing changed.
  post("/contacts", R"({"type":"conversation","start":0,"count":5})");
  EXPECT_EQ(conversation_lists(), first);
  command(R"({"invalidate_searches": 1})");
  ASSERT_TRUE(wait_records(s, "\"im_pushed\"", 1, 30));
  EXPECT_TRUE(wait_for(
      [&] {
        post("/contacts", R"({"type":"conversation","start":0,"count":5})");
        return conversation_lists() > first;
      },
      30, "a new conversation list request"));
}

}  // namespace

namespace {

// The conversations the user interface holds through the local API.
TEST_F(ImPushesApi, SubscriptionsOfTheInterfaceAreKeptAndTrimmed) {
  // Conversation 9 with its cycle, and 101 to 106 the service also knows.
  std::string im = (root / "im.json").string();
  python_output(
      "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2])\n"
      "f['conversations'] += [dict(f['conversations'][1], id=i) for i in range(101, 107)]\n"
      "json.dump(f, open(sys.argv[3], 'w'))",
      {im_fixture, CYCLE, im});
  start_all(im);
  auto subscribes_of = [&](int id) {
    return record_values(s,
                         "r['event'] == 'im_request' and r['action'] == 3072 and '5121:u64=" + std::to_string(id) +
                             " ' in r['line']",
                         "r['line']")
        .size();
  };
  auto unsubscribed = [&] {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3073",
                         "r['line'].split('5121:u64=')[1][:3]");
  };
  EXPECT_EQ(post("/action", R"({"action":"im_subscribe","convid":9})").find("error"), std::string::npos);
  ASSERT_TRUE(wait_records(s, "\"what\": \"cycle\"", 1, 60));
  std::string db = (data / "im.db").string();
  // Its own messages; the chat lists' previews are kept beside them.
  const std::string its_messages = "select count(*) from messages where conversation_id = 9 and for_preview = 0;";
  EXPECT_TRUE(wait_for([&] { return sqlite_cli_poll(db, its_messages) == "3\n"; }, 60, "the messages"));
  EXPECT_EQ(post("/action", R"({"action":"im_subscribe","convid":9})"),
            R"({"error_code":7,"error_message":"Invalid state for action im_subscribe: )"
            R"(conversation 9 already superscribed."})");
  EXPECT_EQ(post("/action", R"({"action":"im_unsubscribe","convid":55})"),
            R"({"error_code":7,"error_message":"Invalid state for action im_unsubscribe: )"
            R"(conversation 55 not superscribed."})");
  EXPECT_EQ(subscribes_of(9), 1u);
  for (int id = 101; id <= 106; id++)
    post("/action", R"({"action":"im_subscribe","convid":)" + std::to_string(id) + "}");
  for (int id = 101; id <= 106; id++)
    ASSERT_TRUE(wait_for([&] { return subscribes_of(id) == 1; }, 60, "the subscribe of " + std::to_string(id)));
  // Unsubscribed in turn, with 9 still held: the oldest inactive ones go
  // back to the model, which unsubscribes them at the service.
  for (int id = 101; id <= 106; id++)
    post("/action", R"({"action":"im_unsubscribe","convid":)" + std::to_string(id) + "}");
  EXPECT_TRUE(wait_for([&] { return unsubscribed().size() >= 2; }, 30, "two unsubscribes"));
  EXPECT_EQ(unsubscribed(), (std::vector<std::string>{"\"101\"", "\"102\""}));
  // A recent one comes back without a new subscribe.
  EXPECT_EQ(post("/action", R"({"action":"im_subscribe","convid":106})").find("error"), std::string::npos);
  EXPECT_NE(post("/action", R"({"action":"im_subscribe","convid":106})").find("already superscribed"),
            std::string::npos);
  EXPECT_EQ(subscribes_of(106), 1u);
}

}  // namespace
