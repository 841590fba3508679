#pragma once
// Peer processes for tests: started with an argument vector (no shell), with
// pipes to their standard input and output, and stopped by their owner.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char **environ;

struct test_process {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output and error
  std::string output;
  bool eof = false;

  explicit test_process(const std::vector<std::string> &args) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0) return;
    if (pipe2(o, O_CLOEXEC) != 0) {
      close(i[0]);
      close(i[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, o[1], 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  test_process(const test_process &) = delete;
  test_process &operator=(const test_process &) = delete;

  // Appends whatever the child has written; waits at most wait_ms for some.
  bool pump(int wait_ms = 0) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    ssize_t n;
    bool got = false;
    while ((n = read(out, buf, sizeof(buf))) > 0) {
      output.append(buf, static_cast<size_t>(n));
      got = true;
    }
    if (n == 0) eof = true;
    return got;
  }

  // Reads until done() holds, the output ends or the time is up; whether
  // done() held. A child that writes often wakes the reader once a write,
  // so time bounds the wait, never the number of reads.
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && !eof) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pump(static_cast<int>(left < 1000 ? left : 1000));
    }
    return done();
  }

  // Reads until the text appears, for at most `rounds` tenths of a second.
  bool wait_for(const std::string &text, int rounds = 100) {
    return pump_until([&] { return output.find(text) != std::string::npos; },
                      std::chrono::milliseconds(100 * rounds));
  }

  void send(const std::string &text) {
    if (in >= 0 && write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) close_input();
  }
  void close_input() {
    if (in >= 0) close(in);
    in = -1;
  }

  // Killed when it has not ended by the deadline.
  int wait_exit() {
    int status = -1;
    if (pid > 0) {
      status = wait_child(pid);
      pid = -1;
    }
    return status;
  }

  ~test_process() {
    close_input();
    if (pid > 0) {
      kill(pid, SIGCONT);
      kill(pid, SIGTERM);
      wait_child(pid, std::chrono::seconds(5));
    }
    if (out >= 0) close(out);
  }
};

// Runs a command to its end; true when it exited with 0. Its output is
// read to the end, for at most ten minutes.
inline bool test_run(const std::vector<std::string> &args, std::string *output = nullptr) {
  test_process p(args);
  p.close_input();
  if (p.pid > 0) p.pump_until([] { return false; }, std::chrono::minutes(10));
  int status = p.wait_exit();
  if (output) *output = p.output;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
