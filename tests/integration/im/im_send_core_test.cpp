// Sending from the real core against the stand-in service's IM role: the
// local echo, the stored action that carries it, the answers the service
// may give (or not), a kill in between, read receipts, typing and the
// conversation management requests, checked in what the IM role decrypted
// and in im.db through sqlite3.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"

namespace {

// Conversation 9 where the user may send: Ada (self, active, has read up to
// 3), Bob, two texts and an attachment; the service numbers the next
// message 4. Conversation 10 forbids sending.
const char *const SEND_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 512,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 3}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"},
               {"index": 2, "origin": 1, "text": "__REPLY__"},
               {"index": 3, "origin": 1, "attachment": {"id": "attachment-1", "name": "photo.png", "size": 4096,
                "mime": "image/png", "iv": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}}]})";
const char *const CLOSED_CYCLE = R"({"change_sequence": 3, "type": 1, "title": "Closed", "permitted": 0,
  "members": [{"index": 0, "name": "Ada", "flags": 12}], "messages": [{"index": 1, "origin": 0, "text": "x"}]})";
// Conversation 11, which the user has left: self without ACTIVE.
const char *const LEFT_CYCLE = R"({"change_sequence": 2, "type": 1, "title": "Left", "permitted": 512,
  "members": [{"index": 0, "name": "Ada", "flags": 8}], "messages": [{"index": 1, "origin": 0, "text": "bye"}]})";

// 300 bytes of a three-byte character: a reply keeps 255 of them.
std::string three_byte_text() {
  std::string t;
  for (int i = 0; i < 100; i++) t += "\xe2\x82\xac";
  return t;
}

class ImSend : public ImApiFixture {
 protected:
  std::string send_fixture(const std::string &extra = "{}") {
    std::string path = (root / "im.json").string();
    std::string cycle = SEND_CYCLE;
    cycle.replace(cycle.find("__REPLY__"), 9, three_byte_text());
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
        "c[0]['cycle']=json.loads(sys.argv[2]); c[1]['cycle']=json.loads(sys.argv[3])\n"
        "c.append(dict(c[1], id=11, key='11' * 16, cycle=json.loads(sys.argv[6])))\n"
        "f['first_cloud_index']=4; f.update(json.loads(sys.argv[4])); json.dump(f, open(sys.argv[5], 'w'))",
        {im_fixture, cycle, CLOSED_CYCLE, extra, path, LEFT_CYCLE});
    return path;
  }
  std::string act(const std::string &body) { return post("/action", body); }
  // Subscribed, with the three messages in the model.
  void open(uint64_t convid = 9, int count = 4) {
    act(R"({"action":"im_subscribe","convid":)" + std::to_string(convid) + "}");
    std::string detail;
    std::string want = R"("messages":{"start":0,"count":)" + std::to_string(count) + ",";
    ASSERT_TRUE(wait_for(
        [&] {
          detail = act(R"({"action":"im_detail","convid":)" + std::to_string(convid) + "}");
          return detail.find(want) != std::string::npos;
        },
        60, "the conversation's messages"))
        << detail;
  }
  std::string send(const std::string &text, const std::string &more = "") {
    return act(R"({"action":"im_send_message","convid":9,"message":")" + text + "\"" + more + "}");
  }
  std::vector<std::string> sends() {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line']");
  }
  std::vector<std::string> requests(int action) {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == " + std::to_string(action), "r['line']");
  }
  // A message's state in the model, as "im_messages" renders it.
  std::string message(uint32_t index) {
    return act(R"({"action":"im_messages","convid":9,"start":)" + std::to_string(index) + R"(,"count":1})");
  }
  bool state_is(uint32_t index, int state, int seconds = 30) {
    std::string want = "\"state\":" + std::to_string(state) + ",";
    return wait_for([&] { return message(index).find(want) != std::string::npos; }, seconds,
                    "message " + std::to_string(index) + " in state " + std::to_string(state));
  }
  std::string db(const std::string &sql) { return sqlite_cli((data / "im.db").string(), sql); }
  // Whether a subscribe for the conversation went out.
  bool subscribed_to(const std::string &id) {
    for (const std::string &l : requests(3072))
      if (l.find("5121:u64=" + id + "}") != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> violations() { return record_values(s, "r['event'] == 'violation'", "r['detail']"); }
  // A text the service will leave unanswered, once it has arrived there.
  void send_unanswered(const std::string &text, size_t withheld_before = 0) {
    ASSERT_TRUE(command_carried_out(R"({"rule": {"action": 3081, "withhold": true}})"));
    EXPECT_EQ(send(text), "null");
    ASSERT_TRUE(wait_records(s, "\"event\": \"im_withheld\"", withheld_before + 1, 60));
  }
  // Started again, its local API up, conversation 9 subscribed.
  void restart(const std::string &address, const char *program = "quorvane-c") {
    core = start_core(address, s, {"--control-bind-address", "127.0.0.1", "--control-ports",
                                   std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))},
                      program);
    ASSERT_TRUE(wait_for([&] { return act(R"({"action":"im_subscribe","convid":9})") == "null"; }, 60, "the API"));
  }
};

