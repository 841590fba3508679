// A page of 50 directory entries from the contacts cache through POST
// /contacts under wrk, against the real core connected to the stand-in
// service, beside GET /version of the same core: requests per second, and
// the page's rate as a share of /version's. Each figure is one wrk run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/wrk_runner.h"
#include "tests/support/free_port.h"

namespace fs = std::filesystem;
using namespace wrk_runner;

namespace {

constexpr const char *WRK_SECONDS = "5";
constexpr const char *PAGE = R"({"type":"global","start":0,"count":50})";

// The service and the core, for the whole program; the page is in the cache
// once ready is set.
struct servers : served_core {
  servers() {
    char tmpl[] = "/tmp/contacts_http_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    // The signalling port is fixed: an address of this process's own.
    pid_t pid = getpid();
    std::string address = "127.201." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(1 + (pid & 0x7f));
    fs::path source = QZ_SOURCE_DIR;
    service_pid = spawn({"python3", (source / "tools/service/service.py").string(), "--address", address, "--folder",
                         (dir / "service").string(), "--ready-file", (dir / "ready.json").string(), "--contacts",
                         (source / "tools/service/contacts.json").string()},
                        (dir / "service.txt").string());
    for (int i = 0; i < 600 && !fs::exists(dir / "ready.json"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(dir / "ready.json")) return;
    port = free_tcp_port();
    fs::path service = dir / "service";
    // Every service address on loopback.
    core_pid = spawn({(bin_folder() / "quorvane-c").string(), "--pbx-ip", address, "--http-ip", "127.0.0.1",
                      "--bind-ip", "127.0.0.1", "--portal-url", "127.0.0.1", "--stbc-ip", "127.0.0.1", "--fw-ip",
                      "127.0.0.1", "--default-config-server", "127.0.0.1",
                      "--service-ca-file", (service / "ca.pem").string(), "--client-cert-file",
                      (service / "client.pem").string(), "--client-key-file", (service / "client.key").string(),
                      "--control-bind-address", "127.0.0.1", "--control-ports",
                      std::to_string(port) + "," + std::to_string(free_tcp_port())},
                     (dir / "core.txt").string());
    // Connected and the page fetched once: from then on it comes from the cache.
    for (int i = 0; i < 300 && !ready; i++) {
      ready = fetch(url("/contacts"), dir, {"-d", PAGE}).find("\"index\":49") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ofstream(dir / "page.lua") << "wrk.method = \"POST\"\nwrk.body = '" << PAGE
                                    << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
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
