#pragma once
// Whether a command line asks only for the options ("--help" or "-h" before
// any "--") or the version: the supervisor and the launcher then hand it to
// the core and start nothing else.

#include <cstring>

#include "phone/common/ploop/core_exit.h"

inline bool hum_asks_for(int argc, char **argv, const char *option, const char *letter) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (strcmp(argv[i], option) == 0 || (letter && strcmp(argv[i], letter) == 0)) return true;
  return false;
}
inline bool hum_wants_help(int argc, char **argv) { return hum_asks_for(argc, argv, "--help", "-h"); }
// "--version": the core prints it, after checking the rest of the line.
inline bool hum_wants_version(int argc, char **argv) { return hum_asks_for(argc, argv, "--version", nullptr); }

// The core refused the command line and said why: the supervisor and the
// launcher end with this code too, and no build is to blame.
inline constexpr int hum_exit_command_line = CORE_EXIT_COMMAND_LINE;