TEST_F(ImSend, ATextIsEchoedSentConfirmedReadAndKeptAcrossAKill) {
  start_all(send_fixture());
  open();
  EXPECT_EQ(send("hi there", R"(,"reply_to":1,"mentions":[{"member_index":1,"start":0,"end":2}])"), "null");
  // The echo is there at once, as local index 4.
  EXPECT_NE(message(4).find(R"("string":"hi there")"), std::string::npos) << message(4);
  ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", 1, 60));
  std::vector<std::string> lines = sends();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(5179:enc=\"hi there\")"), std::string::npos) << lines[0];
  // The reply names cloud index 1 with its text; the mention its member.
  EXPECT_NE(lines[0].find(R"(5190{5169:u32=1 5172:u32=0 5170:u32=1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(5178{5179:str=\"hello\"})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("5191{5192:u32=0 5193:u32=2 5153:u32=1}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("5216:u32=128"), std::string::npos) << lines[0];
  ASSERT_TRUE(state_is(4, 1));
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "the row deleted"));
  EXPECT_EQ(db("select cloud_index, state from messages where conversation_id = 9 and message_index = 4;"), "4|1\n");
  // The user's own message, next after the read index, is reported read.
  ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SET_RECEIPTS\"", 1, 30));
  bool reported = false;
  for (const std::string &r : requests(3080)) reported = reported || r.find("5157:u32=4") != std::string::npos;
  EXPECT_TRUE(reported);

  // A text from Bob comes after it.
  command(R"({"conversation": 9, "cycle": {"change_sequence": 8, "type": 1, "title": "Team", "permitted": 512, )"
          R"("message_count": 5, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 4}, )"
          R"({"index": 1, "name": "Bob", "flags": 4}], "messages": [{"index": 5, "origin": 1, "text": "from bob"}]}})");
  ASSERT_TRUE(wait_for([&] { return message(5).find("from bob") != std::string::npos; }, 30, "Bob's text"));
  EXPECT_EQ(violations(), std::vector<std::string>{});
  // The model shows a message before it writes it, a moment later; a core
  // killed in between comes back without it, as the service would then send
  // it again.
  ASSERT_TRUE(wait_for(
      [&] {
        return sqlite_cli_poll((data / "im.db").string(),
                               "select count(*) from messages where conversation_id = 9 and message_index = 5;") == "1\n";
      },
      30, "Bob's text in im.db"));

  // Killed, and back with no service: both from im.db, in order.
  kill(core, SIGKILL);
  wait_exit(core);
  restart(own_loopback());
  std::string stored;
  ASSERT_TRUE(wait_for(
      [&] {
        stored = act(R"({"action":"im_messages","convid":9,"start":4,"count":2})");
        return stored.find("from bob") != std::string::npos;
      },
      60, "the stored messages"))
      << stored;
  EXPECT_LT(stored.find("hi there"), stored.find("from bob")) << stored;
}

