// The launcher's start-up, the supervisor's run and the relaunch after a
// restart request.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/launch/launch.h"
#include "phone/hollin/common/hum_help.h"

namespace {

volatile sig_atomic_t child;

// SIGHUP (a closed terminal) counts as SIGTERM, so the supervisor stops its
// children instead of being orphaned with them.
void signal_handler(int signal) {
  if (signal == SIGHUP) signal = SIGTERM;
  if (child != 0) {
    kill(child, signal);
    return;
  }
  _exit(signal);
}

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

}  // namespace

int main(int argc, char **argv) {
  if (hum_wants_help(argc, argv)) show_help();
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) signal(signal_number, signal_handler);

  char chosen[PATH_MAX];
  if (!find_phone_executable(chosen, sizeof chosen)) return 1;
  printf("Launching application: %s\n", chosen);
  // Nothing buffered may be written twice by the child.
  fflush(stdout);

  // A stop signal that arrives before `child` is known would end us and
  // orphan the supervisor: hold them until it is set.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal_number);
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    puts("Failed");
    return 1;
  }
  if (pid == 0) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) signal(signal_number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    argv[0] = chosen;
    execv(chosen, argv);
    dprintf(STDOUT_FILENO, "Failed to exec (%d %s)\n", errno, strerror(errno));
    _exit(1);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &before, nullptr);

  int status = 0;
  pid_t reaped;
  for (;;) {
    reaped = waitpid(pid, &status, 0);
    if (reaped >= 0) break;
    printf("waitpid() returned -1 (errno=%d)\n", errno);
    if (errno != EINTR) return 0;
  }
  int code = (status >> 8) & 0xff;
  printf("waitpid() returned %d, pid was %d, exit status was %d\n", static_cast<int>(reaped),
         static_cast<int>(pid), code);
  if (code != 42) return 0;
  puts("Got \"reboot\" exit code, launching Quorvane.app again");
  relaunch(argv);
  return 0;
}
