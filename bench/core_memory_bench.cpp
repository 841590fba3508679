// Where the idle core's memory goes: the core signed in to the stand-in
// service with contacts and messaging, left alone for BENCH_SECONDS (60 by
// default), then its resident memory split by mapping (malloc's heap and
// arenas, thread stacks, the program's and libraries' files) and its thread
// count; beside it the same idle time under heaptrack, whose largest peak
// allocation sites are printed after the rows.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/process_memory.h"
#include "bench/wrk_runner.h"
#include "tests/support/stored_sign_in.h"

namespace fs = std::filesystem;
using namespace wrk_runner;
using namespace process_memory;

namespace {

int idleSeconds() {
  const char *env = getenv("BENCH_SECONDS");
  return env ? atoi(env) : 60;
}

// A signed-in core with its contacts and conversations loaded; wrapped runs
// it under another program (heaptrack) first.
struct idle_core : served_core {
  explicit idle_core(const std::vector<std::string> &wrapped = {}) {
    make_folder("core_memory_bench");
    fs::path data = dir / "data/Quorvane/Quorvane";
    fs::create_directories(data);
    fs::path source = QZ_SOURCE_DIR;
    if (!write_stored_sign_in((data / "settings.dat").string())) return;
    if (!start_service(204, {"--contacts", (source / "tools/service/contacts.json").string(), "--im",
                             (source / "tools/service/im_conversations.json").string()}))
      return;
    if (wrapped.empty()) {
      start_core();
    } else {
      // The wrapper runs the core as its child: the core's own figures are read there.
      port = free_tcp_port();
      std::vector<std::string> args = wrapped;
      args.push_back((bin_folder() / "quorvane-c").string());
      for (const char *a : {"--pbx-ip", address.c_str(), "--http-ip", "127.0.0.1", "--bind-ip", "127.0.0.1",
                            "--portal-url", "127.0.0.1", "--stbc-ip", "127.0.0.1", "--fw-ip", "127.0.0.1",
                            "--default-config-server", "127.0.0.1", "--control-bind-address", "127.0.0.1"})
        args.push_back(a);
      fs::path service = dir / "service";
      for (const std::string &a :
           {std::string("--service-ca-file"), (service / "ca.pem").string(), std::string("--client-cert-file"),
            (service / "client.pem").string(), std::string("--client-key-file"), (service / "client.key").string(),
            std::string("--control-ports"), std::to_string(port) + "," + std::to_string(free_tcp_port())})
        args.push_back(a);
      wrapper_pid = spawn(args, (dir / "wrapper.txt").string());
    }
    ready = poll_within(120, [&] {
      return fetch(url("/action"), dir, {"-d", R"({"action":"im_search","type":"all","start":0,"count":50})"})
                 .find("\"index\":") != std::string::npos;
    });
    if (wrapper_pid > 0) core_pid = childNamed(wrapper_pid, "quorvane-c");
  }
  ~idle_core() {
    // The core ends first, then its wrapper writes out what it recorded.
    if (wrapper_pid > 0) {
      if (core_pid > 0) {
        stop(core_pid);
        core_pid = -1;
      }
      // Bounded: a wrapper that does not end after its core is stopped too.
      if (!poll_within(60, [&] { return waitpid(wrapper_pid, nullptr, WNOHANG) == wrapper_pid; })) stop(wrapper_pid);
    }
  }
  // The wrapper's child running the program (its other child records).
  static pid_t childNamed(pid_t parent, const std::string &name) {
    std::istringstream children(
        slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
    for (pid_t child = -1; children >> child;)
      if (slurp("/proc/" + std::to_string(child) + "/comm") == name + "\n") return child;
    return -1;
  }
  pid_t wrapper_pid = -1;
};

// The mapped files holding the most, largest first; the anonymous memory by use.
std::string largestFiles, largestAnonymous;

void report(benchmark::State &state, pid_t pid) {
  std::map<std::string, double> byFile;
  const std::map<std::string, double> kb = residentByKind(pid, &byFile);
  largestFiles = largest(byFile, 8);
  double total = 0;
  for (const auto &[kind, size] : kb) {
    state.counters[kind + "_mb"] = size / 1024;
    total += size;
  }
  state.counters["rss_mb"] = total / 1024;
  state.counters["threads"] = threadCount(pid);
  largestAnonymous = largest(anonymousByUse(pid), 4);
}

std::string residentFiles, residentAnonymous;

void BM_core_idle_resident(benchmark::State &state) {
  idle_core core;
  if (!core.ready)
    return state.SkipWithError(("the core did not sign in: " + slurp(core.dir / "core.txt").substr(0, 400)).c_str());
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
  report(state, core.core_pid);
  residentFiles = largestFiles;
  residentAnonymous = largestAnonymous;
}
BENCHMARK(BM_core_idle_resident)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string heapPeaks;

void BM_core_idle_under_heaptrack(benchmark::State &state) {
  const std::string heaptrack = program_path("heaptrack");
  if (heaptrack.empty()) return state.SkipWithError("skipped: heaptrack is not installed");
  const std::string prefix = "/tmp/core_memory_bench_heaptrack_" + std::to_string(getpid());
  {
    idle_core core({heaptrack, "-o", prefix});
    if (!core.ready || core.core_pid <= 0)
      return state.SkipWithError(("the core did not sign in: " + slurp(core.dir / "wrapper.txt").substr(0, 400)).c_str());
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
    report(state, core.core_pid);
  }
  const fs::path record = fs::exists(prefix + ".zst") ? prefix + ".zst" : prefix + ".gz";
  const fs::path printed = prefix + "_peaks.txt";
  pid_t print = spawn({program_path("heaptrack_print"), "--print-peaks=1", "--print-allocators=0",
                       "--print-temporary=0", "--print-leaks=0", "--peak-limit=12", "--sub-peak-limit=3", "-f",
                       record.string()},
                      printed.string());
  int status = 0;
  if (print > 0) waitpid(print, &status, 0);
  heapPeaks = slurp(printed);
  std::error_code ignored;
  fs::remove(record, ignored);
  fs::remove(printed, ignored);
  if (heapPeaks.empty()) state.SkipWithError("heaptrack_print gave nothing");
}
BENCHMARK(BM_core_idle_under_heaptrack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!residentFiles.empty()) printf("\nThe idle core's resident mapped files:\n%s", residentFiles.c_str());
  if (!residentAnonymous.empty())
    printf("\nThe idle core's resident anonymous memory by use:\n%s", residentAnonymous.c_str());
  if (!heapPeaks.empty()) printf("\nThe idle core's peak heap by allocation site (heaptrack):\n%s", heapPeaks.c_str());
  return 0;
}
