// What the user interface reads of messaging, from the real core against
// the stand-in service: the chat lists, a subscribed conversation's detail,
// members and messages (compared with the golden replies the interface's
// decoders read), and the same again from im.db with the service gone.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;

const fs::path golden_dir = fs::path(source_dir) / "tests/fixtures/ecapi/im";

class ImReading : public ImApiFixture {
 protected:
  std::string act(const std::string &body) { return post("/action", body); }
  // The conversation-list requests the service received, as summaries.
  std::vector<std::string> list_requests(const std::string &contact_type) {
    return record_values(s,
                         "r['event'] == 'request' and 'GET_CONTACT_LIST' in r['summary'] and '2562:u32=" +
                             contact_type + "' in r['summary']",
                         "r['summary']");
  }
  // The commits of view "all" the core has logged.
  size_t all_commits() {
    const std::string o = out(), line = "im_search committing view_sequence ";
    size_t n = 0;
    for (size_t at = o.find(line); at != std::string::npos; at = o.find(line, at + 1)) {
      n += o.substr(at, o.find('\n', at) - at).ends_with(" to type 0");
    }
    return n;
  }
  // The reply compared with its golden file; QZ_UPDATE_GOLDEN=1 rewrites it.
  void golden(const std::string &name, const std::string &reply) {
    fs::path file = golden_dir / name;
    if (getenv("QZ_UPDATE_GOLDEN")) write_file(file, reply + "\n");
    std::string want = read_file(file);
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(reply, want) << name;
  }
};

// Number arguments through the supervisor in front of the core, as curl
// sends them: a whole number or digits only, or error 5; within the field's
// range, or error 8; a bad search start is the caller's error, not the
// service's.
TEST_F(ImReading, NumbersOutsideTheirFormOrRangeAreRefused) {
  install("quorvane");
  script(bin / "quorvane-u", "trap 'exit 0' TERM\nsleep 60 & wait");
  start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json", {}, "quorvane");
  if (HasFatalFailure()) return;
  struct Case {
    const char *body;
    const char *says;  // the end of the error message
  } cases[] = {
      {R"({"action":"im_detail","convid":"9; DROP TABLE messages"})", "im_detail: convid should be an integer value."},
      {R"({"action":"im_detail","convid":"18446744073709551615"})", "conversation 18446744073709551615 not found."},
      // An id as a JSON number is read exactly; one past 64 bits is no id.
      {R"({"action":"im_detail","convid":18446744073709551615})", "conversation 18446744073709551615 not found."},
      {R"({"action":"im_detail","convid":18446744073709551616})", "im_detail: convid should be an integer value."},
      {R"({"action":"im_detail","convid":-9})", "im_detail: convid out of range."},
      {R"({"action":"im_detail","convid":"-9"})", "im_detail: convid out of range."},
      {R"({"action":"im_detail","convid":"9"})", "im_detail: conversation 9 not found."},
      {R"({"action":"search_omni","start":-5,"count":10,"search":"a"})", "search_omni: start out of range."},
      {R"({"action":"search_omni","start":"4294967296","count":10,"search":"a"})", "search_omni: start out of range."},
      {R"({"action":"search_omni","start":"0x10","count":10,"search":"a"})", "search_omni: start should be an integer value."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    std::string reply = act(c.body);
    const bool form = std::string(c.says).find("integer value") != std::string::npos;
    EXPECT_EQ(reply.rfind(form ? R"({"error_code":5,"error_message":"Wrong argument type for action )"
                               : R"({"error_code":8,"error_message":"Invalid argument for action )",
                          0),
              0u)
        << reply;
    EXPECT_NE(reply.find(std::string(c.says) + "\"}"), std::string::npos) << reply;
  }
}

