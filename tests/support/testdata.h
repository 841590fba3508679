#pragma once
// The shared test data folder. QZ_TESTDATA_DIR is relative to the source
// tree; a tree checked out one level deeper finds it in an enclosing folder.
// A clone on its own has none: a test that needs it skips, naming what is
// missing, so that it counts as skipped and never as passed.

#include <sys/stat.h>

#include <string>

inline std::string testdata_dir() {
  struct stat st;
  std::string dir = QZ_TESTDATA_DIR;
  if (stat(dir.c_str(), &st) == 0) return dir;
  std::string up = QZ_SOURCE_DIR;
  for (int i = 0; i < 4; i++) {
    up += "/..";
    if (stat((up + "/shared/testdata").c_str(), &st) == 0) return up + "/shared/testdata";
  }
  return dir;
}

// The folder or file `relative` inside the shared test data, or an empty
// text when it is not there.
inline std::string testdata_find(const std::string &relative) {
  struct stat st;
  std::string path = testdata_dir() + "/" + relative;
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

// Sets `var` to the path of `relative` in the shared test data, or skips
// the test with a message naming what is missing.
#define QZ_TESTDATA_OR_SKIP(var, relative)                                                \
  std::string var = testdata_find(relative);                                              \
  if (var.empty())                                                                        \
    GTEST_SKIP() << "outside test data absent: ../shared/testdata/" << (relative)         \
                 << " (looked beside " << QZ_SOURCE_DIR << " and up to four folders above)"
