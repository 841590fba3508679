#pragma once
// Runs one test of this test program in a child of its own (for a test
// whose subject crashes or ends the process), with only the given
// environment; waits at most `limit`, then kills it. The wait status, and
// how long it ran; false when it had to be killed.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

inline bool run_self_child(const std::string &test, std::vector<std::string> env, std::chrono::seconds limit,
                           int *status, std::chrono::steady_clock::duration *took = nullptr) {
  std::string filter = "--gtest_filter=" + test;
  char self[] = "/proc/self/exe";
  char *argv[] = {self, filter.data(), nullptr};
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()) != 0) return false;
  auto start = std::chrono::steady_clock::now();
  pid_t done = 0;
  while ((done = waitpid(child, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (took) *took = std::chrono::steady_clock::now() - start;
  if (done == child) return true;
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}
