// Options of the core's shell.
#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "phone/hollin/desktop/src/hollin.h"

bool opt_skip_upgrade;
bool opt_force_upgrade;
bool opt_imitate_current;
const char *opt_http_ip = "10.192.1.15";
const char *opt_pbx_ip = "10.192.1.15";
const char *opt_bind_ip;
const char *opt_portal_url = "portal.quorvane.com";
bool opt_show_debug_info;
const char *opt_debug;
const char *opt_remote_debug;
bool opt_enable_vm_audio;
bool opt_blue_screen;
const char *opt_stbc_ip;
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
  if (debug_check_levels_string(value) != 0) return ERROR_SYNTAX;
  return cmdline_string_handler(name, value, storage);
}

}  // namespace

QZ_INITDATA(hollin_register_options) {
  flag("skip_upgrade", &opt_skip_upgrade, "Skip firmware upgrade");
  flag("force_upgrade", &opt_force_upgrade, "Force firmware upgrade");
  flag("imitate_current", &opt_imitate_current, "Imitate the current FW; doesn't disable the upgrade controller");
  text("http_ip", cmdline_ip_handler, &opt_http_ip, "IP address of the HTTP server to contact for firmware information");
  text("pbx_ip", cmdline_ip_handler, &opt_pbx_ip, "Provide PBX IP directly, skipping all HTTP contact with the PBX");
  text("bind_ip", cmdline_ip_handler, &opt_bind_ip, "Provide local IP on which to bind");
  text("portal_url", cmdline_string_handler, &opt_portal_url, "Provide the URL of the portal");
  flag("show_debug_info", &opt_show_debug_info, "Show version/fps");
  text("debug", levels_handler, &opt_debug, "Set debug level string, e.g. ALL=3");
  text("remote_debug", levels_handler, &opt_remote_debug, "Set remote debug level string, e.g. ALL=3");
  flag("enable_vm_audio", &opt_enable_vm_audio, "Use the videomonitor as speaker phone in video calls");
  flag("blue_screen", &opt_blue_screen, "Enable blue screen mode (makes debug screen all blue!)");
  text("stbc_ip", cmdline_ip_handler, &opt_stbc_ip, "Force use of STBC tunneling (probably RPH only!)");
  flag("version", &opt_version, "Show version stamp and quit");
  flag("log_to_stderr", &opt_log_to_stderr, "Force logging to be additionally sent to stderr");
  flag("developer", &opt_developer, "Developer mode");
}
