/*
 * Turns the command line into AppOptions and checks the environment for a display. parseAppOptions
 * goes through the arguments once and stops at the first error, leaving the options read before it
 * set in *out.
 */
#include "phone/hollin/desktop/app/activate/AppOptions.h"

#include <cstdlib>
#include <cstring>

namespace {

bool parsePort(const char *text, int *port) {
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  // strtol accepts leading spaces and a sign, so the first character must be a digit: "+80" and "
  // 80" are refused, and "80x" fails at *end. An overflowing number becomes LONG_MAX and fails the
  // range check.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

const char appUsage[] =
    "Usage: quorvane-u [option...] [URL]\n"
    "The user interface of Quorvane. The supervisor quorvane starts it beside the core quorvane-c.\n"
    "\n"
    "  --control-port N   port of the core's local API (default 23456)\n"
    "  --log-to-stderr    write the log to standard error instead of Logs/ui_log.txt\n"
    "  --activate         bring the running user interface to the front, handing it the URL,\n"
    "                     instead of starting another\n"
    "  --version          print the build stamp and end\n"
    "  -h, --help         show this text and end\n"
    "  URL                a call link (quorvane:...) to dial once started\n";

bool parseAppOptions(int argc, char **argv, AppOptions *out, std::string *error) {
  int i = 1;
  if (i < argc && strcmp(argv[i], "quorvane-u") == 0) i++;
  for (; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      out->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      out->version = true;
    } else if (strcmp(arg, "--activate") == 0) {
      out->activate = true;
    } else if (strcmp(arg, "--log-to-stderr") == 0) {
      out->logToStderr = true;
    } else if (strcmp(arg, "--control-port") == 0 || strncmp(arg, "--control-port=", 15) == 0) {
      // "--control-port" has 14 characters, so arg[14] is either '=' or the terminating NUL. In
      // the second case the next argument is consumed as the value, whatever it looks like.
      const char *value = arg[14] == '=' ? arg + 15 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr || !parsePort(value, &out->controlPort)) {
        *error = std::string("invalid value for --control-port: ") + (value ? value : "(none)");
        return false;
      }
    } else if (arg[0] == '-') {
      *error = std::string("unknown option: ") + arg;
      return false;
    } else if (!out->dialUrl) {
      out->dialUrl = arg;
    } else {
      *error = std::string("more than one URL given: ") + arg;
      return false;
    }
  }
  return true;
}

// A variable that is set but empty counts as unset.
bool hasDisplay() {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char *v = getenv(name);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}
