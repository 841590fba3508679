// Starting the core and the user interface, and stopping them together.
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/action/action_own_client.h"
#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_help.h"

pid_t hum_children[2];

namespace {

// Path, name, up to 30 arguments and the terminating null entry.
constexpr int max_args = 32;

int exit_code_of(int status) { return (status & 0x7f) == 0 ? (status >> 8) & 0xff : 1; }

// Runs folder + name; returns only when execv fails. Children write to
// standard error directly: it is the supervisor's pipe, so the lines reach
// the log.
void exec_relative(const char *name, size_t count, char **args) {
  char path[4096];
  snprintf(path, sizeof path, "%s%s", hum_folder, name);
  dprintf(STDERR_FILENO, "Executing: %s\n", path);
  char *argv[max_args + 1] = {};
  argv[0] = path;
  argv[1] = const_cast<char *>(name);
  if (count + 2 > max_args) {
    dprintf(STDERR_FILENO, "Too many args! (=%zu, max=%d)", count, max_args);
    count = max_args - 2;
  }
  for (size_t i = 0; i < count; i++) argv[i + 2] = args[i];
  // The core's own output comes through a pipe of its own.
  if (strcmp(name, "quorvane-c") == 0) dup2(hum_core_stderr(), STDERR_FILENO);
  execv(path, argv);
  dprintf(STDERR_FILENO, "Fatal error: execl(): %m");
}

[[noreturn]] void run_child(const char *name, size_t count, char **args, pid_t supervisor) {
  // A supervisor killed outright (SIGKILL, a crash) cannot stop us: the
  // kernel does, so that no core keeps serving without it. SIGKILL, not
  // SIGTERM: an orphan's orderly shutdown could outlast the next start and
  // hold its ports. The supervisor may have died before the request took
  // hold; then we end at once.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) _exit(1);
  // A blocked mask survives exec: the child starts with none.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // So does an ignored signal: the file-size limit is ours to ignore, not theirs.
  signal(SIGXFSZ, SIG_DFL);
  dprintf(STDERR_FILENO, "Launching %s\n", name);
  exec_relative(name, count, args);
  dprintf(STDERR_FILENO, "ERROR: Launching %s failed with error %d\n", name, 1);
  _exit(1);
}

pid_t fork_child(const char *name, size_t count, char **args) {
  pid_t supervisor = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    QZ_ERROR(DEBUG_GENERIC, "Fatal error: fork(): %m");
    abort();
  }
  if (pid == 0) run_child(name, count, args, supervisor);
  return pid;
}

void kill_child(pid_t pid) {
  QZ_WARN(DEBUG_GENERIC, "Killing PID %ld with SIGTERM", static_cast<long>(pid));
  if (kill(pid, SIGTERM) != 0) QZ_ERROR(DEBUG_GENERIC, "kill error: %m");
  for (int poll = 0; poll < 20; poll++) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      char report[256];
      int n = snprintf(report, sizeof report, "PID %ld ", static_cast<long>(pid));
      int sig = status & 0x7f;
      if (sig == 0)
        snprintf(report + n, sizeof report - n, "exited with status %d", (status >> 8) & 0xff);
      else if (sig != 0x7f)
        snprintf(report + n, sizeof report - n, "terminated with signal %d", sig);
      else
        snprintf(report + n, sizeof report - n, "- unknown exit code/type");
      QZ_INFO(DEBUG_GENERIC, "%s", report);
      return;
    }
    if (reaped < 0) QZ_WARN(DEBUG_GENERIC, "waitpid error for %ld: %m", static_cast<long>(pid));
    time_sleep(qz_dur_from_ms(200));
  }
  QZ_WARN(DEBUG_GENERIC, "Killing PID %ld with SIGKILL", static_cast<long>(pid));
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The user interface proves to the core that it is the one started here
// with a secret in the environment of both, which no other user can read:
// the core then keeps its requests from being crowded out by other local
// clients. Without random bytes there is no secret, and the core treats
// every client alike.
void give_children_a_secret() {
  unsigned char bytes[action_own_client_token_chars / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QZ_WARN(DEBUG_GENERIC, "No random bytes for the interface's secret: %m");
      return;
    }
    got += static_cast<size_t>(n);
  }
  char text[action_own_client_token_chars + 1];
  for (size_t i = 0; i < sizeof bytes; i++) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  setenv(action_own_client_variable, text, 1);
}

}  // namespace

void start_children(int argc, char **argv) {
  give_children_a_secret();
  hum_arguments split;
  hum_split_arguments(argc, argv, &split);
  size_t count = split.core_count > 31 ? 31 : split.core_count;
  hum_children[0] = fork_child("quorvane-c", count, const_cast<char **>(split.core));
  char option[] = "--control-port";
  char *ui[3];
  size_t ui_count = 0;
  if (split.control_port[0]) {
    ui[ui_count++] = option;
    ui[ui_count++] = split.control_port;
  }
  if (split.dial_url) ui[ui_count++] = const_cast<char *>(split.dial_url);
  hum_children[1] = fork_child("quorvane-u", ui_count, ui);
}

void chld_readable() {
  QZ_INFO(DEBUG_GENERIC, "SIGCHLD");
  int status = 0;
  pid_t pid;
  for (;;) {
    pid = wait(&status);
    if (pid >= 0) break;
    QZ_WARN(DEBUG_GENERIC, "Wait returned -1 (errno = %d)", errno);
    if (errno == EINTR) {
      QZ_WARN(DEBUG_GENERIC, "EINTR is recoverable. Continuing");
      continue;
    }
    QZ_ERROR(DEBUG_GENERIC, "Cannot recover. Breaking");
    break;
  }
  // No status known after a failed wait: report a failed run.
  int code = pid < 0 ? 1 : exit_code_of(status);
  QZ_WARN(DEBUG_GENERIC, "Child %ld exited with status 0x%x", static_cast<long>(pid), code);
  if (pid >= 0) hum_count_child_end(pid, status);
  for (pid_t child : hum_children)
    if (child != pid && child != 0) kill_child(child);
  hum_drain_output();
  if (pid == hum_children[0] && code == hum_exit_command_line) hum_tell_terminal_what_the_core_said();
  QZ_WARN(DEBUG_GENERIC, "Exiting with status 0x%x", code);
  exit(code);
}
