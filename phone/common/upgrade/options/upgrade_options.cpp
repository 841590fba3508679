// Registered from a library of their own: a registering library is linked
// whole, which the controller, in a call cycle with the phone model, cannot be.
#include "phone/common/upgrade/options/upgrade_options.h"

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"

const char *opt_fw_file = "";
int32_t opt_fw_port = 80;
const char *opt_fw_ip = "10.0.0.2";
const char *opt_fw_public_key = "";

namespace {
cmdline_int_storage fw_port_storage = {1, 65535, &opt_fw_port};
}  // namespace

QZ_INITDATA(upgrade_register_options) {
  cmdline_option_register("fw_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_fw_file,
                          "Build of the program to download from --fw-ip instead of the one the service offers", "");
  cmdline_option_register("fw_port", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &fw_port_storage,
                          "Port of --fw-ip (with --fw-file only)", "80");
  cmdline_option_register("fw_ip", cmdline_ip_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_fw_ip,
                          "Address to download --fw-file from", "10.0.0.2");
  cmdline_option_register("fw_public_key", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_fw_public_key,
                          "Public key (PEM file) that downloaded builds must be signed with (default: "
                          "upgrade_key.pem beside the programs)",
                          "");
}