TEST_F(ImSend, EachAnswerOfTheServiceAsATable) {
  start_all(send_fixture());
  open();
  struct row {
    const char *text;
    const char *rule;   // what the IM role does with the first send
    const char *after;  // a command once the first send has arrived
    size_t sends;       // how many times the text goes out
    int state;
  } rows[] = {
      {"refused", R"({"action": 3081, "status": 1, "error_code": 7})", nullptr, 1, 2},
      {"again", R"({"action": 3081, "status": 2})", nullptr, 2, 1},
      {"late", R"({"action": 3081, "withhold": true})", R"({"close": true})", 1, 1},
      {"lost", R"({"action": 3081, "close_before_answer": true})", nullptr, 2, 1},
  };
  uint32_t index = 4;
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    size_t before = sends().size();
    command(std::string(R"({"rule": )") + r.rule + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(send(r.text), "null");
    ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", before + 1, 60));
    if (r.after) command(r.after);
    ASSERT_TRUE(state_is(index, r.state, 60));
    size_t n = 0;
    for (const std::string &l : sends()) n += l.find(std::string("\\\"") + r.text + "\\\"") != std::string::npos;
    EXPECT_EQ(n, r.sends);
    // Refused, a text keeps its attachment state and is only marked failed.
    if (r.state == 2) {
      EXPECT_EQ(message(index).find("attachment"), std::string::npos) << message(index);
    }
    index++;
  }
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "no rows left"));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// A text whose every send drops the connection is sent again only after the
// connection's back-off and the action's retry, and the connection comes back
// each time, so the texts behind it still go out.
TEST_F(ImSend, ATextThatDropsTheConnectionIsSentAgainPacedAndTheConnectionComesBack) {
  start_all(send_fixture());
  open();
  ASSERT_TRUE(command_carried_out(R"({"rule": {"action": 3081, "times": 3, "close_before_answer": true}})"));
  EXPECT_EQ(send("stubborn"), "null");
  ASSERT_TRUE(state_is(4, 1, 60));
  std::vector<std::string> at = record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['time']");
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(std::stod(at[i]) - std::stod(at[i - 1]), 1.0) << i;
  EXPECT_EQ(record_values(s, "r['event'] == 'im_closed_before_answer'", "r['request_id']").size(), 3u);
  // The connection is up again: the next text goes out once and is taken.
  EXPECT_EQ(send("after"), "null");
  ASSERT_TRUE(state_is(5, 1, 60));
  EXPECT_EQ(sends().size(), 5u);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, AKilledCoreWaitsForTheAnswerUnderItsOldId) {
  start_all(send_fixture());
  open();
  send_unanswered("pending");
  EXPECT_EQ(db("select id, type, conversation_id, message_index from action_queue;"), "128|0|9|4\n");
  // The answer comes only with the next connection, to the new process.
  command(R"({"release_withheld": true})");
  ASSERT_TRUE(wait_records(s, "\"release_withheld\": true", 1, 30));
  kill(core, SIGKILL);
  wait_exit(core);
  restart(s.address);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_replayed\"", 1, 60));
  ASSERT_TRUE(state_is(4, 1, 60));
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "the row deleted"));
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(record_values(s, "r['event'] == 'im_ack' and r['request_id'] == 128", "r['known']"),
            std::vector<std::string>{"true"});

  // Without an answer it is sent again once the replay is over.
  send_unanswered("unanswered", 1);
  kill(core, SIGKILL);
  wait_exit(core);
  restart(s.address);
  ASSERT_TRUE(state_is(5, 1, 60));
  size_t n = 0;
  for (const std::string &l : sends()) n += l.find("unanswered") != std::string::npos;
  EXPECT_EQ(n, 2u);
}