TEST_F(ImReading, ChatListsMirrorTheServiceAndOpenAtOnceFromImDb) {
  start_all(im_with_cycle());
  // The first ask of a list nobody loaded yet.
  EXPECT_EQ(act(R"({"action":"im_search","type":"non_favourites","start":5,"count":10})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_search: start must be 0 for new view."})");
  EXPECT_NE(act(R"({"action":"im_search","start":0,"count":51})").find("count must be less than or equal to 50"),
            std::string::npos);
  EXPECT_NE(act(R"({"action":"im_search","start":4294967296,"count":5})").find(R"("error_code":8)"),
            std::string::npos);
  // The view's search sequence counts its commits: the fetch after the
  // service's end of responses and the one after im.db's load both commit
  // when the load ends after that marker, so the answer is read between
  // commits the log names, and its sequence is theirs.
  std::string all;
  size_t commits = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        commits = all_commits();
        all = act(R"({"action":"im_search","type":"all","start":0,"count":50})");
        return commits > 0 && all_commits() == commits && all.find(R"("total_entries":6)") != std::string::npos &&
               all.find(R"("index":5,)") != std::string::npos;
      },
      60, "the conversations in \"all\""))
      << all;
  EXPECT_NE(all.find(R"("initialised":true)"), std::string::npos) << all;
  for (const char *title : {"Room 0 — café", "Room 5 — café"}) EXPECT_NE(all.find(title), std::string::npos) << all;
  const std::string sequence = R"("search_sequence":)";
  const std::string theirs = sequence + std::to_string(commits) + ",";
  size_t stamps = 0;
  for (size_t at = all.find(sequence); at != std::string::npos; at = all.find(sequence, at + 1)) {
    EXPECT_EQ(all.compare(at, theirs.size(), theirs), 0) << commits << " commits: " << all.substr(at, 24);
    all.replace(at, theirs.size(), sequence + "1,");
    stamps++;
  }
  EXPECT_EQ(stamps, 7u) << all;
  golden("im_search.json", all);
  // The other lists come by their own requests.
  std::string paused = act(R"({"action":"im_search","type":"non_favourites","start":0,"count":50})");
  EXPECT_NE(paused.find(R"("initialised":)"), std::string::npos) << paused;
  std::string calls;
  ASSERT_TRUE(wait_for(
      [&] {
        calls = act(R"({"action":"im_search","type":"calls","start":0,"count":5})");
        return calls.find(R"("index":4,)") != std::string::npos;
      },
      60, "the recent calls"))
      << calls;
  for (const char *key : {R"("count":)", R"("time":)", R"("outcome":)", R"("duration":)"})
    EXPECT_NE(calls.find(key), std::string::npos) << key << calls;
  // Masks as the lists need them: all, favourites, the others; recent
  // calls carry no filter.
  std::vector<std::string> lists = list_requests("7");
  for (const char *mask : {"2567:u32=1792", "2567:u32=67328", "2567:u32=132864"}) {
    bool seen = false;
    for (const std::string &l : lists) seen = seen || l.find(mask) != std::string::npos;
    EXPECT_TRUE(seen) << mask;
  }
  for (const std::string &l : list_requests("3")) EXPECT_EQ(l.find("2567:"), std::string::npos) << l;
  // The search state names each list.
  std::string im = state("im");
  for (const char *key : {R"("all":{"search_sequence":)", R"("calls":{)", R"("favourites":{)"})
    EXPECT_NE(im.find(key), std::string::npos) << key << im;

  // Conversation 9, subscribed: its detail, members and messages.
  act(R"({"action":"im_subscribe","convid":9})");
  std::string detail;
  ASSERT_TRUE(wait_for(
      [&] {
        detail = act(R"({"action":"im_detail","convid":9})");
        // The subscription's own update raises the change sequence after
        // the messages may already be there.
        return detail.find(R"("messages":{"start":0,"count":4,)") != std::string::npos &&
               detail.find(R"("fetching_newer":false)") != std::string::npos &&
               detail.find(R"("flags":2,"change_seq":1,)") != std::string::npos;
      },
      60, "conversation 9's messages and its update"))
      << detail;
  golden("im_detail.json", detail);
  golden("im_members.json", act(R"({"action":"im_members","convid":9})"));
  std::string messages = act(R"({"action":"im_messages","convid":9,"start":0,"count":50})");
  golden("im_messages.json", messages);
  golden("im_messages_dirty.json", act(R"({"action":"im_messages_dirty","convid":9,"start":0,"count":50,"dirty_sequence":0})"));
  EXPECT_EQ(act(R"({"action":"im_messages","convid":9,"start":0,"count":1})"),
            R"({"results":[{"index":0,"timestamp":0,"type":8,"state":0,"metadata":{},"payload":{}}]})");
  EXPECT_EQ(act(R"({"action":"im_members","convid":9,"count":0})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_members: count must be between 1 and 50."})");
  EXPECT_NE(act(R"({"action":"im_messages","convid":9,"start":-1,"count":5})").find(R"("error_code":8)"),
            std::string::npos);
  EXPECT_EQ(act(R"({"action":"im_detail","convid":77})"),
            R"({"error_code":8,"error_message":"Invalid argument for action im_detail: conversation 77 not found."})");

  // Again with no service where the core looks: the lists and the
  // messages come from im.db at once.
  kill(core, SIGTERM);
  wait_exit(core);
  core = start_core(own_loopback(), s, {"--control-bind-address", "127.0.0.1", "--control-ports",
                                        std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))});
  std::string again;
  ASSERT_TRUE(wait_for(
      [&] {
        again = act(R"({"action":"im_search","type":"all","start":0,"count":50})");
        return again.find(R"("initialised":true)") != std::string::npos;
      },
      60, "the stored list"))
      << again;
  EXPECT_NE(again.find(R"("total_entries":6)"), std::string::npos) << again;
  EXPECT_NE(again.find("Room 0 — café"), std::string::npos) << again;
  act(R"({"action":"im_subscribe","convid":9})");
  std::string stored;
  ASSERT_TRUE(wait_for(
      [&] {
        stored = act(R"({"action":"im_messages","convid":9,"start":0,"count":50})");
        return stored.find("@Bob yes") != std::string::npos;
      },
      60, "the stored messages"))
      << stored;
  EXPECT_NE(stored.find(R"("string":"hello")"), std::string::npos) << stored;
}

