// The local API's HTTP server under wrk, beside nginx answering "return 200"
// on the same machine: requests per second and 99th-percentile latency of
// /version and of an action that does next to nothing ("state_update").
// Each figure is one wrk run; the counters carry them.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

extern char **environ;
namespace fs = std::filesystem;

namespace {

constexpr const char *WRK_SECONDS = "5";

pid_t spawn(const std::vector<std::string> &args, const std::string &output) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool answers(const std::string &url, const fs::path &dir) {
  pid_t pid = spawn({"curl", "-s", "-m", "2", "--noproxy", "*", "-o", "/dev/null", "-f", url}, (dir / "probe").string());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The core and nginx, each on a port of its own, for the whole program.
struct servers {
  servers() {
    char tmpl[] = "/tmp/ecapi_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    fs::path core = fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path().parent_path() /
                    "bin" / "quorvane-c";
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    core_port = free_tcp_port();
    core_pid = spawn({core.string(), "--control-bind-address", "127.0.0.1", "--control-ports",
                      std::to_string(core_port) + "," + std::to_string(free_tcp_port()), "--pbx-ip", "127.0.0.1"},
                     (dir / "core.txt").string());
    nginx_port = free_tcp_port();
    std::ofstream(dir / "nginx.conf") << "worker_processes 1;\nerror_log " << (dir / "nginx.err").string()
                                      << ";\npid " << (dir / "nginx.pid").string()
                                      << ";\nevents {}\nhttp {\n access_log off;\n server {\n  listen 127.0.0.1:"
                                      << nginx_port << ";\n  location / { return 200; }\n }\n}\n";
    nginx_pid = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                      (dir / "nginx.txt").string());
    for (int i = 0; i < 100 && !(answers(core_url("/version"), dir) && answers(nginx_url(), dir)); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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
};

servers &the_servers() {
  static servers s;
  return s;
}

double to_ms(const std::string &value) {
  double v = std::atof(value.c_str());
  if (value.find("us") != std::string::npos) return v / 1000;
  if (value.find("ms") != std::string::npos) return v;
  if (value.find('s') != std::string::npos) return v * 1000;
  return v;
}

void run_wrk(benchmark::State &state, const std::string &url, const char *threads = "-t2",
             const char *connections = "-c16") {
  servers &s = the_servers();
  for (auto _ : state) {
    fs::path out = s.dir / "wrk.txt";
    pid_t pid = spawn({"wrk", threads, connections, std::string("-d") + WRK_SECONDS, "--latency", url}, out.string());
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = slurp(out);
    size_t rps = text.find("Requests/sec:");
    size_t p99 = text.find("99%");
    size_t errors = text.find("Non-2xx");
    if (rps == std::string::npos || p99 == std::string::npos || errors != std::string::npos) {
      state.SkipWithError(("wrk gave no figures: " + text).c_str());
      return;
    }
    state.counters["requests_per_s"] = std::atof(text.c_str() + rps + 13);
    state.counters["p99_ms"] = to_ms(text.substr(p99 + 3, text.find('\n', p99) - p99 - 3));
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
