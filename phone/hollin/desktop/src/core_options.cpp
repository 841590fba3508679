// Options of the core's shell.
#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "phone/hollin/desktop/src/hollin.h"

// Holds the values of the shell's options and registers them with the command-line parser.
// Registration hands over each variable's address, so parsing in pre_window_setup writes straight
// into these globals and the start-up code reads them afterwards. An initialiser here is the
// default; a null string means the option was not given, and the reader then picks its own
// fallback.
bool opt_skip_upgrade;
// Wins over opt_skip_upgrade: when both are given, pre_window_setup clears the other after
// parsing.
bool opt_force_upgrade;
bool opt_imitate_current;
const char *opt_http_ip = "10.192.1.15";
const char *opt_pbx_ip = "10.192.1.15";
const char *opt_bind_ip;
const char *opt_portal_url = "portal.quorvane.com";
bool opt_show_debug_info;
// Applied on top of the levels that set_levels has already chosen, so areas the string does not
// name keep those.
const char *opt_debug;
const char *opt_remote_debug;
bool opt_enable_vm_audio;
bool opt_blue_screen;
const char *opt_stbc_ip;
// The core prints its stamp and exits before main_loop can mark it as started, which is why the
// launcher does not judge a downloaded build by such a run.
bool opt_version;
bool opt_log_to_stderr;
bool opt_developer;

namespace {

void flag(const char *name, bool *storage, const char *help) {
  cmdline_option_register(name, cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, storage, help, nullptr);
}

void text(const char *name, cmdline_handler handler, const char **storage, const char *help) {
  cmdline_option_register(name, handler, CMDLINE_REQUIRED_ARGUMENT, storage, help, *storage);
}

// A level string is applied item by item: one that breaks off part-way
// would leave logging half set (or off), so it is refused as a whole.
error_code levels_handler(const char *name, const char *value, void *storage) {
  // Returns before the string handler runs, so a refused string leaves the variable as it was.
  if (debug_check_levels_string(value) != 0) return ERROR_SYNTAX;
  return cmdline_string_handler(name, value, storage);
}

}  // namespace

QZ_INITDATA(hollin_register_options) {
  flag("skip_upgrade", &opt_skip_upgrade, "Do not download a newer build of the program");
  flag("force_upgrade", &opt_force_upgrade, "Download the build the service offers even when this one is current");
  flag("imitate_current", &opt_imitate_current,
       "Report the build the service asks for as the one running, so none is downloaded");
  text("http_ip", cmdline_ip_handler, &opt_http_ip, "Address of the upgrade server that says which build to run");
  text("pbx_ip", cmdline_ip_handler, &opt_pbx_ip,
       "Address of the service's signalling server: connect to it directly, without the configuration server or the "
       "tunnel");
  text("bind_ip", cmdline_ip_handler, &opt_bind_ip, "Local address that calls and service connections are sent from");
  text("portal_url", cmdline_string_handler, &opt_portal_url,
       "Host of the service's web portal, used in links such as the password reset");
  flag("show_debug_info", &opt_show_debug_info, "Accepted for older command lines; changes nothing");
  text("debug", levels_handler, &opt_debug,
       "Log detail by area, for example ALL=3 or ALL=4,TEST=0 (0 nothing, 1 errors, 2 warnings, 3 information, 4 "
       "debugging, 5 tracing)");
  text("remote_debug", levels_handler, &opt_remote_debug,
       "Log detail sent to the service's log server, in the same form (default ALL=3)");
  flag("enable_vm_audio", &opt_enable_vm_audio,
       "Use the attached video device's speaker and microphone in video calls");
  flag("blue_screen", &opt_blue_screen, "Accepted for older command lines; changes nothing");
  text("stbc_ip", cmdline_ip_handler, &opt_stbc_ip, "Accepted for older command lines; changes nothing");
  flag("version", &opt_version, "Print the build stamp and end");
  flag("log_to_stderr", &opt_log_to_stderr, "Also write the log to standard error");
  flag("developer", &opt_developer,
       "Developer mode: keeps the echo canceller's recordings in the data folder's EchoDumps");
}
