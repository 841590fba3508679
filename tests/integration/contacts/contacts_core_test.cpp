// The core's contact lists and searches through its local API, answered by
// the stand-in service from a fixture; expected pages come from the same
// fixture in Python.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Starts at zero and rises with each call of own_loopback(), so two starts within one test process
// get different last octets until the count wraps after 250.
int address_counter;

// 127.b.c.d of this process, apart from the other signalling tests'.
std::string own_loopback() {
  // The low fourteen bits of the process id choose b (64 to 127) and c (0 to 255), and the counter
  // gives d (1 to 250). Process 4660 (0x1234) gets b = 64 + 18 = 82 and c = 52, so its first
  // address is 127.82.52.1.
  pid_t pid = getpid();
  int b = 64 + ((pid >> 8) & 0x3f), c = pid & 0xff, d = 1 + (address_counter++ % 250);
  return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// Must stay above fixture_file: globals of one source file are initialised in order of definition,
// and the next one is built from this one.
const std::string source_dir = QZ_SOURCE_DIR;
const std::string fixture_file = source_dir + "/tools/service/contacts.json";

// A test calls start_all() first, because it sets port, folder, control and fixture, on which the
// other helpers depend. Requests then go through post() and state(), while requests() shows what
// reached the service and command() tells the service to act on its own.
class Contacts : public ProcessFixture {
 protected:
  // The service with the fixture (and extra fixture keys), then the core.
  void start_all(const std::string &extra_keys = "") {
    install("quorvane-c");
    script(bin / "service", "exec python3 " + source_dir + "/tools/service/service.py \"$@\"");
    fixture = fixture_file;
    // The update replaces whole top-level keys of the fixture. Pointing fixture at the merged copy
    // lets the service and check() work from the same data.
    if (!extra_keys.empty()) {
      fixture = (root / "fixture.json").string();
      python_output("import json,sys; f=json.load(open(sys.argv[1])); f.update(json.loads(sys.argv[2])); "
                    "json.dump(f, open(sys.argv[3], 'w'))",
                    {fixture_file, extra_keys, fixture});
    }
    std::string address = own_loopback();
    folder = root / ("service-" + address);
    control = folder / "control.jsonl";
    start("service", {"--address", address, "--folder", folder.string(), "--ready-file",
                      (folder / "ready.json").string(), "--contacts", fixture, "--contacts-control", control.string()});
    // The core starts only after this file exists, since its command line names certificate and
    // key files in the same folder.
    ASSERT_TRUE(wait_file(folder / "ready.json"));
    // The helper receives two callbacks, one that starts the core on a proposed list of ports and
    // one that tells whether that process still lives. A result of 0 is taken below as failure to
    // start.
    port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &ports) {
          return start("quorvane-c", {"--pbx-ip", address, "--http-ip", "127.0.0.1", "--log-to-stderr", "--debug",
                                      "ACTION=4", "--service-ca-file", (folder / "ca.pem").string(),
                                      "--client-cert-file", (folder / "client.pem").string(), "--client-key-file",
                                      (folder / "client.key").string(), "--control-bind-address", "127.0.0.1",
                                      "--control-ports", ports});
        },
        [&](pid_t pid) { return alive(pid); });
    ASSERT_NE(port, 0) << read_file(root / "out.txt");
    // Connected once the pushed favourites have arrived.
    wait_until([&] { return state("favorites").find("\"id\"") != std::string::npos; }, std::chrono::seconds(30),
               std::chrono::milliseconds(100));
  }
  std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Hands back only the output, so an error reply reads like any other string; a test that needs
  // the HTTP status calls curl_status() instead.
  std::string post(const std::string &path, const std::string &body) {
    return run_curl({"-d", body, url(path)}).output;
  }
  std::string state(const std::string &filter) { return run_curl({url("/state?filter=" + filter)}).output; }
  // The reply checked against the fixture's page.
  std::string check(const std::string &reply, int list_type, int start, int count, const std::string &search = "",
                    unsigned filter = 0) {
    // The reply travels through a file, and the temporary stream below closes at the end of its
    // statement, so the text is complete before Python opens it.
    fs::path file = root / "reply.json";
    std::ofstream(file) << reply;
    // Dropping the first argument puts the script's own path at sys.argv[0], as if it had been run
    // directly, and the run name makes its main block execute.
    std::string out = python_output(
        "import runpy,sys; sys.argv=sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
        {source_dir + "/tests/integration/contacts/contacts_check.py", fixture, file.string(),
         std::to_string(list_type), std::to_string(start), std::to_string(count), search, std::to_string(filter)});
    // Cuts the trailing newlines so that callers can compare with a plain "ok". Output of nothing
    // but newlines gives npos + 1, which is 0, and so an empty string.
    return out.substr(0, out.find_last_not_of('\n') + 1);
  }
  // Summaries of the requests the service received, those naming name.
  std::vector<std::string> requests(const std::string &name) {
    // The service's record holds one JSON object per line; only those whose event is "request"
    // contribute their summary, in the order they were recorded.
    std::string text = python_output(
        "import json,sys\nfor l in open(sys.argv[1], encoding='utf-8'):\n r = json.loads(l)\n"
        " if r.get('event') == 'request': print(r['summary'])",
        {(folder / "record.jsonl").string()});
    std::vector<std::string> out;
    // A last line without a newline still counts: end is then the text's size, and the next step
    // moves past it and ends the loop.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      // An empty name is found in any line, so requests("") returns the summaries of the whole
      // record.
      if (line.find(name) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Appends one JSON line and closes the file at once, which flushes it; earlier commands stay in
  // place. The file need not exist beforehand.
  void command(const std::string &json) { std::ofstream(control, std::ios::app) << json << "\n"; }

  int port = 0;
  fs::path folder, control;
  std::string fixture;
};

TEST_F(Contacts, PagesOfEveryListMatchTheFixture) {
  start_all();
  // Pairs the type name sent to the local API with the list number given to the checker. "global"
  // and "directory" are both checked as list 1.
  struct {
    const char *type;
    int list_type, start, count;
  } pages[] = {{"global", 1, 0, 20},  {"global", 1, 280, 50}, {"directory", 1, 40, 7}, {"personal", 2, 0, 20},
               {"recent", 3, 5, 10},  {"favourite", 4, 0, 20}, {"omni", 5, 0, 30}};
  for (const auto &p : pages) {
    std::string body = std::string(R"({"type":")") + p.type + R"(","start":)" + std::to_string(p.start) +
                       R"(,"count":)" + std::to_string(p.count) + "}";
    std::string reply = post("/contacts", body);
    // Only the omni list is checked with a type filter. 0xF64C is 63052 in decimal, the value
    // looked for further down in the service's record.
    EXPECT_EQ(check(reply, p.list_type, p.start, p.count, "", p.list_type == 5 ? 0xF64C : 0), "ok") << body << reply;
  }
  // Asked again, a page comes from the cache: no second request.
  size_t before = requests("GET_CONTACT_LIST").size();
  // Repeats the first row of the table exactly, so the page has already been fetched once; the
  // number of recorded list requests must not move.
  post("/contacts", R"({"type":"global","start":0,"count":20})");
  EXPECT_EQ(requests("GET_CONTACT_LIST").size(), before);
  // The omni list asks with the default type filter; a conversation list of
  // joinable groups only becomes an omni list.
  bool omni_filter = false;
  // Both values must stand in the same summary; finding them in two separate requests would not
  // show that the omni list carried the filter.
  for (const std::string &s : requests("GET_CONTACT_LIST"))
    omni_filter = omni_filter || (s.find("2562:u32=5") != std::string::npos && s.find("2567:u32=63052") != std::string::npos);
  EXPECT_TRUE(omni_filter);
  // The request gives no start, yet the reply is checked as a page from 0, so the default is
  // tested as well.
  std::string joinable = post("/contacts", R"({"type":"conversation","joinable_group":true,"count":5})");
  EXPECT_EQ(check(joinable, 5, 0, 5, "", 0x800), "ok") << joinable;
  EXPECT_EQ(post("/contacts", R"({"type":"help"})"), R"(["global","personal","recent","favourite"])");
  // Past the end: no results, with the list's total.
  std::string past = post("/contacts", R"({"type":"personal","start":40,"count":5})");
  // Searching backwards from position 0 can match only at the very beginning, which makes this a
  // prefix test. Start 40 lies beyond the 12 entries, but the total must still be reported.
  EXPECT_EQ(past.rfind(R"({"view_sequence":3,"total_entries":12,)", 0), 0u) << past;
  EXPECT_NE(past.find(R"(,"results":[]})"), std::string::npos) << past;
}

TEST_F(Contacts, DetailsByIdAndByUserUid) {
  start_all();
  // A detail reply has the shape of a one-entry page: its single result carries index 0.
  std::string by_id = post("/contacts", R"({"type":"global","detail":true,"contactid":10007})");
  EXPECT_NE(by_id.find(R"("results":[{"index":0,"result_type":1,)"), std::string::npos) << by_id;
  EXPECT_NE(by_id.find(R"("id":10007)"), std::string::npos) << by_id;
  // 10001's uid (bytes 01000000 1122334455667701 beef 7f), in its text form
  // of little-endian fields.
  std::string by_uid = post("/contacts", R"({"type":"global","detail":true,"user_uid":"1-0177665544332211efbe7f"})");
  EXPECT_NE(by_uid.find(R"("id":10001)"), std::string::npos) << by_uid;
  // Messaging's contact cache asks for the signed-in user's own details too.
  size_t asked = 0;
  // Each matching request adds one, however many of the two patterns it holds. The sum of 2 below
  // therefore means one request by id and one by uid, with requests for other contacts left out.
  for (const std::string &s : requests("GET_CONTACT_DETAIL"))
    asked += s.find("=10007") != std::string::npos || s.find("010000001122334455667701beef7f") != std::string::npos;
  EXPECT_EQ(asked, 2u);
}

TEST_F(Contacts, SearchActionsAskWithTheirMasks) {
  start_all();
  // Each row gives an action and the two masks it must send: filter under key 2567 and fields
  // under key 2568.
  struct {
    const char *action;
    unsigned filter, fields;
  } table[] = {{"search_omni", 0x8F704, 0x6002D},        {"search_groups", 0x30A00, 0x6002D},
               {"search_imable_contacts", 0x1000, 0x6002D}, {"search_callable", 0xF004, 0xB02A0},
               {"search_attachment_sendable", 0x1200, 0x6002D}, {"search_personal_contacts", 0x4, 0x80080},
               {"search_meeting_rooms", 0x2000, 0x6002D}, {"search_conference_invitable", 0x5000, 0x280}};
  for (const auto &row : table) {
    std::string reply = post("/action", std::string(R"({"action":")") + row.action + R"(","start":0,"count":20,"search":"an"})");
    EXPECT_EQ(check(reply, 5, 0, 20, "an", row.filter), "ok") << row.action << reply;
    // The record prints the masks in decimal, one directly after the other. For search_omni,
    // 0x8F704 and 0x6002D become "2567:u32=587524 2568:u32=393261".
    std::string want = "2567:u32=" + std::to_string(row.filter) + " 2568:u32=" + std::to_string(row.fields);
    bool seen = false;
    // The record also holds the earlier rows' requests, but no two rows share a filter, so an
    // earlier one cannot satisfy this row.
    for (const std::string &s : requests("GET_CONTACT_LIST")) seen = seen || s.find(want) != std::string::npos;
    EXPECT_TRUE(seen) << row.action;
  }
  // 51 is the first count above the limit. The request is sent twice, once for the status and once
  // for the body.
  EXPECT_EQ(curl_status({"-d", R"({"action":"search_meeting_rooms","start":0,"count":51})", url("/action")}), 400);
  EXPECT_EQ(post("/action", R"({"action":"search_meeting_rooms","start":0,"count":51})"),
            R"({"error_code":8,"error_message":"Invalid argument for action search_meeting_rooms: count must be <= 50."})");
}

TEST_F(Contacts, WithheldAnswersTimeOutAndInvalidationsFetchAgain) {
  start_all(R"({"withhold_search": "zzz"})");
  // The steady clock is unaffected by changes to the system time, so the measured span stays
  // meaningful.
  auto begin = std::chrono::steady_clock::now();
  std::string reply = post("/action", R"({"action":"search_omni","start":0,"count":5,"search":"zzz"})");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(reply, R"({"error_code":9,"error_message":"PBX communication failure."})");
  // The lower bound shows that the core really waited for the answer, and the wide upper bound
  // leaves room for starting curl on a slow machine.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 15.0);
  // Brings the personal page into the cache before requests are counted, so that the one further
  // request expected at the end can come only from the invalidation.
  post("/contacts", R"({"type":"personal","count":5})");
  size_t before = requests("GET_CONTACT_LIST").size();
  // 2 is the number the page checks use for the personal list.
  command(R"({"invalidate": 2})");
  wait_until([&] { return read_file(folder / "record.jsonl").find("\"invalidate\"") != std::string::npos; },
             std::chrono::seconds(5), std::chrono::milliseconds(50));
  // The record shows only that the service has acted; this pause gives the core time to receive
  // the message and drop its page.
  usleep(300000);
  post("/contacts", R"({"type":"personal","count":5})");
  EXPECT_EQ(requests("GET_CONTACT_LIST").size(), before + 1);
}

// How often the text occurs in the whole.
size_t count(const std::string &whole, const std::string &text) {
  size_t n = 0;
  // Resumes one character after each hit, so overlapping occurrences count too: "aa" occurs twice
  // in "aaa".
  for (size_t at = whole.find(text); at != std::string::npos; at = whole.find(text, at + 1)) n++;
  return n;
}

TEST_F(Contacts, FavouritesOfTheFixtureFitThePhone) {
  start_all();
  std::string favourites = state("favorites");
  EXPECT_EQ(count(favourites, "\"id\":"), 14u) << favourites;
  // The core runs with --log-to-stderr, so its log lines can be read from the captured output.
  std::string log = read_file(root / "out.txt");
  EXPECT_EQ(count(log, "No free favourite slots"), 0u);
  EXPECT_EQ(count(log, "FAVOURITE does not support"), 0u);
}

TEST_F(Contacts, FavouritesStateAndRemoval) {
  // More favourites than the phone has slots for: the local API shows 32,
  // the phone's own list keeps 14 and refuses the rest.
  start_all(R"({"scenario": "oversized_favourites"})");
  std::string favourites = state("favorites");
  size_t n = count(favourites, "\"id\":");
  EXPECT_EQ(n, 32u) << favourites;
  std::string log = read_file(root / "out.txt");
  // Lower bounds, so a line logged more than once does not fail the test.
  EXPECT_GE(count(log, "FAVOURITE: id="), 14u);
  EXPECT_GE(count(log, "No free favourite slots"), 26u);
  command(R"({"remove": [4, 902]})");
  // The predicate writes to the captured n and favourites, so after the wait they hold the last
  // poll's values for the final check and its message.
  wait_until(
      [&] {
        favourites = state("favorites");
        n = 0;
        for (size_t at = favourites.find("\"id\":"); at != std::string::npos; at = favourites.find("\"id\":", at + 1))
          n++;
        return n == 2;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(n, 2u) << favourites;
}

TEST_F(Contacts, AnOldServiceSpeaksUtf32) {
  // The version key is merged into the fixture, so the service announces the old version while
  // check() still expects the same contacts.
  start_all(R"({"version": [0, 6]})");
  for (const char *type : {"global", "personal"}) {
    std::string reply = post("/contacts", std::string(R"({"type":")") + type + R"(","start":0,"count":30})");
    EXPECT_EQ(check(reply, std::string(type) == "global" ? 1 : 2, 0, 30), "ok") << reply;
  }
}

TEST_F(Contacts, EditsGoToTheService) {
  start_all();
  // The accented letters make this edit test text encoding too. The "{}" reply is only the local
  // API's answer; what was sent is checked against the record below.
  EXPECT_EQ(post("/action", R"({"action":"add_contact","first_name":"Zoë","last_name":"Ångström","type":2,"number":"123"})"),
            "{}");
  EXPECT_EQ(post("/action", R"({"action":"update_contact","contactid":501,"first_name":"A","last_name":"B","numbers":[{"type":1,"number":"9"}]})"),
            "{}");
  EXPECT_EQ(post("/action", R"({"action":"delete_contact","contactid":501})"), "{}");
  EXPECT_EQ(post("/action", R"({"action":"add_favorite","type":"global","contactid":10001,"number_type":1,"number":"5"})"),
            "{}");
  EXPECT_EQ(post("/action", R"({"action":"delete_favorite","favoriteid":900})"), "{}");
  EXPECT_EQ(post("/action", R"({"action":"clear_recent"})"), "{}");
  // Fragments of the recorded summaries. The last name arrives wrapped in bold tags after the
  // first name, and contact 501 must appear as 2824:u32=501 in both the update and the removal.
  for (const char *want : {R"(NEW_CONTACT 2817{2825:s32="Zoë <b>Ångström</b>" 2847{2842:s32="123"}})",
                           "UPDATE_CONTACT 2817{2824:u32=501", "REMOVE_CONTACT 2824:u32=501",
                           "ADD_AS_FAVOURITE 2945:u32=1 2824:u32=10001", "REMOVE_FAVOURITE 2824:u32=900",
                           "CLEAR_RECENT_CALLS"}) {
    bool seen = false;
    for (const std::string &s : requests("")) seen = seen || s.find(want) != std::string::npos;
    EXPECT_TRUE(seen) << want << "\n" << read_file(folder / "record.jsonl").substr(0, 3000);
  }
}

}  // namespace

namespace {

// The service's desktop notifications through the local API, compared with
// the golden reply the user interface decodes.
TEST_F(Contacts, NotificationsFromTheServiceAsTheInterfaceReadsThem) {
  start_all();
  // The order matters, as the nth push is expected to receive change_seq n. The last has a type
  // the core does not know and must still take number 5.
  const char *pushes[] = {
      R"({"type": 1, "missed_calls": 2, "generic": {"title": "Welcome", "body": "Hello there"}})",
      R"({"type": 30, "call": {"start_time": 1700000000, "call_id": 7, "name": "Bea Example", "label": "mobile",)"
      R"( "number": "2002", "uid": "010000001122334455667701beef7f"}})",
      R"({"type": 60, "unread_im": 3, "conversation": {"id": 9, "type": 1, "title": "Team", "unread": 3, "flags": 0,)"
      R"( "colour": 3368601, "initials": "TM"}, "members": [{"index": 1, "name": "Bob", "flags": 4,)"
      R"( "uid": "010000001122334455667701beef7f"}], "message": {"index": 4, "origin": 1, "time": 1700000100,)"
      R"( "type": 0, "text": "See you at ten"}})",
      R"({"type": 90, "conference": {"id": 3, "label": "Weekly", "start_time": 1700003600, "end_time": 1700007200,)"
      R"( "state": 1, "conversation": 9}})",
      R"({"type": 7, "generic": {"title": "unknown kind", "body": "not shown"}})",
  };
  for (const char *p : pushes) command(std::string(R"({"notification": )") + p + "}");
  std::string reply;
  // Polls until the reply begins with change_seq 5, meaning that the fifth push has been taken in.
  // The assignment inside the predicate keeps that reply for the comparison.
  wait_until([&] { return (reply = post("/action", R"({"action":"notifications","count":50})")).find(
                              R"({"change_seq":5,)") == 0; },
             std::chrono::seconds(30), std::chrono::milliseconds(100));
  std::string golden = read_file(fs::path(source_dir) / "tests/fixtures/ecapi/im/notifications.json");
  // The stored file may end in a newline, which the reply does not have.
  golden.erase(golden.find_last_not_of("\n") + 1);
  EXPECT_EQ(reply, golden);
  // Read on from what was seen: only the newer ones, oldest first.
  EXPECT_EQ(post("/action", R"({"action":"notifications","count":2,"change_seq":5})").find(R"("results":[])"),
            std::string(R"({"change_seq":5,"missed_calls":0,"message_count":0,"unread_im":3,)").size());
  // Three entries are newer than 2, namely 3, 4 and 5, but count allows two. The newest two are
  // kept and listed oldest first, so the results begin with 4.
  std::string two = post("/action", R"({"action":"notifications","count":2,"change_seq":2})");
  EXPECT_NE(two.find(R"("results":[{"type":90,"change_seq":4,)"), std::string::npos) << two;
  // The push of unknown type 7 is returned as type 0 with its sequence number alone, without its
  // title or body.
  EXPECT_NE(two.find(R"({"type":0,"change_seq":5}]})"), std::string::npos) << two;
  // 0 lies just below the allowed range of 1 to 50 and is refused rather than read as no limit.
  EXPECT_EQ(post("/action", R"({"action":"notifications","count":0})"),
            R"({"error_code":8,"error_message":"Invalid argument for action notifications: )"
            R"(count must be between 1 and 50."})");
}

}  // namespace