// A change made just before a stop reaches im.db: the supervisor in front
// of the core is stopped as soon as the local API has answered, well inside
// the store's batching delay. The core ends at its next step, which comes
// before the batch about half the time, so six rounds show a lost change.
TEST_F(ImReading, AChangeJustBeforeACleanStopIsStored) {
  install("quorvane");
  script(bin / "quorvane-u", "trap 'exit 0' TERM\nsleep 60 & wait");
  start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json", {}, "quorvane");
  if (HasFatalFailure()) return;
  const std::string db = (data / "im.db").string();
  const std::string stored_sql = "select ecapi_change_sequence from conversations where id = 9;";
  auto change_seq = [&] {
    std::string detail = act(R"({"action":"im_detail","convid":9})");
    size_t at = detail.find(R"("change_seq":)");
    return at == std::string::npos ? std::string() : detail.substr(at + 13, detail.find_first_of(",}", at) - at - 13);
  };
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0)
      core = start_core(s.address, s, {"--control-bind-address", "127.0.0.1", "--control-ports",
                                       std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))},
                        "quorvane");
    ASSERT_TRUE(wait_for([&] { return state("favorites").find("\"id\"") != std::string::npos; }, 60, "favourites"));
    act(R"({"action":"im_subscribe","convid":9})");
    // Settled: what the model holds is what im.db holds.
    std::string held;
    ASSERT_TRUE(wait_for(
        [&] {
          held = change_seq();
          return !held.empty() && held != "0" && sqlite_cli_poll(db, stored_sql) == held + "\n";
        },
        60, "conversation 9 stored"))
        << held << " held, stored " << sqlite_cli(db, stored_sql);
    // Answered once the model has marked the conversation changed.
    act(R"({"action":"im_subscribe","convid":9})");
    kill(core, SIGTERM);
    EXPECT_EQ(wait_exit(core), 0);
    std::string stored = sqlite_cli(db, stored_sql);
    EXPECT_GT(stored.empty() ? 0 : std::stoull(stored), std::stoull(held)) << stored;
  }
}

TEST_F(ImReading, TheTopFifteenOfAllStaySubscribed) {
  // Twenty conversations in the service's list of all.
  std::string contacts = (root / "contacts.json").string();
  python_output(
      "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
      "f['conversations'] = [dict(c[i % len(c)], id=7000 + i, title='Chat %d' % i) for i in range(20)]\n"
      "json.dump(f, open(sys.argv[2], 'w'))",
      {source_dir + "/tools/service/contacts.json", contacts});
  start_all(im_fixture, contacts);
  auto subscribed = [&] {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3072",
                         "r['line'].split('5121:u64=')[1].split(' ')[0]");
  };
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_for([&] { return (ids = subscribed()).size() >= 15; }, 60, "fifteen subscriptions"));
  // Settled: no sixteenth comes later.
  std::string all = act(R"({"action":"im_search","type":"all","start":0,"count":50})");
  EXPECT_NE(all.find(R"("total_entries":20)"), std::string::npos) << all;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ids = subscribed();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> want;
  for (int i = 0; i < 15; i++) want.push_back("\"" + std::to_string(7000 + i) + "\"");
  EXPECT_EQ(ids, want);
}

// The entries of an "im_search" reply as "index:title" in the order given.
std::vector<std::string> entries_of(const std::string &reply) {
  std::string lines = python_output(
      "import json,sys\n"
      "for e in json.loads(sys.argv[1])['results']: print('%d:%s' % (e['index'], e.get('title', '')))",
      {reply});
  return split_lines(lines);
}

// Whether each entry of an "im_search" reply has the favourite flag, in
// the order given.
std::vector<std::string> favourite_flags_of(const std::string &reply) {
  return split_lines(python_output("import json,sys\n"
                                   "for e in json.loads(sys.argv[1])['results']: print(bool(e['flags'] & 16))",
                                   {reply}));
}

