// Route traces the service orders: the installed mtr program, run with an
// argument vector (never a shell) and bounded cycles, size and interval.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/controller/controller_mtr.h"

// Runs one route trace at a time and copies its report to the log. The request is checked and
// clamped, the program is started with its output on a pipe, and a detached thread reads that pipe
// until the program ends or its deadline passes. The atomic running flag ties the two sides
// together: it is claimed before the start and given back either by the failure path or by the
// thread once the outcome is logged. The caller learns only whether a trace started; the result
// appears in the log.
extern char **environ;

namespace {

constexpr uint32_t MAX_CYCLES = 100;
constexpr int32_t MAX_PACKET_SIZE = 1500;
// mtr refuses intervals below one second to users without privileges.
constexpr float MIN_INTERVAL = 1.0f;
constexpr float MAX_INTERVAL = 60.0f;
// Beyond cycles times interval, what the trace may take before it is killed.
constexpr int GRACE_SECONDS = 30;

const char *const mtr_paths[] = {"/usr/bin/mtr", "/usr/sbin/mtr"};

std::atomic<bool> running;
std::string program_override;

// An override that can't be executed gives null and does not fall back to the installed program,
// so the start fails with ENOENT.
const char *find_program() {
  if (!program_override.empty()) return access(program_override.c_str(), X_OK) == 0 ? program_override.c_str() : nullptr;
  for (const char *path : mtr_paths)
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// The flag is cleared after the outcome is logged, so whoever sees the trace as no longer running
// can count on that line having been issued.
void finish(const std::string &target, const char *outcome) {
  QZ_INFO(DEBUG_PHONE, "Route trace to %s %s", target.c_str(), outcome);
  running = false;
}

// For failures after the running flag was claimed: without clearing it here, later traces would be
// refused. Returns false so that callers can return it directly.
bool start_failed(int err) {
  QZ_WARN(DEBUG_PHONE, "Failed to start mtr (err=%i)", err);
  running = false;
  return false;
}

// Reads the report until the program ends or the deadline passes.
void watch(pid_t pid, int fd, std::string target, int seconds) {
  // The steady clock keeps the deadline unaffected by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string pending;
  char buffer[1024];
  bool killed = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout comes back to the top of the loop, where the deadline check kills the program.
    if (n <= 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means that the writing ends of the pipe are closed, normally because the program
    // has ended.
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t eol;
    // A read can end in the middle of a line: "ab\ncd" logs "ab" and keeps "cd" until its line end
    // arrives or the trace is over.
    while ((eol = pending.find('\n')) != std::string::npos) {
      QZ_INFO(DEBUG_PHONE, "[mtr] %s", pending.substr(0, eol).c_str());
      pending.erase(0, eol + 1);
    }
  }
  close(fd);
  int status = 0;
  // Collects the exit status, also after a kill; otherwise the ended child would stay behind as a
  // zombie process.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!pending.empty()) QZ_INFO(DEBUG_PHONE, "[mtr] %s", pending.c_str());
  bool ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  finish(target, killed ? "failed (timed out)" : ok ? "finished" : "failed");
}

}  // namespace

void controller_mtr_set_program(const char *path) { program_override = path ? path : ""; }

bool controller_mtr_running() { return running; }

bool controller_perform_mtr(const qz_sock_addr *address, uint32_t cycles, int32_t packet_size, bool udp,
                            float interval_seconds) {
  // Checked before the running flag is claimed, so this return has nothing to give back.
  if (!address || address->sa.sa_family != AF_INET) {
    QZ_WARN(DEBUG_PHONE, "Route trace failed: no address");
    return false;
  }
  char target[64];
  qz_sprintf(target, sizeof target, "%p{qz_sock_addr:ip}", address);
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous requests only one goes on. From
  // here each failure must go through start_failed().
  if (!running.compare_exchange_strong(expected, true)) {
    QZ_WARN(DEBUG_PHONE, "MTR process already running");
    return false;
  }
  const char *program = find_program();
  if (!program) return start_failed(ENOENT);
  cycles = cycles < 1 ? 1 : cycles > MAX_CYCLES ? MAX_CYCLES : cycles;
  packet_size = packet_size < 0 ? 0 : packet_size > MAX_PACKET_SIZE ? MAX_PACKET_SIZE : packet_size;
  // NaN and both infinities become the minimum of one second, not the maximum.
  if (!std::isfinite(interval_seconds) || interval_seconds < MIN_INTERVAL) interval_seconds = MIN_INTERVAL;
  if (interval_seconds > MAX_INTERVAL) interval_seconds = MAX_INTERVAL;

  char cycles_text[16], size_text[16], interval_text[16];
  qz_sprintf(cycles_text, sizeof cycles_text, "%u", cycles);
  qz_sprintf(size_text, sizeof size_text, "%d", packet_size);
  qz_sprintf(interval_text, sizeof interval_text, "%.2f", static_cast<double>(interval_seconds));
  // The log shows the command as words; what runs is the same words as an
  // argument vector.
  char command[160];
  qz_sprintf(command, sizeof command, "mtr --report --no-dns --report-cycles %s -i %s -s %s %s %s", cycles_text,
             interval_text, size_text, udp ? "-u" : "", target);
  // The vector points into the local text arrays, which therefore have to live until posix_spawn()
  // has returned.
  std::vector<char *> argv = {const_cast<char *>(program),    const_cast<char *>("--report"),
                              const_cast<char *>("--no-dns"), const_cast<char *>("--report-cycles"),
                              cycles_text,                    const_cast<char *>("-i"),
                              interval_text,                  const_cast<char *>("-s"),
                              size_text};
  if (udp) argv.push_back(const_cast<char *>("-u"));
  argv.push_back(target);
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 below
  // do not carry the flag and stay open as its output and error streams.
  if (pipe2(fds, O_CLOEXEC) != 0) return start_failed(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid;
  // posix_spawn() returns the error number itself instead of setting errno.
  int err = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its writing end, or the reader would never see the end of the output.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return start_failed(err);
  }
  QZ_INFO(DEBUG_TAG, "event_info: %s", command);
  // 10 cycles at 1.5 s give 15 + 30 = 45 seconds; the largest request gives 100 * 60 + 30 = 6030.
  int seconds = static_cast<int>(std::ceil(cycles * interval_seconds)) + GRACE_SECONDS;
  // The thread outlives this call, so it gets its own copy of the target; it also takes over
  // closing the reading end and reaping the program.
  std::thread(watch, pid, fds[0], std::string(target), seconds).detach();
  return true;
}
