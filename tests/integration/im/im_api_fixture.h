#pragma once
// The stand-in service with its IM role and the contacts fixture, and the
// whole core talking to it, driven through its local API with curl.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/stored_sign_in.h"

namespace {

const std::string source_dir = QZ_SOURCE_DIR;
const std::string im_fixture = source_dir + "/tools/service/im_conversations.json";

// Conversation 9's cycle: two members, a text, a reply with a mention and
// an attachment with attributes.
const char *const CYCLE = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2,
  "members": [{"index": 0, "name": "Ada", "flags": 12}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello"},
               {"index": 2, "origin": 0, "text": "@Bob yes", "reply": {"index": 1, "origin": 1, "text": "hello"},
                "mentions": [[0, 4, 1]]},
               {"index": 3, "origin": 1, "attachment": {"id": "attachment-1", "name": "photo.png", "size": 4096,
                "mime": "image/png", "iv": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "width": 640, "height": 480,
                "preview": "0102030405"}}]})";

// The whole core through its local API.
class ImApiFixture : public SignallingFixture {
 protected:
  // more: further options of the service; program: the core or a test
  // build of it.
  void start_all(const std::string &im = im_fixture,
                 const std::string &contacts = source_dir + "/tools/service/contacts.json",
                 const std::vector<std::string> &more = {}, const char *program = "quorvane-c") {
    // Signed in before: the account is shown.
    std::filesystem::create_directories(data);
    ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
    control = (root / "im_control.jsonl").string();
    std::vector<std::string> args = {"--im", im, "--im-control", control, "--contacts", contacts};
    args.insert(args.end(), more.begin(), more.end());
    s = start_service(args);
    port = free_tcp_port("127.0.0.1");
    std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"));
    core = start_core(s.address, s, {"--control-bind-address", "127.0.0.1", "--control-ports", ports}, program);
    ASSERT_TRUE(wait_for([&] { return state("favorites").find("\"id\"") != std::string::npos; }, 60, "favourites"));
  }
  // The IM fixture with conversation 9's cycle.
  std::string im_with_cycle() {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, CYCLE, path});
    return path;
  }
  std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string state(const std::string &filter) { return run_curl({url("/state?filter=" + filter)}).output; }
  std::string post(const std::string &path, const std::string &body) {
    return run_curl({"-d", body, url(path)}).output;
  }
  void command(const std::string &json) { command_to(control, json); }
  // The same, once the service has carried it out: a rule must hold before
  // the request it is for arrives, and the service reads the file when it
  // comes to it.
  bool command_carried_out(const std::string &json, int seconds = 30) {
    const size_t before = records(s, "\"event\": \"command\"").size();
    command(json);
    return wait_records(s, "\"event\": \"command\"", before + 1, seconds);
  }
  // One command a line, for the service's role that follows the file.
  void command_to(const std::string &file, const std::string &json) {
    std::string old = std::filesystem::exists(file) ? read_file(file) : "";
    write_file(file, old + json + "\n");
  }
  // The conversation lists (contact type 7) the core asked the service for.
  size_t conversation_lists() {
    return record_values(
               s, "r['event'] == 'request' and 'GET_CONTACT_LIST' in r['summary'] and '2562:u32=7' in r['summary']",
               "r['summary']")
        .size();
  }
  // Ends the core and the service by their ids, and nothing else, then
  // cleans up as the fixture's own end would: for suites whose desktop
  // session and web engine outlive each test.
  void stop_core_and_service() {
    if (root.empty()) return;
    for (pid_t p : {core, s.pid}) {
      if (p <= 0 || !alive(p)) continue;
      kill(p, SIGTERM);
      wait_exit(p);
    }
    expect_no_client_violations();
    if (stray_fd >= 0) close(stray_fd);
    stray_fd = -1;
    std::filesystem::remove_all(root);
  }
  Service s;
  std::string control;
  int port = 0;
  pid_t core = 0;
};

}  // namespace
