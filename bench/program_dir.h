#pragma once
// The folder this bench program lies in, where benches keep the inputs they
// generate once and read on every later run.
#include <unistd.h>

#include <climits>
#include <string>

inline std::string bench_program_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}