TEST_F(ImSend, SendsWhileTheStoredActionsLoadWaitAndTakeTheIdsAfterThem) {
  install("quorvane-c-im");
  start_all(send_fixture());
  open();
  // A text the service leaves unanswered stays stored as action 128.
  send_unanswered("stored");
  EXPECT_EQ(db("select id from action_queue;"), "128\n");
  kill(core, SIGKILL);
  wait_exit(core);
  // Started again with the load of that row held until the test says.
  write_file(root / "home" / "im_driver_plan", "hold_actions 1\n");
  restart(s.address, "quorvane-c-im");
  ASSERT_TRUE(wait_out("im driver: actions load held", 60));
  ASSERT_TRUE(wait_for([&] { return send("during 1") == "null"; }, 60, "conversation 9 loaded"));
  EXPECT_EQ(send("during 2"), "null");
  EXPECT_TRUE(wait_out("waits for the stored actions", 30));
  auto ids_of = [&](const std::string &text) {
    std::vector<std::string> ids;
    for (const std::string &l : sends())
      if (l.find("\\\"" + text + "\\\"") != std::string::npos) ids.push_back(l.substr(l.rfind("5216:u32=") + 9));
    return ids;
  };
  EXPECT_EQ(ids_of("during 1"), std::vector<std::string>{});
  write_file(root / "home" / "im_driver_release", "");
  // Numbered after the stored row, each sent once under its own id.
  ASSERT_TRUE(state_is(5, 1, 60));
  ASSERT_TRUE(state_is(6, 1, 60));
  ASSERT_TRUE(state_is(4, 1, 60));
  EXPECT_EQ(ids_of("during 1"), std::vector<std::string>{"129\""});
  EXPECT_EQ(ids_of("during 2"), std::vector<std::string>{"130\""});
  EXPECT_EQ(ids_of("stored"), (std::vector<std::string>{"128\"", "128\""}));
  ASSERT_TRUE(wait_for([&] { return db("select count(*) from action_queue;") == "0\n"; }, 30, "no rows left"));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, AnEchoWhoseActionCannotBeQueuedStaysShownAsFailed) {
  install("quorvane-c-im");
  start_all(send_fixture());
  open();
  kill(core, SIGTERM);
  wait_exit(core);
  write_file(root / "home" / "im_driver_plan", "fail_submit 1\n");
  restart(s.address, "quorvane-c-im");
  open();
  // The echo is rolled back with its action, but the text stays on screen
  // and in im.db as failed, not "sending" with nothing behind it.
  send("lost");
  EXPECT_TRUE(wait_out("im driver: submit of action", 30));
  ASSERT_TRUE(state_is(4, 2, 30)) << message(4);
  EXPECT_NE(message(4).find(R"("string":"lost")"), std::string::npos) << message(4);
  EXPECT_TRUE(wait_for([&] { return db("select state, payload_string from messages where conversation_id = 9 "
                                       "and message_index = 4;") == "2|lost\n"; },
                       30, "the failed echo in im.db"))
      << db("select message_index, state, payload_string from messages where conversation_id = 9;");
  EXPECT_EQ(db("select count(*) from action_queue;"), "0\n");
  // The next text goes out as usual.
  EXPECT_EQ(send("next"), "null");
  ASSERT_TRUE(state_is(5, 1, 60)) << message(5);
  for (const std::string &l : sends()) EXPECT_EQ(l.find("\\\"lost\\\""), std::string::npos) << l;
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, ChecksBeforeSendingAsATable) {
  start_all(send_fixture());
  open();
  open(10, 2);
  std::string long_text(4000, 'a');
  struct row {
    std::string body;
    std::string reply;
  } rows[] = {
      {R"("convid":77,"message":"x")", R"({"error_code":8,"error_message":"Invalid argument for action im_send_message: conversation 77 not found."})"},
      {R"("convid":10,"message":"x")", R"({"error_code":8,"error_message":"Invalid argument for action im_send_message: send message not permitted in 10."})"},
      {R"("convid":9,"message":")" + long_text + "\"", "null"},
      {R"("convid":9,"message":")" + long_text + "b\"", R"({"error_code":6,"error_message":"Argument \"message\" too long for action im_send_message."})"},
      {R"("convid":9,"message":"x","reply_to":40)", R"({"error_code":7,"error_message":"Invalid state for action im_send_message: reply_to message 9/40 not cached."})"},
      {R"("convid":9,"message":"x","reply_to":3)", R"({"error_code":7,"error_message":"Invalid state for action im_send_message: reply_to message 9/3 is not IM_MESSAGE_TYPE_STRING."})"},
      {R"("convid":9,"message":"x","reply_to":4294967296)", R"({"error_code":8,"error_message":"Invalid argument for action im_send_message: reply_to out of range."})"},
      {R"("convid":9,"message":"x","mentions":[{"start":1}])", ""},
  };
  for (const row &r : rows) {
    std::string got = act(R"({"action":"im_send_message",)" + r.body + "}");
    if (r.reply.empty() && r.body.find("mentions") != std::string::npos) {
      EXPECT_NE(got.find("failed to parse mention"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, r.reply) << r.body.substr(0, 60);
    }
  }
  // The 4000-code-point text is local index 4; a reply to it is refused
  // until it has its cloud index.
  ASSERT_TRUE(state_is(4, 1, 60));
  // A reply to 300 bytes of three-byte characters carries 255 of them.
  EXPECT_EQ(send("re", R"(,"reply_to":2)"), "null");
  ASSERT_TRUE(wait_records(s, "\"name\": \"IM_SEND_MESSAGE\"", 2, 60));
  std::string line = sends().back();
  std::string want = three_byte_text().substr(0, 255);
  std::string decoded = python_output("import json,sys; print(json.loads(sys.argv[1]).split('5179:str=\"')[1].split('\"')[0])",
                                      {line});
  EXPECT_EQ(decoded, want + "\n");
  ASSERT_TRUE(state_is(5, 1, 60));
  std::string stored = db("select metadata from messages where conversation_id = 9 and message_index = 5;");
  EXPECT_EQ(python_output("import json,sys; print(json.loads(sys.argv[1])['reply']['payload']['string'])", {stored}),
            want + "\n");
  // A reply to a text the service has not confirmed yet is refused.
  send_unanswered("held");
  EXPECT_EQ(send("re", R"(,"reply_to":6)"),
            R"({"error_code":7,"error_message":"Invalid state for action im_send_message: reply_to message 9/6 not sent yet."})");
  // Where the user is no longer active nothing is sent.
  act(R"({"action":"im_subscribe","convid":11})");
  std::string left;
  EXPECT_TRUE(wait_for(
      [&] { return (left = act(R"({"action":"im_send_message","convid":11,"message":"x"})")).find("not found") == std::string::npos; },
      60, "conversation 11"));
  EXPECT_EQ(left, R"({"error_code":8,"error_message":"Invalid argument for action im_send_message: user not active in 11."})");
  EXPECT_EQ(sends().size(), 3u);
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, TypingIsReportedOnceInTwoSeconds) {
  start_all(send_fixture());
  open();
  open(10, 2);
  auto statuses = [&] {
    return record_values(s, "r['event'] == 'request' and r.get('name') == 'STATUS'", "r['summary']");
  };
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":true,"convid":9})"), "null");
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":true,"convid":9})"), "null");
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":true,"convid":10})"), "null");
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":false})"), "null");
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":false})"), "null");
  EXPECT_EQ(act(R"({"action":"im_set_typing","typing":false,"convid":9})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_set_typing: typing is unset globally, not by convid."})");
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 3; }, 30, "three status reports"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("314:u64=9"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("314:u64=10"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("276:u32=3"), std::string::npos) << got[2];
}

