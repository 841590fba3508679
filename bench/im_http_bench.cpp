// A page of 50 chat-list entries ("im_search") and a page of 50 messages
// of a subscribed conversation ("im_messages") through POST /action under
// wrk, against the real core connected to the stand-in service's contacts
// and IM roles, beside GET /version of the same core: requests per second,
// and each page's rate as a share of /version's. Each figure is one wrk run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "bench/wrk_runner.h"
#include "tests/support/stored_sign_in.h"

namespace fs = std::filesystem;
using namespace wrk_runner;

namespace {

constexpr const char *WRK_SECONDS = "5";
constexpr const char *SEARCH = R"({"action":"im_search","type":"all","start":0,"count":50})";
constexpr const char *MESSAGES = R"({"action":"im_messages","convid":9,"start":1,"count":50})";

// Sixty conversations in the lists and sixty texts in conversation 9.
const char *const MAKE_FIXTURES =
    "import json,sys\n"
    "c=json.load(open(sys.argv[1])); base=c['conversations']\n"
    "c['conversations']=[dict(base[i % len(base)], id=7000+i, title='Chat %d' % i) for i in range(60)]\n"
    "json.dump(c, open(sys.argv[3], 'w'))\n"
    "m=json.load(open(sys.argv[2]))\n"
    "m['conversations'][0]['cycle']={'change_sequence': 3, 'type': 1, 'title': 'Team', 'flags': 2,\n"
    " 'members': [{'index': 0, 'name': 'Ada', 'flags': 12}, {'index': 1, 'name': 'Bob', 'flags': 4}],\n"
    " 'messages': [{'index': i, 'origin': i % 2, 'text': 'message number %d' % i} for i in range(1, 61)]}\n"
    "json.dump(m, open(sys.argv[4], 'w'))\n";

struct servers : served_core {
  servers() {
    make_folder("im_http_bench");
    fs::path data = dir / "data/Quorvane/Quorvane";
    fs::create_directories(data);
    if (!write_stored_sign_in((data / "settings.dat").string())) return;
    fs::path source = QZ_SOURCE_DIR;
    pid_t maker = spawn({"python3", "-c", MAKE_FIXTURES, (source / "tools/service/contacts.json").string(),
                         (source / "tools/service/im_conversations.json").string(), (dir / "contacts.json").string(),
                         (dir / "im.json").string()},
                        (dir / "fixtures.txt").string());
    int status = -1;
    if (maker <= 0 || waitpid(maker, &status, 0) != maker || status != 0) return;
    if (!start_service(202, {"--contacts", (dir / "contacts.json").string(), "--im", (dir / "im.json").string(),
                             "--im-control", (dir / "im_control.jsonl").string()}))
      return;
    start_core();
    // The list's first page and the conversation's messages held: from then
    // on both pages come from the core's memory.
    ready = poll_within(120, [&] {
      fetch(url("/action"), dir, {"-d", R"({"action":"im_subscribe","convid":9})"});
      return fetch(url("/action"), dir, {"-d", SEARCH}).find("\"index\":49,") != std::string::npos &&
             fetch(url("/action"), dir, {"-d", MESSAGES}).find("\"index\":50,") != std::string::npos;
    });
    write_post_script("search.lua", SEARCH);
    write_post_script("messages.lua", MESSAGES);
  }
};

servers &the_servers() {
  static servers s;
  return s;
}

double version_rate;

void run(benchmark::State &state, const std::string &path, const char *script, bool share) {
  servers &s = the_servers();
  if (!s.ready) {
    state.SkipWithError(("the core never answered the pages: " + slurp(s.dir / "core.txt").substr(0, 2000)).c_str());
    return;
  }
  std::vector<std::string> extra;
  if (script) extra = {"-s", (s.dir / script).string()};
  for (auto _ : state) {
    figures f = wrk(s.dir, s.url(path), WRK_SECONDS, "-t2", "-c16", extra);
    if (!f.failure.empty()) {
      state.SkipWithError(("wrk gave no figures: " + f.failure).c_str());
      return;
    }
    state.counters["requests_per_s"] = f.requests_per_s;
    state.counters["p99_ms"] = f.p99_ms;
    if (!share) version_rate = f.requests_per_s;
    else if (version_rate > 0) state.counters["share_of_version"] = f.requests_per_s / version_rate;
  }
}

void BM_version(benchmark::State &state) { run(state, "/version", nullptr, false); }
void BM_im_search_page(benchmark::State &state) { run(state, "/action", "search.lua", true); }
void BM_im_messages_page(benchmark::State &state) { run(state, "/action", "messages.lua", true); }

BENCHMARK(BM_version)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_im_search_page)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_im_messages_page)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
