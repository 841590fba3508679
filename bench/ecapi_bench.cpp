// The local API's HTTP server under wrk, beside nginx answering "return 200"
// on the same machine: requests per second and 99th-percentile latency of
// /version and of an action that does next to nothing ("state_update").
// Each figure is one wrk run; the counters carry them.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/wrk_runner.h"
#include "tests/support/free_port.h"

namespace fs = std::filesystem;
using namespace wrk_runner;

namespace {

constexpr const char *WRK_SECONDS = "5";

// The core and nginx, each on a port of its own, for the whole program.
struct servers {
  servers() {
    char tmpl[] = "/tmp/ecapi_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    fs::path core = bin_folder() / "quorvane-c";
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    core_port = free_tcp_port();
    core_pid = spawn({core.string(), "--control-bind-address", "127.0.0.1", "--control-ports",
                      std::to_string(core_port) + "," + std::to_string(free_tcp_port()), "--pbx-ip", "127.0.0.1"},
                     (dir / "core.txt").string());
    nginx_port = free_tcp_port();
    std::ofstream(dir / "nginx.conf") << nginx_conf_head(dir) << " server {\n  listen 127.0.0.1:" << nginx_port
                                      << ";\n  location / { return 200; }\n }\n}\n";
    nginx_pid = spawn_nginx(dir);
    ready = poll_within(20, [&] { return answers(core_url("/version"), dir) && answers(nginx_url(), dir); });
  }
  ~servers() {
    stop(core_pid);
    stop(nginx_pid);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string core_url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(core_port) + path; }
  std::string nginx_url() const { return "http://127.0.0.1:" + std::to_string(nginx_port) + "/"; }

  fs::path dir;
  int core_port = 0, nginx_port = 0;
  pid_t core_pid = -1, nginx_pid = -1;
  bool ready = false;
};

servers &the_servers() {
  static servers s;
  return s;
}

void run_wrk(benchmark::State &state, const std::string &url, const char *threads = "-t2",
             const char *connections = "-c16") {
  servers &s = the_servers();
  if (!s.ready) {
    if (program_path("nginx").empty()) return state.SkipWithError("skipped: nginx is not installed");
    return state.SkipWithError(("the core or nginx did not answer: " + slurp(s.dir / "core.txt").substr(0, 400) +
                                slurp(s.dir / "nginx.err").substr(0, 400))
                                   .c_str());
  }
  for (auto _ : state) {
    figures f = wrk(s.dir, url, WRK_SECONDS, threads, connections);
    if (!f.failure.empty()) {
      state.SkipWithError(("wrk gave no figures: " + f.failure).c_str());
      return;
    }
    state.counters["requests_per_s"] = f.requests_per_s;
    state.counters["p99_ms"] = f.p99_ms;
  }
}

void BM_version_ours(benchmark::State &state) { run_wrk(state, the_servers().core_url("/version")); }
void BM_version_nginx(benchmark::State &state) { run_wrk(state, the_servers().nginx_url()); }
void BM_noop_action_ours(benchmark::State &state) {
  run_wrk(state, the_servers().core_url("/action?action=state_update"));
}

// Latency of one caller at a time: what a user interface waits per action.
void BM_noop_action_ours_one_caller(benchmark::State &state) {
  run_wrk(state, the_servers().core_url("/action?action=state_update"), "-t1", "-c1");
}

BENCHMARK(BM_version_ours)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_version_nginx)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_noop_action_ours)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_noop_action_ours_one_caller)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