TEST_F(ImSend, ConversationsAreManagedAtTheService) {
  start_all(send_fixture());
  open();
  // Creation waits for the new id.
  EXPECT_EQ(act(R"({"action":"im_create_group"})"), R"("5000")");
  EXPECT_EQ(act(R"({"action":"im_create_duologue","user_uid":"5-0001020304050607aabbcc","start_hidden":true})"),
            R"("5001")");
  std::vector<std::string> duologues = requests(3084);
  ASSERT_EQ(duologues.size(), 1u);
  EXPECT_NE(duologues[0].find("5222:u32=0"), std::string::npos) << duologues[0];
  struct row {
    std::string body;
    int action;
    std::string item;  // what the request carries besides the conversation
  } rows[] = {
      {R"("action":"im_commit_conversation","convid":9)", 3082, ""},
      {R"("action":"im_hide_conversation","convid":77)", 3096, ""},
      {R"("action":"im_unhide_conversation","convid":77)", 3097, ""},
      {R"("action":"im_remove_member","convid":9,"member":1)", 3077, "5153:u32=1"},
      {R"("action":"im_promote_member","convid":9,"member":1)", 3085, "5153:u32=1"},
      {R"("action":"im_demote_member","convid":9,"member":1)", 3086, "5153:u32=1"},
      {R"("action":"im_leave_conversation","convid":9)", 3088, ""},
      {R"("action":"im_make_public","convid":9)", 3092, ""},
      {R"("action":"im_make_private","convid":9)", 3093, ""},
      {R"("action":"im_meet_now","convid":9)", 3094, ""},
      {R"("action":"im_set_properties","convid":9,"mute":true)", 3089, ""},
      {R"("action":"im_set_properties","convid":9,"title":"New title")", 3078, "5123:str=\\\"New title\\\""},
      {R"("action":"im_join_conversation","convid":77)", 3091, "5121:u64=77"},
      {R"("action":"im_add_member","convid":9,"user_uid":"5-0001020304050607aabbcc")", 3083, "5159:uid="},
  };
  for (const row &r : rows) {
    EXPECT_EQ(act("{" + r.body + "}"), "null") << r.body;
    ASSERT_TRUE(wait_for([&] { return !requests(r.action).empty(); }, 30, r.body));
    std::string line = requests(r.action).back();
    EXPECT_NE(line.find("5121:u64="), std::string::npos) << line;
    if (!r.item.empty()) {
      EXPECT_NE(line.find(r.item), std::string::npos) << line;
    }
  }
  EXPECT_EQ(act(R"({"action":"im_set_properties","convid":9,"read_index":-1})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_set_properties: read_index out of range."})");
  EXPECT_EQ(act(R"({"action":"im_remove_member","convid":9,"member":4294967296})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_remove_member: member out of range."})");
  // A title too long sends nothing; a good title goes before a bad description.
  size_t titles = requests(3078).size();
  EXPECT_EQ(act(R"({"action":"im_set_properties","convid":9,"title":")" + std::string(257, 't') + "\"}"),
            R"({"error_code":6,"error_message":"Argument \"title\" too long for action im_set_properties."})");
  EXPECT_EQ(act(R"({"action":"im_set_properties","convid":9,"title":"ok","description":")" + std::string(2049, 'd') +
                "\"}"),
            R"({"error_code":6,"error_message":"Argument \"description\" too long for action im_set_properties."})");
  ASSERT_TRUE(wait_for([&] { return requests(3078).size() == titles + 1; }, 30, "the good title"));
  EXPECT_TRUE(requests(3079).empty());
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, NewConversationsFavouritesAndReadIndexesReachTheService) {
  start_all(send_fixture());
  open();
  EXPECT_EQ(act(R"({"action":"im_create_group"})"), R"("5000")");
  EXPECT_EQ(act(R"({"action":"im_join_conversation","convid":77})"), "null");
  // A created or joined conversation is subscribed by that request: the
  // subscription answer follows under its request id, and no subscribe of
  // its own goes out.
  for (const char *id : {"5000", "77"}) {
    std::string answered = std::string("r['event'] == 'im_answered' and r.get('conversation') == ") + id;
    EXPECT_TRUE(wait_for([&] { return !record_values(s, answered, "r['request_id']").empty(); }, 30, id));
  }
  // The first update cycle the service sends after the subscription
  // answer shows it in the "im" state, held for the user interface.
  std::string im;
  EXPECT_TRUE(wait_for([&] { return (im = state("im")).find(R"({"id":"5000",)") != std::string::npos; }, 30,
                       "conversation 5000 in the state"))
      << im;
  EXPECT_NE(im.find(R"("type":1,"super":true})"), std::string::npos) << im;
  for (const char *id : {"5000", "77"}) EXPECT_FALSE(subscribed_to(id)) << id;
  // Known to the core from the service's own cycle, the group takes the
  // edits that need a known conversation, and the service ends up holding
  // it titled, described, public, with its two members and committed.
  std::string detail;
  const char *const edits[] = {
      R"({"action":"im_set_properties","convid":5000,"title":"Plans","description":"For the autumn"})",
      R"({"action":"im_add_member","convid":5000,"user_uid":"5-0001020304050607aabbcc"})",
      R"({"action":"im_add_member","convid":5000,"user_uid":"5-0001020304050607aabbcd"})",
      R"({"action":"im_make_public","convid":5000})",
      R"({"action":"im_commit_conversation","convid":5000})",
  };
  for (const char *body : edits) EXPECT_EQ(act(body), "null") << body;
  const std::string held = "r['event'] == 'im_conversation' and r['conversation'] == 5000 and r['committed']";
  ASSERT_TRUE(wait_for([&] { return !record_values(s, held, "r").empty(); }, 30, "the committed group"));
  std::vector<std::string> adds = requests(3083);
  ASSERT_EQ(adds.size(), 2u);
  std::string members = record_values(s, held, "r['members']")[0];
  for (const std::string &line : adds) {
    size_t at = line.find("5159:uid=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_NE(members.find(line.substr(at + 9, 30)), std::string::npos) << members << " " << line;
  }
  EXPECT_EQ(record_values(s, held, "[r['title'], r['description'], r['public'], len(r['members'])]")[0],
            R"(["Plans", "For the autumn", true, 2])");
  // The core follows the service's cycles: the title it pushed is the core's.
  ASSERT_TRUE(wait_for(
      [&] { return (detail = act(R"({"action":"im_detail","convid":5000})")).find(R"("title":"Plans")") != std::string::npos; },
      30, "the title"))
      << detail;
  // Favourites go to the contact service.
  EXPECT_EQ(act(R"({"action":"im_add_favourite","convid":9})"), "null");
  EXPECT_EQ(act(R"({"action":"im_remove_favourite","convid":9})"), "null");
  EXPECT_EQ(act(R"({"action":"im_add_favourite","convid":78})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_add_favourite: conversation 78 not found."})");
  for (const char *name : {"ADD_AS_FAVOURITE", "REMOVE_FAVOURITE"}) {
    std::vector<std::string> got;
    ASSERT_TRUE(wait_for(
        [&] {
          return !(got = record_values(s, std::string("r['event'] == 'request' and r.get('name') == '") + name + "'",
                                       "r['summary']"))
                      .empty();
        },
        30, name));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("2824:u64=9"), std::string::npos) << got[0];
  }
  // A read index the user has reached already is not reported again; a
  // newer one is. (Receipts with a read index of 0 report delivery only.)
  auto reads = [&] {
    std::vector<std::string> out;
    for (const std::string &l : requests(3080))
      if (l.find("5157:u32=0}") == std::string::npos) out.push_back(l);
    return out;
  };
  ASSERT_EQ(reads(), std::vector<std::string>{});
  EXPECT_EQ(act(R"({"action":"im_set_properties","convid":9,"read_index":3})"), "null");
  command(R"({"conversation": 9, "cycle": {"change_sequence": 8, "type": 1, "title": "Team", "permitted": 512, )"
          R"("message_count": 4, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 3}, )"
          R"({"index": 1, "name": "Bob", "flags": 4}], "messages": [{"index": 4, "origin": 1, "text": "from bob"}]}})");
  ASSERT_TRUE(wait_for([&] { return message(4).find("from bob") != std::string::npos; }, 30, "Bob's text"));
  EXPECT_EQ(act(R"({"action":"im_set_properties","convid":9,"read_index":4})"), "null");
  std::vector<std::string> got;
  ASSERT_TRUE(wait_for([&] { return !(got = reads()).empty(); }, 30, "the receipt"));
  EXPECT_EQ(got.size(), 1u) << testing::PrintToString(got);
  EXPECT_NE(got[0].find("5157:u32=4}"), std::string::npos) << got[0];
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(ImSend, WithTheServiceUnreachableRequestsAreRefusedAsItsFailure) {
  start_all(send_fixture());
  open();
  // The model writes a changed conversation a moment after the change, and
  // the restarted core knows conversation 9 only from im.db.
  ASSERT_TRUE(wait_for(
      [&] { return sqlite_cli_poll((data / "im.db").string(), "select id from conversations where id = 9;") == "9\n"; },
      30, "conversation 9 in im.db"));
  kill(core, SIGTERM);
  wait_exit(core);
  restart(own_loopback());
  const char *refused = R"({"error_code":9,"error_message":"PBX communication failure."})";
  for (const char *body : {R"({"action":"im_create_group"})", R"({"action":"im_join_conversation","convid":77})",
                           R"({"action":"im_leave_conversation","convid":9})"}) {
    std::string got;
    EXPECT_TRUE(wait_for([&] { return (got = act(body)) == refused; }, 30, body)) << body << " " << got;
  }
}

}  // namespace
