#pragma once
// The sqlite3 command-line program as an independent reader of store files.

#include <sys/stat.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_process.h"

// What sqlite3 prints for the SQL (list mode, "|" between columns); empty
// when it failed or the file is not ready. *ok tells the two apart when given.
//
// A store is often polled while its program makes it. Opening a missing file
// would make an empty one (which the program then finds broken and sets
// aside), and a reader's lock while the program commits its first
// transaction fails that commit, so the program gives up on the file. So a
// missing file, or one with a rollback journal (a write in progress), is not
// read, and queries open the file read-only.
inline std::string sqlite_cli(const std::string &file, const std::string &sql, bool *ok = nullptr) {
  std::string out;
  struct stat st;
  bool ready = stat(file.c_str(), &st) == 0 && stat((file + "-journal").c_str(), &st) != 0;
  bool query = sql.size() >= 6 && strncasecmp(sql.c_str(), "select", 6) == 0;
  std::vector<std::string> args{"sqlite3", "-batch", "-bail"};
  if (query) args.push_back("-readonly");
  args.push_back(file);
  args.push_back(sql);
  bool good = ready && test_run(args, &out);
  if (ok) *ok = good;
  return good ? out : "";
}

inline std::string file_mode_octal(const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return "absent";
  char text[8];
  snprintf(text, sizeof text, "%o", (unsigned)(st.st_mode & 0777));
  return text;
}
