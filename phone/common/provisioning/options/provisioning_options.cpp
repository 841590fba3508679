#include "phone/common/provisioning/options/provisioning_options.h"

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"

const char *provisioning_opt_default_config_server = "config.quorvane.com";
const char *provisioning_opt_suggested_username = "";
const char *provisioning_opt_provisioning_file = "get";

QZ_INITDATA(provisioning_register_options) {
  cmdline_option_register("default_config_server", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_default_config_server, "Config server to use",
                          provisioning_opt_default_config_server);
  cmdline_option_register("suggested_username", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_suggested_username, "Username to autofill the email-entry page", "");
  cmdline_option_register("provisioning_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_provisioning_file, "File for provisioning HTTP POST",
                          provisioning_opt_provisioning_file);
}
