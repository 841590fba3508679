#pragma once
// Whether a command line asks only for the options ("--help" or "-h" before
// any "--"): the supervisor and the launcher then list them and start nothing.

#include <cstring>

inline bool hum_wants_help(int argc, char **argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  return false;
}
