// The client as `make run` starts it (scripts/run: the stand-in service,
// the supervisor, the real core and quorvane-u on a private Xvfb), from a
// fresh data folder of its own. First the time from starting scripts/run to
// the user interface's "Main view ready", in a fresh folder and again in
// the same folder (whose stand-in certificates are kept: "certificates_made"
// counts those written by that start); the goal is 10 s.
// Then, after BENCH_SECONDS (60 by default) idle in the main window, the
// resident and proportional memory of quorvane-u and of each web-engine
// helper, quorvane-u's threads, beside the goals (quorvane-u 150 MB, the
// helpers together 150 MB); where quorvane-u's memory lies (by mapping and
// by file) and its threads by name are printed after the rows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "bench/wrk_runner.h"

namespace fs = std::filesystem;
using namespace process_memory;

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

int idleSeconds() {
  const char *env = getenv("BENCH_SECONDS");
  return env && atoi(env) > 0 ? atoi(env) : 60;
}

// One data folder for the whole program: the second start reuses it.
const fs::path &dataFolder() {
  static const fs::path folder = [] {
    std::string tmpl = "/tmp/ui_memory_bench.XXXXXX";
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return folder;
}

fs::path uiLog() { return dataFolder() / "data/Quorvane/Quorvane/Logs/ui_log.txt"; }

size_t mainViewsLogged() {
  const std::string log = wrk_runner::slurp(uiLog());
  size_t n = 0;
  for (size_t at = log.find("Main view ready"); at != std::string::npos; at = log.find("Main view ready", at + 1)) n++;
  return n;
}

// The end of a program's output, where its reason for stopping is.
std::string lastLines(const std::string &text) { return text.size() > 600 ? text.substr(text.size() - 600) : text; }

// The process's session, from /proc/<pid>/stat (after the command's name).
pid_t sessionOf(pid_t pid) {
  const std::string stat = wrk_runner::slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = -1;
  fields >> state >> parent >> group >> session;
  return state == "Z" ? -1 : session;
}

// scripts/run in a session of its own, with no display: it starts its Xvfb.
struct Run {
  Run() {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
      const std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          v.rfind("QZ_RUN_", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("QZ_RUN_DATA=" + (dataFolder() / "data").string());
    env.push_back("QZ_RUN_BIN=" + wrk_runner::bin_folder().string());
    std::vector<char *> envp, argv;
    for (std::string &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string script = fs::path(QZ_SOURCE_DIR) / "scripts/run";
    argv = {script.data(), nullptr};
    const std::string out = (dataFolder() / "run.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const size_t before = mainViewsLogged();
    started = Clock::now();
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pid <= 0) return;
    // Polled every 20 ms for at most two minutes.
    while (Clock::now() - started < std::chrono::minutes(2)) {
      if (mainViewsLogged() > before) {
        mainWindowSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // As Ctrl-C ends it, then by force after 30 s; the next run starts once
  // every program of this one has gone (a second supervisor would hand
  // over to the first and end).
  ~Run() {
    if (pid <= 0) return;
    kill(-pid, SIGINT);
    bool reaped = false;
    auto gone = [&] {
      if (!reaped) reaped = waitpid(pid, nullptr, WNOHANG) == pid;
      return reaped && members().empty();
    };
    if (!wrk_runner::poll_within(30, gone)) {
      kill(-pid, SIGKILL);
      if (!reaped) waitpid(pid, nullptr, 0);
    }
  }
  // The live processes of the run.
  std::vector<pid_t> members() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (sessionOf(p) == pid && p != pid) found.push_back(p);
    }
    return found;
  }
  // The processes of the run whose program is `exe`.
  std::vector<pid_t> running(const std::string &exe) const {
    std::vector<pid_t> found;
    for (pid_t p : members()) {
      std::error_code gone;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", gone).filename() == exe) found.push_back(p);
    }
    return found;
  }
  pid_t pid = -1;
  Clock::time_point started;
  double mainWindowSeconds = -1;
};

// make run's own display; without it the client cannot start here.
bool displayServerMissing(benchmark::State &state) {
  if (!wrk_runner::program_path("Xvfb").empty()) return false;
  state.SkipWithError("skipped: Xvfb is not installed");
  return true;
}

// The stand-in's certificate files with their times of writing: a start
// that finds them fresh writes none again.
using CertificateTimes = std::map<std::string, fs::file_time_type>;
CertificateTimes certificateTimes() {
  CertificateTimes times;
  std::error_code ignored;
  for (const auto &entry :
       fs::recursive_directory_iterator(dataFolder() / "data/stand-in-certificates", ignored))
    if (entry.path().extension() == ".pem") times[entry.path().string()] = entry.last_write_time(ignored);
  return times;
}

void BM_MakeRunToMainWindow(benchmark::State &state) {
  if (displayServerMissing(state)) return;
  const CertificateTimes before = certificateTimes();
  for (auto _ : state) {
    Run run;
    if (run.mainWindowSeconds < 0)
      return state.SkipWithError(("no main window within 2 minutes: " +
                                  lastLines(wrk_runner::slurp(dataFolder() / "run.txt")))
                                     .c_str());
    state.SetIterationTime(run.mainWindowSeconds);
  }
  int made = 0;
  for (const auto &[path, time] : certificateTimes()) {
    const auto was = before.find(path);
    if (was == before.end() || was->second != time) made++;
  }
  state.counters["certificates_made"] = made;
  state.counters["goal_s"] = 10;
}
// Arg 0: the data folder's first start; 1: a start in the same folder.
BENCHMARK(BM_MakeRunToMainWindow)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::string where;

void BM_IdleMainWindowMemory(benchmark::State &state) {
  if (displayServerMissing(state)) return;
  Run run;
  if (run.mainWindowSeconds < 0)
    return state.SkipWithError(
        ("no main window within 2 minutes: " + lastLines(wrk_runner::slurp(dataFolder() / "run.txt"))).c_str());
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
  const std::vector<pid_t> ui = run.running("quorvane-u-app");
  if (ui.size() != 1) return state.SkipWithError("no single quorvane-u in the run");
  std::map<std::string, double> byFile;
  const std::map<std::string, double> kinds = residentByKind(ui[0], &byFile);
  for (const auto &[kind, kb] : kinds) state.counters["ui_" + kind + "_mb"] = kb / 1024;
  state.counters["ui_rss_mb"] = residentKb(ui[0]) / 1024;
  state.counters["ui_pss_mb"] = proportionalKb(ui[0]) / 1024;
  state.counters["ui_threads"] = threadCount(ui[0]);
  state.counters["ui_goal_mb"] = 150;
  double helpersRss = 0, helpersPss = 0;
  char row[200];
  where = "quorvane-u by kind of mapping:\n" + largest(kinds, 8) + "quorvane-u's largest files:\n" + largest(byFile, 8);
  where += "Web-engine helpers:\n";
  const std::vector<pid_t> helpers = run.running("QtWebEngineProcess");
  for (pid_t h : helpers) {
    const double kb = residentKb(h);
    const double pss = proportionalKb(h);
    helpersRss += kb;
    helpersPss += pss;
    snprintf(row, sizeof row, "%8.1f MB resident, %8.1f MB proportional, %d threads\n", kb / 1024, pss / 1024,
             threadCount(h));
    where += row;
  }
  state.counters["helpers"] = static_cast<double>(helpers.size());
  state.counters["helpers_rss_mb"] = helpersRss / 1024;
  state.counters["helpers_pss_mb"] = helpersPss / 1024;
  state.counters["helpers_goal_mb"] = 150;
  where += "quorvane-u's threads by name:\n";
  for (const auto &[name, count] : threadsByName(ui[0])) {
    snprintf(row, sizeof row, "%4d  %s\n", count, name.c_str());
    where += row;
  }
}
BENCHMARK(BM_IdleMainWindowMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!where.empty()) printf("\nAfter %d s idle in the main window:\n%s", idleSeconds(), where.c_str());
  std::error_code ignored;
  fs::remove_all(dataFolder(), ignored);
  return 0;
}
