// The launcher's start-up, the supervisor's run and the relaunch after a
// restart request.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/qzc/os/os_tmpdir.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/launch/launch.h"
#include "phone/hollin/common/hum_help.h"

namespace {

volatile sig_atomic_t child;
// Set once a stop signal has been passed on: the supervisor was told to end.
volatile sig_atomic_t stop_forwarded;

// A downloaded build whose supervisor ends this soon without its core having
// started its main loop never ran.
constexpr double start_window_seconds = 30;

// SIGHUP (a closed terminal) counts as SIGTERM, so the supervisor stops its
// children instead of being orphaned with them.
void signal_handler(int signal) {
  if (signal == SIGHUP) signal = SIGTERM;
  if (child != 0) {
    stop_forwarded = 1;
    kill(child, signal);
    return;
  }
  _exit(signal);
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A supervisor that found another instance hands over to it and ends at
// once: that says nothing about its build.
bool another_instance_runs() {
  path lock;
  char text[PATH_CHARS * 4];
  if (os_get_private_dirpath(lock.chars, PATH_CHARS) != ERROR_SUCCESS ||
      path_append_c(&lock, "supervisor.lock") != ERROR_SUCCESS || !path_cstr(&lock, text, sizeof text))
    return false;
  int fd = open(text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

struct supervisor_run {
  bool started;      // the fork succeeded
  bool exec_failed;  // the program could not be executed at all
  int code;          // the exit code (0 when it was ended by a signal)
  double seconds;    // how long it ran
};

// Starts this launcher again, with the same arguments, once this process has
// ended: a detached child waits for the end of a pipe that only we hold.
void relaunch(char **argv) {
  char self[4096];
  launch_own_executable(self, sizeof self);
  int ended[2];
  if (pipe2(ended, O_CLOEXEC) != 0) return;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) signal(signal_number, SIG_DFL);
    setsid();
    close(ended[1]);
    char byte;
    while (read(ended[0], &byte, 1) < 0 && errno == EINTR) {
    }
    execv(self, argv);
    _exit(1);
  }
  close(ended[0]);
  // ended[1] stays open until we exit.
}

// The installed supervisor lists the options; no build is chosen, no hint
// read and nothing started.
[[noreturn]] void show_help() {
  printf("Usage: quorvane-launch [option...]\n"
         "Runs the supervisor quorvane of the newest build with these options.\n\n");
  fflush(stdout);
  char self[4096];
  launch_own_executable(self, sizeof self);
  *(strrchr(self, '/') + 1) = '\0';
  char path[sizeof self + 16];
  snprintf(path, sizeof path, "%squorvane", self);
  char help[] = "--help";
  char *argv[] = {path, help, nullptr};
  execv(path, argv);
  printf("Failed to exec (%d %s)\n", errno, strerror(errno));
  exit(1);
}

// Runs the supervisor at exe with the launcher's arguments and waits for it.
supervisor_run run_supervisor(char *exe, char **argv) {
  supervisor_run run = {false, false, 0, 0};
  printf("Launching application: %s\n", exe);
  // Nothing buffered may be written twice by the child.
  fflush(stdout);
  // The child reports a failed exec through this pipe; a successful one
  // closes it.
  int exec_error[2];
  if (pipe2(exec_error, O_CLOEXEC) != 0) exec_error[0] = exec_error[1] = -1;

  // A stop signal that arrives before `child` is known would end us and
  // orphan the supervisor: hold them until it is set.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal_number);
  sigprocmask(SIG_BLOCK, &stops, &before);
  double started = now_seconds();
  pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    for (int fd : exec_error)
      if (fd >= 0) close(fd);
    puts("Failed");
    return run;
  }
  if (pid == 0) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) signal(signal_number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    argv[0] = exe;
    execv(exe, argv);
    int error = errno;
    dprintf(STDOUT_FILENO, "Failed to exec (%d %s)\n", error, strerror(error));
    if (exec_error[1] >= 0) (void)!write(exec_error[1], &error, sizeof error);
    _exit(1);
  }
  run.started = true;
  child = pid;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (exec_error[1] >= 0) close(exec_error[1]);
  if (exec_error[0] >= 0) {
    int error;
    ssize_t got;
    while ((got = read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    run.exec_failed = got == static_cast<ssize_t>(sizeof error);
    close(exec_error[0]);
  }

  int status = 0;
  pid_t reaped;
  for (;;) {
    reaped = waitpid(pid, &status, 0);
    if (reaped >= 0) break;
    printf("waitpid() returned -1 (errno=%d)\n", errno);
    if (errno != EINTR) exit(0);
  }
  child = 0;
  run.seconds = now_seconds() - started;
  run.code = (status >> 8) & 0xff;
  printf("waitpid() returned %d, pid was %d, exit status was %d\n", static_cast<int>(reaped),
         static_cast<int>(pid), run.code);
  return run;
}

// A downloaded build never ran when its supervisor could not be executed, or
// ended soon without its core reaching its main loop, unless it was told to
// stop or handed over to a running instance.
bool never_ran(const supervisor_run &run) {
  if (run.exec_failed) return true;
  if (run.code == 42 || run.code == hum_exit_command_line || stop_forwarded || data_folder_core_started())
    return false;
  return (run.code == 127 || run.seconds < start_window_seconds) && !another_instance_runs();
}

// A downloaded build whose core or user interface the supervisor saw die at
// too many starts in a row: the count the core's crash reports keep too.
bool kept_dying() { return data_folder_boot_history_count() >= DATA_FOLDER_CRASH_THRESHOLD; }

}  // namespace

int main(int argc, char **argv) {
  if (hum_wants_help(argc, argv)) show_help();
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) signal(signal_number, signal_handler);

  char chosen[PATH_MAX];
  int chunk;
  if (!find_phone_executable(chosen, sizeof chosen, &chunk)) return 1;
  if (chunk >= 0) data_folder_clear_core_started();
  supervisor_run run = run_supervisor(chosen, argv);
  if (!run.started) return 1;
  // Asked only for its version, the build starts nothing to judge it by.
  bool judged = chunk >= 0 && !hum_wants_version(argc, argv);
  bool did_not_start = judged && never_ran(run);
  bool died = judged && !did_not_start && kept_dying();
  if (did_not_start || died) {
    if (did_not_start) {
      printf("Firmware chunk %d did not start: falling back to the installed build\n", chunk);
    } else {
      printf("Firmware chunk %d kept ending abnormally: falling back to the installed build\n", chunk);
      data_folder_boot_history_clear();
    }
    launch_refuse_build(chunk);
    if (!find_installed_executable(chosen, sizeof chosen)) return 1;
    run = run_supervisor(chosen, argv);
    if (!run.started) return 1;
  }
  // A refused command line is a failure the caller must see.
  if (run.code == hum_exit_command_line) return hum_exit_command_line;
  if (run.code != 42) return 0;
  puts("Got \"reboot\" exit code, launching Quorvane.app again");
  relaunch(argv);
  return 0;
}
