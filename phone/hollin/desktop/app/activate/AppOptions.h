#pragma once
// The command line of quorvane-u: [quorvane-u] [--activate] [--log-to-stderr]
// [--control-port N] [--version] [--help] [dial URL].
// The supervisor puts the program's name first.

#include <optional>
#include <string>

struct AppOptions {
  bool activate = false;
  bool logToStderr = false;
  bool help = false;
  bool version = false;
  int controlPort = 23456;
  std::optional<std::string> dialUrl;
};

// False with a message for the user in *error.
bool parseAppOptions(int argc, char **argv, AppOptions *out, std::string *error);

// What --help prints.
extern const char appUsage[];

// Whether the environment names a display Qt can open.
bool hasDisplay();
