#pragma once
// Runs a body in a forked child whose standard error goes to a file, and
// reports how the child ended and what it wrote. A child still running at
// the deadline is killed (it then reads as killed by SIGKILL).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/wait.h"

struct child_result {
  int status;
  std::string output;
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

inline child_result run_child(void (*body)()) {
  char path[] = "/tmp/qz-child-XXXXXX";
  int fd = mkstemp(path);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    body();
    _exit(0);
  }
  close(fd);
  child_result r{};
  r.status = wait_child(pid);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  unlink(path);
  return r;
}
