#pragma once
// Whether a thread of this process is asleep in the kernel (waiting on a
// lock, a condition or a read) as /proc shows it, for a test that must act
// once another thread has got as far as blocking.

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

inline bool thread_asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << f.rdbuf();
  const std::string stat = text.str();
  // The name in parentheses may hold spaces and parentheses itself.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'S' || state == 'D';
}
