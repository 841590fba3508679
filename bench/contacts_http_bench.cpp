// A page of 50 directory entries from the contacts cache through POST
// /contacts under wrk, against the real core connected to the stand-in
// service, beside GET /version of the same core: requests per second, and
// the page's rate as a share of /version's. Each figure is one wrk run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/wrk_runner.h"

namespace fs = std::filesystem;
using namespace wrk_runner;

namespace {

constexpr const char *WRK_SECONDS = "5";
constexpr const char *PAGE = R"({"type":"global","start":0,"count":50})";

// The service and the core, for the whole program; the page is in the cache
// once ready is set.
struct servers : served_core {
  servers() {
    make_folder("contacts_http_bench");
    fs::path source = QZ_SOURCE_DIR;
    if (!start_service(201, {"--contacts", (source / "tools/service/contacts.json").string()})) return;
    start_core();
    // Connected and the page fetched once: from then on it comes from the cache.
    ready = poll_within(60, [&] { return fetch(url("/contacts"), dir, {"-d", PAGE}).find("\"index\":49") != std::string::npos; });
    write_post_script("page.lua", PAGE);
  }
};

servers &the_servers() {
  static servers s;
  return s;
}

double version_rate;

bool measure(benchmark::State &state, const std::string &url, const std::vector<std::string> &extra, double *rate) {
  servers &s = the_servers();
  if (!s.ready) {
    state.SkipWithError(("the core never answered the page: " + slurp(s.dir / "core.txt").substr(0, 2000)).c_str());
    return false;
  }
  for (auto _ : state) {
    figures f = wrk(s.dir, url, WRK_SECONDS, "-t2", "-c16", extra);
    if (!f.failure.empty()) {
      state.SkipWithError(("wrk gave no figures: " + f.failure).c_str());
      return false;
    }
    state.counters["requests_per_s"] = *rate = f.requests_per_s;
    state.counters["p99_ms"] = f.p99_ms;
  }
  return true;
}

void BM_version(benchmark::State &state) { measure(state, the_servers().url("/version"), {}, &version_rate); }

void BM_cached_contacts_page(benchmark::State &state) {
  servers &s = the_servers();
  double rate = 0;
  if (measure(state, s.url("/contacts"), {"-s", (s.dir / "page.lua").string()}, &rate) && version_rate > 0)
    state.counters["share_of_version"] = rate / version_rate;
}

BENCHMARK(BM_version)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_cached_contacts_page)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
