#pragma once
// A forked child that writes through a store and reports each index the
// store acknowledged as a line on a pipe; the parent kills it with SIGKILL
// at a chosen moment and learns which indexes were acknowledged before.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

// The child runs body(fd) and must end by itself within 60 s.
template <typename Body>
std::set<long> run_ack_child(Body body, int kill_after_ms, bool *ended_by_itself = nullptr) {
  int fds[2];
  std::set<long> acked;
  if (pipe2(fds, O_CLOEXEC) != 0) return acked;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(60);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms);
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) eof = true;
    else text.append(buf, (size_t)n);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ended_by_itself) *ended_by_itself = WIFEXITED(status);
  // What the child wrote before it died is still in the pipe.
  char buf[4096];
  ssize_t n;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fds[0]);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line cut by the kill
    acked.insert(std::stol(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return acked;
}

inline void write_ack(int fd, long index) {
  std::string line = std::to_string(index) + "\n";
  if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) _exit(9);
}

// Runs body() in a forked child (ended by SIGALRM after 120 s) and gives
// its exit code, 128 + the signal when it was killed, or -1.
template <typename Body>
int run_forked(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(120);
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
