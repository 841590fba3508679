#pragma once
// The folder this bench program lies in, where benches keep the inputs they
// generate once and read on every later run.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

inline std::string bench_program_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

// Whether `file` exists or `make(path)` made it: made under a name of this
// process's own, which keeps the file's extension for the tools that read
// the format from it, and renamed into place, so that a bench run beside
// another, or after one ended half way, never reads a half-written input.
template <typename Make>
bool bench_input_made(const std::string &file, Make make) {
  if (std::ifstream(file).good()) return true;
  const size_t slash = file.rfind('/') + 1;
  const std::string own = file.substr(0, slash) + "." + std::to_string(getpid()) + "-" + file.substr(slash);
  if (!make(own)) {
    remove(own.c_str());
    return false;
  }
  return rename(own.c_str(), file.c_str()) == 0;
}
