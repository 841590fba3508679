#pragma once
// The shared test data folder. QZ_TESTDATA_DIR is relative to the source
// tree; a tree checked out one level deeper finds it in an enclosing folder.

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
