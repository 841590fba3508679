#pragma once
// A process's memory as /proc tells it: resident kilobytes by kind of
// mapping and by file, its proportional share, and its threads.

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/wrk_runner.h"

namespace process_memory {

using wrk_runner::slurp;

// Resident kilobytes by kind of mapping, from the process's smaps, and
// by file for the mapped files.
inline std::map<std::string, double> residentByKind(pid_t pid, std::map<std::string, double> *byFile = nullptr) {
  std::map<std::string, double> kb;
  std::string file;
  std::istringstream smaps(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, kind;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      if (path == "[heap]") kind = "heap";
      else if (path == "[stack]") kind = "stack";
      else if (path.empty()) kind = "anonymous";  // malloc arenas, thread stacks, big blocks
      else if (path[0] == '/') kind = "files";
      else kind = "other";
      file = kind == "files" ? path : "";
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    kb[kind] += atof(line.c_str() + 4);
    if (byFile && !file.empty()) (*byFile)[file] += atof(line.c_str() + 4);
  }
  return kb;
}

// Anonymous resident kilobytes by use: the threads' stacks (the mapping
// each one's stack pointer is in, read from its task's syscall file), malloc's
// thread arenas (anonymous mappings on their 64 MB alignment), the program's
// zeroed data (the mapping right after its own file's) and the rest (large
// blocks malloc maps alone, the libraries' own mappings).
inline std::map<std::string, double> anonymousByUse(pid_t pid) {
  struct mapping {
    unsigned long start, end;
    std::string path;
    double kb;
  };
  std::vector<mapping> maps;
  std::istringstream smaps(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      maps.push_back({std::stoul(range.substr(0, range.find('-')), nullptr, 16),
                      std::stoul(range.substr(range.find('-') + 1), nullptr, 16), path, 0});
    } else if (line.rfind("Rss:", 0) == 0 && !maps.empty()) {
      maps.back().kb += atof(line.c_str() + 4);
    }
  }
  std::vector<unsigned long> stacks;
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    // "<number> <six arguments> <stack pointer> <program counter>" while blocked.
    std::istringstream words(slurp(task.path() / "syscall"));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() == 9) stacks.push_back(std::stoul(w[7], nullptr, 16));
  }
  const std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
  std::map<std::string, double> kb;
  for (size_t i = 0; i < maps.size(); i++) {
    const mapping &m = maps[i];
    if (!m.path.empty()) continue;
    std::string use = "other";
    if (std::any_of(stacks.begin(), stacks.end(), [&](unsigned long sp) { return sp >= m.start && sp < m.end; }))
      use = "thread stacks";
    else if (m.start % (64ul << 20) == 0)
      use = "malloc arenas";
    else if (i > 0 && maps[i - 1].path == program && maps[i - 1].end == m.start)
      use = "program's zeroed data";
    kb[use] += m.kb;
  }
  return kb;
}

inline double residentKb(pid_t pid) {
  double sum = 0;
  for (const auto &[kind, kb] : residentByKind(pid)) sum += kb;
  return sum;
}

inline int threadCount(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  return 0;
}

// Proportional set size in kilobytes: shared pages split among their users.
inline double proportionalKb(pid_t pid) {
  std::istringstream rollup(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return atof(line.c_str() + 4);
  return 0;
}

// Threads by name, a trailing number dropped (pools number theirs).
inline std::map<std::string, int> threadsByName(pid_t pid) {
  std::map<std::string, int> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::string name = slurp(task.path() / "comm");
    while (!name.empty() && (name.back() == '\n' || isdigit(static_cast<unsigned char>(name.back())))) name.pop_back();
    names[name]++;
  }
  return names;
}

// The n entries holding the most, largest first, one "<MB>  <name>" a line.
inline std::string largest(const std::map<std::string, double> &kb, size_t n) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto &[name, size] : kb) rows.emplace_back(size, name);
  std::sort(rows.rbegin(), rows.rend());
  std::string out;
  for (size_t i = 0; i < rows.size() && i < n; i++) {
    char row[600];
    snprintf(row, sizeof row, "%8.1f MB  %s\n", rows[i].first / 1024, rows[i].second.c_str());
    out += row;
  }
  return out;
}

}  // namespace process_memory
