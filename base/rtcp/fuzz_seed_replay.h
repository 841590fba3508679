#pragma once
// Replays the committed seeds of one fuzz program through its entry point,
// so the seeds run in every test build, not only under libFuzzer. A test
// file renames the program's entry points and includes its source:
//   #define LLVMFuzzerInitialize <name>_initialize
//   #define LLVMFuzzerTestOneInput <name>_one
//   #include "fuzz/<name>_fuzz.cpp"
// A failed check ends the process, which fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline int fuzz_seed_replay(const char *name, int (*one)(const uint8_t *, size_t)) {
  std::filesystem::path folder = std::filesystem::path(QZ_SOURCE_DIR) / "fuzz" / "corpus" / name;
  int seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(one(bytes.data(), bytes.size()), 0);
    seeds++;
  }
  return seeds;
}
