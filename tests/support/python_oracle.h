#pragma once
// Runs a Python 3 script as a reference implementation for tests and returns
// what it printed. Started with an argument vector, never through a shell.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char **environ;

// Empty string when python3 could not be run or failed. `interpreter` is a
// name looked up on PATH or a path (Debian's own modules are seen only by
// "/usr/bin/python3").
inline std::string python_output(const std::string &script, const std::vector<std::string> &args = {},
                                 const char *interpreter = "python3") {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> owned = {"python3", "-c", script};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, interpreter, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
    char buf[65536];
    pollfd p{fds[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
      if (p.revents == 0) continue;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
  }
  close(fds[0]);
  if (rc != 0) return "";
  int status = wait_child(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

inline std::string hex_text(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

inline std::string from_hex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// "ok" when Python's json reads the text with duplicate member names
// refused (which it otherwise accepts, keeping the last).
inline std::string python_json_check(const std::string &text) {
  return python_output(R"(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate member: %r' % keys)
    return dict(items)
json.loads(sys.argv[1], object_pairs_hook=pairs)
print('ok')
)",
                       {text});
}
