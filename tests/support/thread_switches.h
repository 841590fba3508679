#pragma once
// How often each live thread of this process gave up its processor to
// wait, as /proc counts it, by thread id: for a test that a thread sleeps
// through work that is not its own.

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

inline std::map<long, long> thread_voluntary_switches() {
  std::map<long, long> out;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent *e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[std::atol(e->d_name)] = std::atol(line.c_str() + 24);
  }
  closedir(tasks);
  return out;
}
