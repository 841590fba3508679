#pragma once
// The sqlite3 command-line program as an independent reader of store files.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/test_process.h"

// What sqlite3 prints for the SQL (list mode, "|" between columns); empty
// when it failed. *ok tells the two apart when given.
inline std::string sqlite_cli(const std::string &file, const std::string &sql, bool *ok = nullptr) {
  std::string out;
  bool good = test_run({"sqlite3", "-batch", "-bail", file, sql}, &out);
  if (ok) *ok = good;
  return good ? out : "";
}

// The same as a poll of a store its program may be making at the moment.
// Opening a missing file would make an empty one (which the program then
// finds broken and sets aside), and a reader's lock while the program
// commits its first transaction fails that commit, so the program gives up
// on the file. So a missing file, or one with a rollback journal (a write in
// progress), is not read, and the file is opened read-only.
inline std::string sqlite_cli_poll(const std::string &file, const std::string &query) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || stat((file + "-journal").c_str(), &st) == 0) return "";
  std::string out;
  return test_run({"sqlite3", "-batch", "-bail", "-readonly", file, query}, &out) ? out : "";
}

inline std::string file_mode_octal(const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return "absent";
  char text[8];
  snprintf(text, sizeof text, "%o", (unsigned)(st.st_mode & 0777));
  return text;
}
