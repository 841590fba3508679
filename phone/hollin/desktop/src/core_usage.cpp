// The headings of the core's usage, which the supervisor and the launcher
// print as their own.
#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"

namespace {

// Sorts option names under four headings and hands the table to the command-line code. Names are
// matched as text, so one listed here has to be spelt as in its registration, such as "pbx_ip" in
// core_options.cpp. Renaming an option means changing both places.
const char *const service_and_network[] = {
    "pbx_ip", "http_ip", "bind_ip", "portal_url", "stbc_ip", "default_config_server", "provisioning_file",
    "suggested_username", "service_ca_file", "client_cert_file", "client_key_file", "control_ports",
    "control_bind_address", "control_allowed_origins", "dial_uri", "skip_upgrade", "force_upgrade", "fw_file",
    "fw_ip", "fw_port", "fw_public_key", nullptr};
const char *const media[] = {"rtp_mtu", "gamma_luma_only", "gamma_value", "susan_brightness_threshold",
                             "enable_vm_audio", "disable_device_audio", "mic_wav", "no_dtmf", "show_debug_info",
                             "blue_screen", nullptr};
const char *const logging_and_debugging[] = {"debug", "remote_debug", "log_to_stderr", "log_server_url",
                                             "message_wait_ms", "ocr_server", "ocr_zip", "ocr_upload",
                                             "disable_watchdog", "version", "help", nullptr};
const char *const developer[] = {"developer", "action_no_auth", "imitate_current", "mac_address", "serial_number",
                                 "suid", "device_type", "device_file", "device_ip", "device_port", nullptr};

// An entry holds just a heading and a pointer to its list, with no length, so the closing nullptr
// is what marks a list's end.
const cmdline_option_group groups[] = {
    {"Service and network", service_and_network},
    {"Media", media},
    {"Logging and debugging", logging_and_debugging},
    {"Developer", developer},
};

}  // namespace

// The count follows from the array's size, four now, so a new heading needs no change here.
QZ_INITDATA(core_usage_groups) { cmdline_usage_set_groups(groups, sizeof groups / sizeof groups[0]); }
