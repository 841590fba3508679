#pragma once
// The copies a store moved aside when it found its file damaged.

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Full paths of "<file>.corrupt-*" beside the file (companions left out),
// oldest first.
inline std::vector<std::string> sqlite_aside_copies(const std::string &file) {
  size_t slash = file.rfind('/');
  std::string folder = file.substr(0, slash);
  std::string prefix = file.substr(slash + 1) + ".corrupt-";
  std::vector<std::string> found;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      bool companion = false;
      for (const char *suffix : {"-wal", "-shm", "-journal"})
        companion |= name.size() > strlen(suffix) && name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0;
      if (name.rfind(prefix, 0) == 0 && !companion) found.push_back(folder + "/" + name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}