TEST_F(ImReading, AMoveAtTheServiceComesAsADeltaToEveryListAndWakesAWaitingPoll) {
  // Conversation 0 carries a preview of its last message.
  std::string contacts = (root / "contacts.json").string();
  python_output(
      "import json,sys; f=json.load(open(sys.argv[1]))\n"
      "f['conversations'][0]['preview'] = {'index': 4, 'origin': 1, 'text': 'see you there',"
      " 'members': [{'index': 1, 'name': 'Bob'}]}\n"
      "json.dump(f, open(sys.argv[2], 'w'))",
      {source_dir + "/tools/service/contacts.json", contacts});
  std::string control = (root / "contacts_control.jsonl").string();
  start_all(im_fixture, contacts, {"--contacts-control", control});
  auto page = [&](const std::string &type) {
    return act(R"({"action":"im_search","type":")" + type + R"(","start":0,"count":50})");
  };
  std::string all, favourites, others;
  ASSERT_TRUE(wait_for([&] { return entries_of(all = page("all")).size() == 6; }, 60, "\"all\"")) << all;
  // The service filters the lists by their masks; favourites by title.
  ASSERT_TRUE(wait_for([&] { return entries_of(favourites = page("favourites")).size() == 2; }, 60, "favourites"))
      << favourites;
  EXPECT_EQ(entries_of(favourites), (std::vector<std::string>{"0:Room 1 — café", "1:Room 4 — café"}));
  EXPECT_EQ(favourite_flags_of(favourites), (std::vector<std::string>{"True", "True"})) << favourites;
  ASSERT_TRUE(wait_for([&] { return entries_of(others = page("non_favourites")).size() == 4; }, 60, "the others"))
      << others;
  EXPECT_EQ(favourite_flags_of(others), std::vector<std::string>(4, "False")) << others;
  EXPECT_EQ(others.find("Room 1 — café"), std::string::npos) << others;
  // The preview is kept with its member.
  const std::string room0 = "880000000000";
  std::string preview_sql = "select payload_string from messages where conversation_id = " + room0 + " and for_preview = 1;";
  std::string db = (data / "im.db").string();
  ASSERT_TRUE(wait_for([&] { return sqlite_cli_poll(db, preview_sql) == "see you there\n"; }, 30, "the preview"))
      << sqlite_cli(db, "select conversation_id, payload_string, for_preview from messages;");
  EXPECT_EQ(sqlite_cli(db, "select name from members where conversation_id = " + room0 + " and for_preview = 1;"),
            "Bob\n");

  // A poll waits on the "im" state (asked again should the state change
  // on its own meanwhile).
  std::unique_ptr<test_process> poll;
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string doc = state("im");
    ASSERT_EQ(doc.rfind("{\"counter\":", 0), 0u) << doc;
    std::string counter = doc.substr(11, doc.find(',') - 11);
    poll = std::make_unique<test_process>(
        std::vector<std::string>{"curl", "-s", "-m", "30", "--noproxy", "*", url("/state?filter=im&counter=" + counter)});
    if (!poll->pump(300)) break;
  }
  test_process &waiting = *poll;
  ASSERT_TRUE(waiting.output.empty()) << waiting.output;  // still waiting

  // Room 5 gains activity: it moves to the top, and every conversation
  // list's view sequence is invalidated.
  write_file(control, R"({"move": [7, 5, 0], "invalidate": 7})" "\n");
  waiting.wait_exit();
  waiting.pump(100);
  EXPECT_NE(waiting.output.find("\"im\""), std::string::npos) << waiting.output;
  std::vector<std::string> want = {"0:Room 5 — café", "1:Room 0 — café", "2:Room 1 — café",
                                   "3:Room 2 — café", "4:Room 3 — café", "5:Room 4 — café"};
  EXPECT_TRUE(wait_for([&] { return entries_of(all = page("all")) == want; }, 30, "the moved list")) << all;
  // Each list asked for what changed since the sequence it holds.
  std::vector<std::string> deltas =
      record_values(s, "r['event'] == 'answered' and r.get('delta_of') is not None", "r['type_filter']");
  std::sort(deltas.begin(), deltas.end());
  deltas.erase(std::unique(deltas.begin(), deltas.end()), deltas.end());
  EXPECT_EQ(deltas, (std::vector<std::string>{"132864", "1792", "67328"}));
  // The favourites did not change order and stay as they were.
  EXPECT_EQ(entries_of(page("favourites")), (std::vector<std::string>{"0:Room 1 — café", "1:Room 4 — café"}));

  // One made a favourite now is listed with the flag among them.
  EXPECT_EQ(act(R"({"action":"im_add_favourite","convid":)" + room0 + "}"), "null");
  ASSERT_TRUE(wait_for([&] { return entries_of(favourites = page("favourites")).size() == 3; }, 30, "the new favourite"))
      << favourites;
  EXPECT_EQ(entries_of(favourites)[0], "0:Room 0 — café") << favourites;
  EXPECT_EQ(favourite_flags_of(favourites), std::vector<std::string>(3, "True")) << favourites;
}

}  // namespace
